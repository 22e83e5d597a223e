// What the native JPEG 2000 reader and writer share: ownership of the
// library's objects, its messages, and its streams over a TStream.
#pragma once

#include <openjpeg.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vcl {
class TStream;
}

namespace bl::j2k {

struct TCodecDeleter {
  void operator()(opj_codec_t* p) const { opj_destroy_codec(p); }
};
struct TImageDeleter {
  void operator()(opj_image_t* p) const { opj_image_destroy(p); }
};
struct TStreamDeleter {
  void operator()(opj_stream_t* p) const { opj_stream_destroy(p); }
};
using TCodecPtr = std::unique_ptr<opj_codec_t, TCodecDeleter>;
using TImagePtr = std::unique_ptr<opj_image_t, TImageDeleter>;
using TOpjStreamPtr = std::unique_ptr<opj_stream_t, TStreamDeleter>;

// What the library said; it never writes to the console.
struct TMessages {
  std::vector<std::string> Errors;
  std::vector<std::string> Warnings;
};
// Points the codec's handlers at Log, which must outlive the codec.
void RecordMessages(opj_codec_t* Codec, TMessages& Log);

// A library stream over Stream from its current position to its end.
// Context must outlive the library stream. Callbacks report failure with
// -1 (or false); nothing they catch leaves through the library.
struct TStreamContext {
  vcl::TStream* Stream = nullptr;
  int64_t Start = 0;
  int64_t Length = 0;  // reading: the bytes from Start to the end
  bool Failed = false;
};
TOpjStreamPtr CreateReadStream(vcl::TStream& Stream, TStreamContext& Context);
TOpjStreamPtr CreateWriteStream(vcl::TStream& Stream, TStreamContext& Context);

// Every core when the library can use threads.
void UseAllCores(opj_codec_t* Codec);

}  // namespace bl::j2k
