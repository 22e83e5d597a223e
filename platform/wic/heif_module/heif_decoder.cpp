// HEIF/AVIF decoding over libheif.
//
// Frames are the file's top-level images, the primary one first, then the
// others in file order. libheif applies the file's own rotation, mirroring
// and cropping (irot, imir, clap) while decoding, so sizes and pixels are
// handed out already turned; the EXIF block is handed out untouched, and
// its Orientation tag describes the picture before those transformations
// (whoever reads it must not turn the picture again).
//
// A frame is decoded when it is opened: only the decoded picture tells a
// monochrome image from a colour one, which fixes the layout. The decoded
// picture goes once its rows were all taken in order (see CopyRows).
// Layouts: 8-bit colour BGR24, with alpha BGRA32; more than 8 bits RGB48,
// with alpha RGBA64; monochrome Gray8 or Gray16 (with alpha: BGRA32 or
// RGBA64). Samples of more than 8 bits are scaled to 16 bits as
// v * 65535 / (2^bits - 1), rounded to nearest, so white stays white.
#include <libheif/heif.h>
#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/wic/heif_module/heif_codec.h"

namespace wic::heif {
namespace {

struct TContextFree {
  void operator()(heif_context* C) const { heif_context_free(C); }
};
struct THandleFree {
  void operator()(heif_image_handle* H) const { heif_image_handle_release(H); }
};
struct TImageFree {
  void operator()(heif_image* I) const { heif_image_release(I); }
};
using TContext = std::shared_ptr<heif_context>;
using THandle = std::unique_ptr<heif_image_handle, THandleFree>;
using TImage = std::unique_ptr<heif_image, TImageFree>;

std::string Message(const heif_error& E, const char* Step) {
  std::string m = Step;
  if (E.message != nullptr && *E.message != '\0') m += std::string(": ") + E.message;
  return m;
}

// One plane of the decoded picture.
struct TPlane {
  const uint8_t* Data = nullptr;
  int Stride = 0;
  int Bits = 8;          // significant bits
  bool Wide = false;     // stored as 16-bit samples
};

// A decoded picture (frame or thumbnail) with its layout.
class THeifFrame final : public TBackendFrame {
public:
  THeifFrame(TContext Context, THandle Handle, bool IsThumbnail, size_t FileSize)
      : context(std::move(Context)), handle(std::move(Handle)), thumbnail(IsThumbnail), fileSize(FileSize) {}

  // Decodes the picture; false with Error() set when it does not decode.
  bool Open() {
    const int w = heif_image_handle_get_width(handle.get());
    const int h = heif_image_handle_get_height(handle.get());
    const int iw = heif_image_handle_get_ispe_width(handle.get());
    const int ih = heif_image_handle_get_ispe_height(handle.get());
    if (w <= 0 || h <= 0 || !SizeAllowed(static_cast<uint64_t>(w), static_cast<uint64_t>(h)) ||
        (iw > 0 && ih > 0 && !SizeAllowed(static_cast<uint64_t>(iw), static_cast<uint64_t>(ih))))
      return Fail("image size out of range");
    // The picture decodes whole here, before anyone sees its size: what the
    // file cannot back is refused first. Monochrome shows only once decoded,
    // so every picture counts as colour.
    {
      const int lumaBits = heif_image_handle_get_luma_bits_per_pixel(handle.get());
      const uint64_t bytesPerPixel = uint64_t(lumaBits > 8 ? 2 : 1) *
                                     (heif_image_handle_has_alpha_channel(handle.get()) ? 4 : 3);
      const uint64_t bw = static_cast<uint64_t>(std::max(w, iw)), bh = static_cast<uint64_t>(std::max(h, ih));
      if (!SizeBacked(bw, bh, bytesPerPixel, fileSize)) return Fail("image size not backed by the file");
    }
    // libheif sizes a grid picture by the grid's own description and a
    // coded picture by its codec header, not by the size checked above; its
    // per-side limit, set from that size with room for coding blocks and
    // tiles that overhang, keeps a file that claims a small picture from
    // allocating a huge one. (A file that claims one long side is bounded
    // by that side squared only: libheif 1.15 has no limit on the area.)
    const int side = std::max(std::max(w, h), std::max(iw, ih)) + 1024;
    heif_context_set_maximum_image_size_limit(context.get(), std::min(side, static_cast<int>(MaxSide)));
    // The decoder's own colour space first: libheif turns YCbCr into
    // planar RGB and leaves monochrome pictures monochrome. Anything else
    // is asked for again as planar RGB.
    std::string why;
    bool decoded = Decode(heif_colorspace_undefined, heif_chroma_undefined, why);
    if (!decoded && why.empty()) rgbAsked = decoded = Decode(heif_colorspace_RGB, heif_chroma_444, why);
    if (!decoded) return Fail(why.empty() ? std::string("unexpected picture layout") : why);
    info.Layout = DecodedLayout();
    const heif_channel main = mono ? heif_channel_Y : heif_channel_R;
    const int dw = heif_image_get_width(image.get(), main), dh = heif_image_get_height(image.get(), main);
    if (dw <= 0 || dh <= 0 || !SizeAllowed(static_cast<uint64_t>(dw), static_cast<uint64_t>(dh)))
      return Fail("decoded size out of range");
    info.Width = static_cast<uint32_t>(dw);
    info.Height = static_cast<uint32_t>(dh);
    return true;
  }

  TFrameInfo Info() const override { return info; }

  // A caller that has taken every row in order from the top has the
  // decoded picture let go after the last one: it would only stay beside
  // the caller's copy. Asked for rows again, the frame decodes again.
  bool CopyRows(uint32_t Top, uint32_t Count, uint8_t* Dest, size_t Stride) override {
    const size_t rowBytes = static_cast<size_t>(info.Width) * static_cast<size_t>(LayoutBits(info.Layout) / 8);
    if (Top > info.Height || Count > info.Height - Top) return Fail("rows out of range");
    if (Count == 0) return true;
    if (Dest == nullptr || Stride < rowBytes) return Fail("row buffer too small");
    if (!image && !Redecode()) return false;
    for (uint32_t r = 0; r < Count; ++r) CopyRow(Top + r, Dest + static_cast<size_t>(r) * Stride);
    const bool inOrder = Top == nextRow;
    nextRow = Top + Count;
    if (inOrder && nextRow == info.Height) {
      image.reset();
      for (TPlane& p : planes) p = TPlane();
      nextRow = 0;
    }
    return true;
  }

  std::vector<uint8_t> Exif() const override {
    if (thumbnail) return {};
    heif_item_id id = 0;
    if (heif_image_handle_get_list_of_metadata_block_IDs(handle.get(), "Exif", &id, 1) < 1) return {};
    const size_t size = heif_image_handle_get_metadata_size(handle.get(), id);
    // An EXIF block lives in one APP1-sized segment elsewhere; allow room
    // for large maker notes but not for an absurd size.
    if (size < 4 + 8 || size > (size_t{64} << 20)) return {};
    std::vector<uint8_t> block(size);
    if (heif_image_handle_get_metadata(handle.get(), id, block.data()).code != heif_error_Ok) return {};
    // A big-endian offset from the end of this field to the TIFF header.
    size_t at = 4 + ((size_t{block[0]} << 24) | (size_t{block[1]} << 16) | (size_t{block[2]} << 8) | block[3]);
    if (at > size) return {};
    // Some writers leave the "Exif\0\0" marker in front of the header.
    if (size - at >= 6 && std::memcmp(block.data() + at, "Exif\0\0", 6) == 0) at += 6;
    if (size - at < 8) return {};
    const uint8_t* p = block.data() + at;
    if (std::memcmp(p, "II*\0", 4) != 0 && std::memcmp(p, "MM\0*", 4) != 0) return {};
    return std::vector<uint8_t>(block.begin() + static_cast<std::ptrdiff_t>(at), block.end());
  }

  std::unique_ptr<TBackendFrame> Thumbnail() override {
    if (thumbnail) return nullptr;
    heif_item_id id = 0;
    if (heif_image_handle_get_list_of_thumbnail_IDs(handle.get(), &id, 1) < 1) return nullptr;
    heif_image_handle* raw = nullptr;
    if (heif_image_handle_get_thumbnail(handle.get(), id, &raw).code != heif_error_Ok || raw == nullptr) return nullptr;
    auto frame = std::make_unique<THeifFrame>(context, THandle(raw), true, fileSize);
    if (!frame->Open()) return nullptr;
    return frame;
  }

  std::string Error() const override { return error; }

private:
  bool Fail(std::string Text) {
    error = std::move(Text);
    return false;
  }

  // The picture decoded as Open decoded it, which must give the layout
  // and size Open found.
  bool Redecode() {
    std::string why;
    const bool ok = rgbAsked ? Decode(heif_colorspace_RGB, heif_chroma_444, why)
                             : Decode(heif_colorspace_undefined, heif_chroma_undefined, why);
    const heif_channel main = mono ? heif_channel_Y : heif_channel_R;
    if (!ok || DecodedLayout() != info.Layout ||
        heif_image_get_width(image.get(), main) != static_cast<int>(info.Width) ||
        heif_image_get_height(image.get(), main) != static_cast<int>(info.Height)) {
      image.reset();
      return Fail(why.empty() ? std::string("the picture decodes differently") : why);
    }
    return true;
  }

  // The layout of the decoded planes.
  TPixelLayout DecodedLayout() const {
    bool wide = false;
    for (int i = 0; i < (alpha ? 4 : 3); ++i) wide = wide || planes[i].Bits > 8;
    if (mono && !alpha) return wide ? TPixelLayout::Gray16 : TPixelLayout::Gray8;
    if (alpha) return wide ? TPixelLayout::RGBA64 : TPixelLayout::BGRA32;
    return wide ? TPixelLayout::RGB48 : TPixelLayout::BGR24;
  }

  // Decodes into Space/Chroma and takes the planes. False with Why set
  // when decoding fails; false with Why empty when the result is not
  // planar RGB or monochrome.
  bool Decode(heif_colorspace Space, heif_chroma Chroma, std::string& Why) {
    heif_image* raw = nullptr;
    const heif_error e = heif_decode_image(handle.get(), &raw, Space, Chroma, nullptr);
    image.reset(raw);
    // libheif and its decoders free their working pictures (the coded
    // planes, the decoder's reference pictures) below the allocator's
    // threshold for giving memory back: it would stay with the process
    // beside the caller's copy of the rows.
    malloc_trim(0);
    Why.clear();
    if (e.code != heif_error_Ok || raw == nullptr) {
      image.reset();
      Why = Message(e, "decoding failed");
      return false;
    }
    const heif_colorspace got = heif_image_get_colorspace(raw);
    if (got != heif_colorspace_RGB && got != heif_colorspace_monochrome) return false;
    mono = got == heif_colorspace_monochrome;
    const heif_channel colour[3] = {mono ? heif_channel_Y : heif_channel_R, mono ? heif_channel_Y : heif_channel_G,
                                    mono ? heif_channel_Y : heif_channel_B};
    for (int i = 0; i < 3; ++i)
      if (!Plane(colour[i], planes[i])) return false;
    alpha = heif_image_has_channel(raw, heif_channel_Alpha) != 0;
    return !alpha || Plane(heif_channel_Alpha, planes[3]);
  }

  bool Plane(heif_channel Channel, TPlane& Out) const {
    const heif_image* img = image.get();
    if (heif_image_has_channel(img, Channel) == 0) return false;
    const int storage = heif_image_get_bits_per_pixel(img, Channel);
    const int bits = heif_image_get_bits_per_pixel_range(img, Channel);
    if ((storage != 8 && storage != 16) || bits < 1 || bits > storage) return false;
    // Every plane is as large as the picture (4:4:4 or monochrome).
    const heif_channel main = heif_image_has_channel(img, heif_channel_Y) ? heif_channel_Y : heif_channel_R;
    if (heif_image_get_width(img, Channel) != heif_image_get_width(img, main) ||
        heif_image_get_height(img, Channel) != heif_image_get_height(img, main))
      return false;
    int stride = 0;
    Out.Data = heif_image_get_plane_readonly(img, Channel, &stride);
    Out.Stride = stride;
    Out.Bits = bits;
    Out.Wide = storage == 16;
    return Out.Data != nullptr && stride > 0;
  }

  static uint32_t Raw(const TPlane& P, uint32_t Y, uint32_t X) {
    const uint8_t* row = P.Data + static_cast<size_t>(Y) * static_cast<size_t>(P.Stride);
    if (!P.Wide) return row[X];
    uint16_t v;
    std::memcpy(&v, row + 2 * static_cast<size_t>(X), 2);
    return v;
  }
  // Sample x of row y of a plane, scaled to 8 or 16 bits.
  static uint32_t Sample8(const TPlane& P, uint32_t Y, uint32_t X) {
    const uint32_t v = Raw(P, Y, X);
    if (P.Bits == 8) return v;
    const uint32_t max = (uint32_t{1} << P.Bits) - 1;
    if (v >= max) return 255;
    return (v * 255u + max / 2) / max;
  }
  static uint16_t Sample16(const TPlane& P, uint32_t Y, uint32_t X) {
    const uint32_t v = Raw(P, Y, X);
    return Widen(v, P.Bits);
  }

  void CopyRow(uint32_t Y, uint8_t* Dest) const {
    const uint32_t w = info.Width;
    const TPlane& r = planes[0];
    const TPlane& g = planes[1];
    const TPlane& b = planes[2];
    const TPlane& a = planes[3];
    switch (info.Layout) {
      case TPixelLayout::BGR24:
      case TPixelLayout::BGRA32: {
        const int n = alpha ? 4 : 3;
        const bool plain = !r.Wide && !g.Wide && !b.Wide && r.Bits == 8 && g.Bits == 8 && b.Bits == 8 &&
                           (!alpha || (!a.Wide && a.Bits == 8));
        if (plain) {
          const size_t y = Y;
          const uint8_t* pr = r.Data + y * static_cast<size_t>(r.Stride);
          const uint8_t* pg = g.Data + y * static_cast<size_t>(g.Stride);
          const uint8_t* pb = b.Data + y * static_cast<size_t>(b.Stride);
          const uint8_t* pa = alpha ? a.Data + y * static_cast<size_t>(a.Stride) : nullptr;
          for (uint32_t x = 0; x < w; ++x, Dest += n) {
            Dest[0] = pb[x];
            Dest[1] = pg[x];
            Dest[2] = pr[x];
            if (pa != nullptr) Dest[3] = pa[x];
          }
        } else {
          for (uint32_t x = 0; x < w; ++x, Dest += n) {
            Dest[0] = static_cast<uint8_t>(Sample8(b, Y, x));
            Dest[1] = static_cast<uint8_t>(Sample8(g, Y, x));
            Dest[2] = static_cast<uint8_t>(Sample8(r, Y, x));
            if (alpha) Dest[3] = static_cast<uint8_t>(Sample8(a, Y, x));
          }
        }
        break;
      }
      case TPixelLayout::Gray8:
        for (uint32_t x = 0; x < w; ++x) Dest[x] = static_cast<uint8_t>(Sample8(r, Y, x));
        break;
      case TPixelLayout::Gray16: {
        for (uint32_t x = 0; x < w; ++x) {
          const uint16_t v = Sample16(r, Y, x);
          std::memcpy(Dest + 2 * static_cast<size_t>(x), &v, 2);
        }
        break;
      }
      default: {  // RGB48, RGBA64: red first
        const int n = alpha ? 4 : 3;
        for (uint32_t x = 0; x < w; ++x) {
          uint16_t px[4] = {Sample16(r, Y, x), Sample16(g, Y, x), Sample16(b, Y, x), 0};
          if (alpha) px[3] = Sample16(a, Y, x);
          std::memcpy(Dest + static_cast<size_t>(x) * 2 * static_cast<size_t>(n), px, 2 * static_cast<size_t>(n));
        }
        break;
      }
    }
  }

  TContext context;  // keeps the file's context alive while the frame lives
  THandle handle;
  TImage image;
  bool thumbnail;
  size_t fileSize;  // bytes of the whole file
  bool alpha = false;
  bool mono = false;
  bool rgbAsked = false;  // the decoder's own colour space did not do
  uint32_t nextRow = 0;   // the row after the last one copied
  TPlane planes[4];
  TFrameInfo info;
  std::string error;
};

class THeifDecoder final : public TBackendDecoder {
public:
  bool Open(const uint8_t* Data, size_t Size) override {
    context.reset();
    ids.clear();
    error.clear();
    if (Data == nullptr || Size == 0) return Fail("no data");
    TContext ctx(heif_context_alloc(), TContextFree());
    if (!ctx) return Fail("out of memory");
    heif_context_set_maximum_image_size_limit(ctx.get(), static_cast<int>(MaxSide));
    heif_error e = heif_context_read_from_memory_without_copy(ctx.get(), Data, Size, nullptr);
    if (e.code != heif_error_Ok) return Fail(Message(e, "not a readable HEIF file"));
    if (!DerivedSizesAllowed(Data, Size)) return Fail("image size out of range");
    const int count = heif_context_get_number_of_top_level_images(ctx.get());
    if (count <= 0) return Fail("no image in the file");
    std::vector<heif_item_id> all(static_cast<size_t>(count));
    const int got = heif_context_get_list_of_top_level_image_IDs(ctx.get(), all.data(), count);
    if (got <= 0) return Fail("no image in the file");
    all.resize(static_cast<size_t>(std::min(got, count)));
    heif_item_id primary = 0;
    if (heif_context_get_primary_image_ID(ctx.get(), &primary).code == heif_error_Ok &&
        std::find(all.begin(), all.end(), primary) != all.end()) {
      ids.push_back(primary);
      for (heif_item_id id : all)
        if (id != primary) ids.push_back(id);
    } else {
      ids = all;
    }
    context = std::move(ctx);
    fileSize = Size;
    return true;
  }

  uint32_t FrameCount() const override { return static_cast<uint32_t>(ids.size()); }

  std::unique_ptr<TBackendFrame> Frame(uint32_t Index) override {
    if (!context || Index >= ids.size()) {
      Fail("frame index out of range");
      return nullptr;
    }
    heif_image_handle* raw = nullptr;
    heif_error e = heif_context_get_image_handle(context.get(), ids[Index], &raw);
    if (e.code != heif_error_Ok || raw == nullptr) {
      Fail(Message(e, "frame does not open"));
      return nullptr;
    }
    auto frame = std::make_unique<THeifFrame>(context, THandle(raw), false, fileSize);
    if (!frame->Open()) {
      Fail(frame->Error());
      return nullptr;
    }
    return frame;
  }

  std::string Error() const override { return error; }

private:
  bool Fail(std::string Text) {
    error = std::move(Text);
    return false;
  }

  TContext context;
  size_t fileSize = 0;
  std::vector<heif_item_id> ids;
  std::string error;
};

}  // namespace

std::unique_ptr<TBackendDecoder> NewDecoder() { return std::make_unique<THeifDecoder>(); }

}  // namespace wic::heif
