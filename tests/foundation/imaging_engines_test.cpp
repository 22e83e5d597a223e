/*
 * Tests how the global settings choose an imaging engine for an image format, load plug-ins, keep
 * the loading log and build the status text. The fixture swaps the imaging services for fakes; a
 * test sets flags such as nativeJPEG or installed, asks the settings, then compares the answer and
 * the recorded loader calls. Settings remember resolved engines and checked plug-ins, so the table
 * tests recreate them for each row. Two tests let threads work on the same settings, and the last
 * test uses the build's own services instead of the fakes. Settings must be created before they
 * are asked anything, and are freed when a test ends.
 */
#include "foundation/imaging_engines.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "formats/codecs/codec_availability.h"
#include "formats/vector/pdf_engine.h"
#include "io/file_formats.h"
#include "tests/support/exceptions.h"

namespace {

using namespace bl;
using testsupport::MessageOf;

// Indexed by the numeric value of TBLPlugIn. Reordering one without the other would put wrong
// names into the log lines and exception texts compared below.
const char* const kPlugInNames[] = {"BLLib", "ZUZevare", "Languages", "PDFium", "ImageMagick", "SevenZip", "WebP"};

// Settings with loaders and answers the test controls. A fake loader
// records its call, logs, and loads when its plug-in is "installed".
class Engines : public ::testing::Test {
protected:
  // One run of a fake loader, with both arguments kept in the order received, so that a test can
  // tell a quiet check from a raising one.
  struct Call {
    TBLPlugIn plugIn;
    bool lookInProgramFolder, raise;
  };

  // The settings come first because the tests reach them through G(), which dereferences the
  // global pointer.
  void SetUp() override {
    CreateGlobalSettings();
    Install();
  }
  // The fake services hold a pointer to this fixture, so they are replaced before it is destroyed.
  // Left in place, they would reach into a dead object from the next test that asks for a plug-in.
  void TearDown() override {
    ResetImagingServices();
    FreeGlobalSettings();
  }

  void Install() {
    TBLImagingServices s;
    // Seven entries, the same number as in kPlugInNames and versions; a new plug-in has to be
    // added in all three places.
    for (int i = 0; i < 7; ++i) {
      auto p = static_cast<TBLPlugIn>(i);
      // The plug-in is captured by value because it changes with the loop, the fixture by pointer.
      // A test can therefore change installed after SetUp and the next load sees it.
      s.Loaders[i].Load = [this, p](bool look, bool raise) {
        calls.push_back({p, look, raise});
        // Logged before the outcome is known, so a failed load leaves its line too.
        G().AddDLLLoadingLogLine(std::string(kPlugInNames[p]) + " tried", true);
        if (installed.Contains(p)) {
          // The loader itself enters the plug-in in the active set; its return value is not the
          // only trace of a successful load.
          G().IncludeActivePlugIn(p);
          return true;
        }
        // Only a raising check gets the exception. A quiet one gets false, and the settings
        // remember the plug-in as checked.
        if (raise) throw EBLException(std::string(kPlugInNames[p]) + " missing");
        return false;
      };
      // Read when asked, so a test may fill versions after the services have been set.
      s.Loaders[i].Version = [this, p] { return versions[p]; };
    }
    s.NativeJPEGAvailable = [this] { return nativeJPEG; };
    s.NativePNGAvailable = [this] { return nativePNG; };
    s.NativeJ2000Available = [this] { return nativeJ2000; };
    s.HasFileFormatRow = [this](int32_t t) { return rows.count(t) != 0; };
    // Answers for type 34 alone, so a query with another type finds no graphic even when vclWebP
    // is set.
    s.HasVCLGraphicForFileType = [this](int32_t t) { return t == 34 && vclWebP; };
    s.RawProcessorAvailable = [this] { return rawProcessor; };
    SetImagingServices(std::move(s));
  }

  // Fresh settings between the rows of a table; the fakes stay.
  void Restart() {
    // Drops cached engines, checked and active plug-ins, the log and the requested engines
    // together. The fakes' flags survive, so a row must set each flag it depends on. References to
    // the old settings are invalid afterwards.
    FreeGlobalSettings();
    CreateGlobalSettings();
    calls.clear();
  }

  // Looks the pointer up at each use because Restart replaces the object behind it.
  TBLGlobalSettings& G() { return *BLGlobalSettings(); }

  // What the fake loaders would succeed with, not what is loaded; the latter is ActivePlugIns().
  TBLPlugIns installed;
  // Version texts indexed by TBLPlugIn.
  std::array<std::string, 7> versions;
  bool nativeJPEG = false, nativePNG = false, nativeJ2000 = false, vclWebP = false;
  // Camera RAW's plug-in engine is the raw processor, asked on its own.
  bool rawProcessor = false;
  // File types that count as present in the format registry, which opens the legacy road for PDF
  // and WebP.
  std::set<int32_t> rows;
  // Loader runs in the order they happened; Restart empties it.
  std::vector<Call> calls;
};

// Requested engine of JPEG, PNG, JPEG 2000 and camera RAW against the
// native codec, the codec plug-in and the Windows generation.
TEST_F(Engines, ResolutionOfTheCachedFormats) {
  // The index selects the format: 0 JPEG, 1 PNG, 2 JPEG 2000, 3 camera RAW. The field native
  // stands for whichever codec belongs to that index.
  struct Case {
    int index;
    TBLImagingEngine requested;
    bool native, plugIn;
    TBLOpSys os;
    TBLImagingEngine expected;
  };
  // For JPEG, Auto prefers the plug-in, then the native codec, then WIC. With both present Windows
  // 10 gives DLL, while XP skips the plug-in and gives Native. JPEG 2000 differs at the end of the
  // chain: with nothing usable it still answers DLL, since it cannot fall back to WIC.
  const Case cases[] = {
      {0, blenAuto, true, false, blosWin10, blenNative},
      {0, blenAuto, true, true, blosWin10, blenDLL},
      {0, blenAuto, true, true, blosWinXP, blenNative},    // plug-in never asked for on XP
      {0, blenAuto, false, true, blosWin2000, blenWIC},
      {0, blenAuto, false, true, blosWin2003, blenWIC},
      {0, blenAuto, true, true, blosWinVista, blenDLL},
      {0, blenWIC, true, true, blosWin10, blenWIC},
      {0, blenNative, false, false, blosWin10, blenWIC},   // native missing: as Auto
      {0, blenLegacy, true, false, blosWin10, blenNative}, // no legacy road for JPEG
      {0, blenDLL, true, false, blosWin10, blenDLL},       // taken unchecked
      {0, blenNone, true, true, blosWin10, blenNone},
      {1, blenAuto, false, false, blosUnknown, blenWIC},
      {1, blenAuto, true, false, blosUnknown, blenNative},
      {2, blenWIC, true, false, blosUnknown, blenNative},  // JPEG 2000 has no WIC engine
      {2, blenWIC, false, false, blosUnknown, blenDLL},    // nothing usable
      {2, blenAuto, false, true, blosUnknown, blenDLL},
      {3, blenNative, false, true, blosUnknown, blenDLL},  // camera RAW has no native engine
      {3, blenNative, false, false, blosUnknown, blenWIC},
      {3, blenLegacy, false, false, blosUnknown, blenLegacy},
      {3, blenWIC, false, true, blosUnknown, blenWIC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "index " << c.index << " requested " << int(c.requested) << " native "
                                      << c.native << " plug-in " << c.plugIn << " os " << int(c.os));
    // Without fresh settings a row could get the engine cached by the row before it.
    Restart();
    // One flag drives all three codecs, as a row asks for one format only.
    nativeJPEG = nativePNG = nativeJ2000 = c.native;
    // BLLib alone is enough for the codec formats; ZUZevare stays uninstalled and DLL is still
    // chosen.
    installed = c.plugIn ? TBLPlugIns{blpiBLLib} : TBLPlugIns{};
    // Camera RAW is decided by this flag, so a row with index 3 needs it as well as, or rather
    // than, an installed BLLib.
    rawProcessor = c.index == 3 && c.plugIn;
    // Must be set before the engine is asked for, because the first answer is cached.
    G().SetOpSys(c.os);
    switch (c.index) {
      case 0: G().SetJPEGEngine(c.requested); break;
      case 1: G().SetPNGEngine(c.requested); break;
      case 2: G().SetJPEG2000Engine(c.requested); break;
      default: G().SetCameraRawEngine(c.requested); break;
    }
    // The argument false means no recheck: a cached engine would be accepted, but after Restart
    // there is none and the request is resolved.
    TBLImagingEngine got = c.index == 0   ? G().ActiveJPEGEngine(false)
                           : c.index == 1 ? G().ActivePNGEngine(false)
                           : c.index == 2 ? G().ActiveJPEG2000Engine(false)
                                          : G().ActiveCameraRawEngine(false);
    EXPECT_EQ(got, c.expected);
    // Reads the cache slot without resolving, so an equal value proves that the answer was stored.
    EXPECT_EQ(G().ActiveImagingEngine(c.index), c.expected);
    // The engine alone would not show this: a loader that ran and failed could lead to the same
    // native or WIC result.
    if (c.os == blosWinXP || c.os == blosWin2000 || c.os == blosWin2003) {
      EXPECT_TRUE(calls.empty());
    }
  }
}

// PDF and WebP are resolved on every call, for reading or for writing.
TEST_F(Engines, ResolutionOfPDFAndWebP) {
  // Index 4 is PDF and 5 is WebP. The field loading is true for reading and false for writing, and
  // the two directions may give different engines for the same request.
  struct Case {
    int index;
    TBLImagingEngine requested;
    bool library, loading;
    int32_t row;  // registry row present, 0 for none
    bool vclGraphic;
    TBLImagingEngine expected;
  };
  // Auto for PDF reads with the library, else through a registry row, else not at all, but writes
  // natively. Auto for WebP without a library reads natively if the graphic exists and otherwise
  // with WIC; writing then needs a registry row, or the answer is None.
  const Case cases[] = {
      {4, blenAuto, false, false, 0, false, blenNative},  // the own writer
      {4, blenAuto, false, true, 0, false, blenNone},
      {4, blenAuto, false, true, 9222, false, blenLegacy},
      {4, blenAuto, false, true, 8196, false, blenLegacy},
      {4, blenAuto, false, true, 8202, false, blenNone},  // WebP's row does not count for PDF
      {4, blenAuto, true, true, 0, false, blenDLL},
      {4, blenAuto, true, false, 0, false, blenNative},  // the engine cannot write
      {4, blenNative, true, true, 0, false, blenDLL},     // reading needs the engine library
      {4, blenNative, true, false, 0, false, blenNative},
      {4, blenDLL, false, false, 0, false, blenNative},
      {4, blenDLL, true, false, 0, false, blenNative},
      {4, blenDLL, true, true, 0, false, blenDLL},
      {4, blenLegacy, false, false, 9222, false, blenLegacy},
      {4, blenWIC, true, true, 9222, false, blenNone},
      {5, blenAuto, false, false, 0, false, blenNone},
      {5, blenAuto, false, true, 0, true, blenNative},
      {5, blenAuto, false, true, 0, false, blenWIC},
      {5, blenAuto, false, false, 8202, false, blenLegacy},
      {5, blenAuto, true, false, 0, false, blenDLL},
      {5, blenNative, true, true, 0, true, blenNative},
      {5, blenNative, false, false, 0, true, blenNone},   // no native WebP writer
      {5, blenDLL, false, true, 0, true, blenNone},
      {5, blenLegacy, false, true, 9222, false, blenNone},
      {5, blenWIC, false, true, 0, false, blenWIC},
      {5, blenWIC, true, false, 0, false, blenNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "index " << c.index << " requested " << int(c.requested) << " library "
                                      << c.library << " loading " << c.loading << " row " << c.row);
    Restart();
    // Both libraries are installed together, as a row asks for only one of the two formats.
    installed = c.library ? TBLPlugIns{blpiPDFium, blpiWebP} : TBLPlugIns{};
    // Restart keeps the rows, so an entry of the previous case would open the legacy road here.
    rows.clear();
    if (c.row != 0) rows.insert(c.row);
    vclWebP = c.vclGraphic;
    if (c.index == 4) {
      G().SetPDFEngine(c.requested);
      // The flag is the direction here, not a recheck as in the functions of the cached formats.
      EXPECT_EQ(G().ActivePDFEngine(c.loading), c.expected);
    } else {
      G().SetWebPEngine(c.requested);
      EXPECT_EQ(G().ActiveWebPEngine(c.loading), c.expected);
    }
    EXPECT_EQ(G().ActiveImagingEngine(c.index), blenAuto);  // never cached
  }
  // The valid indices end at 5, so 6 and -1 are the nearest values outside; both give None.
  EXPECT_EQ(G().ResolveImagingEngine(6, false, true), blenNone);
  EXPECT_EQ(G().ResolveImagingEngine(-1, false, true), blenNone);
}

// The two kept engines are treated differently: DLL survives the loss of its plug-in until a
// recheck, while Native is compared with the codec at each ask.
TEST_F(Engines, CachedEngineIsKeptWhileValidAndRecheckResolvesAgain) {
  nativeJPEG = true;
  installed = {blpiBLLib};
  EXPECT_EQ(G().ActiveJPEGEngine(false), blenDLL);
  // The plug-in goes away: the cached DLL engine is not checked again ...
  G().SetActivePlugIns({});
  EXPECT_EQ(G().ActiveJPEGEngine(false), blenDLL);
  // ... until a recheck resolves the requested engine (the loader has run
  // once and is not run again).
  EXPECT_EQ(G().ActiveJPEGEngine(true), blenNative);
  // Emptying the active set left BLLib marked as checked, so the recheck took it as unavailable
  // without another load.
  EXPECT_EQ(calls.size(), 1u);
  // A cached native engine that is no longer there is resolved again.
  nativeJPEG = false;
  // Native codec and plug-in are both gone now, which leaves WIC at the end of the chain.
  EXPECT_EQ(G().ActiveJPEGEngine(false), blenWIC);
  EXPECT_EQ(G().ActiveImagingEngine(0), blenWIC);
}

TEST_F(Engines, SetImagingEnginesWritesTheFourCachedFormatsOnly) {
  G().SetPDFEngine(blenLegacy);
  G().SetWebPEngine(blenDLL);
  nativeJPEG = nativePNG = true;
  // Fills the cache first; otherwise the check for a cleared slot further down would pass without
  // proving anything.
  EXPECT_EQ(G().ActiveJPEGEngine(false), blenNative);
  G().SetImagingEngines(blenWIC);
  for (TBLImagingEngine e : {G().JPEGEngine(), G().PNGEngine(), G().JPEG2000Engine(), G().CameraRawEngine()})
    EXPECT_EQ(e, blenWIC);
  EXPECT_EQ(G().PDFEngine(), blenLegacy);
  EXPECT_EQ(G().WebPEngine(), blenDLL);
  EXPECT_EQ(G().ActiveImagingEngine(0), blenAuto);  // the cache was cleared
  // WIC is now requested explicitly and wins although the native codec is present.
  EXPECT_EQ(G().ActiveJPEGEngine(false), blenWIC);
}

TEST_F(Engines, PlugInAvailableRunsEachLoaderOnceInItsOrder) {
  // An empty set is answered with false, not with true for having nothing missing.
  EXPECT_FALSE(G().PlugInAvailable({}, false));
  EXPECT_TRUE(calls.empty());

  const TBLPlugIns all{blpiBLLib, blpiZUZevare, blpiLanguages, blpiPDFium, blpiImageMagick, blpiSevenZip, blpiWebP};
  // The gap lies before the last loader, so the test also shows that a failure does not stop the
  // remaining ones: WebP runs after SevenZip.
  installed = all - TBLPlugIns{blpiSevenZip};
  EXPECT_FALSE(G().PlugInAvailable(all, false));
  // ZUZevare goes ahead of BLLib although its enum value is the higher one; the rest follow their
  // values.
  const TBLPlugIn order[] = {blpiZUZevare,    blpiBLLib,    blpiLanguages, blpiPDFium,
                             blpiImageMagick, blpiSevenZip, blpiWebP};
  ASSERT_EQ(calls.size(), 7u);
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(calls[i].plugIn, order[i]) << i;
    EXPECT_TRUE(calls[i].lookInProgramFolder);
    EXPECT_FALSE(calls[i].raise);
  }
  // SevenZip counts as checked although it failed, and is missing from the active set only.
  EXPECT_EQ(G().CheckedPlugIns(), all);
  EXPECT_EQ(G().ActivePlugIns(), installed);

  // Checked: no loader runs again, a failed one stays unavailable.
  calls.clear();
  // SevenZip could load from here on, so the false below comes from the remembered failure.
  installed = all;
  EXPECT_FALSE(G().PlugInAvailable({blpiSevenZip}, false));
  EXPECT_TRUE(G().PlugInAvailable({blpiWebP, blpiPDFium}, false));
  EXPECT_TRUE(calls.empty());

  // Raising runs the loader again, with the arguments the other way round.
  EXPECT_TRUE(G().PlugInAvailable({blpiSevenZip}, true));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].lookInProgramFolder);
  EXPECT_TRUE(calls[0].raise);
}

TEST_F(Engines, PlugInAvailableLetsTheLoadersExceptionPass) {
  installed = {blpiBLLib};
  // BLLib loads first, then the WebP loader throws. The exception reaches the caller unchanged.
  EXPECT_EQ(MessageOf([&] { G().PlugInAvailable({blpiBLLib, blpiWebP}, true); }), "WebP missing");
  EXPECT_EQ(calls.size(), 2u);
  // What loaded before the exception stays loaded; nothing is rolled back.
  EXPECT_TRUE(G().ActivePlugIns().Contains(blpiBLLib));
}

TEST_F(Engines, ImageMagickRegisteredElsewhereIsNotLoadedAgain) {
  // Marks the plug-in active without a check, as code outside the loaders would.
  G().SetActivePlugIns({blpiImageMagick});
  EXPECT_TRUE(G().PlugInAvailable({blpiImageMagick}, false));
  EXPECT_TRUE(calls.empty());
  // Any other plug-in active but unchecked has its loader run.
  G().SetActivePlugIns({blpiSevenZip});
  // Nothing is installed in this test, so the fake loader returns false. The answer is still true
  // because the plug-in is in the active set, which decides.
  EXPECT_TRUE(G().PlugInAvailable({blpiSevenZip}, false));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].plugIn, blpiSevenZip);
}

TEST_F(Engines, LogIsCappedAndGrouped) {
  EXPECT_EQ(G().DLLLoadingLog(), "No plug-ins loaded");
  // Logging is off in fresh settings, so the line is dropped and the placeholder text remains.
  G().AddDLLLoadingLogLine("ignored", false);
  EXPECT_EQ(G().DLLLoadingLog(), "No plug-ins loaded");

  G().SetDLLLoadingLogEnabled(true);
  G().AddDLLLoadingLogLine("A", true);  // no empty line before the first
  G().AddDLLLoadingLogLine("B", false);
  G().AddDLLLoadingLogLine("C", true);
  EXPECT_EQ(G().DLLLoadingLog(), "A\r\nB\r\n\r\nC\r\n");

  struct Case {
    std::string log;
    bool appends;
  };
  // The length is tested before the line is added: 10000 still accepts one, 10001 does not. It is
  // counted in UTF-16 units, not bytes, so a two-byte letter after 9999 characters gives 10000 and
  // a surrogate pair 10001.
  const Case cases[] = {
      {std::string(10000, 'x'), true},
      {std::string(10001, 'x'), false},
      {std::string(9999, 'x') + "\xC3\xA9", true},             // 10000 characters in 10001 bytes
      {std::string(9999, 'x') + "\xF0\x9F\x99\x82", false},    // a surrogate pair counts twice
  };
  for (const Case& c : cases) {
    G().SetDLLLoadingLog(c.log);
    G().AddDLLLoadingLogLine("z", false);
    EXPECT_EQ(G().DLLLoadingLog(), c.appends ? c.log + "z\r\n" : c.log) << c.log.size();
  }
  // Once over the cap, nothing more is appended.
  G().SetDLLLoadingLog(std::string(9998, 'x'));
  G().AddDLLLoadingLogLine("12345", false);
  G().AddDLLLoadingLogLine("more", false);
  EXPECT_EQ(G().DLLLoadingLog(), std::string(9998, 'x') + "12345\r\n");
  G().SetDLLLoadingLog("");
  EXPECT_EQ(G().DLLLoadingLog(), "No plug-ins loaded");
}

TEST_F(Engines, ForwardingInstanceSharesStateAndLog) {
  // The global settings exist already, so this instance does not become authoritative and passes
  // its work on to them.
  auto second = std::make_unique<TBLGlobalSettings>(nullptr);
  ASSERT_FALSE(second->Authoritative());
  installed = {blpiWebP};
  second->SetDLLLoadingLogEnabled(true);
  EXPECT_TRUE(second->PlugInAvailable({blpiWebP}, false));
  EXPECT_TRUE(G().ActivePlugIns().Contains(blpiWebP));
  EXPECT_EQ(G().DLLLoadingLog(), "WebP tried\r\n");
  nativePNG = true;
  // BLLib is not installed, so PNG falls to the native codec. The result lands in slot 1 of the
  // shared cache, where the next line finds it.
  EXPECT_EQ(second->ActivePNGEngine(false), blenNative);
  EXPECT_EQ(G().ActiveImagingEngine(1), blenNative);
}

TEST_F(Engines, StatusLinesWithoutPlugIns) {
  nativeJPEG = true;
  // The position is the argument of GetDebugStr. Brackets mark the engine in use, the others are
  // merely available. PDF shows the engine for writing and WebP the one for reading: with no
  // library the opposite direction would give None for both.
  const char* const expected[] = {
      "Pelmora Version: v1.0 (2025-06-01)",
      "ZUZevare/BLLib DLL: Unavailable",
      "BLLang DLL: Unavailable",
      "PDFium DLL: Unavailable",
      "SevenZip DLL: Unavailable",
      "WebP DLL: Unavailable",
      "ImageMagick DLL: Unavailable",
      "JPEG Engines: [Native], WIC",
      "PNG Engines: [WIC]",
      "JPEG2000 Engines: None",  // resolved to DLL, which is not there to bracket
      "Raw Engines: [WIC]",
      "PDF Engines: [Native]",
      "WebP Engines: [WIC]",
  };
  for (int i = 0; i < 13; ++i) EXPECT_EQ(G().GetDebugStr(i), expected[i]) << i;
  // Thirteen lines, 0 to 12; an index outside gives an empty text instead of an error.
  EXPECT_EQ(G().GetDebugStr(13), "");
  EXPECT_EQ(G().GetDebugStr(-1), "");
  EXPECT_EQ(G().AttributionStr(), "Created with Pelmora " + TBLVersion::Version() + " - Tolvane");
}

TEST_F(Engines, StatusLinesWithEveryPlugIn) {
  installed = {blpiBLLib, blpiZUZevare, blpiLanguages, blpiPDFium, blpiImageMagick, blpiSevenZip, blpiWebP};
  // No version is set for ZUZevare itself, yet its status line shows 3.1: that line takes BLLib's
  // version.
  versions[blpiBLLib] = "3.1";
  versions[blpiWebP] = "1.2.4";
  nativeJPEG = true;
  rawProcessor = true;
  // The first ask loads a plug-in; afterwards the line shows its version.
  EXPECT_EQ(G().GetDebugStr(1), "ZUZevare DLL: Available");
  EXPECT_EQ(G().GetDebugStr(1), "ZUZevare DLL: v3.1");
  EXPECT_EQ(G().GetDebugStr(5), "WebP DLL: Available");
  EXPECT_EQ(G().GetDebugStr(5), "WebP DLL: v1.2.4");
  // Loading it beforehand skips the first-ask stage, in which the line would say Available.
  G().PlugInAvailable({blpiLanguages}, false);
  EXPECT_EQ(G().GetDebugStr(2), "BLLang DLL: Loaded");  // no version text
  G().SetActivePlugIns({blpiBLLib});
  EXPECT_EQ(G().GetDebugStr(1), "BLLib DLL: v3.1");

  const std::pair<int, const char*> lines[] = {
      {7, "JPEG Engines: [DLL], Native, WIC"}, {8, "PNG Engines: [DLL], WIC"},
      {9, "JPEG2000 Engines: [DLL]"},           {10, "Raw Engines: [DLL], WIC"},
      {11, "PDF Engines: DLL, [Native]"},       {12, "WebP Engines: [DLL], WIC"},
  };
  // Puts back the plug-ins removed above. WebP has been checked already, so its loader would not
  // run again and its line would lose the DLL entry.
  G().SetActivePlugIns(installed);
  for (const auto& [index, text] : lines) EXPECT_EQ(G().GetDebugStr(index), text) << index;

  // On XP the codec plug-in is listed but the engine stays native.
  Restart();
  nativeJPEG = true;
  // Set before the line is asked for, since resolving JPEG caches the engine.
  G().SetOpSys(blosWinXP);
  EXPECT_EQ(G().GetDebugStr(7), "JPEG Engines: DLL, [Native], WIC");
}

TEST_F(Engines, StatusTextForTheClipboard) {
  EXPECT_EQ(G().CopyBLStatusToClipboard(false, true), "");  // logging off
  G().SetDLLLoadingLogEnabled(true);
  EXPECT_EQ(G().CopyBLStatusToClipboard(false, true), "No plug-ins loaded");
  G().AddDLLLoadingLogLine("line", false);
  // Building the status lines runs the loaders, and these write to the log. The log part must
  // therefore be taken after the lines, or it would miss their entries.
  std::string text = G().CopyBLStatusToClipboard(true, true);
  std::string expected;
  // This second pass finds each plug-in checked and adds nothing to the log, so the expected text
  // can be put together after the real one.
  for (int i = 0; i < 13; ++i) expected += G().GetDebugStr(i) + "\r\n";
  expected += "Platform: " + TBLVersion::PlatformText() + "\r\n\r\n" + G().DLLLoadingLog();
  EXPECT_EQ(text, expected);
  // A search from the end limited to position 0 is a test for the beginning of the text.
  EXPECT_EQ(TBLVersion::PlatformText().rfind("Linux ", 0), 0u);
  EXPECT_EQ(G().CopyBLStatusToClipboard(true, false).find("line"), std::string::npos);
}

// Plug-in state is shared by I/O worker threads: a check that loads runs
// the loader once however many threads ask at the same time.
TEST_F(Engines, ConcurrentChecksLoadALibraryOnce) {
  std::atomic<int> loads{0};
  // Starts from a copy of the fixture's fakes, so only the WebP loader changes.
  TBLImagingServices s = ImagingServices();
  // Holds local variables by reference, so it must not run after the test body has ended. The join
  // below and the reset in TearDown see to that.
  s.Loaders[blpiWebP].Load = [&](bool, bool) {
    ++loads;
    // The loader logs and reads the plug-in set while the check holds the
    // lock: both must get through on the same thread.
    G().AddDLLLoadingLogLine("loading", true);
    // Keeps the first load open long enough for the other threads to arrive during it. Without the
    // pause they might come one after another and never compete.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!G().ActivePlugIns().Contains(blpiWebP)) G().IncludeActivePlugIn(blpiWebP);
    return true;
  };
  SetImagingServices(std::move(s));
  G().SetDLLLoadingLogEnabled(true);

  std::atomic<int> available{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (G().PlugInAvailable({blpiWebP}, false)) ++available;
      // Resolving the WebP engine asks for the same plug-in by a second route, which must not load
      // it again either.
      G().ActiveWebPEngine(true);
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(loads.load(), 1);
  // Threads that arrive during the load must wait for its result; seeing the plug-in as checked
  // but not yet active would give them false.
  EXPECT_EQ(available.load(), 8);
  EXPECT_EQ(G().DLLLoadingLog(), "loading\r\n");
}

TEST_F(Engines, ConcurrentChangesOfThePlugInSetAreNotLost) {
  std::vector<std::thread> threads;
  // Each thread switches only its own plug-in. If changing the set were not one indivisible step,
  // a thread could write back an old copy and lose another's bit.
  for (int i = 0; i < 7; ++i)
    threads.emplace_back([this, i] {
      auto p = static_cast<TBLPlugIn>(i);
      for (int n = 0; n < 2000; ++n) {
        G().ExcludeActivePlugIn(p);
        G().IncludeActivePlugIn(p);
        // A read and a write in two steps, which may put back an older checked set; the test
        // asserts the active set only.
        G().SetCheckedPlugIns(G().CheckedPlugIns());
        // Changing the request on each round makes the threads resolve the JPEG engine while the
        // plug-in set is changing.
        G().SetJPEGEngine(n % 2 == 0 ? blenNative : blenWIC);
        G().ActiveJPEGEngine(false);
      }
    });
  for (std::thread& t : threads) t.join();
  // Seven plug-ins are bits 0 to 6, together 0x7F; each thread ends its last round with its bit
  // set.
  EXPECT_EQ(G().ActivePlugIns().Bits(), 0x7Fu);
}

// What this build has behind each plug-in and service.
TEST(EngineServicesOfThisBuild, NothingBehindThePlugInsButWebPPDFAnd7z) {
  // Stands outside the fixture so that no fakes are installed, and therefore creates and frees the
  // settings itself.
  CreateGlobalSettings();
  ResetImagingServices();
  TBLGlobalSettings& g = *BLGlobalSettings();
  g.SetDLLLoadingLogEnabled(true);
  struct Case {
    TBLPlugIn plugIn;
    const char* message;
    const char* lastLogLine;
  };
  const Case cases[] = {
      {blpiBLLib, "The codec plug-in (BLLib) is not available on this system", "BLLib: not available on this system"},
      {blpiZUZevare, "The vision plug-in (ZUZevare) is not available on this system",
       "ZUZevare: not available on this system"},
      {blpiLanguages, "The language library (BLLang) is not available on this system",
       "BLLang: not available on this system"},
      {blpiImageMagick, "The ImageMagick plug-in is not available on this system",
       "ImageMagick: not available on this system"},
  };
  for (const Case& c : cases) {
    // Cleared for each row so that the text searched below belongs to this plug-in alone.
    g.SetDLLLoadingLog("");
    EXPECT_FALSE(g.PlugInAvailable({c.plugIn}, false)) << c.message;
    std::string log = g.DLLLoadingLog();
    // The 2 is the line end after the last line, so the comparison covers exactly the tail of the
    // log.
    EXPECT_EQ(log.substr(log.size() - std::string(c.lastLogLine).size() - 2), std::string(c.lastLogLine) + "\r\n");
    EXPECT_EQ(log.find(" INITIALIZATION...\r\n") != std::string::npos, true) << log;
    // The quiet check has already marked the plug-in as checked; the raising one runs the loader
    // again and so still delivers the message.
    EXPECT_EQ(MessageOf([&] { g.PlugInAvailable({c.plugIn}, true); }), c.message);
  }
  // The PDF engine is poppler, opened on first use.
  g.SetDLLLoadingLog("");
  EXPECT_TRUE(g.PlugInAvailable({blpiPDFium}, true));
  EXPECT_TRUE(g.ActivePlugIns().Contains(blpiPDFium));
  EXPECT_EQ(g.DLLLoadingLog().rfind("BLPDF: loaded poppler ", std::string::npos) != std::string::npos, true)
      << g.DLLLoadingLog();
  // 7z archives are read by libarchive; the status says so, with its version.
  g.SetDLLLoadingLog("");
  EXPECT_TRUE(g.PlugInAvailable({blpiSevenZip}, true));
  EXPECT_TRUE(g.ActivePlugIns().Contains(blpiSevenZip));
  EXPECT_NE(g.DLLLoadingLog().find("SevenZip: 7z archives read by libarchive 3."), std::string::npos)
      << g.DLLLoadingLog();
  // The plug-in is active by now, so the line shows a version at once instead of Available.
  EXPECT_EQ(g.GetDebugStr(4).rfind("SevenZip DLL: v3.", 0), 0u) << g.GetDebugStr(4);
  // All three compiled-in codecs are built.
  EXPECT_TRUE(NativeJ2000Available());
  EXPECT_TRUE(NativePNGAvailable());
  EXPECT_TRUE(NativeJPEGAvailable());
  // Only the settings have been created, not the format registry. Type 1 is TIFF once the start-up
  // hooks have run, but is not found here.
  for (TIOFileType t : {9222, 8196, 8202, 1, 3}) EXPECT_EQ(FindFileFormatInfo(t), nullptr);
  EXPECT_FALSE(HasVCLGraphicForFileType(34));
  EXPECT_FALSE(HasVCLGraphicForFileType(31));
  EXPECT_EQ(PlugInSearchFolder(false), "");
  std::string folder = PlugInSearchFolder(true);
  EXPECT_FALSE(folder.empty());
  // The trailing slash lets a file name be appended directly.
  EXPECT_EQ(folder.back(), '/');
  FreeGlobalSettings();
}

}  // namespace
