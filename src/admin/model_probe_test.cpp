// The capability probe: how answers are sorted, the built-in samples read
// back by their formats' rules, and the two routes against fake upstreams.
#include "admin/model_probe.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <set>

#include "admin/admin_routers.h"
#include "admin/admin_testing.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/log_capture.h"
#include "config/config.h"
#include "fakes/fake_upstream.h"
#include "fakes/key_spellings.h"
#include "fakes/pool_teardown.h"
#include "http/connection_pool.h"

namespace lumaro::admin::probe {
namespace {

namespace bj = boost::json;
using fakes::ScriptedReply;

// Reads four bytes at `at` as a big-endian unsigned value, so bytes 00 00 01 00 give 256; the
// caller must leave at least four bytes after `at`, as nothing here checks the bound.
std::uint32_t be32(std::string_view s, std::size_t at) {
  return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}
// The little-endian mirror of be32: bytes 80 3E 00 00 give 0x3E80, which is 16000.
std::uint32_t le32(std::string_view s, std::size_t at) {
  return std::uint32_t(std::uint8_t(s[at])) | (std::uint32_t(std::uint8_t(s[at + 1])) << 8) |
         (std::uint32_t(std::uint8_t(s[at + 2])) << 16) | (std::uint32_t(std::uint8_t(s[at + 3])) << 24);
}
// Each byte is widened to int before the shift, so the high byte keeps its bits before the cast
// narrows the sum back to 16 bits.
std::uint16_t le16(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>(std::uint8_t(s[at]) | (std::uint8_t(s[at + 1]) << 8));
}

// ---- classification ---------------------------------------------------------

TEST(ProbeClassification, KeywordsComeBeforeStatusesAndOnlyRefusalsCount) {
  // At 300 characters this body is longer than the 200-character excerpt, so its detail must come
  // back cut and ending in "…".
  const std::string long_plain(300, 'x');
  struct Case {
    int status;
    std::string body;
    bool text;
    std::string_view expected;
  } cases[] = {
      {200, "", true, outcome::OK},
      {399, "model not found", false, outcome::OK},
      {404, R"({"error":"The model `m` does not exist"})", true, outcome::MODEL_NOT_FOUND},
      {404, R"({"error":"The model `m` does not exist"})", false, outcome::INCONCLUSIVE},
      {404, "404 page not found", true, outcome::MODEL_NOT_FOUND},
      {404, "404 page not found", false, outcome::INCONCLUSIVE},
      {400, "Unknown Model", true, outcome::MODEL_NOT_FOUND},
      {503, "service not available", false, outcome::UNSUPPORTED},
      {503, "service not available", true, outcome::ERROR},
      {400, "this model has no image input", true, outcome::ERROR},
      {400, "model not found; unsupported", false, outcome::UNSUPPORTED},
      {401, long_plain, true, outcome::AUTH_ERROR},
      {403, "forbidden", false, outcome::AUTH_ERROR},
      {429, "slow down", true, outcome::RATE_LIMITED},
      {502, "bad gateway", false, outcome::UPSTREAM_ERROR},
      {500, "oops", true, outcome::UPSTREAM_ERROR},
      {400, "bad request", true, outcome::ERROR},
      {422, "bad request", false, outcome::INCONCLUSIVE},
  };
  // Order matters in the table above: 399 stays ok despite a keyword because a status below 400
  // wins first, the model-not-found keyword counts only for text probes, and the same 422 gives
  // inconclusive for a kind probe where a text probe would give error.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body + (c.text ? " text" : " kind"));
    // The sent key appears in none of the bodies, so the expected detail is the plain excerpt with
    // nothing masked.
    Outcome got = classify_probe_response(c.status, c.body, c.text, "sk-test-0123");
    EXPECT_EQ(got.status, c.expected);
    // Expected detail: empty below 400, else the body itself, or its first 200 characters plus "…"
    // when longer; long_plain thus yields 200 'x' and the ellipsis.
    EXPECT_EQ(got.detail, c.status < 400 ? "" : c.body.size() > 200 ? c.body.substr(0, 200) + "…" : c.body);
  }
  // The detail is cut by characters, never inside one.
  std::string wide;
  // Each of these characters is three bytes in UTF-8, so 250 of them make 750 bytes.
  for (int i = 0; i < 250; ++i) wide += "错";
  // 200 characters are 600 bytes here; a cut at byte 200 would land mid-character, and this shows
  // the cut counts characters.
  EXPECT_EQ(classify_probe_response(500, wide, true, "sk-test-0123").detail, wide.substr(0, 200 * 3) + "…");
}

TEST(ProbeRequest, EachKindTravelsInItsProtocolsBlock) {
  // The four initializers fill the image, audio, document and video samples in that order, with
  // short payloads so the data can be compared literally below.
  Samples samples{{"image/png", "SU1H"}, {"audio/wav", "V0FW"}, {"application/pdf", "UERG"}, {"video/mp4", "TVA0"}};
  struct Case {
    std::string protocol, modality, block, media_type;
  } cases[] = {
      {"openai", "", "text", ""},
      {"openai", "image", "image_url", "image/png"},
      {"openai", "audio", "audio_url", "audio/wav"},
      {"openai", "video", "video_url", "video/mp4"},
      {"openai", "document", "image_url", "application/pdf"},
      {"anthropic", "", "text", ""},
      {"anthropic", "image", "image", "image/png"},
      {"anthropic", "document", "document", "application/pdf"},
  };
  // The table above has no anthropic audio or video row; the verify route skips those kinds
  // without sending a request.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol + "/" + c.modality);
    bj::object body = build_probe("m1", c.protocol, c.modality, samples);
    EXPECT_EQ(body.at("model"), "m1");
    EXPECT_EQ(body.at("max_tokens"), 5);
    EXPECT_EQ(fakes::content_kind(body), c.block);
    EXPECT_EQ(fakes::block_media_type(body), c.media_type);
    const auto& content = body.at("messages").at(0).at("content");
    // A text probe's content is a plain string rather than a block array, so it has no second
    // block to check.
    if (c.modality.empty()) {
      EXPECT_EQ(content, "hi");
      continue;
    }
    // Every kind probe starts with the same text block before its sample block.
    EXPECT_EQ(content.at(0), (bj::object{{"type", "text"}, {"text", "describe"}}));
    const auto& block = content.at(1).as_object();
    // Picks the payload given to that kind in `samples`; the document kind falls through to the
    // last branch.
    const std::string data = c.modality == "image"   ? "SU1H"
                             : c.modality == "audio" ? "V0FW"
                             : c.modality == "video" ? "TVA0"
                                                     : "UERG";
    // The anthropic form carries the sample in a base64 source object, while the openai form puts
    // it in the block's url as a data URL, e.g. "data:image/png;base64,SU1H".
    if (c.protocol == "anthropic") {
      EXPECT_EQ(block.at("source"), (bj::object{{"type", "base64"}, {"media_type", c.media_type}, {"data", data}}));
    } else {
      EXPECT_EQ(block.at(c.block).at("url"), bj::value("data:" + c.media_type + ";base64," + data));
    }
  }
  // Both trailing slashes are stripped before the protocol's path is appended.
  EXPECT_EQ(probe_endpoint("anthropic", "https://a.test//"), "https://a.test/v1/messages");
  // The openai path is appended after whatever path the base already has, here its own "/v1".
  EXPECT_EQ(probe_endpoint("openai", "https://o.test/v1/"), "https://o.test/v1/chat/completions");
  // Headers are compared as a whole: content type plus the key in x-api-key and a version header
  // for anthropic, or a Bearer Authorization for openai.
  EXPECT_EQ(
      probe_headers("anthropic", "k1"),
      (http::Headers{{"Content-Type", "application/json"}, {"x-api-key", "k1"}, {"anthropic-version", "2023-06-01"}}));
  EXPECT_EQ(probe_headers("openai", "k1"),
            (http::Headers{{"Content-Type", "application/json"}, {"Authorization", "Bearer k1"}}));
}

// ---- built-in samples -------------------------------------------------------

TEST(ProbeSamples, PngChunksCarryTheirCrcsAndInflateToWhiteScanlines) {
  const std::string png = builtin_png();
  ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  std::vector<std::string> types;
  std::string ihdr, idat;
  // Walks the chunks after the 8-byte signature; each is a 4-byte length, 4-byte type, its data
  // and a 4-byte CRC, hence 12 bytes plus the length.
  for (std::size_t at = 8; at < png.size();) {
    // Checks the fixed 12 bytes fit before trusting the length read from them.
    ASSERT_LE(at + 12, png.size());
    const std::uint32_t length = be32(png, at);
    ASSERT_LE(at + 12 + length, png.size());
    // The type and data together, which is exactly what a chunk's CRC covers.
    const std::string typed = png.substr(at + 4, 4 + length);
    // zlib's crc32 seeded with 0 computes the CRC over those bytes in one pass.
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()));
    EXPECT_EQ(be32(png, at + 8 + length), crc) << typed.substr(0, 4);
    types.push_back(typed.substr(0, 4));
    // Only the data of IHDR and IDAT is kept; the type list check below rules out a second IDAT
    // overwriting the first.
    if (types.back() == "IHDR") ihdr = typed.substr(4);
    if (types.back() == "IDAT") idat = typed.substr(4);
    at += 12 + length;
  }
  EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  ASSERT_EQ(ihdr.size(), 13u);
  // Width and height, each a big-endian 32-bit value at the start of IHDR.
  EXPECT_EQ(be32(ihdr, 0), 256u);
  EXPECT_EQ(be32(ihdr, 4), 256u);
  EXPECT_EQ(ihdr.substr(8), std::string("\x08\x02\x00\x00\x00", 5)) << "8-bit RGB, no interlace";

  // Each row is one filter byte plus 256 pixels of 3 bytes, 769 bytes, so 256 rows make 196864;
  // the 100 bytes of slack let a longer output decompress and fail the size check instead of
  // failing uncompress.
  uLongf size = 256 * (1 + 256 * 3) + 100;
  std::string raw(size, '\0');
  // uncompress rewrites `size` to the number of bytes it actually produced.
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &size, reinterpret_cast<const Bytef*>(idat.data()),
                       static_cast<uLong>(idat.size())),
            Z_OK);
  // Trims the slack so the length check sees the real output.
  raw.resize(size);
  ASSERT_EQ(raw.size(), 256u * (1 + 256 * 3));
  // Every row must use filter type 0 and hold only 0xff bytes, i.e. all pixels white.
  for (std::size_t row = 0; row < 256; ++row) {
    const std::string_view line = std::string_view(raw).substr(row * 769, 769);
    ASSERT_EQ(line[0], '\0') << row;
    ASSERT_EQ(line.find_first_not_of('\xff', 1), std::string_view::npos) << row;
  }
  EXPECT_LT(idat.size(), 2000u) << "compressed at level 9";
}

TEST(ProbeSamples, WavIsOneSecondOfSixteenBitMonoSilence) {
  const std::string wav = builtin_wav();
  // A 44-byte header plus 32000 data bytes: 16000 samples per second times 2 bytes for one second.
  ASSERT_EQ(wav.size(), 44u + 32000u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The RIFF size counts everything after its first 8 bytes, here 32036.
  EXPECT_EQ(le32(wav, 4), wav.size() - 8);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  // The fmt chunk's length, 16 bytes for plain PCM.
  EXPECT_EQ(le32(wav, 16), 16u);
  EXPECT_EQ(le16(wav, 20), 1) << "PCM";
  EXPECT_EQ(le16(wav, 22), 1) << "mono";
  EXPECT_EQ(le32(wav, 24), 16000u);
  // Byte rate is 16000 samples × 1 channel × 2 bytes; block align is 1 channel × 16 bits / 8.
  EXPECT_EQ(le32(wav, 28), 32000u) << "byte rate";
  EXPECT_EQ(le16(wav, 32), 2) << "block align";
  EXPECT_EQ(le16(wav, 34), 16);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(le32(wav, 40), 32000u);
  // Every data byte is zero, which is what silence is for signed 16-bit samples.
  EXPECT_EQ(wav.find_first_not_of('\0', 44), std::string::npos);
}

TEST(ProbeSamples, PdfCrossReferencesPointAtTheirObjects) {
  const std::string pdf = builtin_pdf();
  EXPECT_TRUE(pdf.starts_with("%PDF-1.4\n"));
  EXPECT_TRUE(pdf.ends_with("%%EOF\n"));
  // The last "startxref" line gives, on the next line, the byte offset of the cross-reference
  // table; 10 skips "startxref\n" and stoul stops at the following newline.
  const auto startxref = pdf.rfind("startxref\n");
  ASSERT_NE(startxref, std::string::npos);
  const std::size_t xref = std::stoul(pdf.substr(startxref + 10));
  // One subsection of 5 entries, numbered from object 0.
  ASSERT_EQ(pdf.compare(xref, 9, "xref\n0 5\n"), 0);
  std::size_t line = xref + 9;
  // Entries are fixed at 20 bytes; entry 0 is the free head with generation 65535.
  EXPECT_EQ(pdf.substr(line, 20), "0000000000 65535 f \n");
  // Objects 1 to 4 must each be in use with generation 0, and the 10-digit offset must land on
  // that object's "N 0 obj" line.
  for (int object = 1; object <= 4; ++object) {
    line += 20;
    const std::string entry = pdf.substr(line, 20);
    ASSERT_EQ(entry.substr(10), " 00000 n \n") << entry;
    const std::size_t offset = std::stoul(entry.substr(0, 10));
    EXPECT_EQ(pdf.compare(offset, 8, std::to_string(object) + " 0 obj\n"), 0) << object;
  }
  // The trailer must follow directly after the fifth entry.
  EXPECT_EQ(pdf.compare(line + 20, 8, "trailer\n"), 0);
  EXPECT_NE(pdf.find("/Size 5 /Root 1 0 R"), std::string::npos);
  EXPECT_NE(pdf.find("/MediaBox [0 0 612 792]"), std::string::npos);
  EXPECT_NE(pdf.find("/Length 0 >>\nstream\n\nendstream"), std::string::npos);
}

// A box tree as "type(child child ...)", its sizes checked to add up.
std::string box_tree(std::string_view data, bool& sizes_ok) {
  // Boxes whose whole payload is child boxes, parsed recursively.
  static const std::set<std::string> containers{"moov", "trak", "mdia", "minf", "dinf", "stbl"};
  // Full boxes whose entries are boxes: header, version/flags, count.
  static const std::set<std::string> listing{"dref", "stsd"};
  std::string out;
  for (std::size_t at = 0; at < data.size();) {
    // Fewer than 8 bytes left cannot hold a size and type, so the tree is flagged bad and parsing
    // stops.
    if (at + 8 > data.size()) {
      sizes_ok = false;
      return out;
    }
    const std::uint32_t size = be32(data, at);
    // A size under 8 would not cover its own header and would stop the loop advancing; a size past
    // the end overruns the parent.
    if (size < 8 || at + size > data.size()) {
      sizes_ok = false;
      return out;
    }
    const std::string type(data.substr(at + 4, 4));
    const std::string_view payload = data.substr(at + 8, size - 8);
    if (!out.empty()) out += " ";
    out += type;
    // sizes_ok is shared by reference through the recursion, so one bad nested box fails the whole
    // tree.
    if (containers.contains(type)) out += "(" + box_tree(payload, sizes_ok) + ")";
    // Skips the 4 bytes of version and flags and the 4-byte entry count before the entries.
    if (listing.contains(type)) out += "(" + box_tree(payload.substr(8), sizes_ok) + ")";
    at += size;
  }
  return out;
}

TEST(ProbeSamples, Mp4BoxesNestAsTheContainerFormatSets) {
  const std::string mp4 = builtin_mp4();
  bool sizes_ok = true;
  // The "url " type ends in a space, so the tree shows "url " before its closing parenthesis.
  EXPECT_EQ(
      box_tree(mp4, sizes_ok),
      "ftyp moov(mvhd trak(tkhd mdia(mdhd hdlr minf(vmhd dinf(dref(url )) stbl(stsd(mp4v) stts stsc stsz stco)))))"
      " mdat");
  EXPECT_TRUE(sizes_ok);
  // After the 4-byte size: the box type, major brand, minor version and compatible brands.
  EXPECT_EQ(mp4.substr(4, 24), std::string("ftypisom\x00\x00\x02\x00isomiso2mp41", 24));
  // Finds the first occurrence of a four-character type and steps back over its 4-byte size; this
  // relies on each type first appearing in its own box header.
  auto at = [&](std::string_view type) { return mp4.find(type) - 4; };  // a box's start
  EXPECT_EQ(be32(mp4, at("mvhd")), 108u);
  // In a version-0 mvhd the timescale follows size, type, version/flags, creation and modification
  // times, i.e. offset 20.
  EXPECT_EQ(be32(mp4, at("mvhd") + 20), 1000u) << "timescale";
  // The next track id is the last 4 bytes of the 108-byte box.
  EXPECT_EQ(be32(mp4, at("mvhd") + 104), 2u) << "next track id";
  // Offset 8 is the version/flags word, so 3 is version 0 with flags 3.
  EXPECT_EQ(be32(mp4, at("tkhd") + 8), 3u) << "flags";
  // The track id follows the creation and modification times at offset 20.
  EXPECT_EQ(be32(mp4, at("tkhd") + 20), 1u) << "track id";
  // Width and height are 16.16 fixed point, so 64 << 16 means 64.
  EXPECT_EQ(be32(mp4, at("tkhd") + 84), 64u << 16);
  EXPECT_EQ(be32(mp4, at("tkhd") + 88), 64u << 16);
  EXPECT_EQ(mp4.substr(at("mdhd") + 28, 2), "\x55\xc4") << "und";
  // The handler type follows size, type, version/flags and a 4-byte pre-defined field, at offset
  // 16.
  EXPECT_EQ(mp4.substr(at("hdlr") + 16, 4), "vide");
  // The name starts after 12 reserved bytes; the explicit length of 13 includes its terminating
  // NUL.
  EXPECT_EQ(mp4.substr(at("hdlr") + 32, 13), std::string("VideoHandler\0", 13));
  EXPECT_EQ(be32(mp4, at("vmhd") + 8), 1u) << "flags";
  EXPECT_EQ(be32(mp4, at("url ") + 8), 1u) << "self-contained";
  // The sample entry is located by its type and must be 86 bytes long.
  const std::size_t entry = at("mp4v");
  EXPECT_EQ(be32(mp4, entry), 86u);
  EXPECT_EQ(mp4.substr(entry + 32, 4), std::string("\x00\x40\x00\x40", 4)) << "64 x 64";
  // 0x480000 is 72 in 16.16 fixed point.
  EXPECT_EQ(be32(mp4, entry + 36), 0x480000u);
  EXPECT_EQ(mp4.substr(entry + 82, 4), std::string("\x00\x18\xff\xff", 4)) << "depth 24, colour table -1";
  // stts's entry count sits after size, type and version/flags, at offset 12.
  EXPECT_EQ(be32(mp4, at("stts") + 12), 1u) << "one entry";
  EXPECT_TRUE(mp4.ends_with(std::string("mdat\x00\x00\x00\x01\x67\x42\x00\x0a", 12)));
}

TEST(ProbeSamples, TheProcessSamplesAreTheBuiltInOnesWithoutFiles) {
  const Samples& s = samples_blocking();
  EXPECT_EQ(s.image.mime_type, "image/png");
  EXPECT_EQ(s.audio.mime_type, "audio/wav");
  EXPECT_EQ(s.document.mime_type, "application/pdf");
  EXPECT_EQ(s.video.mime_type, "video/mp4");
  // The process samples decode back to exactly the built-in bytes, so no files on disk replaced
  // them.
  EXPECT_EQ(base::crypto::base64_decode(s.video.base64), builtin_mp4());
  // The same address on a second call shows one shared instance.
  EXPECT_EQ(&samples_blocking(), &s) << "built once";
}

// ---- routes -----------------------------------------------------------------

bj::object json_of(const http::ClientResponse& r) { return base::json::parse_object(r.body).value_or(bj::object{}); }

class ProbeRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::reset_data_dir();
    const auto dir = testing_support::shared_data_dir();
    // acme's stored openai_url is own_ with a trailing slash, and this file gives it an empty key.
    base::files::atomic_write_blocking(
        dir / "default.yaml", "providers:\n  acme: {openai_url: '" + own_.url() + "/', api_key: '', models: [m1]}\n",
        0644);
    // The real key lives in the user config, which the stored-key cases below expect to be used
    // and masked.
    base::files::atomic_write_blocking(dir / "user_config.yaml", "providers:\n  acme: {api_key: sk-acme-secret-9876}\n",
                                       0600);
    // Reloads so the routes read the two files just written.
    config::reload_config_blocking();
    pool_ = std::make_unique<http::ConnectionPool>();
    // Tests change ctx_ after the server is built, such as the probe timeout, and expect the
    // routes to see the change.
    ctx_.upstream_pool = pool_.get();
    server_ = std::make_unique<fakes::TestServer>(build_providers_router(ctx_));
  }
  void TearDown() override {
    server_->stop();
    pool_.reset();  // its sockets belong to the server's loop
    server_.reset();
  }
  http::ClientResponse post(const std::string& path, const bj::value& body) {
    return testing_support::post_json(server_->port(), path, body);
  }
  // Sends the body as raw text so malformed JSON can reach the route.
  http::ClientResponse post_raw(const std::string& path, const std::string& body) {
    return testing_support::call(server_->port(), "POST", path, {{"Content-Type", "application/json"}}, body);
  }
  // The verify route answers HTTP 200 even when the probe fails; the outcome is in the JSON body.
  bj::object verify(bj::object body) {
    auto r = post("/admin/providers/verify-probe", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return json_of(r);
  }
  // The outer status is "ok" whatever the probe's outcome; the probe's own status and detail sit
  // under "result".
  static bj::object result(std::string status, std::string detail) {
    return bj::object{{"status", "ok"}, {"result", bj::object{{"status", status}, {"detail", detail}}}};
  }

  fakes::FakeUpstream own_;    // acme's stored URL
  fakes::FakeUpstream other_;  // a URL the caller typed
  std::unique_ptr<http::ConnectionPool> pool_;
  AdminContext ctx_;
  std::unique_ptr<fakes::TestServer> server_;
};

TEST_F(ProbeRoutes, VerifyProbeRefusesBadRequestsInOrder) {
  // A body that passes every check; each case below breaks one rule of it.
  const bj::object good{{"model", "m1"}, {"protocol", "openai"}, {"openai_url", own_.url()}, {"api_key", "k"}};
  // Returns the body as text with the given keys overwritten, so every case differs from `good` in
  // one place.
  auto with = [&](std::initializer_list<std::pair<std::string, bj::value>> changes) {
    bj::object body = good;
    for (const auto& [k, v] : changes) body[k] = v;
    return base::json::dump(body);
  };
  struct Case {
    std::string body, message;
  } cases[] = {
      {"not json", "Invalid JSON"},
      {"[1]", "Invalid JSON"},
      {with({{"model", " "}}), "model/protocol required"},
      {with({{"protocol", "gemini"}}), "model/protocol required"},
      {with({{"modality", "text"}, {"protocol", "anthropic"}}), "modality 仅支持 image、audio、video、document"},
      {with({{"openai_url", "ftp://x"}}), "请填写有效的 Base URL"},
      {with({{"protocol", "anthropic"}}), "请填写有效的 Base URL"},
      {with({{"api_key", ""}}), "请填写 API Key"},
  };
  // The message shows which check failed first: a blank model, an unknown protocol, a "text"
  // modality, a non-http URL, a missing URL for the chosen protocol (read from "<protocol>_url")
  // and an empty key each give their own message.
  for (const auto& c : cases) {
    auto r = post_raw("/admin/providers/verify-probe", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(json_of(r), (bj::object{{"status", "error"}, {"message", c.message}})) << c.body;
  }
  // No invalid request may reach an upstream.
  EXPECT_EQ(own_.request_count(), 0u);
}

TEST_F(ProbeRoutes, AnthropicAudioAndVideoAreSkippedWithoutARequest) {
  // The skip is decided from protocol and modality alone, before any key or URL lookup.
  for (const char* modality : {"audio", "video"})
    EXPECT_EQ(verify({{"model", "m1"}, {"protocol", "anthropic"}, {"modality", modality}}),
              result("skipped", "Anthropic 协议不支持 audio/video 输入块"));
  EXPECT_EQ(own_.request_count() + other_.request_count(), 0u);
}

// The edit form of a saved provider leaves the key empty (or masked) to keep
// the saved one, as 保存 does: the check sends it to the address being
// checked, its own or a mended one, and follows no redirect from there.
TEST_F(ProbeRoutes, AStoredKeyGoesOnlyToTheAddressTheEditFormChecks) {
  // Each case sends an empty or masked key with acme's name, to acme's own address or another
  // typed address, and names which fake should receive the one probe.
  struct Sent {
    std::string key, url, protocol;
    fakes::FakeUpstream* at;
    std::string path;
  } sent[] = {
      {"sk-a****9876", own_.url(), "openai", &own_, "/chat/completions"},
      {"", other_.url() + "/", "openai", &other_, "/chat/completions"},
      {"sk-a****9876", other_.url(), "anthropic", &other_, "/v1/messages"},
  };
  for (const auto& c : sent) {
    SCOPED_TRACE(c.url + " " + c.protocol);
    const std::size_t before = c.at->request_count();
    // The name is sent padded with spaces and still finds acme, while "ACME" below does not, so
    // the lookup trims but keeps case.
    EXPECT_EQ(verify({{"old_name", " acme "},
                      {"api_key", c.key},
                      {"model", "m1"},
                      {"protocol", c.protocol},
                      {c.protocol + "_url", c.url}}),
              result("ok", ""));
    ASSERT_EQ(c.at->request_count(), before + 1);
    EXPECT_EQ(c.at->last_request().path, c.path);
    // The stored key is sent in full, in the header form of the chosen protocol.
    const char* header = c.protocol == "anthropic" ? "x-api-key" : "Authorization";
    EXPECT_EQ(c.at->last_request().header(header),
              c.protocol == "anthropic" ? "sk-acme-secret-9876" : "Bearer sk-acme-secret-9876");
  }

  // A redirect from the checked address is not followed.
  ScriptedReply moved;
  // A 307 whose Location points at acme's own address.
  moved.status = 307;
  moved.body = "";
  moved.headers = {{"Location", own_.url() + "/chat/completions"}};
  other_.push(moved);
  const std::size_t own_before = own_.request_count();
  // Only the absence of a request at own_ is checked; the outcome of this probe is not.
  verify(
      {{"old_name", "acme"}, {"api_key", ""}, {"model", "m1"}, {"protocol", "openai"}, {"openai_url", other_.url()}});
  EXPECT_EQ(own_.request_count(), own_before);

  // Not a saved provider as written, or no provider name: no stored key,
  // and a masked key is no key.
  const bj::object refused[] = {
      {{"old_name", "ACME"}, {"api_key", ""}, {"openai_url", own_.url()}, {"protocol", "openai"}},
      {{"old_name", "nobody"}, {"api_key", ""}, {"openai_url", own_.url()}, {"protocol", "openai"}},
      {{"api_key", "sk-a****9876"}, {"openai_url", own_.url()}, {"protocol", "openai"}},
  };
  const std::size_t own_requests = own_.request_count();
  for (bj::object body : refused) {
    body["model"] = "m1";
    auto r = post("/admin/providers/verify-probe", body);
    EXPECT_EQ(r.status, 400) << base::json::dump(body);
    EXPECT_EQ(json_of(r).at("message"), "请填写 API Key") << base::json::dump(body);
  }
  EXPECT_EQ(own_.request_count(), own_requests);

  // A key typed in full goes wherever the caller says, as the caller's own.
  other_.push(ScriptedReply::with_json(404, bj::object{{"error", "model does not exist"}}));
  EXPECT_EQ(verify({{"old_name", "acme"},
                    {"api_key", "sk-typed"},
                    {"model", "m9"},
                    {"protocol", "anthropic"},
                    {"anthropic_url", other_.url()}}),
            result("model_not_found", R"({"error":"model does not exist"})"));
  EXPECT_EQ(other_.last_request().path, "/v1/messages");
  EXPECT_EQ(other_.last_request().header("x-api-key"), "sk-typed");
}

TEST_F(ProbeRoutes, FailedRequestsAreUpstreamErrorsAnsweredWithOk) {
  // 0.3 seconds is well under the fake's 2-second delay, so the probe times out.
  ctx_.probe_timeout_seconds = 0.3;
  ScriptedReply late;
  late.delay = 2;
  other_.push(late);
  // Even a kind probe reports a failed request as upstream_error rather than inconclusive.
  bj::object body{{"api_key", "k"}, {"model", "m1"}, {"protocol", "openai"}, {"modality", "image"}};
  body["openai_url"] = other_.url();
  EXPECT_EQ(verify(body), result("upstream_error", "timeout"));

  // Nothing listens on a free port, so the connection is refused and the detail carries the
  // error's text.
  body["openai_url"] = "http://127.0.0.1:" + std::to_string(fakes::free_port());
  bj::object refused = verify(body);
  EXPECT_EQ(refused.at("result").at("status"), "upstream_error");
  EXPECT_FALSE(refused.at("result").at("detail").as_string().empty());
}

// A provider that repeats the key it was sent, as some do when refusing it:
// the check of a saved provider sends the saved key, and its result and log
// show no spelling of it, only its mask.
TEST_F(ProbeRoutes, AKeyTheProviderEchoesIsShownAndLoggedOnlyMasked) {
  // The '/' and '.' in this key make its encoded spellings differ from the raw one.
  const std::string saved = "sk-acme/0123.4567/89ab";
  base::files::atomic_write_blocking(testing_support::shared_data_dir() / "user_config.yaml",
                                     "providers:\n  acme: {api_key: '" + saved + "'}\n", 0600);
  config::reload_config_blocking();
  // True when the helper finds any part of the saved key in the text.
  auto shows_key = [&](const std::string& text) { return !fakes::part_of_key_in(text, saved).empty(); };
  const std::string spellings[] = {saved, fakes::percent_encoded(saved, false, false),
                                   fakes::percent_encoded(saved, true, true), fakes::json_escaped(saved, false)};
  // Captures the providers logger at info level so the log can be searched for the key afterwards.
  base::LogCapture log("lumaro.admin.providers", spdlog::level::info);
  for (const std::string& spelt : spellings) {
    SCOPED_TRACE(spelt);
    ScriptedReply refused;
    refused.status = 401;
    // The upstream refuses with 401 and echoes the key in the current spelling; the reply answers
    // the text probe.
    refused.body =
        R"({"error":{"message":"Incorrect API key provided: )" + spelt + R"(. Find your key at https://x"}})";
    refused.block = "text";
    own_.push(refused);
    const auto checked = post("/admin/providers/verify-probe", bj::object{{"old_name", "acme"},
                                                                          {"api_key", ""},
                                                                          {"model", "m1"},
                                                                          {"protocol", "openai"},
                                                                          {"openai_url", own_.url()}});
    EXPECT_FALSE(shows_key(checked.body)) << checked.body;
    const bj::object answer = json_of(checked);
    const bj::object& result = answer.at("result").as_object();
    EXPECT_EQ(result.at("status"), "auth_error");
    EXPECT_FALSE(shows_key(std::string(result.at("detail").as_string())));
    // The mask keeps the key's first and last four characters: "sk-acme/0123.4567/89ab" becomes
    // "sk-a****89ab".
    EXPECT_NE(result.at("detail").as_string().find("provided: sk-a****89ab. Find"), bj::string::npos) << result;

    own_.push(refused);
    // "****" is a masked key, so the saved one is used, exactly as with the empty key above.
    const auto imported = post("/admin/providers/import-verify", bj::object{{"name", "acme"},
                                                                            {"old_name", "acme"},
                                                                            {"api_key", "****"},
                                                                            {"openai_url", own_.url()},
                                                                            {"models", bj::array{"m1"}}});
    EXPECT_FALSE(shows_key(imported.body)) << imported.body;
    const std::string error(json_of(imported).at("results").at("m1").at("error").as_string());
    EXPECT_FALSE(shows_key(error));
    EXPECT_TRUE(error.starts_with("OpenAI：Provider 拒绝了 API Key (401)：")) << error;
    EXPECT_NE(error.find("sk-a****89ab"), std::string::npos) << error;
  }
  // The request itself still carried the full key; only what is shown and logged is masked.
  EXPECT_EQ(own_.last_request().header("Authorization"), "Bearer " + saved);
  EXPECT_TRUE(log.contains("verify probe: model=m1"));
  // No spelling of the key reached the log, even though the log holds the probe line checked just
  // above.
  EXPECT_FALSE(shows_key(log.text())) << log.text();
}

// A body for a new provider with a full key; a disabled protocol gets an empty or blank URL, both
// of which the route treats as absent.
bj::object import(fakes::FakeUpstream& up, bool openai, bool anthropic, bj::array models, bj::object declared = {}) {
  bj::object body{{"name", "new"}, {"api_key", "sk-new"}, {"models", std::move(models)}};
  body["openai_url"] = openai ? up.url() : "";
  body["anthropic_url"] = anthropic ? up.url() : " ";
  body["existing_capabilities"] = std::move(declared);
  return body;
}

TEST_F(ProbeRoutes, ImportVerifyRefusesBadRequestsInOrder) {
  struct Case {
    bj::object body;
    std::string message;
  } cases[] = {
      {{{"name", " "}, {"api_key", ""}}, "name required"},
      {{{"name", "n"}, {"api_key", "sk-a****9876"}, {"models", bj::array{"m"}}}, "请填写有效的 API Key"},
      {{{"name", "n"}, {"api_key", "k"}, {"models", bj::array{}}}, "models 列表不能为空"},
      {{{"name", "n"}, {"api_key", "k"}, {"models", bj::array{"m", 1}}, {"openai_url", "http://x"}},
       "models 必须是文本列表"},
      {{{"name", "n"}, {"api_key", "k"}, {"models", bj::array{"m"}}, {"openai_url", " "}},
       "至少需要一个有效的 Base URL"},
  };
  for (const auto& c : cases) {
    auto r = post("/admin/providers/import-verify", c.body);
    EXPECT_EQ(r.status, 400) << base::json::dump(c.body);
    EXPECT_EQ(json_of(r), (bj::object{{"status", "error"}, {"message", c.message}}));
  }
  // Truncated JSON is refused as well.
  EXPECT_EQ(post_raw("/admin/providers/import-verify", "{").status, 400);
}

// (model, path, content kind, media type) of every request received.
std::multiset<std::string> probes_seen(const fakes::FakeUpstream& up) {
  std::multiset<std::string> seen;
  for (const auto& r : up.requests()) {
    bj::object body = r.json();
    seen.insert(base::json::get_string(body, "model") + " " + r.path + " " + fakes::content_kind(body) + " " +
                fakes::block_media_type(body));
    // Every request carried the new key, in whichever header its protocol uses.
    EXPECT_EQ(r.header("x-api-key").value_or(r.header("Authorization").value_or("")).ends_with("sk-new"), true);
  }
  return seen;
}

// With no reply queued the fakes answer success, so every probe passes here.
TEST_F(ProbeRoutes, ImportVerifySendsThreeProbesPerModelForAnthropicAndEightForBoth) {
  // Anthropic only: text, image and document per model, as audio and video are skipped.
  auto r = post("/admin/providers/import-verify", import(other_, false, true, {"a", "b"}));
  ASSERT_EQ(r.status, 200) << r.body;
  std::multiset<std::string> expected;
  for (std::string m : {"a", "b"}) {
    expected.insert(m + " /v1/messages text ");
    expected.insert(m + " /v1/messages image image/png");
    expected.insert(m + " /v1/messages document application/pdf");
  }
  EXPECT_EQ(probes_seen(other_), expected);

  other_.reset();
  r = post("/admin/providers/import-verify", import(other_, true, true, {"a"}));
  ASSERT_EQ(r.status, 200) << r.body;
  // Both protocols: the three anthropic probes plus five openai ones (text, image, audio, video,
  // and the document sent as image_url).
  expected = {"a /v1/messages text ",
              "a /v1/messages image image/png",
              "a /v1/messages document application/pdf",
              "a /chat/completions text ",
              "a /chat/completions image_url image/png",
              "a /chat/completions audio_url audio/wav",
              "a /chat/completions video_url video/mp4",
              "a /chat/completions image_url application/pdf"};
  EXPECT_EQ(probes_seen(other_), expected);
  // A model whose every probe passed has all four kinds true and no "degraded" key.
  EXPECT_EQ(json_of(r),
            (bj::object{{"status", "ok"},
                        {"provider", "new"},
                        {"results", bj::object{{"a", bj::object{{"status", "ok"},
                                                                {"capabilities", bj::object{{"image", true},
                                                                                            {"audio", true},
                                                                                            {"video", true},
                                                                                            {"document", true}}}}}}},
                        {"all_passed", true},
                        {"failed_models", bj::array{}}}));
}

TEST_F(ProbeRoutes, ImportVerifyTalliesEachModelInProbeOrder) {
  // Queues a reply for the probe matching this model, path and block.
  auto reply = [&](std::string model, std::string path, std::string block, std::string media, int status,
                   std::string body) {
    ScriptedReply r;
    r.status = status;
    r.body = std::move(body);
    r.model = std::move(model);
    r.path = std::move(path);
    r.block = std::move(block);
    r.media_type = std::move(media);
    other_.push(r);
  };
  const std::string chat = "/chat/completions", messages = "/v1/messages";
  // "good": OpenAI takes the image and Anthropic refuses it (the later one
  // counts); audio refused; video and the Anthropic document inconclusive,
  // declared for video only.
  reply("good", messages, "image", "", 400, "image input is not supported");
  reply("good", chat, "audio_url", "", 400, "unsupported audio");
  reply("good", chat, "video_url", "", 503, "busy");
  reply("good", messages, "document", "", 429, "slow down");
  // "gone": no text probe works anywhere; its kinds still count.
  reply("gone", chat, "text", "", 404, "model not found");
  reply("gone", messages, "text", "", 401, "bad key");
  // "blind": every image probe inconclusive, image declared.
  reply("blind", chat, "image_url", "image/png", 422, "cannot decode");
  reply("blind", messages, "image", "", 500, "crash");

  bj::object declared{{"good", bj::object{{"video", true}, {"image", true}}},
                      {"blind", bj::object{{"image", true}, {"audio", false}}}};
  // The declared capabilities only settle kinds whose probes were inconclusive; a probe that
  // answers overrides them, so blind's declared audio false still comes back true.
  auto r = post("/admin/providers/import-verify", import(other_, true, true, {"good", "gone", "blind"}, declared));
  ASSERT_EQ(r.status, 200) << r.body;
  // Three models times eight probes each.
  EXPECT_EQ(other_.request_count(), 24u);
  auto caps = [](bool image, bool audio, bool video, bool document) {
    return bj::object{{"image", image}, {"audio", audio}, {"video", video}, {"document", document}};
  };
  // good: image false from the later refusal, audio refused, video inconclusive but declared true,
  // document passed over openai. gone: text failed on both protocols, so it fails with both causes
  // joined by "；", while its kind probes passed.
  bj::object expected{
      {"good", bj::object{{"status", "ok"}, {"capabilities", caps(false, false, true, true)}, {"degraded", true}}},
      {"gone", bj::object{{"status", "failed"},
                          {"capabilities", caps(true, true, true, true)},
                          {"error",
                           "OpenAI：模型不存在 (HTTP 404)：model not found；Anthropic：Provider 拒绝了 API Key "
                           "(401)：bad key"}}},
      {"blind", bj::object{{"status", "ok"}, {"capabilities", caps(true, true, true, true)}, {"degraded", true}}},
  };
  bj::object answer = json_of(r);
  EXPECT_EQ(answer.at("results"), expected);
  EXPECT_EQ(answer.at("all_passed"), false);
  EXPECT_EQ(answer.at("failed_models"), bj::array{"gone"});
}

// A failed model says why, in the words of its text probe's outcome: the
// address that refused or did not answer, the refused key, the upstream's
// status and the start of what it said.
TEST_F(ProbeRoutes, ImportVerifyNamesEachFailedModelsCause) {
  ctx_.probe_timeout_seconds = 0.5;
  auto text_reply = [&](std::string model, int status, std::string body, double delay = 0) {
    ScriptedReply r;
    r.status = status;
    r.body = std::move(body);
    r.model = std::move(model);
    r.block = "text";
    r.delay = delay;
    other_.push(r);
  };
  text_reply("locked", 401, "bad key");
  text_reply("gone", 404, R"({"error":{"message":"The model gone was not found"}})");
  text_reply("limited", 429, "slow down");
  text_reply("busy", 503, "  overloaded\n");
  text_reply("slow", 200, "{}", 3);
  auto r = post("/admin/providers/import-verify",
                import(other_, true, false, {"locked", "gone", "limited", "busy", "slow", "fine"}));
  ASSERT_EQ(r.status, 200) << r.body;
  const bj::object answer = json_of(r);
  const std::map<std::string, std::string> expected{
      {"locked", "OpenAI：Provider 拒绝了 API Key (401)：bad key"},
      {"gone", R"(OpenAI：模型不存在 (HTTP 404)：{"error":{"message":"The model gone was not found"}})"},
      {"limited", "OpenAI：被限流 (HTTP 429)：slow down"},
      {"busy", "OpenAI：HTTP 503：overloaded"},
      {"slow", "OpenAI：" + other_.url() + " 在 0.5 秒内没有应答"},
  };
  for (const auto& [model, error] : expected) {
    const auto& result = answer.at("results").at(model).as_object();
    EXPECT_EQ(result.at("status"), "failed") << model;
    EXPECT_EQ(result.at("error"), bj::value(error)) << model;
  }
  EXPECT_EQ(answer.at("results").at("fine").at("status"), "ok");
  // Failed models are listed in the order the request gave them.
  EXPECT_EQ(answer.at("failed_models"), (bj::array{"locked", "gone", "limited", "busy", "slow"}));

  // Nothing listens at the address: the connection was refused there.
  const std::string refusing = "http://127.0.0.1:" + std::to_string(fakes::free_port());
  // The base URL is given with "/v1/"; the error names it without its trailing slash, not the full
  // endpoint.
  bj::object body = import(other_, true, false, {"m"});
  body["openai_url"] = refusing + "/v1/";
  r = post("/admin/providers/import-verify", body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r).at("results").at("m").at("error"), bj::value("OpenAI：连接被拒绝 " + refusing + "/v1"));
}

// The edit form leaves the key empty (or shows it masked) to keep the saved
// one: the check then uses the saved key at the addresses it checks, the
// provider's own or a mended one, as 保存 would.
TEST_F(ProbeRoutes, ImportVerifyOfASavedProviderUsesItsSavedKeyAtTheAddressItChecks) {
  struct Case {
    const char* sent;
    fakes::FakeUpstream* at;
  } cases[] = {{"", &own_}, {"sk-a****9876", &own_}, {"", &other_}, {"sk-a****9876", &other_}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sent) + (c.at == &own_ ? " own" : " mended"));
    own_.reset();
    other_.reset();
    bj::object body{{"name", "acme"}, {"old_name", "acme"}, {"api_key", c.sent}, {"models", bj::array{"m1"}}};
    // Only the openai address is set, so each check sends five probes, all with the saved key.
    body["openai_url"] = c.at->url() + "/";
    auto r = post("/admin/providers/import-verify", body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json_of(r).at("all_passed"), true) << r.body;
    ASSERT_EQ(c.at->request_count(), 5u);
    for (const auto& request : c.at->requests())
      EXPECT_EQ(request.header("Authorization"), "Bearer sk-acme-secret-9876");
    // No probe reached the address that was not being checked.
    EXPECT_EQ(own_.request_count() + other_.request_count(), 5u);
  }
  // Not a saved provider (no old_name, or one not saved): no saved key goes.
  const std::size_t sent = own_.request_count() + other_.request_count();
  // An empty or unknown old_name gives no saved key, so the route refuses before sending anything.
  for (const char* old_name : {"", "nobody"}) {
    bj::object body{{"name", "acme"}, {"old_name", old_name}, {"api_key", ""}, {"models", bj::array{"m1"}}};
    body["openai_url"] = own_.url();
    auto r = post("/admin/providers/import-verify", body);
    EXPECT_EQ(r.status, 400) << old_name;
    EXPECT_EQ(json_of(r), (bj::object{{"status", "error"}, {"message", "请填写有效的 API Key"}})) << old_name;
  }
  EXPECT_EQ(own_.request_count() + other_.request_count(), sent);
}

TEST_F(ProbeRoutes, ImportVerifyKeepsAtMostSixteenProbesInFlight) {
  // One slow reply for each of the 40 probes that 5 models times 8 probes make.
  for (int i = 0; i < 40; ++i) {
    ScriptedReply slow;
    slow.delay = 0.2;
    other_.push(slow);
  }
  bj::array models;
  for (int i = 0; i < 5; ++i) models.emplace_back("m" + std::to_string(i));
  auto r = post("/admin/providers/import-verify", import(other_, true, true, models));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(other_.request_count(), 40u);
  // With 40 probes waiting, the batch fills exactly MAX_IN_FLIGHT and never more.
  EXPECT_EQ(other_.max_in_flight(), 16u);
  EXPECT_EQ(json_of(r).at("all_passed"), true);
}

}  // namespace
}  // namespace lumaro::admin::probe
