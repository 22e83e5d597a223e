// Text with pango: fonts from a context's logical font or by family name,
// string formats, drawing and measuring strings, and text outlines for
// paths.
#include <pango/pangocairo.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <new>
#include <string>

#include "platform/gdiplus/gdiplus_render.h"
#include "platform/graphics/draw_text.h"

namespace gdiplus {

using detail::Started;

namespace {

// A pango context with the font options of the wanted antialiasing. Hint
// metrics stay off so that measuring and drawing agree at any transform.
PangoContext* NewTextContext(bool antiAlias) {
  // The caller owns the returned context and drops it once the layout has been made, since the
  // layout keeps its own reference.
  PangoContext* ctx = pango_font_map_create_context(pango_cairo_font_map_get_default());
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_antialias(options, antiAlias ? CAIRO_ANTIALIAS_GRAY : CAIRO_ANTIALIAS_NONE);
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  // Pango copies the options, so the local set can be destroyed straight away.
  pango_cairo_context_set_font_options(ctx, options);
  cairo_font_options_destroy(options);
  return ctx;
}

// The text as valid UTF-8 (pango refuses anything else).
std::string TextOf(const char* s, int32_t length) {
  // A negative length means the string is zero-terminated; otherwise exactly that many bytes are
  // read. The public calls refuse anything below -1 first.
  const size_t n = length < 0 ? std::strlen(s) : static_cast<size_t>(length);
  std::string text(s, n);
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    // Each bad sequence is replaced by U+FFFD, three bytes long, so the text can grow and its size
    // must be read again afterwards. The returned buffer is copied into text and then freed with
    // GLib's own function.
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    text = valid;
    g_free(valid);
  }
  // An embedded zero ends the text, as it does for the system.
  text.resize(std::strlen(text.c_str()));
  return text;
}

// A string laid out in a layout rectangle: where the layout goes and the
// box it fills (padding included).
struct TextLayout {
  // Releases the layout on every way out of the calling function. A copy of this struct would
  // release it a second time, so it is passed by reference.
  ~TextLayout() {
    if (layout != nullptr) g_object_unref(layout);
  }
  PangoLayout* layout = nullptr;
  // The origin at which the layout is drawn, in the same units as the layout rectangle.
  double x = 0, y = 0;
  double boxX = 0, boxY = 0, boxWidth = 0, boxHeight = 0;
  int32_t lines = 0;
  // Counts code points, not bytes.
  int32_t chars = 0;
};

// Drawing, measuring and outlining all place their text through this one function, so they agree
// on wrapping, padding and position. out must be fresh: its layout pointer is overwritten without
// releasing an earlier one.
void MakeLayout(PangoContext* ctx, const std::string& text, const PangoFontDescription* desc, bool underline,
                bool strikeout, const GpRectF& rect, const GpStringFormat* format, TextLayout& out) {
  out.layout = pango_layout_new(ctx);
  PangoLayout* layout = out.layout;
  pango_layout_set_font_description(layout, desc);
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  if (underline || strikeout) {
    // Underline and strikeout are not part of a font description, so they travel as attributes; a
    // new attribute covers the whole text. The list takes over the attributes inserted, and the
    // layout keeps its own reference to the list.
    PangoAttrList* attrs = pango_attr_list_new();
    if (underline) pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    if (strikeout) pango_attr_list_insert(attrs, pango_attr_strikethrough_new(TRUE));
    pango_layout_set_attributes(layout, attrs);
    pango_attr_list_unref(attrs);
  }
  double em = pango_font_description_get_size(desc) / static_cast<double>(PANGO_SCALE);
  // A size that is not absolute is in points, and 96 units to the inch are assumed: 12 points
  // become 12 * 96 / 72 = 16.
  if (!pango_font_description_get_size_is_absolute(desc)) em = em * 96 / 72;
  const bool typographic = format != nullptr && format->typographic;
  // Padding of a sixth of an em stands on each side of the text, about 2.67 for an em of 16. A
  // typographic format has none.
  const double pad = typographic ? 0 : em / 6;
  const GpStringAlignment align = format != nullptr ? format->align : StringAlignmentNear;
  // Width alone decides whether lines wrap; zero or less means one unbroken line per paragraph,
  // placed about the point X, Y.
  const bool bounded = rect.Width > 0;
  if (bounded) {
    const double avail = std::max(1.0, rect.Width - 2 * pad);
    // The cap keeps the product within an int: 1e6 * 1024 is about 1.02e9. The floor of 1 above it
    // keeps a rectangle narrower than its padding from giving a negative width, which pango reads
    // as no wrapping at all.
    pango_layout_set_width(layout, static_cast<int>(std::min(avail, 1e6) * PANGO_SCALE));
    // Breaks between words where possible, and inside a word that is too long for a line by
    // itself.
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_alignment(layout, align == StringAlignmentCenter ? PANGO_ALIGN_CENTER
                                       : align == StringAlignmentFar  ? PANGO_ALIGN_RIGHT
                                                                      : PANGO_ALIGN_LEFT);
  }
  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  const double lx = logical.x / static_cast<double>(PANGO_SCALE);
  const double lw = logical.width / static_cast<double>(PANGO_SCALE);
  const double lh = logical.height / static_cast<double>(PANGO_SCALE);
  if (bounded) {
    // Pango has already aligned the lines within the width set above, so the origin stays at the
    // left padding and the shift shows up in lx instead.
    out.x = rect.X + pad;
  } else {
    // Unbounded: the alignment is about the layout point.
    switch (align) {
      // Subtracting lx puts the text itself, not the layout's origin, at the wanted place. With X
      // = 100, lw = 40, lx = 0 and a padding of 2.67, centred text starts at 80, far text at 57.33
      // so that its padded box ends at 100, and near text at 102.67.
      case StringAlignmentCenter: out.x = rect.X - lw / 2 - lx; break;
      case StringAlignmentFar: out.x = rect.X - pad - lw - lx; break;
      default: out.x = rect.X + pad - lx; break;
    }
  }
  out.y = rect.Y;
  out.boxX = out.x + lx - pad;
  out.boxY = rect.Y;
  // Pango gives even an empty layout one line with the height of the font, so empty text has its
  // size and line count set to zero by hand.
  out.boxWidth = text.empty() ? 0 : lw + 2 * pad;
  out.boxHeight = text.empty() ? 0 : lh;
  out.lines = text.empty() ? 0 : pango_layout_get_line_count(layout);
  out.chars = static_cast<int32_t>(g_utf8_strlen(text.data(), static_cast<gssize>(text.size())));
}

bool FiniteRect(const GpRectF& r) {
  return std::isfinite(r.X) && std::isfinite(r.Y) && std::isfinite(r.Width) && std::isfinite(r.Height);
}

std::string Lower(std::string s) {
  // The cast matters because std::tolower is undefined for negative values, which bytes above 127
  // are where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// ---- Fonts and formats

GpStatus GdipCreateFontFromDC(gdi::HDC hdc, GpFont** font) {
  if (font == nullptr) return InvalidParameter;
  *font = nullptr;
  if (!Started()) return GdiplusNotInitialized;
  gdi::LOGFONTW lf;
  if (hdc == nullptr || !gdi::GetCurrentLogFont(hdc, lf)) return InvalidParameter;
  PangoFontDescription* desc = gdi::NewFontDescription(lf);
  if (desc == nullptr) return GenericError;
  auto* f = new (std::nothrow) GpFont;
  if (f == nullptr) {
    // The description belongs to this function until the font takes it over, so a failed
    // allocation has to free it here.
    pango_font_description_free(desc);
    return OutOfMemory;
  }
  f->desc = desc;
  // Kept beside the description, which cannot express them; MakeLayout turns them into attributes.
  f->underline = lf.lfUnderline != 0;
  f->strikeout = lf.lfStrikeOut != 0;
  *font = f;
  return Ok;
}

GpStatus GdipDeleteFont(GpFont* font) {
  if (font == nullptr) return InvalidParameter;
  delete font;
  return Ok;
}

GpStatus GdipCreateFontFamilyFromName(const char* name, void* fontCollection, GpFontFamily** fontFamily) {
  if (fontFamily == nullptr) return InvalidParameter;
  *fontFamily = nullptr;
  if (!Started()) return GdiplusNotInitialized;
  // Private font collections are not supported: any collection other than null is refused.
  if (name == nullptr || fontCollection != nullptr) return InvalidParameter;
  const std::string wanted = Lower(name);
  if (wanted.empty()) return FontFamilyNotFound;
  // Fontconfig answers every name with some face. A family is known when
  // the face it picks carries the name, or when the name is one of the
  // generic families or the faces that stand in metric-compatibly for the
  // Windows ones; anything else is not found, as on the system.
  static const char* const kStandIns[][2] = {{"arial", "liberation sans"},
                                             {"times new roman", "liberation serif"},
                                             {"courier new", "liberation mono"}};
  static const char* const kGeneric[] = {"sans-serif", "sans", "serif", "monospace", "mono"};
  bool known = false;
  // Generic names are accepted as they stand, without loading a font.
  for (const char* g : kGeneric) known = known || wanted == g;
  if (!known) {
    PangoFontMap* map = pango_cairo_font_map_get_default();
    PangoContext* ctx = pango_font_map_create_context(map);
    PangoFontDescription* desc = pango_font_description_new();
    pango_font_description_set_family(desc, name);
    pango_font_description_set_absolute_size(desc, 12 * PANGO_SCALE);
    PangoFont* loaded = pango_font_map_load_font(map, ctx, desc);
    if (loaded != nullptr) {
      PangoFontDescription* got = pango_font_describe(loaded);
      const char* family = pango_font_description_get_family(got);
      // The family string belongs to the description got, so it is copied before that is freed.
      const std::string have = family != nullptr ? Lower(family) : std::string();
      known = have == wanted;
      // Both halves must match: "Arial" is accepted when the face loaded is Liberation Sans, but
      // not when some other fallback was picked.
      for (const auto& s : kStandIns) known = known || (wanted == s[0] && have == s[1]);
      pango_font_description_free(got);
      g_object_unref(loaded);
    }
    pango_font_description_free(desc);
    g_object_unref(ctx);
  }
  if (!known) return FontFamilyNotFound;
  auto* f = new (std::nothrow) GpFontFamily;
  if (f == nullptr) return OutOfMemory;
  // Keeps the caller's spelling, not the lowered copy used for comparing, and GdipAddPathString
  // passes it on to pango.
  f->name = name;
  *fontFamily = f;
  return Ok;
}

GpStatus GdipDeleteFontFamily(GpFontFamily* fontFamily) {
  if (fontFamily == nullptr) return InvalidParameter;
  delete fontFamily;
  return Ok;
}

GpStatus GdipCreateStringFormat(int32_t formatAttributes, uint16_t /*language*/, GpStringFormat** format) {
  if (format == nullptr) return InvalidParameter;
  *format = nullptr;
  if (!Started()) return GdiplusNotInitialized;
  auto* f = new (std::nothrow) GpStringFormat;
  if (f == nullptr) return OutOfMemory;
  f->flags = formatAttributes;
  *format = f;
  return Ok;
}

GpStatus GdipStringFormatGetGenericTypographic(GpStringFormat** format) {
  // Makes a new object on each call instead of sharing one, so the caller has to delete it like
  // any other format. The null and startup checks are those of GdipCreateStringFormat.
  const GpStatus s = GdipCreateStringFormat(0, 0, format);
  if (s == Ok) (*format)->typographic = true;
  return s;
}

GpStatus GdipSetStringFormatAlign(GpStringFormat* format, GpStringAlignment align) {
  if (format == nullptr || align < StringAlignmentNear || align > StringAlignmentFar) return InvalidParameter;
  format->align = align;
  return Ok;
}

GpStatus GdipDeleteStringFormat(GpStringFormat* format) {
  if (format == nullptr) return InvalidParameter;
  delete format;
  return Ok;
}

// ---- Drawing and measuring

GpStatus GdipDrawString(GpGraphics* graphics, const char* string, int32_t length, const GpFont* font,
                        const GpRectF* layoutRect, const GpStringFormat* stringFormat, const GpBrush* brush) {
  if (graphics == nullptr || string == nullptr || font == nullptr || layoutRect == nullptr || brush == nullptr ||
      length < -1 || !FiniteRect(*layoutRect))
    return InvalidParameter;
  const std::string text = TextOf(string, length);
  if (text.empty()) return Ok;
  PangoContext* ctx = NewTextContext(graphics->TextAntiAlias());
  TextLayout tl;
  MakeLayout(ctx, text, font->desc, font->underline, font->strikeout, *layoutRect, stringFormat, tl);
  g_object_unref(ctx);

  PangoRectangle ink, logical;
  pango_layout_get_extents(tl.layout, &ink, &logical);
  // Ink can reach past the logical box, as slanted glyphs do, and the logical box can exceed the
  // ink, so the union of both is taken. Two more units on each side leave room for smoothed edges.
  const double ix1 = std::min(ink.x, logical.x) / double(PANGO_SCALE) - 2;
  const double iy1 = std::min(ink.y, logical.y) / double(PANGO_SCALE) - 2;
  const double ix2 = std::max(ink.x + ink.width, logical.x + logical.width) / double(PANGO_SCALE) + 2;
  const double iy2 = std::max(ink.y + ink.height, logical.y + logical.height) / double(PANGO_SCALE) + 2;
  auto box = [&](detail::PathWriter& w) {
    w.MoveTo(tl.x + ix1, tl.y + iy1);
    w.LineTo(tl.x + ix2, tl.y + iy1);
    w.LineTo(tl.x + ix2, tl.y + iy2);
    w.LineTo(tl.x + ix1, tl.y + iy2);
    w.Close();
  };
  // Text sits on pixel edges, as images do: no half-pixel shift.
  detail::PathWriter measure(detail::DeviceMatrix(*graphics, false));
  box(measure);
  detail::Plan plan;
  const GpStatus status = detail::MakePlan(*graphics, measure, false, false, plan);
  // Pango draws through cr's own transform, so there is no way to clamp glyphs point by point as
  // shapes are. Text whose box would need that is left undrawn and the call still returns Ok.
  if (status != Ok || plan.empty || plan.clamped) return status;
  cairo_t* cr = graphics->Begin(true);
  if (cr == nullptr) return WrongState;
  // Set before the clip so that the layout rectangle is read in world coordinates.
  cairo_set_matrix(cr, &plan.user);
  if (layoutRect->Width > 0 && layoutRect->Height > 0) {
    // Lines are clipped to a bounded layout rectangle.
    cairo_rectangle(cr, layoutRect->X, layoutRect->Y, layoutRect->Width, layoutRect->Height);
    cairo_clip(cr);
  }
  cairo_new_path(cr);
  detail::PathWriter out(cr, detail::PathWriter::Direct, plan.device);
  box(out);
  // The box was emitted just to be measured here. It must still be the current path at this point,
  // and is cleared afterwards so that it is never painted.
  const vcl::TRect b = graphics->surface->FillBounds();
  cairo_new_path(cr);
  if (b.Right > b.Left && b.Bottom > b.Top) {
    // Load comes before the drawing and Store after it, with the same rectangle, so that the text
    // is blended over the pixels already there.
    graphics->surface->Load(b);
    detail::SetBrushSource(cr, *brush, plan);
    // Pango takes the current point as the top left corner of the layout.
    cairo_move_to(cr, tl.x, tl.y);
    pango_cairo_show_layout(cr, tl.layout);
    cairo_new_path(cr);
    graphics->surface->Store(b);
  }
  // Stands outside the test so that Begin is matched even when there was nothing to paint.
  graphics->End();
  return Ok;
}

GpStatus GdipMeasureString(GpGraphics* graphics, const char* string, int32_t length, const GpFont* font,
                           const GpRectF* layoutRect, const GpStringFormat* stringFormat, GpRectF* boundingBox,
                           int32_t* codepointsFitted, int32_t* linesFilled) {
  if (graphics == nullptr || string == nullptr || font == nullptr || layoutRect == nullptr ||
      boundingBox == nullptr || length < -1 || !FiniteRect(*layoutRect))
    return InvalidParameter;
  // Empty text is not returned early, unlike in GdipDrawString: the outputs must still be written,
  // here with a size of zero.
  const std::string text = TextOf(string, length);
  PangoContext* ctx = NewTextContext(graphics->TextAntiAlias());
  TextLayout tl;
  MakeLayout(ctx, text, font->desc, font->underline, font->strikeout, *layoutRect, stringFormat, tl);
  g_object_unref(ctx);
  boundingBox->X = static_cast<float>(tl.boxX);
  boundingBox->Y = static_cast<float>(tl.boxY);
  boundingBox->Width = static_cast<float>(tl.boxWidth);
  boundingBox->Height = static_cast<float>(tl.boxHeight);
  if (codepointsFitted != nullptr) *codepointsFitted = tl.chars;
  if (linesFilled != nullptr) *linesFilled = tl.lines;
  return Ok;
}

GpStatus GdipAddPathString(GpPath* path, const char* string, int32_t length, const GpFontFamily* family,
                           int32_t style, float emSize, const GpRectF* layoutRect, const GpStringFormat* format) {
  if (path == nullptr || string == nullptr || family == nullptr || layoutRect == nullptr || length < -1 ||
      !std::isfinite(emSize) || emSize <= 0 || emSize > 1e5 || !FiniteRect(*layoutRect))
    return InvalidParameter;
  const std::string text = TextOf(string, length);
  if (text.empty()) return Ok;
  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family(desc, family->name.c_str());
  pango_font_description_set_weight(desc, (style & FontStyleBold) != 0 ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(desc, (style & FontStyleItalic) != 0 ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  // An absolute size makes MakeLayout use emSize as the em without the conversion from points. The
  // limit of 1e5 keeps the scaled value near 1.02e8, well within an int.
  pango_font_description_set_absolute_size(desc, emSize * PANGO_SCALE);
  PangoContext* ctx = NewTextContext(true);
  TextLayout tl;
  MakeLayout(ctx, text, desc, (style & FontStyleUnderline) != 0, (style & FontStyleStrikeout) != 0, *layoutRect,
             format, tl);
  g_object_unref(ctx);
  pango_font_description_free(desc);

  // A single pixel is enough, since the surface just carries a context to build the path in, and a
  // path is not cut to its surface.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1);
  cairo_t* cr = cairo_create(s);
  cairo_move_to(cr, tl.x, tl.y);
  pango_cairo_layout_path(cr, tl.layout);
  cairo_path_t* cp = cairo_copy_path(cr);
  GpStatus status = Ok;
  // Cairo reports failure through the status of the returned path, so this is checked before its
  // data is used. The path is destroyed in either case.
  if (cp != nullptr && cp->status == CAIRO_STATUS_SUCCESS)
    detail::AppendCairoPath(*path, cp);
  else
    status = OutOfMemory;
  if (cp != nullptr) cairo_path_destroy(cp);
  cairo_destroy(cr);
  cairo_surface_destroy(s);
  return status;
}

}  // namespace gdiplus
