// Small Photoshop documents for the reader tests: a byte builder for what
// no tool writes, and a load through the reader that reports its outcome.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/raster/psd.h"
#include "foundation/progress.h"
#include "layers/layers.h"
#include "params/image_params.h"
#include "tests/formats/codec_fixture.h"
#include "tests/support/psd_builder.h"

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

// The document through the shared builder. Channel and image data come
// with their compression code, as RawChannel and PackedChannel give them.
inline Bytes BuildPSD(const TDocSpec& D) {
  psdbuild::TDocument doc;
  doc.Version = D.Version;
  doc.Channels = D.Channels;
  doc.Rows = D.Rows;
  doc.Columns = D.Columns;
  doc.Depth = D.Depth;
  doc.Mode = D.Mode;
  doc.ColorModeData = D.ColorModeData;
  for (const TResourceSpec& r : D.Resources) doc.Resources.push_back(psdbuild::Resource(r.Id, r.Data));
  doc.ForceLayerInfo = D.WithLayers;
  doc.NegativeLayerCount = D.NegativeCount;
  for (const TLayerSpec& L : D.WithLayers ? D.Layers : std::vector<TLayerSpec>{}) {
    psdbuild::TLayer layer;
    layer.Top = L.Top;
    layer.Left = L.Left;
    layer.Bottom = L.Bottom;
    layer.Right = L.Right;
    for (const auto& [id, data] : L.Channels) {
      psdbuild::TChannel c;
      c.Id = id;
      c.Compression = static_cast<uint16_t>(data.size() >= 2 ? data[0] << 8 | data[1] : 0);
      c.Body = Bytes(data.begin() + std::min<size_t>(2, data.size()), data.end());
      layer.Channels.push_back(std::move(c));
    }
    layer.BlendKey = L.Key;
    layer.Opacity = L.Opacity;
    layer.Flags = L.Flags;
    layer.Name = L.Name;
    layer.HasMask = L.Mask;
    layer.MaskTop = L.MaskTop;
    layer.MaskLeft = L.MaskLeft;
    layer.MaskBottom = L.MaskBottom;
    layer.MaskRight = L.MaskRight;
    doc.Layers.push_back(std::move(layer));
  }
  // The image data goes after the built document as it is.
  doc.WriteMerged = false;
  Bytes b = doc.Build().Data;
  Cat(b, D.Image);
  return b;
}

// What a colour stored blended onto white at alpha A comes back as, Full
// being white (255 or 65535): (stored - Full (1 - a)) / a with a = A / Full,
// rounded half to even and clamped; opaque and fully transparent pixels
// keep what is stored.
inline uint32_t Unmatted(uint32_t Stored, uint32_t A, uint32_t Full) {
  if (A == 0 || A == Full) return Stored;
  // The same sum over A / Full, in one division so that halves stay exact.
  const double v = (double(Stored) + A - Full) * Full / A;
  return v <= 0 ? 0 : v >= Full ? Full : static_cast<uint32_t>(std::nearbyint(v));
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
