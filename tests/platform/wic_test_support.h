// Shared by the imaging-component tests: the factory, streams over bytes,
// and whole pictures through a converter.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/rtl/streams.h"
#include "platform/wic/wic.h"

namespace wictest {

using Bytes = std::vector<uint8_t>;

inline wic::TComPtr<wic::IWICImagingFactory> Factory() {
  wic::TComPtr<wic::IWICImagingFactory> factory;
  EXPECT_EQ(wic::CoCreateInstance(wic::CLSID_WICImagingFactory, nullptr, wic::CLSCTX_INPROC_SERVER,
                                  wic::IID_IWICImagingFactory, reinterpret_cast<void**>(&factory)),
            wic::S_OK);
  return factory;
}

// A memory stream holding Data, positioned at 0, and an IStream over it.
struct TByteStream {
  vcl::TMemoryStream Memory;
  wic::TComPtr<wic::IStream> Stream;
  explicit TByteStream(const Bytes& Data) {
    if (!Data.empty()) Memory.WriteBuffer(Data.data(), static_cast<int64_t>(Data.size()));
    Memory.SetPosition(0);
    Stream = wic::TComPtr<wic::IStream>::Attach(wic::CreateStreamAdapter(Memory));
  }
  Bytes Content() const {
    const auto* p = static_cast<const uint8_t*>(Memory.Memory());
    return Bytes(p, p + const_cast<vcl::TMemoryStream&>(Memory).Size());
  }
};

// Every pixel of Source through a converter to Target, rows packed.
inline wic::HRESULT ConvertAll(wic::IWICImagingFactory* Factory, wic::IWICBitmapSource* Source,
                               const wic::WICPixelFormatGUID& Target, uint32_t BytesPerRow, Bytes& Out,
                               uint32_t* Width = nullptr, uint32_t* Height = nullptr) {
  wic::TComPtr<wic::IWICFormatConverter> converter;
  wic::HRESULT hr = Factory->CreateFormatConverter(&converter);
  if (wic::FAILED(hr)) return hr;
  hr = converter->Initialize(Source, Target, wic::WICBitmapDitherTypeNone, nullptr, 0, wic::WICBitmapPaletteTypeCustom);
  if (wic::FAILED(hr)) return hr;
  uint32_t w = 0, h = 0;
  hr = converter->GetSize(&w, &h);
  if (wic::FAILED(hr)) return hr;
  if (Width) *Width = w;
  if (Height) *Height = h;
  Out.assign(size_t{BytesPerRow} * h, 0xCD);
  return converter->CopyPixels(nullptr, BytesPerRow, static_cast<uint32_t>(Out.size()), Out.data());
}

}  // namespace wictest

namespace wictest {

// A picture held in memory as an IWICBitmapSource: rows packed, in the
// given pixel format, with an optional palette.
class TMemorySource final : public wic::TComObject<wic::IWICBitmapSource> {
 public:
  TMemorySource(const wic::WICPixelFormatGUID& Format, uint32_t Width, uint32_t Height, uint32_t Bits, Bytes Pixels,
                std::vector<uint32_t> Palette = {})
      : fFormat(Format),
        fWidth(Width),
        fHeight(Height),
        fBits(Bits),
        fPixels(std::move(Pixels)),
        fPalette(std::move(Palette)) {}
  uint32_t RowSize() const { return (fWidth * fBits + 7) / 8; }
  wic::HRESULT QueryInterface(wic::REFIID Iid, void** Object) override {
    *Object = nullptr;
    if (QueryOne(Iid, wic::IID_IUnknown, this, Object) || QueryOne(Iid, wic::IID_IWICBitmapSource, this, Object))
      return wic::S_OK;
    return wic::E_NOINTERFACE;
  }
  wic::HRESULT GetSize(uint32_t* W, uint32_t* H) override {
    *W = fWidth;
    *H = fHeight;
    return wic::S_OK;
  }
  wic::HRESULT GetPixelFormat(wic::WICPixelFormatGUID* Format) override {
    *Format = fFormat;
    return wic::S_OK;
  }
  wic::HRESULT GetResolution(double* X, double* Y) override {
    *X = 150;
    *Y = 75;
    return wic::S_OK;
  }
  wic::HRESULT CopyPalette(wic::IWICPalette* Palette) override {
    if (fPalette.empty()) return wic::WINCODEC_ERR_PALETTEUNAVAILABLE;
    return Palette->InitializeCustom(fPalette.data(), static_cast<uint32_t>(fPalette.size()));
  }
  wic::HRESULT CopyPixels(const wic::WICRect* Rect, uint32_t Stride, uint32_t BufferSize, uint8_t* Buffer) override {
    const wic::WICRect r = Rect ? *Rect : wic::WICRect{0, 0, int32_t(fWidth), int32_t(fHeight)};
    const uint32_t row = (uint32_t(r.Width) * fBits + 7) / 8;
    if (r.X < 0 || r.Y < 0 || uint32_t(r.X + r.Width) > fWidth || uint32_t(r.Y + r.Height) > fHeight || Stride < row ||
        uint64_t(Stride) * uint32_t(r.Height - 1) + row > BufferSize)
      return wic::E_INVALIDARG;
    for (int32_t y = 0; y < r.Height; ++y)
      for (uint32_t bit = 0; bit < uint32_t(r.Width) * fBits; ++bit) {
        const size_t from = size_t(r.Y + y) * RowSize() * 8 + size_t(r.X) * fBits + bit;
        const size_t to = size_t(y) * Stride * 8 + bit;
        const bool on = (fPixels[from / 8] >> (7 - from % 8)) & 1;
        uint8_t& d = Buffer[to / 8];
        d = uint8_t(on ? d | (0x80 >> (to % 8)) : d & ~(0x80 >> (to % 8)));
      }
    ++Calls;
    return wic::S_OK;
  }
  int Calls = 0;

 private:
  wic::WICPixelFormatGUID fFormat;
  uint32_t fWidth, fHeight, fBits;
  Bytes fPixels;
  std::vector<uint32_t> fPalette;
};

}  // namespace wictest

namespace wictest {

// A picture's rows asked for in pieces, in order and out of it, and again
// after every row was taken: each piece must hold what copying the whole
// picture at once gave. Frames that let their decoded rows go as they are
// taken must decode again when asked for a row they gave up. Copy(Rect,
// Stride, Buffer) copies a rectangle (whole rows unless Columns) and
// answers whether it succeeded.
template <class TCopy>
void ExpectRowsAskedAnyWayMatch(uint32_t Width, uint32_t Height, uint32_t BytesPerPixel, bool Columns, TCopy Copy) {
  const uint32_t row = Width * BytesPerPixel;
  const auto iw = int32_t(Width), ih = int32_t(Height);
  Bytes whole(size_t{row} * Height);
  ASSERT_TRUE(Copy(wic::WICRect{0, 0, iw, ih}, row, whole.data()));
  auto expect = [&](int32_t X, int32_t Y, int32_t W, int32_t H, const char* How) {
    SCOPED_TRACE(testing::Message() << How << ": rows " << Y << "+" << H << ", columns " << X << "+" << W);
    const uint32_t part = uint32_t(W) * BytesPerPixel, stride = part + 3;
    Bytes got(size_t{stride} * uint32_t(H), 0xA5);
    ASSERT_TRUE(Copy(wic::WICRect{X, Y, W, H}, stride, got.data()));
    for (int32_t r = 0; r < H; ++r) {
      const uint8_t* want = whole.data() + size_t{row} * uint32_t(Y + r) + uint32_t(X) * BytesPerPixel;
      ASSERT_TRUE(std::equal(want, want + part, got.data() + size_t{stride} * uint32_t(r))) << "row " << Y + r;
    }
  };
  for (int32_t y = 0; y < ih; ++y) expect(0, y, iw, 1, "one row at a time, top first");
  expect(0, 0, iw, std::min(ih, 2), "the top again");
  for (int32_t y = ih - 1; y >= 0; --y) expect(0, y, iw, 1, "one row at a time, bottom first");
  for (int32_t y = 1; y < ih; y += 3) expect(0, y, iw, std::min(3, ih - y), "runs of three from the second row");
  if (Columns && iw > 2 && ih > 2) expect(1, ih / 3, iw - 2, ih - ih / 3, "a rectangle inside");
  expect(0, 0, iw, ih, "the whole again");
}

// The same for a frame of the component.
inline void ExpectRowsAskedAnyWayMatch(wic::IWICBitmapSource* Frame, uint32_t BytesPerPixel) {
  uint32_t w = 0, h = 0;
  ASSERT_EQ(Frame->GetSize(&w, &h), wic::S_OK);
  ExpectRowsAskedAnyWayMatch(w, h, BytesPerPixel, true, [&](const wic::WICRect& R, uint32_t Stride, uint8_t* Buffer) {
    const uint32_t size = Stride * uint32_t(R.Height - 1) + uint32_t(R.Width) * BytesPerPixel;
    return Frame->CopyPixels(&R, Stride, size, Buffer) == wic::S_OK;
  });
}

}  // namespace wictest
