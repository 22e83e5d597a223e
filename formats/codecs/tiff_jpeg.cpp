// JPEG in TIFF: new-style strips and tiles (each a JPEG stream, tables
// possibly shared) and the old-style forms (interchange header per strip,
// one whole stream, or a stream rebuilt from the table tags).
#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "bitmap/bitmap.h"
#include "bitmap/mask.h"
#include "formats/codecs/jpeg.h"
#include "formats/codecs/jpeg_codec.h"
#include "formats/codecs/tiff_decode.h"
#include "formats/codecs/tiff_reader.h"
#include "foundation/defs.h"
#include "foundation/failure.h"
#include "foundation/probe_io.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"

namespace bl {

namespace {

// Copies up to Count bytes at Offset of Source to the end of Dest; what the
// source lacks is left out. The bytes copied come back.
int64_t CopyClamped(vcl::TStream& Source, int64_t Offset, int64_t Count, vcl::TMemoryStream& Dest) {
  const int64_t size = Source.Size();
  if (Offset < 0 || Offset >= size || Count <= 0) return 0;
  Count = std::min(Count, size - Offset);
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min<int64_t>(Count, int64_t{1} << 20)));
  Source.SetPosition(Offset);
  int64_t done = 0;
  while (done < Count) {
    const int64_t want = std::min<int64_t>(Count - done, static_cast<int64_t>(buffer.size()));
    const int64_t got = Source.Read(buffer.data(), want);
    if (got <= 0) break;
    Dest.WriteBuffer(buffer.data(), got);
    done += got;
  }
  return done;
}

// The JPEG reader writes its own stream's size, resolution, count and
// scale-down request into the parameters it is given; a strip's stream
// must leave the image's values as the TIFF stated them, however the strip
// ended. The scale and thumbnail requests are turned off meanwhile: a
// strip is never decoded smaller or replaced by a thumbnail.
class TParamsKeeper {
public:
  explicit TParamsKeeper(TIOParams& P)
      : fP(P),
        fDpiX(P.DpiX()),
        fDpiY(P.DpiY()),
        fWidth(P.Width()),
        fHeight(P.Height()),
        fOrigWidth(P.OriginalWidth()),
        fOrigHeight(P.OriginalHeight()),
        fLoadToWidth(P.LoadToWidth()),
        fLoadToHeight(P.LoadToHeight()),
        fCount(P.ImageCount()),
        fSamples(P.SamplesPerPixel()),
        fBits(P.BitsPerSample()),
        fScale(P.JPEG_Scale()),
        fThumb(P.JPEG_GetExifThumbnail()) {
    P.SetJPEG_Scale(ioJPEG_FULLSIZE);
    if (fThumb) P.SetJPEG_GetExifThumbnail(false);
  }
  ~TParamsKeeper() {
    fP.SetImageCount(fCount);
    fP.SetDpiX(fDpiX);
    fP.SetDpiY(fDpiY);
    fP.SetWidth(fWidth);
    fP.SetHeight(fHeight);
    fP.SetOriginalWidth(fOrigWidth);
    fP.SetOriginalHeight(fOrigHeight);
    fP.SetLoadToWidth(fLoadToWidth);
    fP.SetLoadToHeight(fLoadToHeight);
    fP.SetSamplesPerPixel(fSamples);
    fP.SetBitsPerSample(fBits);
    fP.SetJPEG_Scale(fScale);
    if (fThumb) fP.SetJPEG_GetExifThumbnail(true);
  }
  TParamsKeeper(const TParamsKeeper&) = delete;
  TParamsKeeper& operator=(const TParamsKeeper&) = delete;

private:
  TIOParams& fP;
  int32_t fDpiX, fDpiY, fWidth, fHeight, fOrigWidth, fOrigHeight, fLoadToWidth, fLoadToHeight, fCount, fSamples,
      fBits;
  TIOJPEGScale fScale;
  bool fThumb;
};

// Width x Rows pixels of Source (at its top left) into Target at (Col, Row),
// of which the first DecodedRows rows of Source hold decoded pixels. A
// source of another size or format (a strip whose stream disagrees with the
// tags) or one decoded in part goes into a zero-filled rectangle, so that no
// pixel is left as allocated.
void PlaceBlock(TBLBitmap& Source, TBLBitmap& Target, int32_t Col, int32_t Row, int32_t Width, int32_t Rows,
                int32_t DecodedRows) {
  const TBLPixelFormat format = Target.PixelFormat();
  const int32_t valid = Source.IsEmpty() ? 0 : std::min({DecodedRows, Rows, Source.Height()});
  if (valid == Rows && Source.PixelFormat() == format && Source.Width() >= Width) {
    Source.CopyRectTo(&Target, 0, 0, Col, Row, Width, Rows, false);
    return;
  }
  Target.FillRect(Col, Row, Col + Width - 1, Row + Rows - 1, 0);
  if (valid <= 0) return;
  if (Source.PixelFormat() != format) Source.SetPixelFormat(format);
  if (Source.PixelFormat() != format) return;
  Source.CopyRectTo(&Target, 0, 0, Col, Row, std::min(Width, Source.Width()), valid, false);
}

// Source holds a four-component stream's samples as the codec gave them
// (blCMYK, untouched): red, green, blue and the extra sample. The colours
// go into Target (bl24RGB) at (Col, Row), the extra sample into Alpha when
// there is one to take it, divided out of the colours when Associated. As
// in PlaceBlock, what Source lacks of the rectangle is zero, and its alpha
// stays as allocated.
void PlaceRGBExtra(TBLBitmap& Source, TBLBitmap& Target, TBLMask* Alpha, bool Associated, int32_t Col, int32_t Row,
                   int32_t Width, int32_t Rows, int32_t DecodedRows) {
  Target.FillRect(Col, Row, Col + Width - 1, Row + Rows - 1, 0);
  if (Col < 0 || Row < 0 || Col >= Target.Width()) return;
  const int32_t valid = std::min({DecodedRows, Rows, Source.Height(), Target.Height() - Row});
  const int32_t columns = std::min({Width, Source.Width(), Target.Width() - Col});
  if (Alpha != nullptr && valid > 0 && columns > 0) Alpha->SetFull(false);
  for (int32_t y = 0; y < valid; ++y) {
    const auto* s = static_cast<const uint8_t*>(Source.GetScanline(y));
    auto* d = static_cast<uint8_t*>(Target.GetScanline(Row + y));
    if (s == nullptr || d == nullptr) break;
    d += static_cast<int64_t>(Col) * 3;
    uint8_t* a = Alpha != nullptr ? Alpha->GetScanline(Row + y) + Col : nullptr;
    for (int32_t x = 0; x < columns; ++x, s += 4, d += 3) {
      uint8_t r = s[0], g = s[1], b = s[2];
      if (a != nullptr) {
        a[x] = s[3];
        if (Associated) {
          r = TIFFUnpremultiply(r, s[3]);
          g = TIFFUnpremultiply(g, s[3]);
          b = TIFFUnpremultiply(b, s[3]);
        }
      }
      d[0] = b;
      d[1] = g;
      d[2] = r;
    }
  }
}

// The JPEG reader allocates without a fill: rows after a failure would
// show what the memory held.
void FillUndecodedRows(TBLBitmap& Bitmap, int32_t DecodedRows, bool Aborting) {
  if (Aborting && !Bitmap.IsEmpty() && DecodedRows < Bitmap.Height())
    Bitmap.FillRect(0, std::max(DecodedRows, 0), Bitmap.Width() - 1, Bitmap.Height() - 1, 0);
}

}  // namespace

void TTIFFReaderContext::DecodeJPEGStrip(TBLBitmap& Bitmap, int32_t Row, TProgressRec& Progress, int32_t Rows,
                                         int32_t Width, int64_t StripSize, const uint8_t* Data, int32_t Col) {
  if (Rows <= 0 || Width <= 0) return;
  // Both streams only show the bytes (the JPEG reader never writes): a
  // copy per strip of large tables would make many strips quadratic.
  vcl::TCustomMemoryStream strip;
  if (Data != nullptr && StripSize > 0) strip.SetPointer(const_cast<uint8_t*>(Data), StripSize);
  const bool withTables = !JPEGTables.empty();
  vcl::TCustomMemoryStream tables;
  if (withTables) tables.SetPointer(JPEGTables.data(), static_cast<int64_t>(JPEGTables.size()));

  TBLBitmap temp;
  const bool tiled = TileWidth > 0 || TileLength > 0;
  const size_t units = tiled ? TileOffsets.size() : StripOffsets.size();

  // One strip: the JPEG reader reports for the image. Several: one step per
  // strip here, and the reader works silently on the same aborting flag.
  bool localFlag = false;
  TProgressRec jpegProgress = Progress;
  if (units > 1) {
    ++Progress.val;
    DoProgressIfChanged(Progress, static_cast<int32_t>(std::min(Progress.val * Progress.per2, 100.0)),
                        ProgressPercent);
    InitSilentProgressRecP(Progress.Aborting, false, jpegProgress);
  }
  // A kept codec reports through the flag it was created with: without a
  // caller's flag there is nothing that outlives this strip to point to.
  bool keep = static_cast<int64_t>(Row) + Rows < ImageHeight;
  if (jpegProgress.Aborting == nullptr) {
    jpegProgress.Aborting = &localFlag;
    keep = false;
    jpgDecompressor.reset();
  }
  bool& aborting = *jpegProgress.Aborting;
  if (aborting) return;

  const bool rgb = withTables && PhotometricInterpretation == 2;
  const bool invertCMYK = withTables ? PhotometricInterpretation == 5 : true;
  // RGB with an extra sample is a four-component stream the codec takes
  // for ink. Read natively, its components come through as they were
  // compressed (a YCCK transform undone as well), to be placed here.
  const bool rgbExtra = PhotometricInterpretation == 2 && SamplesPerPixel == 4 && BitsPerSample == 8 &&
                        Bitmap.PixelFormat() == bl24RGB;
  int32_t decoded = 0;
  {
    TParamsKeeper keeper(*RefParams);
    try {
      decoded = ReadJPEGStreamWithCodec(strip, withTables ? &tables : nullptr, &temp, *RefParams, jpegProgress, false,
                                        rgb, false, invertCMYK, false, true, -1,
                                        RefParams->NativePixelFormat() || rgbExtra,
                                        jpgDecompressor, keep);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      // The shared tables make every strip part of one decode: a strip that
      // fails fails the image.
      if (!withTables) throw;
      FailByException(jpegProgress, e);
    }
  }
  if (aborting) {
    // A codec that failed is not carried into another strip.
    jpgDecompressor.reset();
    Bitmap.FillRect(Col, Row, Col + Width - 1, Row + Rows - 1, 0);
    return;
  }
  if (rgbExtra && temp.PixelFormat() == blCMYK) {
    // Alpha as the uncompressed layout takes it: a mask the reader made
    // for this image, and an extra sample that says it is alpha.
    const bool alpha = AlphaChannel != nullptr && !IgnoreAlpha && ExtraSamples >= 1 &&
                       AlphaChannel->Width() == Bitmap.Width() && AlphaChannel->Height() == Bitmap.Height();
    PlaceRGBExtra(temp, Bitmap, alpha ? AlphaChannel : nullptr, ExtraSamples == 1, Col, Row, Width, Rows, decoded);
    if (localFlag) SetAborting(Progress);
    return;
  }
  // The rows stay as the codec handed them out: for RGB components that is
  // already the bitmap's blue-green-red order. Ink kept as ink is stored
  // the blCMYK way (255 for none), as the conversion to RGB takes it.
  if (invertCMYK && temp.PixelFormat() == blCMYK) {
    for (int32_t y = 0; y < temp.Height(); ++y) {
      auto* row = static_cast<uint8_t*>(temp.GetScanline(y));
      if (row == nullptr) break;
      for (int64_t i = 0; i < int64_t{4} * temp.Width(); ++i) row[i] = static_cast<uint8_t>(255 - row[i]);
    }
  }
  PlaceBlock(temp, Bitmap, Col, Row, Width, Rows, decoded);
  if (localFlag) SetAborting(Progress);
}

void TTIFFReaderContext::ReadOldJPEG(TBLBitmap& Bitmap, TProgressRec& Progress) {
  vcl::TStream* source = MainIFD.Stream;
  if (source == nullptr) {
    Fail(Progress, blfkIOError, "no stream to read the JPEG data from");
    return;
  }
  vcl::TStream& in = *source;
  const int64_t base = MainIFD.StreamBase;
  const int64_t size = in.Size();
  bool localFlag = false;
  if (Progress.Aborting == nullptr) Progress.Aborting = &localFlag;
  struct TFlagOwner {
    TProgressRec& P;
    bool* Local;
    ~TFlagOwner() {
      if (P.Aborting == Local) P.Aborting = nullptr;
    }
  } flagOwner{Progress, &localFlag};
  bool& aborting = *Progress.Aborting;

  TIOParams scratch(nullptr);
  vcl::TMemoryStream ms;
  // Old-style pages are decoded with their chroma repeated, not
  // interpolated, as the TIFF library has always decoded them: files of
  // this form were made and checked against that. EXIF thumbnails are
  // plain JPEG streams.
  auto decode = [&](TBLBitmap* Target, TProgressRec& P, bool ReadICC, int32_t MaxRows) {
    std::unique_ptr<TBLGenericJPEG> codec;
    TBLGlobalSettings* settings = BLGlobalSettings();
    const TBLImagingEngine engine = settings != nullptr ? settings->ActiveJPEGEngine(false) : blenNone;
    if (engine != blenWIC && engine != blenNone && P.Aborting != nullptr) {
      codec = CreateJPEGCodecForEngine(engine, TBLJPEGCodecUse::Read);
      codec->Decomp_AllocDecompStruct();
      codec->CreateErrorManager(P.Aborting);
      codec->Decomp_SetErrorManager();
      codec->Decomp_CreateDecompress();
      codec->Decomp_SetFancyUpsampling(ExifThumb);
    }
    return ReadJPEGStreamWithCodec(ms, nullptr, Target, scratch, P, false, false, false, false, true, ReadICC, MaxRows,
                                   scratch.NativePixelFormat(), codec, false);
  };

  try {
    if (!StripByteCounts.empty() && !StripOffsets.empty()) {
      // Each strip a JPEG stream of its own once the interchange header
      // (and, after the first, strip 0's first segment) goes in front.
      if (ImageWidth <= 0 || ImageHeight <= 0 || RowsPerStrip <= 0) {
        Fail(Progress, blfkDamaged,
             "JPEG strips of " + std::to_string(RowsPerStrip) + " rows in " + PixelSizeText(ImageWidth, ImageHeight));
        return;
      }
      if (!ImageSizeBacked(ImageWidth, ImageHeight, bl24RGB, size - base, 4096)) {
        FailBeyondBudget(Progress, ImageWidth, ImageHeight);
        return;
      }
      if (!Bitmap.Allocate(ImageWidth, ImageHeight, bl24RGB, 0, 255)) {
        FailNoMemory(Progress, ImageWidth, ImageHeight);
        return;
      }
      // Strips past the image's last row would write nothing.
      const int64_t needed = (static_cast<int64_t>(ImageHeight) + RowsPerStrip - 1) / RowsPerStrip;
      const int64_t strips = std::min<int64_t>(static_cast<int64_t>(StripOffsets.size()), needed);
      const int64_t first = StripOffsets[0] + base;
      // Every strip repeats the interchange header: a large header over many
      // strips may not make the copying outgrow the file by far.
      int64_t budget = 16 * std::max<int64_t>(size, 0) + (int64_t{16} << 20);
      TBLBitmap temp;
      for (int64_t i = 0; i < strips; ++i) {
        // A strip whose failure stands ends the image: the JPEG reader does
        // nothing more once the flag is set.
        if (aborting) break;
        budget -= ms.Size();
        if (budget < 0) {
          Fail(Progress, blfkTooLarge, "the JPEG header repeated in every strip outgrows the file by far");
          break;
        }
        ms.Clear();
        if (JPEGInterchangeFormatLength > 0)
          CopyClamped(in, static_cast<int64_t>(JPEGInterchangeFormat) + base, JPEGInterchangeFormatLength, ms);
        if (i > 0 && first >= 0 && first + 4 <= size) {
          uint8_t h[2];
          in.SetPosition(first + 2);
          if (in.Read(h, 2) == 2) CopyClamped(in, first, (h[0] << 8 | h[1]) + 2, ms);
        }
        const int64_t count = i < static_cast<int64_t>(StripByteCounts.size()) ? StripByteCounts[i] : 0;
        if (count > 0) CopyClamped(in, StripOffsets[i] + base, count, ms);
        ms.SetPosition(0);

        temp.FreeImage(true);
        TProgressRec stripProgress = Progress;
        if (strips > 1) InitSilentProgressRecP(Progress.Aborting, false, stripProgress);
        // The last strip holds only the rows the image has left: asking for
        // a whole strip would fail a short one.
        const auto stripRows = static_cast<int32_t>(std::min<int64_t>(RowsPerStrip, ImageHeight - i * RowsPerStrip));
        const bool before = aborting;
        const int32_t rows = decode(&temp, stripProgress, false, stripRows);
        // A strip cut short still counts when most of it came through.
        if (!before && aborting && rows > stripRows / 2) aborting = false;
        PlaceBlock(temp, Bitmap, 0, static_cast<int32_t>(i * RowsPerStrip), ImageWidth, stripRows, aborting ? 0 : rows);
        DoProgressIfChanged(Progress, static_cast<int32_t>(i * 100 / static_cast<int64_t>(StripOffsets.size())),
                            ProgressPercent);
      }
      return;
    }

    if (JPEGInterchangeFormat == 0 && !TileOffsets.empty() && JPEGQTables[0] > 0 && JPEGDCTables[0] > 0 &&
        JPEGACTables[0] > 0) {
      BuildOldJPEGStream(ms);
      ms.SetPosition(0);
      const int32_t rows = decode(&Bitmap, Progress, true, -1);
      FillUndecodedRows(Bitmap, rows, aborting);
      return;
    }

    const int64_t start =
        (JPEGInterchangeFormat != 0 || StripOffsets.empty() ? static_cast<int64_t>(JPEGInterchangeFormat)
                                                            : StripOffsets[0]) +
        base;
    // A stream that cannot be measured inside the file is no image.
    if (start < 0 || start >= size) {
      if (start >= size)
        Fail(Progress, blfkCutShort, "the data ends before the JPEG stream (at offset " + std::to_string(start) + ")",
             size);
      else
        Fail(Progress, blfkDamaged, "the JPEG stream has the offset " + std::to_string(start - base));
      return;
    }
    in.SetPosition(start);
    const int64_t length = GetJPEGStreamLength(in);
    if (length <= 0) {
      Fail(Progress, blfkDamaged, "no JPEG stream where the directory points", start);
      return;
    }
    if (start + length > size) {
      FailCutShort(Progress, "JPEG stream", size);
      return;
    }
    CopyClamped(in, start, length, ms);
    ms.SetPosition(0);
    const int32_t rows = decode(&Bitmap, Progress, true, -1);
    FillUndecodedRows(Bitmap, rows, aborting);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    // Tables or strips that the file does not hold.
    FailByException(Progress, e);
  }
}

void TTIFFReaderContext::BuildOldJPEGStream(vcl::TStream& Stream) {
  vcl::TStream& in = *MainIFD.Stream;
  const int64_t base = MainIFD.StreamBase;
  // A frame header holds 16-bit sizes.
  if (ImageWidth <= 0 || ImageHeight <= 0 || ImageWidth > 0xFFFF || ImageHeight > 0xFFFF)
    throw EBLException("JPEG in TIFF: image size out of range");
  auto readAt = [&](int64_t Offset, uint8_t* Buffer, int64_t Count) {
    in.SetPosition(Offset + base);
    in.ReadBuffer(Buffer, Count);
  };

  WriteJPEGSegment(Stream, 0xD8, 0, nullptr);
  const uint8_t jfif[14] = {'J', 'F', 'I', 'F', 0, 1, 2, 1, 0, 72, 0, 72, 0, 0};
  WriteJPEGSegment(Stream, 0xE0, 14, jfif);

  int32_t n = 0;
  for (int32_t i = 0; i < 4 && JPEGQTables[i] > 0; ++i) {
    uint8_t dqt[65];
    dqt[0] = static_cast<uint8_t>(i);
    readAt(JPEGQTables[i], dqt + 1, 64);
    WriteJPEGSegment(Stream, 0xDB, 65, dqt);
    n = i + 1;
  }

  std::vector<uint8_t> sof = {8,
                              static_cast<uint8_t>(ImageHeight >> 8),
                              static_cast<uint8_t>(ImageHeight),
                              static_cast<uint8_t>(ImageWidth >> 8),
                              static_cast<uint8_t>(ImageWidth),
                              static_cast<uint8_t>(n)};
  // YCbCr pages say how their chroma was subsampled; the frame must say
  // the same through the luma's factors, or the blocks decode as noise.
  uint8_t lumaSampling = 0x11;
  if (PhotometricInterpretation == 6 && n == 3) {
    const int32_t h = YCbCrSubSampling[0], v = YCbCrSubSampling[1];
    auto factor = [](int32_t f) { return f == 1 || f == 2 || f == 4; };
    if (!factor(h) || !factor(v))
      throw EBLException("JPEG in TIFF: chroma subsampling of " + std::to_string(h) + " x " + std::to_string(v));
    lumaSampling = static_cast<uint8_t>(h << 4 | v);
  }
  for (int32_t i = 0; i < n; ++i)
    sof.insert(sof.end(),
               {static_cast<uint8_t>(i + 1), i == 0 ? lumaSampling : uint8_t{0x11}, static_cast<uint8_t>(i)});
  WriteJPEGSegment(Stream, 0xC0, static_cast<int32_t>(sof.size()), sof.data());

  // DC tables (class 0), then AC tables (class 1).
  for (int32_t cls = 0; cls < 2; ++cls) {
    const auto& offsets = cls == 0 ? JPEGDCTables : JPEGACTables;
    for (int32_t i = 0; i < n; ++i) {
      std::vector<uint8_t> dht(17);
      dht[0] = static_cast<uint8_t>(cls << 4 | i);
      readAt(offsets[i], dht.data() + 1, 16);
      const int32_t symbols = HuffmanSymbolCount(dht.data() + 1);
      dht.resize(17 + static_cast<size_t>(symbols));
      if (symbols > 0) in.ReadBuffer(dht.data() + 17, symbols);
      WriteJPEGSegment(Stream, 0xC4, static_cast<int32_t>(dht.size()), dht.data());
    }
  }

  std::vector<uint8_t> sos = {static_cast<uint8_t>(n)};
  for (int32_t i = 0; i < n; ++i)
    sos.insert(sos.end(), {static_cast<uint8_t>(i + 1), static_cast<uint8_t>(i << 4 | i)});
  sos.insert(sos.end(), {0, 63, 0});
  WriteJPEGSegment(Stream, 0xDA, static_cast<int32_t>(sos.size()), sos.data());

  // Only the first tile's entropy-coded data; a tile the file lacks in part
  // goes in as far as it is there.
  if (!TileOffsets.empty() && !TileByteCounts.empty()) {
    const int64_t at = TileOffsets[0] + base, size = in.Size();
    int64_t count = TileByteCounts[0];
    if (at >= 0 && at < size && count > 0) {
      count = std::min(count, size - at);
      std::vector<uint8_t> data(static_cast<size_t>(count));
      in.SetPosition(at);
      in.ReadBuffer(data.data(), count);
      Stream.WriteBuffer(data.data(), count);
    }
  }
  WriteJPEGSegment(Stream, 0xD9, 0, nullptr);
}

void WriteJPEGSegment(vcl::TStream& Stream, uint8_t Marker, int32_t Length, const uint8_t* Data) {
  const uint8_t head[2] = {0xFF, Marker};
  Stream.WriteBuffer(head, 2);
  if (Length < 1) return;
  const int32_t stored = Length + 2;
  const uint8_t size[2] = {static_cast<uint8_t>(stored >> 8), static_cast<uint8_t>(stored)};
  Stream.WriteBuffer(size, 2);
  Stream.WriteBuffer(Data, Length);
}

int32_t HuffmanSymbolCount(const uint8_t* Counts) {
  int32_t n = 0;
  for (int i = 0; i < 16; ++i) n += Counts[i];
  return n;
}

}  // namespace bl
