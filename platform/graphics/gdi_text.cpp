#pragma GCC diagnostic ignored "-Wunused-parameter"
// Placeholders that answer "failed" until the real drawing code is here.
#include "platform/graphics/gdi.h"

namespace gdi {

HFONT CreateFontIndirectW(const LOGFONTW& Font) { return {}; }
HFONT SelectObject(HDC DC, HFONT Font) { return {}; }
bool DeleteObject(HFONT Font) { return {}; }
bool GetCurrentLogFont(HDC DC, LOGFONTW& Font) { return {}; }
uint32_t SetTextColor(HDC DC, uint32_t Color) { return {}; }
uint32_t GetTextColor(HDC DC) { return {}; }
uint32_t SetBkColor(HDC DC, uint32_t Color) { return {}; }
uint32_t GetBkColor(HDC DC) { return {}; }
int SetBkMode(HDC DC, int Mode) { return {}; }
int GetBkMode(HDC DC) { return {}; }
uint32_t SetTextAlign(HDC DC, uint32_t Align) { return {}; }
uint32_t GetTextAlign(HDC DC) { return {}; }
bool SetViewportOrgEx(HDC DC, int32_t X, int32_t Y, POINT* Old) { return {}; }
bool GetViewportOrgEx(HDC DC, POINT* Origin) { return {}; }
int SaveDC(HDC DC) { return {}; }
bool RestoreDC(HDC DC, int SavedDC) { return {}; }
bool ExtTextOutW(HDC DC, int32_t X, int32_t Y, uint32_t Options, const RECT* Rect, const std::string& Text, const int32_t* Dx) { return {}; }
bool GetTextExtentPoint32W(HDC DC, const std::string& Text, SIZE* Size) { return {}; }

}  // namespace gdi
