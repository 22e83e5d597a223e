#include "io/params_reader.h"

#include <exception>
#include <map>
#include <memory>

#include "bitmap/bitmap.h"
#include "formats/codecs/jpeg.h"
#include "formats/codecs/jpeg2000.h"
#include "formats/codecs/png.h"
#include "formats/codecs/tiff.h"
#include "formats/codecs/wic.h"
#include "formats/raster/bmp.h"
#include "formats/raster/camera_raw.h"
#include "formats/raster/dicom.h"
#include "formats/raster/gif.h"
#include "formats/raster/ico.h"
#include "formats/raster/pcx.h"
#include "formats/raster/pnm.h"
#include "formats/raster/psd.h"
#include "formats/raster/tga.h"
#include "foundation/files.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "foundation/streams.h"
#include "params/buffered_streams.h"
#include "io/format_detection.h"
#include "io/metafile_params.h"
#include "params/image_params.h"
#include "io/pelmora_io.h"
#include "io/pelmora_io_internal.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/sysutils.h"

namespace bl {

namespace {

// The types with a branch of their own in the engine, in the order of its
// table.
constexpr TIOFileType kBuiltInTypes[] = {iftTIFF, iftGIF,   iftJPEG, iftPCX, iftBMP, iftICO,  iftCUR,
                                         iftPNG,  iftWMF,   iftEMF,  iftTGA, iftPXM, iftJP2,  iftJ2K,
                                         iftWBMP, iftPDF,   iftDCX,  iftRAW, iftPSD, iftBLN,  iftDICOM,
                                         iftHDP,  iftSVG,   iftDDS,  iftHEIF, iftWebP, iftWIC, iftArchive};

// Readers in parameters-only mode hand back no alpha mask; one that did
// would be the reader's fault, and is not taken.
using MaskOut = TBLMask*;

void ReadTIFF(const TBLParamsReadArgs& a) {
  int32_t pages = 0;
  MaskOut mask = nullptr;
  ReadTIFFStream(a.Bitmap, a.Stream, pages, a.Params, a.Progress, true, mask, /*TranslateBase*/ true,
                 /*IgnoreAlpha*/ true, /*IsExifThumb*/ false, /*IsEXIFData*/ false, nullptr);
}

void ReadGIF(const TBLParamsReadArgs& a) {
  int32_t frames = 0;
  MaskOut mask = nullptr;
  ReadGIFStream(a.Stream, a.Bitmap, frames, true, mask, /*FromParamsRead*/ true, a.Progress, a.Params);
}

void ReadJPEG(const TBLParamsReadArgs& a) {
  // The flags of the whole-image load, in parameters-only mode.
  ReadJPEGStream(a.Stream, nullptr, a.Bitmap, a.Params, a.Progress, true, /*RawColor*/ false, /*ReadMetadata*/ true,
                 /*InvertCMYK*/ false, /*ApplyICC*/ true, /*ReadICC*/ true, -1, a.Params.NativePixelFormat());
}

void ReadPCX(const TBLParamsReadArgs& a) {
  // What remains from the position, as the load passes: the palette sits at its end.
  ReadPCXStream(a.Stream, a.Bitmap, a.Params, true, a.Progress, a.Stream.Size() - a.Stream.Position());
}

void ReadBMP(const TBLParamsReadArgs& a) {
  MaskOut mask = nullptr;
  ReadBMPStream(a.Stream, a.Bitmap, a.Stream.Size(), a.Params, a.Progress, true, /*NoFileHeader*/ false, mask,
                /*IgnoreAlpha*/ true);
}

void ReadICO(const TBLParamsReadArgs& a) {
  MaskOut mask = nullptr;
  ReadICOStream(a.Stream, a.Bitmap, a.Params, 0, true, mask, a.Progress, /*LastFlag*/ true);
}

void ReadCUR(const TBLParamsReadArgs& a) {
  MaskOut mask = nullptr;
  ReadCURStream(a.Stream, a.Bitmap, a.Params, true, mask, a.Progress, /*LastFlag*/ true);
}

void ReadTGA(const TBLParamsReadArgs& a) {
  MaskOut mask = nullptr;
  ReadTGAStream(a.Stream, a.Bitmap, a.Params, true, mask, /*FromParamsRead*/ true, a.Progress);
}

void ReadPSD(const TBLParamsReadArgs& a) {
  // This reader has no parameters-only mode: without a bitmap and layer
  // list it reads no pixels.
  ReadPSDStream(a.Stream, nullptr, a.Params, nullptr, false, a.Progress);
}

void ReadWIC(const TBLParamsReadArgs& a) {
  // A caller's stream is read whole (the layer needs to decode it), into
  // no bitmap.
  const bool fromFile = !a.FileName.empty();
  if (!ReadWICStream(a.Stream, 0, fromFile ? a.Bitmap : nullptr, fromFile, a.Progress, a.Params) &&
      a.Progress.Aborting != nullptr)
    *a.Progress.Aborting = true;
}

void ReadMetafile(const TBLParamsReadArgs& a) {
  // A picture without a size, or bytes that hold none, read as bad data.
  bool ok = false;
  try {
    ok = ReadMetafileParamsStream(a.Stream, a.Params);
  } catch (const vcl::Exception&) {
    ok = false;
  }
  if (!ok && a.Progress.Aborting != nullptr) *a.Progress.Aborting = true;
}

// The readers of the formats, with the arguments of a parameter read. The
// archive reader of the dispatcher is not built yet: that type stays
// unset. WebP goes through the component's own engine
// choice (ParamsFromStreamWebP) unless a reader is set for it.
std::map<TIOFileType, TBLParamsReader> DefaultReaders() {
  std::map<TIOFileType, TBLParamsReader> r;
  r[iftTIFF] = ReadTIFF;
  r[iftGIF] = ReadGIF;
  r[iftJPEG] = ReadJPEG;
  r[iftPCX] = ReadPCX;
  r[iftBMP] = ReadBMP;
  r[iftICO] = ReadICO;
  r[iftCUR] = ReadCUR;
  r[iftPNG] = [](const TBLParamsReadArgs& a) { ReadPNGStream(a.Stream, a.Bitmap, a.Params, true, a.Progress); };
  r[iftWMF] = r[iftEMF] = ReadMetafile;
  r[iftTGA] = ReadTGA;
  r[iftPXM] = [](const TBLParamsReadArgs& a) { ReadPXMStream(a.Stream, a.Bitmap, a.Params, a.Progress, true); };
  r[iftJP2] = r[iftJ2K] = [](const TBLParamsReadArgs& a) {
    ReadJ2000Stream(a.Stream, a.Bitmap, a.Params, true, a.Progress);
  };
  r[iftWBMP] = [](const TBLParamsReadArgs& a) { ReadWBMPStream(a.Stream, a.Bitmap, a.Params, a.Progress, true); };
  r[iftDCX] = [](const TBLParamsReadArgs& a) { ReadDCXStream(a.Stream, a.Bitmap, a.Params, true, a.Progress); };
  r[iftRAW] = [](const TBLParamsReadArgs& a) { ReadRAWStream(a.Stream, a.Bitmap, a.Params, true, a.Progress); };
  r[iftPSD] = ReadPSD;
  r[iftDICOM] = [](const TBLParamsReadArgs& a) { ReadDICOMStream(a.Stream, a.Params, a.Bitmap, true, a.Progress); };
  r[iftPDF] = [](const TBLParamsReadArgs& a) {
    // The size a load of the same file or stream would fit the page into:
    // the file road asks for it only with AutoScaleImport.
    const bool fit = (a.FileName.empty() || a.Params.AutoScaleImport()) && a.Params.LoadToWidth() > 0 &&
                     a.Params.LoadToHeight() > 0;
    if (pelmora_io_internal::ReadPDFPageParams(a.Stream, a.FileName, std::string(), a.Params,
                                               fit ? a.Params.LoadToWidth() : -1,
                                               fit ? a.Params.LoadToHeight() : -1) < 1 &&
        a.Progress.Aborting != nullptr)
      *a.Progress.Aborting = true;
  };
  r[iftBLN] = [](const TBLParamsReadArgs& a) {
    if (!pelmora_io_internal::ReadLayersFileParams(a.Stream, a.Params, nullptr, nullptr) &&
        a.Progress.Aborting != nullptr)
      *a.Progress.Aborting = true;
  };
  r[iftHDP] = r[iftDDS] = r[iftHEIF] = r[iftWIC] = ReadWIC;
  r[iftSVG] = [](const TBLParamsReadArgs& a) {
    if (!pelmora_io_internal::ReadSVGParams(a.Stream, a.FileName, a.Params, a.Progress) &&
        a.Progress.Aborting != nullptr)
      *a.Progress.Aborting = true;
  };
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
  for (TIOFileType t : kBuiltInTypes)
    if (t == FileType) return true;
  return false;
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
  bool refused = false;
  if (fromFile) {
    int32_t frame;
    if (GetURLKind(FileName) != 0 || IsArchiveEntryName(FileName)) {
      // Downloads and archive entries come with their own readers; until
      // then such a name is refused like content nobody knows.
      refused = true;
    } else if (SplitFrameName(FileName, fileName, frame)) {
      Params().SetImageIndex(frame);
    }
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
  }
  if (FileType == 0) {
    Params().SetFileType(0);
    // Set before FinishWork, so that its listeners see the failure.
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
        reader(TBLParamsReadArgs{*buffered, BLBitmap(), Params(), progress, fromFile ? fileName : std::string()});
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
