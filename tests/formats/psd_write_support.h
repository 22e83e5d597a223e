// What the Photoshop writer tests share: a strict test-side parser of the
// documents we write (every length checked against where its section
// really ends), a PackBits decoder, and a fixture that writes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/raster/psd.h"
#include "layers/layers.h"
#include "tests/formats/codec_fixture.h"

namespace psdwrite {

using Bytes = std::vector<uint8_t>;

// Data leaves out the pad byte that may follow it, so an odd-sized resource keeps its true length
// here.
struct TResource {
  uint16_t Id = 0;
  int64_t Offset = 0;  // of the "8BIM" signature
  Bytes Data;
};

struct TChannel {
  int16_t Id = 0;
  // Covers the two compression bytes, the row table and the packed rows. Three rows of four equal
  // bytes in a PSD take 2 + 3 * 2 + 3 * 2 = 14.
  uint64_t Length = 0;  // as recorded
  int Compression = -1;
  std::vector<Bytes> PackedRows;
  std::vector<Bytes> Rows;  // decoded
};

struct TLayerRecord {
  int32_t Top = 0, Left = 0, Bottom = 0, Right = 0;
  std::vector<TChannel> Channels;
  std::string BlendKey;
  int Opacity = 0, Clipping = 0, Flags = 0, Filler = 0;
  uint32_t ExtraLength = 0;
  // Starts with top, left, bottom and right as big-endian 32-bit values at offsets 0, 4, 8 and 12;
  // empty when the layer has no mask.
  Bytes MaskData;
  std::string Name;  // the stored bytes
  Bytes NamePadding;
};

struct TDocument {
  int Version = 0, Channels = 0, Depth = 0, Mode = 0;
  int32_t Rows = 0, Columns = 0;
  Bytes ColourData;
  std::vector<TResource> Resources;
  uint64_t LayerSectionLength = 0;
  bool HasLayerInfo = false;
  uint64_t LayerInfoLength = 0;
  int LayerCount = 0;
  std::vector<TLayerRecord> Layers;
  int MergedCompression = -1;
  std::vector<uint32_t> MergedCounts;  // channel-major
  std::vector<std::vector<Bytes>> Merged;  // [channel][row], decoded
  int64_t End = 0;
  // The pointer goes into Resources, so it lasts only as long as this document and its unchanged
  // list. The first match wins if an id occurs twice.
  const TResource* Resource(uint16_t Id) const {
    for (const TResource& r : Resources)
      if (r.Id == Id) return &r;
    return nullptr;
  }
};

// PackBits back into bytes; false on a run past the input.
inline bool UnpackBits(const Bytes& In, Bytes& Out) {
  Out.clear();
  size_t i = 0;
  while (i < In.size()) {
    const uint8_t h = In[i++];
    // A header below 128 announces h + 1 literal bytes, one above it 257 - h copies of the next
    // byte. So {0, 1, 253, 7, 0, 2} gives 1, then four 7s, then 2. Exactly 128 matches neither
    // branch and is skipped without output.
    if (h < 128) {
      if (i + h + 1 > In.size()) return false;
      Out.insert(Out.end(), In.begin() + static_cast<long>(i), In.begin() + static_cast<long>(i + h + 1));
      i += h + 1u;
    } else if (h > 128) {
      if (i >= In.size()) return false;
      Out.insert(Out.end(), 257u - h, In[i++]);
    }
  }
  return true;
}

class TReader {
public:
  explicit TReader(const Bytes& Data) : d(Data) {}
  // A failed check leaves pos alone and clears ok for good, so callers can read on and test ok
  // once at the end.
  bool Need(uint64_t n) {
    if (pos + n > d.size()) {
      ok = false;
      return false;
    }
    return true;
  }
  // Big-endian, at most 8 bytes. Returns 0 when the input is too short; signed fields get their
  // sign from the caller's cast.
  uint64_t U(int n) {
    if (!Need(static_cast<uint64_t>(n))) return 0;
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | d[pos++];
    return v;
  }
  Bytes Take(uint64_t n) {
    if (!Need(n)) return {};
    Bytes b(d.begin() + static_cast<long>(pos), d.begin() + static_cast<long>(pos + n));
    pos += n;
    return b;
  }
  // A reference, not a copy: the bytes must outlive the reader.
  const Bytes& d;
  uint64_t pos = 0;
  bool ok = true;
};

// Reads Rows packed rows of Width samples at Depth into Ch (compression,
// table, rows); RowBytes per decoded row are checked.
inline void ParseChannelRows(TReader& r, bool Large, size_t Rows, size_t RowBytes, TChannel& Ch) {
  std::vector<uint64_t> counts(Rows);
  // The caller has already read the compression field. The counts of all rows come first, then the
  // packed rows, so the table must be read whole before any row.
  for (auto& c : counts) c = r.U(Large ? 4 : 2);
  for (size_t y = 0; y < Rows && r.ok; ++y) {
    Ch.PackedRows.push_back(r.Take(counts[y]));
    Bytes row;
    EXPECT_TRUE(UnpackBits(Ch.PackedRows.back(), row)) << "row " << y;
    EXPECT_EQ(row.size(), RowBytes) << "row " << y;
    Ch.Rows.push_back(row);
  }
}

// Yields 0 when four bytes are not there, which makes a missing mask rectangle 0 x 0.
inline uint32_t GetBE32Of(const Bytes& B, size_t At) {
  if (At + 4 > B.size()) return 0;
  return (uint32_t(B[At]) << 24) | (uint32_t(B[At + 1]) << 16) | (uint32_t(B[At + 2]) << 8) | B[At + 3];
}

// Rounds up to whole bytes: 9 pixels at depth 1 take (9 + 7) / 8 = 2.
inline size_t RowBytesOf(int32_t Width, int Depth) { return (static_cast<size_t>(Width) * Depth + 7) / 8; }

// The whole document; failures are reported as test failures.
inline TDocument ParseDocument(const Bytes& Data) {
  TDocument doc;
  TReader r(Data);
  EXPECT_EQ(std::string(Data.begin(), Data.begin() + 4), "8BPS");
  r.pos = 4;
  doc.Version = static_cast<int>(r.U(2));
  // The two reads may run in either order; together they cover the six bytes, and the result is
  // zero only if all of them are.
  EXPECT_EQ(r.U(4) | r.U(2), 0u) << "reserved bytes";
  doc.Channels = static_cast<int>(r.U(2));
  doc.Rows = static_cast<int32_t>(r.U(4));
  doc.Columns = static_cast<int32_t>(r.U(4));
  doc.Depth = static_cast<int>(r.U(2));
  doc.Mode = static_cast<int>(r.U(2));
  // Widens the layer section, layer info and channel lengths from 4 to 8 bytes and the row counts
  // from 2 to 4. The colour data and resource lengths stay at 4.
  const bool large = doc.Version == 2;
  doc.ColourData = r.Take(r.U(4));

  const uint64_t resLength = r.U(4);
  const uint64_t resEnd = r.pos + resLength;
  EXPECT_EQ(resLength % 2, 0u);
  while (r.ok && r.pos < resEnd) {
    // Padding depends on the position in the document, not on the size of the block before.
    if (r.pos & 1) {
      EXPECT_EQ(r.U(1), 0u) << "pad byte";
    }
    // The pad byte may have been the last one of the section, with no block after it.
    if (r.pos >= resEnd) break;
    TResource res;
    res.Offset = static_cast<int64_t>(r.pos);
    const Bytes sig = r.Take(4);
    EXPECT_EQ(std::string(sig.begin(), sig.end()), "8BIM");
    res.Id = static_cast<uint16_t>(r.U(2));
    EXPECT_EQ(r.U(2), 0u) << "empty name";
    res.Data = r.Take(r.U(4));
    doc.Resources.push_back(res);
  }
  EXPECT_EQ(r.pos, resEnd) << "resource section length";
  // Continues from the recorded end even after a mismatch, so one wrong length does not blur the
  // checks that follow.
  r.pos = resEnd;

  doc.LayerSectionLength = r.U(large ? 8 : 4);
  const uint64_t sectionEnd = r.pos + doc.LayerSectionLength;
  // A zero length means that neither layer info nor global mask info follows. An empty layer info
  // is different: in a PSD its section is 4 + 0 + 4 = 8 bytes long.
  if (doc.LayerSectionLength > 0) {
    doc.HasLayerInfo = true;
    doc.LayerInfoLength = r.U(large ? 8 : 4);
    const uint64_t infoEnd = r.pos + doc.LayerInfoLength;
    if (doc.LayerInfoLength > 0) {
      doc.LayerCount = static_cast<int16_t>(r.U(2));
      for (int i = 0; i < std::abs(doc.LayerCount) && r.ok; ++i) {
        TLayerRecord L;
        L.Top = static_cast<int32_t>(r.U(4));
        L.Left = static_cast<int32_t>(r.U(4));
        L.Bottom = static_cast<int32_t>(r.U(4));
        L.Right = static_cast<int32_t>(r.U(4));
        const int n = static_cast<int>(r.U(2));
        for (int c = 0; c < n; ++c) {
          TChannel ch;
          ch.Id = static_cast<int16_t>(r.U(2));
          ch.Length = r.U(large ? 8 : 4);
          L.Channels.push_back(ch);
        }
        const Bytes sig = r.Take(4);
        EXPECT_EQ(std::string(sig.begin(), sig.end()), "8BIM");
        const Bytes key = r.Take(4);
        L.BlendKey.assign(key.begin(), key.end());
        L.Opacity = static_cast<int>(r.U(1));
        L.Clipping = static_cast<int>(r.U(1));
        L.Flags = static_cast<int>(r.U(1));
        L.Filler = static_cast<int>(r.U(1));
        L.ExtraLength = static_cast<uint32_t>(r.U(4));
        const uint64_t extraStart = r.pos;
        L.MaskData = r.Take(r.U(4));
        r.Take(r.U(4));  // blending ranges
        const Bytes name = r.Take(r.U(1));
        L.Name.assign(name.begin(), name.end());
        // Counted from the start of the extra data, not of the document. With no mask or ranges,
        // "abcd" ends at 4 + 4 + 1 + 4 = 13 and gets 3 bytes; the outer % 4 turns a padding of 4
        // into 0.
        L.NamePadding = r.Take((4 - (r.pos - extraStart) % 4) % 4);
        EXPECT_EQ(r.pos - extraStart, L.ExtraLength) << "extra data length";
        r.pos = extraStart + L.ExtraLength;
        doc.Layers.push_back(L);
      }
      // Channel data follows the records of all layers, in the same order, hence the second pass.
      for (TLayerRecord& L : doc.Layers) {
        for (TChannel& ch : L.Channels) {
          const uint64_t start = r.pos;
          ch.Compression = static_cast<int>(r.U(2));
          const bool mask = ch.Id == -2;
          const int32_t h = mask ? static_cast<int32_t>(GetBE32Of(L.MaskData, 8) - GetBE32Of(L.MaskData, 0))
                                 : L.Bottom - L.Top;
          // The subtraction is unsigned and wraps, so a left of -1 and a right of 1 still give 2.
          const int32_t w = mask ? static_cast<int32_t>(GetBE32Of(L.MaskData, 12) - GetBE32Of(L.MaskData, 4))
                                 : L.Right - L.Left;
          const int depth = doc.Depth;
          ParseChannelRows(r, large, static_cast<size_t>(h), RowBytesOf(w, depth), ch);
          EXPECT_EQ(r.pos - start, ch.Length) << "channel " << ch.Id << " length";
          r.pos = start + ch.Length;
        }
      }
      EXPECT_LE(r.pos, infoEnd);
      // Also fails if the channels ran past infoEnd, because the unsigned difference then wraps to
      // a huge value.
      EXPECT_LE(infoEnd - r.pos, 1u) << "only an even-making pad after the channels";
    }
    EXPECT_EQ(infoEnd % 2, 0u);
    r.pos = infoEnd;
    EXPECT_EQ(r.U(4), 0u) << "global layer mask information";
    EXPECT_EQ(r.pos, sectionEnd) << "layer section length";
  }
  r.pos = sectionEnd;

  doc.MergedCompression = static_cast<int>(r.U(2));
  const size_t rows = static_cast<size_t>(doc.Rows);
  // Unlike layer channels, which each have their own compression field and table, the merged image
  // has one of each for all channels.
  for (size_t i = 0; i < rows * static_cast<size_t>(doc.Channels); ++i)
    doc.MergedCounts.push_back(static_cast<uint32_t>(r.U(large ? 4 : 2)));
  for (int c = 0; c < doc.Channels && r.ok; ++c) {
    std::vector<Bytes> channel;
    for (size_t y = 0; y < rows && r.ok; ++y) {
      Bytes row;
      EXPECT_TRUE(UnpackBits(r.Take(doc.MergedCounts[static_cast<size_t>(c) * rows + y]), row));
      EXPECT_EQ(row.size(), RowBytesOf(doc.Columns, doc.Depth));
      channel.push_back(row);
    }
    doc.Merged.push_back(channel);
  }
  EXPECT_TRUE(r.ok) << "the document ends early";
  doc.End = static_cast<int64_t>(r.pos);
  EXPECT_EQ(r.pos, Data.size()) << "bytes after the image data";
  return doc;
}

class TPSDWriterTest : public codectest::TCodecTest {
protected:
  // The document written for Image (and Layers), as bytes.
  Bytes Write(bl::TBLBitmap& Image, layers::TBLLayerList* Layers = nullptr) {
    // A new stream for each call, so the document starts at offset 0. Writing can change its
    // arguments: layers may be converted in place and the merged-image parameter set back to true.
    vcl::TMemoryStream s;
    bl::TProgressRec p = Progress();
    bl::WritePSDStream(s, *params, p, Layers, &Image);
    return codectest::Contents(s);
  }
};

}  // namespace psdwrite
