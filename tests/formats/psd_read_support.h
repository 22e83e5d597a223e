// Small Photoshop documents for the reader tests: a byte builder for what
// no tool writes, and a load through the reader that reports its outcome.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/raster/psd.h"
#include "foundation/progress.h"
#include "params/image_params.h"
#include "platform/layers/layers.h"
#include "tests/formats/codec_fixture.h"

namespace psdtest {

using Bytes = std::vector<uint8_t>;

inline void Be(Bytes& b, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void Str(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
inline void Cat(Bytes& b, const Bytes& s) { b.insert(b.end(), s.begin(), s.end()); }

// A channel's data: compression code, row counts for PackBits, rows.
inline Bytes RawChannel(const Bytes& Rows) {
  Bytes b;
  Be(b, 0, 2);
  Cat(b, Rows);
  return b;
}
inline Bytes PackedChannel(const std::vector<Bytes>& PackedRows, bool Wide = false) {
  Bytes b;
  Be(b, 1, 2);
  for (const Bytes& r : PackedRows) Be(b, r.size(), Wide ? 4 : 2);
  for (const Bytes& r : PackedRows) Cat(b, r);
  return b;
}

struct TLayerSpec {
  int32_t Top = 0, Left = 0, Bottom = 0, Right = 0;
  std::vector<std::pair<int16_t, Bytes>> Channels;  // id, data as RawChannel/PackedChannel give it
  std::string Key = "norm";
  uint8_t Opacity = 255;
  uint8_t Flags = 0;
  std::string Name;
  bool Mask = false;
  int32_t MaskTop = 0, MaskLeft = 0, MaskBottom = 0, MaskRight = 0;
};

struct TResourceSpec {
  uint16_t Id = 0;
  Bytes Data;
};

struct TDocSpec {
  uint16_t Version = 1;
  uint16_t Channels = 3;
  uint32_t Rows = 1, Columns = 1;
  uint16_t Depth = 8, Mode = 3;
  Bytes ColorModeData;
  std::vector<TResourceSpec> Resources;
  bool WithLayers = false;
  bool NegativeCount = false;
  std::vector<TLayerSpec> Layers;
  Bytes Image;  // compression code and data
};

inline Bytes LayerInfo(const TDocSpec& D) {
  const bool wide = D.Version == 2;
  Bytes info;
  const int n = static_cast<int>(D.Layers.size());
  Be(info, static_cast<uint16_t>(D.NegativeCount ? -n : n), 2);
  for (const TLayerSpec& L : D.Layers) {
    Be(info, static_cast<uint32_t>(L.Top), 4);
    Be(info, static_cast<uint32_t>(L.Left), 4);
    Be(info, static_cast<uint32_t>(L.Bottom), 4);
    Be(info, static_cast<uint32_t>(L.Right), 4);
    Be(info, L.Channels.size(), 2);
    for (const auto& [id, data] : L.Channels) {
      Be(info, static_cast<uint16_t>(id), 2);
      Be(info, data.size(), wide ? 8 : 4);
    }
    Str(info, "8BIM");
    Str(info, L.Key);
    info.push_back(L.Opacity);
    info.push_back(0);
    info.push_back(L.Flags);
    info.push_back(0);
    Bytes extra;
    if (L.Mask) {
      Be(extra, 20, 4);
      Be(extra, static_cast<uint32_t>(L.MaskTop), 4);
      Be(extra, static_cast<uint32_t>(L.MaskLeft), 4);
      Be(extra, static_cast<uint32_t>(L.MaskBottom), 4);
      Be(extra, static_cast<uint32_t>(L.MaskRight), 4);
      Be(extra, 0, 4);
    } else {
      Be(extra, 0, 4);
    }
    Be(extra, 0, 4);
    extra.push_back(static_cast<uint8_t>(L.Name.size()));
    Str(extra, L.Name);
    while ((extra.size() % 4) != 0) extra.push_back(0);
    Be(info, extra.size(), 4);
    Cat(info, extra);
  }
  for (const TLayerSpec& L : D.Layers)
    for (const auto& ch : L.Channels) Cat(info, ch.second);
  return info;
}

inline Bytes BuildPSD(const TDocSpec& D) {
  const bool wide = D.Version == 2;
  Bytes b;
  Str(b, "8BPS");
  Be(b, D.Version, 2);
  Be(b, 0, 6);
  Be(b, D.Channels, 2);
  Be(b, D.Rows, 4);
  Be(b, D.Columns, 4);
  Be(b, D.Depth, 2);
  Be(b, D.Mode, 2);
  Be(b, D.ColorModeData.size(), 4);
  Cat(b, D.ColorModeData);
  Bytes res;
  for (const TResourceSpec& r : D.Resources) {
    Str(res, "8BIM");
    Be(res, r.Id, 2);
    Be(res, 0, 2);
    Be(res, r.Data.size(), 4);
    Cat(res, r.Data);
    if (r.Data.size() % 2 != 0) res.push_back(0);
  }
  Be(b, res.size(), 4);
  Cat(b, res);
  if (D.WithLayers) {
    Bytes info = LayerInfo(D);
    if (info.size() % 2 != 0) info.push_back(0);
    Bytes section;
    Be(section, info.size(), wide ? 8 : 4);
    Cat(section, info);
    Be(section, 0, 4);  // global layer mask
    Be(b, section.size(), wide ? 8 : 4);
    Cat(b, section);
  } else {
    Be(b, 0, wide ? 8 : 4);
  }
  Cat(b, D.Image);
  return b;
}

// The outcome of one read.
struct TRead {
  bl::TIOParams Params;
  bl::TBLBitmap Bitmap;
  layers::TBLLayerList Layers;
  bool Ok = false;
};

// Reads Data; a list is passed when WithList.
inline void Read(TRead& R, const Bytes& Data, bool WithList = false, bool LoadLayers = false,
                 bool WithBitmap = true) {
  auto s = codectest::StreamOf(Data);
  bool aborting = false;
  bl::TProgressRec p;
  p.Aborting = &aborting;
  bl::ReadPSDStream(*s, WithBitmap ? &R.Bitmap : nullptr, R.Params, WithList ? &R.Layers : nullptr, LoadLayers, p);
  R.Ok = !aborting;
}

}  // namespace psdtest
