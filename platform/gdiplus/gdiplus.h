// The anti-aliased drawing interface of the platform: flat functions over
// opaque objects (graphics, pens, brushes, paths, matrices, fonts, string
// formats, images), each answering a status. It draws with cairo on the
// section selected into a device context and sets text with pango.
//
// The library is linked, not loaded: GdiplusStartup and GdiplusShutdown
// count users. Until the first start-up every function that creates an
// object answers GdiplusNotInitialized, as the system's interface does
// when nobody started it.
//
// Strings are UTF-8; a length of -1 means "up to the terminating zero".
// File names are paths. Streams are the run-time's streams, not owned.
#pragma once

#include <cstdint>

#include "platform/graphics/gdi.h"

namespace vcl {
class TStream;
}

namespace gdiplus {

enum GpStatus : int32_t {
  Ok = 0,
  GenericError = 1,
  InvalidParameter = 2,
  OutOfMemory = 3,
  ObjectBusy = 4,
  InsufficientBuffer = 5,
  NotImplemented = 6,
  Win32Error = 7,
  WrongState = 8,
  Aborted = 9,
  FileNotFound = 10,
  ValueOverflow = 11,
  AccessDenied = 12,
  UnknownImageFormat = 13,
  FontFamilyNotFound = 14,
  FontStyleNotFound = 15,
  NotTrueTypeFont = 16,
  UnsupportedGdiplusVersion = 17,
  GdiplusNotInitialized = 18,
  PropertyNotFound = 19,
  PropertyNotSupported = 20
};

// 0xAARRGGBB, straight alpha.
using ARGB = uint32_t;

struct GpPointF {
  float X = 0;
  float Y = 0;
};
struct GpPoint {
  int32_t X = 0;
  int32_t Y = 0;
};
struct GpRectF {
  float X = 0;
  float Y = 0;
  float Width = 0;
  float Height = 0;
};

enum GpUnit : int32_t { UnitWorld = 0, UnitDisplay = 1, UnitPixel = 2, UnitPoint = 3, UnitInch = 4, UnitDocument = 5, UnitMillimeter = 6 };
enum GpFillMode : int32_t { FillModeAlternate = 0, FillModeWinding = 1 };
enum GpDashStyle : int32_t {
  DashStyleSolid = 0,
  DashStyleDash = 1,
  DashStyleDot = 2,
  DashStyleDashDot = 3,
  DashStyleDashDotDot = 4,
  DashStyleCustom = 5
};
enum GpLineJoin : int32_t { LineJoinMiter = 0, LineJoinBevel = 1, LineJoinRound = 2, LineJoinMiterClipped = 3 };
enum GpLineCap : int32_t {
  LineCapFlat = 0,
  LineCapSquare = 1,
  LineCapRound = 2,
  LineCapTriangle = 3,
  LineCapNoAnchor = 0x10,
  LineCapSquareAnchor = 0x11,
  LineCapRoundAnchor = 0x12,
  LineCapDiamondAnchor = 0x13,
  LineCapArrowAnchor = 0x14,
  LineCapCustom = 0xFF,
  LineCapAnchorMask = 0xF0
};
enum GpHatchStyle : int32_t {
  HatchStyleHorizontal = 0,
  HatchStyleVertical = 1,
  HatchStyleForwardDiagonal = 2,
  HatchStyleBackwardDiagonal = 3,
  HatchStyleCross = 4,
  HatchStyleDiagonalCross = 5
};
enum GpWrapMode : int32_t { WrapModeTile = 0, WrapModeTileFlipX = 1, WrapModeTileFlipY = 2, WrapModeTileFlipXY = 3, WrapModeClamp = 4 };
enum GpMatrixOrder : int32_t { MatrixOrderPrepend = 0, MatrixOrderAppend = 1 };
enum GpSmoothingMode : int32_t {
  SmoothingModeInvalid = -1,
  SmoothingModeDefault = 0,
  SmoothingModeHighSpeed = 1,
  SmoothingModeHighQuality = 2,
  SmoothingModeNone = 3,
  SmoothingModeAntiAlias = 4,
  SmoothingModeAntiAlias8x8 = 5
};
enum GpInterpolationMode : int32_t {
  InterpolationModeInvalid = -1,
  InterpolationModeDefault = 0,
  InterpolationModeLowQuality = 1,
  InterpolationModeHighQuality = 2,
  InterpolationModeBilinear = 3,
  InterpolationModeBicubic = 4,
  InterpolationModeNearestNeighbor = 5,
  InterpolationModeHighQualityBilinear = 6,
  InterpolationModeHighQualityBicubic = 7
};
enum GpTextRenderingHint : int32_t {
  TextRenderingHintSystemDefault = 0,
  TextRenderingHintSingleBitPerPixelGridFit = 1,
  TextRenderingHintSingleBitPerPixel = 2,
  TextRenderingHintAntiAliasGridFit = 3,
  TextRenderingHintAntiAlias = 4,
  TextRenderingHintClearTypeGridFit = 5
};
enum GpCompositingMode : int32_t { CompositingModeSourceOver = 0, CompositingModeSourceCopy = 1 };
enum GpCompositingQuality : int32_t {
  CompositingQualityInvalid = -1,
  CompositingQualityDefault = 0,
  CompositingQualityHighSpeed = 1,
  CompositingQualityHighQuality = 2,
  CompositingQualityGammaCorrected = 3,
  CompositingQualityAssumeLinear = 4
};
enum GpFlushIntention : int32_t { FlushIntentionFlush = 0, FlushIntentionSync = 1 };
enum GpCombineMode : int32_t {
  CombineModeReplace = 0,
  CombineModeIntersect = 1,
  CombineModeUnion = 2,
  CombineModeXor = 3,
  CombineModeExclude = 4,
  CombineModeComplement = 5
};
enum GpStringAlignment : int32_t { StringAlignmentNear = 0, StringAlignmentCenter = 1, StringAlignmentFar = 2 };
// Font style bits.
enum GpFontStyle : int32_t {
  FontStyleRegular = 0,
  FontStyleBold = 1,
  FontStyleItalic = 2,
  FontStyleBoldItalic = 3,
  FontStyleUnderline = 4,
  FontStyleStrikeout = 8
};

// The metafile kinds of MetafileHeader::Type_.
enum GpMetafileType : uint32_t {
  MetafileTypeInvalid = 0,
  MetafileTypeWmf = 1,
  MetafileTypeWmfPlaceable = 2,
  MetafileTypeEmf = 3,
  MetafileTypeEmfPlusOnly = 4,
  MetafileTypeEmfPlusDual = 5
};

// The 148-byte header of a metafile: its kind, resolution and bounds in
// pixels at that resolution, then the metafile's own header record
// (ENHMETAHEADER, or the placeable header and METAHEADER of a WMF).
struct MetafileHeader {
  uint32_t Type_ = 0;
  uint32_t Size = 0;
  uint32_t Version = 0;
  uint32_t EmfPlusFlags = 0;
  float DpiX = 0;
  float DpiY = 0;
  int32_t X = 0;
  int32_t Y = 0;
  int32_t Width = 0;
  int32_t Height = 0;
  uint8_t Header[108] = {};
};
static_assert(sizeof(MetafileHeader) == 148);

class GpGraphics;
class GpPen;
class GpBrush;
class GpPath;
class GpMatrix;
class GpImage;
class GpFont;
class GpFontFamily;
class GpStringFormat;

struct GdiplusStartupInput {
  uint32_t GdiplusVersion = 1;
  void* DebugEventCallback = nullptr;
  bool SuppressBackgroundThread = false;
  bool SuppressExternalCodecs = false;
};

// ---- Start-up
GpStatus GdiplusStartup(uintptr_t* token, const GdiplusStartupInput* input, void* output);
void GdiplusShutdown(uintptr_t token);

// ---- Graphics
// Over the 24 or 32-bit section selected into hdc. GdipCreateFromHDC draws
// opaque RGB and keeps a 32-bit section's fourth byte apart;
// GdipCreateFromHDC2 with the section's handle treats that byte as straight
// alpha and composes with it. The context's viewport origin and world
// transform do not apply: the graphics has its own transform.
GpStatus GdipCreateFromHDC(gdi::HDC hdc, GpGraphics** graphics);
GpStatus GdipCreateFromHDC2(gdi::HDC hdc, gdi::HBITMAP hDevice, GpGraphics** graphics);
GpStatus GdipDeleteGraphics(GpGraphics* graphics);
GpStatus GdipSetSmoothingMode(GpGraphics* graphics, GpSmoothingMode mode);
GpStatus GdipSetInterpolationMode(GpGraphics* graphics, GpInterpolationMode mode);
GpStatus GdipSetTextRenderingHint(GpGraphics* graphics, GpTextRenderingHint mode);
GpStatus GdipSetCompositingMode(GpGraphics* graphics, GpCompositingMode mode);
GpStatus GdipSetCompositingQuality(GpGraphics* graphics, GpCompositingQuality quality);
GpStatus GdipFlush(GpGraphics* graphics, GpFlushIntention intention);
GpStatus GdipSetClipRect(GpGraphics* graphics, float x, float y, float width, float height, GpCombineMode mode);
GpStatus GdipResetClip(GpGraphics* graphics);

// ---- Transforms
GpStatus GdipCreateMatrix2(float m11, float m12, float m21, float m22, float dx, float dy, GpMatrix** matrix);
GpStatus GdipDeleteMatrix(GpMatrix* matrix);
GpStatus GdipSetWorldTransform(GpGraphics* graphics, GpMatrix* matrix);
GpStatus GdipResetWorldTransform(GpGraphics* graphics);
GpStatus GdipRotateWorldTransform(GpGraphics* graphics, float angle, GpMatrixOrder order);
GpStatus GdipTranslateWorldTransform(GpGraphics* graphics, float dx, float dy, GpMatrixOrder order);

// ---- Pens
GpStatus GdipCreatePen1(ARGB color, float width, GpUnit unit, GpPen** pen);
GpStatus GdipDeletePen(GpPen* pen);
GpStatus GdipSetPenWidth(GpPen* pen, float width);
GpStatus GdipSetPenColor(GpPen* pen, ARGB color);
GpStatus GdipSetPenDashStyle(GpPen* pen, GpDashStyle dashStyle);
// Lengths in multiples of the pen width, as the system has them.
GpStatus GdipSetPenDashArray(GpPen* pen, const float* dash, int32_t count);
GpStatus GdipSetPenLineJoin(GpPen* pen, GpLineJoin lineJoin);
GpStatus GdipSetPenStartCap(GpPen* pen, GpLineCap startCap);
GpStatus GdipSetPenEndCap(GpPen* pen, GpLineCap endCap);

// ---- Brushes
GpStatus GdipCreateSolidFill(ARGB color, GpBrush** brush);
GpStatus GdipCreateHatchBrush(GpHatchStyle hatchstyle, ARGB forecol, ARGB backcol, GpBrush** brush);
GpStatus GdipCreateLineBrush(const GpPointF* point1, const GpPointF* point2, ARGB color1, ARGB color2,
                             GpWrapMode wrapMode, GpBrush** lineGradient);
GpStatus GdipDeleteBrush(GpBrush* brush);

// ---- Drawing
GpStatus GdipDrawLine(GpGraphics* graphics, GpPen* pen, float x1, float y1, float x2, float y2);
GpStatus GdipDrawLines(GpGraphics* graphics, GpPen* pen, const GpPointF* points, int32_t count);
GpStatus GdipDrawLinesI(GpGraphics* graphics, GpPen* pen, const GpPoint* points, int32_t count);
GpStatus GdipFillRectangle(GpGraphics* graphics, GpBrush* brush, float x, float y, float width, float height);
GpStatus GdipDrawRectangle(GpGraphics* graphics, GpPen* pen, float x, float y, float width, float height);
GpStatus GdipDrawEllipse(GpGraphics* graphics, GpPen* pen, float x, float y, float width, float height);
GpStatus GdipFillEllipse(GpGraphics* graphics, GpBrush* brush, float x, float y, float width, float height);
// A cardinal spline (tension 0.5) through the points.
GpStatus GdipDrawCurveI(GpGraphics* graphics, GpPen* pen, const GpPoint* points, int32_t count);
GpStatus GdipDrawPolygon(GpGraphics* graphics, GpPen* pen, const GpPointF* points, int32_t count);
GpStatus GdipDrawPolygonI(GpGraphics* graphics, GpPen* pen, const GpPoint* points, int32_t count);
GpStatus GdipFillPolygon(GpGraphics* graphics, GpBrush* brush, const GpPointF* points, int32_t count,
                         GpFillMode fillMode);
GpStatus GdipFillPolygonI(GpGraphics* graphics, GpBrush* brush, const GpPoint* points, int32_t count,
                          GpFillMode fillMode);
// Angles in degrees, clockwise from the x axis (y grows downwards).
GpStatus GdipDrawArc(GpGraphics* graphics, GpPen* pen, float x, float y, float width, float height,
                     float startAngle, float sweepAngle);
GpStatus GdipDrawPie(GpGraphics* graphics, GpPen* pen, float x, float y, float width, float height,
                     float startAngle, float sweepAngle);
GpStatus GdipFillPie(GpGraphics* graphics, GpBrush* brush, float x, float y, float width, float height,
                     float startAngle, float sweepAngle);

// ---- Paths
GpStatus GdipCreatePath(GpFillMode brushMode, GpPath** path);
GpStatus GdipDeletePath(GpPath* path);
GpStatus GdipStartPathFigure(GpPath* path);
GpStatus GdipClosePathFigure(GpPath* path);
GpStatus GdipAddPathLine(GpPath* path, float x1, float y1, float x2, float y2);
GpStatus GdipAddPathBezier(GpPath* path, float x1, float y1, float x2, float y2, float x3, float y3, float x4,
                           float y4);
GpStatus GdipAddPathArc(GpPath* path, float x, float y, float width, float height, float startAngle,
                        float sweepAngle);
GpStatus GdipAddPathString(GpPath* path, const char* string, int32_t length, const GpFontFamily* family,
                           int32_t style, float emSize, const GpRectF* layoutRect, const GpStringFormat* format);
// Bounds through matrix (nullptr: none), widened by pen (nullptr: none).
GpStatus GdipGetPathWorldBounds(GpPath* path, GpRectF* bounds, const GpMatrix* matrix, const GpPen* pen);
GpStatus GdipDrawPath(GpGraphics* graphics, GpPen* pen, GpPath* path);
GpStatus GdipFillPath(GpGraphics* graphics, GpBrush* brush, GpPath* path);

// ---- Text
// The font selected into the context (its logical font), at the size it
// has there in pixels.
GpStatus GdipCreateFontFromDC(gdi::HDC hdc, GpFont** font);
GpStatus GdipDeleteFont(GpFont* font);
// fontCollection: nullptr, the installed fonts.
GpStatus GdipCreateFontFamilyFromName(const char* name, void* fontCollection, GpFontFamily** fontFamily);
GpStatus GdipDeleteFontFamily(GpFontFamily* fontFamily);
GpStatus GdipCreateStringFormat(int32_t formatAttributes, uint16_t language, GpStringFormat** format);
// A new format the caller deletes.
GpStatus GdipStringFormatGetGenericTypographic(GpStringFormat** format);
GpStatus GdipSetStringFormatAlign(GpStringFormat* format, GpStringAlignment align);
GpStatus GdipDeleteStringFormat(GpStringFormat* format);
// A layout rectangle of zero width or height is unbounded that way.
GpStatus GdipDrawString(GpGraphics* graphics, const char* string, int32_t length, const GpFont* font,
                        const GpRectF* layoutRect, const GpStringFormat* stringFormat, const GpBrush* brush);
GpStatus GdipMeasureString(GpGraphics* graphics, const char* string, int32_t length, const GpFont* font,
                           const GpRectF* layoutRect, const GpStringFormat* stringFormat, GpRectF* boundingBox,
                           int32_t* codepointsFitted, int32_t* linesFilled);

// ---- Images: bitmaps and metafiles
GpStatus GdipCreateBitmapFromHBITMAP(gdi::HBITMAP hbm, gdi::HPALETTE hpal, GpImage** bitmap);
GpStatus GdipCreateBitmapFromFile(const char* filename, GpImage** bitmap);
GpStatus GdipCreateBitmapFromStream(vcl::TStream* stream, GpImage** bitmap);
GpStatus GdipCreateMetafileFromFile(const char* file, GpImage** metafile);
GpStatus GdipCreateMetafileFromStream(vcl::TStream* stream, GpImage** metafile);
GpStatus GdipGetMetafileHeaderFromMetafile(GpImage* metafile, MetafileHeader* header);
GpStatus GdipDisposeImage(GpImage* image);
// A bitmap at its own size in pixels; a metafile at its header's size.
GpStatus GdipDrawImage(GpGraphics* graphics, GpImage* image, float x, float y);
GpStatus GdipDrawImageRect(GpGraphics* graphics, GpImage* image, float x, float y, float width, float height);

}  // namespace gdiplus
