// The bitmap's load and save shortcuts and text forms. Each runs an I/O
// component of the floor above on the bitmap, so each calls its upward
// route (io/bitmap_io.cpp fills them); the resource and Base64 wrappers are
// the bitmap's own.
#include <string>

#include "bitmap/bitmap.h"
#include "foundation/upward_routes.h"

namespace bl {

// No file type goes along here, unlike the stream and buffer overloads; the route gets the file
// name and bCheckUnknown instead.
bool TBLBitmap::Read(const std::string& FileName, TIOParams* IOParams, bool bCheckUnknown) {
  return RouteOrRaise(UpwardRoutes().ReadFile, "Loading")(*this, FileName, IOParams, bCheckUnknown);
}

bool TBLBitmap::Read(vcl::TStream& Stream, TIOFileType FileType, TIOParams* IOParams) {
  return RouteOrRaise(UpwardRoutes().ReadStream, "Loading")(*this, Stream, FileType, IOParams);
}

bool TBLBitmap::Read(const void* Buffer, int32_t BufferSize, TIOFileType FileType, TIOParams* IOParams) {
  return RouteOrRaise(UpwardRoutes().ReadBuffer, "Loading")(*this, Buffer, BufferSize, FileType, IOParams);
}

bool TBLBitmap::LoadFromResource(const std::string& ModulePath, const std::string& ResName,
                                 const std::string& ResType, TIOFileType Format) {
  return RouteOrRaise(UpwardRoutes().LoadFromResource, "Loading")(*this, ModulePath, ResName, ResType, Format);
}

// Turns the number into a name, so 101 becomes "INTRESOURCE:101", and hands it to the overload
// above. Both kinds of resource thus reach the route in one textual form, which the receiver has
// to recognise by that prefix.
bool TBLBitmap::LoadFromResource(const std::string& ModulePath, int32_t ResID, const std::string& ResType,
                                 TIOFileType Format) {
  return LoadFromResource(ModulePath, "INTRESOURCE:" + std::to_string(ResID), ResType, Format);
}

bool TBLBitmap::Write(const std::string& FileName, TIOFileType FileType, TIOParams* IOParams) {
  return RouteOrRaise(UpwardRoutes().WriteFile, "Saving")(*this, FileName, FileType, IOParams);
}

bool TBLBitmap::Write(vcl::TStream& Stream, TIOFileType FileType, TIOParams* IOParams) {
  return RouteOrRaise(UpwardRoutes().WriteStream, "Saving")(*this, Stream, FileType, IOParams);
}

// Builds the text "image/<extension>;base64,<data>" around data that is already encoded. The
// result carries no "data:" in front; a caller that needs a full data URI adds it.
std::string TBLBitmap::Base64ImageText(TIOFileType FileType, const std::string& Base64) {
  // Tested before the registry route is fetched, so empty data gives an empty text even when no
  // registry is there.
  if (Base64.empty()) return std::string();
  const auto registered = RouteOrRaise(UpwardRoutes().RegisteredFileType, "The format registry");
  std::string name, extension;
  // The extension comes from the registry entry of FileType, then from the JPEG entry, and is the
  // literal "jpeg" when neither is registered. The && makes the second lookup run after a failed
  // first one.
  if (!registered(FileType, name, extension) && !registered(iftJPEG, name, extension)) extension = "jpeg";
  // Works on a copy because line breaks are cut from the end: "QUJD\r\n" becomes "QUJD". Breaks
  // inside the data stay.
  std::string text = Base64;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return "image/" + extension + ";base64," + text;
}

std::string TBLBitmap::GetAsBase64() { return RouteOrRaise(UpwardRoutes().GetAsBase64, "Saving")(*this); }

void TBLBitmap::SetAsBase64(const std::string& Value) {
  RouteOrRaise(UpwardRoutes().SetAsBase64, "Loading")(*this, Value);
}

// A missing route is an ordinary false here, so it is tested directly and does not go through
// RouteOrRaise. The test must stay left of the call, which would otherwise go through a null
// pointer.
bool TBLBitmap::AssignIconImage(vcl::TIcon& Icon) {
  // Without the icon reader the icon cannot be read that way.
  return UpwardRoutes().AssignIconImage != nullptr && UpwardRoutes().AssignIconImage(*this, Icon);
}

bool TBLBitmap::CopyToClipboard(bool IncludePelmoraFormat, bool IncludePNGFormat, int32_t DpiX, int32_t DpiY) {
  return RouteOrRaise(UpwardRoutes().CopyToClipboard, "The clipboard copy")(*this, IncludePelmoraFormat,
                                                                            IncludePNGFormat, DpiX, DpiY);
}

bool TBLBitmap::PasteFromClipboard() {
  return RouteOrRaise(UpwardRoutes().PasteFromClipboard, "The clipboard paste")(*this);
}

}  // namespace bl
