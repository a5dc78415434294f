/*
 * Builds four small probe samples byte by byte from their formats' layouts: a PNG, a WAV, a PDF
 * and an MP4. zlib is used only for the PNG's compressed image data and its chunk CRCs. Small
 * writers append integers to a string in big- or little-endian order. The box helpers nest ISO
 * base media boxes by building each payload first and then prefixing its size. samples_blocking
 * looks for a file of each kind in a list of folders, falls back to the matching builder, and
 * base64-encodes whichever bytes it picks; that result is built once and shared by every later
 * call.
 */
#include "admin/probe_samples.h"

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/resources.h"
#include "config/paths.h"

namespace lumaro::admin::probe {
namespace {

namespace fs = std::filesystem;

// Big-endian writers (PNG and MP4) and little-endian ones (WAV).
void put_u16be(std::string& out, std::uint16_t v) {
  // The high byte goes first: 0x0102 appends 0x01, then 0x02.
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}
void put_u32be(std::string& out, std::uint32_t v) {
  // Shifts of 24, 16, 8 and 0 emit the most significant byte first, so 0x00000100 becomes 00 00 01
  // 00.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}
void put_u16le(std::string& out, std::uint16_t v) {
  // The low byte goes first, the mirror of put_u16be: 0x0102 appends 0x02, then 0x01.
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void put_u32le(std::string& out, std::uint32_t v) {
  // Shifts of 0, 8, 16 and 24 emit the least significant byte first, so 0x00000100 becomes 00 01
  // 00 00.
  for (int shift = 0; shift <= 24; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// Starts from zlib's initial CRC value (crc32 over a null buffer), so each call checksums only the
// given bytes; the size is narrowed to uInt.
std::uint32_t crc_of(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// Length, type, data, and the CRC of type and data.
void png_chunk(std::string& out, std::string_view type, std::string_view data) {
  // The length field counts only the data, not the type or the CRC, so the empty IEND chunk gets
  // length 0.
  put_u32be(out, static_cast<std::uint32_t>(data.size()));
  // The CRC covers the type and the data together, so they are joined once and that joined string
  // is both appended and checksummed.
  std::string typed(type);
  typed += data;
  out += typed;
  put_u32be(out, crc_of(typed));
}

std::string deflate_level9(const std::string& raw) {
  // compressBound gives the worst-case output size, so the buffer always has room; compress2 then
  // overwrites size with the number of bytes it actually wrote.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string out(size, '\0');
  // compress2 produces a zlib stream (header, deflate data, Adler-32), which is the form the IDAT
  // chunk carries; 9 is the highest compression level.
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 9) != Z_OK)
    throw std::runtime_error("zlib could not compress the sample image");
  // Trims the buffer from the worst-case bound down to the real compressed length.
  out.resize(size);
  return out;
}

// An ISO base media box: size, type, payload.
std::string box(std::string_view type, std::string_view payload) {
  std::string out;
  // The size includes the eight header bytes, so a box with a 4-byte payload has size 12.
  put_u32be(out, static_cast<std::uint32_t>(8 + payload.size()));
  out += type;
  out += payload;
  return out;
}
// A full box: version and flags before the payload.
std::string full_box(std::string_view type, std::uint8_t version, std::uint32_t flags, std::string_view payload) {
  std::string head;
  // The version sits in the top byte and the flags in the low 24 bits: version 0 with flags 3
  // gives 0x00000003.
  put_u32be(head, (static_cast<std::uint32_t>(version) << 24) | (flags & 0xffffff));
  return box(type, head + std::string(payload));
}
std::string concat(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}
void put_identity_matrix(std::string& out) {
  // 16.16 fixed-point 1.0 sits on the first two diagonal entries and 2.30 fixed-point 1.0 on the
  // last, which is the identity transform.
  for (std::uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) put_u32be(out, v);
}
void put_zeros(std::string& out, std::size_t n) { out.append(n, '\0'); }

}  // namespace

std::string builtin_png() {
  constexpr std::uint32_t SIDE = 256;
  // Each scanline is one filter byte followed by 256 pixels of three 0xff bytes (white): 1 + 768 =
  // 769 bytes.
  std::string row(1 + SIDE * 3, '\xff');
  row[0] = '\0';  // filter: none
  std::string raw;
  raw.reserve(row.size() * SIDE);
  // 256 identical rows make 256 × 769 = 196864 raw bytes before compression.
  for (std::uint32_t y = 0; y < SIDE; ++y) raw += row;

  std::string ihdr;
  // Width first, then height, both big-endian.
  put_u32be(ihdr, SIDE);
  put_u32be(ihdr, SIDE);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // depth 8, RGB, deflate, filter 0, no interlace
  // The fixed eight-byte PNG signature comes first; the IHDR, IDAT and IEND chunks must follow in
  // that order.
  std::string out("\x89PNG\r\n\x1a\n", 8);
  png_chunk(out, "IHDR", ihdr);
  png_chunk(out, "IDAT", deflate_level9(raw));
  png_chunk(out, "IEND", "");
  return out;
}

std::string builtin_wav() {
  constexpr std::uint32_t RATE = 16000, CHANNELS = 1, BITS = 16;
  // BLOCK is the number of bytes per sample frame: 1 × 16 / 8 = 2. DATA is one second of frames:
  // 16000 × 2 = 32000 bytes.
  constexpr std::uint32_t BLOCK = CHANNELS * BITS / 8, DATA = RATE * BLOCK;
  std::string out = "RIFF";
  // The RIFF size counts everything after this field: "WAVE" (4), the fmt chunk (8 + 16) and the
  // data chunk (8 + 32000), giving 32036.
  put_u32le(out, 4 + (8 + 16) + (8 + DATA));
  out += "WAVEfmt ";
  put_u32le(out, 16);
  put_u16le(out, 1);  // PCM
  put_u16le(out, CHANNELS);
  put_u32le(out, RATE);
  // Byte rate: 16000 × 2 = 32000 bytes per second.
  put_u32le(out, RATE * BLOCK);
  put_u16le(out, BLOCK);
  put_u16le(out, BITS);
  out += "data";
  put_u32le(out, DATA);
  // Zero-valued 16-bit samples are silence.
  out.append(DATA, '\0');
  return out;
}

std::string builtin_pdf() {
  // Objects are numbered 1 to 4 in array order, and the "2 0 R" style references rely on that
  // order.
  const char* const objects[] = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << >> /Contents 4 0 R >>",
      "<< /Length 0 >>\nstream\n\nendstream",
  };
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < std::size(objects); ++i) {
    // Each object's byte offset is taken before the object is written; the cross-reference table
    // needs it.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  // startxref must give the offset of the xref keyword itself.
  const std::size_t xref = out.size();
  // "0 5" declares five entries: the free head entry 0 plus the four objects. Each entry is 20
  // bytes, including the space before the newline.
  out += "xref\n0 5\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    std::string digits = std::to_string(offset);
    // Offsets are zero-padded to ten digits: the first object starts after the 9-byte header, so
    // its entry is 0000000009.
    out += std::string(10 - digits.size(), '0') + digits + " 00000 n \n";
  }
  // /Size 5 matches the five cross-reference entries.
  out += "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

std::string builtin_mp4() {
  // Major brand, minor version 512, then the list of compatible brands.
  std::string ftyp_payload = "isom";
  put_u32be(ftyp_payload, 512);
  ftyp_payload += "isomiso2mp41";

  std::string mvhd;
  put_zeros(mvhd, 8);        // creation and modification times
  put_u32be(mvhd, 1000);     // timescale
  put_u32be(mvhd, 0);        // duration
  put_u32be(mvhd, 0x10000);  // rate 1.0
  put_u16be(mvhd, 0x100);    // volume 1.0
  put_zeros(mvhd, 2 + 8);    // reserved
  put_identity_matrix(mvhd);
  put_zeros(mvhd, 24);  // pre-defined
  put_u32be(mvhd, 2);   // next track id

  std::string tkhd;
  put_zeros(tkhd, 8);  // times
  put_u32be(tkhd, 1);  // track id
  put_zeros(tkhd, 4);  // reserved
  put_u32be(tkhd, 0);  // duration
  put_zeros(tkhd, 8);  // reserved
  put_zeros(tkhd, 8);  // layer, alternate group, volume, reserved
  put_identity_matrix(tkhd);
  // Width and height of 64, in 16.16 fixed point.
  put_u32be(tkhd, 64u << 16);
  put_u32be(tkhd, 64u << 16);

  std::string mdhd;
  put_zeros(mdhd, 8);
  put_u32be(mdhd, 1000);
  put_u32be(mdhd, 0);
  put_u16be(mdhd, 21956);  // "und"
  put_u16be(mdhd, 0);

  std::string hdlr;
  put_zeros(hdlr, 4);
  hdlr += "vide";
  put_zeros(hdlr, 12);
  // The handler name is nul-terminated, 13 bytes with the terminator.
  hdlr += std::string("VideoHandler\0", 13);

  std::string vmhd;
  put_zeros(vmhd, 8);  // graphics mode, opcolor

  std::string dref;
  put_u32be(dref, 1);
  // A single url entry with flag 1, which marks the media data as held in this same file.
  dref += full_box("url ", 0, 1, "");

  std::string entry;
  put_zeros(entry, 6);         // reserved
  put_u16be(entry, 1);         // data reference index
  put_zeros(entry, 16);        // pre-defined and reserved
  put_u16be(entry, 64);        // width
  put_u16be(entry, 64);        // height
  put_u32be(entry, 0x480000);  // 72 dpi
  put_u32be(entry, 0x480000);
  put_zeros(entry, 4);       // reserved
  put_u16be(entry, 1);       // frame count
  put_zeros(entry, 32);      // compressor name
  put_u16be(entry, 24);      // depth
  put_u16be(entry, 0xffff);  // colour table id -1
  std::string stsd;
  put_u32be(stsd, 1);
  stsd += box("mp4v", entry);

  std::string stts;
  put_u32be(stts, 1);
  put_u32be(stts, 1);
  put_u32be(stts, 0);
  // A lone zero entry count, used as the whole payload of both stsc and stco.
  std::string no_entries;
  put_u32be(no_entries, 0);
  std::string stsz;
  put_u32be(stsz, 0);  // sample size
  put_u32be(stsz, 0);  // sample count

  // Boxes are assembled innermost first, because each box's size is known only once its children
  // are built.
  std::string stbl = box(
      "stbl", concat({full_box("stsd", 0, 0, stsd), full_box("stts", 0, 0, stts), full_box("stsc", 0, 0, no_entries),
                      full_box("stsz", 0, 0, stsz), full_box("stco", 0, 0, no_entries)}));
  std::string minf =
      box("minf", concat({full_box("vmhd", 0, 1, vmhd), box("dinf", full_box("dref", 0, 0, dref)), stbl}));
  std::string mdia = box("mdia", concat({full_box("mdhd", 0, 0, mdhd), full_box("hdlr", 0, 0, hdlr), minf}));
  std::string trak = box("trak", concat({full_box("tkhd", 0, 3, tkhd), mdia}));
  std::string moov = box("moov", concat({full_box("mvhd", 0, 0, mvhd), trak}));
  // The file order is ftyp, moov, mdat; the chunk-offset table has no entries, so nothing in moov
  // points into mdat's eight bytes.
  return concat({box("ftyp", ftyp_payload), moov, box("mdat", std::string("\x00\x00\x00\x01\x67\x42\x00\x0a", 8))});
}

const Samples& samples_blocking() {
  // The language runs this initialiser once; concurrent first callers wait for it, so the folder
  // reads and builds happen a single time.
  static const Samples samples = [] {
    // First hit wins: the packaged resources, the configuration folder, the
    // source tree's config folder.
    std::vector<fs::path> folders;
    const fs::path resources = base::resource_root() / "config";
    // When packaged, the resources folder is searched before the configuration folder; otherwise
    // the configuration folder is searched first. Either way there are two folders.
    if (base::running_packaged()) folders.push_back(resources);
    folders.push_back(config::config_dir());
    if (!base::running_packaged()) folders.push_back(resources);
    auto load = [&](const char* file, const char* mime, std::string (*builtin)()) {
      for (const auto& folder : folders) {
        auto bytes = base::files::read_text_blocking(folder / file);
        // A missing or empty file falls through to the next folder; the first non-empty file wins.
        if (bytes && !bytes->empty()) return Sample{mime, base::crypto::base64_encode(*bytes)};
      }
      // Reached only when no folder gave a non-empty file.
      return Sample{mime, base::crypto::base64_encode(builtin())};
    };
    Samples s;
    s.image = load("verify_image.png", "image/png", builtin_png);
    s.audio = load("verify_audio.wav", "audio/wav", builtin_wav);
    s.document = load("verify_document.pdf", "application/pdf", builtin_pdf);
    s.video = load("verify_video.mp4", "video/mp4", builtin_mp4);
    return s;
  }();
  return samples;
}

}  // namespace lumaro::admin::probe
