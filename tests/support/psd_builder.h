// A test-side writer of Photoshop documents (PSD, and PSB with version 2)
// with full control over every field: any header values, any colour-mode
// bytes, resource blocks with any signature, name and size, layer records
// with their channel entries and extra data, channel and merged image data
// raw, PackBits or given verbatim. Every recorded length can be replaced by
// a wrong one, and Build() names the offset of every section, record,
// channel, row and length field so that tests can cut or patch the output
// anywhere.
//
//   psdbuild::TDocument doc = psdbuild::Rgb8(4, 3, [](int x, int y, int c) { return uint8_t(x + y + c); });
//   doc.Layers.push_back(psdbuild::MakeLayer("top", 1, 1, 2, 2, 8, {0, 1, 2, -1}, Fn));
//   psdbuild::TBuilt built = doc.Build();  // built.Data, built.Offset("merged")
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <zlib.h>

namespace psdbuild {

using TBytes = std::vector<uint8_t>;

// Big-endian appends.
inline void PutBE(TBytes& Out, uint64_t Value, int Size) {
  for (int i = Size - 1; i >= 0; --i) Out.push_back(uint8_t(Value >> (8 * i)));
}
inline void PutU8(TBytes& Out, uint8_t V) { Out.push_back(V); }
inline void PutU16(TBytes& Out, uint16_t V) { PutBE(Out, V, 2); }
inline void PutU32(TBytes& Out, uint32_t V) { PutBE(Out, V, 4); }
inline void PutStr(TBytes& Out, const std::string& S) { Out.insert(Out.end(), S.begin(), S.end()); }
inline void PutBytes(TBytes& Out, const TBytes& B) { Out.insert(Out.end(), B.begin(), B.end()); }

// Overwrites Size bytes at Offset with Value, big-endian.
inline void PatchBE(TBytes& Data, size_t Offset, uint64_t Value, int Size) {
  for (int i = 0; i < Size && Offset + i < Data.size(); ++i) Data[Offset + i] = uint8_t(Value >> (8 * (Size - 1 - i)));
}

inline uint32_t FloatBits(float F) {
  uint32_t bits;
  std::memcpy(&bits, &F, 4);
  return bits;
}

// PackBits as the usual writers produce it: runs of 2 to 128 equal bytes
// (header 257 - n), literals of at most 128 (header n - 1).
inline TBytes PackBits(const uint8_t* Row, size_t Length) {
  TBytes out;
  size_t i = 0;
  while (i < Length) {
    size_t run = 1;
    while (i + run < Length && run < 128 && Row[i + run] == Row[i]) ++run;
    if (run >= 2) {
      out.push_back(uint8_t(257 - run));
      out.push_back(Row[i]);
      i += run;
      continue;
    }
    size_t lit = 1;
    while (i + lit < Length && lit < 128 && !(i + lit + 1 < Length && Row[i + lit] == Row[i + lit + 1])) ++lit;
    out.push_back(uint8_t(lit - 1));
    out.insert(out.end(), Row + i, Row + i + lit);
    i += lit;
  }
  return out;
}
inline TBytes PackBits(const TBytes& Row) { return PackBits(Row.data(), Row.size()); }

// One channel of a layer or of the merged image. Data holds the channel's
// rows unencoded, RowBytes each; the builder encodes them for compression 1
// and writes them as they are for 0. For codes 2 and 3 (ZIP) and anything
// else, Data is written verbatim. Body, when set, replaces everything after
// the compression code (row table included).
struct TChannel {
  int16_t Id = 0;
  uint16_t Compression = 0;
  TBytes Data;
  uint32_t RowBytes = 0;
  std::optional<TBytes> Body;
  // Replaces the row byte counts of compression 1 (the rows still hold
  // their true encoding).
  std::optional<std::vector<uint32_t>> RowCounts;
  // Replaces the encoded rows of compression 1, one entry per row (the
  // table then follows these unless RowCounts is set): hand-made PackBits.
  std::optional<std::vector<TBytes>> EncodedRows;
  // Replaces the data length of the channel entry in the layer record.
  std::optional<uint64_t> LengthOverride;
};

struct TResource {
  uint16_t Id = 0;
  TBytes Data;
  std::string Name;
  std::string Signature = "8BIM";
  // Replaces the data size field (the data written stays Data).
  std::optional<uint32_t> SizeOverride;
  // The zero byte after odd data.
  bool PadOdd = true;
};

struct TExtraBlock {
  std::string Signature = "8BIM";
  std::string Key;
  TBytes Data;
};

struct TLayer {
  int32_t Top = 0, Left = 0, Bottom = 0, Right = 0;
  std::vector<TChannel> Channels;
  std::string BlendSignature = "8BIM";
  std::string BlendKey = "norm";
  uint8_t Opacity = 255;
  uint8_t Clipping = 0;
  uint8_t Flags = 0;  // bit 1: hidden
  uint8_t Filler = 0;
  // User mask rectangle; written as 20 bytes of mask data when HasMask.
  bool HasMask = false;
  int32_t MaskTop = 0, MaskLeft = 0, MaskBottom = 0, MaskRight = 0;
  uint8_t MaskDefault = 0, MaskFlags = 0;
  // Replaces the whole mask data (after its length field) when set.
  std::optional<TBytes> MaskData;
  TBytes BlendingRanges;
  std::string Name;
  // Pad the name so the extra data so far is a multiple of 4.
  bool PadName = true;
  std::vector<TExtraBlock> ExtraBlocks;
  std::optional<uint32_t> ExtraLengthOverride;
  std::optional<uint16_t> ChannelCountOverride;
};

// The output and where its pieces start. Names: "header", "colormode",
// "resources", "resource N", "layersection", "layerinfo", "record N",
// "channels", "channel N.C" (layer N, C-th channel: at its compression
// code), "channel N.C row R", "globalmask", "merged", "merged row K"
// (K counting every row of every channel), and the length fields
// "len colormode", "len resources", "len resource N", "len layersection",
// "len layerinfo", "count layers", "len channel N.C", "len extra N",
// "rows", "columns", "channels count".
struct TBuilt {
  TBytes Data;
  std::vector<std::pair<std::string, size_t>> Marks;
  size_t Offset(const std::string& Name) const {
    for (const auto& m : Marks)
      if (m.first == Name) return m.second;
    return SIZE_MAX;
  }
  bool Has(const std::string& Name) const { return Offset(Name) != SIZE_MAX; }
  TBytes Cut(size_t Size) const { return TBytes(Data.begin(), Data.begin() + std::min(Size, Data.size())); }
};

struct TDocument {
  std::string Signature = "8BPS";
  uint16_t Version = 1;  // 2 = PSB: 64-bit section and channel lengths, 32-bit row counts
  TBytes Reserved = TBytes(6, 0);
  uint16_t Channels = 3;
  uint32_t Rows = 1, Columns = 1;
  uint16_t Depth = 8;
  uint16_t Mode = 3;

  TBytes ColorModeData;
  std::optional<uint32_t> ColorModeLengthOverride;

  std::vector<TResource> Resources;
  std::optional<uint32_t> ResourcesLengthOverride;
  // Bytes inside the resource section after the blocks.
  TBytes ResourcesTail;

  // With no layers and no LayerInfoBody the section length is 0 unless
  // ForceLayerInfo.
  std::vector<TLayer> Layers;
  bool ForceLayerInfo = false;
  bool NegativeLayerCount = false;
  std::optional<int16_t> LayerCountOverride;
  std::optional<uint64_t> LayerSectionLengthOverride;
  std::optional<uint64_t> LayerInfoLengthOverride;
  // Pads the layer information to a multiple of this (2 by habit of writers).
  uint32_t LayerInfoPad = 2;
  TBytes GlobalMask;  // after its 32-bit length
  bool WriteGlobalMask = true;
  TBytes LayerSectionTail;  // additional blocks after the global mask (e.g. "Lr16")
  // Replaces the whole layer and mask section after its length field.
  std::optional<TBytes> LayerSectionBody;

  bool WriteMerged = true;
  uint16_t MergedCompression = 0;
  std::vector<TChannel> Merged;  // ids unused; Compression of each unused (MergedCompression rules)
  std::optional<TBytes> MergedBody;  // replaces everything after the compression code
  std::optional<std::vector<uint32_t>> MergedRowCounts;

  // 0: by version (2 bytes for PSD, 4 for PSB).
  int RowCountSize = 0;

  int LengthSize() const { return Version == 2 ? 8 : 4; }
  int CountSize() const { return RowCountSize != 0 ? RowCountSize : (Version == 2 ? 4 : 2); }

  // Encoded rows and the row table of one channel at compression 1.
  std::vector<TBytes> EncodeRows(const TChannel& C) const {
    if (C.EncodedRows) return *C.EncodedRows;
    std::vector<TBytes> rows;
    if (C.RowBytes == 0) return rows;
    for (size_t off = 0; off + C.RowBytes <= C.Data.size(); off += C.RowBytes) rows.push_back(PackBits(C.Data.data() + off, C.RowBytes));
    return rows;
  }

  // Channel data after the compression code.
  TBytes ChannelBody(const TChannel& C, const std::string& Mark, std::vector<std::pair<std::string, size_t>>* RowMarks) const {
    if (C.Body) return *C.Body;
    TBytes out;
    if (C.Compression == 1) {
      const std::vector<TBytes> rows = EncodeRows(C);
      std::vector<uint32_t> counts;
      for (const TBytes& r : rows) counts.push_back(uint32_t(r.size()));
      if (C.RowCounts) counts = *C.RowCounts;
      for (uint32_t n : counts) PutBE(out, n, CountSize());
      for (size_t i = 0; i < rows.size(); ++i) {
        if (RowMarks) RowMarks->push_back({Mark + " row " + std::to_string(i), out.size()});
        PutBytes(out, rows[i]);
      }
      return out;
    }
    if (C.Compression == 0 && C.RowBytes != 0 && RowMarks)
      for (size_t off = 0, i = 0; off < C.Data.size(); off += C.RowBytes, ++i) RowMarks->push_back({Mark + " row " + std::to_string(i), off});
    return C.Data;
  }

  TBuilt Build() const {
    TBuilt b;
    TBytes& d = b.Data;
    auto mark = [&](const std::string& n) { b.Marks.push_back({n, d.size()}); };

    mark("header");
    PutStr(d, Signature);
    PutU16(d, Version);
    PutBytes(d, Reserved);
    mark("channels count");
    PutU16(d, Channels);
    mark("rows");
    PutU32(d, Rows);
    mark("columns");
    PutU32(d, Columns);
    PutU16(d, Depth);
    PutU16(d, Mode);

    mark("len colormode");
    PutU32(d, ColorModeLengthOverride.value_or(uint32_t(ColorModeData.size())));
    mark("colormode");
    PutBytes(d, ColorModeData);

    // Resources: blocks pad odd data with one zero byte.
    TBytes res;
    std::vector<std::pair<std::string, size_t>> resMarks;
    for (size_t i = 0; i < Resources.size(); ++i) {
      const TResource& r = Resources[i];
      resMarks.push_back({"resource " + std::to_string(i), res.size()});
      PutStr(res, r.Signature);
      PutU16(res, r.Id);
      const size_t nameLen = std::min<size_t>(r.Name.size(), 255);
      PutU8(res, uint8_t(nameLen));
      res.insert(res.end(), r.Name.begin(), r.Name.begin() + nameLen);
      if ((nameLen + 1) % 2) PutU8(res, 0);
      resMarks.push_back({"len resource " + std::to_string(i), res.size()});
      PutU32(res, r.SizeOverride.value_or(uint32_t(r.Data.size())));
      PutBytes(res, r.Data);
      if (r.PadOdd && r.Data.size() % 2) PutU8(res, 0);
    }
    PutBytes(res, ResourcesTail);
    mark("len resources");
    PutU32(d, ResourcesLengthOverride.value_or(uint32_t(res.size())));
    mark("resources");
    for (auto& m : resMarks) b.Marks.push_back({m.first, d.size() + m.second});
    PutBytes(d, res);

    // Layer and mask section.
    const int L = LengthSize();
    mark("len layersection");
    const size_t sectionLenAt = d.size();
    PutBE(d, 0, L);
    mark("layersection");
    const size_t sectionStart = d.size();
    if (LayerSectionBody) {
      PutBytes(d, *LayerSectionBody);
    } else if (!Layers.empty() || ForceLayerInfo) {
      mark("len layerinfo");
      const size_t infoLenAt = d.size();
      PutBE(d, 0, L);
      mark("layerinfo");
      const size_t infoStart = d.size();
      mark("count layers");
      int16_t count = int16_t(Layers.size());
      if (NegativeLayerCount) count = int16_t(-count);
      PutU16(d, uint16_t(LayerCountOverride.value_or(count)));

      // Bodies first, so the channel entries can carry their lengths.
      std::vector<std::vector<TBytes>> bodies(Layers.size());
      std::vector<std::vector<std::vector<std::pair<std::string, size_t>>>> rowMarks(Layers.size());
      for (size_t n = 0; n < Layers.size(); ++n)
        for (size_t c = 0; c < Layers[n].Channels.size(); ++c) {
          const std::string nm = "channel " + std::to_string(n) + "." + std::to_string(c);
          rowMarks[n].emplace_back();
          bodies[n].push_back(ChannelBody(Layers[n].Channels[c], nm, &rowMarks[n].back()));
        }

      for (size_t n = 0; n < Layers.size(); ++n) {
        const TLayer& ly = Layers[n];
        mark("record " + std::to_string(n));
        PutU32(d, uint32_t(ly.Top));
        PutU32(d, uint32_t(ly.Left));
        PutU32(d, uint32_t(ly.Bottom));
        PutU32(d, uint32_t(ly.Right));
        PutU16(d, ly.ChannelCountOverride.value_or(uint16_t(ly.Channels.size())));
        for (size_t c = 0; c < ly.Channels.size(); ++c) {
          PutU16(d, uint16_t(ly.Channels[c].Id));
          mark("len channel " + std::to_string(n) + "." + std::to_string(c));
          PutBE(d, ly.Channels[c].LengthOverride.value_or(2 + bodies[n][c].size()), L);
        }
        PutStr(d, ly.BlendSignature);
        PutStr(d, ly.BlendKey);
        PutU8(d, ly.Opacity);
        PutU8(d, ly.Clipping);
        PutU8(d, ly.Flags);
        PutU8(d, ly.Filler);
        TBytes extra;
        if (ly.MaskData) {
          PutU32(extra, uint32_t(ly.MaskData->size()));
          PutBytes(extra, *ly.MaskData);
        } else if (ly.HasMask) {
          PutU32(extra, 20);
          PutU32(extra, uint32_t(ly.MaskTop));
          PutU32(extra, uint32_t(ly.MaskLeft));
          PutU32(extra, uint32_t(ly.MaskBottom));
          PutU32(extra, uint32_t(ly.MaskRight));
          PutU8(extra, ly.MaskDefault);
          PutU8(extra, ly.MaskFlags);
          PutU16(extra, 0);
        } else {
          PutU32(extra, 0);
        }
        PutU32(extra, uint32_t(ly.BlendingRanges.size()));
        PutBytes(extra, ly.BlendingRanges);
        const size_t nameLen = std::min<size_t>(ly.Name.size(), 255);
        PutU8(extra, uint8_t(nameLen));
        extra.insert(extra.end(), ly.Name.begin(), ly.Name.begin() + nameLen);
        if (ly.PadName)
          while (extra.size() % 4) PutU8(extra, 0);
        for (const TExtraBlock& x : ly.ExtraBlocks) {
          PutStr(extra, x.Signature);
          PutStr(extra, x.Key);
          PutU32(extra, uint32_t(x.Data.size()));
          PutBytes(extra, x.Data);
        }
        mark("len extra " + std::to_string(n));
        PutU32(d, ly.ExtraLengthOverride.value_or(uint32_t(extra.size())));
        PutBytes(d, extra);
      }
      mark("channels");
      for (size_t n = 0; n < Layers.size(); ++n)
        for (size_t c = 0; c < Layers[n].Channels.size(); ++c) {
          const TChannel& ch = Layers[n].Channels[c];
          mark("channel " + std::to_string(n) + "." + std::to_string(c));
          PutU16(d, ch.Compression);
          const size_t bodyStart = d.size();
          for (auto& m : rowMarks[n][c]) b.Marks.push_back({m.first, bodyStart + m.second});
          PutBytes(d, bodies[n][c]);
        }
      while (LayerInfoPad > 1 && (d.size() - infoStart) % LayerInfoPad) PutU8(d, 0);
      PatchBE(d, infoLenAt, LayerInfoLengthOverride.value_or(d.size() - infoStart), L);
    }
    if (!LayerSectionBody && (!Layers.empty() || ForceLayerInfo || !GlobalMask.empty() || !LayerSectionTail.empty())) {
      if (WriteGlobalMask) {
        mark("globalmask");
        PutU32(d, uint32_t(GlobalMask.size()));
        PutBytes(d, GlobalMask);
      }
      PutBytes(d, LayerSectionTail);
    }
    PatchBE(d, sectionLenAt, LayerSectionLengthOverride.value_or(d.size() - sectionStart), L);

    // Merged image: channel-major row table, then the rows channel by channel.
    if (WriteMerged) {
      mark("merged");
      PutU16(d, MergedCompression);
      if (MergedBody) {
        PutBytes(d, *MergedBody);
      } else if (MergedCompression == 1) {
        std::vector<TBytes> rows;
        for (const TChannel& c : Merged) {
          std::vector<TBytes> r = EncodeRows(c);
          rows.insert(rows.end(), r.begin(), r.end());
        }
        std::vector<uint32_t> counts;
        for (const TBytes& r : rows) counts.push_back(uint32_t(r.size()));
        if (MergedRowCounts) counts = *MergedRowCounts;
        for (uint32_t n : counts) PutBE(d, n, CountSize());
        for (size_t i = 0; i < rows.size(); ++i) {
          mark("merged row " + std::to_string(i));
          PutBytes(d, rows[i]);
        }
      } else {
        size_t k = 0;
        for (const TChannel& c : Merged) {
          for (size_t off = 0; c.RowBytes != 0 && off < c.Data.size(); off += c.RowBytes) b.Marks.push_back({"merged row " + std::to_string(k++), d.size() + off});
          PutBytes(d, c.Data);
        }
      }
    }
    return b;
  }
};

// ---------------------------------------------------------------------------
// Pixels and the common documents.

// Bytes of one row of Width samples at Depth bits (1-bit rows padded to a byte).
inline uint32_t RowBytesFor(uint32_t Width, uint16_t Depth) { return Depth == 1 ? (Width + 7) / 8 : Width * (Depth / 8); }

// Sample(x, y, c) for channel index c: the sample value at Depth (0/1 for
// 1-bit, 0..255 for 8, 0..65535 for 16; for 32 use FloatPlane).
using TSampleFn = std::function<uint32_t(int X, int Y, int C)>;
using TFloatFn = std::function<float(int X, int Y, int C)>;

inline TBytes Plane(uint32_t Width, uint32_t Height, uint16_t Depth, int C, const TSampleFn& Sample) {
  const uint32_t rb = RowBytesFor(Width, Depth);
  TBytes out(size_t(rb) * Height, 0);
  for (uint32_t y = 0; y < Height; ++y)
    for (uint32_t x = 0; x < Width; ++x) {
      const uint32_t v = Sample(int(x), int(y), C);
      uint8_t* row = out.data() + size_t(y) * rb;
      switch (Depth) {
        case 1:
          if (v) row[x / 8] |= uint8_t(0x80 >> (x % 8));
          break;
        case 8: row[x] = uint8_t(v); break;
        case 16:
          row[2 * x] = uint8_t(v >> 8);
          row[2 * x + 1] = uint8_t(v);
          break;
        case 32:
          for (int i = 0; i < 4; ++i) row[4 * x + i] = uint8_t(v >> (24 - 8 * i));
          break;
      }
    }
  return out;
}

inline TBytes FloatPlane(uint32_t Width, uint32_t Height, int C, const TFloatFn& Sample) {
  return Plane(Width, Height, 32, C, [&](int x, int y, int c) { return FloatBits(Sample(x, y, c)); });
}

inline TChannel MakeChannel(int16_t Id, uint32_t Width, uint16_t Depth, TBytes Data, uint16_t Compression) {
  TChannel ch;
  ch.Id = Id;
  ch.Compression = Compression;
  ch.RowBytes = RowBytesFor(Width, Depth);
  ch.Data = std::move(Data);
  return ch;
}

// A flat document: Channels planes of Sample at the given mode and depth,
// merged data only. Compression 0 or 1.
inline TDocument Flat(uint16_t Mode, uint16_t Depth, uint32_t Width, uint32_t Height, uint16_t Channels, const TSampleFn& Sample,
                      uint16_t Compression = 1) {
  TDocument doc;
  doc.Mode = Mode;
  doc.Depth = Depth;
  doc.Columns = Width;
  doc.Rows = Height;
  doc.Channels = Channels;
  doc.MergedCompression = Compression;
  for (uint16_t c = 0; c < Channels; ++c) doc.Merged.push_back(MakeChannel(int16_t(c), Width, Depth, Plane(Width, Height, Depth, c, Sample), Compression));
  return doc;
}

inline TDocument Rgb8(uint32_t W, uint32_t H, const TSampleFn& S, uint16_t Compression = 1) { return Flat(3, 8, W, H, 3, S, Compression); }
inline TDocument Grey8(uint32_t W, uint32_t H, const TSampleFn& S, uint16_t Compression = 1) { return Flat(1, 8, W, H, 1, S, Compression); }
inline TDocument Cmyk8(uint32_t W, uint32_t H, const TSampleFn& S, uint16_t Compression = 1) { return Flat(4, 8, W, H, 4, S, Compression); }
inline TDocument Lab8(uint32_t W, uint32_t H, const TSampleFn& S, uint16_t Compression = 1) { return Flat(9, 8, W, H, 3, S, Compression); }
inline TDocument Bitmap1(uint32_t W, uint32_t H, const TSampleFn& S, uint16_t Compression = 1) { return Flat(0, 1, W, H, 1, S, Compression); }
inline TDocument Multichannel8(uint32_t W, uint32_t H, uint16_t Channels, const TSampleFn& S, uint16_t Compression = 1) {
  return Flat(7, 8, W, H, Channels, S, Compression);
}

// Duotone: grey samples with opaque duotone data in the colour-mode section.
inline TDocument Duotone8(uint32_t W, uint32_t H, const TSampleFn& S, uint16_t Compression = 1) {
  TDocument doc = Flat(8, 8, W, H, 1, S, Compression);
  doc.ColorModeData = TBytes(16, 0x11);  // contents are private to the format; readers skip them
  return doc;
}

// Palette(i) gives 0xRRGGBB; the colour-mode data is the planar 768-byte map.
inline TBytes ColorMap(const std::function<uint32_t(int)>& Palette) {
  TBytes map(768);
  for (int i = 0; i < 256; ++i) {
    const uint32_t c = Palette(i);
    map[i] = uint8_t(c >> 16);
    map[256 + i] = uint8_t(c >> 8);
    map[512 + i] = uint8_t(c);
  }
  return map;
}

inline TDocument Indexed8(uint32_t W, uint32_t H, const std::function<uint8_t(int, int)>& Index, const std::function<uint32_t(int)>& Palette,
                          uint16_t Compression = 1) {
  TDocument doc = Flat(2, 8, W, H, 1, [&](int x, int y, int) { return uint32_t(Index(x, y)); }, Compression);
  doc.ColorModeData = ColorMap(Palette);
  return doc;
}

// 32-bit float RGB (raw samples, as such files usually hold them).
inline TDocument RgbFloat(uint32_t W, uint32_t H, uint16_t Channels, const TFloatFn& S, uint16_t Compression = 0) {
  TDocument doc;
  doc.Mode = 3;
  doc.Depth = 32;
  doc.Columns = W;
  doc.Rows = H;
  doc.Channels = Channels;
  doc.MergedCompression = Compression;
  for (uint16_t c = 0; c < Channels; ++c) doc.Merged.push_back(MakeChannel(int16_t(c), W, 32, FloatPlane(W, H, c, S), Compression));
  return doc;
}

// A layer at (Left, Top) of Width x Height with the given channel ids;
// Sample(x, y, k) gives the k-th listed channel's samples.
inline TLayer MakeLayer(const std::string& Name, int32_t Left, int32_t Top, uint32_t Width, uint32_t Height, uint16_t Depth,
                        const std::vector<int16_t>& Ids, const TSampleFn& Sample, uint16_t Compression = 1) {
  TLayer ly;
  ly.Name = Name;
  ly.Left = Left;
  ly.Top = Top;
  ly.Right = Left + int32_t(Width);
  ly.Bottom = Top + int32_t(Height);
  for (size_t k = 0; k < Ids.size(); ++k) ly.Channels.push_back(MakeChannel(Ids[k], Width, Depth, Plane(Width, Height, Depth, int(k), Sample), Compression));
  return ly;
}

// Gives Layer a user mask (channel -2) at (Left, Top), Width x Height, 8-bit.
inline void AddMask(TLayer& Layer, int32_t Left, int32_t Top, uint32_t Width, uint32_t Height, const std::function<uint8_t(int, int)>& Value,
                    uint16_t Compression = 1) {
  Layer.HasMask = true;
  Layer.MaskLeft = Left;
  Layer.MaskTop = Top;
  Layer.MaskRight = Left + int32_t(Width);
  Layer.MaskBottom = Top + int32_t(Height);
  Layer.Channels.push_back(MakeChannel(-2, Width, 8, Plane(Width, Height, 8, 0, [&](int x, int y, int) { return uint32_t(Value(x, y)); }), Compression));
}

// ---------------------------------------------------------------------------
// Resources.

inline TResource Resource(uint16_t Id, TBytes Data) {
  TResource r;
  r.Id = Id;
  r.Data = std::move(Data);
  return r;
}

// 1005: 16.16 fixed resolutions, unit 1 (per inch), width/height units 1.
inline TResource Resolution(double DpiX, double DpiY) {
  TBytes d;
  PutU32(d, uint32_t(DpiX * 65536));
  PutU16(d, 1);
  PutU16(d, 1);
  PutU32(d, uint32_t(DpiY * 65536));
  PutU16(d, 1);
  PutU16(d, 1);
  return Resource(1005, d);
}

// 1057: version info with the has-merged-data flag at offset 4.
inline TResource VersionInfo(bool HasMerged) {
  TBytes d;
  PutU32(d, 1);
  PutU8(d, HasMerged ? 1 : 0);
  for (const std::string& s : {std::string("Writer"), std::string("Reader")}) {
    PutU32(d, uint32_t(s.size()));
    for (char ch : s) PutU16(d, uint16_t(uint8_t(ch)));
  }
  PutU32(d, 1);
  return Resource(1057, d);
}

// 1047: the transparent palette index.
inline TResource TransparentIndex(uint16_t Index) {
  TBytes d;
  PutU16(d, Index);
  return Resource(1047, d);
}

// 1036: the 28-byte thumbnail header, then the JPEG bytes.
inline TResource Thumbnail(uint32_t Width, uint32_t Height, const TBytes& Jpeg) {
  TBytes d;
  PutU32(d, 1);  // kJpegRGB
  PutU32(d, Width);
  PutU32(d, Height);
  PutU32(d, (Width * 24 + 31) / 32 * 4);
  PutU32(d, (Width * 24 + 31) / 32 * 4 * Height);
  PutU32(d, uint32_t(Jpeg.size()));
  PutU16(d, 24);
  PutU16(d, 1);
  PutBytes(d, Jpeg);
  return Resource(1036, d);
}

// ---------------------------------------------------------------------------
// ZIP channels (compression 2, and 3 with prediction).

inline TBytes Deflate(const TBytes& Data) {
  uLongf size = compressBound(static_cast<uLong>(Data.size()));
  TBytes out(size);
  if (compress2(out.data(), &size, Data.data(), static_cast<uLong>(Data.size()), 9) != Z_OK) return {};
  out.resize(size);
  return out;
}

// Rows of RowBytes each with the prediction of compression 3: every sample
// stored as its difference from the one before it in the row. 32-bit rows
// are first split into four byte planes, and the difference runs over the
// row's bytes.
inline TBytes Predict(const TBytes& Rows, uint32_t RowBytes, uint16_t Depth) {
  TBytes out(Rows.size());
  for (size_t off = 0; RowBytes != 0 && off + RowBytes <= Rows.size(); off += RowBytes) {
    const uint8_t* r = Rows.data() + off;
    uint8_t* o = out.data() + off;
    if (Depth == 16) {
      uint16_t prev = 0;
      for (uint32_t i = 0; i + 1 < RowBytes; i += 2) {
        const uint16_t v = uint16_t(r[i] << 8 | r[i + 1]);
        const uint16_t d = uint16_t(v - prev);
        prev = v;
        o[i] = uint8_t(d >> 8);
        o[i + 1] = uint8_t(d);
      }
      continue;
    }
    TBytes row(r, r + RowBytes);
    if (Depth == 32) {
      const uint32_t w = RowBytes / 4;
      for (uint32_t x = 0; x < w; ++x)
        for (uint32_t k = 0; k < 4; ++k) row[k * w + x] = r[4 * x + k];
    }
    uint8_t prev = 0;
    for (uint32_t i = 0; i < RowBytes; ++i) {
      o[i] = uint8_t(row[i] - prev);
      prev = row[i];
    }
  }
  return out;
}

// The channel's rows as one deflate stream, with prediction when Predicted.
inline void Zip(TChannel& C, uint16_t Depth, bool Predicted) {
  C.Data = Deflate(Predicted ? Predict(C.Data, C.RowBytes, Depth) : C.Data);
  C.Compression = Predicted ? 3 : 2;
}

// Every channel of the merged image in one deflate stream.
inline void ZipMerged(TDocument& Doc, bool Predicted) {
  TBytes rows;
  uint32_t rowBytes = 0;
  for (const TChannel& c : Doc.Merged) {
    PutBytes(rows, c.Data);
    rowBytes = c.RowBytes;
  }
  Doc.MergedBody = Deflate(Predicted ? Predict(rows, rowBytes, Doc.Depth) : rows);
  Doc.MergedCompression = Predicted ? 3 : 2;
}

}  // namespace psdbuild
