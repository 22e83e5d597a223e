/*
 * Keeps the registry of file formats in the global settings and answers look-ups by type,
 * extension or file name; it also counts frames, evens out unequal resolutions and deletes GIF
 * frames and TIFF pages. RegisterInternalFileFormats fills the list from the format table, and
 * AddFileFormat appends further rows. Look-ups by type walk the list in order, so the first
 * matching row wins. The list owns its rows: a pointer from a look-up must not be used after its
 * row is unregistered or the registry freed.
 */
#include "io/file_formats.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/resample.h"
#include "formats/codecs/tiff.h"
#include "formats/codecs/webp.h"
#include "formats/codecs/wic.h"
#include "formats/raster/dicom.h"
#include "formats/raster/gif.h"
#include "formats/raster/ico.h"
#include "formats/raster/pcx.h"
#include "formats/raster/raw_pixels.h"
#include "foundation/defs.h"
#include "foundation/probe_io.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "io/format_detection.h"
#include "io/format_table.h"
#include "params/image_params.h"
#include "params/metadata.h"
#include "platform/archive/archive.h"
#include "platform/rtl/files.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/sysutils.h"

namespace bl {

namespace {

// Built on the first call, so code that runs during static initialisation can already use it.
TBLRegistryPlatform& PlatformSlot() {
  static TBLRegistryPlatform platform;
  return platform;
}

// The registry lives in the settings; without settings there is none.
TBLFileFormatList* Registry() {
  TBLGlobalSettings* settings = BLGlobalSettings();
  return settings != nullptr ? settings->FileFormats() : nullptr;
}

// Empty pieces are dropped: "TIF;;TIFF;" gives "TIF" and "TIFF", and an empty list gives no
// entries.
std::vector<std::string> SplitExtensions(std::string_view List) {
  std::vector<std::string> r;
  size_t start = 0;
  while (start <= List.size()) {
    size_t end = List.find(';', start);
    if (end == std::string_view::npos) end = List.size();
    if (end > start) r.emplace_back(List.substr(start, end - start));
    start = end + 1;
  }
  return r;
}

// "." and any leading dot removed, lower-case.
std::string NormalizeExt(const std::string& Ext) {
  std::string e = vcl::LowerCase(Ext);
  if (!e.empty() && e[0] == '.') e.erase(0, 1);
  return e;
}

// Ext (normalised) is one of a "*.A;*.B" list, compared upper-case.
bool InStarList(const std::string& Ext, std::string_view List) {
  if (Ext.empty()) return false;
  // The added semicolon closes the last entry like the others. Searching with the dot and the
  // semicolon matches whole extensions only: "TIF" looks for ".TIF;" and doesn't hit "*.TIFF".
  // List must already be upper-case, as only Ext is converted here.
  std::string hay = std::string(List) + ";";
  return hay.find("." + vcl::UpperCase(Ext) + ";") != std::string::npos;
}

// The WIC row's extensions come from the settings, so they are copied in again at each look-up; a
// changed setting then shows without a new registration.
void RefreshWICRow(TBLFileFormatInfo* Info) {
  if (Info != nullptr && Info->FileType == iftWIC) Info->Extensions = GetWICExtensions();
}

// Internal rows are read and written through their rows of the format
// table. A placeholder that runs anyway does no work, so it must not let
// the caller take a clear flag for success.
void PlaceholderRead(vcl::TStream&, TBLBitmap*, TIOParams&, TProgressRec& Progress, bool) {
  if (Progress.Aborting != nullptr) *Progress.Aborting = true;
}

void PlaceholderWrite(vcl::TStream&, TBLBitmap*, TIOParams&, TProgressRec& Progress) {
  if (Progress.Aborting != nullptr) *Progress.Aborting = true;
}

// Claims no stream, so an internal row is never picked through its TryFunction.
bool PlaceholderTry(vcl::TStream&, TIOFileType) { return false; }

}  // namespace

// ---- Rows -------------------------------------------------------------------

std::string TBLFileFormatInfo::SuitableExtension() const {
  // The first extension of the row is the preferred one: "JPG;JPEG" gives "jpg". A row without
  // extensions gives an empty string.
  std::vector<std::string> exts = SplitExtensions(Extensions);
  return exts.empty() ? std::string() : vcl::LowerCase(exts[0]);
}

void AddInternalFileFormat(TIOFileType FileType, const std::string& FullName, const std::string& Extensions,
                           TBLCountImageStream CountFunction, bool CanWrite, bool CanRead) {
  if (!CanWrite && !CanRead) return;
  auto info = std::make_unique<TBLFileFormatInfo>();
  info->FileType = FileType;
  info->FullName = FullName;
  info->Extensions = Extensions;
  info->InternalFormat = true;
  // A function left empty marks that direction as unsupported; IsReadableFileName relies on this.
  if (CanRead) info->ReadFunction = PlaceholderRead;
  if (CanWrite) info->WriteFunction = PlaceholderWrite;
  info->TryFunction = PlaceholderTry;
  info->CountFunction = std::move(CountFunction);
  AddFileFormat(std::move(info));
}

// Takes ownership of the row; without settings it is destroyed on return. Duplicates aren't
// checked: a second row of the same type is hidden from look-ups by type until the first is
// unregistered.
void AddFileFormat(std::unique_ptr<TBLFileFormatInfo> Info) {
  TBLGlobalSettings* settings = BLGlobalSettings();
  if (settings == nullptr || Info == nullptr) return;
  if (settings->FileFormats() == nullptr) settings->SetFileFormats(new TBLFileFormatList());
  settings->FileFormats()->push_back(std::move(Info));
}

void UnregisterFileFormat(TIOFileType FileType) {
  TBLFileFormatList* list = Registry();
  if (list == nullptr) return;
  for (auto it = list->begin(); it != list->end(); ++it)
    if ((*it)->FileType == FileType) {
      // Only the first row of the type goes. The loop must end here, as the erased iterator can't
      // be advanced.
      list->erase(it);
      return;
    }
}

void FreeFileFormatRegistry() {
  TBLGlobalSettings* settings = BLGlobalSettings();
  if (settings == nullptr) return;
  delete settings->FileFormats();
  // The settings hold a plain pointer, so it has to be cleared after the delete. AddFileFormat
  // takes null as the sign to create a new list.
  settings->SetFileFormats(nullptr);
}

// Starts from an empty list, so calling it again also discards rows that were added through
// AddFileFormat. Such rows have to be added afterwards.
void RegisterInternalFileFormats() {
  FreeFileFormatRegistry();
  TBLGlobalSettings* settings = BLGlobalSettings();
  if (settings == nullptr) return;
  settings->SetFileFormats(new TBLFileFormatList());

  const bool wic = IsWICAvailable();
  // A capability marked fcWithoutWIC counts only while WIC is missing. With WIC present, a row
  // that has nothing else is refused by AddInternalFileFormat, and the look-up below can then come
  // back null.
  const auto holds = [wic](TFormatCapability c) { return c == fcYes || (c == fcWithoutWIC && !wic); };
  for (const TFormatRow& row : FormatRows()) {
    if (row.Registration == frNone || (row.Registration == frWithWIC && !wic)) continue;
    AddInternalFileFormat(row.Type, row.FullName, row.Extensions, row.Count, holds(row.CanWrite), holds(row.CanRead));
    TBLFileFormatInfo* info = row.RegistryRead || row.RegistryWrite ? FindFileFormatInfo(row.Type) : nullptr;
    if (info == nullptr) continue;
    // The table's own functions replace the placeholders, and they fill the slot even where the
    // capability left it empty.
    if (row.RegistryRead) info->ReadFunction = row.RegistryRead;
    if (row.RegistryWrite) info->WriteFunction = row.RegistryWrite;
  }
}

// ---- Look-ups ---------------------------------------------------------------

TBLFileFormatInfo* FindFileFormatInfo(TIOFileType FileType) {
  if (FileType == 0) return nullptr;
  TBLFileFormatList* list = Registry();
  if (list == nullptr) return nullptr;
  for (const auto& info : *list)
    if (info->FileType == FileType) {
      RefreshWICRow(info.get());
      return info.get();
    }
  return nullptr;
}

std::string GetWICExtensions() {
  TBLGlobalSettings* settings = BLGlobalSettings();
  if (settings == nullptr) return "";
  std::string r;
  // Strips the mask characters, leaving the semicolons: "*.jpg;*.png" becomes "JPG;PNG", the form
  // the other rows use.
  for (char c : settings->WICFileTypes())
    if (c != '*' && c != '.') r += c;
  return vcl::UpperCase(r);
}

TBLFileFormatInfo* FindFileFormatInfoByExt(const std::string& Ext) {
  const std::string ext = NormalizeExt(Ext);
  if (ext.empty()) return nullptr;
  TBLGlobalSettings* settings = BLGlobalSettings();
  if (settings == nullptr) return nullptr;
  // The WIC list is asked before the other rows, so an extension named there goes to the WIC row
  // even if a fixed row also lists it.
  if (InStarList(ext, vcl::UpperCase(settings->WICFileTypes()))) {
    // Without a row 99 (no WIC) the fixed rows may still know the extension.
    if (TBLFileFormatInfo* wic = FindFileFormatInfo(iftWIC)) return wic;
  }
  TBLFileFormatList* list = Registry();
  if (list == nullptr) return nullptr;
  for (const auto& info : *list) {
    // The WIC row is compared by the current settings, since its stored text may be out of date
    // until RefreshWICRow runs on it.
    const std::string exts = info->FileType == iftWIC ? GetWICExtensions() : info->Extensions;
    for (const std::string& e : SplitExtensions(exts))
      if (vcl::LowerCase(e) == ext) {
        RefreshWICRow(info.get());
        return info.get();
      }
  }
  return nullptr;
}

int32_t GetFileTypeExtensionCount(TIOFileType FileType) {
  TBLFileFormatInfo* info = FindFileFormatInfo(FileType);
  return info != nullptr ? static_cast<int32_t>(SplitExtensions(info->Extensions).size()) : 0;
}

// Valid indexes run from 0 to GetFileTypeExtensionCount - 1; any other index, or an unknown type,
// gives an empty string. The extension keeps the case stored in the row.
std::string GetFileTypeExtension(TIOFileType FileType, int32_t Index) {
  TBLFileFormatInfo* info = FindFileFormatInfo(FileType);
  if (info == nullptr || Index < 0) return "";
  std::vector<std::string> exts = SplitExtensions(info->Extensions);
  return static_cast<size_t>(Index) < exts.size() ? exts[static_cast<size_t>(Index)] : std::string();
}

TIOFileType FileTypeOfExtension(const std::string& Ext) {
  if (TBLFileFormatInfo* info = FindFileFormatInfoByExt(Ext)) return info->FileType;
  return MediaTypeOfExtension(Ext, false);
}

TIOFileType FileTypeOfFileName(const std::string& FileName) {
  if (const TIOFileType type = FileTypeOfExtension(vcl::ExtractFileExt(FileName))) return type;
  // Archives have no registry row; their names still say what they are,
  // the compressed tars with two dots (".tar.gz").
  return arc::HasArchiveExtension(FileName) ? iftArchive : 0;
}

bool IsReadableFileName(const std::string& FileName, bool IncludeVideo) {
  const std::string ext = NormalizeExt(vcl::ExtractFileExt(FileName));
  // A media extension is decided by IncludeVideo alone; the registry isn't asked.
  if (MediaTypeOfExtension(ext, true) != iftNone) return IncludeVideo;
  TBLFileFormatInfo* info = FindFileFormatInfoByExt(ext);
  if (info == nullptr) return false;
  // For PDF the active engine decides, not the row's ReadFunction.
  if (info->FileType == iftPDF) {
    TBLGlobalSettings* settings = BLGlobalSettings();
    return settings != nullptr && settings->ActivePDFEngine(true) != blenNone;
  }
  return static_cast<bool>(info->ReadFunction);
}

// The format table's counter is tried first, then the registry row's. A type with neither counts
// as one frame, while an exception during counting gives 0.
int32_t ReadFrameCount(const std::string& FileName) {
  const TIOFileType type = DetectFileType(FileName, 2);
  // A file no probe knows may still be a video the platform can open.
  const TFormatRow* row = FindFormatRow(type == iftNone ? iftAVI : type);
  // A file that vanished or cannot be read while being counted has no
  // frames to offer; the shell asks on every selection change.
  try {
    if (row != nullptr && row->FrameCount) return row->FrameCount(FileName);
    TBLFileFormatInfo* info = FindFileFormatInfo(type);
    if (info != nullptr && info->CountFunction) return CountFramesOnFile(FileName, info->CountFunction);
    return 1;
  } catch (const std::exception&) {
    return 0;
  }
}

bool HasVCLGraphicForFileType(TIOFileType FileType) {
  (void)FileType;
  return false;
}

// ---- Resolution -----------------------------------------------------------------

namespace {

// Nearest-neighbour copy of Source into Dest (same pixel format, any size).
void StretchNearestInto(TBLBitmap& Source, TBLBitmap& Dest) {
  const int32_t sw = Source.Width(), sh = Source.Height(), dw = Dest.Width(), dh = Dest.Height();
  const int32_t bits = PixelFormatBitCounts[Source.PixelFormat()];
  const int32_t bytes = bits / 8;
  std::vector<int32_t> xs(static_cast<size_t>(dw));
  // The product is taken in 64 bits so that large sides don't overflow. Going from 4 to 6 columns,
  // x = 0..5 reads columns 0, 0, 1, 2, 2, 3; the result stays below sw.
  for (int32_t x = 0; x < dw; ++x) xs[static_cast<size_t>(x)] = static_cast<int32_t>(int64_t(x) * sw / dw);
  std::vector<uint8_t> row(static_cast<size_t>(Source.RowLen()));
  for (int32_t y = 0; y < dh; ++y) {
    const int32_t sy = static_cast<int32_t>(int64_t(y) * sh / dh);
    // Copied out first: file storage maps one row at a time.
    const auto* src = static_cast<const uint8_t*>(Source.GetScanline(sy));
    std::copy(src, src + row.size(), row.begin());
    auto* dst = static_cast<uint8_t*>(Dest.GetScanline(y));
    for (int32_t x = 0; x < dw; ++x) {
      const int32_t sx = xs[static_cast<size_t>(x)];
      if (bits == 1) {
        // The leftmost pixel sits in the highest bit: x = 10 is byte 1, mask 0x20. Bits are
        // cleared as well as set, so the result doesn't depend on what the row held before.
        const uint8_t mask = static_cast<uint8_t>(0x80 >> (x & 7));
        if (row[static_cast<size_t>(sx >> 3)] & (0x80 >> (sx & 7)))
          dst[x >> 3] |= mask;
        else
          dst[x >> 3] &= static_cast<uint8_t>(~mask);
      } else {
        std::copy_n(row.data() + int64_t(sx) * bytes, bytes, dst + int64_t(x) * bytes);
      }
    }
  }
}

}  // namespace

// Resizes one side so that both resolutions agree and the printed size stays the same. An image at
// least as high as wide changes its width, others their height: 1600 x 2200 at 200 x 100 dpi
// becomes 800 x 2200 at 100 x 100. The sizes come from Params, not from the bitmap. Equal or
// unusable values leave everything as it was.
void EqualizeDPI(TBLBitmap& Bitmap, TIOParams& Params, bool Filtered) {
  const int32_t dpiX = Params.DpiX(), dpiY = Params.DpiY();
  const int32_t width = Params.Width(), height = Params.Height();
  if (dpiX == dpiY || dpiX < 1 || dpiY < 1 || Bitmap.Width() < 1 || Bitmap.Height() < 1 || width < 1 || height < 1)
    return;
  const bool tall = !(height < width);
  const int64_t newSide =
      tall ? static_cast<int64_t>(double(width) / dpiX * dpiY) : static_cast<int64_t>(double(height) / dpiY * dpiX);
  // Checked in 64 bits before narrowing; a very lopsided resolution could give a side of 0 or one
  // too long for 32 bits.
  if (newSide < 1 || newSide > INT32_MAX) return;
  const int32_t newWidth = tall ? static_cast<int32_t>(newSide) : width;
  const int32_t newHeight = tall ? height : static_cast<int32_t>(newSide);

  TBLBitmap resized;
  if (Filtered) {
    // Filters blend colours: the image goes to 24 bits first, as the result.
    if (!resized.Allocate(newWidth, newHeight, bl24RGB, 0, 255)) return;
    // Converted only after the allocation succeeded, so a failed one leaves the caller's bitmap in
    // its own format.
    if (Bitmap.PixelFormat() != bl24RGB) Bitmap.SetPixelFormat(bl24RGB);
    const TBLGlobalSettings* settings = BLGlobalSettings();
    ResampleFiltered(&Bitmap, &resized, nullptr, nullptr, nullptr, {},
                     settings != nullptr ? settings->DefaultResampleFilter() : rfFastLinear);
  } else {
    if (!resized.Allocate(newWidth, newHeight, Bitmap.PixelFormat(), 0, 255)) return;
    // The copied pixels are palette indexes, so they need the same palette to keep their colours.
    if (Bitmap.PixelFormat() == bl8p) Bitmap.CopyPaletteTo(&resized);
    StretchNearestInto(Bitmap, resized);
  }
  // The alpha channel is stretched by nearest neighbour even when the colours are filtered.
  if (TBLBitmap* alpha = Bitmap.AlphaChannelOpt()) {
    TBLBitmap* newAlpha = resized.AlphaChannel();
    StretchNearestInto(*alpha, *newAlpha);
    newAlpha->SetIsAlpha(true);
  }
  // The caller's handlers stay with the caller's bitmap.
  resized.SetOnChanged(Bitmap.OnChanged());
  resized.SetOnProgress(Bitmap.OnProgress());
  resized.SwitchTo(&Bitmap);
  if (tall) {
    // Params follows the image only once the resize is done. With both resolutions now equal, a
    // second call returns at the first test.
    Params.SetDpiX(dpiY);
    Params.SetWidth(newWidth);
  } else {
    Params.SetDpiY(dpiX);
    Params.SetHeight(newHeight);
  }
}

// ---- File-level helpers --------------------------------------------------------

void DeleteGIFFrameFromFile(const std::string& FileName, int32_t Index) { DeleteGIFFrame(FileName, Index, true); }

void DeleteTIFFPageFromFile(const std::string& FileName, int32_t Index) {
  // Opened for reading and writing because the page is removed within this same stream, which
  // closes on return.
  vcl::TFileStream fs(FileName, vcl::fmOpenReadWrite);
  DeleteTIFFPage(fs, Index);
}

// ---- Platform services ---------------------------------------------------------

const TBLRegistryPlatform& RegistryPlatform() { return PlatformSlot(); }
// Replaces the whole set of services. RegistryPlatform returns a reference to the same slot, so a
// reference taken earlier sees the new ones.
void SetRegistryPlatform(TBLRegistryPlatform Platform) { PlatformSlot() = std::move(Platform); }
// Goes back to the default-built services, not to those set before.
void ResetRegistryPlatform() { PlatformSlot() = TBLRegistryPlatform(); }

}  // namespace bl
