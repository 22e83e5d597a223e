// Photoshop document writer (PSD, or PSB for large documents): the merged
// image PackBits-coded, the usual resources and, when a layer list is
// given, the layers with their transparency and user masks.
//
// Every length is filled in by seeking back to its place, and measured from
// stream positions: the target may already hold older bytes past what we
// write, so its size says nothing.
#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/icc.h"
#include "bitmap/resample.h"
#include "formats/codecs/jpeg.h"
#include "formats/raster/psd.h"
#include "formats/raster/psd_internal.h"
#include "foundation/bit_helpers.h"
#include "foundation/probe_io.h"
#include "foundation/progress.h"
#include "layers/layers.h"
#include "params/buffered_streams.h"
#include "params/exif_block.h"
#include "params/image_params.h"
#include "params/metadata.h"
#include "platform/rtl/unicode.h"

namespace bl {

namespace {

constexpr char kWriterName[] = "Pelmora 14.2.1 Beta";
constexpr char kReaderName[] = "Pelmora 14.2.1 Beta 2025";

// ---- Big-endian output

void PutBE16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void PutBE32(uint8_t* p, uint32_t v) {
  PutBE16(p, v >> 16);
  PutBE16(p + 2, v);
}
void PutBE64(uint8_t* p, uint64_t v) {
  PutBE32(p, static_cast<uint32_t>(v >> 32));
  PutBE32(p + 4, static_cast<uint32_t>(v));
}

void WriteU8(vcl::TStream& S, uint8_t v) { S.WriteBuffer(&v, 1); }
void WriteBE16(vcl::TStream& S, uint32_t v) {
  uint8_t b[2];
  PutBE16(b, v);
  S.WriteBuffer(b, 2);
}
void WriteBE32(vcl::TStream& S, uint32_t v) {
  uint8_t b[4];
  PutBE32(b, v);
  S.WriteBuffer(b, 4);
}
void WriteBE64(vcl::TStream& S, uint64_t v) {
  uint8_t b[8];
  PutBE64(b, v);
  S.WriteBuffer(b, 8);
}
void WriteBytes(vcl::TStream& S, const void* Data, size_t Count) {
  if (Count > 0) S.WriteBuffer(Data, static_cast<int64_t>(Count));
}

// A length field to fill in later: 4 bytes, or 8 where the large format
// asks for 64 bits.
struct TLengthSlot {
  int64_t Position = 0;
  bool Wide = false;
};

TLengthSlot ReserveLength(vcl::TStream& S, bool Wide) {
  TLengthSlot slot{S.Position(), Wide};
  if (Wide)
    WriteBE64(S, 0);
  else
    WriteBE32(S, 0);
  return slot;
}

// Writes Value into Slot and comes back to where the stream was. A value a
// 32-bit field cannot hold is a document too large for the format.
bool FillLength(vcl::TStream& S, const TLengthSlot& Slot, uint64_t Value) {
  if (!Slot.Wide && Value > std::numeric_limits<uint32_t>::max()) return false;
  const int64_t back = S.Position();
  S.SetPosition(Slot.Position);
  if (Slot.Wide)
    WriteBE64(S, Value);
  else
    WriteBE32(S, static_cast<uint32_t>(Value));
  S.SetPosition(back);
  return true;
}

// The section that starts with Slot ends here: its length counts what
// follows the field.
bool CloseSection(vcl::TStream& S, const TLengthSlot& Slot) {
  const int64_t end = S.Position();
  return FillLength(S, Slot, static_cast<uint64_t>(end - Slot.Position - (Slot.Wide ? 8 : 4)));
}

// ---- PackBits

// One row: runs of 4 to 128 equal bytes as a repeat (header 257 - run),
// everything else in literals of at most 128 bytes (header k - 1). Shorter
// runs stay inside literals, where they cost nothing extra. Out must hold
// Count + Count / 128 + 1 bytes.
size_t PackBitsRow(const uint8_t* Row, size_t Count, uint8_t* Out) {
  uint8_t* o = Out;
  size_t literalStart = 0, literalLength = 0;
  auto emitLiteral = [&] {
    if (literalLength == 0) return;
    *o++ = static_cast<uint8_t>(literalLength - 1);
    std::memcpy(o, Row + literalStart, literalLength);
    o += literalLength;
    literalLength = 0;
  };
  size_t i = 0;
  while (i < Count) {
    size_t run = 1;
    while (run < 128 && i + run < Count && Row[i + run] == Row[i]) ++run;
    if (run >= 4) {
      emitLiteral();
      *o++ = static_cast<uint8_t>(257 - run);
      *o++ = Row[i];
      i += run;
      continue;
    }
    if (literalLength == 128) emitLiteral();
    if (literalLength == 0) literalStart = i;
    ++literalLength;
    ++i;
  }
  emitLiteral();
  return static_cast<size_t>(o - Out);
}

size_t PackBitsBound(size_t Count) { return Count + Count / 128 + 1; }

// ---- Document format

struct TDocFormat {
  int32_t Mode = 0;
  int32_t Depth = 0;
  int32_t Channels = 0;
};

bool DocFormatOf(TBLPixelFormat Format, TDocFormat& Doc) {
  switch (Format) {
    case bl1g: Doc = {0, 1, 1}; return true;
    case bl8p: Doc = {2, 8, 1}; return true;
    case bl8g: Doc = {1, 8, 1}; return true;
    case bl16g: Doc = {1, 16, 1}; return true;
    case bl24RGB: Doc = {3, 8, 3}; return true;
    case blCMYK: Doc = {4, 8, 4}; return true;
    case bl48RGB: Doc = {3, 16, 3}; return true;
    case blCIELab: Doc = {9, 8, 3}; return true;
    case bl32RGB: Doc = {3, 8, 4}; return true;
    default: return false;
  }
}

// The pixel format the layers of a document take.
TBLPixelFormat LayerFormatOf(const TDocFormat& Doc) {
  switch (Doc.Mode) {
    case 0: return bl1g;
    case 1: return Doc.Depth == 16 ? bl16g : bl8g;
    case 2: return bl8p;
    case 4: return blCMYK;
    case 9: return blCIELab;
    default: return Doc.Depth == 16 ? bl48RGB : bl24RGB;
  }
}

// ---- Rows of one channel

enum TChannelKind : uint8_t { ckColour, ckAlpha, ckMask, ckWhite };

struct TChannelSource {
  TBLBitmap* Bitmap = nullptr;  // the layer or merged bitmap (the mask for ckMask)
  TChannelKind Kind = ckColour;
  int32_t Channel = 0;          // colour channel index
  uint8_t WhiteIndex = 0;       // ckWhite in an indexed document
  bool OnWhite = false;         // ckColour blended onto white by the bitmap's alpha
};

// Blends a colour row as the file stores it onto white by Alpha (8 bits),
// as readers expect of a transparent merged image. No sum ends in exactly
// a half (255 and 65535 are odd), so adding half the divisor rounds.
void BlendRowOntoWhite(uint8_t* Out, const uint8_t* Alpha, int32_t Width, int32_t Depth) {
  if (Depth == 16) {
    for (int32_t x = 0; x < Width; ++x) {
      const uint64_t a = Alpha[x] * 257u, c = GetBE16(Out + 2 * x);
      PutBE16(Out + 2 * x, static_cast<uint32_t>((c * a + 65535 * (65535 - a) + 32767) / 65535));
    }
    return;
  }
  for (int32_t x = 0; x < Width; ++x) {
    const uint32_t a = Alpha[x];
    Out[x] = static_cast<uint8_t>((Out[x] * a + 255 * (255 - a) + 127) / 255);
  }
}

// Bytes per row of a channel at the document's depth.
int64_t ChannelRowBytes(int32_t Width, int32_t Depth) { return BitmapRowLength(Width, Depth, 8); }

// One row of the bitmap's own values, into Out (ChannelRowBytes long).
void PlainChannelRow(const TChannelSource& Src, const TDocFormat& Doc, int32_t Width, int32_t Row, uint8_t* Out) {
  const size_t n = static_cast<size_t>(Width);
  const int64_t rowBytes = ChannelRowBytes(Width, Doc.Depth);
  if (Src.Kind == ckWhite) {
    // The file's bit 1 is black; Lab's a and b sit at 128; an indexed
    // white is the palette's nearest entry; CMYK as we keep it (inverted
    // like the file) is 255 for no ink.
    uint8_t v = 255;
    if (Doc.Mode == 0) v = 0;
    else if (Doc.Mode == 2) v = Src.WhiteIndex;
    else if (Doc.Mode == 9 && Src.Channel > 0) v = 128;
    std::memset(Out, v, static_cast<size_t>(rowBytes));
    return;
  }
  if (Src.Kind == ckAlpha || Src.Kind == ckMask) {
    TBLBitmap* grey = Src.Kind == ckAlpha ? Src.Bitmap->AlphaChannelOpt() : Src.Bitmap;
    const auto* p = static_cast<const uint8_t*>(grey->GetScanline(Row));
    // Masks, like transparency, take the document's depth.
    if (Doc.Depth == 16) {
      for (size_t x = 0; x < n; ++x) PutBE16(Out + 2 * x, p[x] * 257u);
    } else {
      std::memcpy(Out, p, n);
    }
    return;
  }
  TBLBitmap& bmp = *Src.Bitmap;
  const auto* p = static_cast<const uint8_t*>(bmp.GetScanline(Row));
  const int32_t c = Src.Channel;
  switch (bmp.PixelFormat()) {
    case bl1g:
      for (int64_t i = 0; i < rowBytes; ++i) Out[i] = static_cast<uint8_t>(~p[i]);
      return;
    case bl16g:
    case bl48RGB: {
      const size_t step = bmp.PixelFormat() == bl16g ? 1 : 3;
      const auto* s = reinterpret_cast<const uint16_t*>(p);
      for (size_t x = 0; x < n; ++x) PutBE16(Out + 2 * x, s[x * step + static_cast<size_t>(c)]);
      return;
    }
    default: break;
  }
  size_t step = 1, offset = static_cast<size_t>(c);
  uint8_t flip = 0;
  switch (bmp.PixelFormat()) {
    case bl24RGB: step = 3; offset = static_cast<size_t>(2 - c); break;
    case bl32RGB: step = 4; offset = c < 3 ? static_cast<size_t>(2 - c) : 3; break;
    case blCMYK: step = 4; break;
    // Lab's a and b are signed here and unsigned (offset by 128) in files.
    case blCIELab: step = 3; flip = c > 0 ? 0x80 : 0; break;
    default: break;
  }
  for (size_t x = 0; x < n; ++x) Out[x] = static_cast<uint8_t>(p[x * step + offset] ^ flip);
}

// One row as the file stores it, into Out (ChannelRowBytes long).
void ChannelRow(const TChannelSource& Src, const TDocFormat& Doc, int32_t Width, int32_t Row, uint8_t* Out) {
  PlainChannelRow(Src, Doc, Width, Row, Out);
  if (Src.OnWhite && Src.Kind == ckColour)
    BlendRowOntoWhite(Out, static_cast<const uint8_t*>(Src.Bitmap->AlphaChannelOpt()->GetScanline(Row)), Width,
                      Doc.Depth);
}

// ---- Writing state

struct TWriter {
  vcl::TStream& S;
  TIOParams& Params;
  TProgressRec& Progress;
  TDocFormat Doc;
  bool Large = false;
  // The merged image is blended onto white and followed by its alpha, which
  // the negative layer count marks as its transparency.
  bool MergedAlpha = false;
  bool Failed = false;
  int32_t LastPercent = -1;

  std::vector<uint8_t> Raw, Packed;

  TWriter(vcl::TStream& Stream, TIOParams& IOParams, TProgressRec& Prog)
      : S(Stream), Params(IOParams), Progress(Prog) {}

  // Reports Percent; false when the caller asked to stop.
  bool Report(int32_t Percent) { return DoProgressIfChanged(Progress, Percent, LastPercent); }

  void Fill(const TLengthSlot& Slot, uint64_t Value) {
    if (!FillLength(S, Slot, Value)) Failed = true;
  }
  void Close(const TLengthSlot& Slot) {
    if (!CloseSection(S, Slot)) Failed = true;
  }

  // Encodes Rows rows of Src, one after the other, storing each packed
  // length in Counts.
  void WriteRows(const TChannelSource& Src, int32_t Width, int32_t Rows, uint32_t* Counts) {
    const size_t rowBytes = static_cast<size_t>(ChannelRowBytes(Width, Doc.Depth));
    Raw.resize(rowBytes);
    Packed.resize(PackBitsBound(rowBytes));
    // Rows of one value pack the same every time.
    size_t whiteLength = 0;
    for (int32_t y = 0; y < Rows; ++y) {
      size_t length;
      if (Src.Kind == ckWhite && y > 0) {
        length = whiteLength;
      } else {
        ChannelRow(Src, Doc, Width, y, Raw.data());
        length = PackBitsRow(Raw.data(), rowBytes, Packed.data());
        whiteLength = length;
      }
      WriteBytes(S, Packed.data(), length);
      // A PSD keeps row counts in 16 bits (a layer may be wider than the
      // document, whose rows were checked before writing).
      if (!Large && length > 65535) Failed = true;
      Counts[y] = static_cast<uint32_t>(length);
    }
  }

  void WriteCountTable(const uint32_t* Counts, size_t N) {
    const size_t entry = Large ? 4 : 2;
    std::vector<uint8_t> table(N * entry);
    for (size_t i = 0; i < N; ++i) {
      if (Large)
        PutBE32(table.data() + i * 4, Counts[i]);
      else
        PutBE16(table.data() + i * 2, Counts[i]);
    }
    WriteBytes(S, table.data(), table.size());
  }

  // Compression code, the row table (reserved, filled in afterwards) and
  // the packed rows of one layer channel.
  void WriteLayerChannel(const TChannelSource& Src, int32_t Width, int32_t Height) {
    WriteBE16(S, 1);
    const int64_t tablePos = S.Position();
    const size_t rows = static_cast<size_t>(std::max(Height, 0));
    std::vector<uint32_t> counts(rows, 0);
    WriteCountTable(counts.data(), rows);
    WriteRows(Src, Width, Height, counts.data());
    const int64_t back = S.Position();
    S.SetPosition(tablePos);
    WriteCountTable(counts.data(), rows);
    S.SetPosition(back);
  }
};

// ---- Image resources

void BeginResource(vcl::TStream& S, int64_t DocStart, uint16_t Id, size_t Size) {
  // The padding of the block before (their data is not padded).
  if ((S.Position() - DocStart) & 1) WriteU8(S, 0);
  uint8_t h[12] = {'8', 'B', 'I', 'M'};
  PutBE16(h + 4, Id);
  // h[6], h[7]: an empty name, padded.
  PutBE32(h + 8, static_cast<uint32_t>(Size));
  WriteBytes(S, h, 12);
}

void WriteResource(vcl::TStream& S, int64_t DocStart, uint16_t Id, const void* Data, size_t Size) {
  BeginResource(S, DocStart, Id, Size);
  WriteBytes(S, Data, Size);
}

void AppendUnicodeName(std::vector<uint8_t>& Out, const char* Name) {
  const std::vector<uint8_t> units = vcl::Utf8ToUtf16BEBytes(Name);
  uint8_t n[4];
  PutBE32(n, static_cast<uint32_t>(units.size() / 2));
  Out.insert(Out.end(), n, n + 4);
  Out.insert(Out.end(), units.begin(), units.end());
}

// The one palette index that every fully transparent pixel of an indexed
// bitmap has, and that no other pixel uses; -1 when there is none. Only
// then does a transparent index keep the picture as it is on reload.
int32_t TransparentIndexOf(TBLBitmap& Bitmap) {
  TBLBitmap* alpha = Bitmap.AlphaChannelOpt();
  if (alpha == nullptr || Bitmap.PixelFormat() != bl8p) return -1;
  int32_t index = -1;
  bool visible[256] = {};
  for (int32_t y = 0; y < Bitmap.Height(); ++y) {
    const auto* p = static_cast<const uint8_t*>(Bitmap.GetScanline(y));
    const auto* a = static_cast<const uint8_t*>(alpha->GetScanline(y));
    for (int32_t x = 0; x < Bitmap.Width(); ++x) {
      if (a[x] == 0) {
        if (index >= 0 && index != p[x]) return -1;
        index = p[x];
      } else {
        visible[p[x]] = true;
      }
    }
  }
  return index >= 0 && !visible[index] ? index : -1;
}

std::vector<uint8_t> ThumbnailResource(TBLBitmap& Thumb) {
  vcl::TMemoryStream jpeg;
  TIOParams fresh;
  bool aborting = false;
  TProgressRec silent;
  InitSilentProgressRec(aborting, true, silent);
  WriteJPEGStream(jpeg, &Thumb, fresh, silent);
  if (aborting || jpeg.Size() <= 0) return {};
  const uint32_t w = static_cast<uint32_t>(Thumb.Width()), h = static_cast<uint32_t>(Thumb.Height());
  std::vector<uint8_t> out(28);
  PutBE32(out.data(), 1);
  PutBE32(out.data() + 4, w);
  PutBE32(out.data() + 8, h);
  PutBE32(out.data() + 12, w * 3);
  PutBE32(out.data() + 16, w * h * 3);
  PutBE32(out.data() + 20, static_cast<uint32_t>(jpeg.Size()));
  PutBE16(out.data() + 24, 24);
  PutBE16(out.data() + 26, 1);
  const auto* p = static_cast<const uint8_t*>(jpeg.Memory());
  out.insert(out.end(), p, p + jpeg.Size());
  return out;
}

void WriteResources(TWriter& W, int64_t DocStart, TBLBitmap& Bitmap) {
  vcl::TStream& S = W.S;
  TIOParams& P = W.Params;
  const TLengthSlot section = ReserveLength(S, false);

  uint8_t res[16] = {};
  auto fixed = [](int32_t Dpi) {
    const int64_t v = std::clamp<int64_t>(Dpi, 0, 32767);
    return static_cast<uint32_t>(v * 65536);
  };
  PutBE32(res, fixed(P.DpiX()));
  PutBE16(res + 4, 1);
  PutBE16(res + 6, 1);
  PutBE32(res + 8, fixed(P.DpiY()));
  PutBE16(res + 12, 1);
  PutBE16(res + 14, 1);
  WriteResource(S, DocStart, 1005, res, 16);

  if (const int32_t index = TransparentIndexOf(Bitmap); index >= 0) {
    uint8_t t[2];
    PutBE16(t, static_cast<uint32_t>(index));
    WriteResource(S, DocStart, 1047, t, 2);
  }

  if (const TBLIPTCInfoList* iptc = P.IPTC_Info(); iptc != nullptr) {
    const std::vector<uint8_t> data = iptc->SaveToStandardBuffer(false);
    if (!data.empty()) WriteResource(S, DocStart, 1028, data.data(), data.size());
  }

  if (const TBLICC* icc = P.InputICCProfileIfAssigned(); icc != nullptr && icc->RawLength() > 0)
    WriteResource(S, DocStart, 1039, icc->Raw(), static_cast<size_t>(icc->RawLength()));

  if (TBLBitmap* thumb = P.EXIF_Bitmap(); thumb != nullptr && !thumb->IsEmpty()) {
    const std::vector<uint8_t> data = ThumbnailResource(*thumb);
    if (!data.empty()) WriteResource(S, DocStart, 1036, data.data(), data.size());
  }

  std::vector<uint8_t> version = {0, 0, 0, 1, static_cast<uint8_t>(P.PSD_HasMergedImage() ? 1 : 0)};
  AppendUnicodeName(version, kWriterName);
  AppendUnicodeName(version, kReaderName);
  version.insert(version.end(), {0, 0, 0, 1});
  WriteResource(S, DocStart, 1057, version.data(), version.size());

  if (!P.XMP_Info().empty()) WriteResource(S, DocStart, 1060, P.XMP_Info().data(), P.XMP_Info().size());

  if (P.EXIF_HasEXIFData()) {
    const std::vector<uint8_t> exif = BuildEXIFBlock(P, false);
    if (!exif.empty()) WriteResource(S, DocStart, 1058, exif.data(), exif.size());
  }

  if ((S.Position() - DocStart) & 1) WriteU8(S, 0);
  W.Close(section);
}

// ---- Layers

// A layer as it is written: the (aligned) image layer and the mask that
// follows it, if any.
struct TLayerEntry {
  layers::TBLImageLayer* Layer = nullptr;
  layers::TBLImageLayer* Mask = nullptr;
  TLayerEntry() = default;
};

// Nearest palette entry, exact colours looked up once.
class TPaletteMatcher {
public:
  explicit TPaletteMatcher(TBLBitmap& Doc) {
    for (int32_t i = 0; i < 256; ++i) fPalette[i] = Doc.GetPalette(i);
  }
  uint8_t Match(TRGB c) {
    const uint32_t key = (uint32_t(c.r) << 16) | (uint32_t(c.g) << 8) | c.b;
    if (auto it = fCache.find(key); it != fCache.end()) return it->second;
    int32_t best = 0, bestDistance = std::numeric_limits<int32_t>::max();
    for (int32_t i = 0; i < 256 && bestDistance > 0; ++i) {
      const int32_t dr = c.r - fPalette[i].r, dg = c.g - fPalette[i].g, db = c.b - fPalette[i].b;
      const int32_t d = dr * dr + dg * dg + db * db;
      if (d < bestDistance) {
        bestDistance = d;
        best = i;
      }
    }
    fCache.emplace(key, static_cast<uint8_t>(best));
    return static_cast<uint8_t>(best);
  }

private:
  TRGB fPalette[256];
  std::map<uint32_t, uint8_t> fCache;
};

bool SamePalette(TBLBitmap& A, TBLBitmap& B) {
  for (int32_t i = 0; i < 256; ++i) {
    const TRGB a = A.GetPalette(i), b = B.GetPalette(i);
    if (a.r != b.r || a.g != b.g || a.b != b.b) return false;
  }
  return true;
}

// Indices of an indexed document mean its own palette's colours: a layer
// takes that palette, each pixel the nearest of its entries.
void ToDocumentPalette(TBLBitmap& Layer, TBLBitmap& Doc) {
  if (Layer.PixelFormat() == bl8p && SamePalette(Layer, Doc)) return;
  std::unique_ptr<TBLBitmap> alpha;
  if (Layer.AlphaChannelOpt() != nullptr) alpha = Layer.DetachAlphaChannel(false);
  Layer.SetPixelFormat(bl24RGB);
  TBLBitmap indexed(Layer.Width(), Layer.Height(), bl8p, blNoFill, 255);
  for (int32_t i = 0; i < 256; ++i) indexed.SetPalette(i, Doc.GetPalette(i));
  TPaletteMatcher matcher(Doc);
  for (int32_t y = 0; y < Layer.Height(); ++y) {
    const auto* s = static_cast<const TRGB*>(Layer.GetScanline(y));
    auto* d = static_cast<uint8_t*>(indexed.GetScanline(y));
    for (int32_t x = 0; x < Layer.Width(); ++x) d[x] = matcher.Match(s[x]);
  }
  Layer.Assign(&indexed);
  if (alpha != nullptr) Layer.ReplaceAlphaChannel(std::move(alpha));
}

void ResampleToLayerSize(layers::TBLImageLayer& Layer) {
  TBLBitmap& bmp = Layer.Bitmap();
  const int32_t w = Layer.Width(), h = Layer.Height();
  if (bmp.IsEmpty() || w < 1 || h < 1 || (bmp.Width() == w && bmp.Height() == h)) return;
  ResampleBitmapInPlace(&bmp, Layer.UseResampleFilter() ? Layer.ResampleFilter() : rfNone, w, h, nullptr,
                        TBLProgressEvent());
}

// Brings a layer to the document: its format (masks are grey), the layer's
// size, and an alpha channel.
void AlignLayer(layers::TBLImageLayer& Layer, const TDocFormat& Doc, TBLBitmap& DocBitmap) {
  TBLBitmap& bmp = Layer.Bitmap();
  if (bmp.IsEmpty()) return;
  const TBLPixelFormat target = Layer.IsMask() ? bl8g : LayerFormatOf(Doc);
  auto convert = [&] {
    if (target == bl8p)
      ToDocumentPalette(bmp, DocBitmap);
    else if (bmp.PixelFormat() != target)
      bmp.SetPixelFormat(target);
  };
  convert();
  ResampleToLayerSize(Layer);
  // Filtered resampling may leave another format behind.
  convert();
  if (!Layer.IsMask()) bmp.AlphaChannel();
}

// The rectangle edges of a layer; false when they leave 32 bits.
bool LayerRect(const layers::TBLLayer& L, const TBLBitmap& Bmp, int32_t Edges[4]) {
  const int64_t top = L.PosY(), left = L.PosX(), bottom = top + Bmp.Height(), right = left + Bmp.Width();
  if (bottom > std::numeric_limits<int32_t>::max() || right > std::numeric_limits<int32_t>::max()) return false;
  Edges[0] = static_cast<int32_t>(top);
  Edges[1] = static_cast<int32_t>(left);
  Edges[2] = static_cast<int32_t>(bottom);
  Edges[3] = static_cast<int32_t>(right);
  return true;
}

struct TChannelPlan {
  int16_t Id;
  TChannelSource Source;
  int32_t Width, Height;
  TLengthSlot Length;
};

// The layers as they will be written, aligned, and the image layers drawn
// for kinds that are not pixels (freed after writing).
struct TPreparedLayers {
  std::vector<TLayerEntry> Entries;
  std::vector<std::unique_ptr<layers::TBLImageLayer>> Temporaries;
};

void PrepareLayers(layers::TBLLayerList& List, const TDocFormat& Doc, TBLBitmap& DocBitmap, TPreparedLayers& Out) {
  // A kind that cannot draw itself is left out, with its mask.
  auto imageOf = [&](int32_t Index) -> layers::TBLImageLayer* {
    if (layers::TBLImageLayer* image = List.ImageLayer(Index)) return image;
    std::unique_ptr<layers::TBLImageLayer> drawn = List.Items(Index).RasterizeToImageLayer();
    if (drawn == nullptr) return nullptr;
    Out.Temporaries.push_back(std::move(drawn));
    return Out.Temporaries.back().get();
  };
  for (int32_t i = 0; i < List.Count(); ++i) {
    if (List.Items(i).IsMask()) continue;
    TLayerEntry e;
    e.Layer = imageOf(i);
    if (e.Layer == nullptr) continue;
    if (i + 1 < List.Count() && List.Items(i + 1).IsMask()) e.Mask = imageOf(i + 1);
    AlignLayer(*e.Layer, Doc, DocBitmap);
    if (e.Mask != nullptr) AlignLayer(*e.Mask, Doc, DocBitmap);
    int32_t edges[4];
    // Nothing to show, or a place no file can hold.
    if (e.Layer->Bitmap().IsEmpty() || !LayerRect(*e.Layer, e.Layer->Bitmap(), edges)) continue;
    if (e.Mask != nullptr && (e.Mask->Bitmap().IsEmpty() || !LayerRect(*e.Mask, e.Mask->Bitmap(), edges)))
      e.Mask = nullptr;
    Out.Entries.push_back(e);
  }
}

// The layer and mask section: empty without a list; bitmap-mode documents
// write an empty layer information.
void WriteLayers(TWriter& W, bool HasList, const std::vector<TLayerEntry>& entries) {
  vcl::TStream& S = W.S;
  const TLengthSlot section = ReserveLength(S, W.Large);
  if (!HasList) return;

  const TLengthSlot info = ReserveLength(S, W.Large);
  if (W.Doc.Mode != 0) {
    const auto count = static_cast<int16_t>(entries.size());
    WriteBE16(S, static_cast<uint16_t>(W.MergedAlpha ? -count : count));
    std::vector<std::vector<TChannelPlan>> plans(entries.size());
    for (size_t k = 0; k < entries.size(); ++k) {
      layers::TBLImageLayer& layer = *entries[k].Layer;
      TBLBitmap& bmp = layer.Bitmap();
      int32_t edges[4];
      LayerRect(layer, bmp, edges);
      uint8_t rect[16];
      for (int i = 0; i < 4; ++i) PutBE32(rect + 4 * i, static_cast<uint32_t>(edges[i]));
      WriteBytes(S, rect, 16);

      std::vector<TChannelPlan>& plan = plans[k];
      const int32_t w = bmp.Width(), h = bmp.Height();
      if (bmp.AlphaChannelOpt() != nullptr) plan.push_back({-1, {&bmp, ckAlpha, 0, 0}, w, h, {}});
      const int32_t colours = W.Doc.Mode == 3 ? 3 : (W.Doc.Mode == 4 ? 4 : (W.Doc.Mode == 9 ? 3 : 1));
      for (int32_t c = 0; c < colours; ++c) plan.push_back({int16_t(c), {&bmp, ckColour, c, 0}, w, h, {}});
      if (entries[k].Mask != nullptr) {
        TBLBitmap& m = entries[k].Mask->Bitmap();
        plan.push_back({-2, {&m, ckMask, 0, 0}, m.Width(), m.Height(), {}});
      }
      WriteBE16(S, static_cast<uint32_t>(plan.size()));
      for (TChannelPlan& c : plan) {
        WriteBE16(S, static_cast<uint16_t>(c.Id));
        c.Length = ReserveLength(S, W.Large);
      }

      uint8_t blend[12] = {'8', 'B', 'I', 'M'};
      std::memcpy(blend + 4, PSDOperationToBlendKey(layer.Operation()), 4);
      blend[8] = static_cast<uint8_t>(static_cast<int32_t>(layer.Opacity() * 255));
      // Clipping 1 would tie the layer to the one below in other readers.
      blend[9] = 0;
      blend[10] = layer.Visible() ? 0 : 2;
      blend[11] = 0;
      WriteBytes(S, blend, 12);

      const TLengthSlot extra = ReserveLength(S, false);
      const int64_t extraStart = S.Position();
      if (entries[k].Mask != nullptr) {
        layers::TBLImageLayer& mask = *entries[k].Mask;
        uint8_t m[24] = {};
        PutBE32(m, 20);
        int32_t me[4];
        LayerRect(mask, mask.Bitmap(), me);
        for (int i = 0; i < 4; ++i) PutBE32(m + 4 + 4 * i, static_cast<uint32_t>(me[i]));
        // Outside its rectangle the mask leaves the layer as it is.
        m[20] = 255;
        WriteBytes(S, m, 24);
      } else {
        WriteBE32(S, 0);
      }
      WriteBE32(S, 0);  // blending ranges
      std::string name = vcl::Utf8ToAnsi(layer.Name());
      if (name.size() > 255) name.resize(255);
      WriteU8(S, static_cast<uint8_t>(name.size()));
      WriteBytes(S, name.data(), name.size());
      while ((S.Position() - extraStart) % 4 != 0) WriteU8(S, 1);
      W.Fill(extra, static_cast<uint64_t>(S.Position() - extraStart));
    }

    for (size_t k = 0; k < entries.size(); ++k) {
      for (TChannelPlan& c : plans[k]) {
        const int64_t start = S.Position();
        W.WriteLayerChannel(c.Source, c.Width, c.Height);
        W.Fill(c.Length, static_cast<uint64_t>(S.Position() - start));
      }
      if (!W.Report(static_cast<int32_t>((k + 1) * 100 / entries.size()))) {
        W.Failed = true;
        return;
      }
    }
    // The layer information keeps an even length.
    if ((S.Position() - info.Position) & 1) WriteU8(S, 0);
  }
  W.Close(info);
  WriteBE32(S, 0);  // global layer mask information
  W.Close(section);
}

// ---- Merged image

uint8_t NearestWhiteIndex(TBLBitmap& Bitmap) {
  int32_t best = 0, bestSum = -1;
  for (int32_t i = 0; i < 256; ++i) {
    const TRGB c = Bitmap.GetPalette(i);
    const int32_t sum = c.r + c.g + c.b;
    if (sum > bestSum) {
      bestSum = sum;
      best = i;
    }
  }
  return static_cast<uint8_t>(best);
}

void WriteMerged(TWriter& W, TBLBitmap& Bitmap, bool HasLayers) {
  vcl::TStream& S = W.S;
  const int32_t w = Bitmap.Width(), h = Bitmap.Height(), colours = W.Doc.Channels;
  const int32_t channels = colours + (W.MergedAlpha ? 1 : 0);
  const bool merged = W.Params.PSD_HasMergedImage();
  WriteBE16(S, 1);
  const int64_t tablePos = S.Position();
  const size_t rows = static_cast<size_t>(h);
  std::vector<uint32_t> counts(rows * static_cast<size_t>(channels), 0);
  W.WriteCountTable(counts.data(), counts.size());
  const uint8_t white = W.Doc.Mode == 2 ? NearestWhiteIndex(Bitmap) : 0;
  for (int32_t c = 0; c < channels; ++c) {
    TChannelSource src{&Bitmap, merged ? ckColour : ckWhite, c, white, W.MergedAlpha};
    if (c == colours) src = TChannelSource{&Bitmap, ckAlpha, 0, 0, false};
    W.WriteRows(src, w, h, counts.data() + static_cast<size_t>(c) * rows);
    if (HasLayers && !W.Report((c + 1) * 100 / channels)) {
      W.Failed = true;
      return;
    }
  }
  const int64_t back = S.Position();
  S.SetPosition(tablePos);
  W.WriteCountTable(counts.data(), counts.size());
  S.SetPosition(back);
}

}  // namespace

void WritePSDStream(vcl::TStream& Stream, TIOParams& IOParams, TProgressRec& Progress, layers::TBLLayerList* Layers,
                    TBLBitmap* Bitmap) {
  TDocFormat doc;
  if (Bitmap == nullptr || Bitmap->IsEmpty() || !DocFormatOf(Bitmap->PixelFormat(), doc)) {
    SetAborting(Progress);
    return;
  }
  const bool large = IOParams.PSD_LargeDocumentFormat();
  // A packed row must fit its 16-bit count in a PSD.
  const int64_t rowBytes = ChannelRowBytes(Bitmap->Width(), doc.Depth);
  if (!large && static_cast<int64_t>(PackBitsBound(static_cast<size_t>(rowBytes))) > 65535) {
    SetAborting(Progress);
    return;
  }
  const bool hasLayers = Layers != nullptr && !Layers->IsEmpty();
  if (!hasLayers) IOParams.SetPSD_HasMergedImage(true);
  // Bitmap-mode documents carry no layers.
  TPreparedLayers prepared;
  if (hasLayers && doc.Mode != 0) PrepareLayers(*Layers, doc, *Bitmap, prepared);
  // The count is a signed 16-bit field.
  if (prepared.Entries.size() > 32767) {
    SetAborting(Progress);
    return;
  }
  // Without a layer in the file only the merged image shows the picture.
  if (prepared.Entries.empty()) IOParams.SetPSD_HasMergedImage(true);
  // A grey or RGB picture with transparency keeps it in the merged image,
  // where readers show it; only a negative layer count can say so, so it
  // takes a layer.
  TBLBitmap* alpha = Bitmap->AlphaChannelOpt();
  const bool mergedAlpha = alpha != nullptr && alpha->Width() == Bitmap->Width() &&
                           alpha->Height() == Bitmap->Height() && alpha->PixelFormat() == bl8g &&
                           (doc.Mode == 1 || doc.Mode == 3) && Bitmap->PixelFormat() != bl32RGB &&
                           !prepared.Entries.empty() && IOParams.PSD_HasMergedImage();

  TBLBufferedWriteStream out(Stream, 1 << 16);
  TWriter w(out, IOParams, Progress);
  w.Doc = doc;
  w.Large = large;
  w.MergedAlpha = mergedAlpha;
  const int64_t docStart = out.Position();

  uint8_t header[26] = {'8', 'B', 'P', 'S'};
  PutBE16(header + 4, large ? 2 : 1);
  PutBE16(header + 12, static_cast<uint32_t>(doc.Channels + (mergedAlpha ? 1 : 0)));
  PutBE32(header + 14, static_cast<uint32_t>(Bitmap->Height()));
  PutBE32(header + 18, static_cast<uint32_t>(Bitmap->Width()));
  PutBE16(header + 22, static_cast<uint32_t>(doc.Depth));
  PutBE16(header + 24, static_cast<uint32_t>(doc.Mode));
  WriteBytes(out, header, 26);

  if (doc.Mode == 2) {
    WriteBE32(out, 768);
    uint8_t map[768];
    for (int32_t i = 0; i < 256; ++i) {
      const TRGB c = Bitmap->GetPalette(i);
      map[i] = c.r;
      map[256 + i] = c.g;
      map[512 + i] = c.b;
    }
    WriteBytes(out, map, 768);
  } else {
    WriteBE32(out, 0);
  }

  WriteResources(w, docStart, *Bitmap);
  WriteLayers(w, hasLayers, prepared.Entries);
  if (!w.Failed) WriteMerged(w, *Bitmap, hasLayers);
  out.Flush();
  if (w.Failed) SetAborting(Progress);
}

}  // namespace bl
