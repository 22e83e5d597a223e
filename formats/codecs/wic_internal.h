// What the imaging-component bridge's reader, writer and metadata reader
// share.
#pragma once

#include <cstdint>
#include <string>

#include "formats/codecs/wic.h"

namespace bl::wic_internal {

// Raises "WIC Failure: " + Step when Result is a failure.
void Check(wic::HRESULT Result, const char* Step);
[[noreturn]] void Fail(const char* Step);

// The settings' default resolution.
double DefaultDpiX();
double DefaultDpiY();

// Row progress: every row up to 100 rows, else every Round(Height / 100)
// rows; the value is MulDiv(y, 100, Height).
class TRowProgress {
public:
  TRowProgress(const TBLProgressEvent& OnProgress, vcl::TObject* Sender, int32_t Height);
  void Row(int32_t y) const;

private:
  const TBLProgressEvent& fEvent;
  vcl::TObject* fSender;
  int32_t fHeight;
  int32_t fStep;
};

// The pixel format of a source's layout: 8bppIndexed is bl8p with alpha
// when its palette has alpha; 64bppRGBA is blNull with alpha. Format
// receives the layout.
TBLPixelFormat SourcePixelFormat(wic::IWICImagingFactory* Factory, wic::IWICBitmapSource* Source,
                                 wic::WICPixelFormatGUID& Format, bool& Alpha);
// The layouts of straight alpha that decode to 32bppBGRA with the alpha
// kept (64bppRGBA narrowed to 8 bits: no pixel format holds it whole).
bool StraightAlphaLayout(const wic::WICPixelFormatGUID& Format);
// The layout a source is converted to and the pixel format that holds it.
TBLPixelFormat DecodeTarget(const wic::WICPixelFormatGUID& Source, bool Alpha, bool Native,
                            wic::WICPixelFormatGUID& Target);
// Decodes Source into Bitmap, smaller by Scale (2 or more) when the source
// can; raises "WIC Failure: ..." on a failing step.
void DecodeWICSource(wic::IWICImagingFactory* Factory, wic::IWICBitmapSource* Source, TBLBitmap& Bitmap,
                     const TBLProgressEvent& OnProgress, vcl::TObject* Sender, int32_t Scale, bool Native);

// An IStream over Stream that does not own it (new reference), or null.
wic::IStream* WrapProgramStream(vcl::TStream& Stream);

// A codec's details from its information object.
bool ReadCodecDetails(wic::IWICBitmapCodecInfo* Info, TBLWICCodecDetails& Details);

}  // namespace bl::wic_internal
