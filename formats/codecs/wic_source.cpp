// Identifiers, pixel formats, decoding a bitmap source into a bitmap, and
// a bitmap as a source, for the imaging-component bridge.
#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "bitmap/bit_rows.h"
#include "bitmap/bitmap.h"
#include "formats/codecs/wic_internal.h"
#include "foundation/settings.h"
#include "platform/rtl/numerics.h"

namespace bl {

using namespace wic;

namespace wic_internal {

// Success codes other than S_OK pass too, since FAILED looks at the failure bit. Step is the text
// that ends up in the exception; an empty one gives the bare message.
void Check(HRESULT Result, const char* Step) {
  if (FAILED(Result)) Fail(Step);
}

// Does not return. Step is dereferenced at once, so it must point to a string; callers with
// nothing to add pass "" rather than null.
void Fail(const char* Step) {
  throw EBLException(*Step != 0 ? std::string("WIC Failure: ") + Step : std::string("WIC Failure"));
}

// Without a settings object the resolution is 300, so a bitmap can still be offered as a source
// before or after the settings exist.
double DefaultDpiX() {
  TBLGlobalSettings* settings = BLGlobalSettings();
  return settings != nullptr ? settings->DefaultDpiX() : 300;
}

double DefaultDpiY() {
  TBLGlobalSettings* settings = BLGlobalSettings();
  return settings != nullptr ? settings->DefaultDpiY() : 300;
}

// Above 100 rows the step is about a hundredth of the height, so a picture of 1000 rows reports
// each tenth row and raises about 100 events; up to 100 rows, each row reports.
TRowProgress::TRowProgress(const TBLProgressEvent& OnProgress, vcl::TObject* Sender, int32_t Height)
    : fEvent(OnProgress), fSender(Sender), fHeight(Height),
      fStep(Height > 100 ? static_cast<int32_t>(std::max<int64_t>(1, vcl::Round(Height / 100.0))) : 1) {}

// Takes the zero-based row and reports the share of rows before it: row 250 of 1000 gives 25. The
// height test keeps the division away from zero.
void TRowProgress::Row(int32_t y) const {
  if (!fEvent || fHeight <= 0) return;
  if (y % fStep == 0) fEvent(fSender, vcl::MulDiv(y, 100, fHeight));
}

// Details is reset before anything else, so a null Info leaves plain defaults. The calls stop at
// the first failure, and a false result can therefore come with some fields already filled.
bool ReadCodecDetails(IWICBitmapCodecInfo* Info, TBLWICCodecDetails& Details) {
  Details = TBLWICCodecDetails();
  if (Info == nullptr) return false;
  return SUCCEEDED(Info->GetFriendlyName(&Details.FriendlyName)) && SUCCEEDED(Info->GetAuthor(&Details.Author)) &&
         SUCCEEDED(Info->GetVersion(&Details.Version)) &&
         SUCCEEDED(Info->GetFileExtensions(&Details.FileExtensions)) && SUCCEEDED(Info->GetCLSID(&Details.Clsid));
}

}  // namespace wic_internal

using namespace wic_internal;

namespace {

GUID Id(const char* Text) {
  GUID guid;
  StringToGuid(Text, guid);
  return guid;
}

struct TDecoderType {
  GUID Clsid;
  TIOFileType FileType;
};

// Built on the first call and kept for the life of the process. Several class ids may share a file
// type, as the two entries for 33 do, so the table can be searched from id to type but not
// uniquely the other way.
const std::vector<TDecoderType>& DecoderTypes() {
  static const std::vector<TDecoderType> table = {
      {Id("{6B462062-7CBF-400D-9FDB-813DD10F2778}"), 5},  {Id("{389EA17B-5078-4CDE-B6EF-25C15175C751}"), 8},
      {Id("{C61BFCDF-2E0F-4AAD-A8D7-E06BAFEBCDFE}"), 6},  {Id("{9456A480-E88B-43EA-9E73-0B2D9B71B1CA}"), 3},
      {Id("{381DDA3C-9CE9-4834-A23E-1F98F8FC52BE}"), 2},  {Id("{B54E85D9-FE23-499F-8B88-6ACEA713752B}"), 1},
      {Id("{A26CEC36-234C-4950-AE16-E34AACE71D0D}"), 29}, {Id("{9053699F-A341-429D-9E90-EE437CF80C73}"), 32},
      {Id("{E9A4A80A-44FE-4DE4-8971-7150B10A5199}"), 33}, {Id("{86E29874-F020-44C8-9E45-D360CC872BBC}"), 33},
      {Id("{7693E886-51C9-4070-8419-9F70738EC8FA}"), 34}, {Id("{C747A836-4884-47B8-8544-002C41BD63D2}"), 34},
      {Id("{5FDD51E2-A9D0-44CE-8C8D-162BA0C591A0}"), 20}, {Id("{41945702-8302-44A6-9445-AC98E8AFA086}"), 20},
      {Id("{22696B76-881B-48D7-88F0-DC6111FF9F0B}"), 7},
  };
  return table;
}

bool Is(const GUID& A, const GUID& B) { return A == B; }

// The bytes of a row of Width pixels at BitCount bits.
int64_t RowBytes(int32_t Width, int32_t BitCount) { return (int64_t{Width} * BitCount + 7) / 8; }

// Works in place and is its own inverse: 0 becomes 255 and a second pass brings 0 back. That is
// why both decoding into a bitmap and handing one out can use it for CMYK.
void Complement(uint8_t* Row, int64_t Count) {
  for (int64_t i = 0; i < Count; ++i) Row[i] = static_cast<uint8_t>(~Row[i]);
}

// Reads one byte per pixel, so Alpha must be an 8-bit bitmap. It stops at the first value below
// 255, and a bitmap without pixels counts as opaque.
bool AllOpaque(TBLBitmap& Alpha) {
  for (int32_t y = 0; y < Alpha.Height(); ++y) {
    const auto* a = static_cast<const uint8_t*>(Alpha.GetScanline(y));
    for (int32_t x = 0; x < Alpha.Width(); ++x)
      if (a[x] != 255) return false;
  }
  return true;
}

// The palette of a source, 0xAARRGGBB; empty when it has none.
std::vector<uint32_t> SourcePalette(IWICImagingFactory* Factory, IWICBitmapSource* Source) {
  std::vector<uint32_t> colors;
  TComPtr<IWICPalette> palette;
  // Each failure on the way gives an empty list, not an exception: callers take that as "no
  // palette". A null Factory is allowed and ends here as well.
  if (Factory == nullptr || FAILED(Factory->CreatePalette(&palette)) || !palette) return colors;
  if (FAILED(Source->CopyPalette(palette.Get()))) return colors;
  uint32_t count = 0;
  if (FAILED(palette->GetColorCount(&count)) || count == 0) return colors;
  // Indexes are single bytes, so entries past 256 could not be selected by a pixel.
  count = std::min<uint32_t>(count, 256);
  colors.resize(count);
  uint32_t actual = 0;
  if (FAILED(palette->GetColors(count, colors.data(), &actual))) actual = 0;
  // Trims the list to the entries really delivered. Had 256 been announced and 16 filled, the
  // other 240 would otherwise pass for transparent black.
  colors.resize(std::min(actual, count));
  return colors;
}

// Expects a bitmap already allocated with its palette. Colour 0xFF102030 is stored as blue 0x30,
// green 0x20 and red 0x10; its top byte is dropped here and is picked up by PaletteAlpha instead.
// An empty list leaves the bitmap's palette as it is.
void PaletteIntoBitmap(const std::vector<uint32_t>& Colors, TBLBitmap& Bitmap) {
  if (Colors.empty()) return;
  const int32_t n = std::min<int32_t>(static_cast<int32_t>(Colors.size()), Bitmap.PaletteLength());
  for (int32_t i = 0; i < n; ++i) {
    TRGB rgb;
    rgb.b = static_cast<uint8_t>(Colors[i]);
    rgb.g = static_cast<uint8_t>(Colors[i] >> 8);
    rgb.r = static_cast<uint8_t>(Colors[i] >> 16);
    Bitmap.SetPalette(i, rgb);
  }
  Bitmap.SetPaletteUsed(n);
}

// The alpha channel of an indexed source from its palette: each pixel's
// index, read again from the source, selects the colour whose top byte is
// the alpha.
void PaletteAlpha(IWICImagingFactory* Factory, IWICBitmapSource* Source, TBLBitmap& Bitmap) {
  const std::vector<uint32_t> colors = SourcePalette(Factory, Source);
  const int32_t w = Bitmap.Width(), h = Bitmap.Height();
  TBLBitmap* alpha = Bitmap.AlphaChannel();
  // The loop below writes w bytes into each of h alpha rows, so a channel of another size must
  // stop the read before that.
  if (alpha == nullptr || alpha->Width() != w || alpha->Height() != h) Fail("Error reading rows");
  std::vector<uint8_t> indexes(static_cast<size_t>(w));
  for (int32_t y = 0; y < h; ++y) {
    // One row of one-byte indexes at a time, which holds because the caller comes here for 8-bit
    // indexed sources alone.
    const WICRect rect{0, y, w, 1};
    Check(Source->CopyPixels(&rect, static_cast<uint32_t>(w), static_cast<uint32_t>(w), indexes.data()),
          "Error reading rows");
    auto* a = static_cast<uint8_t*>(alpha->GetScanline(y));
    // An index past the palette is opaque: the palette says nothing of it.
    for (int32_t x = 0; x < w; ++x)
      a[x] = indexes[x] < colors.size() ? static_cast<uint8_t>(colors[indexes[x]] >> 24) : 255;
  }
}

// Rows asked of a source at a time: a whole number of the block rows that
// compressed textures decode together, few enough that the band stays in
// the cache until it is split.
constexpr int32_t kBandRows = 16;

// The rows of a 32bppBGRA source (CopyRows copies a band of them, Stride
// bytes apart, into a buffer of BufferSize bytes) into a bl24RGB bitmap
// and its alpha channel, a band at a time through a buffer of its own:
// what decoding to 32 bits and moving the fourth byte into the channel
// gives, with the channel marked full when every pixel is opaque.
void DecodeSplitAlpha(const std::function<HRESULT(const WICRect&, uint32_t, uint32_t, uint8_t*)>& CopyRows,
                      TBLBitmap& Bitmap, int32_t w, int32_t h, const TBLProgressEvent& OnProgress,
                      vcl::TObject* Sender) {
  // The size is compared as well as the result, because the loops below index rows and columns by
  // w and h, not by what the bitmap reports.
  if (!Bitmap.Allocate(w, h, bl24RGB, 0, 255) || Bitmap.Width() != w || Bitmap.Height() != h)
    throw EBLException(ErrorCodeToMessage(10, 999));
  TBLBitmap* channel = Bitmap.AlphaChannel();
  // Alpha is written as one byte per pixel, so the channel must be bl8g and exactly as large as
  // the colours.
  if (channel == nullptr || channel->Width() != w || channel->Height() != h || channel->PixelFormat() != bl8g)
    Fail("Error reading rows");
  // CopyRows takes the buffer size as 32 bits. With 16 rows of 4 bytes a pixel, the widest picture
  // that passes has 67108863 columns. The test uses the full band even when the picture has fewer
  // rows.
  if (int64_t{w} * 4 * kBandRows > 0xFFFFFFFF) Fail("Error reading rows");
  const auto bytes = static_cast<uint32_t>(int64_t{w} * 4);
  const int32_t band = std::min(h, kBandRows);
  std::vector<uint8_t> pixels(size_t{bytes} * static_cast<size_t>(band));
  const TRowProgress progress(OnProgress, Sender, h);
  bool full = true;
  // The last band takes what remains: 40 rows go as 16, 16 and 8. The buffer is reused, so a band
  // must be split completely before the next one is asked for.
  for (int32_t top = 0; top < h; top += band) {
    const int32_t count = std::min(band, h - top);
    const WICRect rect{0, top, w, count};
    Check(CopyRows(rect, bytes, bytes * static_cast<uint32_t>(count), pixels.data()), "Error reading rows");
    for (int32_t y = top; y < top + count; ++y) {
      auto* row = static_cast<uint8_t*>(Bitmap.GetScanline(y));
      auto* a = static_cast<uint8_t*>(channel->GetScanline(y));
      const uint8_t* p = pixels.data() + size_t{bytes} * static_cast<size_t>(y - top);
      // Collects the row's alpha bytes by AND: it stays 255 when each byte is 255, and a single
      // 254 clears a bit for good. This spares a branch per pixel and a second pass with
      // AllOpaque.
      uint8_t opaque = 255;
      for (int32_t x = 0; x < w; ++x, p += 4, row += 3) {
        row[0] = p[0];
        row[1] = p[1];
        row[2] = p[2];
        a[x] = p[3];
        opaque &= p[3];
      }
      full = full && opaque == 255;
      progress.Row(y);
    }
  }
  channel->SetFull(full);
  Bitmap.Changed();
}

// The distance between the bitmap's rows when they lie top down in one
// block of memory, so that a source can write several at once; 0 when not.
uint32_t EvenRowStride(TBLBitmap& Bitmap, int32_t h) {
  // With fewer than two rows there is no distance to measure. The caller then reads row by row,
  // which costs nothing for a single row.
  if (Bitmap.Location() != blMemory || Bitmap.IsVirtual() || Bitmap.Memory() == nullptr || h < 2) return 0;
  const auto* top = static_cast<uint8_t*>(Bitmap.GetScanline(0));
  const int64_t stride = static_cast<uint8_t*>(Bitmap.GetScanline(1)) - top;
  // A negative distance means rows stored bottom up, which a source cannot fill with a positive
  // stride. The upper limit, 268435455 bytes, keeps 16 rows within the 32-bit buffer size that
  // DecodeWICSource computes.
  if (stride != Bitmap.RowLen() || stride <= 0 || stride > 0xFFFFFFFF / kBandRows) return 0;
  // The first two rows may be neighbours while later ones lie elsewhere; the last row must also
  // sit h - 1 strides from the first.
  if (static_cast<uint8_t*>(Bitmap.GetScanline(h - 1)) != top + int64_t{h - 1} * stride) return 0;
  return static_cast<uint32_t>(stride);
}

}  // namespace

// A null id gives 0, meaning no type at all, while an id that is absent from the table gives the
// general iftWIC. Callers can thus tell "no decoder" from "a decoder without a type of its own".
TIOFileType DecoderToFileType(const CLSID& Clsid) {
  if (Clsid == GUID_NULL) return 0;
  for (const TDecoderType& entry : DecoderTypes())
    if (entry.Clsid == Clsid) return entry.FileType;
  return iftWIC;
}

// Container is assigned on both outcomes: GUID_NULL goes with false, so a caller does not keep an
// earlier value after a type that has no container.
bool FileTypeToContainer(TIOFileType FileType, GUID& Container) {
  struct TContainerRow {
    TIOFileType Type;
    const GUID& Container;
  };
  static const TContainerRow kRows[] = {
      {iftTIFF, GUID_ContainerFormatTiff}, {iftGIF, GUID_ContainerFormatGif},   {iftJPEG, GUID_ContainerFormatJpeg},
      {iftBMP, GUID_ContainerFormatBmp},   {iftICO, GUID_ContainerFormatIco},   {iftCUR, GUID_ContainerFormatCur},
      {iftPNG, GUID_ContainerFormatPng},   {iftRAW, GUID_ContainerFormatRaw},   {iftHDP, GUID_ContainerFormatWmp},
      {iftDDS, GUID_ContainerFormatDds},   {iftHEIF, GUID_ContainerFormatHeif}, {iftWebP, GUID_ContainerFormatWebp},
  };
  for (const TContainerRow& row : kRows)
    if (row.Type == FileType) {
      Container = row.Container;
      return true;
    }
  Container = GUID_NULL;
  return false;
}

// Names the bitmap format that can take the source's rows, with Alpha telling whether the layout
// has an alpha byte. blNull means that no format fits and the source has to be converted.
TBLPixelFormat WICToPixelFormat(const WICPixelFormatGUID& Format, bool& Alpha) {
  Alpha = false;
  if (Is(Format, GUID_WICPixelFormat1bppIndexed) || Is(Format, GUID_WICPixelFormatBlackWhite)) return bl1g;
  // SourcePixelFormat and DecodeTarget test for this format before they call, because an indexed
  // source needs its palette looked at and not just its format.
  if (Is(Format, GUID_WICPixelFormat8bppIndexed)) throw EBLException("Cannot process indexed!");
  if (Is(Format, GUID_WICPixelFormat8bppGray)) return bl8g;
  if (Is(Format, GUID_WICPixelFormat16bppGray)) return bl16g;
  if (Is(Format, GUID_WICPixelFormat24bppBGR)) return bl24RGB;
  if (Is(Format, GUID_WICPixelFormat32bppBGR)) return bl32RGB;
  // Four bytes in the source but three in the bitmap: the alpha byte is meant for a separate
  // channel. CopyWICSourceToBitmap recognises this pair, bl24RGB with Alpha, and splits each row.
  if (Is(Format, GUID_WICPixelFormat32bppBGRA)) {
    Alpha = true;
    return bl24RGB;
  }
  if (Is(Format, GUID_WICPixelFormat32bppPBGRA) || Is(Format, GUID_WICPixelFormat32bppRGBA)) {
    Alpha = true;
    return bl32RGB;
  }
  if (Is(Format, GUID_WICPixelFormat48bppRGB)) return bl48RGB;
  if (Is(Format, GUID_WICPixelFormat32bppCMYK)) return blCMYK;
  return blNull;
}

// Not a strict inverse of WICToPixelFormat: bl32RGB with alpha goes out as 32bppBGRA, which reads
// back as bl24RGB with alpha. For bl24RGB, Alpha promises a fourth byte that the bitmap itself
// lacks, so whoever delivers the rows must weave it in, as the wrapper's CopyPixels does.
WICPixelFormatGUID PixelFormatToWIC(TBLPixelFormat PixelFormat, bool Alpha) {
  switch (PixelFormat) {
    case bl8p: return GUID_WICPixelFormat8bppIndexed;
    case bl1g: return GUID_WICPixelFormatBlackWhite;
    case bl8g: return GUID_WICPixelFormat8bppGray;
    case bl16g: return GUID_WICPixelFormat16bppGray;
    case bl24RGB: return Alpha ? GUID_WICPixelFormat32bppBGRA : GUID_WICPixelFormat24bppBGR;
    // The fourth byte holds straight alpha: it goes out as such, not as
    // premultiplied colours.
    case bl32RGB: return Alpha ? GUID_WICPixelFormat32bppBGRA : GUID_WICPixelFormat32bppBGR;
    case bl48RGB: return GUID_WICPixelFormat48bppRGB;
    case blCMYK: return GUID_WICPixelFormat32bppCMYK;
    default: throw EBLException(ErrorCodeToMessage(10, 999));
  }
}

namespace wic_internal {

// Unlike WICToPixelFormat, this handles 8-bit indexed sources, whose alpha depends on the palette.
// A blNull result is no error here: CopyWICSourceToBitmap refuses it, while DecodeWICSource
// ignores the result and converts.
TBLPixelFormat SourcePixelFormat(IWICImagingFactory* Factory, IWICBitmapSource* Source, WICPixelFormatGUID& Format,
                                 bool& Alpha) {
  Format = GUID_NULL;
  Alpha = false;
  Check(Source->GetPixelFormat(&Format), "");
  if (Is(Format, GUID_WICPixelFormat8bppIndexed)) {
    // If the palette cannot be fetched, or Factory is null, Alpha stays false and the source
    // counts as opaque.
    TComPtr<IWICPalette> palette;
    BOOL has = 0;
    if (Factory != nullptr && SUCCEEDED(Factory->CreatePalette(&palette)) && palette &&
        SUCCEEDED(Source->CopyPalette(palette.Get())) && SUCCEEDED(palette->HasAlpha(&has)))
      Alpha = has != 0;
    return bl8p;
  }
  const TBLPixelFormat pixelFormat = WICToPixelFormat(Format, Alpha);
  // No pixel format holds it as it is, but its alpha is there to keep
  // (HEIF and HD Photo files of more than 8 bits with an alpha plane).
  if (Is(Format, GUID_WICPixelFormat64bppRGBA)) Alpha = true;
  return pixelFormat;
}

// Premultiplied 32bppPBGRA is left out on purpose of the test: its colours are already scaled by
// alpha and cannot be taken as straight ones.
bool StraightAlphaLayout(const WICPixelFormatGUID& Format) {
  return Is(Format, GUID_WICPixelFormat32bppBGRA) || Is(Format, GUID_WICPixelFormat32bppRGBA) ||
         Is(Format, GUID_WICPixelFormat64bppRGBA);
}

// Chooses the layout the converter must deliver (Target) and the bitmap format that takes it; the
// two must match byte for byte, as rows are copied without further change. Native keeps the
// source's layout where a bitmap format exists for it. Otherwise the result is one bit, 24-bit
// colour or 32 bits with alpha: 8-bit grey stays grey in native mode and becomes 24-bit colour
// without it.
TBLPixelFormat DecodeTarget(const WICPixelFormatGUID& Source, bool Alpha, bool Native, WICPixelFormatGUID& Target) {
  const bool bgra = StraightAlphaLayout(Source);
  if (Native) {
    if (bgra) {
      Target = GUID_WICPixelFormat32bppBGRA;
      return bl32RGB;
    }
    // Must come before the WICToPixelFormat call, which would answer bl1g. Widening the bits to
    // 8-bit indexes lets the two palette colours travel with the picture.
    if (Is(Source, GUID_WICPixelFormat1bppIndexed)) {
      Target = GUID_WICPixelFormat8bppIndexed;
      return bl8p;
    }
    bool alpha = false;
    // An 8-bit indexed source is kept away from WICToPixelFormat, which throws on it, and so takes
    // the 24-bit branch below. The local alpha flag is dropped; the caller already has its own
    // from SourcePixelFormat.
    const TBLPixelFormat known =
        Is(Source, GUID_WICPixelFormat8bppIndexed) ? blNull : WICToPixelFormat(Source, alpha);
    if (known == blNull) {
      Target = GUID_WICPixelFormat24bppBGR;
      return bl24RGB;
    }
    Target = Source;
    return known;
  }
  // One-bit indexed sources do not match here and go to 24 bits, since their two colours need not
  // be black and white.
  if (Is(Source, GUID_WICPixelFormatBlackWhite)) {
    Target = Source;
    return bl1g;
  }
  if (bgra && Alpha) {
    Target = GUID_WICPixelFormat32bppBGRA;
    return bl32RGB;
  }
  Target = GUID_WICPixelFormat24bppBGR;
  return bl24RGB;
}

// Decodes in a fixed order: choose the target, set up the converter, perhaps switch to a reduced
// decode by the source itself, allocate, copy rows, then settle CMYK, palette and alpha. The later
// steps depend on the earlier ones, since the palette and the alpha channel belong to a bitmap
// that Allocate has already shaped.
void DecodeWICSource(IWICImagingFactory* Factory, IWICBitmapSource* Source, TBLBitmap& Bitmap,
                     const TBLProgressEvent& OnProgress, vcl::TObject* Sender, int32_t Scale, bool Native) {
  if (Factory == nullptr || Source == nullptr) Fail("");
  WICPixelFormatGUID sourceFormat;
  bool alpha = false;
  // The returned format is ignored because the rows come converted; what counts is the source's
  // layout and whether it has alpha.
  SourcePixelFormat(Factory, Source, sourceFormat, alpha);
  WICPixelFormatGUID target;
  TBLPixelFormat pixelFormat = DecodeTarget(sourceFormat, alpha, Native, target);

  TComPtr<IWICFormatConverter> converter;
  Check(Factory->CreateFormatConverter(&converter), "Error creating converter");
  if (!converter) Fail("Error creating converter");
  Check(converter->Initialize(Source, target, WICBitmapDitherTypeNone, nullptr, 0, WICBitmapPaletteTypeCustom),
        "Error initializing converter");
  uint32_t width = 0, height = 0;
  Check(converter->GetSize(&width, &height), "Error getting size");

  TComPtr<IWICBitmapSourceTransform> transform;
  // A reduced decode is a wish: a source that does not offer the transform interface, or not
  // without rotation, leaves transform empty and is decoded in full.
  if (Scale >= 2) {
    TComPtr<IWICBitmapSourceTransform> offered;
    BOOL supported = 0;
    if (SUCCEEDED(TComPtr<IWICBitmapSource>(Source).As(IID_IWICBitmapSourceTransform, offered)) && offered &&
        SUCCEEDED(offered->DoesSupportTransform(WICBitmapTransformRotate0, &supported)) && supported != 0) {
      // The wished size goes in and the nearest size the source can produce comes out. For 3000 by
      // 2000 and Scale 4 the wish is 750 by 500.
      uint32_t w = width / static_cast<uint32_t>(Scale), h = height / static_cast<uint32_t>(Scale);
      Check(offered->GetClosestSize(&w, &h), "Error GetClosestSize");
      WICPixelFormatGUID closest;
      Check(offered->GetClosestPixelFormat(&closest), "Error GetClosestPixelFormat");
      bool unused = false;
      // Straight alpha stays in the fourth byte, as the full-size road
      // decodes it; a layout no pixel format holds byte for byte (64-bit
      // RGBA) is decoded at full size instead.
      const TBLPixelFormat closestFormat =
          Is(closest, GUID_WICPixelFormat32bppBGRA) ? bl32RGB : WICToPixelFormat(closest, unused);
      // Taken when it is smaller in both directions and a bitmap format fits the offered layout.
      // Otherwise nothing below is touched and the converter delivers the full size.
      if (w > 0 && h > 0 && w < width && h < height && closestFormat != blNull) {
        // Size, target, format and transform change together: each later step reads them as one
        // description of the picture, and a mix of full and reduced values would ask for rows that
        // do not exist.
        width = w;
        height = h;
        target = closest;
        pixelFormat = closestFormat;
        transform = offered;
      }
    }
  }

  // Bitmap sizes are signed 32-bit, so anything larger would turn negative in the casts below.
  if (width == 0 || height == 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF) Fail("Error getting size");
  const auto w = static_cast<int32_t>(width), h = static_cast<int32_t>(height);
  // An old alpha channel would stand for pixels it never saw.
  Bitmap.RemoveAlphaChannel(false, 0);
  // Straight alpha outside native mode ends as 24-bit colour and an alpha
  // channel: written so row by row, without a whole 32-bit picture first.
  if (!Native && alpha && pixelFormat == bl32RGB && StraightAlphaLayout(sourceFormat) &&
      Is(target, GUID_WICPixelFormat32bppBGRA)) {
    DecodeSplitAlpha(
        [&](const WICRect& Rect, uint32_t Stride, uint32_t BufferSize, uint8_t* Buffer) {
          // The transform needs the size of the whole reduced picture with each band, as Rect is
          // counted in that picture and not in the full one.
          return transform ? transform->CopyPixels(&Rect, width, height, &target, WICBitmapTransformRotate0, Stride,
                                                   BufferSize, Buffer)
                           : converter->CopyPixels(&Rect, Stride, BufferSize, Buffer);
        },
        Bitmap, w, h, OnProgress, Sender);
    // Colours, alpha, the full mark and progress are all done by DecodeSplitAlpha, so the steps
    // below must not run again.
    return;
  }
  if (!Bitmap.Allocate(w, h, pixelFormat, 0, 255) || Bitmap.Width() != w || Bitmap.Height() != h)
    throw EBLException(ErrorCodeToMessage(10, 999));
  const int64_t rowLen = Bitmap.RowLen();
  // The stride passed on is the bitmap's own row length. It must fit 32 bits and hold at least the
  // pixels of a row: 10 pixels of 24 bits need 30 bytes.
  if (rowLen <= 0 || rowLen > 0xFFFFFFFF || rowLen < RowBytes(w, Bitmap.BitCount())) Fail("Error reading rows");
  const auto stride = static_cast<uint32_t>(rowLen);
  const TRowProgress progress(OnProgress, Sender, h);
  // Rows in one block go to the source a band at a time: a texture's
  // blocks then decode straight into them, without a band of their own.
  const int32_t band = EvenRowStride(Bitmap, h) != 0 ? kBandRows : 1;
  for (int32_t y = 0; y < h; y += band) {
    const int32_t count = std::min(band, h - y);
    const WICRect rect{0, y, w, count};
    auto* row = static_cast<uint8_t*>(Bitmap.GetScanline(y));
    // Cannot overflow: a band of 16 rows is used when EvenRowStride has bounded the stride, and
    // otherwise count is 1.
    const uint32_t size = stride * static_cast<uint32_t>(count);
    const HRESULT result =
        transform ? transform->CopyPixels(&rect, width, height, &target, WICBitmapTransformRotate0, stride, size, row)
                  : converter->CopyPixels(&rect, stride, size, row);
    Check(result, "Error reading rows");
    for (int32_t r = y; r < y + count; ++r) progress.Row(r);
  }

  // The layer's CMYK is the complement of the in-memory form.
  if (pixelFormat == blCMYK)
    for (int32_t y = 0; y < h; ++y) Complement(static_cast<uint8_t*>(Bitmap.GetScanline(y)), RowBytes(w, 32));

  // Asked of the converter and not of Source, because the indexes now in the bitmap are the
  // converter's. A 1-bit source widened to 8 bits is such a case.
  if (pixelFormat == bl8p) PaletteIntoBitmap(SourcePalette(Factory, converter.Get()), Bitmap);

  if (alpha) {
    if (StraightAlphaLayout(sourceFormat) && pixelFormat == bl32RGB) {
      // In native mode the fourth byte stays where it is and is just declared to be alpha. The
      // other branch is reached when the transform chose a 32-bit layout other than BGRA, since
      // BGRA outside native mode has already gone through DecodeSplitAlpha.
      if (Native)
        Bitmap.SetAlphaLocation(iaRGBA);
      else
        Bitmap.SynchronizeRGBA(true, true);
    } else if (Is(sourceFormat, GUID_WICPixelFormat8bppIndexed) && !transform) {
      // The conversion to 24 bits lost the indexes, so they are read again from Source. These are
      // full-size rows, which is why a reduced decode is excluded above.
      PaletteAlpha(Factory, Source, Bitmap);
    }
    if (Bitmap.PixelFormat() != bl32RGB) {
      // A 32-bit bitmap carries its alpha in its own pixels; for the others the separate channel,
      // if there is one, is marked by what it really holds.
      if (TBLBitmap* channel = Bitmap.AlphaChannelOpt()) channel->SetFull(AllOpaque(*channel));
    }
  }
}

}  // namespace wic_internal

// Copies rows as the source delivers them, with no converter, so a layout without a bitmap format
// is refused. Factory may be null: it is needed for palettes alone, and an indexed source then
// comes without colours or alpha.
void CopyWICSourceToBitmap(IWICImagingFactory* Factory, IWICBitmapSource* Source, TBLBitmap* Bitmap,
                           const TBLProgressEvent& OnProgress, vcl::TObject* Sender, TBLBitmap* AlphaBitmap) {
  if (Source == nullptr || Bitmap == nullptr) Fail("");
  WICPixelFormatGUID format;
  bool alpha = false;
  const TBLPixelFormat pixelFormat = SourcePixelFormat(Factory, Source, format, alpha);
  if (pixelFormat == blNull) throw EBLException(ErrorCodeToMessage(10, 999));
  uint32_t width = 0, height = 0;
  Check(Source->GetSize(&width, &height), "Error getting size");
  if (width == 0 || height == 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF) Fail("Error getting size");
  const auto w = static_cast<int32_t>(width), h = static_cast<int32_t>(height);
  // Compared before Allocate, which may replace the bitmap's channel. If the caller passed that
  // very channel, its pointer is fetched again afterwards; any other bitmap keeps its pointer.
  const bool ownAlpha = AlphaBitmap != nullptr && AlphaBitmap == Bitmap->AlphaChannelOpt();
  if (!Bitmap->Allocate(w, h, pixelFormat, 0, 255) || Bitmap->Width() != w || Bitmap->Height() != h)
    throw EBLException(ErrorCodeToMessage(10, 999));
  const bool split = alpha && pixelFormat == bl24RGB;
  if (ownAlpha) AlphaBitmap = Bitmap->AlphaChannel();
  // A separate alpha bitmap may arrive with any size and format, so it is shaped to one byte per
  // pixel here. With no alpha bitmap given, the colours are still split and the alpha is dropped.
  if (split && AlphaBitmap != nullptr &&
      (!AlphaBitmap->Allocate(w, h, bl8g, 255, 255) || AlphaBitmap->Width() != w || AlphaBitmap->Height() != h))
    Fail("Error reading rows");

  std::vector<uint8_t> pixels;
  // Holds one row of four-byte pixels, as the source's rows are wider than the bitmap's three-byte
  // ones and cannot be read straight into them.
  if (split) pixels.resize(static_cast<size_t>(w) * 4);
  const int64_t rowLen = Bitmap->RowLen();
  if (rowLen <= 0 || rowLen > 0xFFFFFFFF) Fail("Error reading rows");
  int32_t last = -1;
  for (int32_t y = 0; y < h; ++y) {
    const WICRect rect{0, y, w, 1};
    auto* row = static_cast<uint8_t*>(Bitmap->GetScanline(y));
    if (split) {
      const auto bytes = static_cast<uint32_t>(pixels.size());
      Check(Source->CopyPixels(&rect, bytes, bytes, pixels.data()), "Error reading rows");
      uint8_t* a = AlphaBitmap != nullptr ? static_cast<uint8_t*>(AlphaBitmap->GetScanline(y)) : nullptr;
      for (int32_t x = 0; x < w; ++x) {
        std::memcpy(row + int64_t{x} * 3, pixels.data() + int64_t{x} * 4, 3);
        if (a != nullptr) a[x] = pixels[static_cast<size_t>(x) * 4 + 3];
      }
    } else {
      const auto stride = static_cast<uint32_t>(rowLen);
      Check(Source->CopyPixels(&rect, stride, stride, row), "Error reading rows");
    }
    // An event is raised when the whole percentage changes: with 1000 rows, rows 0 to 9 all give 0
    // and cause one event. The product is formed in 64 bits, as y * 100 would overflow 32 bits
    // past some 21 million rows.
    const int32_t percent = static_cast<int32_t>(int64_t{y} * 100 / h);
    if (OnProgress && percent != last) OnProgress(Sender, percent);
    last = percent;
  }
  if (split && AlphaBitmap != nullptr) AlphaBitmap->SetFull(AllOpaque(*AlphaBitmap));
  if (pixelFormat == bl8p) PaletteIntoBitmap(SourcePalette(Factory, Source), *Bitmap);
}

// ---- A bitmap as a source ------------------------------------------------------

TComPtr<IWICBitmapSource> TBLWICBitmapWrapper::Create(TBLBitmap* Bitmap, TBLBitmap* AlphaBitmap,
                                                      bool FourthByteAlpha) {
  return TComPtr<IWICBitmapSource>::Attach(new TBLWICBitmapWrapper(Bitmap, AlphaBitmap, FourthByteAlpha));
}

// Offers the plain source interface and nothing more. A request for IWICBitmapSourceTransform
// fails, so DecodeWICSource reads a wrapped bitmap through the converter even when a Scale is
// given.
HRESULT TBLWICBitmapWrapper::QueryInterface(REFIID Iid, void** Object) {
  if (Object == nullptr) return E_POINTER;
  *Object = nullptr;
  if (QueryOne(Iid, IID_IUnknown, this, Object) || QueryOne(Iid, IID_IWICBitmapSource, this, Object)) return S_OK;
  return E_NOINTERFACE;
}

// Negative sizes become 0, as -1 cast to unsigned would claim 4294967295 columns.
HRESULT TBLWICBitmapWrapper::GetSize(uint32_t* Width, uint32_t* Height) {
  if (Width == nullptr || Height == nullptr) return E_POINTER;
  *Width = static_cast<uint32_t>(std::max(0, fBitmap->Width()));
  *Height = static_cast<uint32_t>(std::max(0, fBitmap->Height()));
  return S_OK;
}

HRESULT TBLWICBitmapWrapper::GetPixelFormat(WICPixelFormatGUID* Format) {
  if (Format == nullptr) return E_POINTER;
  // A format with no counterpart makes PixelFormatToWIC throw. The exception is turned into a
  // result code here, because callers of a COM interface expect an HRESULT.
  try {
    const TBLPixelFormat format = fBitmap->PixelFormat();
    *Format = PixelFormatToWIC(format, fAlphaBitmap != nullptr || (fFourthByteAlpha && format == bl32RGB));
    return S_OK;
  } catch (const EBLException&) {
    return E_NOTIMPL;
  }
}

// The resolution comes from the program's settings, with 300 as the fallback, and not from the
// wrapped bitmap.
HRESULT TBLWICBitmapWrapper::GetResolution(double* DpiX, double* DpiY) {
  if (DpiX == nullptr || DpiY == nullptr) return E_POINTER;
  *DpiX = DefaultDpiX();
  *DpiY = DefaultDpiY();
  return S_OK;
}

HRESULT TBLWICBitmapWrapper::CopyPalette(IWICPalette* Palette) {
  if (fBitmap->PixelFormat() != bl8p) return WINCODEC_ERR_PALETTEUNAVAILABLE;
  if (Palette == nullptr) return E_POINTER;
  const int32_t used = fBitmap->PaletteUsed();
  // A used count of 0 or one beyond the palette says nothing useful, so the whole palette is
  // handed over instead.
  const int32_t count = used > 0 && used <= fBitmap->PaletteLength() ? used : fBitmap->PaletteLength();
  std::vector<uint32_t> colors(static_cast<size_t>(std::max(0, count)));
  for (int32_t i = 0; i < count; ++i) {
    // The reverse of PaletteIntoBitmap: red 0x10, green 0x20 and blue 0x30 become 0xFF102030.
    const TRGB rgb = fBitmap->GetPalette(i);
    // Palette entries carry alpha: ours are opaque.
    colors[static_cast<size_t>(i)] = 0xFF000000u | uint32_t{rgb.b} | uint32_t{rgb.g} << 8 | uint32_t{rgb.r} << 16;
  }
  return Palette->InitializeCustom(colors.data(), static_cast<uint32_t>(colors.size()));
}

// Delivers rows in the layout that GetPixelFormat announces, so the two must change together. All
// checks come before the first write, and a refused call leaves Buffer untouched.
HRESULT TBLWICBitmapWrapper::CopyPixels(const WICRect* Rect, uint32_t Stride, uint32_t BufferSize, uint8_t* Buffer) {
  if (Buffer == nullptr) return E_POINTER;
  const WICRect whole{0, 0, fBitmap->Width(), fBitmap->Height()};
  const WICRect r = Rect != nullptr ? *Rect : whole;
  // Callers ask for rows and columns of the bitmap only; anything else
  // would read or write outside the image or the buffer.
  if (r.X < 0 || r.Y < 0 || r.Width <= 0 || r.Height <= 0 || int64_t{r.X} + r.Width > whole.Width ||
      int64_t{r.Y} + r.Height > whole.Height)
    return E_INVALIDARG;
  const TBLPixelFormat format = fBitmap->PixelFormat();
  // The case announced as 32bppBGRA although the bitmap holds three bytes a pixel: the fourth is
  // taken from the alpha bitmap, which must therefore be 8-bit and cover the whole picture.
  const bool bgra = format == bl24RGB && fAlphaBitmap != nullptr;
  if (bgra && (fAlphaBitmap->Width() < whole.Width || fAlphaBitmap->Height() < whole.Height ||
               fAlphaBitmap->PixelFormat() != bl8g))
    return E_INVALIDARG;
  const int32_t bits = bgra ? 32 : fBitmap->BitCount();
  const int64_t rowBytes = RowBytes(r.Width, bits);
  // The last row needs its pixels but not its padding. For 10 pixels of 24 bits, a stride of 32
  // and 3 rows, 2 * 32 + 30 = 94 bytes are enough.
  if (rowBytes > Stride || int64_t{Stride} * (r.Height - 1) + rowBytes > BufferSize) return E_INVALIDARG;
  const int64_t sourceRow = fBitmap->RowLen();
  for (int32_t i = 0; i < r.Height; ++i) {
    const int32_t y = r.Y + i;
    const auto* src = static_cast<const uint8_t*>(fBitmap->GetScanline(y));
    uint8_t* dst = Buffer + int64_t{Stride} * i;
    if (format == bl1g) {
      // Ten 1-bit pixels fill two bytes with six bits to spare; clearing first keeps old buffer
      // contents out of them. The bits cannot simply be copied as bytes, since r.X may fall inside
      // one.
      std::memset(dst, 0, static_cast<size_t>(rowBytes));
      CopyBitRange(dst, src, 0, sourceRow, r.Width, r.X);
    } else if (bgra) {
      const auto* a = static_cast<const uint8_t*>(fAlphaBitmap->GetScanline(y));
      for (int32_t x = 0; x < r.Width; ++x) {
        std::memcpy(dst + int64_t{x} * 4, src + (int64_t{r.X} + x) * 3, 3);
        dst[int64_t{x} * 4 + 3] = a[r.X + x];
      }
    } else {
      // The division is exact for pixels of whole bytes, as the 1-bit format was handled above: X
      // = 5 at 24 bits starts at byte 15.
      std::memcpy(dst, src + int64_t{r.X} * bits / 8, static_cast<size_t>(rowBytes));
      // Undoes the complement that DecodeWICSource applies to CMYK. It runs on the copy in Buffer,
      // so the bitmap's own rows stay as they are.
      if (format == blCMYK) Complement(dst, rowBytes);
    }
  }
  return S_OK;
}

// ---- Streams ------------------------------------------------------------------

namespace wic_internal {

IStream* WrapProgramStream(vcl::TStream& Stream) { return CreateStreamAdapter(Stream); }

}  // namespace wic_internal

}  // namespace bl
