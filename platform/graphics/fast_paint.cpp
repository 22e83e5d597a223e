#include "platform/graphics/fast_paint.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace vcl {

namespace {

struct TBox {
  int32_t Left, Top, Right, Bottom;  // device pixels, right and bottom exclusive
};

// What the context draws onto, and with what.
struct TTarget {
  uint8_t* Data = nullptr;
  int Stride = 0;
  bool HasAlpha = false;
  cairo_surface_t* Surface = nullptr;
  cairo_matrix_t Matrix;
  std::vector<TBox> Clips;
  TBox Bounds{};
  // Premultiplied source, 0..255.
  uint32_t A = 0, R = 0, G = 0, B = 0;
};

bool Integral(double v) { return std::fabs(v - std::nearbyint(v)) < 1e-6; }

bool Prepare(cairo_t* cr, TTarget& t) {
  if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) return false;
  if (cairo_get_antialias(cr) == CAIRO_ANTIALIAS_NONE) return false;
  if (cairo_get_operator(cr) != CAIRO_OPERATOR_OVER) return false;
  cairo_pattern_t* source = cairo_get_source(cr);
  double r, g, b, a;
  if (cairo_pattern_get_rgba(source, &r, &g, &b, &a) != CAIRO_STATUS_SUCCESS) return false;
  cairo_surface_t* s = cairo_get_group_target(cr);
  if (cairo_surface_get_type(s) != CAIRO_SURFACE_TYPE_IMAGE) return false;
  const cairo_format_t format = cairo_image_surface_get_format(s);
  if (format != CAIRO_FORMAT_ARGB32 && format != CAIRO_FORMAT_RGB24) return false;
  double ox, oy, sx, sy;
  cairo_surface_get_device_offset(s, &ox, &oy);
  cairo_surface_get_device_scale(s, &sx, &sy);
  if (ox != 0 || oy != 0 || sx != 1 || sy != 1) return false;
  t.Surface = s;
  t.Data = cairo_image_surface_get_data(s);
  t.Stride = cairo_image_surface_get_stride(s);
  t.HasAlpha = format == CAIRO_FORMAT_ARGB32;
  if (t.Data == nullptr) return false;
  const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  cairo_get_matrix(cr, &t.Matrix);
  // The clip as whole-pixel device rectangles.
  cairo_rectangle_list_t* list = cairo_copy_clip_rectangle_list(cr);
  bool ok = list->status == CAIRO_STATUS_SUCCESS;
  const cairo_matrix_t& m = t.Matrix;
  if (ok && list->num_rectangles > 0 && (m.xy != 0 || m.yx != 0)) ok = false;
  t.Clips.clear();
  t.Bounds = TBox{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
  for (int i = 0; ok && i < list->num_rectangles; ++i) {
    const cairo_rectangle_t& c = list->rectangles[i];
    double x1 = c.x, y1 = c.y, x2 = c.x + c.width, y2 = c.y + c.height;
    cairo_matrix_transform_point(&m, &x1, &y1);
    cairo_matrix_transform_point(&m, &x2, &y2);
    if (!Integral(x1) || !Integral(y1) || !Integral(x2) || !Integral(y2)) {
      ok = false;
      break;
    }
    TBox box{static_cast<int32_t>(std::nearbyint(std::min(x1, x2))), static_cast<int32_t>(std::nearbyint(std::min(y1, y2))),
             static_cast<int32_t>(std::nearbyint(std::max(x1, x2))), static_cast<int32_t>(std::nearbyint(std::max(y1, y2)))};
    box.Left = std::max(box.Left, 0);
    box.Top = std::max(box.Top, 0);
    box.Right = std::min(box.Right, w);
    box.Bottom = std::min(box.Bottom, h);
    if (box.Left >= box.Right || box.Top >= box.Bottom) continue;
    t.Clips.push_back(box);
    t.Bounds.Left = std::min(t.Bounds.Left, box.Left);
    t.Bounds.Top = std::min(t.Bounds.Top, box.Top);
    t.Bounds.Right = std::max(t.Bounds.Right, box.Right);
    t.Bounds.Bottom = std::max(t.Bounds.Bottom, box.Bottom);
  }
  cairo_rectangle_list_destroy(list);
  if (!ok) return false;
  auto byte = [](double v) { return static_cast<uint32_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
  t.A = byte(a);
  t.R = byte(r * a);
  t.G = byte(g * a);
  t.B = byte(b * a);
  return true;
}

// Asks for the cache line at p. GCC drops a loop of nothing but
// __builtin_prefetch as a loop without effects (it may assume such loops
// end), so on x86 the instruction is written out.
inline void Fetch(const void* p) {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p);
#endif
}

// Asks for the cache lines of row y from column x1 to x2 (both inside the
// target), at most five: a wide shape's long runs are written through and
// fetch well enough by themselves.
inline void FetchRowSpan(const TTarget& t, int32_t y, int32_t x1, int32_t x2) {
  constexpr uintptr_t kLine = 64, kMostLines = 5;
  const uint8_t* row = t.Data + static_cast<int64_t>(y) * t.Stride;
  uintptr_t from = reinterpret_cast<uintptr_t>(row + static_cast<int64_t>(x1) * 4) & ~(kLine - 1);
  const uintptr_t to = std::min<uintptr_t>(reinterpret_cast<uintptr_t>(row + static_cast<int64_t>(x2) * 4),
                                           from + (kMostLines - 1) * kLine);
  for (; from <= to; from += kLine) Fetch(reinterpret_cast<const void*>(from));
}

inline uint32_t Div255(uint32_t x) {
  x += 128;
  return (x + (x >> 8)) >> 8;
}

struct TPoint2 {
  double X, Y;
};

// The subpaths of the context's flattened path in device pixels.
bool DevicePath(cairo_t* cr, const cairo_matrix_t& m, std::vector<std::vector<TPoint2>>& Paths,
                std::vector<bool>& Closed) {
  cairo_path_t* path = cairo_copy_path_flat(cr);
  if (path->status != CAIRO_STATUS_SUCCESS) {
    cairo_path_destroy(path);
    return false;
  }
  Paths.clear();
  Closed.clear();
  bool finite = true;
  for (int i = 0; i < path->num_data; i += path->data[i].header.length) {
    const cairo_path_data_t& d = path->data[i];
    switch (d.header.type) {
      case CAIRO_PATH_MOVE_TO:
      case CAIRO_PATH_LINE_TO: {
        double x = path->data[i + 1].point.x, y = path->data[i + 1].point.y;
        cairo_matrix_transform_point(&m, &x, &y);
        if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) > 1e7 || std::fabs(y) > 1e7) finite = false;
        if (d.header.type == CAIRO_PATH_MOVE_TO || Paths.empty()) {
          Paths.emplace_back();
          Closed.push_back(false);
        }
        Paths.back().push_back(TPoint2{x, y});
        break;
      }
      case CAIRO_PATH_CLOSE_PATH:
        if (!Closed.empty()) Closed.back() = true;
        break;
      default: break;  // no curves in a flattened path
    }
  }
  cairo_path_destroy(path);
  return finite;
}

// ---- Fills

// Coordinates in 24.8 fixed point, cells of exact area coverage: each cell
// keeps the edge height that crosses it (cover) and twice the area left of
// the edges within it (area), both in 1/256 pixel units.
constexpr int kShift = 8;
constexpr int kScale = 1 << kShift;
constexpr int kMask = kScale - 1;

struct TCell {
  int32_t X, Y, Cover, Area;
};

class TRasterizer {
public:
  void Reset(const TBox& Box) {
    fCells.clear();
    fBox = Box;
    fCur = TCell{INT32_MIN, INT32_MIN, 0, 0};
    fMinY = INT32_MAX;
    fMaxY = INT32_MIN;
  }

  // An edge in device pixels; parts outside the box's rows are dropped and
  // parts left or right of it become vertical edges at its sides, which
  // give the rows inside the same coverage.
  void Edge(double X1, double Y1, double X2, double Y2) {
    const double top = fBox.Top, bottom = fBox.Bottom;
    if ((Y1 <= top && Y2 <= top) || (Y1 >= bottom && Y2 >= bottom) || Y1 == Y2) return;
    if (Y1 < top || Y1 > bottom || Y2 < top || Y2 > bottom) {
      const double dx = X2 - X1, dy = Y2 - Y1;
      auto at = [&](double y) { return X1 + dx * (y - Y1) / dy; };
      double nx1 = X1, ny1 = Y1, nx2 = X2, ny2 = Y2;
      if (Y1 < top) { nx1 = at(top); ny1 = top; }
      else if (Y1 > bottom) { nx1 = at(bottom); ny1 = bottom; }
      if (Y2 < top) { nx2 = at(top); ny2 = top; }
      else if (Y2 > bottom) { nx2 = at(bottom); ny2 = bottom; }
      X1 = nx1; Y1 = ny1; X2 = nx2; Y2 = ny2;
    }
    const double left = fBox.Left - 1.0, right = fBox.Right + 1.0;
    if (X1 >= left && X1 <= right && X2 >= left && X2 <= right) {
      Line(Fix(X1), Fix(Y1), Fix(X2), Fix(Y2));
      return;
    }
    // Split where the edge crosses the sides, so each piece lies on one side.
    double xs[4], ys[4];
    xs[0] = X1;
    ys[0] = Y1;
    int n = 0;
    double ts[2];
    auto cross = [&](double x) {
      if ((X1 < x && X2 > x) || (X1 > x && X2 < x)) ts[n++] = (x - X1) / (X2 - X1);
    };
    cross(left);
    cross(right);
    if (n == 2 && ts[0] > ts[1]) std::swap(ts[0], ts[1]);
    for (int i = 0; i < n; ++i) {
      xs[i + 1] = X1 + (X2 - X1) * ts[i];
      ys[i + 1] = Y1 + (Y2 - Y1) * ts[i];
    }
    xs[n + 1] = X2;
    ys[n + 1] = Y2;
    for (int i = 0; i <= n; ++i) {
      double ax = xs[i], bx = xs[i + 1];
      const double mid = (ax + bx) / 2;
      if (mid <= left) ax = bx = left;
      else if (mid >= right) ax = bx = right;
      else {
        ax = std::clamp(ax, left, right);
        bx = std::clamp(bx, left, right);
      }
      Line(Fix(ax), Fix(ys[i]), Fix(bx), Fix(ys[i + 1]));
    }
  }

  // Spans of the rows: coverage 0..255 per pixel, by the fill rule.
  // Row(y, x1, x2) is told the columns a row's cells span (its last cell
  // may cover up to the box's side) some rows before its spans come, so the
  // caller can fetch the pixels ahead: shapes land on rows far apart, and
  // one row fetched at a time leaves the drawing waiting on memory.
  template <typename R, typename F>
  void Sweep(bool EvenOdd, R&& Row, F&& Span) {
    AddCurrent();
    if (fCells.empty()) return;
    // Cells by row (counting), then by column within each row: rows hold a
    // handful of cells each.
    const int32_t rows = fMaxY - fMinY + 1;
    fStart.assign(static_cast<size_t>(rows) + 1, 0);
    for (const TCell& c : fCells) ++fStart[static_cast<size_t>(c.Y - fMinY) + 1];
    for (int32_t r = 0; r < rows; ++r) fStart[static_cast<size_t>(r) + 1] += fStart[static_cast<size_t>(r)];
    fSorted.resize(fCells.size());
    fFill.assign(fStart.begin(), fStart.end() - 1);
    for (const TCell& c : fCells) fSorted[fFill[static_cast<size_t>(c.Y - fMinY)]++] = c;
    constexpr int32_t kAhead = 8;
    const auto ahead = [&](int32_t r) {
      const TCell* first = fSorted.data() + fStart[static_cast<size_t>(r)];
      const TCell* last = fSorted.data() + fStart[static_cast<size_t>(r) + 1];
      if (first == last) return;
      int32_t x1 = first->X, x2 = first->X;
      for (const TCell* i = first + 1; i < last; ++i) {
        x1 = std::min(x1, i->X);
        x2 = std::max(x2, i->X);
      }
      Row(fMinY + r, x1, x2);
    };
    for (int32_t r = 0; r < std::min(rows, kAhead); ++r) ahead(r);
    for (int32_t r = 0; r < rows; ++r) {
      TCell* first = fSorted.data() + fStart[static_cast<size_t>(r)];
      TCell* last = fSorted.data() + fStart[static_cast<size_t>(r) + 1];
      if (first == last) continue;
      if (last - first < 24) {
        for (TCell* i = first + 1; i < last; ++i) {
          const TCell v = *i;
          TCell* j = i;
          while (j > first && (j - 1)->X > v.X) {
            *j = *(j - 1);
            --j;
          }
          *j = v;
        }
      } else {
        std::sort(first, last, [](const TCell& a, const TCell& b) { return a.X < b.X; });
      }
      const int32_t y = fMinY + r;
      if (r + kAhead < rows) ahead(r + kAhead);
      int32_t cover = 0;
      int32_t x = 0;
      const TCell* i = first;
      while (i < last) {
        x = i->X;
        int32_t area = 0;
        while (i < last && i->X == x) {
          area += i->Area;
          cover += i->Cover;
          ++i;
        }
        if (area != 0) {
          const int a = Alpha((cover << (kShift + 1)) - area, EvenOdd);
          if (a != 0) Span(y, x, 1, a);
          ++x;
        }
        if (i < last && i->X > x) {
          const int a = Alpha(cover << (kShift + 1), EvenOdd);
          if (a != 0) Span(y, x, i->X - x, a);
        }
      }
      // The edges that close the row lie right of the box and were dropped:
      // what is still covered runs to the box's side.
      if (cover != 0 && x < fBox.Right) {
        const int a = Alpha(cover << (kShift + 1), EvenOdd);
        if (a != 0) Span(y, x, fBox.Right - x, a);
      }
    }
  }

private:
  static int32_t Fix(double v) { return static_cast<int32_t>(std::nearbyint(v * kScale)); }

  static int Alpha(int32_t Area, bool EvenOdd) {
    int32_t c = Area >> (kShift * 2 + 1 - 8);
    if (c < 0) c = -c;
    if (EvenOdd) {
      c &= 511;
      if (c > 256) c = 512 - c;
    }
    return c > 255 ? 255 : c;
  }

  void AddCurrent() {
    if ((fCur.Area | fCur.Cover) != 0 && fCur.Y >= fBox.Top && fCur.Y < fBox.Bottom) {
      TCell c = fCur;
      // Cells left of the box only carry their cover into it.
      if (c.X < fBox.Left) c.X = fBox.Left - 1;
      if (c.X < fBox.Right) {
        fCells.push_back(c);
        fMinY = std::min(fMinY, c.Y);
        fMaxY = std::max(fMaxY, c.Y);
      }
    }
  }

  void SetCell(int32_t X, int32_t Y) {
    if (fCur.X != X || fCur.Y != Y) {
      AddCurrent();
      fCur = TCell{X, Y, 0, 0};
    }
  }

  void HLine(int32_t ey, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
    int32_t ex1 = x1 >> kShift;
    const int32_t ex2 = x2 >> kShift;
    const int32_t fx1 = x1 & kMask, fx2 = x2 & kMask;
    if (y1 == y2) {
      SetCell(ex2, ey);
      return;
    }
    if (ex1 == ex2) {
      const int32_t delta = y2 - y1;
      fCur.Cover += delta;
      fCur.Area += (fx1 + fx2) * delta;
      return;
    }
    int64_t p = int64_t(kScale - fx1) * (y2 - y1);
    int32_t first = kScale, incr = 1;
    int64_t dx = int64_t(x2) - x1;
    if (dx < 0) {
      p = int64_t(fx1) * (y2 - y1);
      first = 0;
      incr = -1;
      dx = -dx;
    }
    int64_t delta = p / dx, mod = p % dx;
    if (mod < 0) {
      --delta;
      mod += dx;
    }
    fCur.Cover += static_cast<int32_t>(delta);
    fCur.Area += static_cast<int32_t>((fx1 + first) * delta);
    ex1 += incr;
    SetCell(ex1, ey);
    y1 += static_cast<int32_t>(delta);
    if (ex1 != ex2) {
      p = int64_t(kScale) * (y2 - y1 + delta);
      int64_t lift = p / dx, rem = p % dx;
      if (rem < 0) {
        --lift;
        rem += dx;
      }
      mod -= dx;
      while (ex1 != ex2) {
        delta = lift;
        mod += rem;
        if (mod >= 0) {
          mod -= dx;
          ++delta;
        }
        fCur.Cover += static_cast<int32_t>(delta);
        fCur.Area += static_cast<int32_t>(kScale * delta);
        y1 += static_cast<int32_t>(delta);
        ex1 += incr;
        SetCell(ex1, ey);
      }
    }
    const int32_t d = y2 - y1;
    fCur.Cover += d;
    fCur.Area += (fx2 + kScale - first) * d;
  }

  void Line(int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
    const int64_t dx = int64_t(x2) - x1;
    int64_t dy = int64_t(y2) - y1;
    int32_t ey1 = y1 >> kShift;
    const int32_t ey2 = y2 >> kShift;
    const int32_t fy1 = y1 & kMask, fy2 = y2 & kMask;
    SetCell(x1 >> kShift, ey1);
    if (ey1 == ey2) {
      HLine(ey1, x1, fy1, x2, fy2);
      return;
    }
    int32_t incr = 1;
    if (dx == 0) {
      const int32_t ex = x1 >> kShift;
      const int32_t twoFx = (x1 - (ex << kShift)) << 1;
      int32_t first = kScale;
      if (dy < 0) {
        first = 0;
        incr = -1;
      }
      int32_t delta = first - fy1;
      fCur.Cover += delta;
      fCur.Area += twoFx * delta;
      ey1 += incr;
      SetCell(ex, ey1);
      delta = first + first - kScale;
      const int32_t area = twoFx * delta;
      while (ey1 != ey2) {
        fCur.Cover = delta;
        fCur.Area = area;
        ey1 += incr;
        SetCell(ex, ey1);
      }
      delta = fy2 - kScale + first;
      fCur.Cover += delta;
      fCur.Area += twoFx * delta;
      return;
    }
    int64_t p = int64_t(kScale - fy1) * dx;
    int32_t first = kScale;
    if (dy < 0) {
      p = int64_t(fy1) * dx;
      first = 0;
      incr = -1;
      dy = -dy;
    }
    int64_t delta = p / dy, mod = p % dy;
    if (mod < 0) {
      --delta;
      mod += dy;
    }
    int32_t xFrom = static_cast<int32_t>(x1 + delta);
    HLine(ey1, x1, fy1, xFrom, first);
    ey1 += incr;
    SetCell(xFrom >> kShift, ey1);
    if (ey1 != ey2) {
      p = int64_t(kScale) * dx;
      int64_t lift = p / dy, rem = p % dy;
      if (rem < 0) {
        --lift;
        rem += dy;
      }
      mod -= dy;
      while (ey1 != ey2) {
        delta = lift;
        mod += rem;
        if (mod >= 0) {
          mod -= dy;
          ++delta;
        }
        const int32_t xTo = static_cast<int32_t>(xFrom + delta);
        HLine(ey1, xFrom, kScale - first, xTo, first);
        xFrom = xTo;
        ey1 += incr;
        SetCell(xFrom >> kShift, ey1);
      }
    }
    HLine(ey1, xFrom, kScale - first, x2, fy2);
  }

  std::vector<TCell> fCells, fSorted;
  std::vector<uint32_t> fStart, fFill;
  TCell fCur{};
  TBox fBox{};
  int32_t fMinY = INT32_MAX, fMaxY = INT32_MIN;
};

TRasterizer& Raster() {
  thread_local TRasterizer raster;
  return raster;
}

// Composes the source over the spans of the rasterised shape, within the
// clip rectangles.
void PaintSpans(TTarget& t, TRasterizer& raster, bool EvenOdd) {
  int32_t dirtyTop = INT32_MAX, dirtyBottom = INT32_MIN, dirtyLeft = INT32_MAX, dirtyRight = INT32_MIN;
  const bool opaque = t.A == 255;
  const auto prefetch = [&](int32_t y, int32_t x1, int32_t x2) {
    if (y < t.Bounds.Top || y >= t.Bounds.Bottom) return;
    FetchRowSpan(t, y, std::clamp(x1, t.Bounds.Left, t.Bounds.Right - 1),
                 std::clamp(x2, t.Bounds.Left, t.Bounds.Right - 1));
  };
  raster.Sweep(EvenOdd, prefetch, [&](int32_t y, int32_t x, int32_t len, int cover) {
    for (const TBox& c : t.Clips) {
      if (y < c.Top || y >= c.Bottom) continue;
      const int32_t x1 = std::max(x, c.Left), x2 = std::min(x + len, c.Right);
      if (x1 >= x2) continue;
      dirtyTop = std::min(dirtyTop, y);
      dirtyBottom = std::max(dirtyBottom, y + 1);
      dirtyLeft = std::min(dirtyLeft, x1);
      dirtyRight = std::max(dirtyRight, x2);
      auto* p = reinterpret_cast<uint32_t*>(t.Data + static_cast<int64_t>(y) * t.Stride) + x1;
      if (opaque && cover == 255) {
        std::fill(p, p + (x2 - x1), 0xFF000000u | t.R << 16 | t.G << 8 | t.B);
        continue;
      }
      const uint32_t sa = Div255(t.A * static_cast<uint32_t>(cover)), sr = Div255(t.R * static_cast<uint32_t>(cover)),
                     sg = Div255(t.G * static_cast<uint32_t>(cover)), sb = Div255(t.B * static_cast<uint32_t>(cover));
      const uint32_t inv = 255 - sa;
      for (int32_t i = x1; i < x2; ++i, ++p) {
        const uint32_t d = *p;
        const uint32_t da = t.HasAlpha ? d >> 24 : 255;
        *p = (t.HasAlpha ? sa + Div255(da * inv) : 255u) << 24 | (sr + Div255((d >> 16 & 0xFF) * inv)) << 16 |
             (sg + Div255((d >> 8 & 0xFF) * inv)) << 8 | (sb + Div255((d & 0xFF) * inv));
      }
    }
  });
  if (dirtyTop < dirtyBottom)
    cairo_surface_mark_dirty_rectangle(t.Surface, dirtyLeft, dirtyTop, dirtyRight - dirtyLeft, dirtyBottom - dirtyTop);
}

// ---- Hairlines

// Draws a line of width W by area coverage: along its major axis, each
// pixel column (or row) gets the length of line inside it times the
// cross-section the width makes there, spread over the rows it meets. The
// ink is exact; only the slope within one column is ignored.
class THairline {
public:
  THairline(TTarget& T, double W) : t(T), w(W) {}

  void Segment(TPoint2 a, TPoint2 b) {
    double dx = b.X - a.X, dy = b.Y - a.Y;
    if (dx == 0 && dy == 0) return;
    const bool steep = std::fabs(dy) > std::fabs(dx);
    if (steep) {
      std::swap(a.X, a.Y);
      std::swap(b.X, b.Y);
      std::swap(dx, dy);
    }
    if (a.X > b.X) {
      std::swap(a, b);
      dx = -dx;
      dy = -dy;
    }
    const double m = dy / dx;
    const double h = w * std::sqrt(1 + m * m);
    const int64_t first = static_cast<int64_t>(std::floor(a.X)), last = static_cast<int64_t>(std::ceil(b.X)) - 1;
    // Only the columns inside the clip's extent.
    const int64_t lo = steep ? t.Bounds.Top : t.Bounds.Left, hi = (steep ? t.Bounds.Bottom : t.Bounds.Right) - 1;
    const int64_t from = std::max(first, lo), to = std::min(last, hi);
    const double half = h / 2;
    for (int64_t i = from; i <= to; ++i) {
      // Whole columns have the line's centre at their middle; the end
      // columns at the middle of the part they hold.
      double x0 = static_cast<double>(i), x1 = x0 + 1;
      if (i == first) x0 = a.X;
      if (i == last) x1 = b.X;
      const double fx = x1 - x0;
      if (fx <= 0) continue;
      const double yc = a.Y + m * ((x0 + x1) / 2 - a.X);
      const double top = yc - half, bottom = yc + half;
      // Floor by truncation: rows far outside are clipped by Plot anyway.
      int64_t j = static_cast<int64_t>(top);
      if (static_cast<double>(j) > top) --j;
      for (; static_cast<double>(j) < bottom; ++j) {
        const double jt = static_cast<double>(j);
        const double cov = fx * ((jt + 1 < bottom ? jt + 1 : bottom) - (jt > top ? jt : top));
        if (cov <= 0) continue;
        if (steep)
          Plot(j, i, cov);
        else
          Plot(i, j, cov);
      }
    }
  }

  // A square dot of the width's size.
  void Dot(TPoint2 c) {
    const double hw = w / 2;
    for (int64_t j = static_cast<int64_t>(std::floor(c.Y - hw)); j < c.Y + hw; ++j)
      for (int64_t i = static_cast<int64_t>(std::floor(c.X - hw)); i < c.X + hw; ++i) {
        const double cx = std::min<double>(static_cast<double>(i + 1), c.X + hw) - std::max<double>(static_cast<double>(i), c.X - hw);
        const double cy = std::min<double>(static_cast<double>(j + 1), c.Y + hw) - std::max<double>(static_cast<double>(j), c.Y - hw);
        if (cx > 0 && cy > 0) Plot(i, j, cx * cy);
      }
  }

private:
  void Plot(int64_t x, int64_t y, double cov) {
    if (x < t.Bounds.Left || x >= t.Bounds.Right || y < t.Bounds.Top || y >= t.Bounds.Bottom) return;
    if (t.Clips.size() > 1) {
      bool inside = false;
      for (const TBox& c : t.Clips)
        if (x >= c.Left && x < c.Right && y >= c.Top && y < c.Bottom) {
          inside = true;
          break;
        }
      if (!inside) return;
    }
    const auto c = static_cast<uint32_t>(std::min(cov, 1.0) * 255 + 0.5);
    if (c == 0) return;
    auto* p = reinterpret_cast<uint32_t*>(t.Data + y * t.Stride) + x;
    const uint32_t sa = Div255(t.A * c), inv = 255 - sa, d = *p;
    const uint32_t da = t.HasAlpha ? d >> 24 : 255;
    *p = (t.HasAlpha ? sa + Div255(da * inv) : 255u) << 24 | (Div255(t.R * c) + Div255((d >> 16 & 0xFF) * inv)) << 16 |
         (Div255(t.G * c) + Div255((d >> 8 & 0xFF) * inv)) << 8 | (Div255(t.B * c) + Div255((d & 0xFF) * inv));
  }

  TTarget& t;
  double w;
};

// Asks for the rows of a small shape's bounds ahead of drawing it. Shapes
// land on rows far apart of a large surface, and a row fetched only when
// its first pixel is composed leaves the drawing waiting on memory for
// nearly every row; asked for all at once, before the edges are turned into
// cells, they arrive together. Wide or tall shapes get their first rows
// only: their long runs are written without being read, and the sweep asks
// for the rest some rows ahead.
void PrefetchRows(const TTarget& t, const std::vector<std::vector<TPoint2>>& paths) {
  double l = HUGE_VAL, tp = HUGE_VAL, r = -HUGE_VAL, b = -HUGE_VAL;
  for (const std::vector<TPoint2>& p : paths)
    for (const TPoint2& q : p) {
      l = std::min(l, q.X);
      tp = std::min(tp, q.Y);
      r = std::max(r, q.X);
      b = std::max(b, q.Y);
    }
  if (!(l <= r) || !(tp <= b)) return;
  const auto clampTo = [](double v, int32_t lo, int32_t hi) {
    return static_cast<int32_t>(std::clamp(std::floor(v), double(lo), double(hi)));
  };
  const int32_t x1 = clampTo(l, t.Bounds.Left, t.Bounds.Right - 1), x2 = clampTo(r, t.Bounds.Left, t.Bounds.Right - 1);
  const int32_t y1 = clampTo(tp, t.Bounds.Top, t.Bounds.Bottom - 1), y2 = clampTo(b, t.Bounds.Top, t.Bounds.Bottom - 1);
  // About 256 lines in all.
  const int64_t lines = std::min<int64_t>(5, (int64_t(x2) - x1) * 4 / 64 + 2);
  const int32_t last = static_cast<int32_t>(std::min<int64_t>(y2, y1 + 256 / lines - 1));
  for (int32_t y = y1; y <= last; ++y) FetchRowSpan(t, y, x1, x2);
}

// Whether a miter join would put a visible spike at the corner b: the
// hairline draws none.
bool MiterSpike(TPoint2 a, TPoint2 b, TPoint2 c, double HalfWidth, double Limit) {
  const double d1x = b.X - a.X, d1y = b.Y - a.Y, d2x = c.X - b.X, d2y = c.Y - b.Y;
  const double l1 = std::hypot(d1x, d1y), l2 = std::hypot(d2x, d2y);
  if (l1 == 0 || l2 == 0) return false;
  const double cosTurn = (d1x * d2x + d1y * d2y) / (l1 * l2);
  // The angle between the segments is 180 degrees minus the turn.
  const double sinHalf = std::sqrt(std::max(0.0, (1 + cosTurn) / 2));
  if (sinHalf == 0) return false;
  const double ratio = 1 / sinHalf;
  return ratio <= Limit && HalfWidth * ratio > 0.75;
}

}  // namespace

bool FastFillPreserve(cairo_t* cr) {
  TTarget t;
  if (!Prepare(cr, t)) return false;
  std::vector<std::vector<TPoint2>> paths;
  std::vector<bool> closed;
  if (!DevicePath(cr, t.Matrix, paths, closed)) return false;
  if (t.Clips.empty()) return true;
  cairo_surface_flush(t.Surface);
  // The shape's rows are fetched while its edges are turned into cells,
  // which is enough time for them to arrive.
  PrefetchRows(t, paths);
  TRasterizer& raster = Raster();
  raster.Reset(t.Bounds);
  for (const std::vector<TPoint2>& p : paths) {
    // Every subpath of a fill is closed.
    for (size_t i = 0; i + 1 < p.size(); ++i) raster.Edge(p[i].X, p[i].Y, p[i + 1].X, p[i + 1].Y);
    if (p.size() > 1) raster.Edge(p.back().X, p.back().Y, p.front().X, p.front().Y);
  }
  PaintSpans(t, raster, cairo_get_fill_rule(cr) == CAIRO_FILL_RULE_EVEN_ODD);
  return true;
}

bool FastStrokePreserve(cairo_t* cr) {
  if (cairo_get_dash_count(cr) != 0) return false;
  TTarget t;
  if (!Prepare(cr, t)) return false;
  const cairo_matrix_t& m = t.Matrix;
  // A pen that stays round in device space: rotation and uniform scale.
  const double sx = std::hypot(m.xx, m.yx), sy = std::hypot(m.xy, m.yy);
  if (std::fabs(sx - sy) > 1e-9 * std::max(sx, 1.0) || std::fabs(m.xx * m.xy + m.yx * m.yy) > 1e-9 * std::max(sx * sy, 1.0))
    return false;
  const double width = cairo_get_line_width(cr) * sx;
  if (!(width > 0) || width > 1.0 + 1e-9) return false;
  std::vector<std::vector<TPoint2>> paths;
  std::vector<bool> closed;
  if (!DevicePath(cr, m, paths, closed)) return false;
  const double hw = width / 2;
  const cairo_line_join_t join = cairo_get_line_join(cr);
  const cairo_line_cap_t cap = cairo_get_line_cap(cr);
  if (join == CAIRO_LINE_JOIN_MITER) {
    const double limit = cairo_get_miter_limit(cr);
    for (size_t k = 0; k < paths.size(); ++k) {
      const std::vector<TPoint2>& p = paths[k];
      const size_t n = p.size();
      for (size_t i = 0; i < n; ++i) {
        if (!closed[k] && (i == 0 || i + 1 == n)) continue;
        if (MiterSpike(p[(i + n - 1) % n], p[i], p[(i + 1) % n], hw, limit)) return false;
      }
    }
  }
  if (t.Clips.empty()) return true;
  cairo_surface_flush(t.Surface);
  THairline line(t, width);
  // Square and round caps lengthen an open line by about half the width.
  const double extend = cap == CAIRO_LINE_CAP_SQUARE ? hw : cap == CAIRO_LINE_CAP_ROUND ? hw * M_PI / 4 : 0;
  for (size_t k = 0; k < paths.size(); ++k) {
    std::vector<TPoint2> p;
    for (const TPoint2& q : paths[k])
      if (p.empty() || q.X != p.back().X || q.Y != p.back().Y) p.push_back(q);
    if (p.size() == 1) {
      if (cap != CAIRO_LINE_CAP_BUTT) line.Dot(p[0]);
      continue;
    }
    if (closed[k]) {
      for (size_t i = 0; i < p.size(); ++i) line.Segment(p[i], p[(i + 1) % p.size()]);
      continue;
    }
    if (extend > 0) {
      auto lengthen = [extend](TPoint2& end, const TPoint2& from) {
        const double dx = end.X - from.X, dy = end.Y - from.Y, len = std::hypot(dx, dy);
        end.X += dx / len * extend;
        end.Y += dy / len * extend;
      };
      lengthen(p.front(), p[1]);
      lengthen(p.back(), p[p.size() - 2]);
    }
    for (size_t i = 0; i + 1 < p.size(); ++i) line.Segment(p[i], p[i + 1]);
  }
  // What was drawn lies within the points' bounds grown by the width.
  double l = HUGE_VAL, tp = HUGE_VAL, r = -HUGE_VAL, b = -HUGE_VAL;
  for (const std::vector<TPoint2>& p : paths)
    for (const TPoint2& q : p) {
      l = std::min(l, q.X);
      tp = std::min(tp, q.Y);
      r = std::max(r, q.X);
      b = std::max(b, q.Y);
    }
  const auto clampX = [&](double v) { return static_cast<int32_t>(std::clamp(v, double(t.Bounds.Left), double(t.Bounds.Right))); };
  const auto clampY = [&](double v) { return static_cast<int32_t>(std::clamp(v, double(t.Bounds.Top), double(t.Bounds.Bottom))); };
  const int32_t dl = clampX(std::floor(l) - 2), dt = clampY(std::floor(tp) - 2), dr = clampX(std::ceil(r) + 2),
                db = clampY(std::ceil(b) + 2);
  if (dl < dr && dt < db) cairo_surface_mark_dirty_rectangle(t.Surface, dl, dt, dr - dl, db - dt);
  return true;
}

}  // namespace vcl
