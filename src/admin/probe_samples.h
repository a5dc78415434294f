// The small files the capability probe sends to find out which input kinds
// a model accepts: a sample image, sound, document and video. A file of the
// program's resources or of the configuration folder serves first; without
// one, a sample built here. Everything is built from the file formats' own
// layouts, with no image, sound or video library.
#pragma once

#include <string>

namespace lumaro::admin::probe {

// The built-in samples, as bytes.
// A 256 x 256 white PNG: 8-bit RGB, no interlace, filter byte 0 on every
// scanline, one IDAT chunk compressed at level 9.
std::string builtin_png();
// One second of silence: 16000 Hz, 16-bit mono PCM in a RIFF/WAVE file.
std::string builtin_wav();
// A blank one-page PDF 1.4 (612 x 792 points) with its cross-reference table.
std::string builtin_pdf();
// An ISO base media file with one 64 x 64 `mp4v` video track and no real
// frames: ftyp, moov (mvhd, trak), mdat.
std::string builtin_mp4();

struct Sample {
  std::string mime_type;
  std::string base64;  // standard alphabet, padded
};

struct Samples {
  Sample image;
  Sample audio;
  Sample document;
  Sample video;
};

// The samples of this process, read or built on the first call and kept.
// Blocking on the first call (file look-ups): call it off the event loop.
const Samples& samples_blocking();

}  // namespace lumaro::admin::probe
