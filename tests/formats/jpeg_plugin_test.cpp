// The JPEG codec over the codec plug-in library, driven against a stand-in
// for the plug-in: what it hands on (rows untouched, Booleans as -1, the
// low bytes and words of the answers), how failures surface, and which
// codec each engine gets.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/codecs/jpeg.h"
#include "formats/codecs/jpeg_codec.h"
#include "foundation/imaging_engines.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "params/image_params.h"
#include "platform/codecplugin/bllib_jpeg.h"
#include "platform/rtl/streams.h"
#include "tests/support/exceptions.h"

namespace {

using namespace bl;
using namespace codecplugin;
using testsupport::MessageOf;

// Puts recording fakes behind the plug-in interfaces and drives the real codec object over them. A
// call runs from a TBLGenericJPEG method through one of the fake parts into FakeState, which logs
// its name and integer arguments and answers success or failure; the tests then compare that log
// with what the codec returned or raised. FakeLib owns the state and hands out the parts, which
// refer back to it, so it must outlive them. The fixture clears the global plug-in instance and
// services around each test, and a test that wants the plug-in present calls Install first.
const char* const kNotAvailable = "The codec plug-in (BLLib) is not available on this system";
// MessageOf gives this text when its callable does not throw, so the tests can compare the outcome
// as a string either way. It must stay the same as the text used there.
const char* const kNoException = "(no exception)";
// The top bit marks an HRESULT as a failure. The constant is unsigned because the value is beyond
// a signed 32-bit range, hence the cast.
constexpr HRESULT kFail = static_cast<HRESULT>(0x80004005u);

// Records what reaches the plug-in and answers from its fields.
struct FakeState {
  std::vector<std::string> calls;
  std::vector<int32_t> args;  // the int arguments of the last call of interest
  int32_t answer = 0;         // what every int getter answers
  std::vector<uint8_t> rowsOut;  // what ReadScanlines writes
  std::vector<uint8_t> rowsIn;   // what WriteScanlines got
  std::string failOn;            // the call that answers a failure
  // Logs the call before deciding on the answer, so a call made to fail appears in the log as
  // well. The arguments are replaced each time, and a call without any clears them, so a test must
  // read args before it triggers another call.
  HRESULT Call(const std::string& name, std::vector<int32_t> a = {}) {
    calls.push_back(name);
    args = std::move(a);
    return name == failOn ? kFail : kOK;
  }
};

// Like the other parts, it keeps a reference to the shared state, so a test can change the answer
// or the failing call after the codec has been built.
struct FakeErrorManager : IBLLibJPEGErrorManager {
  FakeState& s;
  explicit FakeErrorManager(FakeState& S) : s(S) {}
  // The assignment binds tighter than the comma, so the out value is set first and the logged
  // result is what gets returned. The value is therefore delivered even when the call is made to
  // fail.
  HRESULT GetNumWarnings(int32_t& r) override { return r = s.answer, s.Call("warnings"); }
  HRESULT GetLastMessageCode(int32_t& r) override { return r = s.answer, s.Call("code"); }
};

struct FakeMarker : IBLLibJPEGMarker {
  FakeState& s;
  explicit FakeMarker(FakeState& S) : s(S) {}
  HRESULT GetCode(int32_t& r) override { return r = s.answer, s.Call("marker code"); }
  // Points into rowsOut without copying, so the pointer holds just until a test changes that
  // vector.
  HRESULT GetData(const uint8_t*& r) override { return r = s.rowsOut.data(), s.Call("marker data"); }
  HRESULT GetLength(int32_t& r) override { return r = s.answer, s.Call("marker length"); }
  // Answers with no successor, which makes every marker list exactly one entry long.
  HRESULT GetNext(std::shared_ptr<IBLLibJPEGMarker>& r) override { return r = nullptr, s.Call("marker next"); }
};

// Setters and actions log names of their own, while the plain getters all log "d". A test can thus
// target a single action through failOn, but "d" would make all of those getters fail together.
struct FakeDecompressor : IBLLibJPEGDecompressor {
  FakeState& s;
  explicit FakeDecompressor(FakeState& S) : s(S) {}
  HRESULT SetErrorManager(IBLLibJPEGErrorManager*) override { return s.Call("d errmgr"); }
  HRESULT Create() override { return s.Call("d create"); }
  HRESULT Destroy() override { return s.Call("d destroy"); }
  HRESULT SetupRead(IBLLibStream*, int32_t b) override { return s.Call("d setup", {b}); }
  HRESULT ReadHeader(int32_t r) override { return s.Call("d header", {r}); }
  HRESULT SaveMarkers(int32_t c, int32_t l) override { return s.Call("d save markers", {c, l}); }
  HRESULT Start() override { return s.Call("d start"); }
  HRESULT GetOutputWidth(int32_t& r) override { return r = s.answer, s.Call("d"); }
  HRESULT GetOutputHeight(int32_t& r) override { return r = s.answer, s.Call("d"); }
  HRESULT GetOutputComponents(int32_t& r) override { return r = s.answer, s.Call("d"); }
  HRESULT GetOutputScanline(int32_t& r) override { return r = s.answer, s.Call("d"); }
  HRESULT ReadScanlines(uint8_t** rows, int32_t max, int32_t& r) override {
    // Copies the whole of rowsOut whatever max says, so the caller's first row must have room for
    // that many bytes. One row is reported as read.
    std::memcpy(rows[0], s.rowsOut.data(), s.rowsOut.size());
    r = 1;
    return s.Call("d read", {max});
  }
  HRESULT Finish() override { return s.Call("d finish"); }
  HRESULT SetOutColorSpace(int32_t c) override { return s.Call("d out cs", {c}); }
  HRESULT GetOutColorSpace(int32_t& r) override { return r = s.answer, s.Call("d"); }
  HRESULT GetJpegColorSpace(int32_t& r) override { return r = s.answer, s.Call("d"); }
  HRESULT SetDCTMethod(int32_t m) override { return s.Call("d dct", {m}); }
  HRESULT GetDensityUnit(int32_t& r) override { return r = s.answer, s.Call("d"); }
  HRESULT GetXDensity(int32_t& r) override { return r = s.answer, s.Call("d"); }
  HRESULT GetYDensity(int32_t& r) override { return r = s.answer, s.Call("d"); }
  HRESULT GetProgressive(int32_t& r) override { return r = s.answer, s.Call("d"); }
  HRESULT GetImageWidth(int32_t& r) override { return r = s.answer, s.Call("d"); }
  HRESULT GetImageHeight(int32_t& r) override { return r = s.answer, s.Call("d"); }
  HRESULT SetScale(int32_t n, int32_t d) override { return s.Call("d scale", {n, d}); }
  HRESULT GetFirstMarker(std::shared_ptr<IBLLibJPEGMarker>& r) override {
    // Makes a new marker for each request, so fetching the list again starts over at its single
    // entry.
    r = std::make_shared<FakeMarker>(s);
    return s.Call("d markers");
  }
};

struct FakeCompressor : IBLLibJPEGCompressor {
  FakeState& s;
  explicit FakeCompressor(FakeState& S) : s(S) {}
  HRESULT SetErrorManager(IBLLibJPEGErrorManager*) override { return s.Call("c errmgr"); }
  HRESULT SetupWrite(IBLLibStream*, int32_t b) override { return s.Call("c setup", {b}); }
  HRESULT Create() override { return s.Call("c create"); }
  HRESULT Destroy() override { return s.Call("c destroy"); }
  HRESULT SetImageWidth(int32_t v) override { return s.Call("c width", {v}); }
  HRESULT SetImageHeight(int32_t v) override { return s.Call("c height", {v}); }
  HRESULT SetInputComponents(int32_t v) override { return s.Call("c components", {v}); }
  HRESULT SetInColorSpace(int32_t v) override { return s.Call("c in cs", {v}); }
  HRESULT SetColorSpace(int32_t v) override { return s.Call("c cs", {v}); }
  HRESULT SetDefaults() override { return s.Call("c defaults"); }
  HRESULT SetDensityUnit(int32_t v) override { return s.Call("c unit", {v}); }
  HRESULT SetXDensity(int32_t v) override { return s.Call("c xdensity", {v}); }
  HRESULT SetYDensity(int32_t v) override { return s.Call("c ydensity", {v}); }
  HRESULT SetDCTMethod(int32_t v) override { return s.Call("c dct", {v}); }
  HRESULT SetOptimizeCoding(int32_t v) override { return s.Call("c optimize", {v}); }
  HRESULT SetSmoothing(int32_t v) override { return s.Call("c smoothing", {v}); }
  HRESULT SetQuality(int32_t q, int32_t b) override { return s.Call("c quality", {q, b}); }
  HRESULT SetSampleFactor(int32_t c, int32_t h, int32_t v) override { return s.Call("c sampling", {c, h, v}); }
  HRESULT SetWriteJFIFHeader(int32_t v) override { return s.Call("c jfif", {v}); }
  HRESULT SimpleProgression() override { return s.Call("c progression"); }
  HRESULT Start(int32_t w) override { return s.Call("c start", {w}); }
  // Code and length are recorded, but the payload is not, so tests here cannot check marker
  // contents.
  HRESULT WriteMarker(int32_t c, const uint8_t*, int32_t l) override { return s.Call("c marker", {c, l}); }
  HRESULT GetNextScanline(int32_t& r) override { return r = s.answer, s.Call("c next"); }
  HRESULT WriteScanlines(uint8_t** rows, int32_t max, int32_t& r) override {
    // The interface passes no row size, so the size of rowsOut stands in for it. A test must fill
    // rowsOut before writing, or nothing is captured.
    s.rowsIn.assign(rows[0], rows[0] + s.rowsOut.size());
    r = 1;
    return s.Call("c write", {max});
  }
  HRESULT Finish() override { return s.Call("c finish"); }
};

struct FakeTransform : IBLLibJPEGTransform {
  FakeState& s;
  explicit FakeTransform(FakeState& S) : s(S) {}
  HRESULT RequestWorkspace(IBLLibJPEGDecompressor*) override { return s.Call("t workspace"); }
  HRESULT AdjustParameters(IBLLibJPEGDecompressor*, IBLLibJPEGCompressor*, void*, void*& r) override {
    // The null handle is enough, as Execute ignores the one it is given.
    r = nullptr;
    return s.Call("t adjust");
  }
  HRESULT Execute(IBLLibJPEGDecompressor*, IBLLibJPEGCompressor*, void*) override { return s.Call("t execute"); }
};

struct FakeUtility : IBLLibJPEGUtility {
  FakeState& s;
  explicit FakeUtility(FakeState& S) : s(S) {}
  HRESULT CopyMarkersSetup(IBLLibJPEGDecompressor*, int32_t o) override { return s.Call("u setup", {o}); }
  HRESULT ReadCoefficients(IBLLibJPEGDecompressor*, void*& r) override { return r = nullptr, s.Call("u read"); }
  HRESULT CopyCriticalParameters(IBLLibJPEGDecompressor*, IBLLibJPEGCompressor*) override {
    return s.Call("u critical");
  }
  HRESULT WriteCoefficients(IBLLibJPEGCompressor*, void*) override { return s.Call("u write"); }
  HRESULT CopyMarkersExecute(IBLLibJPEGDecompressor*, IBLLibJPEGCompressor*, int32_t o) override {
    return s.Call("u execute", {o});
  }
};

// Has no content because the fakes ignore the stream they are handed. No image data passes through
// it; rows come from and go to FakeState.
struct FakeStream : IBLLibStream {};

struct FakeLib : IBLLib {
  // Held by value and referred to by each part made below. Destroying the library while a codec
  // still holds parts would leave their references dangling.
  FakeState s;
  // The provider is ignored; just the fact that a stream was wrapped is logged.
  HRESULT WrapStream(bl::TZUZevareCustomStreamProvider*, std::shared_ptr<IBLLibStream>& r) override {
    r = std::make_shared<FakeStream>();
    return s.Call("wrap");
  }
  HRESULT NewJPEGErrorManager(std::shared_ptr<IBLLibJPEGErrorManager>& r) override {
    r = std::make_shared<FakeErrorManager>(s);
    return s.Call("new errmgr");
  }
  HRESULT NewJPEGDecompressor(std::shared_ptr<IBLLibJPEGDecompressor>& r) override {
    r = std::make_shared<FakeDecompressor>(s);
    return s.Call("new decompressor");
  }
  HRESULT NewJPEGCompressor(std::shared_ptr<IBLLibJPEGCompressor>& r) override {
    r = std::make_shared<FakeCompressor>(s);
    return s.Call("new compressor");
  }
  // The argument order matters to the Boolean test, which looks for trim at index 1 and gray at
  // index 2.
  HRESULT NewJPEGTransform(int32_t t, int32_t trim, int32_t gray, int32_t x, int32_t y, int32_t w, int32_t h,
                           std::shared_ptr<IBLLibJPEGTransform>& r) override {
    r = std::make_shared<FakeTransform>(s);
    return s.Call("new transform", {t, trim, gray, x, y, w, h});
  }
  HRESULT GetJPEGUtility(std::shared_ptr<IBLLibJPEGUtility>& r) override {
    r = std::make_shared<FakeUtility>(s);
    return s.Call("utility");
  }
};

class JpegPlugIn : public ::testing::Test {
protected:
  // Leaves the plug-in missing, so a test has to call Install to get one. EngineChoice also calls
  // this by hand for each of its cases, so it has to work when run repeatedly.
  void SetUp() override {
    CreateGlobalSettings();
    ResetImagingServices();
    SetBLLibInstance(nullptr);
  }
  // Drops the fake library as well, so codecs built over it should be gone by now. Locals of a
  // test body are, since they are destroyed before this runs.
  void TearDown() override {
    SetBLLibInstance(nullptr);
    ResetImagingServices();
    FreeGlobalSettings();
  }
  // The plug-in as if it were installed: its loader answers yes and its
  // root is the stand-in.
  FakeLib& Install() {
    // The local pointer ends with this method, so the returned reference relies on the registered
    // instance staying in place. It must not be used after TearDown.
    auto lib = std::make_shared<FakeLib>();
    SetBLLibInstance(lib);
    TBLImagingServices services = DefaultImagingServices();
    // The loader has to do both: mark the plug-in active and report success.
    services.Loaders[blpiBLLib].Load = [](bool, bool) {
      SetPlugInActive(blpiBLLib, true);
      return true;
    };
    // The changes above were made to a local set of services and take effect with this call.
    SetImagingServices(services);
    return *lib;
  }
  // A codec with a decompressor and a compressor over the stand-in.
  std::unique_ptr<TBLGenericJPEG> OpenBoth() {
    std::unique_ptr<TBLGenericJPEG> codec = CreateLibJPEG();
    // Both structs are made first, then the error manager, then the streams. These steps fill the
    // log and args as well, so tests look at the last call instead of expecting an empty log.
    codec->Decomp_AllocDecompStruct();
    codec->Comp_AllocCompStruct();
    codec->CreateErrorManager(&aborting);
    codec->Decomp_SetupReadStream(&stream, &aborting);
    codec->Comp_SetupWriteStream(&stream, &aborting);
    return codec;
  }
  // The codec is given the addresses of this flag and of the stream. As fixture members they
  // outlive a codec that is a local of the test body.
  bool aborting = false;
  vcl::TMemoryStream stream;
};

// The reader swaps red and blue of plug-in rows only where its rules say,
// and the writer likewise: the codec in between must hand rows on exactly
// as they come, both ways.
TEST_F(JpegPlugIn, RowsPassUnchangedBothWays) {
  FakeLib& lib = Install();
  // Three pixels with different first and third bytes, so a swap would show: 10, 20, 30 would come
  // back as 30, 20, 10.
  lib.s.rowsOut = {10, 20, 30, 11, 21, 31, 12, 22, 32};
  std::unique_ptr<TBLGenericJPEG> codec = OpenBoth();

  // Sized to rowsOut because the fake copies that many bytes into it.
  std::vector<uint8_t> row(lib.s.rowsOut.size(), 0);
  uint8_t* rows[] = {row.data()};
  EXPECT_EQ(codec->Decomp_ReadScanlines(rows, 1), 1);
  EXPECT_EQ(row, lib.s.rowsOut);

  // Sends back the row just read, so the fake captures it after both passes and one comparison
  // with rowsOut covers the whole way.
  EXPECT_EQ(codec->Comp_WriteScanlines(rows, 1), 1);
  EXPECT_EQ(lib.s.rowsIn, lib.s.rowsOut);
  EXPECT_FALSE(aborting);
}

TEST_F(JpegPlugIn, BooleansGoInAsMinusOneAndZero) {
  FakeLib& lib = Install();
  std::unique_ptr<TBLGenericJPEG> codec = OpenBoth();
  struct Case {
    const char* call;
    std::function<void(TBLGenericJPEG&, bool)> run;
    // Position of the Boolean among the recorded arguments. For "c quality" it is 1, because the
    // quality of 75 comes first.
    size_t argIndex;
  };
  // The transform appears twice with opposite values for its two flags, so that exchanging trim
  // and gray on the way would fail.
  const std::vector<Case> cases = {
      {"d header", [](TBLGenericJPEG& c, bool v) { c.Decomp_ReadHeader(v); }, 0},
      {"c optimize", [](TBLGenericJPEG& c, bool v) { c.Comp_SetOptimizeCoding(v); }, 0},
      {"c quality", [](TBLGenericJPEG& c, bool v) { c.Comp_SetQuality(75, v); }, 1},
      {"c jfif", [](TBLGenericJPEG& c, bool v) { c.Comp_SetWriteJFIFHeader(v); }, 0},
      {"c start", [](TBLGenericJPEG& c, bool v) { c.Comp_StartCompress(v); }, 0},
      {"new transform", [](TBLGenericJPEG& c, bool v) { c.CreateTransformOption(jtRotate90, v, !v, 1, 2, 3, 4); }, 1},
      {"new transform", [](TBLGenericJPEG& c, bool v) { c.CreateTransformOption(jtRotate90, !v, v, 1, 2, 3, 4); }, 2},
  };
  for (const Case& c : cases) {
    for (bool value : {true, false}) {
      c.run(*codec, value);
      // Makes sure args belongs to the call under test and not to another one made after it.
      ASSERT_EQ(lib.s.calls.back(), c.call);
      ASSERT_GT(lib.s.args.size(), c.argIndex);
      // True must arrive as -1, all bits set, and not as the 1 that a plain conversion from bool
      // to int would give.
      EXPECT_EQ(lib.s.args[c.argIndex], value ? -1 : 0) << c.call << " " << value;
    }
  }
  // The buffer the plug-in reads and writes through.
  codec->Decomp_SetupReadStream(&stream, &aborting);
  EXPECT_EQ(lib.s.args, std::vector<int32_t>{65536});
}

TEST_F(JpegPlugIn, AnswersAreCutToTheirFieldsWidths) {
  FakeLib& lib = Install();
  std::unique_ptr<TBLGenericJPEG> codec = OpenBoth();
  // The cursor has to be placed on a marker first, since GetMarkerID raises without one, as the
  // next test shows.
  codec->Decomp_GetMarkerList();
  ASSERT_TRUE(codec->HasMarkers());
  // Each part of the value differs, so the cut is visible: the low byte is 0x02, the low word is
  // 0x5602, and the upper half must vanish from both.
  lib.s.answer = 0x12345602;
  EXPECT_EQ(codec->Decomp_GetDensityUnit(), 0x02);
  EXPECT_EQ(codec->Decomp_GetXDensity(), 0x5602);
  EXPECT_EQ(codec->Decomp_GetYDensity(), 0x5602);
  EXPECT_EQ(codec->GetMarkerID(), 0x02);
  EXPECT_TRUE(codec->Decomp_GetProgressiveMode());
  EXPECT_EQ(codec->Decomp_GetOutColorSpace(), BLJCS_UNKNOWN);  // no colour space of ours
  lib.s.answer = 0;
  EXPECT_FALSE(codec->Decomp_GetProgressiveMode());
  // A value that is one of the known colour spaces passes unchanged, in contrast to the large
  // number above.
  lib.s.answer = BLJCS_YCCK;
  EXPECT_EQ(codec->Decomp_GetJpegColorSpace(), BLJCS_YCCK);
  // The last marker leaves the cursor empty.
  codec->GetMarkerNext();
  EXPECT_FALSE(codec->HasMarkers());
}

// The plug-in's error manager knows no aborting flag: a failed call is an
// exception, and the caller's flag is left to the caller's guard.
TEST_F(JpegPlugIn, AFailedCallRaisesWithoutTouchingTheFlag) {
  FakeLib& lib = Install();
  std::unique_ptr<TBLGenericJPEG> codec = OpenBoth();
  // Set after OpenBoth, so the set-up succeeds and just the start fails.
  lib.s.failOn = "d start";
  EXPECT_THROW(codec->Decomp_StartDecompress(), ESafecallException);
  EXPECT_FALSE(aborting);
  // Work on a part never made fails the same way instead of crashing.
  std::unique_ptr<TBLGenericJPEG> bare = CreateLibJPEG();
  EXPECT_THROW(bare->Comp_FinishCompress(), ESafecallException);
  EXPECT_THROW(bare->GetMarkerID(), ESafecallException);
}

TEST_F(JpegPlugIn, WithoutThePlugInTheFirstOperationRaisesNotAvailable) {
  for (int first = 0; first < 3; ++first) {
    // Stands outside MessageOf on purpose: creating the codec must not raise, and the missing
    // plug-in shows up at the first operation. Each round needs a new codec so that its operation
    // really is the first.
    std::unique_ptr<TBLGenericJPEG> codec = CreateLibJPEG();
    bool flag = false;
    std::string message = MessageOf([&] {
      if (first == 0) codec->Decomp_AllocDecompStruct();
      if (first == 1) codec->Comp_AllocCompStruct();
      if (first == 2) codec->CreateErrorManager(&flag);
    });
    EXPECT_EQ(message, kNotAvailable) << first;
  }
  // The two DICOM decoders do not need the plug-in (the 12-bit library and
  // our lossless decoder stand in): a stream they cannot decode is a failed
  // load, not the plug-in's exception.
  for (bool lossless : {false, true}) {
    vcl::TMemoryStream data;
    // SOI followed by the marker of a lossless frame and nothing more, so both decoders run out of
    // data at once.
    const uint8_t soi[] = {0xFF, 0xD8, 0xFF, 0xC3};
    data.WriteBuffer(soi, 4);
    data.SetPosition(0);
    TBLBitmap bitmap;
    TIOParams params;
    bool flag = false;
    TProgressRec progress;
    InitSilentProgressRec(flag, true, progress);
    // Starts at -1 so that the expected 0 must have come from the decoder and is not just the
    // initial value.
    int32_t rows = -1;
    std::string message = MessageOf([&] {
      rows = lossless ? ReadLosslessJPEGViaPlugIn(data, &bitmap, params, progress, true)
                      : ReadJPEG12BitViaPlugIn(data, &bitmap, params, progress, true);
    });
    EXPECT_EQ(message, "(no exception)");
    EXPECT_TRUE(flag);
    EXPECT_EQ(rows, 0);
  }
}

// Which codec each engine gets, with the plug-in missing (as always here)
// and as if installed.
TEST_F(JpegPlugIn, EngineChoice) {
  // PlugInMissing is a codec that was handed out but raises at its first operation; RaisesAtChoice
  // means that the choice itself raised and no codec exists.
  enum Got { None, Native, PlugIn, PlugInMissing, RaisesAtChoice };
  struct Case {
    TBLImagingEngine engine;
    TBLJPEGCodecUse use;
    bool installed;
    Got expected;
  };
  using U = TBLJPEGCodecUse;
  // The use matters as much as the engine. Without the plug-in, blenDLL raises at once for reading
  // but hands out a codec that fails later for writing. WIC gives no codec for reading and
  // writing, yet for transforms it gets the plug-in if installed and the native codec otherwise.
  // An explicit native choice stays native even with the plug-in there.
  const Case cases[] = {
      {blenNative, U::Read, false, Native},        {blenDLL, U::Read, false, RaisesAtChoice},
      {blenWIC, U::Read, false, None},             {blenNone, U::Read, false, None},
      {blenAuto, U::Read, false, PlugInMissing},   {blenDLL, U::Read, true, PlugIn},
      {blenNative, U::Write, false, Native},       {blenDLL, U::Write, false, PlugInMissing},
      {blenWIC, U::Write, false, None},            {blenNone, U::Write, false, None},
      {blenLegacy, U::Write, false, PlugInMissing}, {blenNative, U::Transform, false, Native},
      {blenDLL, U::Transform, false, PlugInMissing}, {blenWIC, U::Transform, false, Native},
      {blenNone, U::Transform, false, Native},     {blenAuto, U::Transform, false, Native},
      {blenWIC, U::Transform, true, PlugIn},       {blenNative, U::Transform, true, Native},
  };
  for (const Case& c : cases) {
    // Each case needs a clean start, since an earlier one may have installed the plug-in. The test
    // framework runs its own SetUp before the loop and TearDown after it, so both run twice in a
    // row.
    SetUp();
    FakeLib* lib = c.installed ? &Install() : nullptr;
    Got got;
    std::unique_ptr<TBLGenericJPEG> codec;
    std::string message = MessageOf([&] { codec = CreateJPEGCodecForEngine(c.engine, c.use); });
    if (message != kNoException) {
      // No other exception is acceptable at the choice, so a different message fails the test even
      // though the result is still classified.
      EXPECT_EQ(message, kNotAvailable);
      got = RaisesAtChoice;
    } else if (codec == nullptr) {
      got = None;
    } else {
      bool flag = false;
      // Used as a probe, because the codec's type alone does not tell the three apart. A missing
      // plug-in raises the known message, the fake logs the call, and the native codec does
      // neither. Any other exception ends up as None and so fails a case that expects a codec.
      message = MessageOf([&] { codec->CreateErrorManager(&flag); });
      if (message == kNotAvailable) got = PlugInMissing;
      else if (lib != nullptr && !lib->s.calls.empty()) got = PlugIn;
      else got = message == kNoException ? Native : None;
      // The codec was given the address of flag and may hold parts that refer to the fake library.
      // It has to go before flag leaves this block and before TearDown drops the library.
      codec.reset();
    }
    EXPECT_EQ(got, c.expected) << "engine " << int(c.engine) << " use " << int(c.use) << " installed " << c.installed;
    TearDown();
  }
}

}  // namespace
