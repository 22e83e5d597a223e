// The DICOM writer and tag injection: the preamble, the data set in explicit
// VR, and pixel data native or encapsulated (JPEG baseline, JPEG 2000, RLE).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "formats/codecs/jpeg.h"
#include "formats/codecs/jpeg2000.h"
#include "formats/raster/dicom_internal.h"
#include "formats/raster/dicom_write_internal.h"
#include "foundation/probe_io.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/numerics.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/sysutils.h"

namespace bl {

namespace {

constexpr int32_t kWriteBufferSize = 8192;
constexpr const char* kDicomDeflated = "1.2.840.10008.1.2.1.99";
constexpr const char* kSecondaryCapture = "1.2.840.10008.5.1.4.1.1.7";

inline uint16_t Swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
inline uint32_t Swap32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

bool IsNativeSyntax(const std::string& Syntax) {
  return Syntax == kDicomImplicitLittle || Syntax == kDicomExplicitLittle || Syntax == kDicomExplicitBig;
}

// The six syntaxes the writer produces.
bool IsWritableSyntax(const std::string& Syntax) {
  return Syntax == kDicomExplicitLittle || Syntax == kDicomExplicitBig || Syntax == kDicomJPEGBaseline ||
         Syntax == kDicomJ2KLossless || Syntax == kDicomJ2K || Syntax == kDicomRLE;
}

std::string TrimmedSyntax(const TBLDicomTags& Tags) { return vcl::Trim(Tags.GetTagString(0x0002, 0x0010)); }

// Bits per sample and samples per pixel of the formats the writer stores.
bool SampleLayout(TBLPixelFormat Format, int32_t& Bits, int32_t& Samples) {
  switch (Format) {
    case bl1g: Bits = 1, Samples = 1; return true;
    case bl8g: Bits = 8, Samples = 1; return true;
    case bl16g: Bits = 16, Samples = 1; return true;
    case bl24RGB: Bits = 8, Samples = 3; return true;
    case bl32f: Bits = 32, Samples = 1; return true;
    default: return false;
  }
}

// The pixel formats each syntax encodes.
bool FormatFitsSyntax(const std::string& Syntax, TBLPixelFormat Format) {
  if (Syntax == kDicomJPEGBaseline) return Format == bl8g || Format == bl24RGB;
  if (Syntax == kDicomJ2KLossless || Syntax == kDicomJ2K)
    return Format == bl8g || Format == bl16g || Format == bl24RGB;
  // 1-bit planes have no defined RLE form: such images are written natively.
  if (Syntax == kDicomRLE) return Format == bl8g || Format == bl16g || Format == bl24RGB;
  if (IsNativeSyntax(Syntax)) {
    int32_t bits = 0, samples = 0;
    return SampleLayout(Format, bits, samples);
  }
  return false;
}

// Patches the meta group length once the meta elements are all written.
void CloseMetaGroup(TBLDicomWriteContext& C) {
  if (C.GroupLengthPos == 0) return;
  C.Patch32(C.GroupLengthPos, static_cast<uint32_t>(C.Position() - C.GroupLengthPos - 4), false);
  C.GroupLengthPos = 0;
}

void WriteTagAt(TBLDicomWriteContext& C, const TBLDicomTag& Tag) {
  const bool swap = !C.LittleEndian && Tag.Group != 0x0002;
  if (Tag.Group != 0x0002) CloseMetaGroup(C);
  C.Write16(Tag.Group, swap);
  C.Write16(Tag.Element, swap);

  // An element with items is a sequence whatever type it was read as (an
  // undefined-length UN is read as one): its items are written here in
  // explicit VR, which only SQ allows.
  const bool sequence = Tag.HasChildren();
  std::string vr = DicomTagTypeToStr(sequence ? dvSQ : Tag.DataType);
  if (vr == "??") vr = "UN";
  const int64_t length = sequence ? 0 : std::clamp<int64_t>(Tag.DataLen, 0, static_cast<int64_t>(Tag.Data.size()));
  bool longLength = HasLongDicomLength(StrToDicomTagType(vr));
  // A value too long for a 2-byte length is kept whole as UN.
  if (!longLength && length > 0xFFFF) {
    vr = "UN";
    longLength = true;
  }
  C.WriteBytes(vr.data(), 2);
  int64_t lengthPos;
  if (longLength) {
    C.Write16(0, false);
    lengthPos = C.Position();
    C.Write32(static_cast<uint32_t>(length), swap);
  } else {
    lengthPos = C.Position();
    C.Write16(static_cast<uint16_t>(length), swap);
  }
  if (Tag.Group == 0x0002 && Tag.Element == 0x0000 && length == 4) C.GroupLengthPos = C.Position();

  if (sequence) {
    for (const auto& item : *Tag.Children) {
      C.Write16(0xFFFE, swap);
      C.Write16(0xE000, swap);
      const int64_t itemLengthPos = C.Position();
      C.Write32(0, swap);
      if (item)
        for (int32_t i = 0; i < item->Count(); ++i) WriteTagAt(C, *item->GetTag(i));
      C.Patch32(itemLengthPos, static_cast<uint32_t>(C.Position() - itemLengthPos - 4), swap);
    }
    C.Patch32(lengthPos, static_cast<uint32_t>(C.Position() - lengthPos - 4), swap);
    return;
  }

  const uint8_t* p = Tag.DataPtr();
  int64_t done = 0;
  // Numbers are kept little endian; a big endian file gets each one
  // reversed.
  int64_t unit = 0;
  switch (StrToDicomTagType(vr)) {
    case dvSS: case dvUS: case dvAT: unit = 2; break;
    case dvSL: case dvUL: case dvFL: case dvOF: case dvOL: unit = 4; break;
    case dvFD: case dvOD: case dvSV: case dvUV: unit = 8; break;
    default: break;
  }
  if (swap && unit > 0) {
    uint8_t number[8];
    for (; done + unit <= length; done += unit) {
      std::reverse_copy(p + done, p + done + unit, number);
      C.WriteBytes(number, unit);
    }
  }
  // Other types, and what is left of a short or odd number, as stored.
  if (length > done) C.WriteBytes(p + done, length - done);
}

// Frame bytes of a native frame, row by row.
void WriteNativeFrame(TBLDicomWriteContext& C, TBLBitmap& Bitmap) {
  const int32_t width = Bitmap.Width();
  const int32_t height = Bitmap.Height();
  const bool swap = !C.LittleEndian;
  const TBLPixelFormat format = Bitmap.PixelFormat();
  std::vector<uint8_t> out;
  for (int32_t y = 0; y < height; ++y) {
    const auto* row = static_cast<const uint8_t*>(Bitmap.GetScanline(y));
    out.clear();
    switch (format) {
      case bl1g:
        // The file's bits run from the least significant one, with no pad
        // between rows or frames; the bitmap's rows start at the most
        // significant bit and are padded.
        for (int32_t x = 0; x < width; ++x) {
          const int bit = (row[x >> 3] >> (7 - (x & 7))) & 1;
          C.PendingBits = static_cast<uint8_t>(C.PendingBits | (bit << C.PendingBitCount));
          if (++C.PendingBitCount == 8) {
            out.push_back(C.PendingBits);
            C.PendingBits = 0;
            C.PendingBitCount = 0;
          }
        }
        break;
      case bl8g: out.assign(row, row + width); break;
      case bl16g:
        out.resize(static_cast<size_t>(width) * 2);
        for (int32_t x = 0; x < width; ++x) {
          uint16_t v;
          std::memcpy(&v, row + 2 * x, 2);
          if (swap) v = Swap16(v);
          std::memcpy(out.data() + 2 * x, &v, 2);
        }
        break;
      case bl24RGB:
        out.resize(static_cast<size_t>(width) * 3);
        for (int32_t x = 0; x < width; ++x) {
          out[size_t(3 * x)] = row[3 * x + 2];
          out[size_t(3 * x + 1)] = row[3 * x + 1];
          out[size_t(3 * x + 2)] = row[3 * x];
        }
        break;
      case bl32f:
        // Unsigned integers over the full 32-bit range: float bit patterns
        // mean nothing to other readers.
        out.resize(static_cast<size_t>(width) * 4);
        for (int32_t x = 0; x < width; ++x) {
          float f;
          std::memcpy(&f, row + 4 * x, 4);
          double d = std::isnan(f) ? 0.0 : std::clamp(static_cast<double>(f), 0.0, 1.0);
          auto v = static_cast<uint32_t>(vcl::Round(d * 4294967295.0));
          // Pixel data is a run of 16-bit words, the low word first; big
          // endian swaps the bytes of each word, not the words.
          if (swap) v = (uint32_t(Swap16(uint16_t(v >> 16))) << 16) | Swap16(uint16_t(v));
          std::memcpy(out.data() + 4 * x, &v, 4);
        }
        break;
      default: throw EBLException("Unsupported pixel format");
    }
    if (!out.empty()) C.WriteBytes(out.data(), static_cast<int64_t>(out.size()));
    C.ReportRow(y, height, 1, 0);
  }
}

void WriteJPEGFrame(TBLDicomWriteContext& C, TBLBitmap& Bitmap) {
  TIOParams params;
  params.SetJPEG_Quality(C.Params->DICOM_JPEGQuality());
  if (Bitmap.PixelFormat() == bl8g) {
    params.SetBitsPerSample(8);
    params.SetSamplesPerPixel(1);
    params.SetJPEG_ColorSpace(ioJPEG_GRAYLEV);
  }
  WriteJPEGStream(*C.Stream, &Bitmap, params, C.Progress);
}

void WriteJ2000Frame(TBLDicomWriteContext& C, TBLBitmap& Bitmap) {
  TIOParams params;
  params.SetJ2000_Rate(C.TransferSyntax == kDicomJ2KLossless ? 1.0 : C.Params->DICOM_J2000Rate());
  if (Bitmap.PixelFormat() != bl24RGB) {
    params.SetBitsPerSample(Bitmap.PixelFormat() == bl16g ? 16 : 8);
    params.SetSamplesPerPixel(1);
    params.SetJ2000_ColorSpace(ioJ2000_GRAYLEV);
  }
  WriteJ2000Stream(*C.Stream, &Bitmap, params, 1, C.Progress);
}

// A frame must match what the tags say of every frame: the file holds one
// size and one layout.
void CheckFrameAgainstTags(TBLDicomWriteContext& C, TBLBitmap& Bitmap) {
  const TBLDicomTags& tags = *C.Params->DICOM_Tags();
  const double rows = tags.GetTagNumeric(0x0028, 0x0010, -1);
  const double columns = tags.GetTagNumeric(0x0028, 0x0011, -1);
  if ((rows >= 0 && rows != Bitmap.Height()) || (columns >= 0 && columns != Bitmap.Width()))
    throw EBLException("DICOM saving: Frame sizes do not match");
  int32_t bits = 0, samples = 0;
  SampleLayout(Bitmap.PixelFormat(), bits, samples);
  const double tagBits = tags.GetTagNumeric(0x0028, 0x0100, -1);
  const double tagSamples = tags.GetTagNumeric(0x0028, 0x0002, -1);
  if ((tagBits >= 0 && tagBits != bits) || (tagSamples >= 0 && tagSamples != samples))
    throw EBLException("DICOM saving: Frame pixel formats do not match");
}

}  // namespace

// ---- The context ------------------------------------------------------------------------

void TBLDicomWriteContext::Write16(uint16_t Value, bool Swap) {
  uint8_t b[2];
  PutLE16(b, Swap ? Swap16(Value) : Value);
  WriteBytes(b, 2);
}

void TBLDicomWriteContext::Write32(uint32_t Value, bool Swap) {
  uint8_t b[4];
  PutLE32(b, Swap ? Swap32(Value) : Value);
  WriteBytes(b, 4);
}

void TBLDicomWriteContext::Patch32(int64_t Pos, uint32_t Value, bool Swap) {
  const int64_t here = Position();
  Stream->Seek(Pos, vcl::soBeginning);
  Write32(Value, Swap);
  Stream->Seek(here, vcl::soBeginning);
}

void TBLDicomWriteContext::ReportRow(int32_t Row, int32_t Rows, int32_t Parts, int32_t Offset) {
  if (Rows <= 0 || Parts <= 0) return;
  const auto percent = static_cast<int32_t>(vcl::Trunc(double(Row) / Rows * 100)) / Parts + Offset;
  DoProgressIfChanged(Progress, percent, LProgress);
}

void TBLDicomWriteContextDeleter::operator()(TBLDicomWriteContext* Context) const { delete Context; }

// ---- Image tags ---------------------------------------------------------------------------

void SetDICOMImageTags(TBLDicomWriteContext& C) {
  TIOParams& params = *C.Params;
  TBLDicomTags& tags = *params.DICOM_Tags();
  tags.SetTagNumeric(0x0002, 0x0000, 0, true);
  const uint8_t version[2] = {0x00, 0x01};
  tags.SetTagByteBuffer(0x0002, 0x0001, version, 2, true);
  if (!IsWritableSyntax(C.TransferSyntax)) C.TransferSyntax = kDicomExplicitLittle;

  if (C.ImagesCount > 0) {
    const int32_t samples = params.SamplesPerPixel();
    const int32_t bits = params.BitsPerSample();
    // RLE has no defined form for 1-bit data.
    if (C.TransferSyntax == kDicomRLE && samples == 1 && bits == 1) C.TransferSyntax = kDicomExplicitLittle;
    tags.SetTagString(0x0002, 0x0010, C.TransferSyntax, true);

    const bool lossy = C.TransferSyntax == kDicomJPEGBaseline || C.TransferSyntax == "1.2.840.10008.1.2.4.51" ||
                       C.TransferSyntax == kDicomJ2K;
    tags.SetTagString(0x0028, 0x2110, lossy ? "01" : "00", true);
    tags.SetTagNumeric(0x0028, 0x0002, samples, true);
    auto layout = [&](const char* Photometric, int32_t Allocated, int32_t HighBit, const char* Center,
                      const char* Width) {
      tags.SetTagString(0x0028, 0x0004, Photometric, true);
      tags.SetTagNumeric(0x0028, 0x0100, Allocated, true);
      tags.SetTagNumeric(0x0028, 0x0101, Allocated, true);
      tags.SetTagNumeric(0x0028, 0x0102, HighBit, true);
      tags.SetTagNumeric(0x0028, 0x0006, 0, true);
      tags.SetTagString(0x0028, 0x1050, Center, true);
      tags.SetTagString(0x0028, 0x1051, Width, true);
    };
    if (samples == 3 && bits == 8) {
      // The JPEG coder stores colour as subsampled YCbCr, and readers
      // convert it back only when the photometric interpretation says so.
      layout(C.TransferSyntax == kDicomJPEGBaseline ? "YBR_FULL_422" : "RGB", 8, 7, "128", "255");
      tags.SetTagNumeric(0x0028, 0x0006, C.TransferSyntax == kDicomRLE ? 1 : 0, true);
    } else if (samples == 1 && bits == 1) {
      layout("MONOCHROME2", 1, 0, "", "");
      tags.DeleteTag(0x0028, 0x1050, true);
      tags.DeleteTag(0x0028, 0x1051, true);
    } else if (samples == 1 && bits == 8) {
      layout("MONOCHROME2", 8, 7, "128", "255");
    } else if (samples == 1 && bits == 16) {
      layout("MONOCHROME2", 16, 15, "32768", "65535");
    } else if (samples == 1 && bits == 32) {
      // Stored as unsigned integers over the whole 32-bit range.
      layout("MONOCHROME2", 32, 31, "2147483648", "4294967296");
    } else {
      throw EBLException("DICOM saving: unsupported SamplesPerPixel and/or BitsPerSample");
    }
    tags.SetTagString(0x0028, 0x0008, std::to_string(C.ImagesCount), true);
    tags.SetTagNumeric(0x0028, 0x0011, params.Width(), true);
    tags.SetTagNumeric(0x0028, 0x0010, params.Height(), true);
    tags.SetTagNumeric(0x0028, 0x0103, 0, true);
    if (params.DICOM_Range() != bldrAdjust)
      throw EBLException("DICOM_Range = bldrSetBlackWhite not supported for saving");
    for (const uint16_t element : {0x1052, 0x1053, 0x1201, 0x1202, 0x1203}) tags.DeleteTag(0x0028, element, true);
  } else {
    tags.SetTagString(0x0002, 0x0010, C.TransferSyntax, true);
  }
  tags.DeleteTag(0x7FE0, 0x0010, true);
  for (const uint16_t element : {0xE000, 0xE00D, 0xE0DD}) tags.DeleteTag(0xFFFE, element, true);
  if (tags.IndexOf(0x0008, 0x0016) < 0) tags.SetTagString(0x0008, 0x0016, kSecondaryCapture, true);
}

void WriteDICOMTag(TBLDicomWriteContext& Context, const TBLDicomTag& Tag) { WriteTagAt(Context, Tag); }

// ---- Writing ------------------------------------------------------------------------------

TBLDicomWriter BeginDICOMWrite(vcl::TStream& Stream, TIOParams& Params, int32_t ImagesCount, TProgressRec& Progress,
                               bool SetImageTags) {
  TBLDicomWriter context(new TBLDicomWriteContext);
  TBLDicomWriteContext& C = *context;
  C.Stream = std::make_unique<TBLBufferedWriteStream>(Stream, kWriteBufferSize);
  C.Progress = Progress;
  C.Params = &Params;
  C.ImagesCount = std::max(ImagesCount, 0);
  TBLDicomTags& tags = *Params.DICOM_Tags();
  C.TransferSyntax = TrimmedSyntax(tags);

  const uint8_t preamble[128] = {};
  C.WriteBytes(preamble, 128);
  C.WriteBytes("DICM", 4);

  if (SetImageTags) SetDICOMImageTags(C);
  // The data set is always written in explicit VR: a syntax that says
  // otherwise would make the file unreadable.
  if (C.TransferSyntax == kDicomImplicitLittle || C.TransferSyntax == kDicomDeflated) {
    C.TransferSyntax = kDicomExplicitLittle;
    tags.SetTagString(0x0002, 0x0010, C.TransferSyntax, true);
  }
  C.LittleEndian = C.TransferSyntax != kDicomExplicitBig;
  C.IsCompressed = !IsNativeSyntax(C.TransferSyntax);

  for (int32_t i = 0; i < tags.Count(); ++i) WriteDICOMTag(C, *tags.GetTag(i));
  return context;
}

void AddDICOMImage(TBLDicomWriteContext& C, TBLBitmap* Bitmap, vcl::TStream* RawStream) {
  if (!C.Stream || C.AddedImages >= C.ImagesCount) return;
  if (RawStream == nullptr) {
    if (Bitmap == nullptr) throw EBLException("Unsupported pixel format");
    if (!FormatFitsSyntax(C.TransferSyntax, Bitmap->PixelFormat())) throw EBLException("Unsupported pixel format");
    CheckFrameAgainstTags(C, *Bitmap);
  }
  ++C.AddedImages;
  CloseMetaGroup(C);

  if (C.AddedImages == 1) {
    const bool swap = !C.LittleEndian;
    C.Write16(0x7FE0, swap);
    C.Write16(0x0010, swap);
    // Native samples above 8 bits are words, and only OW says so.
    bool words = false;
    if (!C.IsCompressed) {
      int32_t bits = 0, samples = 0;
      if (Bitmap != nullptr && RawStream == nullptr) SampleLayout(Bitmap->PixelFormat(), bits, samples);
      else bits = static_cast<int32_t>(C.Params->DICOM_Tags()->GetTagNumeric(0x0028, 0x0100, 8));
      words = bits > 8;
    }
    C.WriteBytes(words ? "OW" : "OB", 2);
    C.Write16(0, false);
    C.ImageTagLengthPos = C.Position();
    C.Write32(0, swap);
    if (C.IsCompressed) {
      C.Write16(0xFFFE, false);
      C.Write16(0xE000, false);
      C.Write32(static_cast<uint32_t>(C.ImagesCount) * 4, false);
      C.FrameIndexPos = C.Position();
      const std::vector<uint8_t> table(static_cast<size_t>(C.ImagesCount) * 4, 0);
      C.WriteBytes(table.data(), static_cast<int64_t>(table.size()));
    }
    C.FirstImagePos = C.Position();
  }

  int64_t itemLengthPos = 0;
  if (C.IsCompressed) {
    C.Patch32(C.FrameIndexPos + 4 * int64_t(C.AddedImages - 1), static_cast<uint32_t>(C.Position() - C.FirstImagePos),
              false);
    C.Write16(0xFFFE, false);
    C.Write16(0xE000, false);
    itemLengthPos = C.Position();
    C.Write32(0, false);
  }

  if (RawStream != nullptr) {
    RawStream->SetPosition(0);
    CopyStreamWithProgress(*C.Stream, *RawStream, nullptr, nullptr, 0);
  } else if (C.TransferSyntax == kDicomJPEGBaseline) {
    WriteJPEGFrame(C, *Bitmap);
  } else if (C.TransferSyntax == kDicomJ2KLossless || C.TransferSyntax == kDicomJ2K) {
    WriteJ2000Frame(C, *Bitmap);
  } else if (C.TransferSyntax == kDicomRLE) {
    WriteDICOMRLEFrame(C, *Bitmap);
  } else {
    WriteNativeFrame(C, *Bitmap);
  }

  if (C.IsCompressed) {
    int64_t length = C.Position() - itemLengthPos - 4;
    if (length % 2 != 0) {
      const uint8_t pad = 0;
      C.WriteBytes(&pad, 1);
      ++length;
    }
    C.Patch32(itemLengthPos, static_cast<uint32_t>(length), false);
  }
}

void EndDICOMWrite(TBLDicomWriteContext& C) {
  if (!C.Stream) return;
  CloseMetaGroup(C);
  if (C.AddedImages > 0) {
    if (C.IsCompressed) {
      C.Write16(0xFFFE, false);
      C.Write16(0xE0DD, false);
      C.Write32(0, false);
      C.Patch32(C.ImageTagLengthPos, 0xFFFFFFFFu, false);
    } else {
      if (C.PendingBitCount > 0) {
        C.WriteBytes(&C.PendingBits, 1);
        C.PendingBits = 0;
        C.PendingBitCount = 0;
      }
      int64_t length = C.Position() - C.ImageTagLengthPos - 4;
      // Values have even lengths.
      if (length % 2 != 0) {
        const uint8_t pad = 0;
        C.WriteBytes(&pad, 1);
        ++length;
      }
      C.Patch32(C.ImageTagLengthPos, static_cast<uint32_t>(length), !C.LittleEndian);
    }
  }
  C.Stream->Flush();
  C.Stream.reset();
}

// ---- Injection ----------------------------------------------------------------------------

namespace {

// The elements that describe the source's pixel data, taken over from it.
// The high bit and the palette descriptors belong to them: without them
// readers cannot decode the kept pixels (or their palette).
void CopyDICOMImageTags(TBLDicomTags& Dest, const TBLDicomTags& Source) {
  Dest.SetTagNumeric(0x0002, 0x0000, 0, true);
  const uint8_t version[2] = {0x00, 0x01};
  Dest.SetTagByteBuffer(0x0002, 0x0001, version, 2, true);
  static constexpr uint16_t kCopied[][2] = {
      {0x0002, 0x0010}, {0x0028, 0x2110}, {0x0028, 0x0002}, {0x0028, 0x0004}, {0x0028, 0x0100},
      {0x0028, 0x0101}, {0x0028, 0x0006}, {0x0028, 0x0008}, {0x0028, 0x0011}, {0x0028, 0x0010},
      {0x0028, 0x0103}, {0x0028, 0x1050}, {0x0028, 0x1051}, {0x0028, 0x1052}, {0x0028, 0x1053},
      {0x0028, 0x1201}, {0x0028, 0x1202}, {0x0028, 0x1203}, {0x0008, 0x0016}, {0xFFFE, 0xE000},
      {0xFFFE, 0xE00D}, {0xFFFE, 0xE0DD}, {0x5200, 0x9229}, {0x0028, 0x0102}, {0x0028, 0x1101},
      {0x0028, 0x1102}, {0x0028, 0x1103}};
  for (const auto& e : kCopied) Dest.CopyTag(Source, e[0], e[1]);
}

// The source's main pixel data element, header and value, in explicit VR.
std::vector<uint8_t> ReadPixelElement(TDicomReadContext& R) {
  vcl::TStream& s = *R.Stream;
  const int64_t size = s.Size();
  const int64_t headerLength = R.ImagePos - R.LastTagPos;
  if (R.LastTagPos < 0 || (headerLength != 8 && headerLength != 12) || R.ImagePos > size) return {};
  uint8_t header[12];
  s.SetPosition(R.LastTagPos);
  if (!ReadExact(s, header, headerLength)) return {};
  uint32_t length = GetLE32(header + headerLength - 4);
  if (!R.LittleEndian) length = Swap32(length);

  int64_t end;
  if (length == 0xFFFFFFFFu) {
    // Items up to the sequence delimiter; what is cut short ends at the
    // stream's end.
    end = size;
    int64_t pos = R.ImagePos;
    while (pos + 8 <= size) {
      uint8_t item[8];
      s.SetPosition(pos);
      if (!ReadExact(s, item, 8)) break;
      const uint16_t group = GetLE16(item), element = GetLE16(item + 2);
      const uint32_t itemLength = GetLE32(item + 4);
      if (group != 0xFFFE || (element != 0xE000 && element != 0xE0DD)) break;
      pos += 8;
      if (element == 0xE0DD) {
        end = pos;
        break;
      }
      if (itemLength == 0xFFFFFFFFu || int64_t(itemLength) > size - pos) break;
      pos += itemLength;
    }
  } else {
    end = std::min<int64_t>(size, R.ImagePos + int64_t(length));
  }

  std::vector<uint8_t> out;
  if (headerLength == 8) {
    // An implicit header becomes explicit, as the data set around it.
    out.resize(12);
    std::memcpy(out.data(), header, 4);
    std::memcpy(out.data() + 4, R.BitsAllocated > 8 ? "OW" : "OB", 2);
    out[6] = out[7] = 0;
    std::memcpy(out.data() + 8, header + 4, 4);
  } else {
    out.assign(header, header + 12);
  }
  const int64_t valueLength = std::max<int64_t>(0, end - R.ImagePos);
  const size_t at = out.size();
  out.resize(at + static_cast<size_t>(valueLength));
  s.SetPosition(R.ImagePos);
  if (valueLength > 0 && !ReadExact(s, out.data() + at, valueLength)) return {};
  return out;
}

}  // namespace

bool InjectDICOMTagsStream(vcl::TStream& Source, TBLDicomTags* Tags, vcl::TStream& Dest) {
  bool aborting = false;
  TProgressRec progress;
  InitSilentProgressRec(aborting, true, progress);

  TIOParams sourceParams;
  std::vector<uint8_t> pixels;
  bool hasImage = false;
  {
    TDicomReadContext reader(Source, progress);
    reader.ReadHeader();
    reader.ReadTags(sourceParams);
    hasImage = reader.ImagePos >= 0;
    if (!reader.Aborted() && hasImage) pixels = ReadPixelElement(reader);
    if (reader.Aborted()) aborting = true;
  }
  if (aborting) return false;
  if (hasImage && pixels.empty()) throw EBLException("Image content could not be read");

  TIOParams params;
  TBLDicomTags& tags = *params.DICOM_Tags();
  if (Tags != nullptr) tags.Assign(Tags);
  CopyDICOMImageTags(tags, *sourceParams.DICOM_Tags());
  if (!hasImage && tags.IndexOf(0x0040, 0xA730) < 0)
    throw EBLException("Tag-only Dicom files require \"Content Sequence\" attribute");
  // The pixel data comes from the source's bytes, never a second time from
  // the element list.
  if (hasImage) tags.DeleteTag(0x7FE0, 0x0010, true);
  // Without a syntax the source was implicit VR; the new data set is explicit.
  if (TrimmedSyntax(tags).empty()) tags.SetTagString(0x0002, 0x0010, kDicomExplicitLittle, true);

  TBLDicomWriter writer = BeginDICOMWrite(Dest, params, 0, progress, false);
  CloseMetaGroup(*writer);
  if (!pixels.empty()) writer->WriteBytes(pixels.data(), static_cast<int64_t>(pixels.size()));
  EndDICOMWrite(*writer);
  return !aborting;
}

}  // namespace bl
