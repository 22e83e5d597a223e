#pragma GCC diagnostic ignored "-Wunused-parameter"
// Placeholders that answer "failed" until the real drawing code is here.
#include "platform/gdiplus/gdiplus.h"

namespace gdiplus {

// Neither token nor output is written. A caller that sets its token to 0 first still has 0
// afterwards, while one that leaves it uninitialized must not read it after the failed status.
GpStatus GdiplusStartup(uintptr_t* token, const GdiplusStartupInput* input, void* output) { return NotImplemented; }
// The one function here without a status, so a caller learns nothing from it. The token is not
// looked at, which makes the call harmless even after a failed startup.
void GdiplusShutdown(uintptr_t token) {}
// The graphics pointer is left as it was, so set it to null beforehand or test the status before
// passing it on. The device context is not touched and stays with the caller.
GpStatus GdipCreateFromHDC(gdi::HDC hdc, GpGraphics** graphics) { return NotImplemented; }
GpStatus GdipCreateFromHDC2(gdi::HDC hdc, gdi::HBITMAP hDevice, GpGraphics** graphics) { return NotImplemented; }
// Releases nothing and gives null the same answer as a real pointer. Cleanup code that treats a
// bad status as an error will see one here too.
GpStatus GdipDeleteGraphics(GpGraphics* graphics) { return NotImplemented; }
// The mode is not remembered, and the same holds for the other graphics settings below; there is
// nothing to restore after changing one.
GpStatus GdipSetSmoothingMode(GpGraphics* graphics, GpSmoothingMode mode) { return NotImplemented; }
GpStatus GdipSetInterpolationMode(GpGraphics* graphics, GpInterpolationMode mode) { return NotImplemented; }
GpStatus GdipSetTextRenderingHint(GpGraphics* graphics, GpTextRenderingHint mode) { return NotImplemented; }
GpStatus GdipSetCompositingMode(GpGraphics* graphics, GpCompositingMode mode) { return NotImplemented; }
GpStatus GdipSetCompositingQuality(GpGraphics* graphics, GpCompositingQuality quality) { return NotImplemented; }
GpStatus GdipFlush(GpGraphics* graphics, GpFlushIntention intention) { return NotImplemented; }
GpStatus GdipSetClipRect(GpGraphics* graphics, float x, float y, float width, float height, GpCombineMode mode) { return NotImplemented; }
GpStatus GdipResetClip(GpGraphics* graphics) { return NotImplemented; }
// The six numbers are dropped and the matrix pointer is not set, so there is no matrix to give to
// GdipSetWorldTransform or to delete later.
GpStatus GdipCreateMatrix2(float m11, float m12, float m21, float m22, float dx, float dy, GpMatrix** matrix) { return NotImplemented; }
GpStatus GdipDeleteMatrix(GpMatrix* matrix) { return NotImplemented; }
GpStatus GdipSetWorldTransform(GpGraphics* graphics, GpMatrix* matrix) { return NotImplemented; }
GpStatus GdipResetWorldTransform(GpGraphics* graphics) { return NotImplemented; }
// No transform is stored, so the order argument has no influence: rotating then translating leaves
// the same state as the reverse.
GpStatus GdipRotateWorldTransform(GpGraphics* graphics, float angle, GpMatrixOrder order) { return NotImplemented; }
GpStatus GdipTranslateWorldTransform(GpGraphics* graphics, float dx, float dy, GpMatrixOrder order) { return NotImplemented; }
GpStatus GdipCreatePen1(ARGB color, float width, GpUnit unit, GpPen** pen) { return NotImplemented; }
GpStatus GdipDeletePen(GpPen* pen) { return NotImplemented; }
GpStatus GdipSetPenWidth(GpPen* pen, float width) { return NotImplemented; }
GpStatus GdipSetPenColor(GpPen* pen, ARGB color) { return NotImplemented; }
GpStatus GdipSetPenDashStyle(GpPen* pen, GpDashStyle dashStyle) { return NotImplemented; }
// The dash array is neither read nor copied, so the caller may free it right after the call, and a
// zero or negative count is not checked.
GpStatus GdipSetPenDashArray(GpPen* pen, const float* dash, int32_t count) { return NotImplemented; }
GpStatus GdipSetPenLineJoin(GpPen* pen, GpLineJoin lineJoin) { return NotImplemented; }
GpStatus GdipSetPenStartCap(GpPen* pen, GpLineCap startCap) { return NotImplemented; }
GpStatus GdipSetPenEndCap(GpPen* pen, GpLineCap endCap) { return NotImplemented; }
GpStatus GdipCreateSolidFill(ARGB color, GpBrush** brush) { return NotImplemented; }
GpStatus GdipCreateHatchBrush(GpHatchStyle hatchstyle, ARGB forecol, ARGB backcol, GpBrush** brush) { return NotImplemented; }
GpStatus GdipCreateLineBrush(const GpPointF* point1, const GpPointF* point2, ARGB color1, ARGB color2, GpWrapMode wrapMode, GpBrush** lineGradient) { return NotImplemented; }
GpStatus GdipDeleteBrush(GpBrush* brush) { return NotImplemented; }
GpStatus GdipDrawLine(GpGraphics* graphics, GpPen* pen, float x1, float y1, float x2, float y2) { return NotImplemented; }
// The points are never dereferenced: a null pointer with a count of 3 returns the same status as
// three valid points.
GpStatus GdipDrawLines(GpGraphics* graphics, GpPen* pen, const GpPointF* points, int32_t count) { return NotImplemented; }
// Takes GpPoint where GdipDrawLines takes GpPointF. The two forms differ by name instead of by
// overload, so a caller picks the function that matches its point type.
GpStatus GdipDrawLinesI(GpGraphics* graphics, GpPen* pen, const GpPoint* points, int32_t count) { return NotImplemented; }
GpStatus GdipFillRectangle(GpGraphics* graphics, GpBrush* brush, float x, float y, float width, float height) { return NotImplemented; }
GpStatus GdipDrawRectangle(GpGraphics* graphics, GpPen* pen, float x, float y, float width, float height) { return NotImplemented; }
GpStatus GdipDrawEllipse(GpGraphics* graphics, GpPen* pen, float x, float y, float width, float height) { return NotImplemented; }
GpStatus GdipFillEllipse(GpGraphics* graphics, GpBrush* brush, float x, float y, float width, float height) { return NotImplemented; }
GpStatus GdipDrawCurveI(GpGraphics* graphics, GpPen* pen, const GpPoint* points, int32_t count) { return NotImplemented; }
GpStatus GdipDrawPolygon(GpGraphics* graphics, GpPen* pen, const GpPointF* points, int32_t count) { return NotImplemented; }
GpStatus GdipDrawPolygonI(GpGraphics* graphics, GpPen* pen, const GpPoint* points, int32_t count) { return NotImplemented; }
GpStatus GdipFillPolygon(GpGraphics* graphics, GpBrush* brush, const GpPointF* points, int32_t count, GpFillMode fillMode) { return NotImplemented; }
GpStatus GdipFillPolygonI(GpGraphics* graphics, GpBrush* brush, const GpPoint* points, int32_t count, GpFillMode fillMode) { return NotImplemented; }
GpStatus GdipDrawArc(GpGraphics* graphics, GpPen* pen, float x, float y, float width, float height, float startAngle, float sweepAngle) { return NotImplemented; }
GpStatus GdipDrawPie(GpGraphics* graphics, GpPen* pen, float x, float y, float width, float height, float startAngle, float sweepAngle) { return NotImplemented; }
GpStatus GdipFillPie(GpGraphics* graphics, GpBrush* brush, float x, float y, float width, float height, float startAngle, float sweepAngle) { return NotImplemented; }
GpStatus GdipCreatePath(GpFillMode brushMode, GpPath** path) { return NotImplemented; }
GpStatus GdipDeletePath(GpPath* path) { return NotImplemented; }
GpStatus GdipStartPathFigure(GpPath* path) { return NotImplemented; }
GpStatus GdipClosePathFigure(GpPath* path) { return NotImplemented; }
GpStatus GdipAddPathLine(GpPath* path, float x1, float y1, float x2, float y2) { return NotImplemented; }
GpStatus GdipAddPathBezier(GpPath* path, float x1, float y1, float x2, float y2, float x3, float y3, float x4, float y4) { return NotImplemented; }
GpStatus GdipAddPathArc(GpPath* path, float x, float y, float width, float height, float startAngle, float sweepAngle) { return NotImplemented; }
// The text is not scanned, so length is not compared with the string and no terminator is looked
// for.
GpStatus GdipAddPathString(GpPath* path, const char* string, int32_t length, const GpFontFamily* family, int32_t style, float emSize, const GpRectF* layoutRect, const GpStringFormat* format) { return NotImplemented; }
// The bounds rectangle is not cleared. One preset to 0, 0, 10, 10 still holds those values
// afterwards and must not be taken for a measured size.
GpStatus GdipGetPathWorldBounds(GpPath* path, GpRectF* bounds, const GpMatrix* matrix, const GpPen* pen) { return NotImplemented; }
GpStatus GdipDrawPath(GpGraphics* graphics, GpPen* pen, GpPath* path) { return NotImplemented; }
GpStatus GdipFillPath(GpGraphics* graphics, GpBrush* brush, GpPath* path) { return NotImplemented; }
GpStatus GdipCreateFontFromDC(gdi::HDC hdc, GpFont** font) { return NotImplemented; }
GpStatus GdipDeleteFont(GpFont* font) { return NotImplemented; }
GpStatus GdipCreateFontFamilyFromName(const char* name, void* fontCollection, GpFontFamily** fontFamily) { return NotImplemented; }
GpStatus GdipDeleteFontFamily(GpFontFamily* fontFamily) { return NotImplemented; }
GpStatus GdipCreateStringFormat(int32_t formatAttributes, uint16_t language, GpStringFormat** format) { return NotImplemented; }
GpStatus GdipStringFormatGetGenericTypographic(GpStringFormat** format) { return NotImplemented; }
GpStatus GdipSetStringFormatAlign(GpStringFormat* format, GpStringAlignment align) { return NotImplemented; }
GpStatus GdipDeleteStringFormat(GpStringFormat* format) { return NotImplemented; }
GpStatus GdipDrawString(GpGraphics* graphics, const char* string, int32_t length, const GpFont* font, const GpRectF* layoutRect, const GpStringFormat* stringFormat, const GpBrush* brush) { return NotImplemented; }
// All three outputs stay unchanged: a codepointsFitted preset to -1 is still -1 on return. Layout
// code has to check the status before it uses the box or the counts.
GpStatus GdipMeasureString(GpGraphics* graphics, const char* string, int32_t length, const GpFont* font, const GpRectF* layoutRect, const GpStringFormat* stringFormat, GpRectF* boundingBox, int32_t* codepointsFitted, int32_t* linesFilled) { return NotImplemented; }
// Ownership of the bitmap and palette handles does not move, so the caller still has to release
// them.
GpStatus GdipCreateBitmapFromHBITMAP(gdi::HBITMAP hbm, gdi::HPALETTE hpal, GpImage** bitmap) { return NotImplemented; }
// The file is not opened, so a missing path and a valid one give the same status, and the status
// cannot serve as a test for existence.
GpStatus GdipCreateBitmapFromFile(const char* filename, GpImage** bitmap) { return NotImplemented; }
// Nothing is read from the stream, so its position does not move and the caller can pass it to
// another reader without rewinding.
GpStatus GdipCreateBitmapFromStream(vcl::TStream* stream, GpImage** bitmap) { return NotImplemented; }
GpStatus GdipCreateMetafileFromFile(const char* file, GpImage** metafile) { return NotImplemented; }
GpStatus GdipCreateMetafileFromStream(vcl::TStream* stream, GpImage** metafile) { return NotImplemented; }
// The header structure is not filled in, so sizes or bounds taken from it after this call are the
// caller's own earlier values.
GpStatus GdipGetMetafileHeaderFromMetafile(GpImage* metafile, MetafileHeader* header) { return NotImplemented; }
GpStatus GdipDisposeImage(GpImage* image) { return NotImplemented; }
GpStatus GdipDrawImage(GpGraphics* graphics, GpImage* image, float x, float y) { return NotImplemented; }
// Width and height are not examined, so zero or negative sizes get the same answer as ordinary
// ones.
GpStatus GdipDrawImageRect(GpGraphics* graphics, GpImage* image, float x, float y, float width, float height) { return NotImplemented; }

}  // namespace gdiplus
