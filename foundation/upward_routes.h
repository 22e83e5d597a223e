// The one road up the library's floors. A few routines are declared on a
// floor because that is where callers look for them (the bitmap's
// LoadFromFile, the settings' row converter, the start-up steps), yet their
// work needs a floor above (the I/O component, the image parameters, the
// format registry). Each floor is a library of its own that links only the
// floors below it, so such a routine is defined on its own floor and calls
// its entry here; the top floor fills every entry when the program starts
// (io/upward_routes.cpp). An entry left empty, in a program built without
// the upper floors, makes its routine fail the way it fails otherwise:
// EBLException "... is not available", or False where the routine answers
// False for what it cannot do. Nothing is faked.
//
// This table is the whole list of upward routes; the comment of each entry
// names the routine it serves and the file that fills it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/color_rows.h"

namespace vcl {
class TIcon;
class TObject;
class TStream;
class TMemoryStream;
}  // namespace vcl

namespace bl {

class TBLBitmap;
class TBLImagingAnnot;
class TBLMask;
class TBLPelmoraAnnot;
class TBLTIFFIFDReader;
class TIOParams;
class TPelmoraIO;
struct TBLImagingServices;
struct TBLStaticHooks;
struct TProgressRec;
struct TTIFFHeader;

struct TBLUpwardRoutes {
  // ---- Asked by foundation/ ------------------------------------------------------
  // DefaultStaticHooks, DefaultImagingServices (io/library_startup.cpp).
  TBLStaticHooks (*StaticHooks)() = nullptr;
  TBLImagingServices (*ImagingServices)() = nullptr;
  // ConvertColorRow: the profiles of the image parameters (params/color_rows.cpp).
  TBLConvertColorFunction ConvertColorRow = nullptr;

  // ---- Asked by bitmap/: its own image parameters (params/bitmap_params.cpp) -----
  // SetParamsEnabled, the parameters' deleter, AssignParamsFrom,
  // NativeForAssign, ExportDpi, TakeOverDIBResolution and the paste's
  // resolution. SetDpi leaves an axis whose value is negative.
  TIOParams* (*NewParams)(TBLBitmap* Owner) = nullptr;
  void (*FreeParams)(TIOParams* Params) = nullptr;
  void (*AssignParams)(TIOParams& Dest, TIOParams* Source) = nullptr;
  bool (*NativePixelFormat)(const TIOParams& Params) = nullptr;
  void (*GetDpi)(TIOParams& Params, int32_t& DpiX, int32_t& DpiY) = nullptr;
  void (*SetDpi)(TIOParams& Params, int32_t DpiX, int32_t DpiY) = nullptr;

  // ---- Asked by bitmap/: loads and saves through an I/O component ------------------
  // The TBLBitmap members of the same names (io/bitmap_io.cpp).
  bool (*ReadFile)(TBLBitmap& Bitmap, const std::string& FileName, TIOParams* IOParams, bool CheckUnknown) = nullptr;
  bool (*ReadStream)(TBLBitmap& Bitmap, vcl::TStream& Stream, int32_t FileType, TIOParams* IOParams) = nullptr;
  bool (*ReadBuffer)(TBLBitmap& Bitmap, const void* Buffer, int32_t BufferSize, int32_t FileType,
                     TIOParams* IOParams) = nullptr;
  bool (*LoadFromResource)(TBLBitmap& Bitmap, const std::string& ModulePath, const std::string& ResName,
                           const std::string& ResType, int32_t Format) = nullptr;
  bool (*WriteFile)(TBLBitmap& Bitmap, const std::string& FileName, int32_t FileType, TIOParams* IOParams) = nullptr;
  bool (*WriteStream)(TBLBitmap& Bitmap, vcl::TStream& Stream, int32_t FileType, TIOParams* IOParams) = nullptr;
  std::string (*GetAsBase64)(TBLBitmap& Bitmap) = nullptr;
  void (*SetAsBase64)(TBLBitmap& Bitmap, const std::string& Value) = nullptr;
  // AssignIconImage: the icon reader (io/bitmap_io.cpp).
  bool (*AssignIconImage)(TBLBitmap& Bitmap, vcl::TIcon& Icon) = nullptr;
  // CopyToClipboard, PasteFromClipboard (io/bitmap_clipboard.cpp).
  bool (*CopyToClipboard)(TBLBitmap& Bitmap, bool IncludePelmoraFormat, bool IncludePNGFormat, int32_t DpiX,
                          int32_t DpiY) = nullptr;
  bool (*PasteFromClipboard)(TBLBitmap& Bitmap) = nullptr;

  // ---- Asked by bitmap/ and params/: the format registry and the component -------
  // params_internal::RegisteredFileType (also Base64ImageText),
  // params_internal::AttachedIOOf and BitmapOfIO, TIOParams::Read
  // (io/params_io.cpp).
  bool (*RegisteredFileType)(int32_t FileType, std::string& FullName, std::string& Extension) = nullptr;
  TPelmoraIO* (*AttachedIOOf)(vcl::TObject* Object) = nullptr;
  TBLBitmap* (*BitmapOfIO)(TPelmoraIO* IO) = nullptr;
  bool (*ReadParamsFile)(TIOParams& Params, const std::string& FileName, int32_t Format) = nullptr;
  bool (*ReadParamsFileByName)(TIOParams& Params, const std::string& FileName, bool UseExtension) = nullptr;
  bool (*ReadParamsStream)(TIOParams& Params, vcl::TStream& Stream, int32_t Format) = nullptr;
  bool (*ReadParamsBuffer)(TIOParams& Params, const void* Buffer, int32_t BufferSize, int32_t Format) = nullptr;

  // ---- Asked by params/: the TIFF codec (formats/codecs/tiff*.cpp) ---------------
  // ReadTIFFStream, WriteTIFFStream, ReadTIFFIFDAt of params/tiff_stream.h.
  void (*ReadTIFFStream)(TBLBitmap* Bitmap, vcl::TStream& Stream, int32_t& PageCount, TIOParams& IOParams,
                         TProgressRec& Progress, bool ParamsOnly, TBLMask*& AlphaMask, bool TranslateBase,
                         bool IgnoreAlpha, bool IsExifThumb, bool IsEXIFData,
                         const TTIFFHeader* ProvidedHeader) = nullptr;
  int32_t (*WriteTIFFStream)(vcl::TStream& Stream, bool Insert, TBLBitmap* Bitmap, TProgressRec& Progress,
                             TIOParams& IOParams) = nullptr;
  bool (*ReadTIFFIFDAt)(vcl::TStream& Stream, int32_t& Count, int32_t Index, TBLTIFFIFDReader& Reader) = nullptr;

  // ---- Asked by params/: annotations and the view's layers (io/annotation_layers.cpp)
  // The TBLImagingAnnot and TBLPelmoraAnnot members of the same names.
  void (*ImagingAnnotToView)(TBLImagingAnnot& Annot, vcl::TObject* Target) = nullptr;
  void (*ImagingAnnotFromView)(TBLImagingAnnot& Annot, vcl::TObject* Target) = nullptr;
  void (*ImagingAnnotDraw)(TBLImagingAnnot& Annot, TBLBitmap& Target) = nullptr;
  void (*PelmoraAnnotToView)(TBLPelmoraAnnot& Annot, vcl::TObject* Target) = nullptr;
  void (*PelmoraAnnotFromView)(TBLPelmoraAnnot& Annot, vcl::TObject* Target) = nullptr;
  void (*PelmoraAnnotDraw)(TBLPelmoraAnnot& Annot, TBLBitmap& Target) = nullptr;
  int32_t (*PelmoraAnnotObjectsCount)(const TBLPelmoraAnnot& Annot) = nullptr;
};

// The table in use. It is filled once while the program starts, before
// main(), and only read afterwards.
const TBLUpwardRoutes& UpwardRoutes();
void SetUpwardRoutes(const TBLUpwardRoutes& Routes);

// Entry, or EBLException "<What> is not available" when it is empty.
[[noreturn]] void RaiseRouteMissing(const char* What);
template <typename F>
F RouteOrRaise(F Entry, const char* What) {
  if (Entry == nullptr) RaiseRouteMissing(What);
  return Entry;
}

}  // namespace bl
