#include "foundation/settings.h"

#include <algorithm>
#include <cstdlib>

#include "foundation/imaging_engines.h"
#include "foundation/system_info.h"
#include "platform/graphics/screen.h"
#include "platform/rtl/exceptions.h"

namespace bl {

namespace {

// Every live instance; exists from the first instance until the global is freed.
std::unique_ptr<std::vector<TBLGlobalSettings*>> gInstances;
// Declared after the list so that, left to process exit, it goes first.
std::unique_ptr<TBLGlobalSettings> gGlobal;
// Set while CreateGlobalSettings builds the global instance.
bool gCreatingGlobal = false;

TBLIsVectorObjectsViewHook gIsVectorObjectsView = nullptr;
TBLVectorObjectsCountHook gVectorObjectsCount = nullptr;

// The user-interface language as the environment names it at start-up.
bool StartupLocaleIsEnglish() {
  static const bool english = [] {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* value = std::getenv(name);
      if (value != nullptr && *value != '\0') return LocaleNameIsEnglish(value);
    }
    return true;
  }();
  return english;
}

}  // namespace

void TIOParamDefaults::Assign(const vcl::TPersistent* Source) {
  if (auto* s = dynamic_cast<const TIOParamDefaults*>(Source)) {
    *this = *s;
    return;
  }
  vcl::TPersistent::Assign(Source);
}

void TBLSVGParams::Assign(const vcl::TPersistent* Source) {
  if (auto* s = dynamic_cast<const TBLSVGParams*>(Source)) {
    *this = *s;
    return;
  }
  vcl::TPersistent::Assign(Source);
}

TBLPdfViewerDefaults::TBLPdfViewerDefaults() {
  int32_t ppi = vcl::ScreenInfo().PixelsPerInchY;
  DPI = ppi <= 1 ? 72 : ppi;
}

TBLOpSys OpSysFromVersion(uint32_t PlatformId, uint32_t Major, uint32_t Minor, uint32_t Build) {
  if (PlatformId == 1) {
    if (Major != 4) return blosUnknown;
    switch (Minor) {
      case 0: return blosWin95;
      case 10: return blosWin98;
      case 90: return blosWinME;
      default: return blosUnknown;
    }
  }
  if (PlatformId != 2) return blosUnknown;
  if (Major == 4 && Minor == 0) return blosWinNT4;
  if (Major == 5 && Minor == 0) return blosWin2000;
  if (Major == 5 && Minor == 1) return blosWinXP;
  if (Major == 5 && Minor == 2) return blosWin2003;
  if (Major == 6 && Minor == 0) return blosWinVista;
  if (Major == 6 && Minor == 1) return blosWin7;
  if (Major == 6 && Minor == 2) return blosWin8;
  if (Major == 10 && Minor == 0) return Build < 22001 ? blosWin10 : blosWin11;
  return blosUnknown;
}

TBLOpSys DetectOpSys() { return blosUnknown; }

bool LocaleNameIsEnglish(const std::string& LocaleName) {
  if (LocaleName.empty() || LocaleName == "C" || LocaleName == "POSIX" || LocaleName.rfind("C.", 0) == 0)
    return true;
  return LocaleName.rfind("en", 0) == 0 && (LocaleName.size() == 2 || LocaleName[2] == '_' ||
                                           LocaleName[2] == '.' || LocaleName[2] == '@');
}

TBLGlobalSettings::TBLGlobalSettings(vcl::TComponent* AOwner) : vcl::TComponent(AOwner) {
  fAuthoritative = gCreatingGlobal || (AOwner != nullptr && AOwner->ComponentState().Contains(vcl::csDesigning));
  if (gInstances == nullptr) {
    gInstances = std::make_unique<std::vector<TBLGlobalSettings*>>();
    fAuthoritative = true;
  }
  if (fAuthoritative) SetDefaults();
  gInstances->push_back(this);
}

TBLGlobalSettings::~TBLGlobalSettings() {
  if (gInstances != nullptr) {
    auto it = std::find(gInstances->begin(), gInstances->end(), this);
    if (it != gInstances->end()) gInstances->erase(it);
  }
}

void TBLGlobalSettings::SetDefaults() {
  fOpSys = DetectOpSys();
  vcl::TScreenInfo screen = vcl::ScreenInfo();
  fSystemColors = screen.BitsPerPixel;
  fSystemDpiX = screen.PixelsPerInchX;
  fSystemDpiY = screen.PixelsPerInchY;
  fAttributionStr = "Created with Pelmora " + TBLVersion::Version() + " - Tolvane";
  fIOParamDefaults = std::make_unique<TIOParamDefaults>();
  fPdfViewerDefaults = std::make_unique<TBLPdfViewerDefaults>();
  fSVGParams = std::make_unique<TBLSVGParams>();
}

// A non-holding instance reads and writes the global one. Should there be
// no global instance (before start-up or after shut-down), or should the
// global instance itself not hold the values, the instance answers from its
// own fields rather than following a null or circular reference.
const TBLGlobalSettings& TBLGlobalSettings::Target() const {
  if (fAuthoritative || gGlobal == nullptr || gGlobal.get() == this) return *this;
  return *gGlobal;
}

TBLGlobalSettings& TBLGlobalSettings::Target() {
  return const_cast<TBLGlobalSettings&>(static_cast<const TBLGlobalSettings*>(this)->Target());
}

int32_t TBLGlobalSettings::FileFormatCount() const {
  const TBLFileFormatList* list = FileFormats();
  return list == nullptr ? 0 : static_cast<int32_t>(list->size());
}

TBLFileFormatInfo* TBLGlobalSettings::GetFileFormat(int32_t Index) const {
  const TBLFileFormatList* list = FileFormats();
  if (list == nullptr || Index < 0 || Index >= static_cast<int32_t>(list->size())) return nullptr;
  return (*list)[static_cast<size_t>(Index)].get();
}

int32_t TBLGlobalSettings::CoreCount() const { return CountProcessorCores(); }

void TBLGlobalSettings::GetColorToGrayCoefficients(int32_t& R, int32_t& G, int32_t& B) const {
  R = RedToGrayCoef();
  G = GreenToGrayCoef();
  B = BlueToGrayCoef();
}

int32_t TBLGlobalSettings::RGBToGray(int32_t Color) const {
  int32_t r = (Color >> 16) & 0xFF;
  int32_t g = (Color >> 8) & 0xFF;
  int32_t b = Color & 0xFF;
  // 64-bit sum: coefficients are settable and may be large.
  int64_t sum = int64_t{r} * RedToGrayCoef() + int64_t{g} * GreenToGrayCoef() + int64_t{b} * BlueToGrayCoef();
  return static_cast<int32_t>(sum / 100);
}

bool TBLGlobalSettings::MsgLanguage_IsEnglish() const {
  TMsgLanguage language = MsgLanguage();
  return language == msEnglish || (language == msSystem && StartupLocaleIsEnglish());
}

TBLGlobalSettings* BLGlobalSettings() { return gGlobal.get(); }

void CreateGlobalSettings() {
  if (gGlobal != nullptr) return;
  // The global instance always holds the values, even when another
  // instance was created before it and became the first of the process.
  gCreatingGlobal = true;
  try {
    gGlobal = std::make_unique<TBLGlobalSettings>(nullptr);
  } catch (...) {
    gCreatingGlobal = false;
    throw;
  }
  gCreatingGlobal = false;
}

void FreeGlobalSettings() {
  gGlobal.reset();
  gInstances.reset();
}

void SetVectorObjectsHooks(TBLIsVectorObjectsViewHook IsView, TBLVectorObjectsCountHook Count) {
  gIsVectorObjectsView = IsView;
  gVectorObjectsCount = Count;
}

bool IsVectorObjectsView(vcl::TObject* View) {
  return gIsVectorObjectsView != nullptr && gIsVectorObjectsView(View);
}

int32_t VectorObjectsCount(vcl::TObject* View) {
  if (IsVectorObjectsView(View) && gVectorObjectsCount != nullptr) return gVectorObjectsCount(View);
  return 0;
}

}  // namespace bl
