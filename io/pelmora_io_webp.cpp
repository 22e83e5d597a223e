// WebP images through the I/O component: each operation asks the settings
// for the engine anew (the run-time library, the desktop codecs, a
// plug-in's registry row, or none) and goes that way.
#include <string>

#include "bitmap/bitmap.h"
#include "formats/codecs/webp.h"
#include "formats/codecs/wic.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "io/file_formats.h"
#include "io/io_thread.h"
#include "io/pelmora_io.h"
#include "platform/rtl/streams.h"

namespace bl {

namespace {

// The registry row a plug-in registers for WebP; the legacy engine exists
// only with it.
constexpr TIOFileType kPlugInWebPType = iftPlugInWebP;

TBLImagingEngine WebPEngine(bool Loading) {
  TBLGlobalSettings* settings = BLGlobalSettings();
  return settings != nullptr ? settings->ActiveWebPEngine(Loading) : blenNone;
}

// A picture of the host toolkit would load the stream here; this platform
// registers no graphic class for ".webp", so it never loads anything (and
// the settings never choose that engine).
bool LoadThroughTPicture(vcl::TStream&, TBLBitmap*, TIOParams&, bool /*NativePixelFormat*/, bool /*ParamsOnly*/) {
  return false;
}

TBLFileFormatInfo* PlugInRow() { return FindFileFormatInfo(kPlugInWebPType); }

}  // namespace

// ---- Parameters ---------------------------------------------------------------------

bool TPelmoraIO::ParamsFromStreamWebP(vcl::TStream& Stream) {
  SetAborting(false);
  TProgressRec progress;
  InitSilentProgressRecP(&fAborting, false, progress);
  const TBLImagingEngine engine = WebPEngine(true);
  switch (engine) {
    case blenNative:
      if (!LoadThroughTPicture(Stream, BLBitmap(), Params(), NativePixelFormat(), true))
        Fail(blfkCodecFailed, "the picture decoder could not read the WebP data");
      break;
    case blenDLL:
      if (!ReadWebPStream(Stream, BLBitmap(), Params(), true)) Fail(blfkCodecFailed, "libwebp could not read the data");
      break;
    case blenWIC:
      // The desktop codecs report their own failure.
      ReadWICStream(Stream, 34, BLBitmap(), true, progress, Params());
      break;
    case blenLegacy: {
      TBLFileFormatInfo* row = PlugInRow();
      if (row != nullptr && row->ReadFunction)
        row->ReadFunction(Stream, BLBitmap(), Params(), progress, true);
      else
        Fail(blfkNotSupported, "no WebP reader is installed");
      break;
    }
    default: Fail(blfkNotSupported, "no WebP engine is available"); break;
  }
  if (Aborting()) return false;
  Params().SetFileType(iftWebP);
  // The library and the imaging component count an animation's frames, as
  // their loads and the frame count of the file deliver them.
  if (engine != blenDLL && engine != blenWIC) Params().SetImageCount(1);
  return true;
}

// ---- Load ---------------------------------------------------------------------------

bool TPelmoraIO::EngineWebP(vcl::TStream& Stream, const std::string& FileName) {
  const TBLImagingEngine engine = WebPEngine(true);
  if (engine == blenNone || engine == blenAuto) {
    // Nothing can read it: no work phases either.
    Fail(blfkNotSupported, "no WebP engine is available");
    return false;
  }
  return LoadEngine(Stream, FileName, 34, true, [&](vcl::TStream& s, TProgressRec& progress, TBLMask*&) {
    switch (engine) {
      case blenNative:
        if (!LoadThroughTPicture(s, fBLBitmap, Params(), NativePixelFormat(), false))
          Fail(blfkCodecFailed, "the picture decoder could not read the WebP data");
        break;
      case blenDLL:
        // Outside the native pixel format the fourth bytes become the alpha
        // channel beside bl24RGB pixels, split as the rows are copied.
        if (!ReadWebPStream(s, fBLBitmap, Params(), false, !NativePixelFormat()))
          Fail(blfkCodecFailed, "libwebp could not decode the data");
        break;
      case blenWIC: ReadWICStream(s, 34, fBLBitmap, false, progress, Params()); break;
      case blenLegacy: {
        TBLFileFormatInfo* row = PlugInRow();
        if (row != nullptr && row->ReadFunction)
          row->ReadFunction(s, fBLBitmap, Params(), progress, false);
        else
          Fail(blfkNotSupported, "no WebP reader is installed");
        break;
      }
      default: Fail(blfkNotSupported, "no WebP engine is available"); break;
    }
    // A reader that reported success without an image did not load one.
    if (!Aborting() && (fBLBitmap->Width() <= 0 || fBLBitmap->Height() <= 0)) Fail(blfkDamaged, "no picture in the data");
  });
}

bool TPelmoraIO::LoadFromFileWebP(const std::string& FileName) {
  SyncAttachedView(false);
  if (AsyncRuleQueues()) {
    TBLIOThread::CreateLoadSaveFileRetBool(this, &TPelmoraIO::LoadFromFileWebP, FileName);
    return true;
  }
  // Stays set when the file cannot be opened.
  SetAborting(true);
  vcl::TFileStream file(FileName, vcl::fmOpenRead | vcl::fmShareDenyWrite);
  return EngineWebP(file, FileName);
}

bool TPelmoraIO::LoadFromStreamWebP(vcl::TStream& Stream) {
  SyncAttachedView(false);
  if (AsyncRuleQueues()) {
    TBLIOThread::CreateLoadSaveStreamRetBool(this, &TPelmoraIO::LoadFromStreamWebP, Stream);
    return true;
  }
  return EngineWebP(Stream, std::string());
}

// ---- Save ---------------------------------------------------------------------------

void TPelmoraIO::SaveWebP(vcl::TStream* Stream, const std::string& FileName) {
  SetAborting(true);
  const TBLImagingEngine engine = WebPEngine(false);
  TBLFileFormatInfo* row = engine == blenLegacy ? PlugInRow() : nullptr;
  if (engine == blenNone || engine == blenAuto) return;
  // A file save names its file and type also when it failed, exceptions
  // included.
  struct TNameAfterSave {
    TPelmoraIO& IO;
    const std::string& Name;
    bool Active;
    ~TNameAfterSave() {
      if (!Active) return;
      IO.Params().SetFilename(Name);
      IO.Params().SetFileType(iftWebP);
    }
  } nameAfterSave{*this, FileName, Stream == nullptr};
  // The desktop codecs and a toolkit picture cannot write WebP.
  if (engine != blenDLL && (row == nullptr || !row->WriteFunction)) return;
  SetAborting(false);
  const TSaveFormat format{34, true, {}, {bl24RGB, bl32RGB}};
  SaveEngine(Stream, FileName, format, [&](vcl::TStream& s, TProgressRec& progress) {
    try {
      if (engine == blenDLL)
        WriteWebPStream(s, fBLBitmap, Params());
      else
        row->WriteFunction(s, fBLBitmap, Params(), progress);
    } catch (...) {
      Fail(blfkCodecFailed, "the WebP encoder failed");
      throw;
    }
  });
}

void TPelmoraIO::SaveToFileWebP(const std::string& FileName) {
  SyncAttachedView(true);
  if (AsyncRuleQueues()) {
    TBLIOThread::CreateLoadSaveFile(this, &TPelmoraIO::SaveToFileWebP, FileName);
    return;
  }
  SaveWebP(nullptr, FileName);
}

void TPelmoraIO::SaveToStreamWebP(vcl::TStream& Stream) {
  SyncAttachedView(true);
  if (AsyncRuleQueues()) {
    TBLIOThread::CreateLoadSaveStream(this, &TPelmoraIO::SaveToStreamWebP, Stream);
    return;
  }
  SaveWebP(&Stream, std::string());
}

}  // namespace bl
