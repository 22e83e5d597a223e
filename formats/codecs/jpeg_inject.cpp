// Replacing the IPTC (APP13) or EXIF (APP1) block of a JPEG without
// recompressing it: the stream is copied marker by marker, the segments
// concerned are rewritten, and everything else, the entropy-coded data
// included, passes byte for byte.
#include <algorithm>
#include <cstring>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/codecs/jpeg.h"
#include "formats/codecs/jpeg_markers.h"
#include "foundation/progress.h"
#include "params/exif_block.h"
#include "params/image_params.h"
#include "params/metadata.h"
#include "params/photoshop_resources.h"
#include "platform/rtl/streams.h"

namespace bl {

namespace {

using namespace jpegmarker;
constexpr size_t kMaxSegmentData = kJPEGMaxSegmentData;
constexpr size_t kBufferSize = 65536;

// Reads the input through a buffer of its own, which can look a few bytes
// ahead; the caller's stream is left where the copy stopped.
class TByteReader {
public:
  explicit TByteReader(vcl::TStream& S) : fStream(S), fBuffer(kBufferSize) {}

  bool Get(uint8_t& B) {
    if (fAt == fCount && !Ensure(1)) return false;
    B = fBuffer[fAt++];
    return true;
  }
  // The byte Ahead places after the next one, without taking it.
  bool Peek(size_t Ahead, uint8_t& B) {
    if (!Ensure(Ahead + 1)) return false;
    B = fBuffer[fAt + Ahead];
    return true;
  }
  // The bytes up to (not including) the next 0xFF of the buffer.
  size_t Span(const uint8_t*& P) {
    if (fAt == fCount && !Ensure(1)) return 0;
    P = fBuffer.data() + fAt;
    const void* ff = std::memchr(P, 0xFF, fCount - fAt);
    const size_t n = ff != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(ff) - P) : fCount - fAt;
    fAt += n;
    return n;
  }
  bool Read(uint8_t* Dest, size_t N) {
    while (N > 0) {
      if (fAt == fCount && !Ensure(1)) return false;
      const size_t n = std::min(N, fCount - fAt);
      std::memcpy(Dest, fBuffer.data() + fAt, n);
      fAt += n;
      Dest += n;
      N -= n;
    }
    return true;
  }
  int64_t Consumed() const { return fBase + static_cast<int64_t>(fAt); }

private:
  // At least N unread bytes in the buffer (N up to its size), unless the
  // input ends first.
  bool Ensure(size_t N) {
    if (fCount - fAt >= N) return true;
    if (N > fBuffer.size()) return false;
    std::memmove(fBuffer.data(), fBuffer.data() + fAt, fCount - fAt);
    fBase += static_cast<int64_t>(fAt);
    fCount -= fAt;
    fAt = 0;
    while (fCount < N) {
      const int64_t got = fStream.Read(fBuffer.data() + fCount, static_cast<int64_t>(fBuffer.size() - fCount));
      if (got <= 0) return false;
      fCount += static_cast<size_t>(got);
    }
    return true;
  }

  vcl::TStream& fStream;
  std::vector<uint8_t> fBuffer;
  size_t fAt = 0, fCount = 0;
  int64_t fBase = 0;
};

class TByteWriter {
public:
  explicit TByteWriter(vcl::TStream& S) : fStream(S) { fBuffer.reserve(kBufferSize); }
  void Put(const uint8_t* P, size_t N) {
    if (fBuffer.size() + N > kBufferSize) Flush();
    if (N >= kBufferSize) {
      Write(P, N);
      return;
    }
    fBuffer.insert(fBuffer.end(), P, P + N);
  }
  void Put(uint8_t B) { Put(&B, 1); }
  void Segment(uint8_t Code, const uint8_t* Data, size_t N) {
    const uint8_t head[4] = {0xFF, Code, static_cast<uint8_t>((N + 2) >> 8), static_cast<uint8_t>(N + 2)};
    Put(head, 4);
    Put(Data, N);
  }
  // False when the stream took less than it was given.
  bool Flush() {
    if (!fBuffer.empty()) Write(fBuffer.data(), fBuffer.size());
    fBuffer.clear();
    return fOk;
  }

private:
  void Write(const uint8_t* P, size_t N) {
    if (fOk && fStream.Write(P, static_cast<int64_t>(N)) != static_cast<int64_t>(N)) fOk = false;
  }
  vcl::TStream& fStream;
  std::vector<uint8_t> fBuffer;
  bool fOk = true;
};

// One marker segment read whole: its code, the fill bytes before it, its
// data (after the length field).
struct TSegment {
  uint8_t Code = 0;
  size_t Fill = 0;
  std::vector<uint8_t> Data;
};

bool HasLength(uint8_t Code) { return !(Code <= 0x01 || (Code >= 0xD0 && Code <= 0xD9)); }

// What a rewriting copy decides per segment: write it as read, drop it,
// and what goes before or after it.
class TMarkerCopy {
public:
  TMarkerCopy(vcl::TStream& In, vcl::TStream& Out, TProgressRec& Progress)
      : fIn(In), fOut(Out), fProgress(Progress), fStart(In.Position()), fSize(In.Size()) {}
  virtual ~TMarkerCopy() = default;

  // True when the copy reached the end of the input without a bad marker,
  // a cut segment or a short write.
  bool Run() {
    // Only a JPEG is copied: bytes that do not start with SOI could pass
    // whole for a "copy" without any of their segments recognised.
    uint8_t soi[2] = {};
    if (!fIn.Read(soi, 2) || soi[0] != 0xFF || soi[1] != 0xD8) return Fail();
    fOut.Put(soi, 2);
    uint8_t b = 0;
    while (fIn.Get(b)) {
      if (b != 0xFF) {
        fOut.Put(b);
        const uint8_t* p = nullptr;
        const size_t n = fIn.Span(p);
        if (n > 0) fOut.Put(p, n);
        continue;
      }
      TSegment s;
      // Fill bytes before a marker are legal; they stay with their marker.
      uint8_t code = 0xFF;
      while (code == 0xFF) {
        if (!fIn.Get(code)) {
          // An FF run at the very end: kept as it was.
          for (size_t i = 0; i <= s.Fill; ++i) fOut.Put(0xFF);
          return fOut.Flush();
        }
        if (code == 0xFF) ++s.Fill;
      }
      s.Code = code;
      if (code >= 0x02 && code <= 0xBF) return Fail();
      if (!HasLength(code)) {
        WriteFill(s.Fill);
        const uint8_t m[2] = {0xFF, code};
        fOut.Put(m, 2);
        if (code == kEOI) return CopyRest();
        continue;
      }
      uint8_t len[2];
      if (!fIn.Read(len, 2)) return Fail();
      const size_t l = (static_cast<size_t>(len[0]) << 8) | len[1];
      if (l < 2) return Fail();
      s.Data.resize(l - 2);
      if (!fIn.Read(s.Data.data(), s.Data.size())) return Fail();
      if (!Segment(s)) return Fail();
      Progress();
    }
    return fOut.Flush();
  }

protected:
  // Writes, drops or replaces one segment; False stops the copy as failed.
  virtual bool Segment(TSegment& S) = 0;

  void Copy(const TSegment& S) {
    WriteFill(S.Fill);
    fOut.Segment(S.Code, S.Data.data(), S.Data.size());
  }
  void Write(uint8_t Code, const std::vector<uint8_t>& Data) { fOut.Segment(Code, Data.data(), Data.size()); }
  // The code of the next marker (fill bytes passed over), the input left
  // where it was; 0 when no marker follows at once.
  uint8_t PeekMarker() {
    uint8_t b = 0;
    if (!fIn.Peek(0, b) || b != 0xFF) return 0;
    for (size_t i = 1; fIn.Peek(i, b); ++i)
      if (b != 0xFF) return b;
    return 0;
  }

private:
  void WriteFill(size_t N) {
    for (size_t i = 0; i < N; ++i) fOut.Put(0xFF);
  }
  bool Fail() {
    fOut.Flush();
    return false;
  }
  bool CopyRest() {
    const uint8_t* p = nullptr;
    uint8_t b = 0;
    while (fIn.Get(b)) {
      fOut.Put(b);
      const size_t n = fIn.Span(p);
      if (n > 0) fOut.Put(p, n);
    }
    return fOut.Flush();
  }
  void Progress() {
    if (!fProgress.OnProgress) return;
    const int64_t total = fSize - fStart;
    const int32_t percent = total > 0 ? static_cast<int32_t>(fIn.Consumed() * 100 / total) : 100;
    DoProgressIfChanged(fProgress, percent, fLastPercent);
  }

  TByteReader fIn;
  TByteWriter fOut;
  TProgressRec& fProgress;
  int64_t fStart, fSize;
  int32_t fLastPercent = -1;
};

bool IsAPPUpTo12(uint8_t Code) { return Code >= kAPP0 && Code <= kAPP12; }

class TIPTCCopy final : public TMarkerCopy {
public:
  TIPTCCopy(vcl::TStream& In, vcl::TStream& Out, TProgressRec& Progress, std::vector<uint8_t> Resources)
      : TMarkerCopy(In, Out, Progress), fResources(std::move(Resources)) {}
  bool Placed() const { return fPlaced; }
  bool TooLarge() const { return fTooLarge; }

protected:
  bool Segment(TSegment& S) override {
    if (S.Code == kAPP13) return Rewrite(S);
    if (!fPlaced && S.Code == kDQT) {
      if (!Place()) return false;
      Copy(S);
      return true;
    }
    Copy(S);
    if (!fPlaced && IsAPPUpTo12(S.Code)) {
      const uint8_t next = PeekMarker();
      if (!(next >= kAPP0 && next <= kAPP13) && !Place()) return false;
    }
    return true;
  }

private:
  // A new segment holding only the IPTC resource; nothing for an empty list.
  bool Place() {
    fPlaced = true;
    if (fResources.empty()) return true;
    std::vector<uint8_t> block = ReplacePhotoshopResource(nullptr, 0, kIPTCResource, fResources.data(), fResources.size());
    return Emit(block);
  }
  bool Emit(const std::vector<uint8_t>& Block) {
    if (Block.size() > kMaxSegmentData) {
      fTooLarge = true;
      return false;
    }
    Write(kAPP13, Block);
    return true;
  }
  // The IPTC resource is replaced inside the first image-resource block
  // and removed from later ones; the other resources stay.
  bool Rewrite(TSegment& S) {
    std::vector<TBLPhotoshopResource> resources;
    size_t tail = 0;
    if (!WalkPhotoshopResources(S.Data.data(), S.Data.size(), resources, tail)) {
      // No image resources: not ours to change.
      if (!fPlaced && !Place()) return false;
      Copy(S);
      return true;
    }
    const bool first = !fPlaced;
    fPlaced = true;
    std::vector<uint8_t> block =
        first ? ReplacePhotoshopResource(S.Data.data(), S.Data.size(), kIPTCResource, fResources.data(),
                                         fResources.size())
              : ReplacePhotoshopResource(S.Data.data(), S.Data.size(), kIPTCResource, nullptr, 0);
    if (!PhotoshopBlockHasContent(block)) return true;
    return Emit(block);
  }

  std::vector<uint8_t> fResources;
  bool fPlaced = false;
  bool fTooLarge = false;
};

class TEXIFCopy final : public TMarkerCopy {
public:
  TEXIFCopy(vcl::TStream& In, vcl::TStream& Out, TProgressRec& Progress, const std::vector<uint8_t>* Block)
      : TMarkerCopy(In, Out, Progress), fBlock(Block) {}
  bool Placed() const { return fPlaced; }

protected:
  bool Segment(TSegment& S) override {
    const bool exif = S.Code == kAPP1 && IsEXIFMarkerData(S.Data.data(), static_cast<int32_t>(S.Data.size()));
    if (fPlaced) {
      // Every older EXIF block goes.
      if (!exif) Copy(S);
      return true;
    }
    if (S.Code == kAPP0) {
      Copy(S);
      Place();
    } else if (S.Code == kAPP1) {
      if (!exif) Copy(S);
      Place();
    } else {
      Copy(S);
    }
    return true;
  }

private:
  void Place() {
    fPlaced = true;
    if (fBlock != nullptr) Write(kAPP1, *fBlock);
  }

  const std::vector<uint8_t>* fBlock;
  bool fPlaced = false;
};

}  // namespace

bool BuildJPEGEXIFSegment(TIOParams& Params, std::vector<uint8_t>& Block) {
  Block = BuildEXIFBlock(Params, true);
  if (Block.size() <= kMaxSegmentData) return true;
  TBLBitmapPtr thumbnail;
  if (Params.EXIF_Bitmap() != nullptr && !Params.EXIF_Bitmap()->IsEmpty()) {
    thumbnail = CloneBitmap(Params.EXIF_Bitmap());
    Params.EXIF_Bitmap()->FreeImage(true);
    Block = BuildEXIFBlock(Params, true);
    Params.SetEXIF_Bitmap(std::move(thumbnail));
  }
  return Block.size() <= kMaxSegmentData;
}

bool InjectIPTCIntoJPEG(vcl::TStream& InStream, vcl::TStream& OutStream, TBLIPTCInfoList& IPTCInfo,
                        TProgressRec& Progress) {
  std::vector<uint8_t> resources = PhotoshopResourcesOf(IPTCInfo.SaveToStandardBuffer(true));
  // Refused before anything is written: one segment cannot hold it.
  if (resources.size() + 14 > kMaxSegmentData) return false;
  TIPTCCopy copy(InStream, OutStream, Progress, std::move(resources));
  return copy.Run() && copy.Placed();
}

bool InjectEXIFIntoJPEG(vcl::TStream& InStream, vcl::TStream& OutStream, TIOParams& IOParams, TProgressRec& Progress) {
  std::vector<uint8_t> block;
  const bool write = IOParams.EXIF_HasEXIFData();
  // A block that cannot be written fails before anything is copied: the
  // old EXIF must not go without a new one.
  if (write && !BuildJPEGEXIFSegment(IOParams, block)) return false;
  if (write && block.empty()) return false;
  TEXIFCopy copy(InStream, OutStream, Progress, write ? &block : nullptr);
  return copy.Run() && copy.Placed();
}

}  // namespace bl
