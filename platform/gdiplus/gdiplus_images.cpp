// Images: bitmaps copied from sections or decoded through the library's
// hook, metafiles read whole and played by the metafile player, and
// drawing either into a rectangle.
#include <cmath>
#include <cstring>
#include <new>

#include "platform/gdiplus/gdiplus_render.h"
#include "platform/gdiplus/image_decoder.h"
#include "platform/gdiplus/metafile_player.h"
#include "platform/rtl/streams.h"

namespace gdiplus {

using detail::Started;

namespace {

// Cairo's image surfaces stop at 32767 pixels a side.
constexpr int32_t kMaxSide = 32767;
// Metafiles are read whole; anything larger is refused.
constexpr int64_t kMaxMetafileBytes = int64_t{256} << 20;

// Converts straight ARGB to the premultiplied form that cairo's ARGB32 surfaces expect, where no
// colour channel may exceed alpha. Adding 127 before dividing by 255 rounds to nearest: 0x80FF0000
// has alpha 128 and red 255, so red becomes (255 * 128 + 127) / 255 = 128 and the result is
// 0x80800000.
uint32_t PremultipliedArgb(uint32_t c) {
  const uint32_t a = c >> 24;
  if (a == 255) return c;
  auto p = [a](uint32_t v) { return (v * a + 127) / 255; };
  return a << 24 | p((c >> 16) & 0xFF) << 16 | p((c >> 8) & 0xFF) << 8 | p(c & 0xFF);
}

// Builds a GpImage from decoded straight-alpha pixels. The unique_ptr owns the image until
// release(), so an error return frees it and leaves *bitmap as the caller set it.
GpStatus NewBitmap(const TDecodedImage& d, GpImage** bitmap) {
  // The pixel count must match the sides exactly, because the surface made later in DrawBitmap
  // reads width * height pixels from this buffer. The product is taken in size_t, after the side
  // checks have ruled out negative values.
  if (d.Width <= 0 || d.Height <= 0 || d.Width > kMaxSide || d.Height > kMaxSide ||
      d.Pixels.size() != static_cast<size_t>(d.Width) * static_cast<size_t>(d.Height))
    return GenericError;
  auto img = std::unique_ptr<GpImage>(new (std::nothrow) GpImage);
  if (img == nullptr) return OutOfMemory;
  img->width = d.Width;
  img->height = d.Height;
  try {
    img->pixels.resize(d.Pixels.size());
  } catch (const std::bad_alloc&) {
    return OutOfMemory;
  }
  for (size_t i = 0; i < d.Pixels.size(); ++i) img->pixels[i] = PremultipliedArgb(d.Pixels[i]);
  *bitmap = img.release();
  return Ok;
}

// Runs the installed decoder over the stream. Without a decoder, or when it returns false, the
// answer is UnknownImageFormat.
GpStatus Decode(vcl::TStream& stream, GpImage** bitmap) {
  const TImageDecoder decoder = GetImageDecoder();
  if (decoder == nullptr) return UnknownImageFormat;
  TDecodedImage decoded;
  // A decoder may throw, and nothing it throws leaves this function: running out of memory keeps
  // its own status, anything else counts as an unreadable format.
  try {
    if (!decoder(stream, decoded)) return UnknownImageFormat;
  } catch (const std::bad_alloc&) {
    return OutOfMemory;
  } catch (...) {
    return UnknownImageFormat;
  }
  return NewBitmap(decoded, bitmap);
}

GpStatus ReadMetafile(vcl::TStream& stream, GpImage** metafile) {
  // The picture runs from the current position to the end, so a stream of 1000 bytes positioned at
  // 200 yields 800. The position is not rewound first.
  const int64_t size = stream.Size() - stream.Position();
  if (size <= 0) return GenericError;
  if (size > kMaxMetafileBytes) return OutOfMemory;
  auto img = std::unique_ptr<GpImage>(new (std::nothrow) GpImage);
  if (img == nullptr) return OutOfMemory;
  img->isMetafile = true;
  try {
    img->data.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return OutOfMemory;
  }
  // A short read is an error, since the header check and the player are both given the full size
  // of data.
  if (stream.Read(img->data.data(), size) != size) return GenericError;
  // Not a metafile: no image.
  if (!ReadMetafileHeader(img->data.data(), img->data.size(), img->header)) return GenericError;
  *metafile = img.release();
  return Ok;
}

// Opens the file and hands the stream to the callback. The stream is destroyed on return, so the
// callback must finish reading and keep no reference to it.
template <class Open>
GpStatus WithFile(const char* filename, Open open) {
  std::unique_ptr<vcl::TFileStream> stream;
  try {
    stream = std::make_unique<vcl::TFileStream>(filename, vcl::fmOpenRead);
  } catch (...) {
    return FileNotFound;
  }
  // A separate try block keeps failures while reading apart from failures to open, which have
  // already returned FileNotFound.
  try {
    return open(*stream);
  } catch (const std::bad_alloc&) {
    return OutOfMemory;
  } catch (...) {
    return GenericError;
  }
}

}  // namespace

GpStatus GdipCreateBitmapFromHBITMAP(gdi::HBITMAP hbm, gdi::HPALETTE /*hpal*/, GpImage** bitmap) {
  // The output is cleared before the other checks, so a caller finds nullptr after a later
  // failure.
  if (bitmap == nullptr) return InvalidParameter;
  *bitmap = nullptr;
  if (!Started()) return GdiplusNotInitialized;
  gdi::DIBSECTIONINFO info;
  if (hbm == nullptr || !gdi::GetDIBSectionInfo(hbm, info) || info.Bits == nullptr) return InvalidParameter;
  // The sign of Height tells the row order, positive meaning bottom-up, so the size itself is
  // taken as a magnitude.
  const int32_t w = info.Width, h = info.Height < 0 ? -info.Height : info.Height;
  if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide) return InvalidParameter;
  // A copy of the section, opaque: its fourth byte is not alpha here.
  TDecodedImage d;
  d.Width = w;
  d.Height = h;
  d.Pixels.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
  if (info.BitCount == 24 || info.BitCount == 32) {
    const int step = info.BitCount / 8;
    for (int32_t y = 0; y < h; ++y) {
      // The copy is top-down. In a bottom-up section with h = 3, output row 0 comes from stored
      // row 2 and output row 2 from stored row 0.
      const int32_t row = info.Height > 0 ? h - 1 - y : y;
      // Rows are stepped by RowLength and not by w * step, because section rows are padded to four
      // bytes: three 24-bit pixels take 9 bytes in a row of 12.
      const uint8_t* p = static_cast<const uint8_t*>(info.Bits) + row * info.RowLength;
      uint32_t* out = d.Pixels.data() + static_cast<size_t>(y) * w;
      // The bytes lie blue, green, red. A step of 4 passes over the fourth byte of 32-bit pixels.
      for (int32_t x = 0; x < w; ++x, p += step)
        out[x] = 0xFF000000u | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    }
  } else {
    // Other depths through the conversion the section layer offers.
    gdi::HDC dc = gdi::CreateCompatibleDC(nullptr);
    gdi::BITMAPINFOHEADER header;
    header.biWidth = w;
    // A negative height asks for top-down rows, matching the order of the direct copy above.
    header.biHeight = -h;
    header.biBitCount = 32;
    const int rows = gdi::GetDIBits(dc, hbm, 0, static_cast<uint32_t>(h), d.Pixels.data(), header, nullptr,
                                    gdi::DIB_RGB_COLORS);
    gdi::DeleteDC(dc);
    if (rows != h) return InvalidParameter;
    // Full alpha is forced here too; PremultipliedArgb then passes these pixels through unchanged.
    for (uint32_t& p : d.Pixels) p |= 0xFF000000u;
  }
  return NewBitmap(d, bitmap);
}

GpStatus GdipCreateBitmapFromFile(const char* filename, GpImage** bitmap) {
  if (bitmap == nullptr) return InvalidParameter;
  *bitmap = nullptr;
  if (!Started()) return GdiplusNotInitialized;
  if (filename == nullptr) return InvalidParameter;
  return WithFile(filename, [&](vcl::TStream& s) { return Decode(s, bitmap); });
}

GpStatus GdipCreateBitmapFromStream(vcl::TStream* stream, GpImage** bitmap) {
  if (bitmap == nullptr) return InvalidParameter;
  *bitmap = nullptr;
  if (!Started()) return GdiplusNotInitialized;
  if (stream == nullptr) return InvalidParameter;
  return Decode(*stream, bitmap);
}

GpStatus GdipCreateMetafileFromFile(const char* file, GpImage** metafile) {
  if (metafile == nullptr) return InvalidParameter;
  *metafile = nullptr;
  if (!Started()) return GdiplusNotInitialized;
  if (file == nullptr) return InvalidParameter;
  return WithFile(file, [&](vcl::TStream& s) { return ReadMetafile(s, metafile); });
}

GpStatus GdipCreateMetafileFromStream(vcl::TStream* stream, GpImage** metafile) {
  if (metafile == nullptr) return InvalidParameter;
  *metafile = nullptr;
  if (!Started()) return GdiplusNotInitialized;
  if (stream == nullptr) return InvalidParameter;
  // A caller's stream may throw while being read. Files get the same mapping of exceptions from
  // WithFile.
  try {
    return ReadMetafile(*stream, metafile);
  } catch (const std::bad_alloc&) {
    return OutOfMemory;
  } catch (...) {
    return GenericError;
  }
}

GpStatus GdipGetMetafileHeaderFromMetafile(GpImage* metafile, MetafileHeader* header) {
  if (metafile == nullptr || header == nullptr || !metafile->isMetafile) return InvalidParameter;
  std::memcpy(header, &metafile->header, sizeof(MetafileHeader));
  return Ok;
}

// A null image or a bitmap yields a default record, as does a metafile whose last drawing had an
// empty box.
TLastPlay LastMetafilePlay(const GpImage* Image) {
  return Image != nullptr && Image->isMetafile ? Image->lastPlay : TLastPlay{};
}

GpStatus GdipDisposeImage(GpImage* image) {
  if (image == nullptr) return InvalidParameter;
  delete image;
  return Ok;
}

GpStatus GdipDrawImage(GpGraphics* graphics, GpImage* image, float x, float y) {
  if (graphics == nullptr || image == nullptr) return InvalidParameter;
  // The natural size is in the header for a metafile and in width and height for a bitmap.
  const float w = static_cast<float>(image->isMetafile ? image->header.Width : image->width);
  const float h = static_cast<float>(image->isMetafile ? image->header.Height : image->height);
  return GdipDrawImageRect(graphics, image, x, y, w, h);
}

namespace {

// A mode without a case here falls back to bilinear filtering.
cairo_filter_t Filter(GpInterpolationMode mode) {
  switch (mode) {
    case InterpolationModeNearestNeighbor: return CAIRO_FILTER_NEAREST;
    case InterpolationModeHighQuality:
    case InterpolationModeHighQualityBilinear: return CAIRO_FILTER_GOOD;
    case InterpolationModeBicubic:
    case InterpolationModeHighQualityBicubic: return CAIRO_FILTER_BEST;
    default: return CAIRO_FILTER_BILINEAR;
  }
}

GpStatus DrawBitmap(GpGraphics& g, GpImage& image, cairo_t* cr, double x, double y, double w, double h) {
  // The surface is made at the first drawing and kept for later ones. It wraps the pixel vector
  // without copying, so pixels must not be resized or reallocated while the surface exists.
  if (image.surface == nullptr) {
    image.surface =
        cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(image.pixels.data()),
                                            CAIRO_FORMAT_ARGB32, image.width, image.height, image.width * 4);
    // Cairo reports failure through an error surface, not a null pointer. Resetting the field lets
    // the next drawing try again instead of using the broken one.
    if (cairo_surface_status(image.surface) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(image.surface);
      image.surface = nullptr;
      return OutOfMemory;
    }
  }
  const vcl::TRect b = g.surface->FillBounds();
  // With nothing to paint, the rectangle already put on the context is dropped, as cairo_fill is
  // not reached to consume it.
  if (b.Right <= b.Left || b.Bottom <= b.Top) {
    cairo_new_path(cr);
    return Ok;
  }
  cairo_pattern_t* pattern = cairo_pattern_create_for_surface(image.surface);
  cairo_matrix_t m;
  // A pattern matrix maps from the drawing to the image, hence the inverse ratio. For an image 100
  // pixels wide drawn at x = 20 with w = 50, the scale is 2 and position 45 samples (45 - 20) * 2
  // = 50. The caller has ruled out zero w and h.
  cairo_matrix_init_scale(&m, image.width / w, image.height / h);
  cairo_matrix_translate(&m, -x, -y);
  cairo_pattern_set_matrix(pattern, &m);
  cairo_pattern_set_filter(pattern, Filter(g.interpolation));
  // The edge pixels continue outwards, so a scaled image keeps its edges.
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
  g.surface->Load(b);
  cairo_set_source(cr, pattern);
  cairo_fill(cr);
  g.surface->Store(b);
  cairo_pattern_destroy(pattern);
  return Ok;
}

GpStatus DrawMetafile(GpGraphics& g, GpImage& image, cairo_t* cr, double x, double y, double w, double h) {
  // Reset first, so that an early return does not leave the result of an earlier drawing behind.
  image.lastPlay = TLastPlay{};
  const vcl::TRect b = g.surface->FillBounds();
  if (b.Right <= b.Left || b.Bottom <= b.Top) {
    cairo_new_path(cr);
    return Ok;
  }
  g.surface->Load(b);
  // The matching restore removes the clip and other state changes made during playback before the
  // context is used again.
  cairo_save(cr);
  // The picture stays inside its rectangle.
  cairo_clip(cr);
  size_t stoppedAt = 0;
  const TPlayStatus played =
      PlayMetafile(image.data.data(), image.data.size(), cr, x, y, w, h, g.AntiAlias(), &stoppedAt);
  // Recorded whatever the outcome, so LastMetafilePlay can tell how and where playback ended even
  // when the status below is a plain GenericError.
  image.lastPlay = TLastPlay{true, played, stoppedAt};
  cairo_restore(cr);
  g.surface->Store(b);
  switch (played) {
    case psDrawn: return Ok;
    case psNothingToDraw: return NotImplemented;
    default: return GenericError;
  }
}

}  // namespace

// Works in two passes over the same rectangle: one measures it and makes the plan, the other emits
// it to the context. DrawBitmap then fills that path, while DrawMetafile uses it as a clip.
GpStatus GdipDrawImageRect(GpGraphics* graphics, GpImage* image, float x, float y, float width, float height) {
  if (graphics == nullptr || image == nullptr) return InvalidParameter;
  for (float v : {x, y, width, height})
    if (!std::isfinite(v)) return InvalidParameter;
  // An empty rectangle succeeds without drawing, which also keeps DrawBitmap from dividing by
  // zero.
  if (width == 0 || height == 0) return Ok;
  if (!image->isMetafile && (image->width <= 0 || image->height <= 0)) return InvalidParameter;
  // Images lie on pixel edges: a 10-pixel image at 0 covers pixels 0..9.
  auto rect = [&](detail::PathWriter& w) {
    w.MoveTo(x, y);
    w.LineTo(x + width, y);
    w.LineTo(x + width, y + height);
    w.LineTo(x, y + height);
    w.Close();
  };
  detail::PathWriter measure(detail::DeviceMatrix(*graphics, false));
  rect(measure);
  detail::Plan plan;
  const GpStatus status = detail::MakePlan(*graphics, measure, false, false, plan);
  // An empty plan returns here with Ok, before Begin has been called.
  if (status != Ok || plan.empty) return status;
  // Beyond what cairo holds nothing of a picture shows sensibly.
  if (plan.clamped) return ValueOverflow;
  cairo_t* cr = graphics->Begin(graphics->AntiAlias());
  if (cr == nullptr) return WrongState;
  detail::StartEmit(cr, plan);
  detail::PathWriter out(cr, detail::PathWriter::Direct, plan.device);
  rect(out);
  const GpStatus result = image->isMetafile ? DrawMetafile(*graphics, *image, cr, x, y, width, height)
                                            : DrawBitmap(*graphics, *image, cr, x, y, width, height);
  // Reached after either kind of drawing, failed or not, so a successful Begin is paired with End.
  graphics->End();
  return result;
}

}  // namespace gdiplus
