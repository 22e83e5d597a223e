// Our DDS codec as a backend of the imaging component: every slice of every
// mip level of every surface is a frame; frames decode to 32-bit BGRA
// (BGR with an unused fourth byte when the format has no alpha, 24-bit BGR
// for a block-compressed slice without any transparent pixel: most BC1
// pictures). Writing takes 32-bit BGRA rows.
#include <algorithm>
#include <cstring>

#include "platform/wic/dds_codec.h"
#include "platform/wic/wic_registry.h"

namespace wic {

namespace {

class TDdsFrame final : public TBackendFrame {
 public:
  TDdsFrame(TDdsDecoder& Decoder, uint32_t Surface, uint32_t Mip, uint32_t Slice)
      : fDecoder(Decoder), fSurface(Surface), fMip(Mip), fSlice(Slice) {
    // An opaque slice of blocks is handed out without the alpha byte, so
    // that a loader takes its rows as they are, with no alpha channel.
    if (fDecoder.Info().HasAlpha)
      fLayout = fDecoder.RowGroup() == 4 && !fDecoder.SliceHasAlpha(Surface, Mip, Slice) ? TPixelLayout::BGR24
                                                                                           : TPixelLayout::BGRA32;
  }

  TFrameInfo Info() const override {
    TFrameInfo info;
    info.Width = fDecoder.MipWidth(fMip);
    info.Height = fDecoder.MipHeight(fMip);
    info.Layout = fLayout;
    return info;
  }

  // Rows decode straight into the caller's buffer, nothing of the picture
  // is kept: a slice decodes in one pass whichever way its rows are asked
  // for. Only a block row that a request cuts is decoded into a band of
  // its own and kept for the request that asks its other rows.
  bool CopyRows(uint32_t Top, uint32_t Count, uint8_t* Dest, size_t Stride) override {
    const uint32_t width = fDecoder.MipWidth(fMip), height = fDecoder.MipHeight(fMip);
    if (Top > height || Count > height - Top) {
      fError = "rows out of range";
      return false;
    }
    const uint32_t group = fDecoder.RowGroup();
    const bool three = fLayout == TPixelLayout::BGR24;
    const size_t row = size_t{width} * (three ? 3 : 4);
    const uint32_t end = Top + Count;
    for (uint32_t y = Top; y < end;) {
      const uint32_t groupTop = y / group * group, groupEnd = std::min(groupTop + group, height);
      uint8_t* out = Dest + (y - Top) * Stride;
      if (y == groupTop && end >= groupEnd) {
        // Whole groups: up to the last one the request holds entire.
        const uint32_t last = end == height ? end : end / group * group;
        if (!fDecoder.DecodeRows(fSurface, fMip, fSlice, y, last - y, out, Stride, three)) return Failed();
        y = last;
        continue;
      }
      if (fBand.empty() || fBandTop != groupTop) {
        fBand.resize(row * group);
        if (!fDecoder.DecodeRows(fSurface, fMip, fSlice, groupTop, groupEnd - groupTop, fBand.data(), row, three)) {
          fBand.clear();
          return Failed();
        }
        fBandTop = groupTop;
      }
      const uint32_t stop = std::min(end, groupEnd);
      for (uint32_t r = y; r < stop; ++r, out += Stride) std::memcpy(out, fBand.data() + (r - groupTop) * row, row);
      y = stop;
    }
    return true;
  }

  std::string Error() const override { return fError; }

 private:
  bool Failed() {
    fError = fDecoder.Error();
    return false;
  }

  TDdsDecoder& fDecoder;
  uint32_t fSurface, fMip, fSlice;
  TPixelLayout fLayout = TPixelLayout::BGR32;
  std::vector<uint8_t> fBand;  // one block row, fBandTop its first row
  uint32_t fBandTop = 0;
  std::string fError;
};

class TDdsBackendDecoder final : public TBackendDecoder {
 public:
  bool Open(const uint8_t* Data, size_t Size) override { return fDecoder.Open(Data, Size); }
  uint32_t FrameCount() const override { return fDecoder.FrameCount(); }
  std::unique_ptr<TBackendFrame> Frame(uint32_t Index) override {
    uint32_t surface = 0, mip = 0, slice = 0;
    if (!fDecoder.IsOpen() || !fDecoder.FrameAt(Index, surface, mip, slice)) {
      fError = "no such frame";
      return nullptr;
    }
    // A frame whose data the file does not hold would only fail when its
    // rows are read: refused now, the frame's parameters are not given
    // out for a picture no load delivers.
    if (!fDecoder.FrameInFile(Index)) {
      fError = "truncated pixel data";
      return nullptr;
    }
    return std::make_unique<TDdsFrame>(fDecoder, surface, mip, slice);
  }
  std::string Error() const override { return fError.empty() ? fDecoder.Error() : fError; }

 private:
  TDdsDecoder fDecoder;
  std::string fError;
};

class TDdsBackendEncoder final : public TBackendEncoder {
 public:
  bool Begin(uint32_t Width, uint32_t Height, double, double, const TEncoderOptions&) override {
    if (!fEncoder.Initialize(Width, Height)) return Fail("unsupported size");
    return true;
  }
  // The file holds 32-bit BGRA whatever was asked for.
  TPixelLayout SetLayout(TPixelLayout) override { return TPixelLayout::BGRA32; }
  bool WriteRows(uint32_t Count, const uint8_t* Pixels, size_t Stride) override {
    return fEncoder.WriteRows(Count, Pixels, Stride) || Fail("more rows than the height, or not begun");
  }
  bool Commit(std::vector<uint8_t>& Out) override {
    std::vector<uint8_t> bytes;
    if (!fEncoder.Commit(bytes)) return Fail("rows missing");
    Out.insert(Out.end(), bytes.begin(), bytes.end());
    return true;
  }
  std::string Error() const override { return fError; }

 private:
  bool Fail(const char* Reason) {
    fError = Reason;
    return false;
  }
  TDdsEncoder fEncoder;
  std::string fError;
};

class TDdsBackend final : public TCodecBackend {
 public:
  TCodecDescription Description() const override {
    TCodecDescription d;
    d.FriendlyName = "DDS Codec";
    d.Author = "Tolvane";
    d.Version = "1.0.0.0";
    d.FileExtensions = ".dds";
    d.CanEncode = true;
    return d;
  }
  bool Probe(const uint8_t* Data, size_t Size) const override { return IsDdsData(Data, Size); }
  std::unique_ptr<TBackendDecoder> CreateDecoder() const override { return std::make_unique<TDdsBackendDecoder>(); }
  std::unique_ptr<TBackendEncoder> CreateEncoder() const override { return std::make_unique<TDdsBackendEncoder>(); }
};

}  // namespace

const TCodecBackend& DdsBackend() {
  static const TDdsBackend backend;
  return backend;
}

}  // namespace wic
