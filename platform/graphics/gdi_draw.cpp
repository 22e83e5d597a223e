/*
 * Answers every bitmap call here with a fixed failure value, reading no argument and drawing
 * nothing.
 */
#pragma GCC diagnostic ignored "-Wunused-parameter"
// Placeholders that answer "failed" until the real drawing code is here.
#include "platform/graphics/gdi_draw.h"

namespace gdi {

// The empty braces make an int 0, which callers read as no rows drawn, whatever Rop is.
int StretchDIBitsEx(HDC DC, int32_t xDst, int32_t yDst, int32_t wDst, int32_t hDst, int32_t xSrc, int32_t ySrc, int32_t wSrc, int32_t hSrc, const void* Bits, size_t BitsSize, const void* Info, size_t InfoSize, uint32_t Usage, uint32_t Rop) { return {}; }
// Here the same braces give false.
bool AlphaBlendDIB(HDC DC, int32_t xDst, int32_t yDst, int32_t wDst, int32_t hDst, int32_t xSrc, int32_t ySrc, int32_t wSrc, int32_t hSrc, const void* Bits, size_t BitsSize, const void* Info, size_t InfoSize, uint8_t ConstantAlpha, bool SourceAlpha) { return {}; }

}  // namespace gdi
#include "platform/graphics/gdi_internal.h"
namespace gdi {
// Out is not reset, so it keeps whatever the caller had in it.
bool ParseDib(const void* Info, size_t InfoSize, const void* Bits, size_t BitsSize, uint32_t Usage, TDibSource& Out) { return false; }
// Out.Pixels is not sized here, so false means the image must not be read.
bool DecodeDib(const TDibSource& Dib, int32_t X, int32_t Y, int32_t Width, int32_t Height, int32_t MaxW, int32_t MaxH, TDibImage& Out) { return false; }
}  // namespace gdi
