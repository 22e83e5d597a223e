/*
 * Keeps a metafile as its raw bytes and replays them through cairo each time it is drawn. Both
 * loaders gather their input into memory and hand it to Assign, the one place where the bytes are
 * checked and the size and kind are read from the header. Draw then stretches the records over the
 * rectangle it is given.
 */
#include "platform/graphics/metafile_graphic.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "platform/gdiplus/metafile_player.h"
#include "platform/graphics/draw_surface.h"
#include "platform/rtl/exceptions.h"

namespace vcl {

namespace {

constexpr const char* SInvalidMetafile = "Metafile is not valid";

}  // namespace

// Changes only the reported size; the stored records stay as they are, and negative values count
// as 0.
void TMetafile::SetWidth(int32_t Value) {
  fWidth = std::max(Value, 0);
  SetModified(true);
}

void TMetafile::SetHeight(int32_t Value) {
  fHeight = std::max(Value, 0);
  SetModified(true);
}

void TMetafile::Clear() {
  fData.clear();
  fWidth = fHeight = 0;
  fEnhanced = false;
}

// The header is read before any field changes, so rejected data leaves the previous picture in
// place.
void TMetafile::Assign(std::vector<uint8_t> Data) {
  gdiplus::MetafileHeader header;
  if (!gdiplus::ReadMetafileHeader(Data.data(), Data.size(), header)) throw EInvalidGraphic(SInvalidMetafile);
  fData = std::move(Data);
  fWidth = std::max(header.Width, 0);
  fHeight = std::max(header.Height, 0);
  fEnhanced = header.Type_ != gdiplus::MetafileTypeWmf && header.Type_ != gdiplus::MetafileTypeWmfPlaceable;
  SetModified(true);
}

void TMetafile::LoadFromFile(const std::string& FileName) {
  const int fd = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw EInvalidGraphic(SInvalidMetafile);
  std::vector<uint8_t> data;
  uint8_t buffer[65536];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    // Tested before appending, so the buffer never outgrows kMaxSize; exactly kMaxSize bytes still
    // pass.
    if (static_cast<int64_t>(data.size()) + n > kMaxSize) {
      ok = false;
      break;
    }
    data.insert(data.end(), buffer, buffer + n);
  }
  ::close(fd);
  // Thrown only after the descriptor is closed, so a failed read does not leak it.
  if (!ok) throw EInvalidGraphic(SInvalidMetafile);
  Assign(std::move(data));
}

void TMetafile::LoadFromStream(TStream& Stream) {
  std::vector<uint8_t> data;
  uint8_t buffer[65536];
  for (;;) {
    const int64_t n = Stream.Read(buffer, sizeof buffer);
    if (n <= 0) break;
    if (static_cast<int64_t>(data.size()) + n > kMaxSize) throw EInvalidGraphic(SInvalidMetafile);
    data.insert(data.end(), buffer, buffer + n);
  }
  Assign(std::move(data));
}

void TMetafile::Draw(TCanvas& ACanvas, const TRect& Rect) {
  if (fData.empty()) return;
  TDrawSurface surface(ACanvas.Handle(), false);
  if (!surface.Bind()) return;
  cairo_t* cr = surface.Context();
  const TRect touched{std::max(Rect.Left, 0), std::max(Rect.Top, 0), std::min(Rect.Right, surface.Width()),
                      std::min(Rect.Bottom, surface.Height())};
  if (touched.Right <= touched.Left || touched.Bottom <= touched.Top) return;
  surface.Load(touched);
  cairo_save(cr);
  // Clip and matrix are reset so that touched is taken in plain surface pixels.
  cairo_reset_clip(cr);
  cairo_identity_matrix(cr);
  cairo_rectangle(cr, touched.Left, touched.Top, touched.Right - touched.Left, touched.Bottom - touched.Top);
  cairo_clip(cr);
  // Uses the whole Rect, not touched, to keep the scale when part is cut off: Left -10 and Right
  // 90 on a surface 50 wide touch 0 to 50, yet w is 100.
  const double w = static_cast<double>(Rect.Right) - Rect.Left, h = static_cast<double>(Rect.Bottom) - Rect.Top;
  gdiplus::PlayMetafile(fData.data(), fData.size(), cr, Rect.Left, Rect.Top, w, h, false);
  cairo_restore(cr);
  // A cairo error sticks to the context, so this one test covers all the drawing above.
  if (cairo_status(cr) == CAIRO_STATUS_SUCCESS) surface.Store(touched);
}

}  // namespace vcl
