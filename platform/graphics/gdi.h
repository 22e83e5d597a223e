// Device-independent bitmaps, memory device contexts and logical palettes:
// the part of the system's drawing interface the bitmap model uses. Pixels
// live in plain memory; a device context here holds its selected bitmap and
// the drawing state that callers set (stretch mode, graphics mode, world
// transform), and draws nothing by itself.
//
// Handles are pointers to objects of this layer. Every call checks that a
// handle is live and answers as the system does for a bad one (nullptr,
// false or 0), so a stale handle never reaches freed memory.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/graphics/global_memory.h"

namespace gdi {

class TGdiObject;
class TDibSection;
class TLogPalette;
class TDeviceContext;
class TIconObject;
class TFontObject;

using HGDIOBJ = TGdiObject*;
using HBITMAP = TDibSection*;
using HPALETTE = TLogPalette*;
using HDC = TDeviceContext*;
using HICON = TIconObject*;
using HFONT = TFontObject*;

struct BITMAPINFOHEADER {
  uint32_t biSize = 40;
  int32_t biWidth = 0;
  // Positive: rows bottom-up (the first row in memory is the bottom row);
  // negative: top-down.
  int32_t biHeight = 0;
  uint16_t biPlanes = 1;
  uint16_t biBitCount = 0;
  uint32_t biCompression = 0;
  uint32_t biSizeImage = 0;
  int32_t biXPelsPerMeter = 0;
  int32_t biYPelsPerMeter = 0;
  uint32_t biClrUsed = 0;
  uint32_t biClrImportant = 0;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40);

struct RGBQUAD {
  uint8_t rgbBlue = 0;
  uint8_t rgbGreen = 0;
  uint8_t rgbRed = 0;
  uint8_t rgbReserved = 0;
  constexpr bool operator==(const RGBQUAD&) const = default;
};

struct PALETTEENTRY {
  uint8_t peRed = 0;
  uint8_t peGreen = 0;
  uint8_t peBlue = 0;
  uint8_t peFlags = 0;
  constexpr bool operator==(const PALETTEENTRY&) const = default;
};

// x' = x * eM11 + y * eM21 + eDx, y' = x * eM12 + y * eM22 + eDy.
// A logical font as GDI describes one; the face name is UTF-16 with a
// terminating zero.
struct LOGFONTW {
  int32_t lfHeight = 0;
  int32_t lfWidth = 0;
  int32_t lfEscapement = 0;
  int32_t lfOrientation = 0;
  int32_t lfWeight = 0;
  uint8_t lfItalic = 0;
  uint8_t lfUnderline = 0;
  uint8_t lfStrikeOut = 0;
  uint8_t lfCharSet = 0;
  uint8_t lfOutPrecision = 0;
  uint8_t lfClipPrecision = 0;
  uint8_t lfQuality = 0;
  uint8_t lfPitchAndFamily = 0;
  char16_t lfFaceName[32] = {};
};

inline constexpr int32_t FW_NORMAL = 400;
inline constexpr int32_t FW_BOLD = 700;

struct XFORM {
  float eM11 = 1, eM12 = 0, eM21 = 0, eM22 = 1, eDx = 0, eDy = 0;
  constexpr bool operator==(const XFORM&) const = default;
};

inline constexpr uint32_t BI_RGB = 0;
inline constexpr uint32_t BI_BITFIELDS = 3;
inline constexpr uint32_t DIB_RGB_COLORS = 0;
inline constexpr uint32_t DIB_PAL_COLORS = 1;

inline constexpr int BLACKONWHITE = 1;
inline constexpr int WHITEONBLACK = 2;
inline constexpr int COLORONCOLOR = 3;
inline constexpr int HALFTONE = 4;

inline constexpr int GM_COMPATIBLE = 1;
inline constexpr int GM_ADVANCED = 2;

// The raster operation of a plain copy.
inline constexpr uint32_t SRCCOPY = 0x00CC0020;

inline constexpr uint32_t MWT_IDENTITY = 1;
inline constexpr uint32_t MWT_LEFTMULTIPLY = 2;
inline constexpr uint32_t MWT_RIGHTMULTIPLY = 3;

// ---- Device contexts --------------------------------------------------------

// A memory context (the reference context is ignored: every context here
// is a memory one). It starts with a 1 x 1 monochrome stock bitmap selected.
HDC CreateCompatibleDC(HDC Reference);
// The bitmap selected into it stays alive and becomes free for another
// context.
bool DeleteDC(HDC DC);
// Selects a bitmap into the context and returns the one it replaces;
// nullptr when either handle is not live, the object is not a bitmap, or
// the bitmap is selected into another context.
HGDIOBJ SelectObject(HDC DC, HGDIOBJ Object);
// The same for a bitmap handle, answering the previous bitmap as one.
HBITMAP SelectObject(HDC DC, HBITMAP Bitmap);
// The bitmap currently selected (the stock bitmap when none of the caller's is).
HBITMAP GetCurrentBitmap(HDC DC);

// The previous mode, 0 for a bad context or an unknown mode.
int SetStretchBltMode(HDC DC, int Mode);
int GetStretchBltMode(HDC DC);
int SetGraphicsMode(HDC DC, int Mode);
int GetGraphicsMode(HDC DC);
// Only in GM_ADVANCED, as the system has it.
bool SetWorldTransform(HDC DC, const XFORM& Transform);
bool GetWorldTransform(HDC DC, XFORM& Transform);
// MWT_IDENTITY resets (Transform may be nullptr); the multiply modes
// combine Transform before (left) or after (right) the current one.
bool ModifyWorldTransform(HDC DC, const XFORM* Transform, uint32_t Mode);

// ---- Objects ----------------------------------------------------------------

// False for a stock object, a handle that is not live, or a bitmap still
// selected into a context.
bool DeleteObject(HGDIOBJ Object);
bool DeleteObject(HBITMAP Bitmap);
bool DeleteObject(HPALETTE Palette);

// ---- DIB sections ----------------------------------------------------------

// A zero-filled section of Header's size. Colors gives the colour table of
// 1, 4 and 8-bit sections (biClrUsed entries, all 2^bits when 0; missing
// entries are black) or, with BI_BITFIELDS (16 and 32 bits only), the
// three colour masks. Rows are 32-bit aligned. nullptr, with *Bits nullptr,
// for a header the system would refuse (size, planes, bit count,
// compression, DIB_PAL_COLORS) or when the memory cannot be had.
HBITMAP CreateDIBSection(HDC DC, const BITMAPINFOHEADER& Header, std::span<const RGBQUAD> Colors, uint32_t Usage,
                         void** Bits);

// What a section is: its size, bit count and pixels. False for a handle
// that is not a live section.
struct DIBSECTIONINFO {
  int32_t Width = 0;
  int32_t Height = 0;  // as given: negative for top-down
  uint16_t BitCount = 0;
  uint32_t Compression = 0;
  int64_t RowLength = 0;
  void* Bits = nullptr;
};
bool GetDIBSectionInfo(HBITMAP Bitmap, DIBSECTIONINFO& Info);

// Entries Start .. Start + Count - 1 of the colour table of the section
// selected into DC; the number of entries copied (0 without a colour table).
uint32_t GetDIBColorTable(HDC DC, uint32_t Start, uint32_t Count, RGBQUAD* Colors);
uint32_t SetDIBColorTable(HDC DC, uint32_t Start, uint32_t Count, const RGBQUAD* Colors);

// ---- Transfers between sections ------------------------------------------
// These stand in for the system's block transfers where the library draws
// onto memory surfaces: both ends are 24 or 32-bit sections (the fourth
// byte of a 32-bit pixel is left as it is on the destination and reads as
// nothing on the source), only SRCCOPY is known, and every rectangle is
// clipped to both surfaces. Pixels are taken nearest-neighbour, whatever
// the stretch mode.

// Copies w x h pixels from (xSrc, ySrc) of Src's selected section to (x, y)
// of Dest's. False for a bad context, another raster operation or a
// section of another bit count.
bool BitBlt(HDC Dest, int32_t x, int32_t y, int32_t w, int32_t h, HDC Src, int32_t xSrc, int32_t ySrc, uint32_t Rop);
// Draws the wSrc x hSrc block at (xSrc, ySrc) of a packed 24-bit BI_RGB
// image (Header, then Bits: rows 32-bit aligned, bottom-up for a positive
// biHeight, the source origin counted from the image's top row) stretched
// into (xDst, yDst, wDst, hDst) of DC's selected section. Negative sizes
// are not mirrored here: they draw nothing. The number of source rows
// drawn, 0 on failure.
int StretchDIBits(HDC DC, int32_t xDst, int32_t yDst, int32_t wDst, int32_t hDst, int32_t xSrc, int32_t ySrc,
                  int32_t wSrc, int32_t hSrc, const void* Bits, const BITMAPINFOHEADER& Header, uint32_t Usage,
                  uint32_t Rop);

// The system's GetDIBits: Lines rows from Start (counted from the bottom
// row) of Bitmap, converted to the format Header asks for (1, 4, 8, 16 as
// 5-5-5, 24 or 32 bits, BI_RGB, DIB_RGB_COLORS) into Bits: rows 32-bit
// aligned, the lowest of the copied rows first for a positive biHeight,
// the highest first for a negative one. Header's width and absolute height
// must be the bitmap's. Same bit count: the pixels are copied as they are
// and Colors gets the section's own table; otherwise pixels are matched to
// the nearest entry of the default table of that bit count (32-bit pixels
// keep their fourth byte only from a 32-bit section, else it is 0). Colors
// (nullptr allowed) receives 2^bits entries for up to 8 bits. biSizeImage
// is filled in. With Bits nullptr and biBitCount 0 only Header is filled
// from the bitmap (size, bit count, compression, biSizeImage), as the
// system does; with Bits nullptr and a bit count, Header's biSizeImage and
// Colors. The number of rows copied (the bitmap's height for a call that
// only describes it); 0 on failure: a DC or bitmap that is not live, a
// bitmap selected into a context other than DC (the system says it must
// not be selected into one; the one it is asked through is accepted),
// another format or usage, Start past the last row.
int GetDIBits(HDC DC, HBITMAP Bitmap, uint32_t Start, uint32_t Lines, void* Bits, BITMAPINFOHEADER& Header,
              RGBQUAD* Colors, uint32_t Usage);

// ---- Icons -------------------------------------------------------------------
// An icon is a copy of a colour section and an AND mask: the pixels whose
// mask bit is set are transparent. Icons are live handles like the other
// objects; DestroyIcon frees them (DeleteObject refuses them).

struct ICONINFO {
  bool fIcon = true;
  uint32_t xHotspot = 0;
  uint32_t yHotspot = 0;
  HBITMAP hbmMask = nullptr;
  HBITMAP hbmColor = nullptr;
};

// Copies both sections (a mask of another bit count becomes a 1-bit copy);
// a missing or dead mask section gives nullptr, so does a colour section
// whose width or height differs from the mask's. A colour section of
// nullptr makes a monochrome icon whose mask holds the AND rows and then
// the XOR rows (double height), as on the system. For an icon the hot spot
// is its centre whatever Info says; a cursor keeps the given one.
HICON CreateIconIndirect(const ICONINFO& Info);
// Fresh copies of the two sections that the caller deletes with
// DeleteObject (hbmColor nullptr for a monochrome icon); false for a bad
// handle.
bool GetIconInfo(HICON Icon, ICONINFO& Info);
bool DestroyIcon(HICON Icon);

// ---- Logical palettes ----------------------------------------------------

// 1 to 1024 entries; nullptr otherwise.
HPALETTE CreatePalette(std::span<const PALETTEENTRY> Entries);
// With Entries nullptr: the number of entries. Otherwise the number copied.
uint32_t GetPaletteEntries(HPALETTE Palette, uint32_t Start, uint32_t Count, PALETTEENTRY* Entries);
uint32_t SetPaletteEntries(HPALETTE Palette, uint32_t Start, uint32_t Count, const PALETTEENTRY* Entries);

// ---- Fonts, text and the saved states of a context --------------------------
// A context holds a logical font, text and background colours
// (0x00BBGGRR), a background mode, a text alignment and a viewport origin
// that its own drawing (aliased, through the canvas) honours. SaveDC pushes
// all of that (and the selected font); RestoreDC pops it.

struct POINT {
  int32_t x = 0;
  int32_t y = 0;
};
struct SIZE {
  int32_t cx = 0;
  int32_t cy = 0;
};
struct RECT {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
};

inline constexpr int TRANSPARENT = 1;
inline constexpr int OPAQUE = 2;

inline constexpr uint32_t TA_NOUPDATECP = 0;
inline constexpr uint32_t TA_UPDATECP = 1;
inline constexpr uint32_t TA_LEFT = 0;
inline constexpr uint32_t TA_RIGHT = 2;
inline constexpr uint32_t TA_CENTER = 6;
inline constexpr uint32_t TA_TOP = 0;
inline constexpr uint32_t TA_BOTTOM = 8;
inline constexpr uint32_t TA_BASELINE = 24;
inline constexpr uint32_t TA_RTLREADING = 256;

inline constexpr uint32_t ETO_OPAQUE = 2;
inline constexpr uint32_t ETO_CLIPPED = 4;
inline constexpr uint32_t ETO_RTLREADING = 0x80;

// A copy of Font; DeleteObject frees it (not while selected).
HFONT CreateFontIndirectW(const LOGFONTW& Font);
// Selects the font and returns the previous one (the context's default
// font at first); nullptr for a handle that is not live.
HFONT SelectObject(HDC DC, HFONT Font);
bool DeleteObject(HFONT Font);
// The logical font selected into the context.
bool GetCurrentLogFont(HDC DC, LOGFONTW& Font);

uint32_t SetTextColor(HDC DC, uint32_t Color);
uint32_t GetTextColor(HDC DC);
uint32_t SetBkColor(HDC DC, uint32_t Color);
uint32_t GetBkColor(HDC DC);
int SetBkMode(HDC DC, int Mode);
int GetBkMode(HDC DC);
uint32_t SetTextAlign(HDC DC, uint32_t Align);
uint32_t GetTextAlign(HDC DC);

bool SetViewportOrgEx(HDC DC, int32_t X, int32_t Y, POINT* Old);
bool GetViewportOrgEx(HDC DC, POINT* Origin);

// The new saved level (1, 2, ...), 0 for a bad context.
int SaveDC(HDC DC);
// A positive level restores that state; a negative one counts back from
// the latest. False when there is no such state.
bool RestoreDC(HDC DC, int SavedDC);

// UTF-8 text at (X, Y) by the text alignment, in the text colour, the
// background filled when the mode is OPAQUE; ETO_OPAQUE fills Rect with
// the background colour, ETO_CLIPPED clips to it. Dx (nullptr: the
// font's) gives each character's advance.
bool ExtTextOutW(HDC DC, int32_t X, int32_t Y, uint32_t Options, const RECT* Rect, const std::string& Text,
                 const int32_t* Dx);
bool GetTextExtentPoint32W(HDC DC, const std::string& Text, SIZE* Size);

}  // namespace gdi
