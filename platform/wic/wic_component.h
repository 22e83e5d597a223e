// What the objects of the imaging component share inside this folder:
// the pixel-format table and the creators of each object.
#pragma once

#include <memory>
#include <new>
#include <vector>

#include "platform/wic/codec_backend.h"
#include "platform/wic/wic.h"
#include "platform/wic/wic_registry.h"

namespace wic {

// Layout <-> pixel-format identifier; false for a format no layout has.
WICPixelFormatGUID LayoutToFormat(TPixelLayout Layout);
bool FormatToLayout(REFWICPixelFormatGUID Format, TPixelLayout& Layout);

// Bytes of Width pixels of Layout; 0 when that passes 2^32 - 1.
uint32_t RowBytes(TPixelLayout Layout, uint32_t Width);

// Copies Width pixels of Layout starting at pixel X of Source into Dest
// (bit-exact for 1-bit layouts).
void CopyPixelRange(TPixelLayout Layout, const uint8_t* Source, uint32_t X, uint32_t Width, uint8_t* Dest);

// Checks a CopyPixels request against a picture of Width x Height pixels
// of Layout: fills Area (the whole picture for a null Rect). S_OK, or
// E_INVALIDARG for a rectangle outside it or a stride or buffer too small.
HRESULT CheckCopyRequest(TPixelLayout Layout, uint32_t Width, uint32_t Height, const WICRect* Rect, uint32_t Stride,
                         uint32_t BufferSize, const uint8_t* Buffer, WICRect& Area);

// Runs Body (answering an HRESULT) so that nothing thrown by a codec or
// an allocation leaves a method of the component.
template <class TBody>
HRESULT Guarded(TBody&& Body) {
  try {
    return Body();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

IWICImagingFactory* CreateImagingFactoryObject();
IWICPalette* CreatePaletteObject();
IWICFormatConverter* CreateFormatConverterObject();
IWICBitmapCodecInfo* CreateCodecInfoObject(const TRegisteredCodec& Codec, bool Encoder);
// A decoder of Codec, to be initialised with a stream.
IWICBitmapDecoder* CreateDecoderObject(const TRegisteredCodec& Codec);
// An encoder of Codec (which has one), to be initialised with a stream.
IWICBitmapEncoder* CreateEncoderObject(const TRegisteredCodec& Codec);

}  // namespace wic
