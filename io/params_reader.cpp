#include "io/params_reader.h"

#include <exception>
#include <map>
#include <memory>

#include "bitmap/bitmap.h"
#include "foundation/file_kind.h"
#include "foundation/files.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "foundation/streams.h"
#include "io/format_detection.h"
#include "io/format_table.h"
#include "io/pelmora_io.h"
#include "io/pelmora_io_internal.h"
#include "params/buffered_streams.h"
#include "params/image_params.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/sysutils.h"

namespace bl {

namespace {

// The formats' readers, from their rows. The archive reader of the
// dispatcher is not built yet: that type stays unset. WebP goes through the
// component's own engine choice (ParamsFromStreamWebP) unless a reader is
// set for it.
std::map<TIOFileType, TBLParamsReader> DefaultReaders() {
  std::map<TIOFileType, TBLParamsReader> r;
  for (const TFormatRow& row : FormatRows())
    if (row.ParamsBuiltIn && row.Params) r[row.Type] = row.Params;
  return r;
}

std::map<TIOFileType, TBLParamsReader>& Readers() {
  static std::map<TIOFileType, TBLParamsReader> readers = DefaultReaders();
  return readers;
}

bool PDFEngineAvailable() {
  TBLGlobalSettings* settings = BLGlobalSettings();
  return settings != nullptr && settings->PlugInAvailable({blpiPDFium}, false);
}

}  // namespace

bool IsBuiltInParamsType(TIOFileType FileType) {
  const TFormatRow* row = FindFormatRow(FileType);
  return row != nullptr && row->ParamsBuiltIn;
}

TBLParamsReader ParamsReaderOf(TIOFileType FileType) {
  auto it = Readers().find(FileType);
  return it == Readers().end() ? TBLParamsReader() : it->second;
}

void SetParamsReader(TIOFileType FileType, TBLParamsReader Reader) {
  if (IsBuiltInParamsType(FileType)) Readers()[FileType] = std::move(Reader);
}

void ResetParamsReaders() { Readers() = DefaultReaders(); }

std::string MissingPlugInMessage() {
  return vcl::Format("A required library file (libraw.so.20) was not found, or is outdated (Version expected: %s)",
                     {std::string("8.1.6.0")});
}

// ---- The engine ------------------------------------------------------------------

bool TPelmoraIO::ParamsFromFile(const std::string& FileName, TIOFileType Format) {
  return ReadParams(FileName, nullptr, true, Format);
}

bool TPelmoraIO::ParamsFromFile(const std::string& FileName, bool bUseExtension) {
  TIOFileType type = 0;
  if (bUseExtension) {
    std::string file;
    int32_t index;
    SplitFrameName(FileName, file, index);
    type = FileTypeOfFileName(file);
  }
  return ReadParams(FileName, nullptr, true, type);
}

bool TPelmoraIO::ParamsFromStream(vcl::TStream& Stream, TIOFileType Format) {
  return ReadParams(std::string(), &Stream, true, Format);
}

bool TPelmoraIO::ParamsFromBuffer(const void* Buffer, int32_t BufferSize, TIOFileType Format) {
  if (Buffer == nullptr || BufferSize <= 0) {
    SetAborting(true);
    return false;
  }
  TBLMemStream stream(Buffer, BufferSize);
  return ParamsFromStream(stream, Format);
}

bool TPelmoraIO::ReadParams(const std::string& FileName, vcl::TStream* Stream, bool Notify, TIOFileType FileType) {
  const bool fromFile = Stream == nullptr;
  // The work phases pair on every road, failed ones too.
  if (Notify) StartWork(blftBeforeOther);

  std::string fileName = FileName;
  bool refused = false, pipeOrDevice = false;
  if (fromFile) {
    int32_t frame;
    if (GetURLKind(FileName) != 0 || IsArchiveEntryName(FileName)) {
      // Downloads and archive entries come with their own readers; until
      // then such a name is refused like content nobody knows.
      refused = true;
    } else if (SplitFrameName(FileName, fileName, frame)) {
      Params().SetImageIndex(frame);
    }
    pipeOrDevice = !refused && IsPipeOrDevice(fileName);
    refused = refused || pipeOrDevice;
  }
  // A file is opened once, for the detection and the reader: the shell
  // reads parameters on every selection change.
  std::unique_ptr<vcl::TFileStream> file;
  std::unique_ptr<TBLBufferedReadStream> buffered;
  TBLGlobalSettings* settings = BLGlobalSettings();
  const bool relative = settings != nullptr && settings->UseRelativeStreams();
  if (!refused && fromFile) {
    try {
      file = std::make_unique<vcl::TFileStream>(fileName, vcl::fmOpenRead | vcl::fmShareDenyWrite);
      buffered = std::make_unique<TBLBufferedReadStream>(*file, ParamsReadBufferSize, relative);
    } catch (...) {
      // Unreadable: the extension alone may still name the type, and the
      // read then fails on opening.
      buffered.reset();
      file.reset();
    }
  }
  if (refused) {
    FileType = 0;
  } else if (FileType == 0) {
    // Detection raises nothing: what it cannot read matches no format.
    if (!fromFile)
      FileType = DetectStreamFileType(*Stream);
    else if (buffered)
      FileType = DetectFileType(fileName, *buffered, 2);
    else
      FileType = DetectFileType(fileName, 2);
    // Media files other than AVI have no probe: their names say what they
    // are, as for the loads.
    if (FileType == 0 && fromFile) FileType = MediaTypeOfExtension(vcl::ExtractFileExt(fileName), false);
  }
  if (FileType == 0) {
    Params().SetFileType(0);
    // Set before FinishWork, so that its listeners see the failure.
    if (pipeOrDevice) Fail(blfkIOError, kPipeOrDeviceReason);
    SetAborting(true);
    if (Notify) FinishWork(blftAborted);
    return false;
  }

  bool result = false;
  std::exception_ptr passOn;
  try {
    Params().SetFileType(FileType);
    Params().ResetInfo({});
    // A file that cannot be opened leaves the read failed.
    SetAborting(true);
    TProgressRec progress;
    InitSilentProgressRecP(&fAborting, false, progress);
    if (fromFile && !file) file = std::make_unique<vcl::TFileStream>(fileName, vcl::fmOpenRead | vcl::fmShareDenyWrite);
    if (!buffered)
      buffered = std::make_unique<TBLBufferedReadStream>(fromFile ? *file : *Stream, ParamsReadBufferSize, relative);
    SetAborting(false);

    result = true;
    if (IsBuiltInParamsType(FileType)) {
      TBLParamsReader reader = ParamsReaderOf(FileType);
      if (FileType == iftPDF && !PDFEngineAvailable()) {
        SetAborting(true);
      } else if (FileType == iftWebP && !reader) {
        ParamsFromStreamWebP(*buffered);
      } else if (FileType == iftArchive && !reader) {
        // The archive's entry count; the file by its name, a stream as given.
        DoLoadArchive(fromFile ? nullptr : buffered.get(), fromFile ? fileName : std::string(), true, std::string(),
                      -1);
      } else if (!reader) {
        // The format's reader is not built: nothing was read.
        SetAborting(true);
      } else {
        reader(TBLParamsReadArgs{*buffered, BLBitmap(), Params(), progress, fromFile ? fileName : std::string(),
                                 fParamsHeaderOnly});
      }
    } else {
      TBLFileFormatInfo* entry = FindFileFormatInfo(FileType);
      if (entry == nullptr || !entry->ReadFunction) {
        // No reader for the type: False, with the type kept.
        result = false;
      } else {
        entry->ReadFunction(*buffered, BLBitmap(), Params(), progress, true);
      }
    }
  } catch (const std::exception& e) {
    if (e.what() == MissingPlugInMessage()) passOn = std::current_exception();
    Params().SetFileType(0);
    SetAborting(true);
    result = false;
  } catch (...) {
    Params().SetFileType(0);
    SetAborting(true);
    result = false;
  }

  if (Aborting()) {
    Params().SetFileType(0);
    result = false;
  }
  if (fromFile) Params().SetFilename(fileName);
  Params().UpdateDpi(dpiCheckValidity);
  // The buffered stream first: it leaves the underlying stream after the
  // last byte it delivered.
  buffered.reset();
  file.reset();
  if (Notify) FinishWork(blftAfterOther);
  if (passOn) std::rethrow_exception(passOn);
  return result;
}

}  // namespace bl
