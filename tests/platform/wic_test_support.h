// Shared by the imaging-component tests: the factory, streams over bytes,
// and whole pictures through a converter.
#pragma once

#include <gtest/gtest.h>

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
  hr = converter->Initialize(Source, Target, wic::WICBitmapDitherTypeNone, nullptr, 0,
                             wic::WICBitmapPaletteTypeCustom);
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
