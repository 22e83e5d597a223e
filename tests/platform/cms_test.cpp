#include "platform/cms/cms.h"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using namespace cms;

std::vector<uint8_t> SaveAndClose(cmsHPROFILE h) {
  cmsUInt32Number len = 0;
  std::vector<uint8_t> bytes;
  if (h && cmsSaveProfileToMem(h, nullptr, &len)) {
    bytes.resize(len);
    if (!cmsSaveProfileToMem(h, bytes.data(), &len)) bytes.clear();
  }
  if (h) cmsCloseProfile(h);
  return bytes;
}

const std::vector<uint8_t>& SRGBBytes() {
  static const std::vector<uint8_t> bytes = SaveAndClose(cmsCreate_sRGBProfile());
  return bytes;
}

const std::vector<uint8_t>& LabBytes() {
  static const std::vector<uint8_t> bytes = SaveAndClose(cmsCreateLab4Profile(nullptr));
  return bytes;
}

// A gray space whose media white is D65: seen absolutely it is bluish
// against the D50 white of the connection space.
const std::vector<uint8_t>& GrayD65Bytes() {
  static const std::vector<uint8_t> bytes = [] {
    cmsCIExyY d65;
    cmsWhitePointFromTemp(&d65, 6504);
    cmsToneCurve* curve = cmsBuildGamma(nullptr, 2.2);
    std::vector<uint8_t> b = SaveAndClose(cmsCreateGrayProfile(&d65, curve));
    cmsFreeToneCurve(curve);
    return b;
  }();
  return bytes;
}

const std::vector<uint8_t>& GrayBytes() {
  static const std::vector<uint8_t> bytes = [] {
    cmsToneCurve* curve = cmsBuildGamma(nullptr, 2.2);
    std::vector<uint8_t> b = SaveAndClose(cmsCreateGrayProfile(cmsD50_xyY(), curve));
    cmsFreeToneCurve(curve);
    return b;
  }();
  return bytes;
}

HPROFILE Open(const std::vector<uint8_t>& bytes) {
  PROFILE p;
  p.dwType = PROFILE_MEMBUFFER;
  p.pProfileData = bytes.data();
  p.cbDataSize = static_cast<uint32_t>(bytes.size());
  return OpenColorProfileA(&p, PROFILE_READ, FILE_SHARE_READ, OPEN_EXISTING);
}

// Profiles and the transform between them, freed at the end.
struct Chain {
  HPROFILE from = nullptr, to = nullptr;
  HTRANSFORM xf = nullptr;

  Chain(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint32_t intent = INTENT_PERCEPTUAL,
        uint32_t flags = BEST_MODE | USE_RELATIVE_COLORIMETRIC)
      : from(Open(a)), to(Open(b)) {
    if (from && to) {
      HPROFILE both[2] = {from, to};
      uint32_t intents[2] = {intent, intent};
      xf = CreateMultiProfileTransform(both, 2, intents, 2, flags, INDEX_DONT_CARE);
    }
  }
  ~Chain() {
    if (xf) DeleteColorTransform(xf);
    if (from) CloseColorProfile(from);
    if (to) CloseColorProfile(to);
  }
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;
};

COLOR Rgb(uint16_t r, uint16_t g, uint16_t b) {
  COLOR c{};
  c.rgb = {r, g, b};
  return c;
}

COLOR Lab(uint16_t L, uint16_t a, uint16_t b) {
  COLOR c{};
  c.Lab = {L, a, b};
  return c;
}

TEST(CmsProfile, OpensOnlyReadableProfilesFromMemory) {
  HPROFILE h = Open(SRGBBytes());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_TRUE(CloseColorProfile(h));

  PROFILE p;
  p.pProfileData = SRGBBytes().data();
  p.cbDataSize = static_cast<uint32_t>(SRGBBytes().size());
  struct Case {
    uint32_t type, access, creation;
  };
  for (Case c : {Case{PROFILE_FILENAME, PROFILE_READ, OPEN_EXISTING},
                 Case{PROFILE_MEMBUFFER, PROFILE_READWRITE, OPEN_EXISTING}, Case{PROFILE_MEMBUFFER, PROFILE_READ, 1}}) {
    p.dwType = c.type;
    EXPECT_EQ(OpenColorProfileA(&p, c.access, FILE_SHARE_READ, c.creation), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  EXPECT_EQ(OpenColorProfileA(nullptr, PROFILE_READ, FILE_SHARE_READ, OPEN_EXISTING), nullptr);
  EXPECT_FALSE(CloseColorProfile(nullptr));
  EXPECT_FALSE(DeleteColorTransform(nullptr));
}

// The buffer is copied: a transform made after the caller's bytes are gone
// still works.
TEST(CmsProfile, KeepsItsOwnCopyOfTheBytes) {
  auto* copy = new std::vector<uint8_t>(SRGBBytes());
  HPROFILE h = Open(*copy);
  std::memset(copy->data(), 0, copy->size());
  delete copy;
  ASSERT_NE(h, nullptr);
  HPROFILE lab = Open(LabBytes());
  HPROFILE both[2] = {h, lab};
  uint32_t intent = INTENT_PERCEPTUAL;
  HTRANSFORM xf = CreateMultiProfileTransform(both, 2, &intent, 1, BEST_MODE, 0);
  ASSERT_NE(xf, nullptr);
  COLOR in = Rgb(0xFFFF, 0xFFFF, 0xFFFF), out{};
  EXPECT_TRUE(TranslateColors(xf, &in, 1, COLOR_RGB, &out, COLOR_Lab));
  EXPECT_NEAR(out.Lab.L, 0xFFFF, 2);
  DeleteColorTransform(xf);
  CloseColorProfile(h);
  CloseColorProfile(lab);
}

// Short buffers, junk, and a real profile cut short or with its header and
// tag table damaged: each is refused when opened or when a transform needs
// its tables. Run under the sanitizer build this also shows nothing is read
// outside the buffer.
TEST(CmsProfile, RefusesTinyAndDamagedProfiles) {
  std::vector<uint8_t> junk(4096, 0x5A);
  for (uint32_t n : {0u, 1u, 127u, 128u, 131u, 132u, 4096u}) {
    PROFILE p;
    p.pProfileData = junk.data();
    p.cbDataSize = n;
    EXPECT_EQ(OpenColorProfileA(&p, PROFILE_READ, FILE_SHARE_READ, OPEN_EXISTING), nullptr) << n;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PROFILE);
  }

  const std::vector<uint8_t>& good = SRGBBytes();
  auto usable = [](std::vector<uint8_t> bytes) {
    // Copied to a buffer of exactly that size so any over-read is caught.
    auto* exact = static_cast<uint8_t*>(std::malloc(bytes.size()));
    std::memcpy(exact, bytes.data(), bytes.size());
    PROFILE p;
    p.pProfileData = exact;
    p.cbDataSize = static_cast<uint32_t>(bytes.size());
    HPROFILE h = OpenColorProfileA(&p, PROFILE_READ, FILE_SHARE_READ, OPEN_EXISTING);
    std::free(exact);
    if (!h) return false;
    HPROFILE lab = Open(LabBytes());
    HPROFILE both[2] = {h, lab};
    uint32_t intent = 0;
    HTRANSFORM xf = CreateMultiProfileTransform(both, 2, &intent, 1, BEST_MODE, 0);
    bool ok = xf != nullptr;
    if (xf) {
      COLOR c = Rgb(1000, 2000, 3000), out{};
      ok = TranslateColors(xf, &c, 1, COLOR_RGB, &out, COLOR_Lab);
      DeleteColorTransform(xf);
    }
    CloseColorProfile(h);
    CloseColorProfile(lab);
    return ok;
  };
  ASSERT_TRUE(usable(good));

  auto be32 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v >> 24);
    b[at + 1] = static_cast<uint8_t>(v >> 16);
    b[at + 2] = static_cast<uint8_t>(v >> 8);
    b[at + 3] = static_cast<uint8_t>(v);
  };
  // Cut anywhere through the header, the tag table and the tag data.
  for (size_t n = 100; n < good.size(); n += 37) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(usable(cut)) << "cut at " << n;
  }
  // Damage to the tag table: a tag the transform needs must make it fail;
  // damage anywhere else may leave a usable profile but must read nothing
  // outside the buffer.
  auto tagEntry = [&](const char* sig) {
    const uint32_t count = (uint32_t{good[128]} << 24) | (good[129] << 16) | (good[130] << 8) | good[131];
    for (uint32_t i = 0; i < count; ++i)
      if (std::memcmp(&good[132 + 12 * i], sig, 4) == 0) return size_t{132 + 12 * i};
    ADD_FAILURE() << sig << " not found";
    return size_t{132};
  };
  struct Damage {
    const char* what;
    size_t at;
    uint32_t value;
  };
  const Damage needed[] = {
      {"tag count huge", 128, 0x7FFFFFFF},
      {"tag count negative", 128, 0xFFFFFFFF},
      {"rXYZ offset past the end", tagEntry("rXYZ") + 4, 0x7FFFFFF0},
      {"rXYZ size past the end", tagEntry("rXYZ") + 8, 0x7FFFFFF0},
      {"gTRC offset wraps", tagEntry("gTRC") + 4, 0xFFFFFFF0},
      {"bTRC offset into the header", tagEntry("bTRC") + 4, 20},
      {"magic", 36, 0x61637370 + 1},
  };
  for (const Damage& d : needed) {
    std::vector<uint8_t> bad = good;
    be32(bad, d.at, d.value);
    EXPECT_FALSE(usable(bad)) << d.what;
  }
  for (size_t entry = 132; entry < 132 + 12 * 10; entry += 12)
    for (uint32_t value : {0u, 0x7FFFFFFFu, 0xFFFFFFFFu, static_cast<uint32_t>(good.size()) - 2}) {
      std::vector<uint8_t> bad = good;
      be32(bad, entry + 4, value);
      usable(bad);
      bad = good;
      be32(bad, entry + 8, value);
      usable(bad);
    }
  // A size field larger than the buffer is refused too.
  std::vector<uint8_t> bad = good;
  be32(bad, 0, static_cast<uint32_t>(good.size() + 100));
  EXPECT_FALSE(usable(bad));
}

// A header may name any colour space, connection space or class; values no
// profile should hold are kept as numbers, and no transform is made from a
// space that names no channels.
TEST(CmsProfile, UnknownSignaturesAreRefusedByTheTransform) {
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
    bool transform;  // whether sRGB -> Lab can still be made
  };
  const Case cases[] = {
      {"colour space all ones", 16, 0xFFFFFFFF, false},
      {"colour space unknown", 16, 0x61626364, false},  // "abcd"
      {"colour space of six colours", 16, 0x36434C52, false},  // "6CLR": too many channels
      {"connection space all ones", 20, 0xFFFFFFFF, false},
      {"connection space zero", 20, 0, false},
      {"class all ones", 12, 0xFFFFFFFF, true},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = SRGBBytes();
    for (int i = 0; i < 4; ++i) bytes[c.at + static_cast<size_t>(i)] = static_cast<uint8_t>(c.value >> (24 - 8 * i));
    HPROFILE odd = Open(bytes);
    if (odd == nullptr) {  // Little CMS may refuse the header itself
      EXPECT_EQ(GetLastError(), ERROR_INVALID_PROFILE) << c.what;
      continue;
    }
    HPROFILE lab = Open(LabBytes());
    ASSERT_NE(lab, nullptr);
    uint32_t intent = INTENT_PERCEPTUAL;
    for (bool first : {true, false}) {
      HPROFILE chain[2] = {first ? odd : lab, first ? lab : odd};
      HTRANSFORM xf = CreateMultiProfileTransform(chain, 2, &intent, 1, BEST_MODE, 0);
      if (!c.transform) {
        EXPECT_EQ(xf, nullptr) << c.what;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_COLORSPACE) << c.what;
      }
      if (xf != nullptr) {
        COLOR in = first ? Rgb(0xFFFF, 0, 0) : Lab(0x8000, 0x8080, 0x8080), out{};
        EXPECT_TRUE(TranslateColors(xf, &in, 1, first ? COLOR_RGB : COLOR_Lab, &out, first ? COLOR_Lab : COLOR_RGB))
            << c.what;
        DeleteColorTransform(xf);
      } else if (c.transform && first) {
        ADD_FAILURE() << c.what << ": no transform";
      }
    }
    CloseColorProfile(odd);
    CloseColorProfile(lab);
  }
}

TEST(CmsTransform, RefusesBadArguments) {
  HPROFILE a = Open(SRGBBytes()), b = Open(LabBytes());
  ASSERT_TRUE(a && b);
  HPROFILE both[2] = {a, b};
  uint32_t intents[3] = {0, 0, 0};
  EXPECT_EQ(CreateMultiProfileTransform(both, 2, intents, 3, BEST_MODE, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateMultiProfileTransform(both, 0, intents, 1, BEST_MODE, 0), nullptr);
  EXPECT_EQ(CreateMultiProfileTransform(nullptr, 2, intents, 2, BEST_MODE, 0), nullptr);
  uint32_t badIntent[1] = {7};
  EXPECT_EQ(CreateMultiProfileTransform(both, 2, badIntent, 1, BEST_MODE, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  HPROFILE withNull[2] = {a, nullptr};
  EXPECT_EQ(CreateMultiProfileTransform(withNull, 2, intents, 2, BEST_MODE, 0), nullptr);
  EXPECT_EQ(CreateMultiProfileTransform(both, 2, intents, 2, BEST_MODE | ENABLE_GAMUT_CHECKING, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_FALSE(TranslateColors(nullptr, nullptr, 0, COLOR_RGB, nullptr, COLOR_Lab));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_TRANSFORM);
  CloseColorProfile(a);
  CloseColorProfile(b);
}

// Lab records use the full 16-bit range: L 100 is 0xFFFF, a = b = 0 is
// 0x8080, a = -128 is 0 and a = 127 is 0xFFFF.
TEST(CmsTransform, LabRecordsUseTheFullWordRange) {
  Chain toLab(SRGBBytes(), LabBytes());
  ASSERT_NE(toLab.xf, nullptr);
  COLOR in[2] = {Rgb(0xFFFF, 0xFFFF, 0xFFFF), Rgb(0, 0, 0)}, out[2]{};
  ASSERT_TRUE(TranslateColors(toLab.xf, in, 2, COLOR_RGB, out, COLOR_Lab));
  EXPECT_NEAR(out[0].Lab.L, 0xFFFF, 2);
  EXPECT_NEAR(out[0].Lab.a, 0x8080, 2);
  EXPECT_NEAR(out[0].Lab.b, 0x8080, 2);
  EXPECT_NEAR(out[1].Lab.L, 0, 2);

  Chain fromLab(LabBytes(), SRGBBytes());
  ASSERT_NE(fromLab.xf, nullptr);
  // L 50 is sRGB gray 119 (118.9); the old encoding would read 0x8000 for L
  // as 50.2 and 0x8000 for a and b as a faint colour.
  COLOR lab[3] = {Lab(0xFFFF, 0x8080, 0x8080), Lab(0x8000, 0x8080, 0x8080), Lab(0x8000, 0, 0xFFFF)};
  COLOR rgb[3]{};
  ASSERT_TRUE(TranslateColors(fromLab.xf, lab, 3, COLOR_Lab, rgb, COLOR_RGB));
  EXPECT_NEAR(rgb[0].rgb.red, 0xFFFF, 64);
  EXPECT_NEAR(rgb[0].rgb.blue, 0xFFFF, 64);
  EXPECT_NEAR(rgb[1].rgb.red / 257.0, 118.9, 0.6);
  EXPECT_NEAR(rgb[1].rgb.green / 257.0, 118.9, 0.6);
  EXPECT_NEAR(rgb[1].rgb.blue / 257.0, 118.9, 0.6);
  // a = -128, b = +127: strongly green-yellow (transicc: 0, 154, 0).
  EXPECT_LT(rgb[2].rgb.red, 0x0100);
  EXPECT_NEAR(rgb[2].rgb.green / 257.0, 154.0, 1.5);
  EXPECT_LT(rgb[2].rgb.blue, 0x0100);
}

// The kind of record must fit each end; a refused call leaves Output as it
// was, and the words a kind does not use stay as they were.
TEST(CmsTransform, RecordKindsMustFitTheColourSpaces) {
  Chain rgbToLab(SRGBBytes(), LabBytes());
  Chain grayToRgb(GrayBytes(), SRGBBytes());
  ASSERT_TRUE(rgbToLab.xf && grayToRgb.xf);
  COLOR in = Rgb(100, 200, 300);
  COLOR out{};
  out.words[3] = 0xBEEF;
  struct Case {
    COLORTYPE in, out;
    bool ok;
  };
  const Case cases[] = {{COLOR_RGB, COLOR_Lab, true},       {COLOR_3_CHANNEL, COLOR_Lab, true},
                        {COLOR_RGB, COLOR_3_CHANNEL, true}, {COLOR_CMYK, COLOR_Lab, false},
                        {COLOR_GRAY, COLOR_Lab, false},     {COLOR_RGB, COLOR_RGB, false},
                        {COLOR_Lab, COLOR_Lab, false},      {3, COLOR_Lab, false}};
  for (const Case& c : cases) {
    COLOR o = out;
    EXPECT_EQ(TranslateColors(rgbToLab.xf, &in, 1, c.in, &o, c.out), c.ok) << c.in << "->" << c.out;
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), ERROR_COLORSPACE_MISMATCH);
      EXPECT_EQ(std::memcmp(&o, &out, sizeof o), 0);
    } else {
      EXPECT_EQ(o.words[3], 0xBEEF);
    }
  }
  COLOR g{}, rgb{};
  g.gray.gray = 0xFFFF;
  g.words[1] = 0x1234;  // ignored
  rgb.words[3] = 0xBEEF;
  ASSERT_TRUE(TranslateColors(grayToRgb.xf, &g, 1, COLOR_GRAY, &rgb, COLOR_RGB));
  EXPECT_NEAR(rgb.rgb.red, 0xFFFF, 64);
  EXPECT_NEAR(rgb.rgb.green, 0xFFFF, 64);
  EXPECT_EQ(rgb.words[3], 0xBEEF);
  EXPECT_FALSE(TranslateColors(grayToRgb.xf, &g, 1, COLOR_RGB, &rgb, COLOR_RGB));
}

// Relative colorimetric maps the white of the source to the white of the
// destination; absolute keeps the measured colour. A gray space with a D65
// white tells them apart. USE_RELATIVE_COLORIMETRIC wins over the intents
// asked for.
TEST(CmsTransform, RelativeColorimetricFlagOverridesTheIntents) {
  auto whiteIn = [](uint32_t intent, uint32_t flags) {
    Chain c(GrayD65Bytes(), LabBytes(), intent, flags);
    EXPECT_NE(c.xf, nullptr);
    COLOR in{}, out{};
    in.gray.gray = 0xFFFF;
    if (c.xf) {
      EXPECT_TRUE(TranslateColors(c.xf, &in, 1, COLOR_GRAY, &out, COLOR_Lab));
    }
    return out;
  };
  COLOR rel = whiteIn(INTENT_RELATIVE_COLORIMETRIC, BEST_MODE);
  COLOR abs = whiteIn(INTENT_ABSOLUTE_COLORIMETRIC, BEST_MODE);
  COLOR forced = whiteIn(INTENT_ABSOLUTE_COLORIMETRIC, BEST_MODE | USE_RELATIVE_COLORIMETRIC);
  EXPECT_NEAR(rel.Lab.a, 0x8080, 2);
  EXPECT_NEAR(rel.Lab.b, 0x8080, 2);
  EXPECT_LT(int(abs.Lab.b), 0x8080 - 10 * 257);  // b about -19
  EXPECT_NEAR(forced.Lab.L, rel.Lab.L, 2);
  EXPECT_NEAR(forced.Lab.b, rel.Lab.b, 2);
}

// A transform is used from several threads at once, and after its profiles
// are closed.
TEST(CmsTransform, TranslatesFromSeveralThreadsAfterProfilesAreClosed) {
  HPROFILE a = Open(SRGBBytes()), b = Open(LabBytes());
  HPROFILE both[2] = {a, b};
  uint32_t intent = 0;
  HTRANSFORM xf = CreateMultiProfileTransform(both, 2, &intent, 1, BEST_MODE | USE_RELATIVE_COLORIMETRIC, 0);
  ASSERT_NE(xf, nullptr);
  CloseColorProfile(a);
  CloseColorProfile(b);

  constexpr uint32_t n = 4096;
  std::vector<COLOR> in(n);
  for (uint32_t i = 0; i < n; ++i)
    in[i] = Rgb(static_cast<uint16_t>(i * 16), static_cast<uint16_t>(65535 - i * 16), static_cast<uint16_t>(i * 7));
  std::vector<COLOR> expected(n);
  ASSERT_TRUE(TranslateColors(xf, in.data(), n, COLOR_RGB, expected.data(), COLOR_Lab));

  std::vector<std::vector<COLOR>> results(6, std::vector<COLOR>(n));
  std::vector<std::thread> threads;
  for (auto& r : results)
    threads.emplace_back([&, p = &r] {
      // One pixel at a time, the way single-colour conversions use it.
      for (uint32_t i = 0; i < n; ++i) TranslateColors(xf, &in[i], 1, COLOR_RGB, &(*p)[i], COLOR_Lab);
    });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(std::memcmp(r.data(), expected.data(), n * sizeof(COLOR)), 0);
  EXPECT_TRUE(DeleteColorTransform(xf));
}

}  // namespace

namespace {

std::vector<uint8_t> ReadFileBytes(const std::string& Path) {
  std::vector<uint8_t> bytes;
  if (FILE* f = std::fopen(Path.c_str(), "rb")) {
    uint8_t buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
  }
  return bytes;
}

uint32_t Be32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// The offset of the first tag whose data is of Type, or 0.
size_t TagOfType(const std::vector<uint8_t>& b, const char* Type) {
  const uint32_t count = Be32(b, 128);
  for (uint32_t t = 0; t < count; ++t) {
    const uint32_t offset = Be32(b, 132 + 12 * t + 4);
    if (std::memcmp(b.data() + offset, Type, 4) == 0) return offset;
  }
  return 0;
}

}  // namespace

// Lookup tables are allocated at the size their header claims before their
// values are read: a grid the tag cannot hold is refused at opening, while
// real table-based profiles (8- and 16-bit tables, v4 A-to-B tables) open.
TEST(CmsProfile, RefusesLookupTablesLargerThanTheirTag) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char* type;
    // Where the first grid size sits, from the tag's start.
    size_t (*grid)(const std::vector<uint8_t>&, size_t);
  };
  const std::vector<uint8_t> inkLink = [] {
    cmsHPROFILE h = cmsCreateInkLimitingDeviceLink(cmsSigCmykData, 300);
    cmsSetProfileVersion(h, 4.3);
    return SaveAndClose(h);
  }();
  const Case cases[] = {
      {ReadFileBytes("/usr/share/color/icc/ghostscript/lab.icc"), "mft1", [](auto&, size_t tag) { return tag + 10; }},
      {ReadFileBytes("/usr/share/color/icc/ghostscript/default_cmyk.icc"), "mft2",
       [](auto&, size_t tag) { return tag + 10; }},
      {inkLink, "mAB ", [](auto& b, size_t tag) { return tag + Be32(b, tag + 24); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    ASSERT_FALSE(c.bytes.empty());
    const size_t tag = TagOfType(c.bytes, c.type);
    ASSERT_NE(tag, 0u);
    HPROFILE h = Open(c.bytes);
    ASSERT_NE(h, nullptr);
    CloseColorProfile(h);

    std::vector<uint8_t> damaged = c.bytes;
    damaged[c.grid(damaged, tag)] = 252;
    EXPECT_EQ(Open(damaged), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PROFILE);
  }
}
