/*
 * Converts single pixels and whole rows between stored CMYK and RGB, through colour transforms
 * where they are available and by integer arithmetic otherwise. The calls that take no profile ask
 * UseProfile first, which also builds the shared pair, so nothing has to be initialised
 * beforehand. On the transform path bytes are widened to 16 bits, stored values are turned into
 * ink amounts, the colours are translated and the high bytes taken back. A translation that fails
 * falls through to the formula, so the output is written either way.
 */
#include "bitmap/cmyk_conversion.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "bitmap/icc.h"
#include "foundation/settings.h"

namespace bl {

namespace {

struct TransformPair {
  std::once_flag once;
  std::unique_ptr<TBLICC> cmyk;
  std::unique_ptr<TBLICC> srgb;
  bool ready = false;
};

// Made on first use, freed when the program ends. Loads run on worker
// threads, so the first use may come from several at once: call_once makes
// the pair exactly once and every caller sees it complete. Afterwards the
// transforms are only read.
TransformPair& Pair() {
  static TransformPair pair;
  return pair;
}

// The setting is tested before the pair, so with the profile switched off this call does not build
// it. It is read anew at each call, so a change applies from the next pixel or row.
bool UseProfile() {
  const TBLGlobalSettings* s = BLGlobalSettings();
  return (!s || s->UseCMYKProfile()) && InitCMYKTransforms();
}

// Multiplying by 257 repeats the byte in both halves, so 0..255 spans 0..65535 exactly: 128
// becomes 0x8080, and High gives 128 back.
uint16_t Scale(uint8_t v) { return static_cast<uint16_t>(v * 257); }
uint8_t High(uint16_t v) { return static_cast<uint8_t>(v >> 8); }

// Stored bytes are inverted ink and so act as brightness factors. K' 128 with C' 200 gives 25600 /
// 255 = 100.
TRGB FormulaRGB(const uint8_t* cmyk) {
  const int32_t k = cmyk[3];
  TRGB rgb;
  rgb.r = static_cast<uint8_t>(k * cmyk[0] / 255);
  rgb.g = static_cast<uint8_t>(k * cmyk[1] / 255);
  rgb.b = static_cast<uint8_t>(k * cmyk[2] / 255);
  return rgb;
}

void FormulaCMYK(uint8_t r, uint8_t g, uint8_t b, uint8_t* cmyk) {
  const int32_t k = std::max({r, g, b});
  // Black needs its own case because the divisions below would divide by zero.
  if (k == 0) {
    cmyk[0] = cmyk[1] = cmyk[2] = 255;
    cmyk[3] = 0;
    return;
  }
  // k is the largest channel, so no quotient exceeds 255. R 100, G 50, B 200 give K' 200, C' 127,
  // M' 63, Y' 255; FormulaRGB then returns R 99, so a round trip can lose one.
  cmyk[0] = static_cast<uint8_t>(r * 255 / k);
  cmyk[1] = static_cast<uint8_t>(g * 255 / k);
  cmyk[2] = static_cast<uint8_t>(b * 255 / k);
  cmyk[3] = static_cast<uint8_t>(k);
}

// The transforms count ink upwards: stored 255 becomes 0 and stored 0 becomes 65535.
cms::COLOR InkOf(const uint8_t* stored) {
  cms::COLOR c;
  c.cmyk = {Scale(static_cast<uint8_t>(255 - stored[0])), Scale(static_cast<uint8_t>(255 - stored[1])),
            Scale(static_cast<uint8_t>(255 - stored[2])), Scale(static_cast<uint8_t>(255 - stored[3]))};
  return c;
}

// d moved towards v by the weight w (1/262144 units).
uint8_t Blend(uint8_t d, uint8_t v, int32_t w) {
  // The product is taken in 64 bits so that large weights do not overflow. Moving 100 towards 200
  // with w 131072 adds 13107200 >> 18 = 50. Weights outside 0..262144 can overshoot, hence the
  // clamp.
  return static_cast<uint8_t>(std::clamp<int64_t>(d + ((int64_t{v} - d) * w >> 18), 0, 255));
}

// With weights, d must already hold the pixel to blend into.
void PutBGR(uint8_t* d, const TRGB& rgb, const int32_t* Weights, int32_t i) {
  if (Weights) {
    d[0] = Blend(d[0], rgb.b, Weights[i]);
    d[1] = Blend(d[1], rgb.g, Weights[i]);
    d[2] = Blend(d[2], rgb.r, Weights[i]);
  } else {
    d[0] = rgb.b;
    d[1] = rgb.g;
    d[2] = rgb.r;
  }
}

void FormulaRow(const uint8_t* s, uint8_t* d, int32_t Count, const int32_t* Weights) {
  for (int32_t i = 0; i < Count; ++i, s += 4, d += 3) PutBGR(d, FormulaRGB(s), Weights, i);
}

}  // namespace

bool InitCMYKTransforms() {
  TransformPair& p = Pair();
  std::call_once(p.once, [&p] {
    p.cmyk = std::make_unique<TBLICC>();
    p.cmyk->Assign_CMYKProfile();
    // call_once counts this return as done, so an invalid profile leaves ready false for the rest
    // of the run and srgb null.
    if (!p.cmyk->IsValid()) return;
    p.srgb = std::make_unique<TBLICC>();
    p.srgb->Assign_sRGBProfile();
    // One direction lives in each profile object: cmyk holds CMYK to BGR, srgb holds BGR to CMYK.
    const bool toRGB = p.cmyk->InitTransform(p.srgb.get(), blcmsCMYK, 0, 0, blcmsBGR);
    const bool toCMYK = p.srgb->InitTransform(p.cmyk.get(), blcmsBGR, 0, 0, blcmsCMYK);
    p.ready = toRGB && toCMYK;
  });
  return p.ready;
}

// The pair keeps ownership; callers must not delete the pointer.
TBLICC* CMYKProfile() { return Pair().cmyk.get(); }

TBLICC* SRGBProfile() { return Pair().srgb.get(); }

void CMYKToRGB(uint32_t CMYK, TRGB& RGB) {
  uint8_t stored[4];
  std::memcpy(stored, &CMYK, 4);
  if (UseProfile()) {
    const cms::COLOR in = InkOf(stored);
    cms::COLOR out{};
    if (cms::TranslateColors(Pair().cmyk->MSTransform(), &in, 1, cms::COLOR_CMYK, &out, cms::COLOR_RGB)) {
      RGB.r = High(out.rgb.red);
      RGB.g = High(out.rgb.green);
      RGB.b = High(out.rgb.blue);
      return;
    }
  }
  RGB = FormulaRGB(stored);
}

uint32_t RGBToCMYK(uint32_t RGB) {
  const auto r = static_cast<uint8_t>(RGB >> 16), g = static_cast<uint8_t>(RGB >> 8), b = static_cast<uint8_t>(RGB);
  uint8_t stored[4];
  bool done = false;
  if (UseProfile()) {
    cms::COLOR in;
    in.rgb = {Scale(r), Scale(g), Scale(b)};
    cms::COLOR out{};
    if (cms::TranslateColors(Pair().srgb->MSTransform(), &in, 1, cms::COLOR_RGB, &out, cms::COLOR_CMYK)) {
      // The exclusive or with 0xFF is 255 minus the byte, which turns ink back into the inverted
      // stored form.
      stored[0] = High(out.cmyk.cyan) ^ 0xFF;
      stored[1] = High(out.cmyk.magenta) ^ 0xFF;
      stored[2] = High(out.cmyk.yellow) ^ 0xFF;
      stored[3] = High(out.cmyk.black) ^ 0xFF;
      done = true;
    }
  }
  if (!done) FormulaCMYK(r, g, b, stored);
  uint32_t v;
  std::memcpy(&v, stored, 4);
  return v;
}

void CMYKRowToRGBWithProfile(const void* Source, void* Dest, int32_t Count, const TBLICC* Profile,
                             const int32_t* Weights) {
  if (!Source || !Dest || Count <= 0) return;
  const auto* s = static_cast<const uint8_t*>(Source);
  auto* d = static_cast<uint8_t*>(Dest);
  if (Profile && Profile->MSTransform()) {
    std::vector<cms::COLOR> colors(static_cast<size_t>(Count));
    for (int32_t i = 0; i < Count; ++i) colors[i] = InkOf(s + 4 * i);
    // Translated in place: the same array is input and output.
    if (cms::TranslateColors(Profile->MSTransform(), colors.data(), static_cast<uint32_t>(Count), cms::COLOR_CMYK,
                             colors.data(), cms::COLOR_RGB)) {
      for (int32_t i = 0; i < Count; ++i, d += 3) {
        TRGB rgb;
        rgb.r = High(colors[i].rgb.red);
        rgb.g = High(colors[i].rgb.green);
        rgb.b = High(colors[i].rgb.blue);
        PutBGR(d, rgb, Weights, i);
      }
      return;
    }
  }
  // d moves only after a successful translation, so the formula still starts at the first pixel.
  FormulaRow(s, d, Count, Weights);
}

void CMYKRowToRGB(const void* Source, void* Dest, int32_t Count, const int32_t* Weights) {
  if (!Source || !Dest || Count <= 0) return;
  if (UseProfile())
    CMYKRowToRGBWithProfile(Source, Dest, Count, Pair().cmyk.get(), Weights);
  else
    FormulaRow(static_cast<const uint8_t*>(Source), static_cast<uint8_t*>(Dest), Count, Weights);
}

void RGBRowToCMYK(const void* Source, void* Dest, int32_t Count) {
  if (!Source || !Dest || Count <= 0) return;
  const auto* s = static_cast<const uint8_t*>(Source);
  auto* d = static_cast<uint8_t*>(Dest);
  if (UseProfile()) {
    std::vector<cms::COLOR> colors(static_cast<size_t>(Count));
    // The row is B, G, R, so red comes from offset 2.
    for (int32_t i = 0; i < Count; ++i) colors[i].rgb = {Scale(s[3 * i + 2]), Scale(s[3 * i + 1]), Scale(s[3 * i])};
    if (cms::TranslateColors(Pair().srgb->MSTransform(), colors.data(), static_cast<uint32_t>(Count), cms::COLOR_RGB,
                             colors.data(), cms::COLOR_CMYK)) {
      for (int32_t i = 0; i < Count; ++i, d += 4) {
        d[0] = High(colors[i].cmyk.cyan) ^ 0xFF;
        d[1] = High(colors[i].cmyk.magenta) ^ 0xFF;
        d[2] = High(colors[i].cmyk.yellow) ^ 0xFF;
        d[3] = High(colors[i].cmyk.black) ^ 0xFF;
      }
      return;
    }
  }
  for (int32_t i = 0; i < Count; ++i, s += 3, d += 4) FormulaCMYK(s[2], s[1], s[0], d);
}

}  // namespace bl
