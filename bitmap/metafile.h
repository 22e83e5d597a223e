// The binding to the platform's drawing interface (gdiplus) and the
// metafile picture opened through it.
//
// The interface is linked, not loaded at run time: "loaded" here means
// started (GdiplusStartup). Users take a reference with LoadGdiPlus and
// give it back with UnloadGdiPlus; in this program (never a shared
// library) the interface stays started until module shut-down, whatever
// the count. The settings' UseGDIPlus off keeps it from starting: the
// count still moves.
#pragma once

#include <cstdint>
#include <string>

#include "platform/gdiplus/gdiplus.h"
#include "platform/gdiplus/metafile_player.h"

namespace vcl {
class TStream;
}

namespace bl {

// The 148-byte header of a metafile, as the interface reports it: kind
// (1 WMF, 2 placeable WMF, 3 EMF, 4 EMF+ only, 5 EMF+ dual), resolution,
// bounds, and the file's own header record.
using TBLMetafileHeader = gdiplus::MetafileHeader;

// Takes a reference; starts the interface on first use when the settings
// allow it.
void LoadGdiPlus();
// Gives a reference back (nothing when the count is 0 and Force is off);
// Force shuts the interface down when it was started.
void UnloadGdiPlus(bool Force);
// Module start-up and shut-down: reset the state; Finalize unloads with
// Force.
void InitGdiPlusUnit();
void FinalizeGdiPlusUnit();
// For tests: references not yet given back, and whether the interface is
// started now.
int32_t GdiPlusLoadCount();
bool GdiPlusStarted();

// Why a metafile has no picture (or that it has one).
enum TBLMetafileOpen : uint8_t {
  bmoOpened,
  bmoInterfaceOff,  // the drawing interface is off or did not start
  bmoUnreadable,    // the file or stream could not be read
  bmoTooLarge,      // more bytes than a metafile is read whole
  bmoHeaderCut,     // the data ends inside the header (or there is none)
  bmoNotMetafile,   // neither a WMF nor an EMF header
};

// A WMF, EMF or EMF+ picture. A file or stream that cannot be opened (or
// the interface off) leaves no handle and a zero header: size 0.
class TBLMetafile {
public:
  explicit TBLMetafile(const std::string& Filename);
  // Stream: read from its position, not owned.
  explicit TBLMetafile(vcl::TStream& Stream);
  ~TBLMetafile();
  TBLMetafile(const TBLMetafile&) = delete;
  TBLMetafile& operator=(const TBLMetafile&) = delete;

  gdiplus::GpImage* Handle() const { return fHandle; }
  int32_t Width() const { return fHeader.Width; }
  int32_t Height() const { return fHeader.Height; }
  const TBLMetafileHeader& Header() const { return fHeader; }
  bool IsWmf() const { return fHeader.Type_ == 1 || fHeader.Type_ == 2; }
  bool IsEmf() const { return fHeader.Type_ == 3; }
  bool IsEmfPlus() const { return fHeader.Type_ > 3; }
  bool IsEmfPlusDual() const { return fHeader.Type_ == 5; }
  // The bytes the picture was opened from (the file, or the stream from its
  // position on); 0 when unknown.
  int64_t DataBytes() const { return fDataBytes; }
  // bmoOpened with a handle; else why there is none.
  TBLMetafileOpen OpenResult() const { return fOpen; }
  // How the picture's last drawing ended: its records played whole, or
  // where and why they stopped.
  gdiplus::TLastPlay LastPlay() const { return gdiplus::LastMetafilePlay(fHandle); }

private:
  void ReadHeader();
  // Why the interface gave no picture (Status), looking at the first
  // bytes of the data where the status does not tell.
  void NoPicture(gdiplus::GpStatus Status, vcl::TStream* Data);

  gdiplus::GpImage* fHandle = nullptr;
  TBLMetafileOpen fOpen = bmoInterfaceOff;
  TBLMetafileHeader fHeader;
  int64_t fDataBytes = 0;
};

}  // namespace bl
