// JPEG 2000 over the codec plug-in, driven against a recording stand-in for
// the plug-in: the reduction and the size it gives, slices and tiles under
// the memory threshold, pixel formats, alpha rows, the encoder's settings,
// the calls in order, and how failures and cancels end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/codecs/jpeg2000_plugin.h"
#include "foundation/imaging_engines.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "params/image_params.h"
#include "platform/codecplugin/bllib_j2k.h"
#include "platform/rtl/streams.h"
#include "tests/support/exceptions.h"

namespace {

using namespace bl;
using namespace codecplugin;
using testsupport::MessageOf;

// Each test arranges the answers of a fake plug-in, runs one read or write through it, and then
// compares the recorded calls, the parameters and the pixels. The fake library owns a single
// J2KState; the images, slices and encoder parameters it hands out refer back to that state, so
// the library must outlive them. Calls are recorded as short texts in order of arrival, which lets
// a whole conversation be compared as one string. Reads and writes report ordinary failures and
// cancels through the aborting flag, while a plug-in call that returns a failure code raises an
// exception.
const char* const kNotAvailable = "The codec plug-in (BLLib) is not available on this system";
// The top bit marks an HRESULT as a failure. The cast is needed because the value does not fit a
// positive 32-bit signed number.
constexpr HRESULT kFail = static_cast<HRESULT>(0x80004005u);

// The separator goes only between calls, so one call gives its bare name and no calls give an
// empty text.
std::string Join(const std::vector<std::string>& Calls) {
  std::string text;
  for (const std::string& c : Calls) text += (text.empty() ? "" : "; ") + c;
  return text;
}

// Bytes of row y of a decode, byte i; any value goes, rows must differ.
uint8_t RowByte(int32_t i, int32_t y) { return static_cast<uint8_t>(i * 31 + y * 7 + 1); }

// What the stand-in answers and what reached it.
struct J2KState {
  std::vector<std::string> calls;
  // The beginning of the names of the calls that are to fail; empty lets them all succeed.
  std::string failOn;
  // Header of the file being read.
  int32_t width = 10, height = 10, components = 1, bits = 8, outputBits = 8, model = kJ2KModelGray;
  // success is the header's own verdict, handed back beside a call result of kOK, so a refused
  // header and a failed call can be arranged separately.
  int32_t hasAlpha = 0, success = kTrue;
  // Makes Decode succeed as a call and still hand back a null slice.
  bool sliceGivesNothing = false;
  // The answer of the slice, apart from the header's hasAlpha; a test of alpha rows sets both.
  int32_t sliceAlpha = 0;
  // Slices are filled from this function and ExpectDecodedRows compares with it, so replacing it
  // before the read changes both sides together.
  std::function<uint8_t(int32_t i, int32_t y)> rowByte = RowByte;
  std::function<uint8_t(int32_t x, int32_t y)> alphaByte = [](int32_t x, int32_t y) {
    return static_cast<uint8_t>(x * 3 + y);
  };
  // Set by SetReduction; the output size, and with it the slices' rows, follow from it.
  int32_t reduction = 0;
  // The image being encoded.
  int32_t encWidth = 0, encHeight = 0, encModel = 0, encBits = 0, encAlpha = 0, subH = 0, subV = 0;
  // The tile size the code under test asked for. The tile arithmetic divides by these, so
  // NewJ2KEncodeImage has to come before any question about tiles.
  int32_t tileWidth = 0, tileHeight = 0;
  // Verdicts passed back through output arguments while the calls themselves return kOK, unless
  // failOn says otherwise.
  int32_t valid = kTrue, tileResult = kTrue, finishResult = kTrue;
  std::vector<std::vector<uint8_t>> putRows, putAlpha;  // by image row, last handed
  // The name is recorded before the outcome is decided, so a failing call still shows in the list.
  // failOn matches as a prefix: "decode" catches "decode 0,0,10,10". The test for an empty failOn
  // is needed because an empty text is a prefix of any name.
  HRESULT Call(const std::string& name) {
    calls.push_back(name);
    return name.rfind(failOn, 0) == 0 && !failOn.empty() ? kFail : kOK;
  }
  // Rounds up: a width of 4001 at reduction 2 gives (4001 + 3) >> 2 = 1001, where a plain shift
  // would give 1000.
  int32_t OutWidth() const { return (width + (1 << reduction) - 1) >> reduction; }
  int32_t OutHeight() const { return (height + (1 << reduction) - 1) >> reduction; }
  // The layout the plug-in promises for a decode.
  int32_t OutBitsPerPixel() const {
    // One or two components stay grey at 1, 8 or 16 bits; at another depth, such as 12, they come
    // as 24-bit colour. Three or four components give 48 bits only at 16 bits a channel, and five
    // give 24 at any depth.
    if (components <= 2) return outputBits == 1 || outputBits == 8 || outputBits == 16 ? outputBits : 24;
    return components <= 4 && outputBits == 16 ? 48 : 24;
  }
  // Part-filled bytes count as whole ones: 10 pixels of 1 bit take (10 + 7) / 8 = 2 bytes.
  int32_t OutRowBytes() const { return (OutWidth() * OutBitsPerPixel() + 7) / 8; }
  // Models other than grey have three channels. Alpha is not counted, because PutRow receives it
  // through a pointer of its own.
  int32_t EncRowBytes() const {
    return (encWidth * encBits * (encModel == kJ2KModelGray ? 1 : 3) + 7) / 8;
  }
};

// The rows are built when the slice is made and kept as long as it lives, so the pointers that
// GetRow and GetAlphaRow give out die with the slice. Rows are numbered from the slice's own top,
// and at() throws for one outside it.
struct FakeSlice : IBLLibJ2KSlice {
  J2KState& s;
  int32_t top;
  std::vector<std::vector<uint8_t>> rows, alpha;
  FakeSlice(J2KState& S, int32_t Top, int32_t Bottom) : s(S), top(Top) {
    // Bottom is exclusive, and the contents follow the image row y, not the row within the slice.
    // Rows copied to the wrong place in the bitmap therefore differ from what the tests expect.
    for (int32_t y = Top; y < Bottom; ++y) {
      rows.emplace_back(s.OutRowBytes());
      for (int32_t i = 0; i < s.OutRowBytes(); ++i) rows.back()[i] = s.rowByte(i, y);
      alpha.emplace_back(s.OutWidth());
      for (int32_t x = 0; x < s.OutWidth(); ++x) alpha.back()[x] = s.alphaByte(x, y);
    }
  }
  // The three getters assign and return kOK without going through Call, so they do not appear in
  // the recorded list and cannot be made to fail by failOn.
  HRESULT GetHasAlpha(int32_t& r) override { return r = s.sliceAlpha, kOK; }
  HRESULT GetRow(int32_t row, const uint8_t*& r) override { return r = rows.at(row).data(), kOK; }
  HRESULT GetAlphaRow(int32_t row, const uint8_t*& r) override { return r = alpha.at(row).data(), kOK; }
};

// One class plays both parts: NewJ2KImage hands it out for decoding and NewJ2KEncodeImage for
// encoding. It keeps what it is told in the shared state, where the test can read it after the
// image is gone.
struct FakeImage : IBLLibJ2KImage {
  J2KState& s;
  int32_t tileX = 0, tileW = 0;
  explicit FakeImage(J2KState& S) : s(S) {}
  HRESULT SetOption(int32_t v) override { return s.Call("option " + std::to_string(v)); }
  HRESULT SetStream(IBLLibStream*) override { return s.Call("image stream"); }
  HRESULT QueryHeader(int32_t c, int32_t& w, int32_t& h, int32_t& n, int32_t& b, int32_t& ob, int32_t& m,
                      int32_t& a, int32_t& ok) override {
    // The outputs are filled even when the header is refused or the call fails, so a reader that
    // went on regardless would find plausible numbers.
    w = s.width, h = s.height, n = s.components, b = s.bits, ob = s.outputBits, m = s.model, a = s.hasAlpha;
    ok = s.success;
    return s.Call("header " + std::to_string(c));
  }
  // The value is stored before the call is recorded, so the output sizes asked for afterwards are
  // already the reduced ones.
  HRESULT SetReduction(int32_t v) override {
    s.reduction = v;
    return s.Call("reduction " + std::to_string(v));
  }
  HRESULT GetOutputWidth(int32_t& r) override { return r = s.OutWidth(), s.Call("output width"); }
  HRESULT GetOutputHeight(int32_t& r) override { return r = s.OutHeight(), s.Call("output height"); }
  // The left and right bounds only reach the record; the slice holds full output rows from t up
  // to, not including, b.
  HRESULT Decode(int32_t l, int32_t t, int32_t r, int32_t b, std::shared_ptr<IBLLibJ2KSlice>& out) override {
    out = s.sliceGivesNothing ? nullptr : std::make_shared<FakeSlice>(s, t, b);
    return s.Call("decode " + std::to_string(l) + "," + std::to_string(t) + "," + std::to_string(r) + "," +
                  std::to_string(b));
  }
  HRESULT GetValid(int32_t& r) override { return r = s.valid, s.Call("valid"); }
  // The bytes are copied, so the caller may reuse its row buffer. A row handed over again for a
  // further tile replaces the earlier copy, and a row outside the image makes at() throw. Without
  // an alpha pointer the stored alpha row stays as it was, empty at first.
  HRESULT PutRow(int32_t row, const void* pixels, const uint8_t* alpha) override {
    const auto* p = static_cast<const uint8_t*>(pixels);
    s.putRows.at(row).assign(p, p + s.EncRowBytes());
    if (alpha != nullptr) s.putAlpha.at(row).assign(alpha, alpha + s.encWidth);
    return s.Call("row " + std::to_string(row));
  }
};

struct FakeEncodeParams : IBLLibJ2KEncodeParams {
  J2KState& s;
  explicit FakeEncodeParams(J2KState& S) : s(S) {}
  // Six significant digits without trailing zeros: 80 reads "80", and a tiny rest left by
  // floating-point arithmetic around 93 does not show in the expected text.
  static std::string Num(double v) {
    char text[32];
    std::snprintf(text, sizeof(text), "%g", v);
    return text;
  }
  // A part tile at the edge counts as one: 10 pixels in tiles of 4 give (10 + 3) / 4 = 3.
  int32_t TilesAcross() const { return (s.encWidth + s.tileWidth - 1) / s.tileWidth; }
  int32_t TilesDown() const { return (s.encHeight + s.tileHeight - 1) / s.tileHeight; }
  HRESULT SetQuality(double v) override { return s.Call("quality " + Num(v)); }
  HRESULT SetRate(double v) override { return s.Call("rate " + Num(v)); }
  HRESULT SetLossy(int32_t v) override { return s.Call("lossy " + std::to_string(v)); }
  HRESULT SetProgression(int32_t v) override { return s.Call("progression " + std::to_string(v)); }
  // A null image gets a text of its own, so a writer that passed none would not match the expected
  // calls.
  HRESULT SetImage(IBLLibJ2KImage* i) override { return s.Call(i != nullptr ? "set image" : "set no image"); }
  HRESULT SetStream(IBLLibStream*) override { return s.Call("encoder stream"); }
  HRESULT Start(int32_t c) override { return s.Call("start " + std::to_string(c)); }
  HRESULT GetTileCount(int32_t& r) override { return r = TilesAcross() * TilesDown(), s.Call("tile count"); }
  // Tiles clipped to the image, row by row.
  HRESULT GetTile(int32_t i, int32_t& x, int32_t& y, int32_t& w, int32_t& h) override {
    // With 3 tiles across and sides of 4, tile 4 lies at x = 4 % 3 * 4 = 4 and y = 4 / 3 * 4 = 4.
    // Both divisions are by the number across, since the index runs along a row first.
    x = i % TilesAcross() * s.tileWidth;
    y = i / TilesAcross() * s.tileHeight;
    // The last column of a 10 pixel image in tiles of 4 starts at 8 and is min(4, 10 - 8) = 2
    // wide.
    w = std::min(s.tileWidth, s.encWidth - x);
    h = std::min(s.tileHeight, s.encHeight - y);
    return s.Call("tile " + std::to_string(i));
  }
  HRESULT EncodeTile(int32_t i, int32_t& ok) override {
    return ok = s.tileResult, s.Call("encode " + std::to_string(i));
  }
  HRESULT Finish(int32_t& ok) override { return ok = s.finishResult, s.Call("finish"); }
};

// A mere token: the fake image and encoder accept it and neither read nor write through it, so the
// tests see only what the code under test does to the real stream.
struct FakeStream : IBLLibStream {};

// The root: the JPEG interface answers failures (not used here), the
// JPEG 2000 one records.
struct FakeLib : IBLLib, IBLLibJ2K {
  // Shared by reference with the objects made below, so a test may change an answer at any time up
  // to the call that uses it.
  J2KState s;
  HRESULT WrapStream(bl::TZUZevareCustomStreamProvider*, std::shared_ptr<IBLLibStream>& r) override {
    r = std::make_shared<FakeStream>();
    return s.Call("wrap");
  }
  HRESULT NewJPEGErrorManager(std::shared_ptr<IBLLibJPEGErrorManager>&) override { return kFail; }
  HRESULT NewJPEGDecompressor(std::shared_ptr<IBLLibJPEGDecompressor>&) override { return kFail; }
  HRESULT NewJPEGCompressor(std::shared_ptr<IBLLibJPEGCompressor>&) override { return kFail; }
  HRESULT NewJPEGTransform(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                           std::shared_ptr<IBLLibJPEGTransform>&) override {
    return kFail;
  }
  HRESULT GetJPEGUtility(std::shared_ptr<IBLLibJPEGUtility>&) override { return kFail; }

  HRESULT NewJ2KImage(std::shared_ptr<IBLLibJ2KImage>& r) override {
    r = std::make_shared<FakeImage>(s);
    return s.Call("new image");
  }
  // Keeps the arguments for the tests to compare and has no checks of its own; an image the
  // plug-in would reject is arranged through valid.
  HRESULT NewJ2KEncodeImage(int32_t w, int32_t h, int32_t m, int32_t b, int32_t a, int32_t sh, int32_t sv,
                            int32_t tw, int32_t th, std::shared_ptr<IBLLibJ2KImage>& r) override {
    s.encWidth = w, s.encHeight = h, s.encModel = m, s.encBits = b, s.encAlpha = a, s.subH = sh, s.subV = sv;
    s.tileWidth = tw, s.tileHeight = th;
    // One empty entry for each image row. PutRow indexes into these, and a row that was not handed
    // over stays empty and fails a comparison.
    s.putRows.assign(h, {});
    s.putAlpha.assign(h, {});
    r = std::make_shared<FakeImage>(s);
    return s.Call("new encode image");
  }
  HRESULT NewJ2KEncodeParams(std::shared_ptr<IBLLibJ2KEncodeParams>& r) override {
    r = std::make_shared<FakeEncodeParams>(s);
    return s.Call("new params");
  }
};

const uint8_t kJP2Signature[] = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
const uint8_t kCodeStreamStart[] = {0xFF, 0x4F, 0xFF, 0x51};

// Table tests call SetUp and TearDown by hand for each case, on top of the pair the framework
// runs. Both must therefore bear being run twice in a row, including the creation and the release
// of the global settings.
class J2KPlugIn : public ::testing::Test {
protected:
  void SetUp() override {
    CreateGlobalSettings();
    // Without an instance the code under test finds no plug-in, so a test that needs one has to
    // call Install first.
    SetBLLibInstance(nullptr);
    lib.reset();
    // Each case of a table starts afresh.
    stream = std::make_unique<vcl::TMemoryStream>();
    bitmap = std::make_unique<TBLBitmap>();
    params = std::make_unique<TIOParams>();
    // A new record drops the OnProgress of the case before, which captures that case's local
    // variables by reference and must not be called once they are gone.
    progress = TProgressRec();
    InitSilentProgressRec(aborting, true, progress);
  }
  void TearDown() override {
    SetBLLibInstance(nullptr);
    FreeGlobalSettings();
  }
  // The reference stays good until the next SetUp or Install, as lib keeps the fake alive.
  // Decodes, Called and ExpectDecodedRows go through lib and need this call first.
  FakeLib& Install() {
    lib = std::make_shared<FakeLib>();
    SetBLLibInstance(lib);
    return *lib;
  }
  // A threshold of 0 sets no limit: the image is then read in one slice or written as one tile.
  void SetThreshold(int32_t Value) { BLGlobalSettings()->SetJPEG2000SliceMemoryThreshold(Value); }
  // The position goes back to the start, because writing leaves it at the end.
  void Source(const uint8_t* Bytes, size_t Count) {
    S().Clear();
    S().WriteBuffer(Bytes, static_cast<int64_t>(Count));
    S().SetPosition(0);
  }
  // An empty stream is given the JP2 signature, enough for the probe to choose a container; the
  // header itself comes from the fake. Tests that care about the container call Source beforehand.
  void Read(bool ParamsOnly = false) {
    if (S().Size() == 0) Source(kJP2Signature, sizeof(kJP2Signature));
    ReadJ2000StreamViaPlugIn(S(), &B(), P(), progress, ParamsOnly);
  }
  // The decode calls, in order.
  std::vector<std::string> Decodes() const {
    std::vector<std::string> out;
    for (const std::string& c : lib->s.calls)
      if (c.rfind("decode", 0) == 0) out.push_back(c);
    return out;
  }
  // Compares the beginning of the name only, so "start 2" can be asked for in full and "decode"
  // without its numbers.
  bool Called(const std::string& Prefix) const {
    for (const std::string& c : lib->s.calls)
      if (c.rfind(Prefix, 0) == 0) return true;
    return false;
  }
  // Every bitmap row holds the bytes the plug-in decoded for it.
  void ExpectDecodedRows(TBLBitmap& Target) {
    const J2KState& s = lib->s;
    for (int32_t y = 0; y < Target.Height(); ++y) {
      const auto* row = static_cast<const uint8_t*>(Target.GetScanline(y));
      // Only the bytes that hold pixels are compared; whatever a bitmap row has beyond them is
      // left out.
      for (int32_t i = 0; i < s.OutRowBytes(); ++i) ASSERT_EQ(row[i], s.rowByte(i, y)) << "row " << y << " byte " << i;
    }
  }

  std::shared_ptr<FakeLib> lib;
  TIOParams& P() { return *params; }
  TBLBitmap& B() { return *bitmap; }
  vcl::TMemoryStream& S() { return *stream; }

  std::unique_ptr<vcl::TMemoryStream> stream;
  std::unique_ptr<TBLBitmap> bitmap;
  std::unique_ptr<TIOParams> params;
  bool aborting = false;
  TProgressRec progress;
};

// ---- Reading

TEST_F(J2KPlugIn, ReadCallsInOrderAndContainerByProbe) {
  // The number recorded with "header" is the container the probe chose: 2 for the JP2 signature
  // and 0 for a bare code stream.
  struct Case {
    const uint8_t* bytes;
    size_t count;
    const char* header;  // nullptr: neither probe matches
  };
  // Differs from a code stream in its fourth byte and is as long as the JP2 signature, so the
  // contents and not the length decide.
  const uint8_t junk[] = {0xFF, 0x4F, 0xFF, 0x52, 0, 0, 0, 0, 0, 0, 0, 0};
  const Case cases[] = {{kJP2Signature, sizeof(kJP2Signature), "header 2"},
                        {kCodeStreamStart, sizeof(kCodeStreamStart), "header 0"},
                        {junk, sizeof(junk), nullptr}};
  for (const Case& c : cases) {
    SetUp();
    FakeLib& fake = Install();
    Source(c.bytes, c.count);
    Read();
    if (c.header == nullptr) {
      EXPECT_TRUE(aborting);
      // Content that neither probe knows is turned away before the plug-in is asked for anything.
      EXPECT_TRUE(fake.s.calls.empty()) << Join(fake.s.calls);
    } else {
      EXPECT_FALSE(aborting);
      // The order matters: the header needs the stream, the reduction is worked out from the
      // header's size, and the output size is only right once the reduction is set.
      EXPECT_EQ(Join(fake.s.calls), std::string("new image; option 2; wrap; image stream; ") + c.header +
                                        "; reduction 0; output width; output height; decode 0,0,10,10");
    }
    // Probing has to leave the stream at its start in each case, also for content that was turned
    // away.
    EXPECT_EQ(S().Position(), 0);
    TearDown();
  }
}

// Each reduction step halves the sides. 4000 x 3000 for 1000 x 750 is a factor of 4, so 2 steps.
// 2000 x 4000 for 1000 x 500 pairs 4000 with 1000 and 2000 with 500, again 4; paired straight, the
// factors would be 2 and 8. A J2000_Reduce of -1 means that the steps are derived from the size
// asked for.
TEST_F(J2KPlugIn, ReductionAndTheSizeTheCodecReports) {
  struct Case {
    int32_t width, height, loadToWidth, loadToHeight, reduce;
    int32_t expectedReduction, expectedWidth, expectedHeight;
  };
  const Case cases[] = {
      {4000, 3000, 1000, 750, -1, 2, 1000, 750},
      // A portrait image asked for in landscape pairs the factors crosswise.
      {2000, 4000, 1000, 500, -1, 2, 500, 1000},
      {2000, 4000, 500, 1000, -1, 2, 500, 1000},
      {64000, 64000, 100, 100, -1, 5, 2000, 2000},  // at most 5
      {100, 100, 400, 400, -1, 0, 100, 100},        // enlarging drops nothing
      {300, 200, 0, 0, -1, 0, 300, 200},            // no size asked for
      {4000, 3000, 1000, 750, 3, 3, 500, 375},      // given explicitly
      // The codec rounds reduced sides up; a shift would lose a row.
      {4001, 3001, 1000, 750, -1, 2, 1001, 751},
      {4001, 3001, 0, 0, 1, 1, 2001, 1501},
  };
  // The parameters must come out the same whether or not pixels are decoded, so each case runs
  // both ways.
  for (bool paramsOnly : {true, false}) {
    for (const Case& c : cases) {
      SetUp();
      FakeLib& fake = Install();
      fake.s.width = c.width, fake.s.height = c.height;
      P().SetLoadToWidth(c.loadToWidth);
      P().SetLoadToHeight(c.loadToHeight);
      P().SetJ2000_Reduce(c.reduce);
      SetThreshold(0);
      fake.s.rowByte = [](int32_t, int32_t) { return uint8_t(0); };
      Read(paramsOnly);
      const std::string where = std::to_string(c.width) + "x" + std::to_string(c.height) + " to " +
                                std::to_string(c.loadToWidth) + "x" + std::to_string(c.loadToHeight);
      EXPECT_FALSE(aborting) << where;
      EXPECT_EQ(fake.s.reduction, c.expectedReduction) << where;
      EXPECT_EQ(P().Width(), c.expectedWidth) << where;
      EXPECT_EQ(P().Height(), c.expectedHeight) << where;
      // The original size is the header's, untouched by the reduction.
      EXPECT_EQ(P().OriginalWidth(), c.width) << where;
      EXPECT_EQ(P().OriginalHeight(), c.height) << where;
      EXPECT_EQ(Called("decode"), !paramsOnly) << where;
      if (!paramsOnly) {
        EXPECT_EQ(B().Width(), c.expectedWidth) << where;
        EXPECT_EQ(B().Height(), c.expectedHeight) << where;
      }
      TearDown();
    }
  }
}

// Alpha is not counted among the samples: two components with alpha give 1, and four give 3.
TEST_F(J2KPlugIn, HeaderGivesTheParameters) {
  struct Case {
    int32_t components, model, hasAlpha;
    int32_t samples;
    TIOJ2000ColorSpace space;
  };
  const Case cases[] = {
      {1, kJ2KModelGray, 0, 1, ioJ2000_GRAYLEV}, {2, kJ2KModelGray, kTrue, 1, ioJ2000_GRAYLEV},
      {3, kJ2KModelYCbCr, 0, 3, ioJ2000_YCbCr},  {3, kJ2KModelRGB, 0, 3, ioJ2000_RGB},
      {4, kJ2KModelRGB, 1, 3, ioJ2000_RGB},      {3, 7, 0, 3, ioJ2000_RGB},  // unknown models are RGB
  };
  for (const Case& c : cases) {
    SetUp();
    FakeLib& fake = Install();
    fake.s.components = c.components, fake.s.model = c.model, fake.s.hasAlpha = c.hasAlpha, fake.s.bits = 12;
    // Values left from an earlier file: the read has to replace them, with the default resolution
    // and an image count of 1.
    P().SetDpiX(72);
    P().SetImageCount(5);
    Read(true);
    EXPECT_FALSE(aborting);
    EXPECT_EQ(P().SamplesPerPixel(), c.samples) << c.components;
    EXPECT_EQ(P().J2000_ColorSpace(), c.space) << c.components;
    EXPECT_EQ(P().BitsPerSample(), 12);
    EXPECT_EQ(P().ImageCount(), 1);
    EXPECT_EQ(P().DpiX(), BLGlobalSettings()->DefaultDpiX());
    TearDown();
  }
}

// Memory for all rows above the threshold: half the rows, a third, ...
// until a slice needs less; the last slice runs to the bottom, and a row
// that alone exceeds the threshold is read in one-row slices.
TEST_F(J2KPlugIn, SlicesUnderTheThreshold) {
  // Ten rows of 10 bytes under a threshold of 30: half is 5 rows (50 bytes), a third is 3 (30, not
  // less), a quarter is 2 (20), so slices of 2. Eleven rows under 35 give 3 rows (30 bytes) and 11
  // / 3 = 3 slices. The last one takes rows 6 to 10 and, at 50 bytes, exceeds the threshold.
  struct Case {
    int32_t height, threshold;
    std::vector<std::string> decodes;
  };
  const auto D = [](int t, int b) { return "decode 0," + std::to_string(t) + ",10," + std::to_string(b); };
  const Case cases[] = {
      // Rows of 10 bytes (10 pixels, 8 bits).
      {10, 0, {D(0, 10)}},
      {10, 100, {D(0, 10)}},  // all rows fit exactly
      {10, 99, {D(0, 5), D(5, 10)}},
      {10, 30, {D(0, 2), D(2, 4), D(4, 6), D(6, 8), D(8, 10)}},  // three rows need 30: not less
      {11, 35, {D(0, 3), D(3, 6), D(6, 11)}},
      {4, 5, {D(0, 1), D(1, 2), D(2, 3), D(3, 4)}},
      {1, 5, {D(0, 1)}},
  };
  for (const Case& c : cases) {
    SetUp();
    FakeLib& fake = Install();
    fake.s.height = c.height;
    SetThreshold(c.threshold);
    std::vector<int32_t> percents;
    progress.OnProgress = [&](vcl::TObject*, int32_t per) { percents.push_back(per); };
    Read();
    EXPECT_FALSE(aborting);
    EXPECT_EQ(Decodes(), c.decodes) << c.height << " rows, threshold " << c.threshold;
    ExpectDecodedRows(B());
    ASSERT_FALSE(percents.empty());
    // Progress must end at 100 however the rows were divided.
    EXPECT_EQ(percents.back(), 100);
    TearDown();
  }
}

// decoded is the format the plug-in's rows arrive in, delivered the one the caller's bitmap ends
// up with. They differ only for 16-bit data read into a run-time bitmap without native formats.
TEST_F(J2KPlugIn, PixelFormatsAndTheTemporaryBitmap) {
  struct Case {
    int32_t components, outputBits;
    bool runTimeBitmap, native;
    TBLPixelFormat decoded, delivered;
  };
  const Case cases[] = {
      {1, 1, false, false, bl1g, bl1g},         {1, 8, false, false, bl8g, bl8g},
      {2, 16, false, false, bl16g, bl16g},      {1, 12, false, false, bl24RGB, bl24RGB},
      {3, 8, false, false, bl24RGB, bl24RGB},   {3, 16, false, false, bl48RGB, bl48RGB},
      {4, 16, false, false, bl48RGB, bl48RGB},  {5, 16, false, false, bl24RGB, bl24RGB},
      {3, 12, false, false, bl24RGB, bl24RGB},
      // A run-time bitmap gets 16-bit data converted, unless native formats
      // were asked for.
      {1, 16, true, false, bl16g, bl8g},        {3, 16, true, false, bl48RGB, bl24RGB},
      {1, 16, true, true, bl16g, bl16g},        {1, 8, true, false, bl8g, bl8g},
  };
  for (const Case& c : cases) {
    SetUp();
    FakeLib& fake = Install();
    fake.s.components = c.components, fake.s.outputBits = c.outputBits;
    fake.s.model = c.components <= 2 ? kJ2KModelGray : kJ2KModelRGB;
    // One value everywhere: it survives the conversion to 8 bits.
    fake.s.rowByte = [](int32_t, int32_t) { return uint8_t(0xAB); };
    TBLBitmap target;
    if (c.runTimeBitmap) {
      ASSERT_TRUE(target.SetLocation(blTBitmap));
    }
    P().SetNativePixelFormat(c.native);
    Source(kJP2Signature, sizeof(kJP2Signature));
    ReadJ2000StreamViaPlugIn(S(), &target, P(), progress, false);
    const std::string where = std::to_string(c.components) + " components, " + std::to_string(c.outputBits) +
                              " bits, run-time " + std::to_string(c.runTimeBitmap);
    EXPECT_FALSE(aborting) << where;
    // Ties the table to the fake: a decoded format that did not match the fake's row layout would
    // make the comparisons below meaningless.
    EXPECT_EQ(fake.s.OutBitsPerPixel(), PixelFormatBitCounts[c.decoded]) << where;
    EXPECT_EQ(target.PixelFormat(), c.delivered) << where;
    EXPECT_EQ(target.Width(), 10) << where;
    if (c.decoded == c.delivered) {
      ExpectDecodedRows(target);
    } else {
      // A 16-bit sample made of two equal bytes is 0xABAB, whose top byte is 0xAB in either byte
      // order, so the converted pixel is known without repeating the conversion.
      const TRGB pixel = target.GetPixels(9, 9);
      EXPECT_EQ(pixel.r, 0xAB) << where;
      EXPECT_EQ(pixel.b, 0xAB) << where;
    }
    TearDown();
  }
}

TEST_F(J2KPlugIn, AlphaRowsGoToTheAlphaChannel) {
  struct Case {
    int32_t components, outputBits, threshold;
    bool opaque;
  };
  // The threshold of 50 is below the 100 bytes of the 10 x 10 grey image, so that case runs in
  // several slices and shows that alpha rows are placed by image row.
  const Case cases[] = {{4, 8, 0, false}, {4, 16, 0, false}, {2, 8, 50, false}, {4, 8, 0, true}};
  for (const Case& c : cases) {
    SetUp();
    FakeLib& fake = Install();
    fake.s.components = c.components, fake.s.outputBits = c.outputBits, fake.s.hasAlpha = kTrue;
    fake.s.model = c.components == 2 ? kJ2KModelGray : kJ2KModelRGB;
    fake.s.sliceAlpha = kTrue;
    if (c.opaque) fake.s.alphaByte = [](int32_t, int32_t) { return uint8_t(255); };
    SetThreshold(c.threshold);
    Read();
    EXPECT_FALSE(aborting);
    EXPECT_EQ(P().SamplesPerPixel(), c.components - 1);
    TBLBitmap* alpha = B().AlphaChannelOpt();
    ASSERT_NE(alpha, nullptr);
    for (int32_t y = 0; y < 10; ++y)
      for (int32_t x = 0; x < 10; ++x) ASSERT_EQ(B().GetAlpha(x, y), fake.s.alphaByte(x, y)) << x << "," << y;
    // An alpha channel that is opaque throughout is kept and marked as full, not dropped.
    EXPECT_EQ(alpha->Full(), c.opaque);
    ExpectDecodedRows(B());
    TearDown();
  }
}

TEST_F(J2KPlugIn, ReadFailuresAndCancel) {
  // No header, a bad size from the codec, no slice: failed loads.
  {
    FakeLib& fake = Install();
    // The call itself succeeds and only the verdict says no; the load must stop before a reduction
    // is set.
    fake.s.success = 0;
    Read();
    EXPECT_TRUE(aborting);
    EXPECT_FALSE(Called("reduction"));
  }
  TearDown();
  SetUp();
  {
    FakeLib& fake = Install();
    // A width of 0 stays 0 after the reduction, and that has to fail even when only the parameters
    // are wanted.
    fake.s.width = 0;
    Read(true);
    EXPECT_TRUE(aborting);
  }
  TearDown();
  SetUp();
  {
    FakeLib& fake = Install();
    fake.s.sliceGivesNothing = true;
    // Makes room for several slices, so that stopping after the first can be seen.
    SetThreshold(50);
    Read();
    EXPECT_TRUE(aborting);
    EXPECT_EQ(Decodes().size(), 1u);  // no slice after a failed one
    // Rows never decoded are zeros, not leftovers.
    EXPECT_EQ(B().GetPixels_bl8(3, 7), 0);
  }
  TearDown();
  SetUp();
  // A cancel stops before the next row and the next slice.
  {
    Install();
    SetThreshold(30);
    // The threshold of 30 gives slices of two rows. The third of ten rows brings the progress to
    // 30, so the cancel falls inside the second slice: row 2 is in the bitmap, while row 3 is
    // decoded but not copied and stays zero.
    progress.OnProgress = [&](vcl::TObject*, int32_t per) {
      if (per >= 30) aborting = true;
    };
    Read();
    EXPECT_TRUE(aborting);
    EXPECT_EQ(Decodes().size(), 2u);
    EXPECT_EQ(B().GetPixels_bl8(0, 3), 0);
    EXPECT_EQ(B().GetPixels_bl8(0, 2), RowByte(0, 2));
  }
  TearDown();
  SetUp();
  // A failed plug-in call raises.
  {
    FakeLib& fake = Install();
    // Here the call returns a failure code, unlike the null slice above, and the reader raises
    // instead of setting the flag.
    fake.s.failOn = "decode";
    EXPECT_THROW(Read(), ESafecallException);
  }
}

// ---- Writing

TEST_F(J2KPlugIn, WriteSourceModelAndBits) {
  struct Case {
    TBLPixelFormat format;
    TIOJ2000ColorSpace space;
    int32_t bitsPerSample, fileFormat;
    int32_t model, bits, container;
    TIOJ2000ColorSpace spaceAfter;
  };
  // A source whose format already suits the colour space keeps its own depth: bl8g stays at 8 bits
  // though 16 are asked for, and bl48RGB at 16 though 8 are. Others are converted to the depth
  // asked for, taken up to one the encoder is given: 5 becomes 8 and 12 becomes 16.
  const Case cases[] = {
      {bl8g, ioJ2000_GRAYLEV, 16, 0, kJ2KModelGray, 8, kJ2KFileFormat, ioJ2000_GRAYLEV},
      {bl1g, ioJ2000_GRAYLEV, 8, 0, kJ2KModelGray, 1, kJ2KFileFormat, ioJ2000_GRAYLEV},
      {bl24RGB, ioJ2000_GRAYLEV, 16, 1, kJ2KModelGray, 16, kJ2KCodeStream, ioJ2000_GRAYLEV},
      {bl24RGB, ioJ2000_GRAYLEV, 1, 0, kJ2KModelGray, 1, kJ2KFileFormat, ioJ2000_GRAYLEV},
      {bl24RGB, ioJ2000_GRAYLEV, 5, 0, kJ2KModelGray, 8, kJ2KFileFormat, ioJ2000_GRAYLEV},
      {bl8g, ioJ2000_YCbCr, 8, 0, kJ2KModelYCbCr, 8, kJ2KFileFormat, ioJ2000_YCbCr},
      // A code stream has no box for YCbCr: written as RGB, and said so.
      {bl24RGB, ioJ2000_YCbCr, 8, 1, kJ2KModelRGB, 8, kJ2KCodeStream, ioJ2000_RGB},
      {bl8g, ioJ2000_RGB, 12, 0, kJ2KModelRGB, 16, kJ2KFileFormat, ioJ2000_RGB},
      {bl8g, ioJ2000_RGB, 8, 0, kJ2KModelRGB, 8, kJ2KFileFormat, ioJ2000_RGB},
      {bl48RGB, ioJ2000_RGB, 8, 0, kJ2KModelRGB, 16, kJ2KFileFormat, ioJ2000_RGB},
  };
  for (const Case& c : cases) {
    SetUp();
    FakeLib& fake = Install();
    TBLBitmap source(6, 4, bl24RGB, 0, 255);
    for (int32_t y = 0; y < 4; ++y)
      for (int32_t x = 0; x < 6; ++x) source.SetPixels_bl24RGB(x, y, TRGB{uint8_t(x * 40), uint8_t(y * 60), 200});
    if (c.format != bl24RGB) source.SetPixelFormat(c.format);
    P().SetJ2000_ColorSpace(c.space);
    P().SetBitsPerSample(c.bitsPerSample);
    WriteJ2000StreamViaPlugIn(S(), &source, P(), progress, c.fileFormat);
    const std::string where = std::to_string(int(c.format)) + " space " + std::to_string(int(c.space)) + " bps " +
                              std::to_string(c.bitsPerSample) + " format " + std::to_string(c.fileFormat);
    EXPECT_FALSE(aborting) << where;
    EXPECT_EQ(fake.s.encModel, c.model) << where;
    EXPECT_EQ(fake.s.encBits, c.bits) << where;
    // The number after "start" is the container, so this ties the fileFormat argument, 0 or 1, to
    // the JP2 file or the bare code stream.
    EXPECT_TRUE(Called("start " + std::to_string(c.container))) << where << ": " << Join(fake.s.calls);
    EXPECT_EQ(P().J2000_ColorSpace(), c.spaceAfter) << where;
    // The caller's bitmap is never converted in place.
    EXPECT_EQ(source.PixelFormat(), c.format) << where;
    // Rows handed over are the source's own when it needs no conversion.
    if (PixelFormatBitCounts[c.format] == c.bits * (c.model == kJ2KModelGray ? 1 : 3)) {
      // Byte for byte the source's scanlines, without padding.
      for (int32_t y = 0; y < 4; ++y) {
        const auto* row = static_cast<const uint8_t*>(source.GetScanline(y));
        EXPECT_EQ(fake.s.putRows[y], std::vector<uint8_t>(row, row + fake.s.EncRowBytes())) << where << " row " << y;
      }
    } else {
      // For converted sources only the row length is checked: a row of the wrong depth would have
      // been copied at the encoder's size all the same, so the bits compared above are what pins
      // the depth.
      for (int32_t y = 0; y < 4; ++y) EXPECT_EQ(int(fake.s.putRows[y].size()), fake.s.EncRowBytes()) << where;
    }
    TearDown();
  }
}

TEST_F(J2KPlugIn, WriteAboveSixteenBitsFailsBeforeThePlugInIsAsked) {
  for (TIOJ2000ColorSpace space : {ioJ2000_GRAYLEV, ioJ2000_RGB}) {
    SetUp();
    FakeLib& fake = Install();
    TBLBitmap source(4, 4, bl32RGB, 0, 255);
    P().SetJ2000_ColorSpace(space);
    // One above 16, the greatest depth the writer accepts. It must fail through the flag before an
    // encode image is made.
    P().SetBitsPerSample(17);
    WriteJ2000StreamViaPlugIn(S(), &source, P(), progress, 0);
    EXPECT_TRUE(aborting);
    EXPECT_FALSE(Called("new encode image")) << Join(fake.s.calls);
    TearDown();
  }
}

// The plug-in takes the rate as the percentage to drop: 1 becomes 0 and 0.07 becomes 93. The
// quality is sent only below 100, and the lossy switch only when the quality or the rate asks for
// loss. Scaling by resolution gives progression 1, by rate 0.
TEST_F(J2KPlugIn, EncoderSettingsAndCallsInOrder) {
  struct Case {
    double quality, rate;
    TIOJ2000ScalableBy scalable;
    int32_t subH, subV;
    bool alpha;
    const char* calls;
  };
  // Validity is asked directly after the image is made, before any encoder parameters exist.
  const std::string head = "new encode image; valid; new params; ";
  // With no memory limit the 3 x 2 image is one tile, so its two rows go over once, followed by a
  // single encode and the finish.
  const std::string tail =
      "set image; wrap; encoder stream; start 2; tile count; tile 0; row 0; row 1; encode 0; finish";
  const Case cases[] = {
      {100, 1, ioJ2000_Rate, 1, 1, false, "rate 0; progression 0; "},
      {80, 1, ioJ2000_Resolution, 2, 1, true, "quality 80; rate 0; lossy -1; progression 1; "},
      {100, 0.07, ioJ2000_Rate, 1, 2, false, "rate 93; lossy -1; progression 0; "},
  };
  for (const Case& c : cases) {
    SetUp();
    FakeLib& fake = Install();
    // An opacity of 128 makes the image carry alpha; at 255 it is opaque and the encoder must be
    // told of none.
    TBLBitmap source(3, 2, bl24RGB, 0, c.alpha ? 128 : 255);
    P().SetJ2000_ColorSpace(ioJ2000_RGB);
    P().SetJ2000_Quality(c.quality);
    P().SetJ2000_Rate(c.rate);
    P().SetJ2000_ScalableBy(c.scalable);
    P().SetJ2000_SubSamplingH(c.subH);
    P().SetJ2000_SubSamplingV(c.subV);
    WriteJ2000StreamViaPlugIn(S(), &source, P(), progress, 0);
    EXPECT_FALSE(aborting);
    EXPECT_EQ(Join(fake.s.calls), head + c.calls + tail);
    EXPECT_EQ(fake.s.encAlpha, c.alpha ? kTrue : 0);
    // The parameters hold sampling steps of 1 or 2, while the plug-in takes a flag that says
    // whether to halve.
    EXPECT_EQ(fake.s.subH, c.subH == 2 ? kTrue : 0);
    EXPECT_EQ(fake.s.subV, c.subV == 2 ? kTrue : 0);
    if (c.alpha) {
      EXPECT_EQ(fake.s.putAlpha[1], std::vector<uint8_t>(3, 128));
    }
    TearDown();
  }
}

// Need width x height x channels x 4 bytes; above the threshold the sides
// are cut by 2, 3, ... until a tile needs less, then odd sides go up to
// even. Every row of every tile reaches the plug-in once per tile.
TEST_F(J2KPlugIn, TileSearch) {
  struct Case {
    int32_t width, height;
    TBLPixelFormat format;
    bool alpha;
    int32_t threshold, tileWidth, tileHeight;
  };
  // 101 x 99 in colour needs 119988 bytes. Cut by 10 a tile is 10 x 9 and needs 1080, not less
  // than 1000; cut by 11 it is 9 x 9 with 972, and 9 goes up to 10. For 1 x 1000 the cut by 41
  // leaves 1 x 24 with 96 bytes, made 2 x 24. In the last case even one pixel needs 12 bytes, so
  // the search has to end at sides of 1.
  const Case cases[] = {
      {100, 100, bl8g, false, 0, 100, 100},     {100, 100, bl8g, false, 40000, 100, 100},
      {100, 100, bl8g, false, 39999, 50, 50},   {101, 99, bl24RGB, false, 1000, 10, 10},
      {100, 100, bl8g, true, 40000, 50, 50},    // alpha is a channel too
      {1, 1000, bl8g, false, 100, 2, 24},       // a side never drops to 0
      {3, 3, bl24RGB, false, 1, 2, 2},
  };
  for (const Case& c : cases) {
    SetUp();
    FakeLib& fake = Install();
    SetThreshold(c.threshold);
    TBLBitmap source(c.width, c.height, c.format, 0, c.alpha ? 7 : 255);
    // Each row is filled with its own number, so a row stored under the wrong index shows. The
    // number wraps at 256, which leaves rows 256 apart alike.
    for (int32_t y = 0; y < c.height; ++y) std::memset(source.GetScanline(y), y & 0xFF, source.RowLen());
    P().SetJ2000_ColorSpace(c.format == bl8g ? ioJ2000_GRAYLEV : ioJ2000_RGB);
    std::vector<int32_t> percents;
    progress.OnProgress = [&](vcl::TObject*, int32_t per) { percents.push_back(per); };
    WriteJ2000StreamViaPlugIn(S(), &source, P(), progress, 1);
    const std::string where = std::to_string(c.width) + "x" + std::to_string(c.height) + " threshold " +
                              std::to_string(c.threshold);
    EXPECT_FALSE(aborting) << where;
    EXPECT_EQ(fake.s.tileWidth, c.tileWidth) << where;
    EXPECT_EQ(fake.s.tileHeight, c.tileHeight) << where;
    const int32_t across = (c.width + c.tileWidth - 1) / c.tileWidth;
    const int32_t down = (c.height + c.tileHeight - 1) / c.tileHeight;
    int32_t rowCalls = 0, encodes = 0;
    for (const std::string& call : fake.s.calls) {
      // The comparison adds 1 for a match. The space after "encode" keeps "encoder stream" out of
      // the count below.
      rowCalls += call.rfind("row ", 0) == 0;
      encodes += call.rfind("encode ", 0) == 0;
    }
    EXPECT_EQ(encodes, across * down) << where;
    // Rows go over at full image width, once for each tile they cross: 100 x 100 in tiles of 50
    // makes 2 * 100 row calls.
    EXPECT_EQ(rowCalls, across * c.height) << where;
    for (int32_t y = 0; y < c.height; ++y)
      ASSERT_EQ(fake.s.putRows[y], std::vector<uint8_t>(fake.s.EncRowBytes(), uint8_t(y))) << where << " row " << y;
    EXPECT_EQ(fake.s.calls.back(), "finish") << where;
    ASSERT_FALSE(percents.empty());
    EXPECT_LE(percents.back(), 100) << where;
    TearDown();
  }
}

TEST_F(J2KPlugIn, WriteFailuresAndCancel) {
  struct Case {
    const char* what;
    std::function<void(J2KState&)> arrange;
    bool cancel;
    const char* lastCall;
  };
  // The first three refusals come back as a verdict from a call that itself succeeds, and the last
  // recorded call shows that nothing was asked of the plug-in afterwards.
  const Case cases[] = {
      {"invalid image", [](J2KState& s) { s.valid = 0; }, false, "valid"},
      {"tile fails", [](J2KState& s) { s.tileResult = 0; }, false, "encode 0"},
      {"finish fails", [](J2KState& s) { s.finishResult = 0; }, false, "finish"},
      // Cancelled: the rows handed over are not encoded, the end never written.
      {"cancel", [](J2KState&) {}, true, "row 3"},
  };
  for (const Case& c : cases) {
    SetUp();
    FakeLib& fake = Install();
    c.arrange(fake.s);
    // The whole needs 400 bytes; cut by 2 a tile is 5 x 5 with 100, not less; cut by 3 it is 3 x 3
    // with 36, and 3 goes up to 4.
    SetThreshold(100);  // 10 x 10 grey: tiles of 4 x 4
    TBLBitmap source(10, 10, bl8g, 0, 255);
    P().SetJ2000_ColorSpace(ioJ2000_GRAYLEV);
    if (c.cancel)
      progress.OnProgress = [&](vcl::TObject*, int32_t per) {
        // Row 3 is the last of the first tile, so the cancel has to be noticed between handing
        // over a tile's rows and encoding them.
        if (per >= 10) aborting = true;
      };
    WriteJ2000StreamViaPlugIn(S(), &source, P(), progress, 0);
    EXPECT_TRUE(aborting) << c.what;
    EXPECT_EQ(fake.s.calls.back(), c.lastCall) << c.what << ": " << Join(fake.s.calls);
    if (c.cancel) {
      EXPECT_FALSE(Called("encode ")) << Join(fake.s.calls);
      EXPECT_FALSE(Called("finish"));
    }
    TearDown();
  }
  // The loop's last TearDown released the settings and removed the plug-in, so both are set up
  // again before this write.
  SetUp();
  FakeLib& fake = Install();
  fake.s.failOn = "start";
  TBLBitmap source(4, 4, bl8g, 0, 255);
  EXPECT_THROW(WriteJ2000StreamViaPlugIn(S(), &source, P(), progress, 0), ESafecallException);
}

// ---- Without the plug-in (as on this system)

TEST_F(J2KPlugIn, WithoutThePlugInBothRaiseBeforeTouchingTheStream) {
  Source(kJP2Signature, sizeof(kJP2Signature));
  // A position away from the start: a reader that probed or rewound before looking for the plug-in
  // would move it.
  S().SetPosition(4);
  // The pixels hold 9, so a bitmap cleared or resized before the exception would show.
  TBLBitmap target(2, 2, bl8g, 9, 255);
  EXPECT_EQ(MessageOf([&] { ReadJ2000StreamViaPlugIn(S(), &target, P(), progress, false); }), kNotAvailable);
  EXPECT_EQ(S().Position(), 4);
  EXPECT_EQ(target.GetPixels_bl8(1, 1), 9);
  EXPECT_EQ(MessageOf([&] { WriteJ2000StreamViaPlugIn(S(), &target, P(), progress, 0); }), kNotAvailable);
  // The write must add nothing either: the size is still that of the signature alone.
  EXPECT_EQ(S().Size(), int64_t(sizeof(kJP2Signature)));
  EXPECT_EQ(S().Position(), 4);
}

}  // namespace
