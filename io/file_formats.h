// The format registry: one row per file format the library knows, with its
// names, extensions and routines; the look-ups by type and extension, the
// readable-name test, frame counts and the resolution equaliser. Content
// detection is in io/format_detection.h; the format numbers themselves are
// in bitmap/file_types.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/file_types.h"
#include "foundation/settings.h"

namespace vcl {
class TStream;
}

namespace bl {

class TBLBitmap;
class TIOParams;
struct TProgressRec;

// A row's routines; an unset function is "nil". Readers and writers report
// bad data or work they cannot do through Progress's Aborting flag.
using TBLReadImageStream = std::function<void(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams,
                                              TProgressRec& Progress, bool ParamsOnly)>;
using TBLWriteImageStream =
    std::function<void(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress)>;
// Content probe; restores the stream position.
using TBLTryImageStream = std::function<bool(vcl::TStream& Stream, TIOFileType TryingFormat)>;
// Number of frames of the stream.
using TBLCountImageStream = std::function<int32_t(vcl::TStream& Stream)>;

// One registry row.
class TBLFileFormatInfo {
public:
  TIOFileType FileType = 0;
  std::string FullName;    // e.g. "TIFF Image"
  std::string Extensions;  // without dots, ";" between them; may be empty
  bool InternalFormat = false;
  TBLReadImageStream ReadFunction;
  TBLWriteImageStream WriteFunction;
  TBLTryImageStream TryFunction;
  TBLCountImageStream CountFunction;

  // The first extension, lower-case; "" when there is none.
  std::string SuitableExtension() const;
};

// ---- Building the registry --------------------------------------------------

// Creates the list in the settings (freeing an earlier one) and adds the
// registered rows of the format table (io/format_table.cpp), in its order:
// the 26 fixed rows, then the five WIC rows when WIC is available, else the
// one WebP row. Needs the global settings.
void RegisterInternalFileFormats();
// Appends an internal row whose read and write routines are placeholders:
// the dispatchers read and write internal formats through their rows of
// the format table, so a placeholder that runs does no work and sets Aborting. A
// row that can neither be read nor written is not added.
void AddInternalFileFormat(TIOFileType FileType, const std::string& FullName, const std::string& Extensions,
                           TBLCountImageStream CountFunction, bool CanWrite, bool CanRead);
// Appends a row (plug-in registration); creates the list when there is none.
void AddFileFormat(std::unique_ptr<TBLFileFormatInfo> Info);
// Removes and frees the first row of FileType; nothing when there is none.
void UnregisterFileFormat(TIOFileType FileType);
// Frees every row and the list; the settings' FileFormats becomes nullptr.
void FreeFileFormatRegistry();

// ---- Look-ups -------------------------------------------------------------

// The first row of FileType; nullptr for 0 or when there is none. Row 99
// comes back with its Extensions refreshed from the WIC list.
TBLFileFormatInfo* FindFileFormatInfo(TIOFileType FileType);
// Ext with or without its leading ".", any case. An extension of the
// settings' WIC list gives row 99 (when registered); otherwise the first
// row, in registry order, that lists it.
TBLFileFormatInfo* FindFileFormatInfoByExt(const std::string& Ext);
// The WIC list as row 99's extensions: "*" and "." removed, upper-case.
std::string GetWICExtensions();
int32_t GetFileTypeExtensionCount(TIOFileType FileType);
// The Index-th extension (0-based) as stored; "" past the end or without row.
std::string GetFileTypeExtension(TIOFileType FileType, int32_t Index);
// The row's type; else the media type that lists it (not AVI); else 0.
TIOFileType FileTypeOfExtension(const std::string& Ext);
// The type of the name's extension, else iftArchive for an archive's name
// (".zip", ".tar.gz", ...).
TIOFileType FileTypeOfFileName(const std::string& FileName);
// Video extensions give IncludeVideo; PDF needs a PDF engine for loading;
// other rows need a read routine.
bool IsReadableFileName(const std::string& FileName, bool IncludeVideo);
// Frames or pages of the file, by its detected type; 1 when the type has
// no counter. A counter that fails gives its own failure value (0 or -1).
int32_t ReadFrameCount(const std::string& FileName);

// An entry of the program's Open or Save dialog type list.
struct TBLDialogFileType {
  std::string Caption;
  std::string Mask;  // "*.jpg;*.jpeg", as the dialog shows it
  TIOFileType FileType = iftNone;
};
// The formats' entries of the Open dialog's list, in its order (the
// program puts its own entries for all files before them).
std::vector<TBLDialogFileType> OpenDialogFileTypes();
// Every extension a load reads as a picture (videos aside), lower-case
// without its dot, each once, in the format table's order.
std::vector<std::string> ReadableExtensions();
// The Save dialog's, one extension an entry.
std::vector<TBLDialogFileType> SaveDialogFileTypes();
// The media (video) type that lists the extension ("mp4" or ".MP4"); 0 for
// none. AVI only with IncludeAVI: elsewhere it is detected by its content.
TIOFileType MediaTypeOfExtension(const std::string& Ext, bool IncludeAVI);

// The page of the parameter preview dialog that holds a type's options.
enum TBLFormatOptionPage : uint8_t { fopNone, fopTIFF, fopGIF, fopJPEG, fopBMP, fopPNG, fopJ2000, fopPDF };
TBLFormatOptionPage FileTypeOptionPage(TIOFileType FileType);

// For 31 (".svg") and 34 (".webp"): a graphic class of the host toolkit is
// registered for the extension. The library registers none: False.
bool HasVCLGraphicForFileType(TIOFileType FileType);

// Makes DpiX and DpiY equal by resizing Bitmap along its shorter side
// (Filtered: bl24RGB through the settings' resample filter, rfFastLinear
// without settings; else nearest neighbour in the bitmap's own pixel
// format; an alpha channel always by nearest neighbour); Params' size and
// resolution follow. Nothing happens when they are equal or any value is
// below 1.
void EqualizeDPI(TBLBitmap& Bitmap, TIOParams& Params, bool Filtered);

// Frame removal of the dispatcher's replace operations, on files.
void DeleteGIFFrameFromFile(const std::string& FileName, int32_t Index);
void DeleteTIFFPageFromFile(const std::string& FileName, int32_t Index);

// ---- Platform services the registry asks --------------------------------

// What a platform may add: video access, the view's layer files, the archive
// plug-in, the vector-objects hook. Unset members are absent: their probes
// answer False, media frame counts stay 1 and archive counts are 0.
struct TBLRegistryPlatform {
  // Frame count of a media (video) file.
  std::function<int32_t(const std::string& FileName)> MediaFrameCount;
  // The view's layer-file test (restores the position).
  std::function<bool(vcl::TStream& Stream)> IsLayerStream;
  // The archive plug-in's stream test (restores the position).
  std::function<bool(vcl::TStream& Stream)> IsArchiveStream;
  // The archive plug-in's entry count of a file; 0 on any error.
  std::function<int32_t(const std::string& FileName)> ArchiveEntryCount;
  // The vector-objects hook is installed (never, in this program).
  bool VectorObjectsHook = false;
};
const TBLRegistryPlatform& RegistryPlatform();
// Replace only while no other thread detects or counts.
void SetRegistryPlatform(TBLRegistryPlatform Platform);
void ResetRegistryPlatform();

}  // namespace bl
