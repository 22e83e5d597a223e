// One row per file format: what the registry lists, and which of the
// component's routines each road (load, save, parameter read, frame count,
// the multi-image loads and saves) takes for it. The dispatchers look the
// row up and call through it; the per-format entry points stay the public
// way in. Private to io/: other floors ask io/file_formats.h.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "bitmap/file_types.h"
#include "io/file_formats.h"

namespace vcl {
class TStream;
}

namespace bl {

class TBLBitmap;
class TIOParams;
class TPelmoraIO;
class TPelmoraMIO;
struct TProgressRec;
struct TBLParamsReadArgs;

// When a row's capability holds: WebP is written by our own writer only
// where the imaging component does not take the format over.
enum TFormatCapability : uint8_t { fcNo, fcYes, fcWithoutWIC };
// Which registry a row joins: the fixed rows, the imaging component's rows
// (only when it is available), or none (types that plug-ins, the video
// layer or the archive layer stand behind).
enum TFormatRegistration : uint8_t { frFixed, frWithWIC, frNone };

// One entry of a dialog's type list; a null Caption ends a list.
struct TDialogEntry {
  const char* Caption = nullptr;
  const char* Mask = nullptr;
};

struct TFormatRow {
  TIOFileType Type = iftNone;

  // ---- Detection -----------------------------------------------------------
  // Whether the content is of this type, read from the stream's position
  // (the detector puts it back, and counts an exception as no): the type,
  // or 0. The TIFF row answers camera raw for a camera's TIFF-like file.
  // Unset: the type is known by its name or its registry row's probe only.
  TIOFileType (*Probe)(vcl::TStream& Stream) = nullptr;

  // ---- Registry -----------------------------------------------------------
  TFormatRegistration Registration = frNone;
  const char* FullName = "";
  const char* Extensions = "";  // without dots, ";" between them
  TFormatCapability CanRead = fcNo;
  TFormatCapability CanWrite = fcNo;
  int32_t (*Count)(vcl::TStream& Stream) = nullptr;
  // Read and write routines of the row itself; unset: the placeholders (the
  // roads below do the work).
  void (*RegistryRead)(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& Params, TProgressRec& Progress,
                       bool ParamsOnly) = nullptr;
  void (*RegistryWrite)(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& Params, TProgressRec& Progress) = nullptr;

  // ---- Single image ---------------------------------------------------------
  // Unset: the dispatcher's generic road (the registry row's routines).
  bool (*LoadFile)(TPelmoraIO& IO, const std::string& FileName, TIOFileType Type) = nullptr;
  bool (*LoadStream)(TPelmoraIO& IO, vcl::TStream& Stream, TIOFileType Type) = nullptr;
  void (*SaveFile)(TPelmoraIO& IO, const std::string& FileName, TIOFileType Type) = nullptr;
  void (*SaveStream)(TPelmoraIO& IO, vcl::TStream& Stream, TIOFileType Type) = nullptr;

  // ---- Parameters -----------------------------------------------------------
  // The parameter read's engine reads the type itself (not through the
  // registry); Params is its reader (may be unset: then the engine's own
  // road for the type, or a failed read).
  bool ParamsBuiltIn = false;
  void (*Params)(const TBLParamsReadArgs& Args) = nullptr;

  // ---- Frames -----------------------------------------------------------------
  // Frames or pages of a file; unset: the registry row's counter, else 1.
  int32_t (*FrameCount)(const std::string& FileName) = nullptr;

  // ---- Several images -----------------------------------------------------------
  bool MultiRead = false;
  bool MultiWrite = false;
  // Unset: frame by frame through the container, as many as the counter says.
  bool (*MultiLoadFile)(TPelmoraMIO& MIO, const std::string& FileName, TIOFileType Type) = nullptr;
  bool (*MultiLoadStream)(TPelmoraMIO& MIO, vcl::TStream& Stream, TIOFileType Type) = nullptr;
  // A download of this type is read from the body as it came (others are
  // first written to a file of their own).
  bool MultiLoadsDownload = false;
  void (*MultiSaveFile)(TPelmoraMIO& MIO, const std::string& FileName, bool SelectedOnly) = nullptr;
  void (*MultiSaveStream)(TPelmoraMIO& MIO, vcl::TStream& Stream, bool SelectedOnly) = nullptr;

  // ---- Video ---------------------------------------------------------------------
  // The platform's media access plays files of this type; Extensions name
  // them (they have no registry row).
  bool Media = false;

  // ---- Dialogs -----------------------------------------------------------------
  TBLFormatOptionPage OptionPage = fopNone;
  // The program's Open dialog lists the type at OpenRank (1 first; 0: not
  // listed) under OpenCaption, with the masks as the dialog shows them.
  int8_t OpenRank = 0;
  const char* OpenCaption = nullptr;
  const char* OpenMasks = nullptr;
  // Its Save dialog lists one entry an extension: SaveEntries in turn from
  // SaveRank on (SaveRank 0: not listed).
  int8_t SaveRank = 0;
  std::array<TDialogEntry, 4> SaveEntries{};
};

// Every row, in registry order (the rows without a registry row last).
std::span<const TFormatRow> FormatRows();
// The rows whose probes the detector asks, in the order it asks them: the
// firm signatures, then (after the registry rows' own probes) the engines',
// the imaging component's and the archive layer's.
std::span<const TIOFileType> FirmProbeOrder();
std::span<const TIOFileType> LateProbeOrder();
// The row of Type; nullptr for 0 and for types without one.
const TFormatRow* FindFormatRow(TIOFileType Type);
// Ext (with or without its dot, any case) is one of the extensions of
// Type's row; False without a row.
bool FormatRowListsExtension(TIOFileType Type, std::string_view Ext);
// Runs Count on the file opened read-only.
int32_t CountFramesOnFile(const std::string& FileName, const std::function<int32_t(vcl::TStream&)>& Count);

}  // namespace bl
