// The codecs the imaging component knows: our DDS codec, built in, and the
// HEIF, HD Photo and WebP codecs in their modules, each opened the first
// time it is needed. A module that does not open leaves its codec out.
#pragma once

#include <memory>
#include <vector>

#include "platform/wic/codec_backend.h"
#include "platform/wic/wic.h"

namespace wic {

struct TRegisteredCodec {
  GUID Container;
  CLSID DecoderClsid;
  CLSID EncoderClsid;  // GUID_NULL for a codec without an encoder
  const TCodecBackend* Backend = nullptr;
};

// Every codec whose backend is there, in probe order (test codecs first).
// Opens every module not yet tried.
std::vector<TRegisteredCodec> AvailableCodecs();
// The codec of a container; false when none is there. Opens only that
// codec's module.
bool FindCodec(REFGUID Container, TRegisteredCodec& Codec);

// The built-in DDS codec (decodes, and writes uncompressed 32-bit BGRA).
const TCodecBackend& DdsBackend();

// Test seam: a codec of the test's own, tried before the built-in ones
// (also for a container they serve). Cleared by ClearTestCodecs.
void RegisterTestCodec(REFGUID Container, REFCLSID Decoder, REFCLSID Encoder, std::shared_ptr<TCodecBackend> Backend);
void ClearTestCodecs();

}  // namespace wic
