// The SVG document parser: walks the document text once, left to right,
// and turns each drawable or informative element into a TBLSVGTag record
// carrying its own text, the styles and transforms of its open groups, the
// current link and its title. The records are then handed back as a list
// (tag-list mode), drawn into a new bitmap (bitmap mode) or made into
// layers of a view (view mode). A first pass over the root element alone
// (header mode) fixes the document size, viewBox and background.
//
// Safety: the parser reads only the text, file or stream it is given. No
// entity is expanded, a DOCTYPE subset is skipped as markup, and use
// elements are expanded with a guard against loops and a count limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/defs.h"
#include "formats/vector/svg.h"
#include "platform/rtl/types.h"

namespace vcl {
class TStream;
}

namespace bl {

class TBLBitmap;
class TBLViewLink;
struct TProgressRec;
class TBLSVGParser;

// Sender and a percentage, 0 to 100.
using TBLSVGProgressEvent = std::function<void(TBLSVGParser* Sender, int32_t Percent)>;

class TBLSVGParser {
public:
  TBLSVGParser();
  ~TBLSVGParser();
  TBLSVGParser(const TBLSVGParser&) = delete;
  TBLSVGParser& operator=(const TBLSVGParser&) = delete;

  // Back to the state of a new parser (ProcessDefines and the events stay).
  void Reset();

  // ---- Properties
  const TBLSVGProgressEvent& OnProgress() const { return fOnProgress; }
  void SetOnProgress(TBLSVGProgressEvent Value) { fOnProgress = std::move(Value); }
  // The I/O component's progress record (not owned; may be nullptr): it
  // hears the percentages, and its Aborting flag stops the walk.
  TProgressRec* Progress() const { return fProgress; }
  void SetProgress(TProgressRec* Value) { fProgress = Value; }

  // The root element's x, y, width and height in pixels.
  double SvgX() const { return fSvgX; }
  double SvgY() const { return fSvgY; }
  double SvgWidth() const { return fSvgWidth; }
  double SvgHeight() const { return fSvgHeight; }
  // Neither a size nor a viewBox gave the document a size (it got 600).
  bool SvgSizeUnspecified() const { return fSvgSizeUnspecified; }
  // Tags counted by all parses since the last reset.
  int32_t SvgTagCount() const { return fSvgTagCount; }
  // The content of the last title element met outside other elements.
  const std::string& SvgTitle() const { return fSvgTitle; }
  // Left, Top, Right, Bottom in user units.
  const vcl::TRect& SvgViewBox() const { return fSvgViewBox; }
  // clNone when the document has no background.
  TColor SvgBackground() const { return fSvgBackground; }
  // Collect style elements and gradients outside defs as definitions too.
  bool ProcessDefines() const { return fProcessDefines; }
  void SetProcessDefines(bool Value) { fProcessDefines = Value; }
  // The whole text of the last top-level parse.
  const std::string& SvgRawContent() const { return fSvgRawFileContent; }
  // Elements with an id inside defs and, with ProcessDefines, every style
  // element and gradient; at most MaxTagCount entries.
  const TBLSVGDefinitions& Definitions() const { return fDefineList; }
  // The message of the failure that ended the last parse; empty after a
  // parse that ended normally.
  const std::string& LastError() const { return fLastError; }
  // A top-level parse first asks CheckSVGDocument of the whole text and
  // fails unless the document is whole: what a load of a file needs (a
  // cut document is not drawn as far as it goes). Off by default, for
  // fragments and the view's imports.
  bool RequireWholeDocument() const { return fRequireWholeDocument; }
  void SetRequireWholeDocument(bool Value) { fRequireWholeDocument = Value; }
  // What that check found in the last top-level parse (whole when it was
  // not asked).
  const TBLSVGDocumentCheck& DocumentCheck() const { return fDocumentCheck; }

  // ---- Entry points
  // The text comes from Stream when given (from its position), else from
  // the file FileName; with neither the parse fails.

  // Tag-list mode: the records into DestTags, their number into TagCount.
  bool ParseSVG(const std::string& FileName, vcl::TStream* Stream, TBLSVGTags& DestTags, int32_t& TagCount,
                bool ConvertTags);
  bool ParseSVG(const std::string& SVGContent, TBLSVGTags& DestTags, int32_t& TagCount, bool ConvertTags);
  // Bitmap mode: DestBitmap is replaced by the rendering. ImportWidth and
  // ImportHeight of -1 take the document's size.
  bool ParseSVG(const std::string& SVGContent, TBLBitmap& DestBitmap, int32_t ImportWidth, int32_t ImportHeight,
                bool MaintainAR, bool NativePixelFormat);
  // As above from a file or stream; ParamsOnly reads the parameters alone
  // (a tag-list parse without expansion) and draws nothing.
  bool ParseSVG(const std::string& FileName, vcl::TStream* Stream, TBLBitmap& DestBitmap, int32_t ImportWidth,
                int32_t ImportHeight, bool MaintainAR, bool NativePixelFormat, bool ParamsOnly);
  // View mode: the elements become layers of DestView. Answers the number
  // of layers added, or -1.
  int32_t ParseSVG(const std::string& SVGContent, TBLViewLink* DestView, bool Append, bool ImproveLayout);
  int32_t ParseSVG(const std::string& FileName, vcl::TStream* Stream, TBLViewLink* DestView, bool Append,
                   bool ImproveLayout);

  // The inner walk every entry point runs. The mode follows from the
  // arguments: bitmap (DestBitmap given), view (DestView given), header
  // (HeaderOnly), else tag list. Answers TagCount (view mode: the layers
  // added), or -1 after a failure or for an empty viewBox. Never throws.
  int32_t ParseSVGContent(const std::string& FileName, vcl::TStream* Stream, const std::string& SVGContent,
                          TBLBitmap* DestBitmap, int32_t ImportWidth, int32_t ImportHeight, bool MaintainAR,
                          bool NativePixelFormat, TBLViewLink* DestView, bool Append, bool ImproveLayout,
                          TBLSVGTags& DestTags, int32_t& TagCount, bool ConvertTags, bool TopLevel, bool HeaderOnly,
                          double OffsetX, double OffsetY, double ForceWidth, double ForceHeight);

  // The size drawn into: the working bitmap's in bitmap mode, else the
  // document's.
  void GetTargetSize(double& Width, double& Height) const;
  // Target size over viewBox size, per axis; the drawing uses the smaller.
  void GetViewScale(double& ScaleX, double& ScaleY) const;

private:
  enum TParseMode : uint8_t { pmBitmap, pmView, pmHeader, pmTagList };

  // One open svg, g, switch, text or use element: its attributes and what
  // they resolve to together with the levels below, worked out once when
  // the level is pushed.
  struct TStyleLevel {
    TBLSVGTagType Kind = blstOther;
    // Which walk pushed it (a use element's nested walk has its own).
    int32_t Walk = 0;
    std::string Attributes;
    // The nine inherited properties in attribute form.
    std::string Inherited;
    // The raw property values of all levels up to this one, in attribute
    // form, which the next level's attributes override.
    std::string Carried;
    // The current colour as the levels up to this one set it.
    std::optional<TColor> Color;
    // Length of the joined transform list before this level's.
    size_t TransformsBefore = 0;
  };

  // What one walk works with; a use element's nested walk has its own.
  struct TWalk {
    TParseMode Mode = pmTagList;
    int32_t Id = 0;
    TBLBitmap* Working = nullptr;
    TBLViewLink* View = nullptr;
    TBLSVGTags* DestTags = nullptr;
    int32_t* TagCount = nullptr;
    bool ConvertTags = false;
    bool Append = false;
    bool ImproveLayout = false;
    bool MaintainAR = false;
    bool NativePixelFormat = false;
    double OffsetX = 0;
    double OffsetY = 0;
    double ForceWidth = 0;
    double ForceHeight = 0;
    // The walk of a use element's reference.
    bool Nested = false;
    int32_t GroupDepth = 0;
    int32_t DefsDepth = 0;
    int32_t SwitchDepth = 0;
    int32_t SwitchLevel = 0;
  };

  std::string LoadSVGText(const std::string& FileName, vcl::TStream* Stream) const;
  void Walk(const std::string& Text, TWalk& W, bool TopLevel, bool HeaderOnly);
  void OrdinaryElement(const std::string& Text, size_t& Pos, TBLSVGTagType Kind, TWalk& W);
  void AddTag(TWalk& W, TBLSVGTagType Kind, const std::string& Content, const std::string& InheritedStyles,
              const std::string& Title, const std::string& Link, const std::string& ActiveTransforms);
  void AddDefinition(const std::string& Text);
  // WithTransform False leaves the level's transform out of the joined
  // list (a text element keeps it in its own start tag).
  void PushStyles(const std::string& TagText, size_t NameLength, TBLSVGTagType Kind, int32_t WalkId,
                  bool WithTransform = true);
  void PopStyles();
  // Pops the innermost level when Kind opened it in this walk.
  bool PopLevelOf(TBLSVGTagType Kind, int32_t WalkId);
  std::string GetInheritedStyles();
  void ReadRootAttributes(const std::string& TagText);
  std::string BuildActiveTransforms(const TWalk& W) const;
  bool PassesSystemLanguage(const std::string& Element, const TWalk& W) const;
  void ConsumeSwitchChild(TBLSVGTagType Kind, TWalk& W) const;
  void ExpandTextSpans(const std::string& Element, const std::string& Title, TWalk& W);
  void ExpandUse(const std::string& Element, TWalk& W);
  void AddLayerFromTag(TWalk& W, const TBLSVGTag& Tag);
  void ResetViewForSVG(TBLViewLink& View);
  // Where the element with Id starts in the raw content (first match).
  std::optional<size_t> FindIdOffset(const std::string& Id);
  void CheckAborting();

  TBLSVGProgressEvent fOnProgress;
  TProgressRec* fProgress = nullptr;
  double fSvgX = 0;
  double fSvgY = 0;
  double fSvgWidth = 0;
  double fSvgHeight = 0;
  bool fSvgSizeUnspecified = false;
  int32_t fSvgTagCount = 0;
  std::string fSvgTitle;
  vcl::TRect fSvgViewBox{};
  TColor fSvgBackground = 0x1FFFFFFF;
  bool fProcessDefines = false;
  bool fRequireWholeDocument = false;
  TBLSVGDocumentCheck fDocumentCheck;
  std::string fSvgRawFileContent;
  TBLSVGDefinitions fDefineList;
  std::vector<TStyleLevel> fCurrentStyles;
  std::string fCurrentLink;
  std::string fLastError;

  // The transform attributes of the open levels, outermost first.
  std::string fJoinedTransforms;
  // The working bitmap of the running bitmap-mode parse.
  TBLBitmap* fWorking = nullptr;
  // Ids of the raw content and where their elements start, built on the
  // first use element of a parse.
  std::unordered_map<std::string, size_t> fIdIndex;
  std::unordered_map<std::string, size_t> fIdIndexSingle;
  // The referenced elements' texts, read once per parse.
  std::unordered_map<std::string, std::string> fUseTexts;
  bool fIdIndexBuilt = false;
  // Ids of the use references being expanded, innermost last.
  std::vector<std::string> fExpanding;
  // Records made by use elements in this parse, counted against
  // MaxTagCount in every mode.
  int32_t fUseMade = 0;
  int32_t fUseExpansions = 0;
  int32_t fNextWalkId = 0;
  // A parameters-only parse: records are counted, not kept.
  bool fCountOnly = false;
  bool fAborted = false;
  // When the drawing of the document being rendered must stop: a few
  // kilobytes of shapes that each fill a large canvas (or a use element
  // repeating them) would otherwise draw for minutes.
  std::chrono::steady_clock::time_point fDrawDeadline{};
  bool fRootRead = false;
};

}  // namespace bl
