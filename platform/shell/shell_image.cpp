/*
 * Turns PNG data into 32-bit pixels in blue, green, red, alpha order and scales such pictures
 * down. A file is first read whole into memory, then takes the same path as data passed in
 * directly: signature and chunk lengths are checked before libpng sees anything, and any libpng
 * error jumps back into Decode, which reports it as false. A failed decode leaves the caller an
 * empty image and no texts. The sizing is separate: FitSize only computes dimensions, and
 * ShrinkImage resamples to the dimensions it is given.
 */
#include "platform/shell/shell_image.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/wic/bitmap_scaler.h"

namespace shell {

namespace {

// Cached thumbnails and icons are small; anything far larger is not one.
constexpr int64_t kMaxPngFileSize = 64 * 1024 * 1024;
constexpr png_alloc_size_t kMaxChunkSize = 4 * 1024 * 1024;

struct TMemoryReader {
  const uint8_t* Data = nullptr;
  size_t Size = 0;
  size_t Position = 0;
};

// Position never passes Size, so the subtraction cannot wrap. png_error does not return; it ends
// in the jump made by FailOnError.
void ReadFromMemory(png_structp Png, png_bytep Out, png_size_t Length) {
  auto* reader = static_cast<TMemoryReader*>(png_get_io_ptr(Png));
  if (reader == nullptr || Length > reader->Size - reader->Position) png_error(Png, "PNG data cut short");
  std::memcpy(Out, reader->Data + reader->Position, Length);
  reader->Position += Length;
}

// libpng allocates a chunk's declared length before it reads the chunk;
// a length running past the end of the data would ask for up to 2 GiB.
// The chunks must lie within the data, up to IEND.
bool ChunksFit(const uint8_t* Data, size_t Size) {
  // The first chunk follows the 8-byte signature. Each chunk has 12 bytes besides its data:
  // length, type and checksum. An IHDR of 13 bytes thus moves p from 8 to 33.
  size_t p = 8;
  while (p + 12 <= Size) {
    const size_t length = (size_t{Data[p]} << 24) | (size_t{Data[p + 1]} << 16) | (size_t{Data[p + 2]} << 8) | Data[p + 3];
    // Compared by subtraction, which the loop condition keeps from going below zero, instead of by
    // a sum that could overflow.
    if (length > Size - p - 12) return false;
    if (std::memcmp(Data + p + 4, "IEND", 4) == 0) return true;
    p += 12 + length;
  }
  return false;
}

// libpng's warnings about ancillary chunks say nothing the caller can act on.
void IgnoreWarning(png_structp, png_const_charp) {}
// libpng requires that an error handler does not return. The jump lands at the setjmp in Decode,
// which then sees 1.
void FailOnError(png_structp Png, png_const_charp) { png_longjmp(Png, 1); }

void CollectTexts(png_structp Png, png_infop Info, TPngTexts& Texts) {
  png_textp text = nullptr;
  int count = 0;
  if (png_get_text(Png, Info, &text, &count) == 0 || text == nullptr) return;
  for (int i = 0; i < count; ++i) {
    if (text[i].key == nullptr) continue;
    // libpng keeps the length of an iTXt text in a field of its own; the other kinds use
    // text_length.
    const size_t length = text[i].compression >= PNG_ITXT_COMPRESSION_NONE ? text[i].itxt_length : text[i].text_length;
    std::string value = text[i].text != nullptr ? std::string(text[i].text, length) : std::string();
    Texts.emplace(text[i].key, std::move(value));
  }
}

// Everything the decode touches after setjmp lives here, outside the
// frame that longjmp returns to.
struct TDecodeState {
  TMemoryReader Reader;
  TShellImage* Image = nullptr;
  TPngTexts Texts;
  const TPngTextCheck* Check = nullptr;
  std::vector<png_bytep> Rows;
  int32_t MaxSide = 0;
};

bool Decode(png_structp Png, png_infop Info, png_infop EndInfo, TDecodeState& S) {
  if (setjmp(png_jmpbuf(Png)) != 0) return false;
  png_set_read_fn(Png, &S.Reader, ReadFromMemory);
  // libpng raises an error for a picture wider or higher than this, so the later casts of width
  // and height to int32_t cannot overflow.
  png_set_user_limits(Png, static_cast<png_uint_32>(S.MaxSide), static_cast<png_uint_32>(S.MaxSide));
  // A chunk's declared length is allocated before its bytes are read; the
  // texts and profiles of a thumbnail or icon are small.
  png_set_chunk_malloc_max(Png, kMaxChunkSize);
  png_read_info(Png, Info);
  CollectTexts(Png, Info, S.Texts);
  // Runs before any pixels are decoded, so a refused picture costs little. It sees only the texts
  // stored ahead of the image data; those behind it are collected later and not checked.
  if (S.Check != nullptr && *S.Check && !(*S.Check)(S.Texts)) return false;

  const png_uint_32 width = png_get_image_width(Png, Info);
  const png_uint_32 height = png_get_image_height(Png, Info);
  const int colorType = png_get_color_type(Png, Info);
  const bool transparency = png_get_valid(Png, Info, PNG_INFO_tRNS) != 0;
  if (width == 0 || height == 0) return false;
  // These settings bring every colour type to four bytes a pixel. An opaque 8-bit grey of 0x40
  // comes out as 40 40 40 FF. They must all be set before png_read_update_info, which works out
  // the new row size.
  png_set_expand(Png);
  png_set_strip_16(Png);
  if ((colorType & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(Png);
  png_set_bgr(Png);
  const bool alpha = (colorType & PNG_COLOR_MASK_ALPHA) != 0 || transparency;
  if (!alpha) png_set_filler(Png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(Png);
  png_read_update_info(Png, Info);
  // The buffer below has exactly four bytes a pixel, and a longer row would be written past its
  // end.
  if (png_get_rowbytes(Png, Info) != static_cast<size_t>(width) * 4) return false;

  TShellImage& image = *S.Image;
  image.Pixels.assign(static_cast<size_t>(width) * height * 4, 0);
  image.Width = static_cast<int32_t>(width);
  image.Height = static_cast<int32_t>(height);
  image.HasAlpha = alpha;
  // The row pointers lead into Pixels, so they are taken once it has its final size, and it must
  // not be resized until the read is done.
  S.Rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) S.Rows[y] = image.Row(static_cast<int32_t>(y));
  png_read_image(Png, S.Rows.data());
  png_read_end(Png, EndInfo);
  CollectTexts(Png, EndInfo, S.Texts);
  return true;
}

}  // namespace

bool DecodePngFile(const std::string& Path, int32_t MaxSide, TShellImage& Image, TPngTexts* Texts,
                   const TPngTextCheck& Check) {
  Image = TShellImage();
  if (Texts != nullptr) Texts->clear();
  std::vector<uint8_t> bytes;
  {
    std::ifstream in(Path, std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // A failed tellg gives -1, which this test refuses too. Eight bytes is the length of the
    // signature.
    if (size < 8 || size > kMaxPngFileSize) return false;
    in.seekg(0, std::ios::beg);
    bytes.resize(static_cast<size_t>(size));
    if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) return false;
  }
  return DecodePngData(bytes.data(), bytes.size(), MaxSide, Image, Texts, Check);
}

bool DecodePngData(const uint8_t* Data, size_t Size, int32_t MaxSide, TShellImage& Image, TPngTexts* Texts,
                   const TPngTextCheck& Check) {
  Image = TShellImage();
  if (Texts != nullptr) Texts->clear();
  if (MaxSide < 1 || Data == nullptr || Size < 8 || png_sig_cmp(Data, 0, 8) != 0 || !ChunksFit(Data, Size))
    return false;

  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, FailOnError, IgnoreWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  png_infop endInfo = png_create_info_struct(png);
  TDecodeState state;
  state.Reader.Data = Data;
  state.Reader.Size = Size;
  state.Image = &Image;
  state.Check = &Check;
  state.MaxSide = MaxSide;
  const bool ok = info != nullptr && endInfo != nullptr && Decode(png, info, endInfo, state);
  // Reached after success and failure alike, as Decode returns normally even after a jump; this
  // frees whatever libpng allocated.
  png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, endInfo != nullptr ? &endInfo : nullptr);
  if (!ok) {
    // An error midway through the rows leaves a partly filled picture, which must not reach the
    // caller.
    Image = TShellImage();
    return false;
  }
  if (Texts != nullptr) *Texts = std::move(state.Texts);
  return true;
}

// Only ever shrinks, keeping the proportions. A box side of 0 or less sets no limit, and sizes
// below 1 count as 1.
void FitSize(int32_t Width, int32_t Height, int32_t BoxWidth, int32_t BoxHeight, int32_t& OutWidth,
             int32_t& OutHeight) {
  OutWidth = std::max(Width, 1);
  OutHeight = std::max(Height, 1);
  const int64_t w = OutWidth, h = OutHeight;
  const bool widthFits = BoxWidth <= 0 || w <= BoxWidth;
  const bool heightFits = BoxHeight <= 0 || h <= BoxHeight;
  if (widthFits && heightFits) return;
  // The side that runs out of room first sets the scale; the other is
  // rounded to the nearest pixel.
  const bool byWidth = heightFits || (!widthFits && w * BoxHeight >= h * BoxWidth);
  // When both sides are too large, the cross product compares w / BoxWidth with h / BoxHeight
  // without dividing; 64-bit values keep it from overflowing.
  if (byWidth) {
    OutWidth = BoxWidth;
    // Adding w before dividing by 2 * w rounds to nearest: 300 x 200 in a box of 100 x 100 gives
    // 40300 / 600 = 67. The clamp keeps a very flat picture, such as 1000 x 3, at one pixel high.
    OutHeight = static_cast<int32_t>(std::clamp<int64_t>((h * BoxWidth * 2 + w) / (2 * w), 1, h));
    if (BoxHeight > 0) OutHeight = std::min(OutHeight, BoxHeight);
  } else {
    OutHeight = BoxHeight;
    OutWidth = static_cast<int32_t>(std::clamp<int64_t>((w * BoxHeight * 2 + h) / (2 * h), 1, w));
    if (BoxWidth > 0) OutWidth = std::min(OutWidth, BoxWidth);
  }
}

TShellImage ShrinkImage(const TShellImage& Image, int32_t NewWidth, int32_t NewHeight) {
  if (Image.Empty() || NewWidth < 1 || NewHeight < 1 || (NewWidth == Image.Width && NewHeight == Image.Height))
    return Image;
  TShellImage out;
  out.Width = NewWidth;
  out.Height = NewHeight;
  out.HasAlpha = Image.HasAlpha;
  // Filled with 255 because the colour pass leaves the fourth byte alone; without alpha the result
  // is then opaque.
  out.Pixels.assign(static_cast<size_t>(NewWidth) * static_cast<size_t>(NewHeight) * 4, 255);

  const int32_t sw = Image.Width;
  // One row each, overwritten by every call of the row sources below, so a returned pointer holds
  // its row only until the next call.
  std::vector<uint8_t> colour(static_cast<size_t>(sw) * 3), opacity(static_cast<size_t>(sw));
  // Colours: blue, green, red of a row; the scaler weights them by the
  // opacity row when the picture has alpha.
  wic::TBitmapScaler colourScaler;
  colourScaler.Initialize(sw, Image.Height, {wic::TSampleType::UInt8, 3}, NewWidth, NewHeight,
                          wic::WICBitmapInterpolationModeFant);
  const wic::TRowSource colourRow = [&](int32_t Row) -> const void* {
    const uint8_t* p = Image.Row(Row);
    for (int32_t x = 0; x < sw; ++x) std::memcpy(&colour[static_cast<size_t>(x) * 3], p + x * 4, 3);
    return colour.data();
  };
  const wic::TRowSource alphaRow = [&](int32_t Row) -> const void* {
    const uint8_t* p = Image.Row(Row);
    for (int32_t x = 0; x < sw; ++x) opacity[static_cast<size_t>(x)] = p[x * 4 + 3];
    return opacity.data();
  };
  colourScaler.Scale(
      colourRow, Image.HasAlpha ? alphaRow : wic::TRowSource(),
      [&](int32_t Row, const void* Pixels) {
        const auto* p = static_cast<const uint8_t*>(Pixels);
        uint8_t* d = out.Row(Row);
        // Three packed bytes go into each four-byte pixel, leaving the alpha byte untouched.
        for (int32_t x = 0; x < NewWidth; ++x) std::memcpy(d + x * 4, p + static_cast<size_t>(x) * 3, 3);
      },
      {});
  // Alpha is scaled by itself in a second pass over the source. Sizes and interpolation mode must
  // match those of the colour pass, or the edges of the two would not line up.
  if (Image.HasAlpha) {
    wic::TBitmapScaler alphaScaler;
    alphaScaler.Initialize(sw, Image.Height, {wic::TSampleType::UInt8, 1}, NewWidth, NewHeight,
                           wic::WICBitmapInterpolationModeFant);
    alphaScaler.Scale(
        alphaRow, {},
        [&](int32_t Row, const void* Pixels) {
          const auto* p = static_cast<const uint8_t*>(Pixels);
          uint8_t* d = out.Row(Row);
          for (int32_t x = 0; x < NewWidth; ++x) d[x * 4 + 3] = p[x];
        },
        {});
  }
  return out;
}

}  // namespace shell
