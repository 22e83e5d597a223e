// The saving half of TPelmoraIO: the stream dispatch, the per-format saves
// and the pattern they share, and the page operations on existing files.

#include <memory>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/mask.h"
#include "formats/codecs/jpeg.h"
#include "formats/codecs/jpeg_markers.h"
#include "formats/codecs/jpeg2000.h"
#include "formats/codecs/png.h"
#include "formats/codecs/tiff.h"
#include "formats/raster/dicom.h"
#include "formats/raster/bmp.h"
#include "formats/raster/gif.h"
#include "formats/raster/ico.h"
#include "formats/raster/pcx.h"
#include "formats/raster/pnm.h"
#include "formats/raster/raw_pixels.h"
#include "formats/raster/tga.h"
#include "foundation/files.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "io/component_header.h"
#include "io/format_table.h"
#include "io/io_thread.h"
#include "io/pelmora_io.h"
#include "io/pelmora_io_internal.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/files.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/sysutils.h"

namespace bl {

using pelmora_io_internal::TFinishWorkGuard;
using pelmora_io_internal::TSyncScope;

namespace {

const TBLPixelFormats kGrayOrRGB{bl1g, bl24RGB};

// The file starts with "II": the TIFF writer inserts only into those.
bool IsLittleEndianTIFF(vcl::TStream& Stream) {
  const int64_t position = Stream.Position();
  char id[2] = {};
  Stream.SetPosition(0);
  const bool ok = Stream.Read(id, 2) == 2 && id[0] == 'I' && id[1] == 'I';
  Stream.SetPosition(position);
  return ok;
}

bool IsLittleEndianTIFFFile(const std::string& FileName) {
  vcl::TFileStream file(FileName, vcl::fmOpenRead | vcl::fmShareDenyWrite);
  return IsLittleEndianTIFF(file);
}

void UpdateBitDepthIfAsked(TIOParams& Params, TBLPixelFormat Format, TIOFileType FileType) {
  TBLGlobalSettings* settings = BLGlobalSettings();
  if (settings != nullptr && settings->AutoSetBitDepth()) Params.UpdateBitDepth(Format, FileType);
}

}  // namespace

// ---- The save pattern ---------------------------------------------------------------

void TPelmoraIO::SaveEngine(vcl::TStream* Stream, const std::string& FileName, const TSaveFormat& Format,
                            const TFormatWriter& Writer) {
  const bool toFile = Stream == nullptr;
  // A file save that cannot create its file stays failed.
  SetAborting(toFile);
  TProgressRec progress;
  InitProgressRec(this, &fAborting, progress, fOnIntProgress);
  if (!ValidateBitmap(true, Format.Allowed, Format.OptimizeAlpha)) {
    // Nothing was written: that is no success.
    Fail(blfkNotSupported, "the image cannot be prepared for this file type");
    return;
  }
  StartWork(blftBeforeSave);
  TFinishWorkGuard finish(*this, blftAfterSave);
  // The conversion stays after the save.
  if (!Format.Keep.Empty() && !Format.Keep.Contains(fBLBitmap->PixelFormat())) fBLBitmap->SetPixelFormat(bl24RGB);
  if (Format.UpdateBitDepth) UpdateBitDepthIfAsked(Params(), fBLBitmap->PixelFormat(), Format.FileType);
  if (!toFile) {
    pelmora_io_internal::WriteOrAbort(*this, [&] { Writer(*Stream, progress); });
    return;
  }
  TSaveTarget target(FileName);
  SetAborting(false);
  target.ReportWriteFailuresTo(&fAborting);
  pelmora_io_internal::WriteOrAbort(*this, [&] { Writer(target.Stream(), progress); });
  // A file with nothing in it is no image.
  if (target.Stream().Size() == 0) Fail(blfkCodecFailed, "the writer wrote nothing");
  if (Aborting()) return;
  target.Commit();
  Params().SetFilename(FileName);
  Params().SetFileType(Format.FileType);
}

void TPelmoraIO::WriteWithHeader(vcl::TStream& Stream, const char* Magic, bool OnlyOnSuccess,
                                 const std::function<void()>& Write) {
  if (!fStreamHeaders) {
    Write();
    return;
  }
  const int64_t start = BeginComponentHeader(Stream);
  Write();
  if (!OnlyOnSuccess || !Aborting()) EndComponentHeader(Stream, start, Magic);
}

int32_t TPelmoraIO::ChangeFileSafely(const std::string& FileName,
                                     const std::function<int32_t(const std::string&)>& Change) {
  SetAborting(true);
  // Raises "Cannot open file" for a file that is not there.
  vcl::TFileStream source(FileName, vcl::fmOpenRead | vcl::fmShareDenyWrite);
  // The file exists: the change goes to a copy beside it, which replaces
  // it only when the change succeeds.
  TSaveTarget target(FileName);
  if (source.Size() > 0) target.Stream().CopyFrom(&source, 0);
  target.Close();
  const int32_t result = Change(target.WorkName());
  if (Aborting()) return result;
  try {
    target.Commit();
  } catch (...) {
    SetAborting(true);
    throw;
  }
  return result;
}

int32_t TPelmoraIO::ChangeStreamSafely(vcl::TStream& Stream, const std::function<int32_t(vcl::TStream&)>& Change) {
  const int64_t position = Stream.Position();
  vcl::TMemoryStream copy;
  if (Stream.Size() > 0) copy.CopyFrom(&Stream, 0);
  copy.SetPosition(position);
  const int32_t result = Change(copy);
  if (!Aborting()) {
    Stream.SetPosition(0);
    Stream.CopyFrom(&copy, 0);
    if (Stream.Size() > copy.Size()) Stream.SetSize(copy.Size());
  }
  Stream.SetPosition(position);
  return result;
}

// ---- Stream dispatch -------------------------------------------------------------------

void TPelmoraIO::SaveToStream(vcl::TStream& Stream, TIOFileType FileType) {
  if (FileType == 0) FileType = Params().FileType();
  if (FileType == 0) FileType = iftJPEG;
  if (FileType != iftPDF && FileType != iftBLN && FileType != iftSVG) SyncAttachedView(true);
  if (const TFormatRow* row = FindFormatRow(FileType); row != nullptr && row->SaveStream) {
    row->SaveStream(*this, Stream, FileType);
    return;
  }
  TBLFileFormatInfo* entry = FindFileFormatInfo(FileType);
  if (entry == nullptr || !entry->WriteFunction) {
    Fail(blfkNotSupported, "no writer for this file type");
    return;
  }
  if (AsyncRuleQueues()) {
    TBLIOThread::CreateLoadSaveStreamFT(this, &TPelmoraIO::SaveToStream, Stream, FileType);
    return;
  }
  SetAborting(false);
  TProgressRec progress;
  InitProgressRec(this, &fAborting, progress, fOnIntProgress);
  if (!ValidateBitmap(true, {}, false)) {
    Fail(blfkNotSupported, "no picture to save");
    return;
  }
  StartWork(blftBeforeSave);
  TFinishWorkGuard finish(*this, blftAfterSave);
  // Like the file road: the writer gets a converted copy, the caller's
  // bitmap keeps its depth and alpha channel.
  TBLBitmap* source = fBLBitmap;
  std::unique_ptr<TBLBitmap> converted;
  // Raw pixels (21) are written in the bitmap's own format.
  if (entry->FileType != iftBMPRAW && source->PixelFormat() != bl1g && source->PixelFormat() != bl24RGB) {
    converted = std::make_unique<TBLBitmap>();
    if (!converted->Allocate(source->Width(), source->Height(), bl24RGB, blNoFill, 255)) {
      Fail(blfkTooLarge, "no memory for " + PixelSizeText(source->Width(), source->Height()));
      return;
    }
    converted->CopyAndConvertFormat(*source);
    source = converted.get();
  }
  Params().SetFileType(entry->FileType);
  entry->WriteFunction(Stream, source, Params(), progress);
}

// ---- Per-format saves ------------------------------------------------------------------

// Each format's file and stream save: the asynchronous rule, then the
// pattern with the format's conversion and writer.
#define BL_SAVE_FILE(Format, SaveFormat, WriterBody)                                                         \
  void TPelmoraIO::SaveToFile##Format(const std::string& FileName) {                                   \
    SyncAttachedView(true);                                                                            \
    if (AsyncRuleQueues()) {                                                                           \
      TBLIOThread::CreateLoadSaveFile(this, &TPelmoraIO::SaveToFile##Format, FileName);                \
      return;                                                                                          \
    }                                                                                                  \
    SaveEngine(nullptr, FileName, SaveFormat, [&](vcl::TStream& s, TProgressRec& progress) { WriterBody; }); \
  }
#define BL_SAVE_STREAM(Format, SaveFormat, WriterBody)                                                       \
  void TPelmoraIO::SaveToStream##Format(vcl::TStream& Stream) {                                        \
    SyncAttachedView(true);                                                                            \
    if (AsyncRuleQueues()) {                                                                           \
      TBLIOThread::CreateLoadSaveStream(this, &TPelmoraIO::SaveToStream##Format, Stream);              \
      return;                                                                                          \
    }                                                                                                  \
    SaveEngine(&Stream, std::string(), SaveFormat, [&](vcl::TStream& s, TProgressRec& progress) { WriterBody; }); \
  }

BL_SAVE_FILE(TIFF, (TSaveFormat{iftTIFF, false, {}, {}}), WriteTIFFStream(s, false, fBLBitmap, progress, Params()))
BL_SAVE_STREAM(TIFF, (TSaveFormat{iftTIFF, false, {}, {}}), WriteWithHeader(s, "TIFF", false, [&] {
                 WriteTIFFStream(s, false, fBLBitmap, progress, Params());
               }))

BL_SAVE_FILE(GIF, (TSaveFormat{iftGIF, false, {}, {}}), WriteGIFStream(s, fBLBitmap, Params(), progress))
BL_SAVE_STREAM(GIF, (TSaveFormat{iftGIF, false, {}, {}}), WriteGIFStream(s, fBLBitmap, Params(), progress))

// The marker list is first brought in line with the resolution, IPTC,
// EXIF, XMP and annotations; a block that cannot fit a segment fails the
// save before anything is written.
constexpr const char* kMarkersTooLong = "a metadata block is too long for one JPEG segment";
#define BL_JPEG_WRITER                                  \
  if (!PrepareJPEGMarkers(Params())) {                  \
    Fail(blfkNotSupported, kMarkersTooLong);            \
    return;                                             \
  }                                                     \
  WriteJPEGStream(s, fBLBitmap, Params(), progress)
BL_SAVE_FILE(Jpeg, (TSaveFormat{iftJPEG, false, kGrayOrRGB, {}}), BL_JPEG_WRITER)
BL_SAVE_STREAM(Jpeg, (TSaveFormat{iftJPEG, false, kGrayOrRGB, {}}), WriteWithHeader(s, "JFIF", false, [&] {
                 if (!PrepareJPEGMarkers(Params())) {
                   Fail(blfkNotSupported, kMarkersTooLong);
                   return;
                 }
                 WriteJPEGStream(s, fBLBitmap, Params(), progress);
               }))
#undef BL_JPEG_WRITER

BL_SAVE_FILE(PCX, (TSaveFormat{iftPCX, false, kGrayOrRGB, {}}), WritePCXStream(s, fBLBitmap, Params(), progress))
// An aborted PCX leaves its placeholder header unfilled.
BL_SAVE_STREAM(PCX, (TSaveFormat{iftPCX, false, kGrayOrRGB, {}}), WriteWithHeader(s, "PCX2", true, [&] {
                 WritePCXStream(s, fBLBitmap, Params(), progress);
               }))

BL_SAVE_FILE(BMP, (TSaveFormat{iftBMP, Params().BMP_HandleTransparency(), {}, {}}),
             WriteBMPStream(s, fBLBitmap, Params(), progress, Params().BMP_HandleTransparency()))
BL_SAVE_STREAM(BMP, (TSaveFormat{iftBMP, Params().BMP_HandleTransparency(), {}, {}}),
               WriteBMPStream(s, fBLBitmap, Params(), progress, Params().BMP_HandleTransparency()))

namespace {

// The icon's entries: the leading sizes above 0 with their bit counts, or
// one entry of the bitmap's own size and depth, which is kept in Params.
// A bitmap with an alpha channel counts as 32 bits: a 24-bit entry would
// keep only a 1-bit mask of its alpha.
void IconEntries(TBLBitmap& Bitmap, TIOParams& Params, std::vector<int32_t>& BitCounts,
                 std::vector<TIOICOSize>& Sizes) {
  for (size_t i = 0; i < Params.ICO_Sizes().size() && Params.ICO_Sizes()[i].cx > 0; ++i) {
    Sizes.push_back(Params.ICO_Sizes()[i]);
    BitCounts.push_back(Params.ICO_BitCount()[i]);
  }
  if (!Sizes.empty()) return;
  Params.ICO_Sizes()[0] = TIOICOSize{Bitmap.Width(), Bitmap.Height()};
  Params.ICO_BitCount()[0] = Bitmap.PixelFormat() != bl1g && Bitmap.HasAlphaChannel(false) ? 32 : Bitmap.BitCount();
  Sizes.push_back(Params.ICO_Sizes()[0]);
  BitCounts.push_back(Params.ICO_BitCount()[0]);
}

}  // namespace

#define BL_ICO_WRITER                                            \
  std::vector<int32_t> bitCounts;                                \
  std::vector<TIOICOSize> sizes;                                 \
  IconEntries(*fBLBitmap, Params(), bitCounts, sizes);           \
  WriteICOStream(s, fBLBitmap, Params(), bitCounts, sizes, progress)
BL_SAVE_FILE(ICO, (TSaveFormat{iftICO, false, kGrayOrRGB, {}}), BL_ICO_WRITER)
BL_SAVE_STREAM(ICO, (TSaveFormat{iftICO, false, kGrayOrRGB, {}}), BL_ICO_WRITER)
#undef BL_ICO_WRITER

BL_SAVE_FILE(PNG, (TSaveFormat{iftPNG, true, {}, {}}), WritePNGStream(s, fBLBitmap, Params(), progress))
BL_SAVE_STREAM(PNG, (TSaveFormat{iftPNG, true, {}, {}}), WritePNGStream(s, fBLBitmap, Params(), progress))

namespace {
// The alpha channel goes to the Targa writer as a mask; none without one.
void WriteTGAWithAlpha(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& Params, TProgressRec& Progress) {
  std::unique_ptr<TBLMask> mask;
  TBLBitmap* alpha = Bitmap != nullptr && Bitmap->HasAlphaChannel(false) ? Bitmap->AlphaChannelOpt() : nullptr;
  if (alpha != nullptr) {
    mask = std::make_unique<TBLMask>();
    mask->Assign(*alpha, false);
  }
  WriteTGAStream(Stream, Bitmap, Params, mask.get(), Progress);
}
}  // namespace
BL_SAVE_FILE(TGA, (TSaveFormat{iftTGA, false, kGrayOrRGB, {}}), WriteTGAWithAlpha(s, fBLBitmap, Params(), progress))
BL_SAVE_STREAM(TGA, (TSaveFormat{iftTGA, false, kGrayOrRGB, {}}), WriteTGAWithAlpha(s, fBLBitmap, Params(), progress))

namespace {

// A file named ".pgm" or ".pbm" asks for grey or bits, as long as the
// parameters ask for nothing else: 8 bits and 3 samples, those of a new
// image or any colour picture. Parameters that say otherwise, such as
// those of a loaded PBM or PGM file, keep deciding, so that a file loaded
// and saved keeps its form. A file named ".ppm" asks for colour where one
// sample of 8 or 16 bits would make it grey: the parameters of a palette
// file (GIF, palette PNG) say one sample, and only a grey picture keeps
// that. The parameters are left as they were.
void WritePXMFile(vcl::TStream& Stream, const std::string& FileName, TBLBitmap* Bitmap, TIOParams& Params,
                  TProgressRec& Progress) {
  const std::string ext = vcl::LowerCase(vcl::ExtractFileExt(FileName));
  const int32_t oldBits = Params.BitsPerSample(), oldSamples = Params.SamplesPerPixel();
  int32_t bits = 0, samples = 1;
  if (oldBits == 8 && oldSamples == 3) {
    bits = ext == ".pgm" ? 8 : ext == ".pbm" ? 1 : 0;
  } else if (ext == ".ppm" && (oldBits == 8 || oldBits == 16) && oldSamples == 1 && Bitmap != nullptr &&
             !Bitmap->IsGrayScale(0)) {
    bits = 8;
    samples = 3;
  }
  if (bits == 0) {
    WritePXMStream(Stream, Bitmap, Params, Progress);
    return;
  }
  struct TRestore {
    TIOParams& p;
    int32_t Bits, Samples;
    ~TRestore() {
      p.SetBitsPerSample(Bits);
      p.SetSamplesPerPixel(Samples);
    }
  } restore{Params, oldBits, oldSamples};
  Params.SetBitsPerSample(bits);
  Params.SetSamplesPerPixel(samples);
  WritePXMStream(Stream, Bitmap, Params, Progress);
}

}  // namespace

BL_SAVE_FILE(PXM, (TSaveFormat{iftPXM, false, (TBLPixelFormats{bl1g, bl24RGB, bl48RGB}), {}}),
             WritePXMFile(s, FileName, fBLBitmap, Params(), progress))
BL_SAVE_STREAM(PXM, (TSaveFormat{iftPXM, false, kGrayOrRGB, {}}), WritePXMStream(s, fBLBitmap, Params(), progress))

#define BL_J2000_FORMAT(Type)                                                                 \
  (TSaveFormat{Type, Params().J2000_ColorSpace() == ioJ2000_RGB, {},                          \
               (TBLPixelFormats{bl1g, bl8g, bl16g, bl24RGB, bl48RGB})})
BL_SAVE_FILE(JP2, BL_J2000_FORMAT(13), WriteJ2000Stream(s, fBLBitmap, Params(), 0, progress))
BL_SAVE_STREAM(JP2, BL_J2000_FORMAT(13), WriteJ2000Stream(s, fBLBitmap, Params(), 0, progress))
BL_SAVE_FILE(J2K, BL_J2000_FORMAT(14), WriteJ2000Stream(s, fBLBitmap, Params(), 1, progress))
BL_SAVE_STREAM(J2K, BL_J2000_FORMAT(14), WriteJ2000Stream(s, fBLBitmap, Params(), 1, progress))
#undef BL_J2000_FORMAT

BL_SAVE_FILE(WBMP, (TSaveFormat{iftWBMP, false, kGrayOrRGB, {}}), WriteWBMPStream(s, fBLBitmap, progress))
BL_SAVE_STREAM(WBMP, (TSaveFormat{iftWBMP, false, kGrayOrRGB, {}}), WriteWBMPStream(s, fBLBitmap, progress))

// The DCX writer rebuilds the whole stream with the image as one of its
// pages: a stream save starts from an empty stream.
BL_SAVE_FILE(DCX, (TSaveFormat{iftDCX, false, {}, {}}), WriteDCXStream(s, fBLBitmap, Params(), progress))
BL_SAVE_STREAM(DCX, (TSaveFormat{iftDCX, false, {}, {}}), s.SetSize(0); s.SetPosition(0);
               WriteDCXStream(s, fBLBitmap, Params(), progress))

// Raw pixels are written in the bitmap's own format, whatever it is.
BL_SAVE_FILE(BMPRAW, (TSaveFormat{iftBMPRAW, false, {}, {}, false}),
             WriteBMPRAWStream(s, fBLBitmap, Params(), progress))
BL_SAVE_STREAM(BMPRAW, (TSaveFormat{iftBMPRAW, false, {}, {}, false}),
               WriteBMPRAWStream(s, fBLBitmap, Params(), progress))

#undef BL_SAVE_FILE
#undef BL_SAVE_STREAM

// DICOM takes grey of 1, 8, 16 and 32 bits and 24-bit colour as they are.
// A bitmap whose window lives in its black and white values is written as a
// stretched copy, so that the file holds what the user sees; the caller's
// bitmap and parameters stay untouched then.
void TPelmoraIO::WriteDICOMImage(vcl::TStream& Stream, TProgressRec& Progress) {
  TBLBitmap* source = fBLBitmap;
  if (!IsDICOMWritableFormat(source->PixelFormat())) throw EBLException(ErrorCodeToMessage(10, 0));
  TIOParams* params = &Params();
  std::unique_ptr<TBLBitmap> stretched;
  std::unique_ptr<TIOParams> stretchedParams;
  if (params->DICOM_Range() == bldrSetBlackWhite && params->DICOM_ContainsImage()) {
    stretched = std::make_unique<TBLBitmap>();
    stretched->Assign(source);
    stretched->StretchValues();
    stretchedParams = std::make_unique<TIOParams>();
    stretchedParams->Assign(params);
    stretchedParams->SetDICOM_Range(bldrAdjust);
    source = stretched.get();
    params = stretchedParams.get();
  }
  UpdateBitDepthIfAsked(*params, source->PixelFormat(), iftDICOM);
  params->AssignPixelFormat(source->PixelFormat());
  params->SetWidth(source->Width());
  params->SetHeight(source->Height());
  TBLDicomWriter writer = BeginDICOMWrite(Stream, *params, params->DICOM_ContainsImage() ? 1 : 0, Progress, true);
  AddDICOMImage(*writer, source, nullptr);
  EndDICOMWrite(*writer);
}

void TPelmoraIO::SaveToFileDICOM(const std::string& FileName) {
  SyncAttachedView(true);
  if (AsyncRuleQueues()) {
    TBLIOThread::CreateLoadSaveFile(this, &TPelmoraIO::SaveToFileDICOM, FileName);
    return;
  }
  SaveEngine(nullptr, FileName, TSaveFormat{iftDICOM, false, {}, {}, false},
             [&](vcl::TStream& s, TProgressRec& progress) { WriteDICOMImage(s, progress); });
}

void TPelmoraIO::SaveToStreamDICOM(vcl::TStream& Stream) {
  SyncAttachedView(true);
  if (AsyncRuleQueues()) {
    TBLIOThread::CreateLoadSaveStream(this, &TPelmoraIO::SaveToStreamDICOM, Stream);
    return;
  }
  SaveEngine(&Stream, std::string(), TSaveFormat{iftDICOM, false, {}, {}, false},
             [&](vcl::TStream& s, TProgressRec& progress) { WriteDICOMImage(s, progress); });
}

// ---- Pages of existing files -------------------------------------------------------------

int32_t TPelmoraIO::InsertToFileTIFF(const std::string& FileName) {
  if (AsyncRuleQueues()) {
    TBLIOThread::CreateLoadSaveFileRetInt(this, &TPelmoraIO::InsertToFileTIFF, FileName);
    return -1;
  }
  SetAborting(true);
  TProgressRec progress;
  InitProgressRec(this, &fAborting, progress, fOnIntProgress);
  if (!ValidateBitmap(false, {}, false)) return 0;
  StartWork(blftBeforeOther);
  TFinishWorkGuard finish(*this, blftAfterOther);
  vcl::TFileStream file(FileName, vcl::fmOpenReadWrite);
  SetAborting(false);
  UpdateBitDepthIfAsked(Params(), fBLBitmap->PixelFormat(), iftTIFF);
  return WriteTIFFStream(file, true, fBLBitmap, progress, Params());
}

int32_t TPelmoraIO::InsertToStreamTIFF(vcl::TStream& Stream) {
  if (AsyncRuleQueues()) {
    TBLIOThread::CreateLoadSaveStreamRetInt(this, &TPelmoraIO::InsertToStreamTIFF, Stream);
    return -1;
  }
  SetAborting(true);
  TProgressRec progress;
  InitProgressRec(this, &fAborting, progress, fOnIntProgress);
  if (!ValidateBitmap(false, {}, false)) return 0;
  StartWork(blftBeforeOther);
  TFinishWorkGuard finish(*this, blftAfterOther);
  Stream.SetPosition(0);
  SetAborting(false);
  UpdateBitDepthIfAsked(Params(), fBLBitmap->PixelFormat(), iftTIFF);
  return WriteTIFFStream(Stream, true, fBLBitmap, progress, Params());
}

constexpr const char* kLittleEndianPagesOnly = "pages are replaced in little-endian TIFF files only";

int32_t TPelmoraIO::ReplaceStreamTIFF(vcl::TStream& Stream) {
  // Whatever can refuse is asked before the page goes.
  SetAborting(true);
  if (!ValidateBitmap(false, {}, false)) return -1;
  if (!IsLittleEndianTIFF(Stream)) {
    Fail(blfkNotSupported, kLittleEndianPagesOnly);
    return -1;
  }
  const int32_t index = Params().TIFF_ImageIndex();
  return ChangeStreamSafely(Stream, [&](vcl::TStream& copy) {
    const int64_t position = copy.Position();
    // Only a page that is there is replaced; nothing else is added.
    const int32_t pages = GetTIFFImageCount(copy);
    copy.SetPosition(position);
    if (index < 0 || index >= pages || DeleteTIFFPage(copy, index) != pages - 1) {
      Fail(blfkNotSupported, "no page " + std::to_string(index + 1) + " to replace among " + std::to_string(pages));
      return -1;
    }
    copy.SetPosition(position);
    TSyncScope here(fSyncThread);
    return InsertToStreamTIFF(copy);
  });
}

int32_t TPelmoraIO::ReplaceFileTIFF(const std::string& FileName) {
  SetAborting(true);
  if (Params().TIFF_ByteOrder() != ioLittleEndian) {
    Fail(blfkNotSupported, kLittleEndianPagesOnly);
    return -1;
  }
  if (!ValidateBitmap(false, {}, false)) return -1;
  if (!IsLittleEndianTIFFFile(FileName)) {
    Fail(blfkNotSupported, kLittleEndianPagesOnly);
    return -1;
  }
  const int32_t index = Params().TIFF_ImageIndex();
  return ChangeFileSafely(FileName, [&](const std::string& work) {
    // Only a page that is there is replaced; nothing else is added.
    int32_t pages = 0, kept = -1;
    {
      vcl::TFileStream file(work, vcl::fmOpenReadWrite);
      pages = GetTIFFImageCount(file);
      file.SetPosition(0);
      if (index >= 0 && index < pages) kept = DeleteTIFFPage(file, index);
    }
    if (kept != pages - 1 || kept < 0) {
      Fail(blfkNotSupported, "no page " + std::to_string(index + 1) + " to replace among " + std::to_string(pages));
      return -1;
    }
    TSyncScope here(fSyncThread);
    return InsertToFileTIFF(work);
  });
}

int32_t TPelmoraIO::InsertToFileGIF(const std::string& FileName) {
  if (AsyncRuleQueues()) {
    TBLIOThread::CreateLoadSaveFileRetInt(this, &TPelmoraIO::InsertToFileGIF, FileName);
    return -1;
  }
  SetAborting(false);
  TProgressRec progress;
  InitProgressRec(this, &fAborting, progress, fOnIntProgress);
  if (!ValidateBitmap(false, {}, false)) {
    SetAborting(true);
    return 0;
  }
  StartWork(blftBeforeOther);
  TFinishWorkGuard finish(*this, blftAfterOther);
  TIOParams& p = Params();
  if (p.GIF_WinWidth() < fBLBitmap->Width() + p.GIF_XPos()) p.SetGIF_WinWidth(fBLBitmap->Width() + p.GIF_XPos());
  if (p.GIF_WinHeight() < fBLBitmap->Height() + p.GIF_YPos()) p.SetGIF_WinHeight(fBLBitmap->Height() + p.GIF_YPos());
  const int32_t result = InsertGIFFrameFile(FileName, fBLBitmap, p, progress);
  if (!Aborting()) UpdateGIFFileHeader(FileName, 0, p.GIF_WinWidth(), p.GIF_WinHeight());
  return result;
}

int32_t TPelmoraIO::ReplaceFileGIF(const std::string& FileName) {
  SetAborting(true);
  if (!ValidateBitmap(false, {}, false)) return -1;
  const int32_t index = Params().GIF_ImageIndex();
  return ChangeFileSafely(FileName, [&](const std::string& work) {
    DeleteGIFFrameFromFile(work, index);
    TSyncScope here(fSyncThread);
    return InsertToFileGIF(work);
  });
}

void TPelmoraIO::InsertToFileDCX(const std::string& FileName) {
  if (AsyncRuleQueues()) {
    TBLIOThread::CreateLoadSaveFile(this, &TPelmoraIO::InsertToFileDCX, FileName);
    return;
  }
  // The writer rebuilds the file: it does so on a copy.
  ChangeFileSafely(FileName, [&](const std::string& work) {
    vcl::TFileStream file(work, vcl::fmOpenReadWrite);
    SaveEngine(&file, std::string(), TSaveFormat{iftDCX, false, {}, {}},
               [&](vcl::TStream& s, TProgressRec& progress) { WriteDCXStream(s, fBLBitmap, Params(), progress); });
    return 0;
  });
}

}  // namespace bl
