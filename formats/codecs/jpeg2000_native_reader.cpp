// Native JPEG 2000 reading: the library decodes whole components; the
// picture is taken from them by colour space and component layout.
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/icc.h"
#include "formats/codecs/jpeg2000.h"
#include "formats/codecs/jpeg2000_native.h"
#include "formats/codecs/jpeg2000_native_internal.h"
#include "foundation/failure.h"
#include "foundation/probe_io.h"
#include "foundation/progress.h"
#include "foundation/system_info.h"
#include "params/image_params.h"
#include "platform/rtl/streams.h"

namespace bl {

namespace {

using namespace j2k;

enum class TSpace { Grey, RGB, YCbCr };

// How the pixel step fills the bitmap.
enum class TLayout { None, RGB, YCbCr, Grey };

bool SpaceOf(const opj_image_t& Image, TSpace& Space) {
  switch (Image.color_space) {
    case OPJ_CLRSPC_GRAY: Space = TSpace::Grey; return true;
    case OPJ_CLRSPC_SRGB: Space = TSpace::RGB; return true;
    case OPJ_CLRSPC_SYCC: Space = TSpace::YCbCr; return true;
    case OPJ_CLRSPC_UNSPECIFIED:
      // A bare code stream: the library has already undone the colour
      // transform of three-component images.
      if (Image.numcomps >= 1 && Image.numcomps <= 2) {
        Space = TSpace::Grey;
        return true;
      }
      if (Image.numcomps >= 3 && Image.numcomps <= 4) {
        Space = TSpace::RGB;
        return true;
      }
      return false;
    default: return false;
  }
}

// What the boxes of a JP2 header say about colour. The library names the
// space only while decoding, keeps no channel definitions we can see
// before it, and sets no space at all for a profile; the header read needs
// all of it before, and the load the same answer.
struct TJP2Colour {
  uint8_t Method = 0;     // of the first colour box; 0 without one
  uint32_t EnumCS = 0;    // method 1
  std::vector<uint8_t> ICC;  // method 2
  bool Palette = false;
  struct TChannel {
    uint16_t Cn, Typ, Asoc;
  };
  std::vector<TChannel> Channels;  // the channel definition box
};

// A profile larger than this is no colour description but a damaged box.
constexpr uint64_t kMaxJP2Profile = uint64_t(16) << 20;

// Walks the boxes of a JP2 file from the position, which is kept.
TJP2Colour ReadJP2Colour(vcl::TStream& Stream) {
  TStreamPositionGuard guard(Stream);
  TJP2Colour out;
  const int64_t end = Stream.Size();
  auto walk = [&](auto&& self, int64_t At, int64_t Limit, int Depth) -> void {
    for (int n = 0; n < 256 && At + 8 <= Limit; ++n) {
      uint8_t head[16];
      Stream.SetPosition(At);
      if (!ReadExact(Stream, head, 8)) return;
      uint64_t length = GetBE32(head);
      int64_t body = At + 8;
      if (length == 1) {
        if (!ReadExact(Stream, head + 8, 8)) return;
        length = GetBE64(head + 8);
        body += 8;
      } else if (length == 0) {
        length = static_cast<uint64_t>(Limit - At);
      }
      if (length < static_cast<uint64_t>(body - At) || length > static_cast<uint64_t>(Limit - At)) return;
      const int64_t next = At + static_cast<int64_t>(length);
      const uint64_t size = static_cast<uint64_t>(next - body);
      const uint32_t type = GetBE32(head + 4);
      if (type == 0x6A703268 && Depth == 0) return self(self, body, next, 1);  // jp2h
      if (type == 0x6A703263) return;  // the code stream: no header box after it
      if (Depth == 1 && type == 0x636F6C72 && out.Method == 0) {  // colr; later ones are ignored
        uint8_t c[7];
        if (size < 3 || !ReadExact(Stream, c, 3)) return;
        if (c[0] == 1) {
          if (size < 7 || !ReadExact(Stream, c + 3, 4)) return;
          out.EnumCS = GetBE32(c + 3);
        } else if (c[0] == 2) {
          if (size - 3 > kMaxJP2Profile) return;
          out.ICC.resize(static_cast<size_t>(size - 3));
          if (!out.ICC.empty() && !ReadExact(Stream, out.ICC.data(), static_cast<int64_t>(out.ICC.size()))) {
            out.ICC.clear();
            return;
          }
        }
        out.Method = c[0];
      } else if (Depth == 1 && type == 0x70636C72) {  // pclr
        out.Palette = true;
      } else if (Depth == 1 && type == 0x63646566 && out.Channels.empty()) {  // cdef
        uint8_t c[6];
        if (size < 2 || !ReadExact(Stream, c, 2)) return;
        const uint16_t count = GetBE16(c);
        if (size < 2 + uint64_t(count) * 6) return;
        for (uint16_t i = 0; i < count; ++i) {
          if (!ReadExact(Stream, c, 6)) return;
          out.Channels.push_back({GetBE16(c), GetBE16(c + 2), GetBE16(c + 4)});
        }
      }
      At = next;
    }
  };
  walk(walk, Stream.Position(), end, 0);
  return out;
}

OPJ_COLOR_SPACE SpaceOfColour(const TJP2Colour& Colour) {
  if (Colour.Method == 1) switch (Colour.EnumCS) {
      case 16: return OPJ_CLRSPC_SRGB;
      case 17: return OPJ_CLRSPC_GRAY;
      case 18: return OPJ_CLRSPC_SYCC;
      default: return OPJ_CLRSPC_UNKNOWN;
    }
  // A profile tells its data's space in its header; grey and RGB profiles
  // describe the samples as they are, others (CMYK, Lab) need a conversion
  // we do not make.
  if (Colour.Method == 2 && Colour.ICC.size() >= 128) {
    const uint32_t space = GetBE32(Colour.ICC.data() + 16);
    if (space == 0x47524159) return OPJ_CLRSPC_GRAY;  // 'GRAY'
    if (space == 0x52474220) return OPJ_CLRSPC_SRGB;  // 'RGB '
  }
  return OPJ_CLRSPC_UNKNOWN;
}

int32_t PlaneCount(TSpace Space) { return Space == TSpace::Grey ? 1 : 3; }

// The opacity component: the channel definitions name exactly one, for
// the whole picture, as the last component behind the colour ones. The
// library moves colour channels into place by their associations, so the
// header alone tells where the opacity ends up. A bare code stream has no
// definitions: of exactly two components the second is the opacity, the
// way grey pictures with alpha are stored. Otherwise (a palette, odd
// associations, further components) every further component stays unused.
struct TAlpha {
  bool Present = false;
  bool Premultiplied = false;
  uint16_t Typ = 0;
  bool Declared = false;  // by the channel definitions, which the library marks on the component
};

TAlpha AlphaOf(const TJP2Colour& Colour, uint32_t NumComps, TSpace Space, bool BareCodeStream) {
  const auto planes = static_cast<uint32_t>(PlaneCount(Space));
  if (BareCodeStream) return NumComps == 2 && Space == TSpace::Grey ? TAlpha{true, false, 1, false} : TAlpha{};
  if (Colour.Palette || NumComps != planes + 1) return {};
  TAlpha alpha;
  std::vector<bool> seen(NumComps, false);
  for (const TJP2Colour::TChannel& c : Colour.Channels) {
    if (c.Cn >= NumComps || seen[c.Cn]) return {};
    seen[c.Cn] = true;
    if (c.Typ == 1 || c.Typ == 2) {
      if (alpha.Present || c.Cn != planes || (c.Asoc != 0 && c.Asoc != 65535)) return {};
      alpha = {true, c.Typ == 2, c.Typ, true};
    } else if (c.Typ == 0 && (c.Asoc < 1 || c.Asoc > planes)) {
      return {};
    }
  }
  return alpha;
}

// The colour components: all but the opacity, a second of two not used.
uint32_t ColourComponents(const opj_image_t& Image, const TAlpha& Alpha) {
  if (Alpha.Present) return Image.numcomps - 1;
  return Image.numcomps == 2 ? 1 : Image.numcomps;
}

// The components the picture is made of (a second component of two is not
// used).
uint32_t UsedComponents(const opj_image_t& Image, TSpace Space, const TAlpha& Alpha) {
  return std::min<uint32_t>(ColourComponents(Image, Alpha), static_cast<uint32_t>(PlaneCount(Space)));
}

bool Regular(const opj_image_t& Image, uint32_t Used) {
  for (uint32_t c = 0; c < Used; ++c)
    if (Image.comps[c].dx != 1 || Image.comps[c].dy != 1) return false;
  return true;
}

// Which case of the pixel step applies; None for the combinations that
// nothing fills (the picture would be left as allocated).
TLayout LayoutOf(const opj_image_t& Image, TSpace Space, const TAlpha& Alpha) {
  const uint32_t n = ColourComponents(Image, Alpha);
  const bool regular = Regular(Image, UsedComponents(Image, Space, Alpha));
  if (n == 3 && Space == TSpace::RGB) return TLayout::RGB;
  if (n == 3 && Space == TSpace::YCbCr) return TLayout::YCbCr;
  if (n == 4 && regular && Space == TSpace::RGB) return TLayout::RGB;
  if (n == 1 || (regular && Space == TSpace::Grey && n > 4)) return TLayout::Grey;
  return TLayout::None;
}

// Precisions the fill can take: 1 to 32 bits.
bool PrecisionsUsable(const opj_image_t& Image, uint32_t Used) {
  for (uint32_t c = 0; c < Used; ++c)
    if (Image.comps[c].prec < 1 || Image.comps[c].prec > 32) return false;
  return true;
}

uint32_t CeilDiv(uint32_t A, uint32_t B) { return static_cast<uint32_t>((uint64_t(A) + B - 1) / B); }

// Bytes of every component plane the library allocates for a full decode.
int64_t PlaneBytes(const opj_image_t& Image) {
  int64_t total = 0;
  for (uint32_t c = 0; c < Image.numcomps; ++c) {
    const opj_image_comp_t& k = Image.comps[c];
    if (k.dx == 0 || k.dy == 0) return INT64_MAX;
    const int64_t w = CeilDiv(Image.x1, k.dx) - int64_t(CeilDiv(Image.x0, k.dx));
    const int64_t h = CeilDiv(Image.y1, k.dy) - int64_t(CeilDiv(Image.y0, k.dy));
    if (w < 0 || h < 0) return INT64_MAX;
    // Each side may reach 2^32: the product is checked before it is
    // formed, so a huge extent cannot wrap to a small size.
    constexpr int64_t kLimit = int64_t(1) << 60;
    if (w != 0 && h > kLimit / 4 / w) return INT64_MAX;
    total += w * h * 4;
    if (total > kLimit) return INT64_MAX;
  }
  return total;
}

void SetParams(const opj_image_t& Image, TSpace Space, const TAlpha& Alpha, TIOParams& IOParams) {
  IOParams.SetImageCount(1);
  IOParams.SetBitsPerSample(static_cast<int32_t>(Image.comps[0].prec));
  IOParams.SetSamplesPerPixel(PlaneCount(Space) + (Alpha.Present ? 1 : 0));
  IOParams.UpdateDpi(dpiResetToDefault);
  IOParams.FreeColorMap();
  const auto w = static_cast<int32_t>(Image.x1 - Image.x0), h = static_cast<int32_t>(Image.y1 - Image.y0);
  IOParams.SetWidth(w);
  IOParams.SetHeight(h);
  IOParams.SetOriginalWidth(w);
  IOParams.SetOriginalHeight(h);
}

// Colour of more than 8 bits keeps 16 bits a channel when the caller asks
// for the file's own depth (NativePixelFormat); grey of 9 to 16 bits always
// does.
TBLPixelFormat FormatFor(const TBLBitmap& Bitmap, TSpace Space, TLayout Layout, int32_t Bits,
                         bool NativePixelFormat) {
  if (Bitmap.Location() == blTBitmap) return Space == TSpace::Grey && Bits == 1 ? bl1g : bl24RGB;
  if (Layout == TLayout::RGB && NativePixelFormat && Bits > 8) return bl48RGB;
  if (Space != TSpace::Grey) return bl24RGB;
  if (Bits == 1) return bl1g;
  if (Bits == 8) return bl8g;
  if (Bits < 8) return bl24RGB;
  return bl16g;
}

// A sample of Bits bits (under 16) at the full range of Out bits:
// v * (2^Out - 1) / (2^Bits - 1), rounded, so that the largest value is
// white and not a grey a step below it (one bit: 255, never 128).
template <class T>
void BuildScale(std::vector<T>& Table, uint32_t Bits, uint32_t Out) {
  const uint32_t top = (1u << Bits) - 1, full = (1u << Out) - 1;
  Table.resize(size_t(top) + 1);
  for (uint32_t v = 0; v <= top; ++v) Table[v] = static_cast<T>((uint64_t(v) * full + top / 2) / top);
}

// One component as the pixel loop reads it: a row pointer per image row
// and a column index per image column, both kept inside the component.
struct TPlane {
  const int32_t* data = nullptr;
  uint32_t width = 0;
  uint32_t shift = 0;  // 32 - precision
  bool identity = false;
  std::vector<uint32_t> rows, cols;
  // Samples narrower than the bitmap's are scaled through these tables
  // (bytes under 8 bits, words under 16); empty where the top bits are
  // taken. Kept while the precision stays, as it does from tile to tile.
  uint32_t precision = 0, mask = 0;
  bool isSigned = false;
  // Signed samples are lifted by half their range first, so that the
  // lowest value is black and zero the middle grey, as other decoders
  // show them.
  uint32_t offset = 0;
  std::vector<uint8_t> bytes;
  std::vector<uint16_t> words;

  bool Prepare(const opj_image_t& Image, const opj_image_comp_t& Comp, int32_t Width, int32_t Height) {
    if (Comp.data == nullptr || Comp.w == 0 || Comp.h == 0 || Comp.dx == 0 || Comp.dy == 0) return false;
    data = Comp.data;
    width = Comp.w;
    shift = 32 - Comp.prec;
    if (precision != Comp.prec || isSigned != (Comp.sgnd != 0)) {
      precision = Comp.prec;
      isSigned = Comp.sgnd != 0;
      mask = precision >= 32 ? 0xFFFFFFFFu : (1u << precision) - 1;
      offset = isSigned ? 1u << (precision - 1) : 0;
      bytes.clear();
      words.clear();
      if (precision < 8) BuildScale(bytes, precision, 8);
      if (precision < 16) BuildScale(words, precision, 16);
    }
    identity = Comp.dx == 1 && Comp.dy == 1 && Comp.w == uint32_t(Width) && Comp.h == uint32_t(Height) &&
               Comp.x0 == Image.x0 && Comp.y0 == Image.y0;
    if (identity) return true;
    // Positions on the reference grid, taken back to the component's own
    // sample indexes; what falls outside reads the first sample.
    auto map = [](std::vector<uint32_t>& Out, int32_t Count, uint32_t Origin, uint32_t Step, uint32_t CompOrigin,
                  uint32_t CompSize) {
      Out.resize(static_cast<size_t>(Count));
      for (int32_t i = 0; i < Count; ++i) {
        const int64_t v = (int64_t(Origin) + i) / Step - int64_t(CompOrigin);
        Out[static_cast<size_t>(i)] = v >= 0 && v < int64_t(CompSize) ? static_cast<uint32_t>(v) : 0;
      }
    };
    map(rows, Height, Image.y0, Comp.dy, Comp.y0, Comp.h);
    map(cols, Width, Image.x0, Comp.dx, Comp.x0, Comp.w);
    return true;
  }
  const int32_t* Row(int32_t y) const {
    return data + size_t(identity ? uint32_t(y) : rows[static_cast<size_t>(y)]) * width;
  }
  uint32_t Col(int32_t x) const { return identity ? uint32_t(x) : cols[static_cast<size_t>(x)]; }
  // A narrow sample scaled up, a wide one's top bits; a signed one lifted
  // first (in unsigned arithmetic, which wraps for 32 bits alike).
  uint8_t Byte(const int32_t* Row, int32_t x) const {
    const uint32_t v = static_cast<uint32_t>(Row[Col(x)]) + offset;
    if (!bytes.empty()) return bytes[v & mask];
    return static_cast<uint8_t>((v << shift) >> 24);
  }
  uint16_t Word(const int32_t* Row, int32_t x) const {
    const uint32_t v = static_cast<uint32_t>(Row[Col(x)]) + offset;
    if (!words.empty()) return words[v & mask];
    return static_cast<uint16_t>((v << shift) >> 16);
  }
};

uint8_t Clamp8(int32_t v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

void FillRow(TLayout Layout, TBLPixelFormat Format, const std::array<TPlane, 3>& P, int32_t y, int32_t Width,
             uint8_t* Out) {
  switch (Layout) {
    case TLayout::RGB: {
      const int32_t *r = P[0].Row(y), *g = P[1].Row(y), *b = P[2].Row(y);
      if (Format == bl48RGB) {
        auto* o = reinterpret_cast<uint16_t*>(Out);
        for (int32_t x = 0; x < Width; ++x, o += 3) {
          o[0] = P[0].Word(r, x);
          o[1] = P[1].Word(g, x);
          o[2] = P[2].Word(b, x);
        }
        return;
      }
      if (P[0].identity && P[1].identity && P[2].identity && P[0].shift == 24 && P[1].shift == 24 && P[2].shift == 24 &&
          P[0].offset == 0 && P[1].offset == 0 && P[2].offset == 0) {
        for (int32_t x = 0; x < Width; ++x, Out += 3) {
          Out[0] = static_cast<uint8_t>(b[x]);
          Out[1] = static_cast<uint8_t>(g[x]);
          Out[2] = static_cast<uint8_t>(r[x]);
        }
        return;
      }
      for (int32_t x = 0; x < Width; ++x, Out += 3) {
        Out[0] = P[2].Byte(b, x);
        Out[1] = P[1].Byte(g, x);
        Out[2] = P[0].Byte(r, x);
      }
      return;
    }
    case TLayout::YCbCr: {
      const TBLJ2KYCbCrTables& t = J2KYCbCrTables();
      const int32_t *yy = P[0].Row(y), *cb = P[1].Row(y), *cr = P[2].Row(y);
      for (int32_t x = 0; x < Width; ++x, Out += 3) {
        const int32_t Y = P[0].Byte(yy, x);
        const uint8_t Cb = P[1].Byte(cb, x), Cr = P[2].Byte(cr, x);
        Out[0] = Clamp8(Y + t.TB[Cb]);
        Out[1] = Clamp8(Y + t.TGb[Cb] + t.TGr[Cr]);
        Out[2] = Clamp8(Y + t.TR[Cr]);
      }
      return;
    }
    case TLayout::Grey: {
      const int32_t* v = P[0].Row(y);
      switch (Format) {
        case bl1g:
          std::memset(Out, 0, static_cast<size_t>((Width + 7) / 8));
          for (int32_t x = 0; x < Width; ++x)
            if (P[0].Byte(v, x) != 0) Out[x >> 3] |= static_cast<uint8_t>(0x80u >> (x & 7));
          return;
        case bl8g:
          for (int32_t x = 0; x < Width; ++x) Out[x] = P[0].Byte(v, x);
          return;
        case bl16g: {
          auto* o = reinterpret_cast<uint16_t*>(Out);
          for (int32_t x = 0; x < Width; ++x) o[x] = P[0].Word(v, x);
          return;
        }
        default:
          for (int32_t x = 0; x < Width; ++x, Out += 3) Out[0] = Out[1] = Out[2] = P[0].Byte(v, x);
          return;
      }
    }
    case TLayout::None: return;
  }
}

// What the fill makes of the components.
struct TFill {
  TLayout Layout = TLayout::None;
  TBLPixelFormat Format = bl24RGB;
  std::array<TPlane, 3> Planes;
  const TPlane* Alpha = nullptr;  // the opacity, when the picture has one
  bool Premultiplied = false;
};

// Colour stored multiplied by its opacity goes back to plain colour, the
// form the bitmap's alpha channel goes with.
template <class T>
T Unmultiply(T Value, uint32_t Alpha, uint32_t Max) {
  if (Alpha == 0) return 0;
  return static_cast<T>(std::min<uint32_t>(Max, static_cast<uint32_t>((uint64_t(Value) * Max + Alpha / 2) / Alpha)));
}

// One row of the picture and, with an opacity, of the alpha channel.
void FillRow(const TFill& F, int32_t y, int32_t Width, uint8_t* Out, uint8_t* AlphaOut) {
  FillRow(F.Layout, F.Format, F.Planes, y, Width, Out);
  if (F.Alpha == nullptr || AlphaOut == nullptr) return;
  const TPlane& a = *F.Alpha;
  const int32_t* row = a.Row(y);
  for (int32_t x = 0; x < Width; ++x) AlphaOut[x] = a.Byte(row, x);
  if (!F.Premultiplied) return;
  switch (F.Format) {
    case bl48RGB:
    case bl16g: {
      const int32_t n = F.Format == bl48RGB ? 3 : 1;
      auto* o = reinterpret_cast<uint16_t*>(Out);
      for (int32_t x = 0; x < Width; ++x)
        for (int32_t c = 0; c < n; ++c, ++o) *o = Unmultiply<uint16_t>(*o, a.Word(row, x), 65535);
      return;
    }
    case bl8g:
      for (int32_t x = 0; x < Width; ++x) Out[x] = Unmultiply<uint8_t>(Out[x], AlphaOut[x], 255);
      return;
    case bl24RGB:
      for (int32_t x = 0; x < Width; ++x, Out += 3)
        for (int32_t c = 0; c < 3; ++c) Out[c] = Unmultiply<uint8_t>(Out[c], AlphaOut[x], 255);
      return;
    default: return;  // one bit a pixel has nothing to divide
  }
}

// Memory advice for the large blocks of a read; only advice, which the
// kernel may ignore.
constexpr uintptr_t kPage = 4096, kLargePage = uintptr_t(2) << 20;

// The bitmap's block is first touched by the fill: large pages make that
// far cheaper.
void AskForLargePages(const std::vector<uint8_t*>& Rows, int64_t RowLen) {
  const auto [lo, hi] = std::minmax_element(Rows.begin(), Rows.end());
  const auto first = reinterpret_cast<uintptr_t>(*lo), last = reinterpret_cast<uintptr_t>(*hi) + uintptr_t(RowLen);
  if (last - first != uintptr_t(RowLen) * Rows.size()) return;  // not one block
  const uintptr_t from = (first + kLargePage - 1) & ~(kLargePage - 1), to = last & ~(kLargePage - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

// Rows of a component plane the fill has read for the last time go back to
// the system at once, by the thread that read them, rather than all at
// the end. Only whole pages inside the rows.
void ReleaseRows(const TPlane& Plane, int32_t From, int32_t To) {
  if (!Plane.identity) return;  // mapped rows may be read again
  const auto first = reinterpret_cast<uintptr_t>(Plane.Row(From));
  const auto last = reinterpret_cast<uintptr_t>(Plane.Row(To - 1) + Plane.width);
  const uintptr_t from = (first + kPage - 1) & ~(kPage - 1), to = last & ~(kPage - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

// Rows are converted in chunks; the caller's thread reports progress
// between its chunks and stops every thread when the progress says so. A
// chunk spans about a megabyte of each plane, so that handing the rows
// back costs few calls (each one interrupts every core the process runs
// on), yet a large picture still makes many chunks for the threads.
constexpr int32_t kMinChunkRows = 16, kMaxChunkRows = 128;
constexpr int64_t kChunkPlaneBytes = int64_t(1) << 20;

int32_t ChunkRows(int32_t Width) {
  return static_cast<int32_t>(std::clamp<int64_t>(kChunkPlaneBytes / (int64_t(Width) * 4), kMinChunkRows, kMaxChunkRows));
}

// Fills every row of the allocated bitmap; false when cancelled (the rows
// not reached are zeroed).
bool FillBitmap(TBLBitmap& Bitmap, const TFill& Fill, TProgressRec& Progress) {
  const int32_t width = Bitmap.Width(), height = Bitmap.Height();
  TBLBitmap* alpha = Fill.Alpha != nullptr ? Bitmap.AlphaChannel() : nullptr;
  if (alpha != nullptr) alpha->SetFull(false);
  auto alphaRow = [alpha](int32_t y) {
    return alpha != nullptr ? static_cast<uint8_t*>(alpha->GetScanline(y)) : nullptr;
  };
  Progress.per1 = 100.0 / height;
  int32_t lastPercent = -1;
  // Memory rows stay where they are, so other threads may fill them; any
  // other storage maps one row at a time on this thread.
  const bool parallel = Bitmap.Location() == blMemory && !Bitmap.IsVirtual() && int64_t(width) * height >= 1 << 18;
  if (!parallel) {
    for (int32_t y = 0; y < height; ++y) {
      FillRow(Fill, y, width, static_cast<uint8_t*>(Bitmap.GetScanline(y)), alphaRow(y));
      if (!DoProgressIfChanged(Progress, static_cast<int32_t>(Progress.per1 * (y + 1)), lastPercent)) {
        for (int32_t r = y + 1; r < height; ++r) {
          std::memset(Bitmap.GetScanline(r), 0, static_cast<size_t>(Bitmap.RowLen()));
          if (alpha != nullptr) std::memset(alphaRow(r), 0, static_cast<size_t>(alpha->RowLen()));
        }
        return false;
      }
    }
    return true;
  }

  std::vector<uint8_t*> rows(static_cast<size_t>(height)), alphaRows(static_cast<size_t>(height), nullptr);
  for (int32_t y = 0; y < height; ++y) {
    rows[static_cast<size_t>(y)] = static_cast<uint8_t*>(Bitmap.GetScanline(y));
    alphaRows[static_cast<size_t>(y)] = alphaRow(y);
  }
  AskForLargePages(rows, Bitmap.RowLen());
  const size_t used = Fill.Layout == TLayout::Grey ? 1 : 3;
  const int32_t chunkRows = ChunkRows(width);
  const int32_t chunks = (height + chunkRows - 1) / chunkRows;
  std::vector<uint8_t> done(static_cast<size_t>(chunks), 0);
  std::atomic<int32_t> next{0}, rowsDone{0};
  std::atomic<bool> stop{false};
  // One chunk; false when there is none left.
  auto step = [&]() {
    if (stop.load(std::memory_order_relaxed)) return false;
    const int32_t c = next.fetch_add(1);
    if (c >= chunks) return false;
    const int32_t end = std::min(height, (c + 1) * chunkRows);
    for (int32_t y = c * chunkRows; y < end; ++y) FillRow(Fill, y, width, rows[size_t(y)], alphaRows[size_t(y)]);
    for (size_t p = 0; p < used; ++p) ReleaseRows(Fill.Planes[p], c * chunkRows, end);
    if (Fill.Alpha != nullptr) ReleaseRows(*Fill.Alpha, c * chunkRows, end);
    done[static_cast<size_t>(c)] = 1;
    rowsDone.fetch_add(end - c * chunkRows);
    return true;
  };
  const int32_t helpers = std::clamp(CountProcessorCores() - 1, 0, std::min(15, chunks - 1));
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(helpers));
  try {
    for (int32_t i = 0; i < helpers; ++i)
      threads.emplace_back([&] {
        while (step()) {
        }
      });
  } catch (...) {
    // Fewer threads than asked: the rest runs here.
  }
  bool cancelled = false;
  while (step())
    if (!DoProgressIfChanged(Progress, static_cast<int32_t>(Progress.per1 * rowsDone.load()), lastPercent)) {
      stop = true;
      cancelled = true;
      break;
    }
  for (std::thread& t : threads) t.join();
  if (!cancelled && !DoProgressIfChanged(Progress, 100, lastPercent)) cancelled = true;
  if (cancelled) {
    for (int32_t c = 0; c < chunks; ++c)
      if (!done[size_t(c)])
        for (int32_t y = c * chunkRows; y < std::min(height, (c + 1) * chunkRows); ++y) {
          std::memset(rows[size_t(y)], 0, static_cast<size_t>(Bitmap.RowLen()));
          if (alpha != nullptr) std::memset(alphaRows[size_t(y)], 0, static_cast<size_t>(alpha->RowLen()));
        }
  }
  return !cancelled;
}

// The tile grid of the code stream, from its main header.
struct TTileGrid {
  uint32_t X0 = 0, Y0 = 0, Width = 0, Height = 0, Across = 0, Down = 0;
};

bool TileGridOf(opj_codec_t* Codec, TTileGrid& Grid) {
  opj_codestream_info_v2_t* info = opj_get_cstr_info(Codec);
  if (info == nullptr) return false;
  Grid = {info->tx0, info->ty0, info->tdx, info->tdy, info->tw, info->th};
  opj_destroy_cstr_info(&info);
  return Grid.Width != 0 && Grid.Height != 0 && Grid.Across != 0 && Grid.Down != 0;
}

// Tiles of fewer pixels than this decode on one thread (measured: 256 x 256
// tiles are slower on eight threads than on one, 512 x 512 faster).
constexpr uint64_t kThreadedTileArea = uint64_t{512} * 512;

// Bytes of one pixel in the formats the tile road writes; 0 for the others.
int32_t WholeBytesPerPixel(TBLPixelFormat Format) {
  switch (Format) {
    case bl8g: return 1;
    case bl16g: return 2;
    case bl24RGB: return 3;
    case bl48RGB: return 6;
    default: return 0;
  }
}

// Which tiles the code stream holds a part of. The library decodes a
// stream that lacks whole tiles and leaves their pixels black, and its own
// index cannot tell: it comes back empty for streams that leave the number
// of a tile's parts open (zero in every tile-part header), which decode
// whole. So the tile-part headers are walked here: each gives its tile and
// its length, the last may run to the end.
struct TTilePresence {
  int64_t FirstMissing = -1;  // the first tile without a part; -1 when all are there
  bool EndedEarly = false;    // the data ends where another tile-part or the end marker belongs
};

TTilePresence TilesInStream(vcl::TStream& Stream, int64_t Start, int64_t Length, bool BareCodeStream, uint64_t Tiles) {
  TStreamPositionGuard guard(Stream);
  TTilePresence out;
  const int64_t end = Start + Length;
  uint8_t b[16];
  auto readAt = [&](int64_t At, int32_t Count) {
    if (At < Start || At > end - Count) return false;
    Stream.SetPosition(At);
    return ReadExact(Stream, b, Count);
  };
  // The code stream's place: all of a bare one, the body of a JP2 file's
  // code stream box.
  int64_t at = Start, stop = end;
  if (!BareCodeStream) {
    bool found = false;
    for (int n = 0; n < 1024 && !found && readAt(at, 8); ++n) {
      uint64_t length = GetBE32(b);
      int64_t body = at + 8;
      if (length == 1) {
        if (!readAt(at + 8, 8)) break;
        length = GetBE64(b);
        body += 8;
      } else if (length == 0) {
        length = static_cast<uint64_t>(end - at);
      }
      if (length < static_cast<uint64_t>(body - at) || length > static_cast<uint64_t>(end - at)) break;
      if (GetBE32(b + 4) == 0x6A703263) {  // jp2c
        found = true;
        stop = at + static_cast<int64_t>(length);
        at = body;
      } else {
        at += static_cast<int64_t>(length);
      }
    }
    if (!found) {
      out.FirstMissing = 0;
      return out;
    }
  }
  // Tile-part headers carry 16-bit tile numbers.
  if (Tiles == 0 || Tiles > 65535) {
    out.FirstMissing = 0;
    return out;
  }
  std::vector<bool> seen(static_cast<size_t>(Tiles), false);
  // The main header: markers with their lengths, up to the first tile-part.
  at += 2;
  while (readAt(at, 4) && at + 4 <= stop && GetBE16(b) != 0xFF90) {
    if (b[0] != 0xFF || GetBE16(b + 2) < 2) break;
    at += 2 + GetBE16(b + 2);
  }
  // The tile-parts, each one's length leading to the next.
  while (at + 12 <= stop && readAt(at, 12) && GetBE16(b) == 0xFF90 && GetBE16(b + 2) == 10) {
    const uint32_t tile = GetBE16(b + 4), length = GetBE32(b + 6);
    if (tile >= Tiles) break;
    seen[tile] = true;
    if (length == 0) break;  // the last one, up to the end marker
    if (length < 14) break;
    at += length;
  }
  for (uint64_t t = 0; t < Tiles; ++t)
    if (!seen[static_cast<size_t>(t)]) {
      out.FirstMissing = static_cast<int64_t>(t);
      // Where the walk stopped: the end marker closes a stream that is
      // whole, running out of data one that is cut.
      out.EndedEarly = !(at + 2 <= stop && readAt(at, 2) && GetBE16(b) == 0xFFD9);
      break;
    }
  return out;
}

enum class TTiledResult { NotTaken, Done, Failed };

// A picture of several tiles is decoded one tile at a time, each tile
// converted into the bitmap at once: the library then holds one tile's
// planes rather than the whole picture's. Taken only where a tile needs
// nothing the library applies to the whole picture (a palette, channel
// definitions: JP2 files with those go the whole-picture road), for
// full-resolution components without an opacity, and for bitmaps in memory
// with whole bytes a pixel. Every tile must decode; a failure leaves the
// bitmap zeroed.
TTiledResult ReadTiles(opj_codec_t* Codec, opj_stream_t* Stream, opj_image_t& Image, const TJP2Colour& Colour,
                       TSpace Space, TLayout Layout, const TAlpha& Alpha, TMessages& Log, const TStreamContext& Context,
                       TBLBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress) {
  TTileGrid grid;
  if (Colour.Palette || !Colour.Channels.empty() || Alpha.Present || !TileGridOf(Codec, grid))
    return TTiledResult::NotTaken;
  const uint64_t tiles = uint64_t(grid.Across) * grid.Down;
  if (tiles < 2 || !Regular(Image, Image.numcomps)) return TTiledResult::NotTaken;
  const TBLPixelFormat format = FormatFor(Bitmap, Space, Layout, IOParams.BitsPerSample(), IOParams.NativePixelFormat());
  const int32_t pixelBytes = WholeBytesPerPixel(format);
  if (pixelBytes == 0) return TTiledResult::NotTaken;
  const int32_t width = IOParams.Width(), height = IOParams.Height();
  if (Bitmap.AlphaChannelOpt() != nullptr) Bitmap.RemoveAlphaChannel(false, 0);
  if (!Bitmap.Allocate(width, height, format, blNoFill, 255)) return TTiledResult::Failed;
  if (Bitmap.Location() != blMemory || Bitmap.IsVirtual() || Bitmap.PixelFormat() != format)
    return TTiledResult::NotTaken;
  std::vector<uint8_t*> rows(static_cast<size_t>(height));
  for (int32_t y = 0; y < height; ++y) rows[static_cast<size_t>(y)] = static_cast<uint8_t*>(Bitmap.GetScanline(y));
  AskForLargePages(rows, Bitmap.RowLen());

  // The picture's place on the reference grid; each decode moves the
  // image to its tile.
  const uint32_t x0 = Image.x0, y0 = Image.y0, x1 = Image.x1, y1 = Image.y1, comps = Image.numcomps;
  std::vector<uint32_t> precisions(comps);
  for (uint32_t c = 0; c < comps; ++c) precisions[c] = Image.comps[c].prec;
  TFill fill;
  fill.Layout = Layout;
  fill.Format = format;
  const uint32_t used = UsedComponents(Image, Space, TAlpha{});
  Progress.per1 = 100.0 / static_cast<double>(tiles);
  int32_t lastPercent = -1;
  auto decodeTile = [&](uint32_t Tile) {
    // The library's answer decides, not its messages: it reports some
    // oddities it decodes past (a colour transform flagged for one
    // component) as errors.
    if (!opj_get_decoded_tile(Codec, Stream, &Image, Tile) || Context.Failed) return false;
    // What a tile that decoded logged is no reason for a later failure.
    Log.Errors.clear();
    // The tile's rectangle as the grid places it, inside the picture.
    const uint64_t tx = grid.X0 + uint64_t(Tile % grid.Across) * grid.Width;
    const uint64_t ty = grid.Y0 + uint64_t(Tile / grid.Across) * grid.Height;
    const uint32_t left = static_cast<uint32_t>(std::max<uint64_t>(tx, x0));
    const uint32_t top = static_cast<uint32_t>(std::max<uint64_t>(ty, y0));
    const uint32_t right = static_cast<uint32_t>(std::min<uint64_t>(tx + grid.Width, x1));
    const uint32_t bottom = static_cast<uint32_t>(std::min<uint64_t>(ty + grid.Height, y1));
    if (left >= right || top >= bottom || Image.x0 != left || Image.y0 != top || Image.x1 != right ||
        Image.y1 != bottom || Image.numcomps != comps)
      return false;
    const auto w = static_cast<int32_t>(right - left), h = static_cast<int32_t>(bottom - top);
    for (uint32_t c = 0; c < comps; ++c)
      if (Image.comps[c].prec != precisions[c]) return false;
    for (uint32_t c = 0; c < used; ++c)
      if (!fill.Planes[c].Prepare(Image, Image.comps[c], w, h) || !fill.Planes[c].identity) return false;
    const size_t offset = size_t(left - x0) * size_t(pixelBytes);
    for (int32_t y = 0; y < h; ++y) FillRow(fill, y, w, rows[size_t(top - y0) + size_t(y)] + offset, nullptr);
    return true;
  };
  for (uint32_t t = 0; t < tiles; ++t)
    if (!decodeTile(t) || !DoProgressIfChanged(Progress, static_cast<int32_t>(Progress.per1 * (t + 1)), lastPercent)) {
      for (uint8_t* row : rows) std::memset(row, 0, static_cast<size_t>(Bitmap.RowLen()));
      return TTiledResult::Failed;
    }
  return TTiledResult::Done;
}

// A read the library or the stream gave up on: the library's first error
// is the reason, a stream that failed under it an I/O error, else Text.
bool LibraryFailed(TProgressRec& Progress, const TMessages& Log, const TStreamContext& Context, const char* Text) {
  if (!Log.Errors.empty()) {
    std::string message = Log.Errors.front();
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    const bool cut = message.find("short") != std::string::npos || message.find("truncat") != std::string::npos;
    Fail(Progress, cut ? blfkCutShort : blfkCodecFailed, "OpenJPEG: " + message);
  } else if (Context.Failed) {
    Fail(Progress, blfkIOError, "the stream could not be read");
  } else {
    Fail(Progress, blfkDamaged, Text);
  }
  return false;
}

bool Refuse(TProgressRec& Progress, TBLFailureKind Kind, const char* Text) {
  Fail(Progress, Kind, Text);
  return false;
}

// The read proper; false sets the aborting flag.
bool Read(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress, bool ParamsOnly) {
  OPJ_CODEC_FORMAT format;
  TJP2Colour colour;
  if (IsJP2Stream(Stream)) {
    format = OPJ_CODEC_JP2;
    colour = ReadJP2Colour(Stream);
  } else if (IsJ2KStream(Stream)) {
    format = OPJ_CODEC_J2K;
  } else {
    return Refuse(Progress, blfkNotThisFormat, "neither a JP2 file nor a code stream");
  }

  TMessages log;
  TCodecPtr codec;
  TStreamContext context;
  TOpjStreamPtr stream;
  TImagePtr image;
  // The codec with the main header read; the thread count has to be set
  // before the header is read.
  const int64_t start = Stream.Position();
  auto open = [&](bool AllCores) {
    image.reset();
    stream.reset();
    codec.reset(opj_create_decompress(format));
    log = {};
    context = {};
    if (!codec) return false;
    RecordMessages(codec.get(), log);
    opj_dparameters_t parameters;
    opj_set_default_decoder_parameters(&parameters);
    if (!opj_setup_decoder(codec.get(), &parameters)) return false;
    if (AllCores) UseAllCores(codec.get());
    Stream.SetPosition(start);
    stream = CreateReadStream(Stream, context);
    if (!stream) return false;
    opj_image_t* header = nullptr;
    const bool headerRead = opj_read_header(stream.get(), codec.get(), &header);
    image.reset(header);
    // Judged by the answer: an error the library logs and reads past is
    // no reason to refuse the file.
    return headerRead && image && image->numcomps != 0 && !context.Failed;
  };
  if (!open(true)) return LibraryFailed(Progress, log, context, "the main header does not read");
  // Small tiles keep the library's threads waiting on one another far
  // longer than they decode (64-pixel tiles: seven times the time of one
  // thread, most of it in the system): such a file decodes on one thread.
  if (TTileGrid grid; !ParamsOnly && TileGridOf(codec.get(), grid) && uint64_t{grid.Across} * grid.Down > 1 &&
                      uint64_t{grid.Width} * grid.Height < kThreadedTileArea && !open(false))
    return LibraryFailed(Progress, log, context, "the main header does not read");
  // What the header read logged did not stop it; a later failure brings
  // its own messages.
  log.Errors.clear();

  // The file's colour box names the space, by number or by profile; the
  // library sets the number's space only while decoding, a profile's never.
  const OPJ_COLOR_SPACE boxSpace = SpaceOfColour(colour);
  if (format == OPJ_CODEC_JP2 && (image->color_space == OPJ_CLRSPC_UNSPECIFIED || colour.Method == 2))
    image->color_space = boxSpace;
  TSpace space;
  if (!SpaceOf(*image, space)) return Refuse(Progress, blfkNotSupported, "this colour space");
  if (image->x1 <= image->x0 || image->y1 <= image->y0 || image->x1 - image->x0 > INT32_MAX ||
      image->y1 - image->y0 > INT32_MAX)
    return Refuse(Progress, blfkDamaged, "an empty or oversized image area");
  const bool bare = format == OPJ_CODEC_J2K;
  TAlpha alpha = AlphaOf(colour, image->numcomps, space, bare);
  if (!PrecisionsUsable(*image, UsedComponents(*image, space, alpha) + (alpha.Present ? 1 : 0)))
    return Refuse(Progress, blfkNotSupported, "these sample precisions");
  // What the header shows the load would refuse is refused here already,
  // so that a header read never describes a file that cannot load.
  if (LayoutOf(*image, space, alpha) == TLayout::None)
    return Refuse(Progress, blfkNotSupported, "this combination of components");
  SetParams(*image, space, alpha, IOParams);
  if (colour.Method == 2 && !colour.ICC.empty())
    IOParams.InputICCProfile()->LoadFromBuffer(colour.ICC.data(), static_cast<int32_t>(colour.ICC.size()));
  if (ParamsOnly) return true;
  if (Bitmap == nullptr) return false;
  if (PlaneBytes(*image) > J2KPlaneByteCap())
    return Refuse(Progress, blfkTooLarge, "the decoded planes exceed the memory budget");
  // A header only claims a size: the stream must be able to back it.
  if (!ImageSizeBacked(IOParams.Width(), IOParams.Height(),
                       FormatFor(*Bitmap, space, LayoutOf(*image, space, alpha), IOParams.BitsPerSample(),
                                 IOParams.NativePixelFormat()),
                       context.Length, kJ2KMaxExpansion)) {
    FailBeyondBudget(Progress, IOParams.Width(), IOParams.Height());
    return false;
  }

  // A profile of the colour box goes with the picture.
  auto AssignProfile = [&] {
    if (const TBLICC* icc = IOParams.InputICCProfileIfAssigned(); colour.Method == 2 && icc != nullptr)
      Bitmap->ColorProfile()->Assign(icc);
    return true;
  };
  switch (ReadTiles(codec.get(), stream.get(), *image, colour, space, LayoutOf(*image, space, alpha), alpha, log,
                    context, *Bitmap, IOParams, Progress)) {
    case TTiledResult::Done: return AssignProfile();
    case TTiledResult::Failed: return LibraryFailed(Progress, log, context, "a tile does not decode");
    case TTiledResult::NotTaken: break;
  }

  // The bitmap is made only after the decode: the fill hands the plane
  // rows back as it reads them, so the picture grows while the planes
  // shrink and the load holds little more than the library itself.

  // Strict decoding: a code stream cut short is an error, never a picture
  // with grey holes.
  // The library's answer decides, not its messages: it reports some
  // oddities it decodes past (a colour transform flagged for one
  // component) as errors.
  const bool decoded = opj_decode(codec.get(), stream.get(), image.get()) &&
                       opj_end_decompress(codec.get(), stream.get());
  if (!decoded || context.Failed) return LibraryFailed(Progress, log, context, "the code stream does not decode whole");
  if (TTileGrid grid; TileGridOf(codec.get(), grid)) {
    const TTilePresence tiles =
        TilesInStream(Stream, context.Start, context.Length, bare, uint64_t{grid.Across} * grid.Down);
    if (tiles.FirstMissing >= 0) {
      const std::string tile = "tile " + std::to_string(tiles.FirstMissing);
      if (tiles.EndedEarly) {
        FailCutShort(Progress, "code stream, before " + tile);
      } else {
        Fail(Progress, blfkDamaged, "the code stream lacks " + tile);
      }
      return false;
    }
  } else {
    return Refuse(Progress, blfkDamaged, "the code stream has no tile grid");
  }

  // A palette or channel definitions may have changed the components; a
  // profile leaves the space unnamed.
  if (format == OPJ_CODEC_JP2 && colour.Method == 2) image->color_space = boxSpace;
  if (image->numcomps == 0 || !SpaceOf(*image, space)) return false;
  alpha = AlphaOf(colour, image->numcomps, space, bare);
  if (alpha.Declared && image->comps[image->numcomps - 1].alpha != alpha.Typ) alpha = {};
  const TLayout layout = LayoutOf(*image, space, alpha);
  const uint32_t used = UsedComponents(*image, space, alpha);
  if (layout == TLayout::None || !PrecisionsUsable(*image, used + (alpha.Present ? 1 : 0))) return false;
  SetParams(*image, space, alpha, IOParams);

  const int32_t width = IOParams.Width(), height = IOParams.Height();
  TFill fill;
  fill.Layout = layout;
  for (uint32_t c = 0; c < used; ++c)
    if (!fill.Planes[c].Prepare(*image, image->comps[c], width, height)) return false;
  TPlane alphaPlane;
  if (alpha.Present) {
    if (!alphaPlane.Prepare(*image, image->comps[image->numcomps - 1], width, height)) return false;
    fill.Alpha = &alphaPlane;
    fill.Premultiplied = alpha.Premultiplied;
  }

  fill.Format = FormatFor(*Bitmap, space, layout, IOParams.BitsPerSample(), IOParams.NativePixelFormat());
  // An alpha channel left from an earlier image would survive the
  // allocation; this one brings its own or none.
  if (Bitmap->AlphaChannelOpt() != nullptr) Bitmap->RemoveAlphaChannel(false, 0);
  if (!Bitmap->Allocate(width, height, fill.Format, blNoFill, 255)) {
    FailNoMemory(Progress, width, height);
    return false;
  }

  if (!FillBitmap(*Bitmap, fill, Progress)) return false;
  return AssignProfile();
}

}  // namespace

void NativeJ2KReadStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                         bool ParamsOnly) {
  bool ok = false;
  try {
    ok = Read(Stream, Bitmap, IOParams, Progress, ParamsOnly);
  } catch (const std::exception& e) {
    // Nothing leaves the native read: a failed allocation or a stream
    // error is a failed read.
    FailByException(Progress, e);
    ok = false;
  } catch (...) {
    ok = false;
  }
  if (!ok) Fail(Progress, blfkDamaged, "the JPEG 2000 data does not decode");
}

}  // namespace bl
