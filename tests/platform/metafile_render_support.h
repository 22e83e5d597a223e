// Rendering metafiles for the player's tests: our playback onto a white
// cairo image, the converters' renderings of the same file, and the
// measures that compare them.
#pragma once

#include <cairo.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/gdiplus/metafile_player.h"
#include "tests/support/scratch_folder.h"

namespace testsupport {

struct TImage {
  int W = 0, H = 0;
  std::vector<uint32_t> Px;  // 0xAARRGGBB, opaque
  uint32_t At(int x, int y) const { return Px[size_t(y) * size_t(W) + size_t(x)] & 0xFFFFFF; }
};

inline TImage FromSurface(cairo_surface_t* S) {
  cairo_surface_flush(S);
  TImage img;
  img.W = cairo_image_surface_get_width(S);
  img.H = cairo_image_surface_get_height(S);
  const int stride = cairo_image_surface_get_stride(S);
  const uint8_t* data = cairo_image_surface_get_data(S);
  img.Px.resize(size_t(img.W) * size_t(img.H));
  for (int y = 0; y < img.H; ++y)
    for (int x = 0; x < img.W; ++x)
      img.Px[size_t(y) * size_t(img.W) + size_t(x)] =
          *reinterpret_cast<const uint32_t*>(data + size_t(y) * size_t(stride) + 4 * size_t(x));
  return img;
}

// Plays File onto a white W x H image so that its picture fills
// (X, Y, DW, DH).
inline TImage Render(const std::vector<uint8_t>& File, int W, int H, double X, double Y, double DW, double DH,
                     bool AntiAlias, gdiplus::TPlayStatus* Status = nullptr) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, W, H);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  const gdiplus::TPlayStatus st = gdiplus::PlayMetafile(File.data(), File.size(), cr, X, Y, DW, DH, AntiAlias);
  if (Status != nullptr) *Status = st;
  EXPECT_EQ(cairo_status(cr), CAIRO_STATUS_SUCCESS);
  cairo_destroy(cr);
  TImage img = FromSurface(s);
  cairo_surface_destroy(s);
  return img;
}

inline TImage RenderWhole(const std::vector<uint8_t>& File, int W, int H, bool AntiAlias = true,
                          gdiplus::TPlayStatus* Status = nullptr) {
  return Render(File, W, H, 0, 0, W, H, AntiAlias, Status);
}

// A PNG onto white (the converters leave transparent what nothing drew).
inline TImage LoadPng(const std::string& Path) {
  cairo_surface_t* png = cairo_image_surface_create_from_png(Path.c_str());
  TImage img;
  if (cairo_surface_status(png) != CAIRO_STATUS_SUCCESS) {
    ADD_FAILURE() << "cannot read " << Path;
    cairo_surface_destroy(png);
    return img;
  }
  const int w = cairo_image_surface_get_width(png), h = cairo_image_surface_get_height(png);
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_surface(cr, png, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  img = FromSurface(s);
  cairo_surface_destroy(s);
  cairo_surface_destroy(png);
  return img;
}

// Writes an image as PNG, for looking at a failed comparison.
inline void SavePng(const TImage& I, const std::string& Path) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, I.W, I.H);
  cairo_surface_flush(s);
  for (int y = 0; y < I.H; ++y)
    std::memcpy(cairo_image_surface_get_data(s) + size_t(y) * size_t(cairo_image_surface_get_stride(s)),
                &I.Px[size_t(y) * size_t(I.W)], 4 * size_t(I.W));
  cairo_surface_mark_dirty(s);
  cairo_surface_write_to_png(s, Path.c_str());
  cairo_surface_destroy(s);
}

struct TDifference {
  double Mean = 0;       // mean absolute difference per channel, 0..255
  double Different = 0;  // fraction of pixels with a channel off by more than 96
};

// Over the area both images cover.
inline TDifference Compare(const TImage& A, const TImage& B) {
  TDifference d;
  const int w = std::min(A.W, B.W), h = std::min(A.H, B.H);
  if (w <= 0 || h <= 0) return TDifference{255, 1};
  double sum = 0;
  size_t off = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint32_t p = A.At(x, y), q = B.At(x, y);
      int worst = 0;
      for (int shift = 0; shift < 24; shift += 8) {
        const int e = std::abs(int((p >> shift) & 255) - int((q >> shift) & 255));
        sum += e;
        worst = std::max(worst, e);
      }
      if (worst > 96) ++off;
    }
  d.Mean = sum / (3.0 * w * h);
  d.Different = double(off) / (double(w) * h);
  return d;
}

// Each Block x Block square averaged into one pixel: compares patterns
// whose phase may differ (hatches) by their density.
inline TImage Downsample(const TImage& I, int Block) {
  TImage o;
  o.W = I.W / Block;
  o.H = I.H / Block;
  o.Px.resize(size_t(o.W) * size_t(o.H));
  for (int y = 0; y < o.H; ++y)
    for (int x = 0; x < o.W; ++x) {
      uint32_t sum[3] = {0, 0, 0};
      for (int v = 0; v < Block; ++v)
        for (int u = 0; u < Block; ++u)
          for (int c = 0; c < 3; ++c) sum[c] += (I.At(x * Block + u, y * Block + v) >> (8 * c)) & 255;
      uint32_t px = 0;
      for (int c = 0; c < 3; ++c) px |= (sum[c] / uint32_t(Block * Block)) << (8 * c);
      o.Px[size_t(y) * size_t(o.W) + size_t(x)] = px;
    }
  return o;
}

inline uint32_t Channel(uint32_t Px, int Shift) { return (Px >> Shift) & 255; }

// 0x00RRGGBB close to the expected colour.
inline bool Near(uint32_t Px, uint32_t Rgb, int Tolerance = 2) {
  for (int shift = 0; shift < 24; shift += 8)
    if (std::abs(int(Channel(Px, shift)) - int(Channel(Rgb, shift))) > Tolerance) return false;
  return true;
}

}  // namespace testsupport
