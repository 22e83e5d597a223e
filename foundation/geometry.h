// Plain 2-D helpers: fitting an image into a box, rotating, fitting and
// bounding point lists, affine transforms, ellipses and angles, and the
// output size of a scaled load. Everything here is a pure function.
#pragma once

#include <cstdint>
#include <span>

#include "foundation/defs.h"

namespace bl {

// ---- Path markers

// Point lists may hold separator points between sub-paths; a coordinate of
// either value marks one, and a point is a marker when both coordinates do.
inline constexpr int32_t BLPathMarker = 1048575;     // 0xFFFFF
inline constexpr int32_t BLPathMarkerAlt = 1048558;  // 0xFFFEE

bool IsMarkerValue(int32_t v);
bool IsMarkerPoint(const TPoint& p);
bool IsMarkerDPoint(const TDPoint& p);

// ---- Fitting an image into a box

// Places an ImgW x ImgH image into the BoxW x BoxH box at (X, Y). Fill
// covers the box (cropping) instead of fitting inside it. MaxCropPercent
// above 0 lets the limiting side grow past the box by that share of it, as
// long as the other side still fits (100 and above: the other side alone
// decides). A zero or negative size gives the empty rectangle (X, Y, X, Y).
void ComputeFitRect(int32_t ImgW, int32_t ImgH, int32_t BoxW, int32_t BoxH, int32_t X, int32_t Y, bool Fill,
                    int32_t MaxCropPercent, bool CenterV, bool CenterH, bool AllowShrink, bool AllowEnlarge,
                    TRect& R);
// The size alone: no offset, no centring, no crop limit, shrinking allowed.
void ComputeFitSize(int32_t ImgW, int32_t ImgH, int32_t BoxW, int32_t BoxH, bool Fill, bool AllowEnlarge, int32_t& W,
                    int32_t& H);
void ComputeFitRectInRect(int32_t ImgW, int32_t ImgH, const TRect& Box, TRect& R, bool Fill, int32_t MaxCropPercent,
                          bool CenterV, bool CenterH, bool AllowShrink, bool AllowEnlarge);
// The box comes in X, Y, W, H and the result goes back there.
void ComputeFitBounds(int32_t ImgW, int32_t ImgH, int32_t& X, int32_t& Y, int32_t& W, int32_t& H, bool Fill,
                      int32_t MaxCropPercent, bool CenterV, bool CenterH, bool AllowShrink, bool AllowEnlarge);

// ---- Points and rectangles

// Angles in degrees; a positive angle turns counter-clockwise on a screen
// whose y axis points down ((10, 0) turned by 90 about the origin becomes
// (0, -10)). Marker points are left alone. Count is limited to the points
// given.
void RotatePoints(std::span<TPoint> Points, int32_t Count, int32_t CenterX, int32_t CenterY, double Angle);
void RotateDPoints(std::span<TDPoint> Points, double CenterX, double CenterY, double Angle);
void RotateDPoint(double& X, double& Y, double CenterX, double CenterY, double Angle);
// Area centroid of the closed polygon; (0, 0) for a polygon without area.
void GetDPointsCentroid(std::span<const TDPoint> Points, TDPoint& C);
void RotateDPointsAroundCentroid(std::span<TDPoint> Points, double Angle);

// All 0 for no points. Marker coordinates count for the minima only.
void GetPointsBounds(std::span<const TPoint> Points, int32_t Count, int32_t& MinX, int32_t& MinY, int32_t& MaxX,
                     int32_t& MaxY);
void GetDPointsBounds(std::span<const TDPoint> Points, int32_t Count, double& MinX, double& MinY, double& MaxX,
                      double& MaxY);
// Scales and moves the points so that their bounding box fills the
// rectangle; KeepAspect uses the smaller scale for both axes and centres the
// other one.
void FitPointsInRect(std::span<TPoint> Points, int32_t Count, bool KeepAspect, int32_t Left, int32_t Top,
                     int32_t Right, int32_t Bottom);
void FitDPointsInRect(std::span<TDPoint> Points, int32_t Count, bool KeepAspect, double Left, double Top,
                      double Right, double Bottom);

// X' = aX + cY + e, Y' = bX + dY + f.
void TransformDPoint(double& X, double& Y, double a, double b, double c, double d, double e, double f);
// Angle in degrees, 0 <= Angle < 360.
void DecomposeTransformMatrix(double a, double b, double c, double d, double e, double f, double& TranslateX,
                              double& TranslateY, double& ScaleX, double& ScaleY, double& Angle);
void GetRotatedDRectBounds(const TDRect& R, TDRect& Bounds, double CenterX, double CenterY, double Angle);
// Pixel extents of the W x H rectangle (0, 0)-(W - 1, H - 1) turned around
// Center.
void GetRotatedSize(int32_t W, int32_t H, const TDPoint& Center, double Angle, int32_t& NewW, int32_t& NewH);
void GetRotatedSizeF(int32_t W, int32_t H, double Angle, TDPoint& Size);

bool PointInEllipse(int32_t X, int32_t Y, const TRect& R);
TPoint PointOnEllipse(int32_t CenterX, int32_t CenterY, int32_t RadiusX, int32_t RadiusY, double Angle);
// Brings Angle into 0 <= Angle < 360; NaN and infinities become 0.
void NormalizeAngle360(double& Angle);

// ---- Bounds accumulation and small records

// An empty box ready for ExtendBoundsRect.
void InitBoundsRect(TRect& R);
void ExtendBoundsRect(TRect& R, int32_t X, int32_t Y);
void ExtendBoundsRectByPoint(TRect& R, const TPoint& P);
void ExtendBoundsRectByDPoint(TRect& R, const TDPoint& P);

bool SameDPoint(const TDPoint& A, const TDPoint& B);
bool SameDRect(const TDRect& A, const TDRect& B);
double DPointDistance(double X1, double Y1, double X2, double Y2);
TBLRectangle MakeRectangle(int32_t x, int32_t y, int32_t width, int32_t height);
// Screen pixels (96 per inch) to points (72 per inch).
int32_t PixelsToPoints(double Value);
// Half width at row Row of an ellipse H rows high and 2A wide; 0 for a row
// outside 0..H-1.
int32_t EllipseHalfWidthAtRow(int32_t A, int32_t H, int32_t Row);

// ---- Angles in radians

double DegreesToRadians(double Value);
double RadiansToDegrees(double Value);
// Direction from point 1 to point 2 in [0, 2 pi), counter-clockwise on a
// y-down screen; exact for the four axis directions, 0 for equal points.
double LineAngle(double X1, double Y1, double X2, double Y2);
// Angle at P2 from P2P1 to P2P3 in [0, 2 pi).
double VertexAngle(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2, int32_t X3, int32_t Y3);
// 1 or -1 for the side P3 lies on as seen along P1P2; for collinear points
// -1 when P3 is behind P1, 1 when beyond P2, 0 in between.
int32_t TurnDirection(const TPoint& P1, const TPoint& P2, const TPoint& P3);
// arccos through atan2; 0 for -1, 1 and anything outside [-1, 1].
double ArcCosGuarded(double X);

// ---- Sizes of scaled loads

// Requests: both positive sets the size (fitted when KeepAspect); one
// negative beside a positive one follows the source aspect; anything else
// keeps the source size.
void CalcRequestedSize(int32_t SrcW, int32_t SrcH, int32_t ReqW, int32_t ReqH, bool KeepAspect, int32_t& OutW,
                       int32_t& OutH);
// Leaves OutW and OutH alone when the source has no size.
void FitSizeKeepAspect(int32_t SrcW, int32_t SrcH, int32_t BoxW, int32_t BoxH, int32_t& OutW, int32_t& OutH);
// The largest of 8, 4, 2, 1 that a decoder may scale down by and still
// cover the requested size.
int32_t ScaleDownDivisor(int32_t SrcW, int32_t SrcH, int32_t ReqW, int32_t ReqH);

}  // namespace bl
