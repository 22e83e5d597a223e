// The small grammars of the SVG reader: number lists, path data and
// transform lists, then colours, lengths and class rules, then the tag
// scanner over the same text. Whatever they hand back must be finite and
// within the text; faults are the reader's exceptions only.
#include <array>
#include <cmath>
#include <string>
#include <string_view>

#include "formats/vector/svg.h"
#include "fuzz/support/fuzz_support.h"

namespace {

void CheckFinite(double V) {
  if (!std::isfinite(V)) blfuzz::Fail("non-finite value handed back");
}

void Grammar(std::string_view Text) {
  std::array<std::string, 8> values;
  for (int32_t expected : {-1, 1, 2, 7}) {
    size_t index = 0;
    blfuzz::Guarded([&] {
      while (index < Text.size()) {
        const size_t before = index;
        bl::ParseNumberList(values, Text, index, expected);
        if (index > Text.size()) blfuzz::Fail("number list read past the text");
        if (index == before) ++index;  // a letter: step over it as callers do
      }
    });
  }

  bl::TBLDPointArray points;
  bl::TBLPointFormatArray formats;
  int32_t count = 0;
  const std::string path = "<path d=\"" + std::string(Text) + "\"/>";
  if (blfuzz::Guarded([&] { bl::ParsePathData(path, points, formats, count); }) && count > 0) {
    if (points.size() != static_cast<size_t>(count) || formats.size() != points.size())
      blfuzz::Fail("path arrays not cut to the count");
    for (size_t i = 0; i < points.size(); ++i) {
      CheckFinite(points[i].X), CheckFinite(points[i].Y);
      CheckFinite(formats[i].CurveX1), CheckFinite(formats[i].CurveY1);
      CheckFinite(formats[i].CurveX2), CheckFinite(formats[i].CurveY2);
    }
    // The same text as a transform list over the path.
    if (blfuzz::Guarded([&] {
          bl::TransformPointList(Text, "translate(3,4) scale(-1,2)", points, count, true, formats, 0.5, 2);
        })) {
      for (const bl::TDPoint& p : points) CheckFinite(p.X), CheckFinite(p.Y);
    }
  }

  double x = 1, y = 2, w = 3, h = 4, rotation = 0;
  if (blfuzz::Guarded([&] { bl::TransformBox(Text, "rotate(30 5 5)", x, y, w, h, rotation, 1, 1); })) {
    CheckFinite(x), CheckFinite(y), CheckFinite(w), CheckFinite(h), CheckFinite(rotation);
  }
  blfuzz::Guarded([&] { CheckFinite(bl::GetAverageScale(Text, "", rotation, 1, 1)); });
}

// Colours and lengths of the whole text, and the class rules of its first
// tag looked up in the text itself as a style sheet.
void Values(std::string_view Text) {
  bl::ParseColor(Text, 0);
  CheckFinite(bl::ParseLength(Text, Text.size() % 2 == 0, 0));
  CheckFinite(bl::ParseFontSize(Text, 16));
  const bl::TBLSVGDefinitions definitions = {std::string(Text)};
  const std::string styles = bl::GetClassStyles(Text, definitions);
  if (styles.size() > Text.size() * 64 + 64) blfuzz::Fail("class rules larger than the sheets");
}

void Scanner(std::string_view Text) {
  size_t pos = 0;
  while ((pos = Text.find('<', pos)) != std::string_view::npos) {
    const size_t start = pos;
    bool selfClosed = false;
    std::string tag;
    const bool read = blfuzz::Guarded([&] { bl::ReadTag(Text, pos, selfClosed, tag, start % 2 == 0); });
    if (!read || pos <= start) pos = start + 1;
    if (pos > Text.size()) blfuzz::Fail("scanner moved past the text");
    if (!tag.empty()) {
      bl::GetTagAttribute(tag, "id");
      bl::GetTagContent(tag);
      std::string copy = tag;
      bl::ExtractChildTag(copy, "title");
      bl::RemoveTagWrapper(copy, "text");
      blfuzz::Guarded([&] { bl::InsertTagAttribute(copy, "x=\"1\""); });
    }
  }
  bl::FindTagById(Text, "a", false);
  bl::RemoveComments(Text);
  bl::DecodeXMLReferences(Text);
  bl::SVGMessagePosition(Text, Text.size() / 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  blfuzz::Init();
  const std::string_view text(reinterpret_cast<const char*>(Data), Size);
  Grammar(text);
  Values(text);
  Scanner(text);
  return 0;
}
