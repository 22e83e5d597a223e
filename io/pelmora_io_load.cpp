// The loading half of TPelmoraIO: the file, stream and buffer roads, the
// per-format loads and the pattern they share.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "bitmap/bitmap.h"
#include "bitmap/mask.h"
#include "formats/codecs/jpeg.h"
#include "formats/codecs/jpeg2000.h"
#include "formats/codecs/png.h"
#include "formats/codecs/tiff.h"
#include "formats/codecs/wic.h"
#include "formats/raster/bmp.h"
#include "formats/raster/camera_raw.h"
#include "formats/raster/dicom.h"
#include "formats/raster/gif.h"
#include "formats/raster/gif_blocks.h"
#include "formats/raster/ico.h"
#include "formats/raster/pcx.h"
#include "formats/raster/pnm.h"
#include "formats/raster/raw_pixels.h"
#include "formats/raster/tga.h"
#include "foundation/colors.h"
#include "foundation/defs.h"
#include "foundation/file_kind.h"
#include "foundation/files.h"
#include "foundation/large_blocks.h"
#include "foundation/probe_io.h"
#include "foundation/progress.h"
#include "foundation/resource_extractor.h"
#include "foundation/settings.h"
#include "foundation/streams.h"
#include "io/component_header.h"
#include "io/format_detection.h"
#include "io/format_table.h"
#include "io/gif_compose.h"
#include "io/io_thread.h"
#include "io/multi_bitmap.h"
#include "io/pelmora_io.h"
#include "io/pelmora_io_internal.h"
#include "io/shell_thumbnail.h"
#include "io/url_download.h"
#include "params/buffered_streams.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/sysutils.h"

namespace bl {

using pelmora_io_internal::CopyMaskToAlpha;
using pelmora_io_internal::TFinishWorkGuard;

namespace {

// Restores AsyncMode when a dispatch ends, also by an exception. A
// dispatch that left it alone does not write it: a worker's dispatch runs
// while the caller's thread may read it.
class TAsyncModeGuard {
public:
  explicit TAsyncModeGuard(TPelmoraIO& IO) : fIO(IO), fSaved(IO.AsyncMode()) {}
  ~TAsyncModeGuard() {
    if (fIO.AsyncMode() != fSaved) fIO.SetAsyncMode(fSaved);
  }
  TAsyncModeGuard(const TAsyncModeGuard&) = delete;
  TAsyncModeGuard& operator=(const TAsyncModeGuard&) = delete;

private:
  TPelmoraIO& fIO;
  bool fSaved;
};

// Portable devices are reached through names of their own; this system
// has no portable-device access behind them.
bool IsDevicePath(const std::string& Name) {
  if (Name.rfind("WPD:", 0) == 0) return true;
  return Name.rfind("\\\\?\\", 0) == 0 && (Name.size() < 6 || Name[5] != ':');
}

// The name a type is looked up by: the archive a name points into, else
// the name.
std::string TypeSourceOf(const std::string& Name) {
  std::string archive = ArchiveFileOfName(Name);
  return archive.empty() ? Name : archive;
}

// Fast loading hands full-size JPEG and PNG to the imaging component, but
// only when the component has a decoder for the type: this platform's
// layer has none for either, and the library's own readers then load them.
bool WICFastLoads(bool WicFastLoading, TIOFileType Type, TIOParams& Params) {
  if (!WicFastLoading || !IsWICAvailable() || !((Type == 3 && Params.JPEG_Scale() == ioJPEG_FULLSIZE) || Type == 8))
    return false;
  TBLWICReader reader;
  TBLWICCodecDetails details;
  return reader.DecoderInfo(Type, details);
}


// Runs a reader that may hand back a transparency mask and makes the mask
// the bitmap's alpha channel; the mask is freed on every path.
template <class F>
void ReadWithMask(TBLBitmap& Bitmap, F&& Read) {
  TBLMask* mask = nullptr;
  try {
    Read(mask);
  } catch (...) {
    delete mask;
    throw;
  }
  if (mask != nullptr) {
    std::unique_ptr<TBLMask> owned(mask);
    CopyMaskToAlpha(*owned, Bitmap);
  }
}

std::string FileOfName(const std::string& FileName) {
  std::string file;
  int32_t index;
  SplitFrameName(FileName, file, index);
  return file;
}

}  // namespace

// ---- Entry points of the dispatch --------------------------------------------------

bool TPelmoraIO::LoadRefused(TBLFailureKind Kind, std::string Text) {
  Fail(Kind, std::move(Text));
  FinishWork(blftAborted);
  return false;
}

bool TPelmoraIO::LoadFromFile(const std::string& FileName, bool bCheckUnknown) {
  // The flag is the outcome of the work running now: a load queued
  // behind it leaves the flag to it.
  if (!QueuesBehindWork()) SetAborting(true);
  std::string name;
  int32_t index;
  if (SplitFrameName(FileName, name, index)) Params().SetImageIndex(index);
  // The frame index is set; the address is downloaded without it.
  if (GetURLKind(name) != 0) return LoadFromURL(name);
  if (IsDevicePath(name)) return LoadRefused(blfkNotSupported, "a device, not a file");
  if (IsPipeOrDevice(TypeSourceOf(name))) return LoadRefused(blfkIOError, kPipeOrDeviceReason);

  const TIOFileType byName =
      vcl::SameText(vcl::ExtractFileExt(name), ".avi") ? iftAVI : FileTypeOfFileName(TypeSourceOf(name));
  TIOFileType byContent = 0;
  if (byName == 0 && bCheckUnknown) byContent = DetectFileType(TypeSourceOf(name), 0);
  if (byName == 0 && byContent == 0) return LoadRefused(blfkNotThisFormat, "no reader knows its content");
  {
    TAsyncModeGuard asyncMode(*this);
    UseViewAsyncMode();
    if (AsyncRuleQueues()) {
      // The retry by content needs the first try's outcome: the whole
      // dispatch goes to one worker, which runs it as a caller would.
      TBLIOThread::CreateLoadFileCheckRetBool(
          this, static_cast<TBLIOMethodType_LoadFileCheckRetBool>(&TPelmoraIO::LoadFromFile), FileName,
          bCheckUnknown);
      return true;
    }
  }
  bool result = false;
  if (byName != 0) result = LoadFromFile(FileName, byName);
  if (!result && bCheckUnknown) {
    if (byName != 0) byContent = DetectFileType(TypeSourceOf(name), 0);
    if (byContent != 0 && byContent != byName) result = LoadFromFile(FileName, byContent);
  }
  return result;
}

void TPelmoraIO::UseViewAsyncMode() {
  // A view that loads asynchronously has its loads queued, after what was
  // queued before. A worker runs its work here whatever the mode says.
  if (fPelmoraView != nullptr && fPelmoraView->IsImageView() && fPelmoraView->LoadingAsync() && !InWorkerThread()) {
    WaitThreads(false);
    SetAsyncMode(true);
  }
}

bool TPelmoraIO::LoadFromFileAuto(const std::string& FileName) {
  return LoadFromFile(FileName, DetectFileType(TypeSourceOf(FileOfName(FileName)), 2));
}

bool TPelmoraIO::LoadFromFileFormat(const std::string& FileName, TIOFileType FileFormat) {
  if (!QueuesBehindWork()) SetAborting(true);
  if (FileFormat == 0) return false;
  return LoadFromFile(FileName, FileFormat);
}

bool TPelmoraIO::LoadFromFile(const std::string& FileName, TIOFileType FileFormat) {
  if (fBLBitmap == nullptr && fPelmoraView == nullptr) return false;
  std::string name;
  int32_t index;
  if (SplitFrameName(FileName, name, index)) Params().SetImageIndex(index);
  // The frame index is set; the address is downloaded without it.
  if (GetURLKind(name) != 0) return LoadFromURL(name);
  if (IsDevicePath(name)) return LoadRefused(blfkNotSupported, "a device, not a file");
  if (name.empty()) return LoadRefused(blfkIOError, "no file name");
  if (IsPipeOrDevice(TypeSourceOf(name))) return LoadRefused(blfkIOError, kPipeOrDeviceReason);

  TIOFileType type = FileFormat != 0 ? FileFormat : DetectFileType(TypeSourceOf(name), 0);
  if (type == 0) return LoadRefused(blfkNotThisFormat, "no reader knows its content");
  if (type != iftBLN) SyncAttachedView(false);
  if (type == iftAVI) return LoadVideoFile(name, iftAVI);
  if (WICFastLoads(fWicFastLoading, type, Params()))
    return pelmora_io_internal::NoPictureFails(*this, [&] { return LoadFromFileWIC(name, type); });
  if (type == iftSVG) {
    if (FindFileFormatInfo(iftPlugInSVG) != nullptr)
      type = iftPlugInSVG;
    else if (FindFileFormatInfo(iftPlugInSVGAlt) != nullptr)
      type = iftPlugInSVGAlt;
  }
  TBLFileFormatInfo* entry = FindFileFormatInfo(type);
  // Media files have no registry row; their names say what they are.
  if (entry == nullptr) {
    if (const TIOFileType media = MediaTypeOfExtension(vcl::ExtractFileExt(name), false)) return LoadVideoFile(name, media);
  }
  // Archives have no registry row: the archive layer stands behind them.
  if (entry == nullptr && type != iftArchive) return LoadRefused(blfkNotSupported, "no reader for this file type");

  TAsyncModeGuard asyncMode(*this);
  UseViewAsyncMode();
  if (AsyncRuleQueues()) {
    // One worker for the whole load: the format's own load then runs on
    // it at once, and its answer (a count for TIFF and GIF) is no guess.
    TBLIOThread::CreateLoadSaveFileFTRetBool(
        this, static_cast<TBLIOMethodType_LoadSaveFileFTRetBool>(&TPelmoraIO::LoadFromFile), FileName, FileFormat);
    return true;
  }
  if (entry == nullptr || entry->InternalFormat) {
    bool handled = false;
    const bool result = LoadInternalFile(name, type, handled);
    if (handled) return result;
  }
  return LoadThroughRegistry(FileName, nullptr, FileFormat, entry);
}

bool TPelmoraIO::LoadInternalFile(const std::string& FileName, TIOFileType FileType, bool& Handled) {
  const TFormatRow* row = FindFormatRow(FileType);
  Handled = row != nullptr && row->LoadFile != nullptr;
  return Handled && row->LoadFile(*this, FileName, FileType);
}

bool TPelmoraIO::LoadFromStream(vcl::TStream& Stream, TIOFileType FileFormat) {
  TIOFileType type = FileFormat;
  if (type == 0) type = DetectStreamFileType(Stream);
  if (type == 0) return LoadRefused(blfkNotThisFormat, "no reader knows its content");
  if (type != iftBLN) SyncAttachedView(false);
  if (WICFastLoads(fWicFastLoading, type, Params()))
    return pelmora_io_internal::NoPictureFails(*this, [&] { return LoadFromStreamWIC(Stream, type); });
  TBLFileFormatInfo* entry = FindFileFormatInfo(type);
  if (entry == nullptr && type != iftArchive) return LoadRefused(blfkNotSupported, "no reader for this file type");
  if (AsyncRuleQueues()) {
    // One worker for the whole load, as on the file road.
    TBLIOThread::CreateLoadSaveStreamFTRetBool(
        this, static_cast<TBLIOMethodType_LoadSaveStreamFTRetBool>(&TPelmoraIO::LoadFromStream), Stream, FileFormat);
    return true;
  }
  if (entry == nullptr || entry->InternalFormat) {
    bool handled = false;
    const bool result = LoadInternalStream(Stream, type, handled);
    if (handled) return result;
  }
  return LoadThroughRegistry(std::string(), &Stream, FileFormat, entry);
}

bool TPelmoraIO::LoadFromStreamFormat(vcl::TStream& Stream, TIOFileType FileFormat) {
  return LoadFromStream(Stream, FileFormat);
}

bool TPelmoraIO::LoadInternalStream(vcl::TStream& Stream, TIOFileType FileType, bool& Handled) {
  const TFormatRow* row = FindFormatRow(FileType);
  Handled = row != nullptr && row->LoadStream != nullptr;
  return Handled && row->LoadStream(*this, Stream, FileType);
}

bool TPelmoraIO::LoadThroughRegistry(const std::string& FileName, vcl::TStream* Stream, TIOFileType FileFormat,
                                     TBLFileFormatInfo* Entry) {
  SetAborting(true);
  Params().ResetInfo({});
  Params().SetFilename(std::string());
  Params().SetFileType(0);
  if (!Entry->ReadFunction) return LoadRefused(blfkNotSupported, "no reader for this file type");
  if (AsyncRuleQueues()) {
    // The work is queued: the caller hears success now and the outcome
    // through Aborting once the queue is empty.
    if (Stream != nullptr)
      TBLIOThread::CreateLoadSaveStreamFTRetBool(
          this, static_cast<TBLIOMethodType_LoadSaveStreamFTRetBool>(&TPelmoraIO::LoadFromStream), *Stream,
          FileFormat);
    else
      TBLIOThread::CreateLoadSaveFileFTRetBool(
          this, static_cast<TBLIOMethodType_LoadSaveFileFTRetBool>(&TPelmoraIO::LoadFromFile), FileName, FileFormat);
    return true;
  }
  TProgressRec progress;
  InitProgressRec(this, &fAborting, progress, fOnIntProgress);
  if (!ValidateBitmap(false, {}, false)) return LoadRefused();
  StartWork(blftBeforeLoad);
  TFinishWorkGuard finish(*this, blftAfterLoad);
  std::unique_ptr<vcl::TFileStream> file;
  const std::string name = Stream == nullptr ? FileOfName(FileName) : std::string();
  if (Stream == nullptr) file = std::make_unique<vcl::TFileStream>(name, vcl::fmOpenRead | vcl::fmShareDenyWrite);
  SetAborting(false);
  Params().SetFilename(name);
  Params().SetFileType(Entry->FileType);
  Entry->ReadFunction(Stream != nullptr ? *Stream : *file, fBLBitmap, Params(), progress, false);
  // Raw pixels (21) carry no resolution to adjust to.
  if (fAutoAdjustDPI && Entry->FileType != iftBMPRAW) AdjustDPI();
  Update();
  ClearModified(false);
  return !Aborting();
}

bool TPelmoraIO::LoadFromBuffer(const void* Buffer, int32_t BufferSize, TIOFileType Format) {
  if (Buffer == nullptr || BufferSize <= 0) {
    Fail(blfkCutShort, "an empty buffer");
    return false;
  }
  // The stream over the caller's memory lives only for this call.
  pelmora_io_internal::TSyncScope here(fSyncThread);
  TBLMemStream stream(Buffer, BufferSize);
  LoadFromStream(stream, Format);
  return !Aborting();
}

namespace {

// Resources hold bitmaps without file header and icons or cursors without
// directory; the readers know by IsResource. The bytes belong to the
// caller's extractor, so the buffer road (always synchronous) reads them.
bool LoadResourceBytes(TPelmoraIO& IO, const uint8_t* Data, int32_t Length, TIOFileType Format) {
  IO.Params().SetIsResource(true);
  try {
    IO.LoadFromBuffer(Data, Length, Format);
  } catch (...) {
    IO.Params().SetIsResource(false);
    throw;
  }
  IO.Params().SetIsResource(false);
  return !IO.Aborting();
}

}  // namespace

bool TPelmoraIO::LoadFromResource(const std::string& ModulePath, const std::string& ResourceType,
                                  const std::string& ResourceName, TIOFileType Format) {
  TBLResourceExtractor extractor(ModulePath);
  int32_t length = 0;
  const uint8_t* data = extractor.GetBuffer(ResourceType, ResourceName, length);
  return LoadResourceBytes(*this, data, length, Format);
}

bool TPelmoraIO::LoadFromResource(const std::string& ModulePath, TBLResourceType ResourceType,
                                  int32_t ResourceIndex, TIOFileType Format) {
  TBLResourceExtractor extractor(ModulePath);
  int32_t length = 0;
  const uint8_t* data = extractor.GetBuffer(ResourceType, ResourceIndex, length);
  return LoadResourceBytes(*this, data, length, Format);
}

bool TPelmoraIO::LoadFromURL(const std::string& URL) {
  if (AsyncRuleQueues()) {
    TBLIOThread::CreateLoadFromURLRetBool(this, &TPelmoraIO::LoadFromURL, URL);
    return true;
  }
  SetAborting(false);
  TDownloadBody stream;
  StartWork(blftBeforeLoad);
  std::string extension;
  bool downloaded = false;
  std::string reason;
  try {
    downloaded = DownloadURLToStreamWithSettings(URL, stream, extension, &fAborting, this, fOnIntProgress, &reason);
  } catch (...) {
    SetAborting(true);
    FinishWork(blftAborted);
    throw;
  }
  if (!downloaded) return LoadRefused(blfkIOError, "the download failed: " + reason);
  stream.SetPosition(0);
  TIOFileType type = DetectStreamFileType(stream);
  if (type == 0) type = FileTypeOfFileName(URL);
  // Bytes of no known type end here, once, as the stream road would end.
  if (type == 0) return LoadRefused(blfkNotThisFormat, "no reader knows its content");
  // The stream lives only for this call: the load runs here, never queued.
  pelmora_io_internal::TSyncScope here(fSyncThread);
  const bool result = LoadFromStream(stream, type);
  if (Aborting()) FinishWork(blftAborted);
  return result;
}

bool TPelmoraIO::LoadThumbnailFromExplorer(const std::string& FileName, int32_t DesiredWidth,
                                           int32_t DesiredHeight) {
  if (fBLBitmap == nullptr && fPelmoraView == nullptr) return false;
  SyncAttachedView(false);
  SetAborting(false);
  // The alpha stays: thumbnails often carry any colour under their
  // transparent pixels. A file without a thumbnail ends as every
  // load that cannot start does.
  if (FileName.empty() || !LoadShellThumbnail(FileName, fBLBitmap, DesiredWidth, DesiredHeight, true))
    return LoadRefused(blfkNotSupported, "no thumbnail of the file");
  StartWork(blftBeforeLoad);
  TFinishWorkGuard finish(*this, blftAfterLoad);
  Params().ResetInfo({});
  Params().SetFilename(FileName);
  TIOFileType type = DetectFileType(FileName, 0);
  // Videos have no reader here, yet their thumbnails name their kind.
  if (type == 0) type = MediaTypeOfExtension(vcl::ExtractFileExt(FileName), false);
  Params().SetFileType(type);
  Update();
  ClearModified(false);
  return !Aborting();
}

void TPelmoraIO::AdjustDPI() {
  if (!ValidateBitmap(false, {}, false)) return;
  EqualizeDPI(*fBLBitmap, Params(), fFilteredAdjustDPI);
}

// ---- The load pattern --------------------------------------------------------------

bool TPelmoraIO::LoadEngine(vcl::TStream& Stream, const std::string& FileName, TIOFileType FileType, bool Adjust,
                            const TFormatReader& Reader) {
  SetAborting(false);
  TProgressRec progress;
  InitProgressRec(this, &fAborting, progress, fOnIntProgress);
  if (!ValidateBitmap(false, {}, false)) return LoadRefused();
  StartWork(blftBeforeLoad);
  TFinishWorkGuard finish(*this, blftAfterLoad);
  Params().ResetInfo({});
  fBLBitmap->RemoveAlphaChannel(false, 0xFFFFFF);
  ReadWithMask(*fBLBitmap, [&](TBLMask*& Mask) { Reader(Stream, progress, Mask); });
  if (Adjust && fAutoAdjustDPI) AdjustDPI();
  Params().SetFilename(FileName);
  Params().SetFileType(FileType);
  Update();
  ClearModified(false);
  return !Aborting();
}

template <typename R>
R TPelmoraIO::LoadFileWith(const std::string& FileName, R (TPelmoraIO::*Engine)(vcl::TStream&, const std::string&)) {
  // Stays set when the file cannot be opened.
  SetAborting(true);
  vcl::TFileStream file(FileName, vcl::fmOpenRead | vcl::fmShareDenyWrite);
  return (this->*Engine)(file, FileName);
}

// Each format's file and stream load: the asynchronous rule, then the
// engine on the opened file or on the caller's stream.
#define BL_LOAD_PAIR(Format, Engine)                                                                   \
  bool TPelmoraIO::LoadFromFile##Format(const std::string& FileName) {                                 \
    SyncAttachedView(false);                                                                           \
    if (AsyncRuleQueues()) {                                                                           \
      TBLIOThread::CreateLoadSaveFileRetBool(this, &TPelmoraIO::LoadFromFile##Format, FileName);       \
      return true;                                                                                     \
    }                                                                                                  \
    return LoadFileWith(FileName, &TPelmoraIO::Engine);                                                \
  }                                                                                                    \
  bool TPelmoraIO::LoadFromStream##Format(vcl::TStream& Stream) {                                      \
    SyncAttachedView(false);                                                                           \
    if (AsyncRuleQueues()) {                                                                           \
      TBLIOThread::CreateLoadSaveStreamRetBool(this, &TPelmoraIO::LoadFromStream##Format, Stream);     \
      return true;                                                                                     \
    }                                                                                                  \
    return Engine(Stream, std::string());                                                              \
  }

BL_LOAD_PAIR(PCX, EnginePCX)
BL_LOAD_PAIR(DCX, EngineDCX)
BL_LOAD_PAIR(BMP, EngineBMP)
BL_LOAD_PAIR(ICO, EngineICO)
BL_LOAD_PAIR(CUR, EngineCUR)
BL_LOAD_PAIR(PNG, EnginePNG)
BL_LOAD_PAIR(TGA, EngineTGA)
BL_LOAD_PAIR(PXM, EnginePXM)
BL_LOAD_PAIR(JP2, EngineJP2)
BL_LOAD_PAIR(J2K, EngineJ2K)
BL_LOAD_PAIR(WBMP, EngineWBMP)
BL_LOAD_PAIR(RAW, EngineRAW)
BL_LOAD_PAIR(DICOM, EngineDICOM)
BL_LOAD_PAIR(PSD, EnginePSD)
BL_LOAD_PAIR(BMPRAW, EngineBMPRAW)
#undef BL_LOAD_PAIR

bool TPelmoraIO::LoadFromFileJpeg(const std::string& FileName) {
  SyncAttachedView(false);
  if (AsyncRuleQueues()) {
    TBLIOThread::CreateLoadSaveFileRetBool(this, &TPelmoraIO::LoadFromFileJpeg, FileName);
    return true;
  }
  SetAborting(true);
  vcl::TFileStream file(FileName, vcl::fmOpenRead | vcl::fmShareDenyWrite);
  // The decoder asks for many small pieces.
  TBLBufferedReadStream buffered(file, 65536, false);
  return EngineJpeg(buffered, FileName);
}

bool TPelmoraIO::LoadFromStreamJpeg(vcl::TStream& Stream) {
  SyncAttachedView(false);
  if (AsyncRuleQueues()) {
    TBLIOThread::CreateLoadSaveStreamRetBool(this, &TPelmoraIO::LoadFromStreamJpeg, Stream);
    return true;
  }
  return EngineJpeg(Stream, std::string());
}

int32_t TPelmoraIO::LoadFromFileTIFF(const std::string& FileName) {
  SyncAttachedView(false);
  if (AsyncRuleQueues()) {
    TBLIOThread::CreateLoadSaveFileRetInt(this, &TPelmoraIO::LoadFromFileTIFF, FileName);
    return -1;
  }
  return LoadFileWith(FileName, &TPelmoraIO::EngineTIFF);
}

int32_t TPelmoraIO::LoadFromStreamTIFF(vcl::TStream& Stream) {
  SyncAttachedView(false);
  if (AsyncRuleQueues()) {
    TBLIOThread::CreateLoadSaveStreamRetInt(this, &TPelmoraIO::LoadFromStreamTIFF, Stream);
    return -1;
  }
  return EngineTIFF(Stream, std::string());
}

int32_t TPelmoraIO::LoadFromFileGIF(const std::string& FileName) {
  SyncAttachedView(false);
  // The all-frames mode composes every frame of the file once into a
  // multi-image container; stepping through the animation then copies.
  if (fGIFFrameCaching == blfcAllFrames && fPelmoraView != nullptr && fPelmoraView->IsImageView())
    return LoadAllGIFFrames(FileName);
  fAllGifFrames.reset();
  if (AsyncRuleQueues()) {
    TBLIOThread::CreateLoadSaveFileRetInt(this, &TPelmoraIO::LoadFromFileGIF, FileName);
    return -1;
  }
  SetAborting(true);
  vcl::TFileStream file(FileName, vcl::fmOpenRead | vcl::fmShareDenyWrite);
  // The block walk reads a length byte per sub-block.
  TBLBufferedReadStream buffered(file, 65536, false);
  return DoLoadGIF(buffered, FileName);
}

int32_t TPelmoraIO::LoadFromStreamGIF(vcl::TStream& Stream) {
  SyncAttachedView(false);
  fAllGifFrames.reset();
  if (AsyncRuleQueues()) {
    TBLIOThread::CreateLoadSaveStreamRetInt(this, &TPelmoraIO::LoadFromStreamGIF, Stream);
    return -1;
  }
  const int32_t count = DoLoadGIF(Stream, std::string());
  return Aborting() ? -1 : count;
}

int32_t TPelmoraIO::LoadAllGIFFrames(const std::string& FileName) {
  SetAborting(false);
  StartWork(blftBeforeLoad);
  TFinishWorkGuard finish(*this, blftAfterLoad);
  if (FileName != Params().Filename()) fAllGifFrames.reset();
  if (fAllGifFrames == nullptr) {
    auto frames = std::make_shared<TBLMultiBitmap>();
    frames->Read(FileName, nullptr, false, false);
    fAllGifFrames = std::move(frames);
  }
  const int32_t count = fAllGifFrames->Count();
  if (count <= 0) {
    SetAborting(true);
  } else {
    const int32_t index = Params().GIF_ImageIndex();
    fAllGifFrames->CopyToBLBitmap(index, *fBLBitmap);
    Params().Assign(fAllGifFrames->Params(index));
  }
  Update();
  ClearModified(false);
  return count;
}

int32_t TPelmoraIO::DoLoadGIF(vcl::TStream& Stream, const std::string& FileName) {
  SetAborting(false);
  TProgressRec progress;
  InitProgressRec(this, &fAborting, progress, fOnIntProgress);
  if (!ValidateBitmap(false, {}, false)) {
    LoadRefused();
    return 0;
  }
  StartWork(blftBeforeLoad);
  TFinishWorkGuard finish(*this, blftAfterLoad);
  Params().ResetInfo({});
  fBLBitmap->RemoveAlphaChannel(false, 0xFFFFFF);

  int32_t count = 0;
  if (Params().GIF_RAWLoad()) {
    // The frame alone; its position stays in GIF_XPos and GIF_YPos.
    ReadWithMask(*fBLBitmap,
                 [&](TBLMask*& Mask) { ReadGIFStream(Stream, fBLBitmap, count, false, Mask, false, progress, Params()); });
  } else {
    count = ComposeGIF(Stream, FileName, progress);
  }

  if (fAutoAdjustDPI) AdjustDPI();
  SetBackground(RGBToColor(Params().GIF_FlagTranspColor() ? Params().GIF_TranspColor() : Params().GIF_Background()));
  Params().SetFileType(iftGIF);
  Params().SetFilename(FileName);
  Update();
  ClearModified(false);
  return count;
}

int32_t TPelmoraIO::ComposeGIF(vcl::TStream& Stream, const std::string& FileName, TProgressRec& Progress) {
  const int64_t start = Stream.Position();
  const int64_t fileSize = Stream.Size() - start;
  const int32_t target = Params().GIF_ImageIndex();
  const bool native = Params().NativePixelFormat();
  const bool cacheActive = fGIFFrameCaching == blfcAlways || (fGIFFrameCaching == blfcAuto && fSeeking);
  std::shared_ptr<TGIFFrameCache> cache = std::move(fGifCache);
  fGifCache.reset();
  if (!cacheActive || FileName.empty() || cache == nullptr || cache->FileName != FileName ||
      cache->FileSize != fileSize || cache->NativePixelFormat != native || cache->State.Index < 0 ||
      (cache->State.Index != target && cache->State.Index != target - 1))
    cache.reset();
  // The frame after the kept one needs no walk over the whole file: the
  // count and comments are known, and the walk goes on where it stopped.
  const bool continuing = cache != nullptr && cache->State.Index == target - 1 && target < cache->FrameCount;

  int32_t count = 0;
  TGIFFrameReader reader(Stream);
  if (continuing) {
    if (!reader.Open()) {
      SetAborting(true);
      return 0;
    }
    SetGIFScreenParams(reader.Screen(), Params());
    Params().GIF_Comments()->Clear();
    for (const std::string& line : cache->Comments) Params().GIF_Comments()->Add(line);
    count = cache->FrameCount;
    Params().SetImageCount(count);
  } else {
    // The parameters, comments and frame count exactly as a read of the
    // target frame alone leaves them; a target past the last frame fails
    // here.
    TProgressRec quiet;
    InitSilentProgressRecP(&fAborting, false, quiet);
    TBLMask* none = nullptr;
    ReadGIFStream(Stream, nullptr, count, true, none, true, quiet, Params());
    delete none;
    if (Aborting() || count < 1) return count;
    Stream.SetPosition(start);
    if (!reader.Open()) {
      SetAborting(true);
      return count;
    }
    if (cache != nullptr && cache->FrameCount != count) cache.reset();
  }

  if (count == 1) {
    // A still picture is the frame as read, at its own size.
    if (!reader.NextFrame()) {
      SetAborting(true);
      return count;
    }
    TBLMask* mask = nullptr;
    const bool read = reader.ReadFrame(fBLBitmap, mask, false, false, Params(), Progress);
    std::unique_ptr<TBLMask> owned(mask);
    if (!read) SetAborting(true);
    if (read && owned != nullptr) CopyMaskToAlpha(*owned, *fBLBitmap);
    return count;
  }

  TGIFComposition state;
  int64_t nextBlock = 0;
  int32_t firstFrame = 0;
  if (cache != nullptr) {
    state = std::move(cache->State);
    nextBlock = cache->NextBlock;
    firstFrame = state.Index + 1;
    // Frame Index's disposal stays pending: it is applied before the next
    // frame only, never to the kept picture itself.
    if (firstFrame <= target) Stream.SetPosition(nextBlock);
  }
  std::vector<std::string> comments;
  const vcl::TStringList& lines = *Params().GIF_Comments();
  for (int32_t i = 0; i < lines.Count(); ++i) comments.push_back(lines.Strings(i));
  cache.reset();

  TGIFFramePlacement placement;
  // The screen's own background: a file without a global table has none,
  // and the parameters may still hold an earlier file's.
  const TGIFScreen& screen = reader.Screen();
  placement.Background = screen.HasGlobalTable ? screen.GlobalTable[screen.BackgroundIndex] : TRGB{};
  placement.ScreenWidth = screen.Width;
  placement.ScreenHeight = screen.Height;
  // A canvas is filled from the frames' data; a logical screen the whole
  // file could not fill is not allocated whole, only as far as frames reach.
  placement.DataBytes = fileSize;
  placement.BoundToFrames = !ImageSizeBacked(placement.ScreenWidth, placement.ScreenHeight, bl24RGB,
                                             fileSize, int64_t{2731} * 3);

  TProgressRec frameProgress;
  if (target < 1)
    frameProgress = Progress;
  else
    InitSilentProgressRecP(&fAborting, false, frameProgress);

  for (int32_t a = firstFrame; a <= target; ++a) {
    if (!reader.NextFrame()) {
      SetAborting(true);
      break;
    }
    std::unique_ptr<TBLBitmap> frame = NewMemoryBitmap();
    const TGIFImageDescriptor& descriptor = reader.Descriptor();
    if (a < target && (descriptor.Width == 0 || descriptor.Height == 0)) {
      // An empty frame on the way draws nothing; its disposal still counts.
      reader.SkipFrame();
      placement.X = descriptor.Left;
      placement.Y = descriptor.Top;
      const uint8_t disposal = reader.Control().Disposal();
      placement.Action = disposal <= 3 ? static_cast<TBLGIFAction>(disposal) : ioGIF_None;
      placement.Transparent = reader.Control().Transparent();
      ComposeGIFFrame(state, *frame, nullptr, a, placement);
      continue;
    }
    TBLMask* mask = nullptr;
    const bool read = reader.ReadFrame(frame.get(), mask, false, false, Params(), frameProgress);
    std::unique_ptr<TBLMask> owned(mask);
    if (!read || Aborting()) {
      SetAborting(true);
      break;
    }
    placement.X = Params().GIF_XPos();
    placement.Y = Params().GIF_YPos();
    placement.Action = Params().GIF_Action();
    placement.Transparent = Params().GIF_FlagTranspColor();
    if (!ComposeGIFFrame(state, *frame, owned.get(), a, placement)) {
      SetAborting(true);
      break;
    }
    bl::DoProgress(Progress, static_cast<int32_t>(a * (100.0 / count)));
    if (a == target) nextBlock = Stream.Position();
  }

  // The bitmap gets a copy in the frames' own format; the composite stays
  // bl24RGB for the frames after it.
  if (state.Canvas != nullptr && !state.Canvas->IsEmpty()) {
    fBLBitmap->Assign(state.Canvas.get());
    if (state.MaxFormat != blNull && state.MaxFormat != bl24RGB) fBLBitmap->SetPixelFormat(state.MaxFormat);
  }
  // The composite is a whole-screen image.
  Params().SetGIF_Action(ioGIF_DrawBackground);
  Params().SetGIF_XPos(0);
  Params().SetGIF_YPos(0);
  Params().SetImageIndex(target);

  // Only a composite of the target frame is worth keeping: one cut short
  // by bad data would be handed out as if it were whole.
  if (cacheActive && !FileName.empty() && !Aborting() && state.Index == target) {
    auto kept = std::make_shared<TGIFFrameCache>();
    kept->FileName = FileName;
    kept->FileSize = fileSize;
    kept->FrameCount = count;
    kept->NativePixelFormat = native;
    kept->NextBlock = nextBlock;
    kept->Comments = std::move(comments);
    kept->State = std::move(state);
    fGifCache = std::move(kept);
  }
  return count;
}

// ---- Per-format engines -------------------------------------------------------------

int32_t TPelmoraIO::EngineTIFF(vcl::TStream& Stream, const std::string& FileName) {
  int32_t count = 0;
  TBLComponentHeader header;
  LoadEngine(Stream, FileName, 1, true, [&](vcl::TStream& s, TProgressRec& progress, TBLMask*& mask) {
    const bool withHeader = FileName.empty() && fStreamHeaders;
    if (withHeader && (!ReadComponentHeader(s, header) || header.Magic != "TIFF")) {
      bl::Fail(progress, blfkNotThisFormat, "the stream's block is not a TIFF block");
      return;
    }
    TBLGlobalSettings* settings = BLGlobalSettings();
    {
      TBLBufferedReadStream buffered(s, 8192, settings != nullptr && settings->UseRelativeStreams());
      ReadTIFFStream(fBLBitmap, buffered, count, Params(), progress, false, mask, /*TranslateBase*/ !withHeader,
                     /*IgnoreAlpha*/ false, /*IsExifThumb*/ false, /*IsEXIFData*/ false, nullptr);
    }
    if (Params().TIFF_Compression() == ioTIFF_UNKNOWN) bl::Fail(progress, blfkNotSupported, "unknown TIFF compression");
    // A page past the last one reads nothing: the reader only counts.
    if (Params().TIFF_ImageIndex() >= count)
      bl::Fail(progress, blfkNotSupported,
               "no page " + std::to_string(Params().TIFF_ImageIndex() + 1) + " among " + std::to_string(count) +
                   " pages");
    if (withHeader) s.SetPosition(header.DataStart + header.Length);
  });
  return Aborting() ? -1 : count;
}

bool TPelmoraIO::EngineJpeg(vcl::TStream& Stream, const std::string& FileName) {
  return LoadEngine(Stream, FileName, 3, true, [&](vcl::TStream& s, TProgressRec& progress, TBLMask*&) {
    TBLComponentHeader header;
    bool withHeader = false;
    if (FileName.empty() && fStreamHeaders) {
      const int64_t start = s.Position();
      withHeader = ReadComponentHeader(s, header) && header.Magic == "JFIF";
      // Data without the header is read from where it starts.
      if (!withHeader) s.SetPosition(start);
    }
    ReadJPEGStream(s, nullptr, fBLBitmap, Params(), progress, false, /*RawColor*/ false, /*ReadMetadata*/ true,
                   /*InvertCMYK*/ false, /*ApplyICC*/ true, /*ReadICC*/ true, -1, Params().NativePixelFormat());
    if (Params().DpiX() == 1 && Params().DpiY() == 1) {
      // Only an aspect ratio in the file: the resolution comes from EXIF.
      const double f = Params().EXIF_ResolutionUnit() == 3 ? 2.54 : 1.0;
      Params().SetDpiX(static_cast<int32_t>(Params().EXIF_XResolution() * f));
      Params().SetDpiY(static_cast<int32_t>(Params().EXIF_YResolution() * f));
    }
    Params().UpdateDpi(dpiCheckValidity);
    if (withHeader) s.SetPosition(header.DataStart + header.Length);
  });
}

bool TPelmoraIO::EnginePCX(vcl::TStream& Stream, const std::string& FileName) {
  return LoadEngine(Stream, FileName, 4, true, [&](vcl::TStream& s, TProgressRec& progress, TBLMask*&) {
    const int64_t start = s.Position();
    // What the data may span: the rest of the stream, not its whole size.
    int64_t length = s.Size() - start;
    TBLComponentHeader header;
    bool pcx2 = false;
    if (FileName.empty() && fStreamHeaders) {
      if (!ReadComponentHeader(s, header, /*CheckLength*/ false) || header.Raw.compare(0, 3, "PCX") != 0) {
        SetAborting(true);
        return;
      }
      pcx2 = header.Magic == "PCX2";
      if (pcx2) {
        if (!header.LengthFits) {
          SetAborting(true);
          return;
        }
        length = header.Length;
      } else {
        // The older header was the magic alone.
        s.SetPosition(start + 4);
        length = s.Size() - (start + 4);
      }
    }
    ReadPCXStream(s, fBLBitmap, Params(), false, progress, length);
    if (pcx2) s.SetPosition(header.DataStart + header.Length);
  });
}

bool TPelmoraIO::EngineDCX(vcl::TStream& Stream, const std::string& FileName) {
  return LoadEngine(Stream, FileName, 19, true, [&](vcl::TStream& s, TProgressRec& progress, TBLMask*&) {
    ReadDCXStream(s, fBLBitmap, Params(), false, progress);
  });
}

bool TPelmoraIO::EngineBMP(vcl::TStream& Stream, const std::string& FileName) {
  return LoadEngine(Stream, FileName, 5, true, [&](vcl::TStream& s, TProgressRec& progress, TBLMask*& mask) {
    ReadBMPStream(s, fBLBitmap, s.Size() - s.Position(), Params(), progress, false, /*NoFileHeader*/ false, mask,
                  /*IgnoreAlpha*/ false);
    if (mask != nullptr) Params().SetBMP_HandleTransparency(true);
  });
}

bool TPelmoraIO::EngineICO(vcl::TStream& Stream, const std::string& FileName) {
  return LoadEngine(Stream, FileName, 6, true, [&](vcl::TStream& s, TProgressRec& progress, TBLMask*& mask) {
    ReadICOStream(s, fBLBitmap, Params(), 0, false, mask, progress, /*LastFlag*/ false);
  });
}

bool TPelmoraIO::EngineCUR(vcl::TStream& Stream, const std::string& FileName) {
  return LoadEngine(Stream, FileName, 7, true, [&](vcl::TStream& s, TProgressRec& progress, TBLMask*& mask) {
    ReadCURStream(s, fBLBitmap, Params(), false, mask, progress, /*LastFlag*/ false);
  });
}

bool TPelmoraIO::EnginePNG(vcl::TStream& Stream, const std::string& FileName) {
  return LoadEngine(Stream, FileName, 8, true, [&](vcl::TStream& s, TProgressRec& progress, TBLMask*&) {
    Params().SetPNG_Background(ColorToTRGB(Background()));
    ReadPNGStream(s, fBLBitmap, Params(), false, progress);
    Params().UpdateDpi(dpiCheckValidity);
    SetBackground(RGBToColor(Params().PNG_Background()));
  });
}

bool TPelmoraIO::EngineTGA(vcl::TStream& Stream, const std::string& FileName) {
  return LoadEngine(Stream, FileName, 11, true, [&](vcl::TStream& s, TProgressRec& progress, TBLMask*& mask) {
    ReadTGAStream(s, fBLBitmap, Params(), false, mask, /*FromParamsRead*/ false, progress);
  });
}

bool TPelmoraIO::EnginePXM(vcl::TStream& Stream, const std::string& FileName) {
  return LoadEngine(Stream, FileName, 12, true, [&](vcl::TStream& s, TProgressRec& progress, TBLMask*&) {
    ReadPXMStream(s, fBLBitmap, Params(), progress, false);
  });
}

bool TPelmoraIO::EngineJ2000(vcl::TStream& Stream, const std::string& FileName, TIOFileType FileType) {
  return LoadEngine(Stream, FileName, FileType, true, [&](vcl::TStream& s, TProgressRec& progress, TBLMask*&) {
    ReadJ2000Stream(s, fBLBitmap, Params(), false, progress);
    Params().UpdateDpi(dpiCheckValidity);
  });
}

bool TPelmoraIO::EngineWBMP(vcl::TStream& Stream, const std::string& FileName) {
  return LoadEngine(Stream, FileName, 16, false, [&](vcl::TStream& s, TProgressRec& progress, TBLMask*&) {
    ReadWBMPStream(s, fBLBitmap, Params(), progress, false);
  });
}

// A raw file the engine cannot develop (damaged or unknown raw data) is
// shown as its embedded preview when RAW_FallbackToEmbeddedJpeg allows,
// the preview then being asked for as RAW_GetEmbeddedJpeg would.
bool TPelmoraIO::EngineRAW(vcl::TStream& Stream, const std::string& FileName) {
  return LoadEngine(Stream, FileName, 20, true, [&](vcl::TStream& s, TProgressRec& progress, TBLMask*&) {
    TIOParams& p = Params();
    const int64_t start = s.Position();
    ReadRAWStream(s, fBLBitmap, p, false, progress);
    TBLGlobalSettings* settings = BLGlobalSettings();
    const TBLImagingEngine engine = settings != nullptr ? settings->ActiveCameraRawEngine(false) : blenNone;
    if (Aborting() && p.RAW_FallbackToEmbeddedJpeg() && (engine == blenDLL || engine == blenWIC) &&
        !p.RAW_GetExifThumbnail() && !p.RAW_GetEmbeddedJpeg()) {
      {
        // The request is this load's own: the parameters keep none of it.
        struct TPreviewRequest {
          TIOParams& P;
          ~TPreviewRequest() { P.SetRAW_GetEmbeddedJpeg(false); }
        } request{p};
        p.SetRAW_GetEmbeddedJpeg(true);
        s.SetPosition(start);
        SetAborting(false);
        ReadRAWStream(s, fBLBitmap, p, false, progress);
      }
      if (fBLBitmap->Width() < p.RAW_EmbeddedJpegMinWidth() && fBLBitmap->Height() < p.RAW_EmbeddedJpegMinHeight())
        SetAborting(true);
      // The image is the preview: its size, not the raw image's it stands in for.
      if (!Aborting()) {
        p.SetWidth(fBLBitmap->Width());
        p.SetHeight(fBLBitmap->Height());
      }
    }
    p.UpdateDpi(dpiCheckValidity);
  });
}

// The bitmap stays as the caller set it up: the data has no header to
// size it, and no resolution.
bool TPelmoraIO::EngineBMPRAW(vcl::TStream& Stream, const std::string& FileName) {
  return LoadEngine(Stream, FileName, 21, false, [&](vcl::TStream& s, TProgressRec& progress, TBLMask*&) {
    ReadBMPRAWStream(s, fBLBitmap, Params(), progress);
  });
}

bool TPelmoraIO::EngineDICOM(vcl::TStream& Stream, const std::string& FileName) {
  return LoadEngine(Stream, FileName, 28, false, [&](vcl::TStream& s, TProgressRec& progress, TBLMask*&) {
    ReadDICOMStream(s, Params(), fBLBitmap, false, progress);
  });
}

namespace pelmora_io_internal {

void CopyMaskToAlpha(TBLMask& Mask, TBLBitmap& Bitmap) {
  const int32_t w = Bitmap.Width(), h = Bitmap.Height();
  if (Mask.Width() != w || Mask.Height() != h || w < 1 || h < 1) return;
  if (Mask.BitsPerPixel() != 1 && Mask.BitsPerPixel() != 8) return;
  // Every pixel of a new channel is written below: it is not filled first,
  // so that its pages come in only as the mask's go.
  if (Bitmap.AlphaChannelOpt() == nullptr)
    Bitmap.ReplaceAlphaChannel(TBLBitmap::CreateAsAlphaChannel(w, h, Bitmap.Location(), /*Opaque*/ false));
  TBLBitmap* alpha = Bitmap.AlphaChannel();
  // The mask's rows run bottom-up: the rows copied so far are the end of
  // its block, given back every quarter megabyte.
  const int64_t maskRow = Mask.RowLen();
  const auto releaseRows = static_cast<int32_t>(std::max<int64_t>(1, (int64_t{256} << 10) / std::max<int64_t>(1, maskRow)));
  const void* kept = Mask.GetScanline(0) + maskRow;
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* src = Mask.GetScanline(y);
    if (y % releaseRows == 0 && y > 0) kept = ReleasePagesWithin(Mask.GetScanline(y - 1), kept);
    auto* dst = static_cast<uint8_t*>(alpha->GetScanline(y));
    if (Mask.BitsPerPixel() == 8) {
      std::memcpy(dst, src, static_cast<size_t>(w));
    } else {
      for (int32_t x = 0; x < w; ++x) dst[x] = (src[x >> 3] & (0x80 >> (x & 7))) != 0 ? 255 : 0;
    }
  }
  alpha->SyncFull();
}

}  // namespace pelmora_io_internal

}  // namespace bl
