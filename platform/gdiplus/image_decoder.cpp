/*
 * Holds the decoder in one atomic pointer, so whoever reads it also sees everything written before
 * it was installed.
 */
#include "platform/gdiplus/image_decoder.h"

#include <atomic>

namespace gdiplus {

namespace {
std::atomic<TImageDecoder> gDecoder{nullptr};
}

void SetImageDecoder(TImageDecoder Decoder) { gDecoder.store(Decoder, std::memory_order_release); }

TImageDecoder GetImageDecoder() { return gDecoder.load(std::memory_order_acquire); }

}  // namespace gdiplus
