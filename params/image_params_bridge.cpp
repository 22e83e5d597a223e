// Where the image parameters meet the bitmap and ICC classes, and, through
// the upward routes, the I/O component and the format registry (their
// side is io/params_io.cpp).
#include "bitmap/bitmap.h"
#include "bitmap/icc.h"
#include "foundation/upward_routes.h"
#include "params/image_params.h"
#include "params/image_params_internal.h"

namespace bl::params_internal {

// Gives the parameter code narrow access to bitmaps and colour profiles, and sends its reads on
// through the route table. A lookup whose route is not set answers nullptr or false. The Read
// overloads instead pass their route through RouteOrRaise first, then call it with the object
// itself as the target to fill.
TBLBitmap* AttachedBitmapOf(vcl::TObject* Object) { return dynamic_cast<TBLBitmap*>(Object); }

// Without the component's floor nothing is a component and no format is
// registered.
TPelmoraIO* AttachedIOOf(vcl::TObject* Object) {
  return UpwardRoutes().AttachedIOOf != nullptr ? UpwardRoutes().AttachedIOOf(Object) : nullptr;
}

TBLBitmap* BitmapOfIO(TPelmoraIO* IO) {
  // IO is tested before the route, so the route is never called with nullptr.
  return IO != nullptr && UpwardRoutes().BitmapOfIO != nullptr ? UpwardRoutes().BitmapOfIO(IO) : nullptr;
}

bool RegisteredFileType(int32_t FileType, std::string& FullName, std::string& Extension) {
  // When the route is not set, FullName and Extension keep what the caller put there; use them
  // only after true.
  return UpwardRoutes().RegisteredFileType != nullptr &&
         UpwardRoutes().RegisteredFileType(FileType, FullName, Extension);
}

void BitmapSize(TBLBitmap& Bitmap, int32_t& Width, int32_t& Height) {
  Width = Bitmap.Width();
  Height = Bitmap.Height();
}

bool ProfileHasData(const TBLICC* Profile) { return Profile != nullptr && Profile->RawLength() > 0; }

void AssignProfile(TBLICCPtr& Dest, const TBLICC* Source) {
  if (Source == nullptr) {
    Dest.reset();
    return;
  }
  // An existing profile object is refilled rather than replaced, so pointers to it stay valid;
  // only a null Source destroys it.
  if (!Dest) Dest.reset(new TBLICC());
  Dest->Assign(Source);
}

TBLICCPtr NewProfile(bool BuiltInSRGB) {
  TBLICCPtr profile(new TBLICC());
  if (BuiltInSRGB) profile->Assign_sRGBProfile();
  return profile;
}

}  // namespace bl::params_internal

namespace bl {

bool TIOParams::Read(const std::string& FileName, TIOFileType Format) {
  return RouteOrRaise(UpwardRoutes().ReadParamsFile, "Reading parameters")(*this, FileName, Format);
}

bool TIOParams::Read(const std::string& FileName, bool bUseExtension) {
  return RouteOrRaise(UpwardRoutes().ReadParamsFileByName, "Reading parameters")(*this, FileName, bUseExtension);
}

bool TIOParams::Read(vcl::TStream& Stream, TIOFileType Format) {
  return RouteOrRaise(UpwardRoutes().ReadParamsStream, "Reading parameters")(*this, Stream, Format);
}

bool TIOParams::Read(const void* Buffer, int32_t BufferSize, TIOFileType Format) {
  return RouteOrRaise(UpwardRoutes().ReadParamsBuffer, "Reading parameters")(*this, Buffer, BufferSize, Format);
}

}  // namespace bl
