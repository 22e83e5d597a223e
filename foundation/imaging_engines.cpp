/*
 * Finds out which plug-ins and imaging engines can be used, remembers the outcome and describes it
 * as text. Loaders and availability tests come from a replaceable services table. PlugInAvailable
 * runs the loaders, which report back through the active set and the log; ResolveImagingEngine
 * builds on it to turn a requested engine into a usable one. The status texts build on both, so
 * asking for a status can itself load plug-ins. The remembered state lives in the settings object
 * that Target() gives, and one lock guards it through loading and resolving.
 */
#include "foundation/imaging_engines.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <string_view>

#include "foundation/file_type_numbers.h"
#include "foundation/system_queries.h"
#include "platform/archive/archive.h"
#include "platform/rtl/files.h"
#include "platform/rtl/sysutils.h"

namespace bl {

namespace {

using Lock = std::lock_guard<vcl::TCriticalSection>;

// Beyond this the log takes no more lines: a loader that fails in a loop
// must not grow it without end.
constexpr size_t kMaxLogLength = 10000;

// The order plug-ins are checked in: the vision plug-in before the codec
// plug-in it builds on.
constexpr TBLPlugIn kCheckOrder[] = {blpiZUZevare,    blpiBLLib,    blpiLanguages, blpiPDFium,
                                     blpiImageMagick, blpiSevenZip, blpiWebP};

// Built on first use, so a caller that runs during static initialisation still finds a filled
// table.
TBLImagingServices& Services() {
  static TBLImagingServices services = DefaultImagingServices();
  return services;
}

// A service that was not set counts as a "no"; calling an empty std::function would throw instead.
bool Ask(const std::function<bool()>& Question) { return Question && Question(); }

bool HasRow(int32_t FileType) {
  const auto& question = ImagingServices().HasFileFormatRow;
  return question && question(FileType);
}

// UTF-16 units of a UTF-8 text: one per code point, two above U+FFFF.
size_t Utf16Length(std::string_view Text) {
  size_t n = 0;
  for (unsigned char c : Text) {
    // Continuation bytes (10xxxxxx) add nothing and a lead byte from F0 up adds a second unit. C3
    // A9 (U+00E9) gives 1, F0 9F 98 80 (U+1F600) gives 2, a surrogate pair.
    if ((c & 0xC0) != 0x80) ++n;
    if (c >= 0xF0) ++n;
  }
  return n;
}

// Shared ending of the loaders that have nothing to load. Both lines are logged before the
// exception, so the log shows the attempt either way, and the active set is left alone, which
// makes PlugInAvailable answer false for a plug-in that was not active.
bool ReportUnavailable(const char* LogName, const char* What, bool RaiseException) {
  LogDLLLoadingLine(vcl::UpperCase(LogName) + " INITIALIZATION...", true);
  LogDLLLoadingLine(std::string(LogName) + ": not available on this system", false);
  if (RaiseException) throw EBLException(std::string(What) + " is not available on this system");
  return false;
}

std::string PlugInStatusLine(TBLGlobalSettings& Settings, const char* Name, TBLPlugIn Member) {
  if (Settings.ActivePlugIns().Contains(Member)) {
    std::string version = TBLVersion::PlugInVersion(Member);
    return vcl::Format("%s: %s", {Name, version.empty() ? std::string("Loaded") : "v" + version});
  }
  // May run the loader for the first time. If that makes the plug-in active, this call still says
  // "Available" and the next one gives its version or "Loaded".
  if (Settings.PlugInAvailable({Member}, false)) return vcl::Format("%s: Available", {Name});
  return vcl::Format("%s: Unavailable", {Name});
}

std::string EngineStatusLine(const char* Name, bool NativeAvailable, bool WICAvailable, TBLImagingEngine Active,
                             bool DLLAvailable) {
  std::string list;
  auto add = [&](bool present, TBLImagingEngine engine, const char* word) {
    if (!present) return;
    if (!list.empty()) list += ", ";
    // The engine in use stands in brackets: native and WIC present with native active gives "JPEG
    // Engines: [Native], WIC". An active engine that is not among the present ones is not shown,
    // so the line can be without brackets.
    list += Active == engine ? vcl::Format("[%s]", {word}) : std::string(word);
  };
  add(DLLAvailable, blenDLL, "DLL");
  add(NativeAvailable, blenNative, "Native");
  add(WICAvailable, blenWIC, "WIC");
  if (list.empty()) list = "None";
  return vcl::Format("%s Engines: %s", {Name, list});
}

}  // namespace

// ---- Services and loaders --------------------------------------------------

const TBLImagingServices& ImagingServices() { return Services(); }

void SetImagingServices(TBLImagingServices Value) {
  // Keeps the table from being exchanged while another thread is inside PlugInAvailable or
  // ResolveImagingEngine, which hold the same lock while they use it.
  Lock lock(DLLLoadingLogLock());
  Services() = std::move(Value);
}

// Only the table goes back to its defaults. Checked and active plug-ins and engines already
// settled stay as remembered in the settings.
void ResetImagingServices() { SetImagingServices(DefaultImagingServices()); }

// Has to be re-entrant: PlugInAvailable holds it while a loader writes log lines and changes the
// active set, and both of these take it again on the same thread. SetImagingEngines does the same
// through SetEngine.
vcl::TCriticalSection& DLLLoadingLogLock() {
  static vcl::TCriticalSection lock;
  return lock;
}

void LogDLLLoadingLine(const std::string& Text, bool NewGroup) {
  // Without a settings object the line is dropped, so a loader can still be called directly.
  if (TBLGlobalSettings* settings = BLGlobalSettings()) settings->AddDLLLoadingLogLine(Text, NewGroup);
}

void SetPlugInActive(TBLPlugIn PlugIn, bool Active) {
  TBLGlobalSettings* settings = BLGlobalSettings();
  if (settings == nullptr) return;
  if (Active)
    settings->IncludeActivePlugIn(PlugIn);
  else
    settings->ExcludeActivePlugIn(PlugIn);
}

std::string PlugInSearchFolder(bool LookInProgramFolder) {
  if (!LookInProgramFolder) return "";
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return "";
  // readlink writes no terminating zero, so the length has to come from n.
  return vcl::ExtractFilePath(std::string_view(path, static_cast<size_t>(n)));
}

// Linux has no library behind these plug-ins.
bool BLLibAvailable(bool LookInProgramFolder, bool RaiseException) {
  (void)LookInProgramFolder;
  return ReportUnavailable("BLLib", "The codec plug-in (BLLib)", RaiseException);
}

bool ZUZevareAvailable(bool LookInProgramFolder, bool RaiseException) {
  (void)LookInProgramFolder;
  return ReportUnavailable("ZUZevare", "The vision plug-in (ZUZevare)", RaiseException);
}

bool LanguageLibraryAvailable(bool LookInProgramFolder, bool RaiseException) {
  (void)LookInProgramFolder;
  return ReportUnavailable("BLLang", "The language library (BLLang)", RaiseException);
}

bool ImageMagickAvailable(bool LookInProgramFolder, bool RaiseException) {
  (void)LookInProgramFolder;
  return ReportUnavailable("ImageMagick", "The ImageMagick plug-in", RaiseException);
}

// 7z archives are read by the archive library, when its build reads them.
bool SevenZipAvailable(bool LookInProgramFolder, bool RaiseException) {
  (void)LookInProgramFolder;
  std::string version;
  std::string error;
  LogDLLLoadingLine("SEVENZIP INITIALIZATION...", true);
  if (!arc::ArchiveLibraryReads7z(&version, &error)) {
    // The library's own reason goes to the log only; the exception carries a general text.
    LogDLLLoadingLine("SevenZip: " + error, false);
    if (RaiseException) throw EBLException("The 7-Zip plug-in is not available on this system");
    return false;
  }
  LogDLLLoadingLine("SevenZip: 7z archives read by libarchive " + version, false);
  // PlugInAvailable goes by this set and not by the loader's return value, so a loader that leaves
  // this out would count as failed. A failed check does not take the plug-in out again.
  SetPlugInActive(blpiSevenZip, true);
  return true;
}

// ---- Version texts ---------------------------------------------------------

std::string TBLVersion::Version() { return "1.0"; }

std::string TBLVersion::Date() { return "2025-06-01"; }

std::string TBLVersion::PlugInVersion(TBLPlugIn PlugIn) {
  const auto& version = ImagingServices().Loaders[PlugIn].Version;
  return version ? version() : std::string();
}

std::string TBLVersion::StatusText() {
  TBLGlobalSettings* settings = BLGlobalSettings();
  if (settings == nullptr) return "";
  std::string text;
  // GetDebugStr has lines for 0 to 12. The break goes in front of each line but the first, so the
  // text does not end with one.
  for (int i = 0; i <= 12; ++i) {
    if (i > 0) text += "\r\n";
    text += settings->GetDebugStr(i);
  }
  return text;
}

std::string TBLVersion::PlatformText() {
  utsname name{};
  if (uname(&name) != 0) return "Linux";
  return std::string(name.sysname) + " " + name.release + " " + name.machine;
}

// ---- Settings: plug-in state and the log -------------------------------------

TBLPlugIns TBLGlobalSettings::ActivePlugIns() const {
  Lock lock(DLLLoadingLogLock());
  // Handed out as a copy made under the lock, so the caller's set does not change when another
  // thread loads a plug-in.
  return Target().fActivePlugIns;
}

void TBLGlobalSettings::SetActivePlugIns(TBLPlugIns Value) {
  Lock lock(DLLLoadingLogLock());
  Target().fActivePlugIns = Value;
}

void TBLGlobalSettings::IncludeActivePlugIn(TBLPlugIn PlugIn) {
  Lock lock(DLLLoadingLogLock());
  Target().fActivePlugIns.Include(PlugIn);
}

void TBLGlobalSettings::ExcludeActivePlugIn(TBLPlugIn PlugIn) {
  Lock lock(DLLLoadingLogLock());
  Target().fActivePlugIns.Exclude(PlugIn);
}

TBLPlugIns TBLGlobalSettings::CheckedPlugIns() const {
  Lock lock(DLLLoadingLogLock());
  return Target().fCheckedPlugIns;
}

// Taking a plug-in out of this set lets the next quiet PlugInAvailable call run its loader again,
// unless it is ImageMagick and already active.
void TBLGlobalSettings::SetCheckedPlugIns(TBLPlugIns Value) {
  Lock lock(DLLLoadingLogLock());
  Target().fCheckedPlugIns = Value;
}

bool TBLGlobalSettings::DLLLoadingLogEnabled() const {
  Lock lock(DLLLoadingLogLock());
  return Target().fDLLLoadingLogEnabled;
}

void TBLGlobalSettings::SetDLLLoadingLogEnabled(bool Value) {
  Lock lock(DLLLoadingLogLock());
  Target().fDLLLoadingLogEnabled = Value;
}

std::string TBLGlobalSettings::DLLLoadingLog() const {
  Lock lock(DLLLoadingLogLock());
  const std::string& log = Target().fDLLLoadingLog;
  // The replacement text is never stored. The log itself stays empty, which AddDLLLoadingLogLine
  // relies on to leave out the blank line before the first group.
  return log.empty() ? std::string("No plug-ins loaded") : log;
}

void TBLGlobalSettings::SetDLLLoadingLog(const std::string& Value) {
  Lock lock(DLLLoadingLogLock());
  TBLGlobalSettings& t = Target();
  t.fDLLLoadingLog = Value;
  // Kept beside the text so that adding a line need not count the whole log again. Whatever
  // changes the log must change this too.
  t.fDLLLoadingLogLength = Utf16Length(Value);
}

void TBLGlobalSettings::AddDLLLoadingLogLine(const std::string& Text, bool NewGroup) {
  Lock lock(DLLLoadingLogLock());
  TBLGlobalSettings& t = Target();
  // The limit is tested before the line is added, so the last one may go past it: at 9990 units a
  // line of 40 is still taken, giving 10032 with its line break, and the next is refused.
  if (!t.fDLLLoadingLogEnabled || t.fDLLLoadingLogLength > kMaxLogLength) return;
  if (NewGroup && !t.fDLLLoadingLog.empty()) {
    t.fDLLLoadingLog += "\r\n";
    t.fDLLLoadingLogLength += 2;
  }
  t.fDLLLoadingLog += Text;
  t.fDLLLoadingLog += "\r\n";
  t.fDLLLoadingLogLength += Utf16Length(Text) + 2;
}

bool TBLGlobalSettings::PlugInAvailable(TBLPlugIns PlugIns, bool RaiseException) {
  TBLGlobalSettings& t = Target();
  // Held across the loaders: a second thread waits for the first one's
  // load instead of loading the same library again.
  Lock lock(DLLLoadingLogLock());
  // An empty request is answered with false. Otherwise one requested plug-in found inactive in the
  // loop is enough to make the answer false.
  bool result = !PlugIns.Empty();
  for (TBLPlugIn member : kCheckOrder) {
    if (!PlugIns.Contains(member)) continue;
    // A quiet call runs each loader once and then relies on the remembered state. A call that may
    // raise runs it again, since only the loader can throw the exception.
    bool run = RaiseException || !t.fCheckedPlugIns.Contains(member);
    // ImageMagick may have been registered by other means than its loader.
    if (member == blpiImageMagick && !RaiseException && t.fActivePlugIns.Contains(member)) run = false;
    if (run) {
      const TBLPlugInLoadProc& load = ImagingServices().Loaders[member].Load;
      if (load) load(!RaiseException, RaiseException);
    }
    if (!t.fActivePlugIns.Contains(member)) result = false;
  }
  // Failures are marked as well, so quiet calls do not repeat a load that did not work. When a
  // loader throws, this line is not reached and the request adds nothing to the checked set.
  t.fCheckedPlugIns += PlugIns;
  return result;
}

// ---- Settings: engines -------------------------------------------------------

TBLImagingEngine TBLGlobalSettings::Engine(int Index) const {
  Lock lock(DLLLoadingLogLock());
  return Target().fImagingEngines[static_cast<size_t>(Index)];
}

void TBLGlobalSettings::SetEngine(int Index, TBLImagingEngine Value) {
  Lock lock(DLLLoadingLogLock());
  TBLGlobalSettings& t = Target();
  t.fImagingEngines[Index] = Value;
  // Drops the engine settled for the earlier request. For 0 to 3 ResolveImagingEngine would
  // otherwise go on from that one and overlook the new value.
  t.fActiveImagingEngines[Index] = blenAuto;
}

TBLImagingEngine TBLGlobalSettings::ActiveImagingEngine(int Index) const {
  if (Index < 0 || Index > 5) return blenAuto;
  Lock lock(DLLLoadingLogLock());
  // ResolveImagingEngine stores its result for 0 to 3 only; PDF (4) and WebP (5) are worked out
  // anew on each call.
  return Target().fActiveImagingEngines[Index];
}

void TBLGlobalSettings::SetImagingEngines(TBLImagingEngine Engine) {
  Lock lock(DLLLoadingLogLock());
  // Covers JPEG, PNG, JPEG 2000 and camera raw; the requests for PDF and WebP stay. The outer lock
  // makes the four change as one for other threads.
  for (int i = 0; i <= 3; ++i) SetEngine(i, Engine);
}

void TBLGlobalSettings::ApplyEngineFallback(TBLImagingEngine& Engine, bool NativeAvailable, bool WICAvailable,
                                            bool LegacyAllowed) {
  // An engine that cannot be used is treated as Auto. WIC asked for JPEG 2000, which has none,
  // thus ends as blenDLL when the codec plug-in loads and as blenNative when only that is there.
  // An explicit blenDLL passes through without a check.
  if ((Engine == blenNative && !NativeAvailable) || (Engine == blenWIC && !WICAvailable) ||
      (Engine == blenLegacy && !LegacyAllowed))
    Engine = blenAuto;
  if (Engine != blenAuto) return;
  TBLOpSys os = OpSys();
  // The plug-in question stands last so that no loader runs on the three systems excluded before
  // it.
  bool plugIn = os != blosWin2000 && os != blosWinXP && os != blosWin2003 && PlugInAvailable({blpiBLLib}, false);
  if (plugIn)
    Engine = blenDLL;
  else if (NativeAvailable)
    Engine = blenNative;
  else if (WICAvailable)
    Engine = blenWIC;
  else
    Engine = blenDLL;
}

TBLImagingEngine TBLGlobalSettings::ResolveImagingEngine(int Index, bool Recheck, bool Loading) {
  TBLGlobalSettings& t = Target();
  // The code below uses this object's own fields, so the call has to move to the object that holds
  // the shared state first.
  if (&t != this) return t.ResolveImagingEngine(Index, Recheck, Loading);
  Lock lock(DLLLoadingLogLock());
  const TBLImagingServices& services = ImagingServices();

  if (Index >= 0 && Index <= 3) {
    bool native = false, wic = true, legacy = false;
    switch (Index) {
      case 0: native = Ask(services.NativeJPEGAvailable); break;
      case 1: native = Ask(services.NativePNGAvailable); break;
      case 2:
        native = Ask(services.NativeJ2000Available);
        wic = false;
        break;
      default: legacy = true; break;  // camera RAW has no native engine
    }
    // Without Recheck the engine settled earlier is the starting point and stays while it is
    // usable. If Auto ended as native because the codec plug-in was missing, native is kept even
    // when the plug-in could load later; Recheck starts from the request again.
    TBLImagingEngine engine = fActiveImagingEngines[Index];
    if (Recheck || engine == blenAuto) engine = fImagingEngines[Index];
    if (Index == 3) {
      // No native raw decoder: Auto and Native take the raw processor when
      // it loads, else the imaging component; explicit choices stay.
      if (engine == blenNative || engine == blenAuto)
        engine = Ask(services.RawProcessorAvailable) ? blenDLL : blenWIC;
    } else {
      ApplyEngineFallback(engine, native, wic, legacy);
    }
    fActiveImagingEngines[Index] = engine;
    return engine;
  }

  if (Index == 4) {  // PDF: the engine library reads; the own writer writes
    // The engine reads but cannot author documents, so writing never asks
    // for it: a request for it writes with the own writer.
    TBLImagingEngine r = fImagingEngines[4];
    // When PDFium cannot be had for loading, Auto can still end at the legacy reader below,
    // whereas an explicit blenDLL or blenNative falls through to blenNone.
    if (Loading && (r == blenAuto || r == blenDLL || r == blenNative) && PlugInAvailable({blpiPDFium}, false))
      return blenDLL;
    if ((r == blenAuto || r == blenNative || r == blenDLL) && !Loading) return blenNative;
    if ((r == blenAuto || r == blenLegacy) && (HasRow(iftPlugInPDFReader) || HasRow(iftPlugInPDF))) return blenLegacy;
    return blenNone;
  }

  if (Index == 5) {  // WebP
    TBLImagingEngine r = fImagingEngines[5];
    // Auto tries the plug-in, native, legacy and WIC in this order; an explicit request tries only
    // its own engine and ends in blenNone. Native and WIC serve loading only, so saving under Auto
    // has just the plug-in and legacy to choose from.
    if ((r == blenAuto || r == blenDLL) && PlugInAvailable({blpiWebP}, false)) return blenDLL;
    if (Loading && (r == blenAuto || r == blenNative) && services.HasVCLGraphicForFileType &&
        services.HasVCLGraphicForFileType(iftWebP))
      return blenNative;
    if ((r == blenAuto || r == blenLegacy) && HasRow(iftPlugInWebP)) return blenLegacy;
    return Loading && (r == blenAuto || r == blenWIC) ? blenWIC : blenNone;
  }
  return blenNone;
}

// ---- Settings: status texts --------------------------------------------------

std::string TBLGlobalSettings::GetDebugStr(int Index) {
  const TBLImagingServices& services = ImagingServices();
  switch (Index) {
    case 0: return vcl::Format("Pelmora Version: v%s (%s)", {TBLVersion::Version(), TBLVersion::Date()});
    case 1: {
      // Looks at what is active before asking for availability, because the questions further down
      // may load a plug-in and change the answer.
      TBLPlugIns active = ActivePlugIns();
      if (active.Contains(blpiZUZevare))
        return vcl::Format("ZUZevare DLL: v%s", {TBLVersion::PlugInVersion(blpiBLLib)});
      if (active.Contains(blpiBLLib)) return vcl::Format("BLLib DLL: v%s", {TBLVersion::PlugInVersion(blpiBLLib)});
      if (PlugInAvailable({blpiZUZevare}, false)) return "ZUZevare DLL: Available";
      if (PlugInAvailable({blpiBLLib}, false)) return "BLLib DLL: Available";
      return "ZUZevare/BLLib DLL: Unavailable";
    }
    case 2: return PlugInStatusLine(*this, "BLLang DLL", blpiLanguages);
    case 3: return PlugInStatusLine(*this, "PDFium DLL", blpiPDFium);
    case 4: return PlugInStatusLine(*this, "SevenZip DLL", blpiSevenZip);
    case 5: return PlugInStatusLine(*this, "WebP DLL", blpiWebP);
    case 6: return PlugInStatusLine(*this, "ImageMagick DLL", blpiImageMagick);
    default: break;
  }
  if (Index < 7 || Index > 12) return "";
  // The arguments are taken in the order the line lists them: resolving an
  // engine may load the plug-in the last one asks about.
  bool native = false, wic = false;
  TBLImagingEngine active = blenNone;
  const char* name = "";
  switch (Index) {
    case 7:
      name = "JPEG";
      native = Ask(services.NativeJPEGAvailable);
      wic = true;
      active = ActiveJPEGEngine(false);
      break;
    case 8:
      name = "PNG";
      native = Ask(services.NativePNGAvailable);
      wic = true;
      active = ActivePNGEngine(false);
      break;
    case 9:
      name = "JPEG2000";
      native = Ask(services.NativeJ2000Available);
      // wic stays false here, matching ResolveImagingEngine, so WIC is not listed for this format.
      active = ActiveJPEG2000Engine(false);
      break;
    case 10:
      name = "Raw";
      wic = true;
      active = ActiveCameraRawEngine(false);
      return EngineStatusLine(name, native, wic, active, Ask(services.RawProcessorAvailable));
    case 11:
      name = "PDF";
      native = true;
      active = ActivePDFEngine(false);
      return EngineStatusLine(name, native, wic, active, PlugInAvailable({blpiPDFium}, false));
    default:
      name = "WebP";
      wic = true;
      active = ActiveWebPEngine(true);
      return EngineStatusLine(name, native, wic, active, PlugInAvailable({blpiWebP}, false));
  }
  // JPEG, PNG and JPEG2000 share the codec plug-in as their DLL engine. Raw, PDF and WebP each
  // depend on a different library and have returned above.
  return EngineStatusLine(name, native, wic, active, PlugInAvailable({blpiBLLib}, false));
}

std::string TBLGlobalSettings::CopyBLStatusToClipboard(bool Status, bool DLLLog) {
  std::string text;
  // Built before the log is read, so lines written by loaders that the status text sets off are
  // part of the log below.
  if (Status) text = TBLVersion::StatusText() + "\r\nPlatform: " + TBLVersion::PlatformText();
  if (DLLLog && DLLLoadingLogEnabled()) {
    if (!text.empty()) text += "\r\n\r\n";
    text += DLLLoadingLog();
  }
  // Runs for an empty text too, as when both flags are false.
  CopyTextToClipboard(text, true);
  return text;
}

}  // namespace bl
