// The imaging component on arbitrary files: the factory picks a decoder by
// the file's first bytes, then every frame (up to a bound), its preview and
// thumbnail go through a 24-bit BGR and a 32-bit BGRA converter, twice
// into buffers of different fill, which must come out equal (every byte
// written, nothing past the rows touched); frames that decode smaller are
// also read at about half their size. No call may throw.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/support/fuzz_support.h"
#include "platform/rtl/streams.h"
#include "platform/wic/wic.h"

namespace {

using namespace wic;

void Convert(IWICImagingFactory* Factory, IWICBitmapSource* Source, const WICPixelFormatGUID& Target, uint32_t Bytes) {
  TComPtr<IWICFormatConverter> converter;
  if (FAILED(Factory->CreateFormatConverter(&converter))) blfuzz::Fail("no converter");
  if (FAILED(converter->Initialize(Source, Target, WICBitmapDitherTypeNone, nullptr, 0, WICBitmapPaletteTypeCustom)))
    return;
  uint32_t w = 0, h = 0;
  if (FAILED(converter->GetSize(&w, &h)) || w == 0 || h == 0) blfuzz::Fail("converter without a size");
  if (uint64_t{w} * h > (uint64_t{1} << 22)) return;
  // One spare byte per row shows writes past it.
  const uint32_t stride = w * Bytes + 1;
  std::vector<uint8_t> a(size_t{stride} * h, 0x00), b(size_t{stride} * h, 0xFF);
  const HRESULT ra = converter->CopyPixels(nullptr, stride, static_cast<uint32_t>(a.size()), a.data());
  const HRESULT rb = converter->CopyPixels(nullptr, stride, static_cast<uint32_t>(b.size()), b.data());
  if (SUCCEEDED(ra) != SUCCEEDED(rb)) blfuzz::Fail("decoding not repeatable");
  if (FAILED(ra)) return;
  for (uint32_t y = 0; y < h; ++y) {
    if (std::memcmp(&a[size_t{y} * stride], &b[size_t{y} * stride], stride - 1) != 0)
      blfuzz::Fail("pixels not written");
    if (a[size_t{y} * stride + stride - 1] != 0x00 || b[size_t{y} * stride + stride - 1] != 0xFF)
      blfuzz::Fail("written past the row");
  }
}

void ConvertBoth(IWICImagingFactory* Factory, IWICBitmapSource* Source) {
  Convert(Factory, Source, GUID_WICPixelFormat24bppBGR, 3);
  Convert(Factory, Source, GUID_WICPixelFormat32bppBGRA, 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static TComPtr<IWICImagingFactory> factory = [] {
    TComPtr<IWICImagingFactory> f;
    CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                     reinterpret_cast<void**>(&f));
    return f;
  }();
  if (!factory) blfuzz::Fail("no factory");
  vcl::TCustomMemoryStream memory;
  memory.SetPointer(const_cast<uint8_t*>(Data), static_cast<int64_t>(Size));
  TComPtr<IStream> stream = TComPtr<IStream>::Attach(CreateStreamAdapter(memory));
  TComPtr<IWICBitmapDecoder> decoder;
  if (FAILED(factory->CreateDecoderFromStream(stream.Get(), nullptr, WICDecodeMetadataCacheOnDemand, &decoder))) {
    if (decoder) blfuzz::Fail("a failed decoder handed out");
    return 0;
  }
  // The file is read when a picture is first asked for; a file the codec
  // refuses fails there, and then every later question fails alike.
  uint32_t frames = 0;
  if (FAILED(decoder->GetFrameCount(&frames))) {
    TComPtr<IWICBitmapFrameDecode> frame;
    if (SUCCEEDED(decoder->GetFrame(0, &frame)) || frame) blfuzz::Fail("a frame of a refused file");
    return 0;
  }
  TComPtr<IWICBitmapSource> preview;
  if (SUCCEEDED(decoder->GetPreview(&preview))) ConvertBoth(factory.Get(), preview.Get());
  for (uint32_t i = 0; i < frames && i < 64; ++i) {
    TComPtr<IWICBitmapFrameDecode> frame;
    if (FAILED(decoder->GetFrame(i, &frame))) continue;
    ConvertBoth(factory.Get(), frame.Get());
    // Reduced-size decoding, for codecs that offer it: half the size.
    TComPtr<IWICBitmapSourceTransform> transform;
    uint32_t w = 0, h = 0;
    if (SUCCEEDED(frame.As(IID_IWICBitmapSourceTransform, transform)) && SUCCEEDED(frame->GetSize(&w, &h))) {
      w = w / 2 + 1;
      h = h / 2 + 1;
      if (SUCCEEDED(transform->GetClosestSize(&w, &h)) && uint64_t{w} * h <= (uint64_t{1} << 20)) {
        // Room for 8 bytes a pixel, the widest format.
        std::vector<uint8_t> pixels(size_t{w} * 8 * h);
        WICPixelFormatGUID format = GUID_WICPixelFormatDontCare;
        transform->CopyPixels(nullptr, w, h, &format, WICBitmapTransformRotate0, w * 8,
                              static_cast<uint32_t>(pixels.size()), pixels.data());
      }
    }
    TComPtr<IWICBitmapSource> thumbnail;
    if (SUCCEEDED(frame->GetThumbnail(&thumbnail))) ConvertBoth(factory.Get(), thumbnail.Get());
    TComPtr<IWICMetadataQueryReader> reader;
    PROPVARIANT value;
    if (SUCCEEDED(frame->GetMetadataQueryReader(&reader))) reader->GetMetadataByName("/ifd/{ushort=274}", &value);
  }
  TComPtr<IWICBitmapFrameDecode> missing;
  if (decoder->GetFrame(frames, &missing) != WINCODEC_ERR_FRAMEMISSING || missing) blfuzz::Fail("frame past the end");
  return 0;
}
