// HEIF/AVIF encoding over libheif.
//
// One picture per file. HEVC unless the options ask for AV1
// (HeifCompressionMethod 3). Layouts taken: BGR24, BGRA32 (alpha kept) and
// Gray8 (encoded as monochrome); every other layout is answered with BGR24,
// for the caller to convert (16-bit pictures are encoded at 8 bits).
// ImageQuality (0..1) sets the lossy quality, else the encoder's default
// is kept; CompressionQuality and the HD Photo and TIFF options do not
// apply (resolution is not written either). Lossless also switches chroma subsampling off and writes the
// identity matrix with full range, without which the colour conversion
// alone would lose bits.
#include <libheif/heif.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/wic/heif_module/heif_codec.h"

namespace wic::heif {
namespace {

// These deleters let unique_ptr call the matching libheif free function, so the early returns in
// Commit and the image resets below release what they hold.
struct TContextFree {
  void operator()(heif_context* C) const { heif_context_free(C); }
};
struct TImageFree {
  void operator()(heif_image* I) const { heif_image_release(I); }
};
struct TEncoderFree {
  void operator()(heif_encoder* E) const { heif_encoder_release(E); }
};
struct TOptionsFree {
  void operator()(heif_encoding_options* O) const { heif_encoding_options_free(O); }
};
struct TNclxFree {
  void operator()(heif_color_profile_nclx* N) const { heif_nclx_color_profile_free(N); }
};

// Joins the failed step and libheif's own text, as in "encoding failed: ..."; when that text is
// null or empty the step stands alone.
std::string Message(const heif_error& E, const char* Step) {
  std::string m = Step;
  if (E.message != nullptr && *E.message != '\0') m += std::string(": ") + E.message;
  return m;
}

// The write callback Commit hands to heif_context_write. UserData is Commit's byte vector, and
// appending keeps the file in order however many pieces it comes in.
heif_error WriteToVector(heif_context*, const void* Data, size_t Size, void* UserData) {
  auto* out = static_cast<std::vector<uint8_t>*>(UserData);
  const auto* p = static_cast<const uint8_t*>(Data);
  out->insert(out->end(), p, p + Size);
  return heif_error{heif_error_Ok, heif_suberror_Unspecified, "Success"};
}

// Calls go Begin, SetLayout, WriteRows until the height is reached, then Commit. A non-null image
// is the sign that a picture is ready: WriteRows and Commit refuse without one.
class THeifEncoder final : public TBackendEncoder {
public:
  // Starts over, dropping a picture left from earlier. The image itself is made only in SetLayout,
  // since its colour space depends on the layout. A refused size leaves began false, so a later
  // SetLayout makes nothing.
  bool Begin(uint32_t Width, uint32_t Height, double, double, const TEncoderOptions& Options) override {
    image.reset();
    rows = 0;
    began = false;
    error.clear();
    if (!SizeAllowed(Width, Height)) return Fail("image size out of range");
    width = Width;
    height = Height;
    options = Options;
    began = true;
    return true;
  }

  // Returns the layout the rows must have, which may differ from Wanted. A failure cannot show in
  // the return value: it leaves image null and the message in error, and the next WriteRows or
  // Commit fails. Calling it again drops the rows written so far.
  TPixelLayout SetLayout(TPixelLayout Wanted) override {
    layout = Wanted == TPixelLayout::BGRA32 || Wanted == TPixelLayout::Gray8 ? Wanted : TPixelLayout::BGR24;
    image.reset();
    rows = 0;
    if (!began) return layout;
    heif_image* raw = nullptr;
    heif_error e;
    if (layout == TPixelLayout::Gray8) {
      e = heif_image_create(static_cast<int>(width), static_cast<int>(height), heif_colorspace_monochrome,
                            heif_chroma_monochrome, &raw);
      // Owned before the error check, so that a picture whose plane cannot be added is still
      // released.
      image.reset(raw);
      if (e.code == heif_error_Ok)
        e = heif_image_add_plane(raw, heif_channel_Y, static_cast<int>(width), static_cast<int>(height), 8);
    } else {
      e = heif_image_create(static_cast<int>(width), static_cast<int>(height), heif_colorspace_RGB,
                            layout == TPixelLayout::BGRA32 ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                            &raw);
      image.reset(raw);
      if (e.code == heif_error_Ok)
        e = heif_image_add_plane(raw, heif_channel_interleaved, static_cast<int>(width), static_cast<int>(height), 8);
    }
    if (e.code != heif_error_Ok) {
      image.reset();
      Fail(Message(e, "cannot make the picture"));
      return layout;
    }
    int stride = 0;
    // Rows are written straight into libheif's buffer. Its stride is libheif's choice and may
    // exceed the packed row, so rows are placed by planeStride and not by width.
    plane = heif_image_get_plane(image.get(), layout == TPixelLayout::Gray8 ? heif_channel_Y : heif_channel_interleaved,
                                 &stride);
    planeStride = stride > 0 ? static_cast<size_t>(stride) : 0;
    if (plane == nullptr || planeStride == 0) {
      image.reset();
      Fail("cannot make the picture");
    }
    return layout;
  }

  bool WriteRows(uint32_t Count, const uint8_t* Pixels, size_t Stride) override {
    if (!image) return Fail("no picture begun");
    // rows never exceeds height, so the subtraction cannot wrap, whereas rows + Count could. With
    // height 10 and 8 rows taken, a Count of 3 is more than the 2 left and is refused before
    // anything is copied.
    if (Count > height - rows) return Fail("more rows than the height");
    const size_t n = static_cast<size_t>(LayoutBits(layout) / 8);
    const size_t rowBytes = static_cast<size_t>(width) * n;
    if (Count > 0 && (Pixels == nullptr || Stride < rowBytes)) return Fail("row buffer too small");
    for (uint32_t r = 0; r < Count; ++r, ++rows) {
      const uint8_t* src = Pixels + static_cast<size_t>(r) * Stride;
      // The source row counts from this call's first row, the target from the top of the picture,
      // so successive calls continue downwards.
      uint8_t* dst = plane + static_cast<size_t>(rows) * planeStride;
      if (layout == TPixelLayout::Gray8) {
        std::memcpy(dst, src, rowBytes);
        continue;
      }
      // Blue first in, red first out.
      for (uint32_t x = 0; x < width; ++x, src += n, dst += n) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        if (n == 4) dst[3] = src[3];
      }
    }
    return true;
  }

  // Encodes the finished picture and appends the file to Out, which stays untouched on failure.
  // The picture is released only on success; a second Commit then needs a new SetLayout and all
  // the rows again.
  bool Commit(std::vector<uint8_t>& Out) override {
    // An error kept from SetLayout is passed on, as it tells more than the general text.
    if (!image) return Fail(error.empty() ? "no picture begun" : error);
    if (rows != height) return Fail("fewer rows than the height");
    const heif_compression_format format =
        options.HeifCompressionMethod == 3 ? heif_compression_AV1 : heif_compression_HEVC;
    if (!heif_have_encoder_for_format(format))
      return Fail(format == heif_compression_AV1 ? "no AV1 encoder" : "no HEVC encoder");
    std::unique_ptr<heif_context, TContextFree> ctx(heif_context_alloc());
    if (!ctx) return Fail("out of memory");
    heif_encoder* rawEncoder = nullptr;
    heif_error e = heif_context_get_encoder_for_format(ctx.get(), format, &rawEncoder);
    std::unique_ptr<heif_encoder, TEncoderFree> encoder(rawEncoder);
    if (e.code != heif_error_Ok || !encoder) return Fail(Message(e, "no encoder"));
    // A negative quality means none was given. Others are capped at 1 and scaled to libheif's 0 to
    // 100: 0.85 gives 85, and 1.5 gives 100.
    if (options.ImageQuality >= 0) {
      const float q = std::fmin(options.ImageQuality, 1.0f);
      e = heif_encoder_set_lossy_quality(encoder.get(), static_cast<int>(std::lround(q * 100.0f)));
      if (e.code != heif_error_Ok) return Fail(Message(e, "quality refused"));
    }
    std::unique_ptr<heif_encoding_options, TOptionsFree> encoding(heif_encoding_options_alloc());
    // Declared outside the lossless block because encoding keeps only a raw pointer to the
    // profile, which must still be alive when the picture is encoded.
    std::unique_ptr<heif_color_profile_nclx, TNclxFree> nclx;
    if (!encoding) return Fail("out of memory");
    if (options.Lossless) {
      e = heif_encoder_set_lossless(encoder.get(), 1);
      // A Gray8 picture has no chroma planes and no colour conversion, so it skips both this and
      // the matrix below.
      if (e.code == heif_error_Ok && layout != TPixelLayout::Gray8)
        e = heif_encoder_set_parameter_string(encoder.get(), "chroma", "444");
      if (e.code != heif_error_Ok) return Fail(Message(e, "lossless refused"));
      if (layout != TPixelLayout::Gray8) {
        nclx.reset(heif_nclx_color_profile_alloc());
        if (!nclx) return Fail("out of memory");
        // The identity matrix stores green, blue and red as they are, with no rounding through
        // YCbCr; full range keeps 0 to 255 from being squeezed into a narrower span.
        nclx->matrix_coefficients = heif_matrix_coefficients_RGB_GBR;
        nclx->full_range_flag = 1;
        encoding->output_nclx_profile = nclx.get();
        // Without the colour box readers assume the YCbCr matrix, which
        // would turn the identity-coded samples into other colours.
        encoding->macOS_compatibility_workaround_no_nclx_profile = 0;
        e = heif_image_set_nclx_color_profile(image.get(), nclx.get());
        if (e.code != heif_error_Ok) return Fail(Message(e, "lossless refused"));
      }
    }
    e = heif_context_encode_image(ctx.get(), image.get(), encoder.get(), encoding.get(), nullptr);
    if (e.code != heif_error_Ok) return Fail(Message(e, "encoding failed"));
    heif_writer writer{};
    writer.writer_api_version = 1;
    writer.write = WriteToVector;
    // Collected here first, so a write that fails midway leaves no partial file in Out.
    std::vector<uint8_t> bytes;
    e = heif_context_write(ctx.get(), &writer, &bytes);
    if (e.code != heif_error_Ok) return Fail(Message(e, "writing failed"));
    Out.insert(Out.end(), bytes.begin(), bytes.end());
    image.reset();
    return true;
  }

  std::string Error() const override { return error; }

private:
  // Returning false lets callers record the message and leave in one statement; SetLayout ignores
  // the result.
  bool Fail(std::string Text) {
    error = std::move(Text);
    return false;
  }

  // rows counts those taken since the last SetLayout, from 0 up to height, and is also the index
  // of the next one to fill.
  uint32_t width = 0, height = 0, rows = 0;
  bool began = false;
  TEncoderOptions options;
  TPixelLayout layout = TPixelLayout::BGR24;
  std::unique_ptr<heif_image, TImageFree> image;
  // Points into image's memory and is not owned; it goes stale when image is reset, so check image
  // before using it.
  uint8_t* plane = nullptr;
  size_t planeStride = 0;
  std::string error;
};

}  // namespace

std::unique_ptr<TBackendEncoder> NewEncoder() { return std::make_unique<THeifEncoder>(); }

}  // namespace wic::heif
