// DICOM frames: the image parameters, locating one frame in native or
// encapsulated pixel data, and decoding it by transfer syntax and layout.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/codecs/jpeg.h"
#include "formats/codecs/jpeg2000.h"
#include "formats/raster/dicom_frames_internal.h"
#include "formats/raster/dicom_internal.h"
#include "foundation/colors.h"
#include "foundation/defs.h"
#include "foundation/failure.h"
#include "foundation/imaging_engines.h"
#include "foundation/probe_io.h"
#include "foundation/settings.h"
#include "params/dicom_tags.h"
#include "platform/rtl/streams.h"

namespace bl {

namespace {

// (FFFE,E000) and (FFFE,E0DD) as their little-endian bytes read.
constexpr uint32_t kItemTag = 0xE000FFFEu;
constexpr uint32_t kSequenceEndTag = 0xE0DDFFFEu;

enum class TCodec { Native, JPEG, Lossless, LosslessFirstOrder, JPEG2000, RLE, Video, Unknown };

TCodec CodecOf(const std::string& Syntax) {
  static constexpr std::string_view kRoot = "1.2.840.10008.1.2";
  if (Syntax.empty() || Syntax == kRoot) return TCodec::Native;
  if (Syntax.compare(0, kRoot.size(), kRoot) != 0) return TCodec::Unknown;
  const std::string_view tail = std::string_view(Syntax).substr(kRoot.size());
  if (tail == ".1" || tail == ".2" || tail == ".1.99") return TCodec::Native;
  if (tail == ".4.50" || tail == ".4.51") return TCodec::JPEG;
  if (tail == ".4.57") return TCodec::Lossless;
  if (tail == ".4.70") return TCodec::LosslessFirstOrder;
  if (tail == ".4.90" || tail == ".4.91") return TCodec::JPEG2000;
  if (tail == ".5") return TCodec::RLE;
  // MPEG-2, MPEG-4 and HEVC video.
  for (int n = 100; n <= 108; ++n)
    if (tail == ".4." + std::to_string(n)) return TCodec::Video;
  return TCodec::Unknown;
}

// The bytes of one frame as they are stored, and where its first sample
// starts in the first byte (packed 1- and 12-bit frames need not start on
// a byte).
struct TFrameBytes {
  std::vector<uint8_t> Data;
  int32_t BitPhase = 0;
  bool Encapsulated = false;
};

// Appends Count bytes from the stream's position; the caller has checked
// that they are there.
bool AppendBytes(vcl::TStream& Stream, std::vector<uint8_t>& Out, int64_t Count) {
  const size_t old = Out.size();
  Out.resize(old + static_cast<size_t>(Count));
  return ReadExact(Stream, Out.data() + old, Count);
}

enum class TItem { Fragment, End, Bad };

// The item header at the position. The end of the sequence, and the end of
// the stream after whole fragments, both end the fragments.
TItem ReadItemHeader(vcl::TStream& Stream, int64_t Size, int64_t& Length) {
  const int64_t pos = Stream.Position();
  uint8_t h[8];
  if (Size - pos < 8 || !ReadExact(Stream, h, 8)) return TItem::End;
  const uint32_t tag = GetLE32(h);
  if (tag == kSequenceEndTag) return TItem::End;
  if (tag != kItemTag) return TItem::Bad;
  Length = GetLE32(h + 4);
  if (Length == 0xFFFFFFFF || Length > Size - pos - 8) return TItem::Bad;
  return TItem::Fragment;
}

// Joins the fragments from the position until Limit, the sequence end or
// MaxCount fragments. False for a broken item or no fragment at all, and
// when the fragments do not end exactly at a Limit given (the next frame's
// offset): the frame is then cut or the table wrong.
bool JoinFragments(vcl::TStream& Stream, int64_t Size, int64_t Limit, int32_t MaxCount, std::vector<uint8_t>& Out) {
  int32_t count = 0;
  while (count < MaxCount && Stream.Position() < Limit) {
    int64_t length = 0;
    const TItem item = ReadItemHeader(Stream, Size, length);
    if (item == TItem::End) {
      if (Limit != INT64_MAX) return false;
      break;
    }
    if (item == TItem::Bad || !AppendBytes(Stream, Out, length)) return false;
    ++count;
  }
  if (Limit != INT64_MAX && Stream.Position() != Limit) return false;
  return count > 0;
}

// True when a fragment's first bytes open a compressed image of the codec.
using TFrameStartTest = bool (*)(const uint8_t* Head, int64_t Length);

bool JPEGStart(const uint8_t* Head, int64_t Length) { return Length >= 2 && Head[0] == 0xFF && Head[1] == 0xD8; }
bool J2KStart(const uint8_t* Head, int64_t Length) {
  static constexpr uint8_t kCodeStream[4] = {0xFF, 0x4F, 0xFF, 0x51};
  static constexpr uint8_t kBoxFile[8] = {0, 0, 0, 12, 'j', 'P', ' ', ' '};
  return (Length >= 4 && std::memcmp(Head, kCodeStream, 4) == 0) ||
         (Length >= 8 && std::memcmp(Head, kBoxFile, 8) == 0);
}

// Frame Index of several frames without an offset table. A fragment a frame
// is the rule; when there are more fragments than frames and each frame's
// first fragment shows where a compressed image starts, the frames are
// found from those starts.
bool ReadUnindexedFrame(vcl::TStream& Stream, int64_t Size, int32_t Index, int32_t FrameCount,
                        TFrameStartTest IsStart, std::vector<uint8_t>& Out) {
  struct TFragment {
    int64_t Position, Length;
    bool Start;
  };
  std::vector<TFragment> fragments;
  for (;;) {
    int64_t length = 0;
    const TItem item = ReadItemHeader(Stream, Size, length);
    if (item == TItem::End) break;
    if (item == TItem::Bad) return false;
    uint8_t head[8] = {};
    const int64_t position = Stream.Position();
    const int64_t got = Stream.Read(head, std::min<int64_t>(length, 8));
    fragments.push_back({position, length, IsStart != nullptr && IsStart(head, got)});
    Stream.SetPosition(position + length);
  }
  size_t from = static_cast<size_t>(Index), to = from + 1;
  if (fragments.size() > static_cast<size_t>(FrameCount) && IsStart != nullptr) {
    std::vector<size_t> starts;
    for (size_t i = 0; i < fragments.size(); ++i)
      if (fragments[i].Start) starts.push_back(i);
    if (starts.size() == static_cast<size_t>(FrameCount) && starts[0] == 0) {
      from = starts[static_cast<size_t>(Index)];
      to = static_cast<size_t>(Index) + 1 < starts.size() ? starts[static_cast<size_t>(Index) + 1] : fragments.size();
    }
  }
  if (to > fragments.size()) return false;
  for (size_t i = from; i < to; ++i) {
    Stream.SetPosition(fragments[i].Position);
    if (!AppendBytes(Stream, Out, fragments[i].Length)) return false;
  }
  return true;
}

// Frame Index of encapsulated pixel data whose offset-table item starts at
// Start. With an offset table a frame runs from its offset to the next one
// (the last to the sequence end); without one a single frame is every
// fragment.
bool ReadEncapsulatedFrame(vcl::TStream& Stream, int64_t Start, int32_t Index, int32_t FrameCount,
                           TFrameStartTest IsStart, std::vector<uint8_t>& Out) {
  const int64_t size = Stream.Size();
  Stream.SetPosition(Start);
  int64_t tableLength = 0;
  if (ReadItemHeader(Stream, size, tableLength) != TItem::Fragment) return false;
  const int64_t first = Start + 8 + tableLength;
  if (tableLength == 0) {
    if (FrameCount <= 1) return JoinFragments(Stream, size, INT64_MAX, INT32_MAX, Out);
    return ReadUnindexedFrame(Stream, size, Index, FrameCount, IsStart, Out);
  }
  // A table shorter than the frame count covers only its first frames.
  const int64_t entries = std::min<int64_t>(tableLength / 4, FrameCount);
  if (Index >= entries) return false;
  uint8_t b[8];
  Stream.SetPosition(Start + 8 + int64_t{Index} * 4);
  const int64_t wanted = Index + 1 < entries ? 8 : 4;
  if (!ReadExact(Stream, b, wanted)) return false;
  const int64_t from = first + GetLE32(b);
  int64_t limit = INT64_MAX;
  if (wanted == 8) {
    limit = first + GetLE32(b + 4);
    if (limit <= from) return false;
  }
  if (from >= size) return false;
  Stream.SetPosition(from);
  return JoinFragments(Stream, size, limit, INT32_MAX, Out);
}

bool Matches(TBLBitmap& Bitmap, const TDicomSampleLayout& L, TBLPixelFormat Format) {
  return Bitmap.Width() == L.Width && Bitmap.Height() == L.Height && Bitmap.PixelFormat() == Format;
}

// Bits above the stored ones may hold overlays: they are no part of the value.
void MaskSamples16(TBLBitmap& Bitmap, uint32_t Mask) {
  if (Mask >= 0xFFFF) return;
  for (int32_t y = 0; y < Bitmap.Height(); ++y) {
    auto* row = static_cast<uint16_t*>(Bitmap.GetScanline(y));
    for (int32_t x = 0; x < Bitmap.Width(); ++x) row[x] = static_cast<uint16_t>(row[x] & Mask);
  }
}
void MaskSamples8(TBLBitmap& Bitmap, uint32_t Mask) {
  if (Mask >= 0xFF) return;
  for (int32_t y = 0; y < Bitmap.Height(); ++y) {
    auto* row = static_cast<uint8_t*>(Bitmap.GetScanline(y));
    for (int32_t x = 0; x < Bitmap.Width(); ++x) row[x] = static_cast<uint8_t>(row[x] & Mask);
  }
}

// bl24RGB pixels whose red, green and blue slots hold Y, Cb and Cr.
void ConvertYCbCrSlots(TBLBitmap& Bitmap) {
  for (int32_t y = 0; y < Bitmap.Height(); ++y) {
    auto* row = static_cast<uint8_t*>(Bitmap.GetScanline(y));
    for (int32_t x = 0; x < Bitmap.Width(); ++x, row += 3) {
      TRGB c;
      YCbCrToRGB(c, row[2], row[1], row[0]);
      row[0] = c.b;
      row[1] = c.g;
      row[2] = c.r;
    }
  }
}

// Red and blue exchanged: components in file order become bl24RGB's order.
void SwapRedBlue(TBLBitmap& Bitmap) {
  for (int32_t y = 0; y < Bitmap.Height(); ++y) {
    auto* row = static_cast<uint8_t*>(Bitmap.GetScanline(y));
    for (int32_t x = 0; x < Bitmap.Width(); ++x, row += 3) std::swap(row[0], row[2]);
  }
}

// A three-component JPEG frame without a JFIF or Adobe marker leaves its
// colour model to the reader's guess, which takes YCbCr unless the
// components are named 'R', 'G', 'B'. Secondary-capture files store RGB
// with component ids 0, 1, 2 and say so only in the data set, so there the
// photometric interpretation decides: an Adobe marker naming that model
// goes in front of the frame header. A frame with either marker keeps its
// own word. The lengths are the least the codec takes as such a marker.
void NameJPEGColourModel(std::vector<uint8_t>& Data, const std::string& Photometric) {
  const bool rgb = Photometric == "RGB";
  if (!rgb && Photometric.compare(0, 3, "YBR") != 0) return;
  if (Data.size() < 4 || Data[0] != 0xFF || Data[1] != 0xD8) return;
  size_t at = 2;
  bool threeComponents = false;
  while (at + 4 <= Data.size() && Data[at] == 0xFF) {
    const uint8_t code = Data[at + 1];
    if (code == 0xFF) {
      ++at;
      continue;
    }
    if (code == 0xDA || code == 0xD9) break;
    const size_t length = size_t(Data[at + 2]) << 8 | Data[at + 3];
    if (length < 2 || at + 2 + length > Data.size()) return;
    const uint8_t* body = Data.data() + at + 4;
    const size_t size = length - 2;
    if (code == 0xE0 && size >= 14 && std::memcmp(body, "JFIF\0", 5) == 0) return;
    if (code == 0xEE && size >= 12 && std::memcmp(body, "Adobe", 5) == 0) return;
    if (code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC && size >= 6)
      threeComponents = body[5] == 3;
    at += 2 + length;
  }
  if (!threeComponents) return;
  // Length 14: "Adobe", version 100, two flag words, the transform.
  const uint8_t transform = rgb ? 0 : 1;
  const uint8_t adobe[] = {0xFF, 0xEE, 0, 14, 'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, transform};
  Data.insert(Data.begin() + 2, std::begin(adobe), std::end(adobe));
}

class TFrameDecoder {
public:
  TFrameDecoder(TDicomReadContext& C, TIOParams& Params, TBLBitmap& B, const TDicomSampleLayout& L,
                std::vector<uint8_t>& Data)
      : fC(C), fParams(Params), fB(B), fL(L), fData(Data) {
    fIn.SetPointer(Data.data(), static_cast<int64_t>(Data.size()));
  }

  bool JPEG() {
    TIOParams scratch(Component());
    scratch.SetNativePixelFormat(true);
    *fC.Progress.Aborting = false;
    if (fL.BitsAllocated <= 8) {
      if (fL.Samples == 3) {
        NameJPEGColourModel(fData, fL.Photometric);
        fIn.SetPointer(fData.data(), static_cast<int64_t>(fData.size()));
        fIn.SetPosition(0);
      }
      const int32_t rows = ReadJPEGStream(fIn, nullptr, &fB, scratch, fC.Progress, false, false, false, false, true,
                                          true, -1, true);
      if (fC.Aborted() || rows < fL.Height || !Matches(fB, fL, fL.Samples == 1 ? bl8g : bl24RGB)) return false;
      if (fL.Samples == 1) {
        MaskGrey();
        AdjustRange8(fC);
        InvertMonochrome1_8(fC);
      }
      return true;
    }
    if (fL.Samples != 1) return false;
    ReadJPEG12BitViaPlugIn(fIn, &fB, scratch, fC.Progress, true);
    if (fC.Aborted() || !Matches(fB, fL, bl16g)) return false;
    MaskGrey();
    AdjustRange16(fC);
    return true;
  }

  bool Lossless(bool FirstOrder) {
    if (fL.Samples == 1) {
      const TBLPixelFormat format = fL.BitsStored <= 8 ? bl8g : bl16g;
      if (!AllocateCompressed(format)) return false;
      if (!DecodeDICOMLosslessJPEG(fIn, fB, fC.Progress, fIn.Size()) || fC.Aborted()) return false;
      MaskGrey();
      if (format == bl8g) {
        AdjustRange8(fC);
        InvertMonochrome1_8(fC);
      } else {
        AdjustRange16(fC);
      }
      return true;
    }
    if (fL.BitsAllocated != 8) return false;
    if (!FirstOrder) {
      TIOParams scratch(Component());
      scratch.SetNativePixelFormat(true);
      *fC.Progress.Aborting = false;
      ReadLosslessJPEGViaPlugIn(fIn, &fB, scratch, fC.Progress, true);
      return !fC.Aborted() && Matches(fB, fL, bl24RGB);
    }
    if (!AllocateCompressed(bl24RGB)) return false;
    if (!DecodeDICOMLosslessJPEG(fIn, fB, fC.Progress, fIn.Size()) || fC.Aborted()) return false;
    SwapRedBlue(fB);
    if (fL.IsYBRFull()) ConvertYCbCrSlots(fB);
    return true;
  }

  bool JPEG2000() {
    *fC.Progress.Aborting = false;
    {
      // A code stream of another size than the data set's is refused from
      // its header, before a possibly far larger picture is decoded.
      TIOParams header(Component());
      ReadJ2000Stream(fIn, &fB, header, true, fC.Progress);
      fIn.SetPosition(0);
      if (fC.Aborted() || header.Width() != fL.Width || header.Height() != fL.Height) return false;
    }
    TIOParams scratch(Component());
    scratch.SetNativePixelFormat(true);
    ReadJ2000Stream(fIn, &fB, scratch, false, fC.Progress);
    if (fC.Aborted()) return false;
    const int32_t bits = scratch.BitsPerSample();
    if (bits < 1 || bits > 16 || fB.Width() != fL.Width || fB.Height() != fL.Height) return false;
    fC.BitsStored = bits;
    fParams.SetBitsPerSample(bits);
    const uint32_t mask = (1u << bits) - 1;
    if (fL.Samples == 1) {
      const TBLPixelFormat format = bits <= 8 ? bl8g : bl16g;
      // Fewer than 8 bits may come as 1-bit or colour pixels of one grey.
      if (fB.PixelFormat() != format && format == bl8g) fB.SetPixelFormat(bl8g);
      if (!Matches(fB, fL, format)) return false;
      const bool plugIn = BLGlobalSettings() != nullptr && BLGlobalSettings()->ActiveJPEG2000Engine(false) == blenDLL;
      if (format == bl8g && fL.Signed && !plugIn) {
        // The own engine lifts a signed sample by half its range and
        // scales it to the byte: scaled back, its top bit turned again,
        // it is the stored value.
        ScaleDownAndFlip8(mask, 1u << (bits - 1));
      }
      if (format == bl16g && fL.BitsAllocated == 16) {
        if (bits < 16) {
          if (plugIn) {
            ScaleToBitsStored16(fC);
          } else {
            // The own engine scales a sample to the whole word, rounded:
            // scaled back and rounded it is the stored value, a signed one
            // lifted by half its range, which its top bit turned back
            // undoes.
            ScaleDown(mask);
            if (fL.Signed) FlipBit(1u << (bits - 1));
          }
        } else if (fL.Signed && plugIn) {
          ShiftSignedToZero16(fC);
        } else if (fL.Signed) {
          FlipBit(0x8000);
        }
      }
    } else if (fB.PixelFormat() != bl24RGB && fB.PixelFormat() != bl48RGB) {
      return false;
    }
    if (bits == 8 && fL.IsYBRFull() && fB.PixelFormat() == bl24RGB) ConvertYCbCrSlots(fB);
    if (fL.Samples == 1) {
      if (bits <= 8) {
        AdjustRange8(fC);
        InvertMonochrome1_8(fC);
      } else {
        AdjustRange16(fC);
      }
    }
    return true;
  }

private:
  // The decoders' parameters belong to the caller's I/O component, if any.
  vcl::TObject* Component() const { return fParams.PelmoraIO() != nullptr ? fParams.AttachedTo() : nullptr; }
  bool AllocateCompressed(TBLPixelFormat Format) {
    // Lossless JPEG spends at least a bit on a sample.
    if (!ImageSizeBacked(fL.Width, fL.Height, Format, fIn.Size(), 8 * 3 * 2)) return false;
    return fB.Allocate(fL.Width, fL.Height, Format, 0, 255) && Matches(fB, fL, Format);
  }
  void MaskGrey() {
    if (fL.Samples != 1) return;
    if (fB.PixelFormat() == bl16g) MaskSamples16(fB, fL.Mask);
    else if (fB.PixelFormat() == bl8g) MaskSamples8(fB, fL.Mask);
  }
  void ScaleDownAndFlip8(uint32_t Mask, uint32_t Bit) {
    for (int32_t y = 0; y < fB.Height(); ++y) {
      auto* row = static_cast<uint8_t*>(fB.GetScanline(y));
      for (int32_t x = 0; x < fB.Width(); ++x) row[x] = static_cast<uint8_t>(((row[x] * Mask + 127) / 255) ^ Bit);
    }
  }
  void FlipBit(uint32_t Bit) {
    for (int32_t y = 0; y < fB.Height(); ++y) {
      auto* row = static_cast<uint16_t*>(fB.GetScanline(y));
      for (int32_t x = 0; x < fB.Width(); ++x) row[x] = static_cast<uint16_t>(row[x] ^ Bit);
    }
  }
  void ScaleDown(uint32_t Mask) {
    for (int32_t y = 0; y < fB.Height(); ++y) {
      auto* row = static_cast<uint16_t*>(fB.GetScanline(y));
      for (int32_t x = 0; x < fB.Width(); ++x) row[x] = static_cast<uint16_t>((row[x] * Mask + 32767) / 65535);
    }
  }

  TDicomReadContext& fC;
  TIOParams& fParams;
  TBLBitmap& fB;
  const TDicomSampleLayout& fL;
  std::vector<uint8_t>& fData;
  vcl::TCustomMemoryStream fIn;
};

// The window of the first VOI LUT item wins over the data set's own.
void ApplySoftcopyWindow(TDicomReadContext& C, TIOParams& Params) {
  if (!Params.DICOM_Tags_Assigned()) return;
  TBLDicomTags& tags = *Params.DICOM_Tags();
  TBLDicomTagChildren* items = tags.GetTagChildren(0x0028, 0x3110);
  if (items == nullptr || items->empty()) return;
  int32_t index = -1;
  if (TBLDicomTags* list = tags.FindNestedTag(0x0028, 0x1050, index, items); list != nullptr)
    C.WindowCenter = ParseDICOMDecimal(list->GetTagString(index), C.WindowCenter);
  if (TBLDicomTags* list = tags.FindNestedTag(0x0028, 0x1051, index, items); list != nullptr)
    C.WindowWidth = ParseDICOMDecimal(list->GetTagString(index), C.WindowWidth);
}

int32_t HighBitOf(const TDicomReadContext& C, TIOParams& Params) {
  if (!Params.DICOM_Tags_Assigned()) return C.BitsStored - 1;
  const TBLDicomTags& tags = *Params.DICOM_Tags();
  if (tags.IndexOf(0x0028, 0x0102) < 0) return C.BitsStored - 1;
  return static_cast<int32_t>(tags.GetTagNumeric(0x0028, 0x0102, -1));
}

// The context's flag for the time of one call, a local one when the caller
// gave none.
class TFlagScope {
public:
  explicit TFlagScope(TProgressRec& Progress) : fProgress(Progress) {
    if (fProgress.Aborting == nullptr) fProgress.Aborting = &fLocal;
  }
  ~TFlagScope() {
    if (fProgress.Aborting == &fLocal) fProgress.Aborting = nullptr;
  }
  TFlagScope(const TFlagScope&) = delete;
  TFlagScope& operator=(const TFlagScope&) = delete;

private:
  TProgressRec& fProgress;
  bool fLocal = false;
};

// A frame decoded aside for a run-time bitmap is handed over to it.
void FinishImage(const std::unique_ptr<TBLBitmap>& Temporary, TBLBitmap* DstBitmap) {
  if (Temporary == nullptr) return;
  if (Temporary->PixelFormat() != bl1g) Temporary->SetPixelFormat(bl24RGB);
  DstBitmap->AssignEx(Temporary.get(), false);
}

}  // namespace

void TDicomReadContext::GetImage(TBLBitmap* DstBitmap, TIOParams& Params, bool ParamsOnly, vcl::TStream* ImageStream) {
  IOParams = &Params;
  if (FrameCount <= 0) FrameCount = 1;
  const bool hasImage = ImagePos >= 0 || ThumbPos >= 0;
  Params.SetBitsPerSample(BitsStored);
  Params.SetSamplesPerPixel(SamplesPerPixel);
  Params.SetWidth(Width);
  Params.SetHeight(Height);
  Params.SetOriginalWidth(Width);
  Params.SetOriginalHeight(Height);
  Params.SetImageCount(hasImage ? FrameCount : 0);
  Params.SetDICOM_RescaleIntercept(RescaleIntercept);
  Params.SetDICOM_RescaleSlope(RescaleSlope);
  Params.SetDICOM_WindowCenter(WindowCenter);
  Params.SetDICOM_WindowWidth(WindowWidth);
  Params.SetDICOM_ContainsImage(hasImage);
  Params.SetDICOM_RangeAdjusted(false);
  if (ParamsOnly) return;

  TFlagScope flag(Progress);
  if (Aborted()) return;
  // A file of elements only has nothing to show: its elements are read
  // (and a parameters-only read succeeds), a load does not.
  if (!hasImage) {
    if (DstBitmap != nullptr) DstBitmap->Clear();
    return Fail(Progress, blfkDamaged, "no pixel data");
  }
  if (DstBitmap == nullptr || Stream == nullptr) return SetAborting(Progress);

  // Run-time bitmaps hold few pixel formats: decode aside, convert at the end.
  std::unique_ptr<TBLBitmap> temporary;
  if (DstBitmap->Location() == blTBitmap) temporary = std::make_unique<TBLBitmap>();
  TBLBitmap& target = temporary != nullptr ? *temporary : *DstBitmap;
  struct TBitmapScope {
    TDicomReadContext& C;
    TBLBitmap* Dst;
    ~TBitmapScope() { C.Bitmap = Dst; }
  } bitmapScope{*this, DstBitmap};
  Bitmap = &target;

  const int32_t index = std::clamp(Params.ImageIndex(), 0, FrameCount - 1);
  Params.SetDICOM_WindowCenterOffset(0);

  TDicomSampleLayout layout;
  if (!MakeSampleLayout(*this, HighBitOf(*this, Params), layout))
    return Fail(Progress, blfkNotSupported, "this combination of samples, bits and photometric interpretation");
  const TCodec codec = CodecOf(TransferSyntax);
  if (codec == TCodec::Video) return Fail(Progress, blfkNotSupported, "video transfer syntax " + TransferSyntax);

  // Locate the frame.
  vcl::TStream& in = *Stream;
  const int64_t start = ImagePos >= 0 ? ImagePos : ThumbPos;
  const int64_t size = in.Size();
  if (start > size) return FailCutShort(Progress, "data set, before the pixel data");
  TFrameBytes frame;
  in.SetPosition(start);
  uint8_t head[4];
  frame.Encapsulated = size - start >= 4 && ReadExact(in, head, 4) && GetLE32(head) == kItemTag;
  if (frame.Encapsulated) {
    // Compressed bytes of a syntax without a decoder here are never pixels.
    if (codec == TCodec::Native || codec == TCodec::Unknown)
      return Fail(Progress, blfkNotSupported, "compressed pixels of transfer syntax " + TransferSyntax);
    TFrameStartTest isStart = nullptr;
    if (codec == TCodec::JPEG || codec == TCodec::Lossless || codec == TCodec::LosslessFirstOrder)
      isStart = JPEGStart;
    else if (codec == TCodec::JPEG2000)
      isStart = J2KStart;
    if (!ReadEncapsulatedFrame(in, start, index, FrameCount, isStart, frame.Data))
      return Fail(Progress, blfkDamaged, "frame " + std::to_string(index) + " not found in the encapsulated data", start);
  } else if (codec == TCodec::Native || codec == TCodec::Unknown) {
    const int64_t bits = NativeFrameBits(layout);
    const int64_t left = size - start;
    // Frames follow each other without padding, so a packed frame may
    // start inside a byte.
    if (index > 0 && bits / 8 > left / index)
      return FailCutShort(Progress, "pixel data, before frame " + std::to_string(index));
    const int64_t firstBit = bits * index;
    frame.BitPhase = static_cast<int32_t>(firstBit % 8);
    const int64_t bytes = (frame.BitPhase + bits + 7) / 8;
    if (firstBit / 8 + bytes > left) return FailCutShort(Progress, "pixel data of frame " + std::to_string(index));
    if (ImageStream == nullptr && IsNativeGrey16(layout)) {
      // 16-bit grey goes from the stream straight into the bitmap's rows:
      // the frame is never held a second time. Big-endian words and
      // big-endian OB bytes both give big-endian samples here.
      in.SetPosition(start + firstBit / 8);
      ApplySoftcopyWindow(*this, Params);
      const TDicomRowsRead read = DecodeNativeGrey16Rows(*this, target, layout, in, !layout.LittleEndian);
      if (read == TDicomRowsRead::CutShort) return FailCutShort(Progress, "pixel data");
      if (read != TDicomRowsRead::Decoded || Aborted())
        return Fail(Progress, blfkDamaged, "frame " + std::to_string(index) + " does not decode");
      return FinishImage(temporary, DstBitmap);
    }
    if (!LittleEndian && PixelDataVR != dvOB) {
      // Words of the value: the frame is read from the word it starts in
      // to the word it ends in, and each word's bytes are put back in
      // little-endian order. Then the samples read as little endian.
      const int64_t from = (firstBit / 8) & ~int64_t{1};
      const int64_t lead = firstBit / 8 - from;
      const int64_t count = std::min(left - from, (lead + bytes + 1) & ~int64_t{1});
      in.SetPosition(start + from);
      if (!AppendBytes(in, frame.Data, count)) return FailCutShort(Progress, "pixel data");
      for (size_t i = 0; i + 1 < frame.Data.size(); i += 2) std::swap(frame.Data[i], frame.Data[i + 1]);
      frame.Data.erase(frame.Data.begin(), frame.Data.begin() + lead);
      frame.Data.resize(static_cast<size_t>(bytes));
      layout.LittleEndian = true;
    } else {
      in.SetPosition(start + firstBit / 8);
      if (!AppendBytes(in, frame.Data, bytes)) return FailCutShort(Progress, "pixel data");
    }
  } else {
    // A compressed syntax without items: the value runs to the end.
    in.SetPosition(start);
    if (!AppendBytes(in, frame.Data, size - start)) return FailCutShort(Progress, "pixel data");
  }

  if (ImageStream != nullptr) {
    const auto count = static_cast<int64_t>(frame.Data.size());
    if (ImageStream->Write(frame.Data.data(), count) != count) throw EBLException(ErrorCodeToMessage(0, 999));
  }

  ApplySoftcopyWindow(*this, Params);

  bool ok = false;
  TFrameDecoder decoder(*this, Params, target, layout, frame.Data);
  switch (codec) {
    case TCodec::JPEG: ok = decoder.JPEG(); break;
    case TCodec::Lossless: ok = decoder.Lossless(false); break;
    case TCodec::LosslessFirstOrder: ok = decoder.Lossless(true); break;
    case TCodec::JPEG2000: ok = decoder.JPEG2000(); break;
    case TCodec::RLE:
      ok = DecodeRLEFrame(*this, target, layout, frame.Data.data(), static_cast<int64_t>(frame.Data.size()));
      break;
    default:
      ok = DecodeNativeFrame(*this, target, layout, frame.Data.data(), static_cast<int64_t>(frame.Data.size()),
                             frame.BitPhase);
      break;
  }
  if (!ok || Aborted())
    return Fail(Progress, blfkDamaged, "frame " + std::to_string(index) + " does not decode");

  FinishImage(temporary, DstBitmap);
}

}  // namespace bl
