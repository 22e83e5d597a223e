// The imaging component's formats through the I/O component: HD Photo,
// DDS, HEIF/AVIF, WebP and the component's other decoders, and its
// encoders for saving.
#include <string>

#include "bitmap/bitmap.h"
#include "foundation/defs.h"
#include "foundation/settings.h"
#include "formats/codecs/wic.h"
#include "io/io_thread.h"
#include "io/pelmora_io.h"
#include "params/metadata.h"
#include "platform/rtl/streams.h"

namespace bl {

// ---- Load ---------------------------------------------------------------------------

bool TPelmoraIO::EngineWIC(vcl::TStream& Stream, const std::string& FileName, TIOFileType FileType) {
  TIOFileType decoded = FileType;
  const bool result = LoadEngine(Stream, FileName, FileType, true, [&](vcl::TStream& s, TProgressRec& progress,
                                                                      TBLMask*&) {
    ReadWICStream(s, FileType, fBLBitmap, false, progress, Params());
    // No picture is a failed read, whatever the reader said.
    if (fBLBitmap->Width() <= 0 || fBLBitmap->Height() <= 0) {
      Fail(blfkCodecFailed, "the imaging codec gave no picture");
      throw EBLException(ErrorCodeToMessage(0, 0));
    }
    decoded = Params().FileType();
    const bool upright = (decoded == 3 && Params().JPEG_EnableAdjustOrientation()) ||
                         (decoded == 1 && Params().TIFF_EnableAdjustOrientation());
    if (upright) {
      ApplyEXIFOrientation(*fBLBitmap, Params().EXIF_Orientation());
      Params().SetEXIF_Orientation(1);
    }
  });
  // The type is the one of the decoder that read the file.
  if (decoded != 0) Params().SetFileType(decoded);
  return result;
}

bool TPelmoraIO::LoadFromFileWIC(const std::string& FileName, TIOFileType FileType) {
  SyncAttachedView(false);
  if (AsyncRuleQueues()) {
    TBLIOThread::CreateLoadSaveFileFTRetBool(this, &TPelmoraIO::LoadFromFileWIC, FileName, FileType);
    return true;
  }
  // Stays set when the file cannot be opened.
  SetAborting(true);
  vcl::TFileStream file(FileName, vcl::fmOpenRead | vcl::fmShareDenyWrite);
  return EngineWIC(file, FileName, FileType);
}

bool TPelmoraIO::LoadFromStreamWIC(vcl::TStream& Stream, TIOFileType FileType) {
  SyncAttachedView(false);
  if (AsyncRuleQueues()) {
    TBLIOThread::CreateLoadSaveStreamFTRetBool(this, &TPelmoraIO::LoadFromStreamWIC, Stream, FileType);
    return true;
  }
  return EngineWIC(Stream, std::string(), FileType);
}

bool TPelmoraIO::LoadFromFileHDP(const std::string& FileName) { return LoadFromFileWIC(FileName, iftHDP); }

bool TPelmoraIO::LoadFromStreamHDP(vcl::TStream& Stream) { return LoadFromStreamWIC(Stream, iftHDP); }

// ---- Save ---------------------------------------------------------------------------

void TPelmoraIO::SaveWIC(vcl::TStream* Stream, const std::string& FileName, TIOFileType FileType) {
  if (FileType == iftPlugInHEIF) FileType = iftHEIF;
  if (FileType == iftWIC && Stream == nullptr) {
    // The real type comes from the name, with the component's own list of
    // extensions out of the way (it would answer 99 again).
    struct TListAside {
      TBLGlobalSettings* Settings = BLGlobalSettings();
      std::string List = Settings != nullptr ? Settings->WICFileTypes() : std::string();
      TListAside() {
        if (Settings != nullptr) Settings->SetWICFileTypes("-");
      }
      ~TListAside() {
        if (Settings != nullptr) Settings->SetWICFileTypes(List);
      }
    } aside;
    FileType = ExtensionToFileType(FileName, false, true);
  }
  const TSaveFormat format{FileType, true, {}, {}};
  SaveEngine(Stream, FileName, format, [&](vcl::TStream& s, TProgressRec& progress) {
    try {
      // The codec follows the name saved to, not the one loaded from.
      WriteWICStream(s, FileType, fBLBitmap, progress, Params(), FileName);
    } catch (...) {
      Fail(blfkCodecFailed, "the imaging codec could not write the picture");
      throw;
    }
  });
}

void TPelmoraIO::SaveToFileWIC(const std::string& FileName, TIOFileType FileType) {
  SyncAttachedView(true);
  if (AsyncRuleQueues()) {
    TBLIOThread::CreateLoadSaveFileFT(this, &TPelmoraIO::SaveToFileWIC, FileName, FileType);
    return;
  }
  SaveWIC(nullptr, FileName, FileType);
}

void TPelmoraIO::SaveToStreamWIC(vcl::TStream& Stream, TIOFileType FileType) {
  SyncAttachedView(true);
  if (AsyncRuleQueues()) {
    TBLIOThread::CreateLoadSaveStreamFT(this, &TPelmoraIO::SaveToStreamWIC, Stream, FileType);
    return;
  }
  SaveWIC(&Stream, std::string(), FileType);
}

void TPelmoraIO::SaveToFileHDP(const std::string& FileName) { SaveToFileWIC(FileName, iftHDP); }

void TPelmoraIO::SaveToStreamHDP(vcl::TStream& Stream) { SaveToStreamWIC(Stream, iftHDP); }

}  // namespace bl
