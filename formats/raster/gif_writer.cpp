// GIF writer: one-frame files, frame insertion into an existing file, and
// the header update that sets the logical screen and the looping count.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/conversion.h"
#include "bitmap/quantizer.h"
#include "foundation/defs.h"
#include "foundation/probe_io.h"
#include "foundation/progress.h"
#include "formats/raster/gif.h"
#include "formats/raster/gif_blocks.h"
#include "formats/raster/gif_lzw.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/lists.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/unicode.h"

namespace bl {

namespace {

using TBytes = std::vector<uint8_t>;

constexpr int32_t kMaxGIFSide = 0xFFFF;
constexpr TRGB kBlack{0, 0, 0}, kWhite{255, 255, 255};

void Put16(TBytes& Out, int64_t Value) {
  // Positions, delays and counts a 16-bit field cannot hold are clamped,
  // never wrapped into another value.
  const auto v = static_cast<uint32_t>(std::clamp<int64_t>(Value, 0, 0xFFFF));
  Out.push_back(static_cast<uint8_t>(v));
  Out.push_back(static_cast<uint8_t>(v >> 8));
}

void PutTable(TBytes& Out, std::span<const TRGB> Table) {
  for (const TRGB& c : Table) Out.insert(Out.end(), {c.r, c.g, c.b});
}

uint32_t ColorKey(TRGB c) { return (uint32_t{c.r} << 16) | (uint32_t{c.g} << 8) | c.b; }

// The caller's alpha row by row: its alpha channel, or the fourth bytes of
// a bl32RGB image that keeps its alpha there.
class TAlphaRows {
public:
  explicit TAlphaRows(TBLBitmap& Bitmap) {
    if (Bitmap.PixelFormat() == bl32RGB && Bitmap.AlphaLocation() == iaRGBA)
      fRGBA = &Bitmap;
    else if (Bitmap.HasAlphaChannel(false))
      fChannel = Bitmap.AlphaChannelOpt();
  }
  bool Present() const { return fRGBA != nullptr || fChannel != nullptr; }
  // Width alpha values of row Y; nullptr when the row cannot be read.
  const uint8_t* Row(int32_t Y, int32_t Width) {
    if (fChannel != nullptr) return static_cast<const uint8_t*>(fChannel->GetScanline(Y));
    const auto* row = static_cast<const uint8_t*>(fRGBA->GetScanline(Y));
    if (row == nullptr) return nullptr;
    fRow.resize(static_cast<size_t>(Width));
    for (int32_t x = 0; x < Width; ++x) fRow[x] = row[4 * x + 3];
    return fRow.data();
  }

private:
  TBLBitmap* fRGBA = nullptr;
  TBLBitmap* fChannel = nullptr;
  TBytes fRow;
};

// One frame ready to be written: its colour table and one index per pixel.
struct TGIFFrameData {
  int32_t Width = 0, Height = 0;
  int32_t Bits = 8;        // the table has 2^Bits entries, every index is below it
  std::vector<TRGB> Table;
  TBytes Indices;          // Width x Height, row after row
  bool Transparent = false;
  uint8_t TransparentIndex = 0;
  uint8_t BackgroundIndex = 0;
};

// Reduces Bitmap to a palette of at most 2^B colours and one index per
// pixel. Pixels whose alpha is below 255 get an entry of their own (the
// last one), so at 1 bit with alpha the frame is written with 2 bits:
// the two colours and the transparent entry. For an insertion a 1-bit
// frame keeps 1 bit only when the image has exactly two colours;
// otherwise it is written with 8 bits rather than dithered.
TGIFFrameData PrepareFrame(TBLBitmap& Bitmap, TIOParams& Params, bool ForInsertion) {
  TGIFFrameData f;
  f.Width = Bitmap.Width();
  f.Height = Bitmap.Height();
  if (f.Width > kMaxGIFSide || f.Height > kMaxGIFSide)
    throw EBLException("The image is too large for a GIF file (at most 65535 x 65535 pixels)");
  int32_t bits = std::clamp(Params.BitsPerSample(), 1, 8);
  Params.SetBitsPerSample(bits);
  TAlphaRows alpha(Bitmap);

  std::unique_ptr<TBLBitmap> holder;
  TBLBitmap* source = &Bitmap;
  TRGB c0 = kBlack, c1 = kWhite;
  if (bits == 1 && Bitmap.PixelFormat() != bl1g) {
    // The two colours of a two-colour image are kept as they are.
    holder = TwoColorTo1Bit(Bitmap, c0, c1);
    if (holder == nullptr) {
      if (ForInsertion) {
        bits = 8;
      } else {
        holder = Make1BitCopy(Bitmap, c0, c1, false);
        c0 = kBlack, c1 = kWhite;
      }
    }
    if (holder != nullptr) source = holder.get();
  }
  if (bits > 1 && Bitmap.PixelFormat() != bl8p && Bitmap.PixelFormat() != bl24RGB) {
    holder = ConvertedCopy(Bitmap, bl24RGB);
    source = holder.get();
  }
  const bool oneBit = source->PixelFormat() == bl1g;

  int32_t count = 1 << bits;
  if (alpha.Present()) {
    if (oneBit) {
      bits = 2;
      count = 2;
    } else {
      --count;
    }
    Params.SetGIF_FlagTranspColor(true);
  }
  f.Bits = bits;
  f.Table.assign(static_cast<size_t>(1) << bits, kBlack);
  const std::span<TRGB> table(f.Table);
  const std::span<const TRGB> used(f.Table.data(), static_cast<size_t>(count));

  const int32_t w = f.Width, h = f.Height;
  try {
    f.Indices.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
  } catch (const std::bad_alloc&) {
    throw EBLException("Not enough memory for the GIF frame");
  }

  std::unique_ptr<TBLQuantizer> quantizer;
  std::array<uint8_t, 256> remap{};
  if (oneBit) {
    table[0] = c0;
    table[1] = c1;
  } else {
    quantizer = std::make_unique<TBLQuantizer>(*source, table, count, false);
    if (source->PixelFormat() == bl8p) {
      // Indices the table does not reach take the nearest colour it has.
      for (int32_t i = 0; i < 256; ++i)
        remap[i] = static_cast<uint8_t>(
            i < count ? i : NearestPaletteIndex(used, count, ColorKey(source->GetPalette(i))));
    }
  }
  auto indexOf = [&](TRGB c) {
    int32_t i = quantizer != nullptr && source->PixelFormat() == bl24RGB ? quantizer->GetRGBIndex(c) : -1;
    if (i < 0 || i >= count) i = NearestPaletteIndex(used, count, ColorKey(c));
    return static_cast<uint8_t>(i);
  };

  const TBLPixelFormat format = source->PixelFormat();
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* out = f.Indices.data() + static_cast<size_t>(y) * w;
    const auto* row = static_cast<const uint8_t*>(source->GetScanline(y));
    if (row == nullptr) throw EBLException("The image rows cannot be read");
    if (format == bl1g) {
      for (int32_t x = 0; x < w; ++x) out[x] = (row[x >> 3] >> (7 - (x & 7))) & 1;
    } else if (format == bl8p) {
      for (int32_t x = 0; x < w; ++x) out[x] = remap[row[x]];
    } else {
      // Neighbouring pixels often share a colour: look each run up once.
      TRGB last{};
      uint8_t lastIndex = 0;
      bool haveLast = false;
      for (int32_t x = 0; x < w; ++x) {
        const TRGB c{row[3 * x], row[3 * x + 1], row[3 * x + 2]};
        if (!haveLast || !(c == last)) {
          last = c;
          lastIndex = indexOf(c);
          haveLast = true;
        }
        out[x] = lastIndex;
      }
    }
    if (alpha.Present()) {
      const uint8_t* a = alpha.Row(y, w);
      if (a == nullptr) throw EBLException("The image rows cannot be read");
      for (int32_t x = 0; x < w; ++x)
        if (a[x] < 255) out[x] = static_cast<uint8_t>(count);
    }
  }

  f.BackgroundIndex = indexOf(Params.GIF_Background());
  f.Transparent = Params.GIF_FlagTranspColor();
  if (alpha.Present()) {
    f.TransparentIndex = static_cast<uint8_t>(count);
    table[count] = Params.GIF_TranspColor();
  } else {
    f.TransparentIndex = indexOf(Params.GIF_TranspColor());
  }
  return f;
}

void PutControl(TBytes& Out, const TGIFFrameData& Frame, const TIOParams& Params) {
  const auto packed = static_cast<uint8_t>((Frame.Transparent ? 1 : 0) | ((Params.GIF_Action() & 7) << 2));
  Out.insert(Out.end(), {kGIFExtensionIntroducer, kGIFControlLabel, 4, packed});
  Put16(Out, Params.GIF_DelayTime());
  Out.push_back(Frame.TransparentIndex);
  Out.push_back(0);
}

void PutDescriptor(TBytes& Out, const TGIFFrameData& Frame, const TIOParams& Params, bool LocalTable) {
  Out.push_back(kGIFImageSeparator);
  Put16(Out, Params.GIF_XPos());
  Put16(Out, Params.GIF_YPos());
  Put16(Out, Frame.Width);
  Put16(Out, Frame.Height);
  uint8_t packed = Params.GIF_Interlaced() ? 0x40 : 0;
  if (LocalTable) packed |= static_cast<uint8_t>(0x80 | (Frame.Bits - 1));
  Out.push_back(packed);
}

// The LZW data of the frame, minimum code size byte to terminator.
void PutImageData(TBytes& Out, const TGIFFrameData& Frame, bool Interlaced) {
  vcl::TMemoryStream data;
  EncodeGIFLZW(data, Frame.Height, Frame.Width, Frame.Bits, Frame.Indices.data(), Interlaced);
  const auto* p = static_cast<const uint8_t*>(data.Memory());
  Out.insert(Out.end(), p, p + data.Size());
}

// The comment extension: each line in Windows-1252, in sub-blocks of at
// most 255 bytes. Empty lines are left out, as an empty sub-block would end
// the extension.
void PutComments(TBytes& Out, const vcl::TStringList* Comments) {
  Out.insert(Out.end(), {kGIFExtensionIntroducer, kGIFCommentLabel});
  for (int i = 0; Comments != nullptr && i < Comments->Count(); ++i) {
    const std::string bytes = vcl::Utf8ToAnsi(Comments->Strings(i));
    for (size_t at = 0; at < bytes.size(); at += 255) {
      const size_t n = std::min<size_t>(255, bytes.size() - at);
      Out.push_back(static_cast<uint8_t>(n));
      Out.insert(Out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                 bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
  }
  Out.push_back(0);
}

bool& AbortFlag(TProgressRec& Progress, bool& Own) { return Progress.Aborting != nullptr ? *Progress.Aborting : Own; }

// Reads Count bytes at From; fewer when the stream ends.
TBytes ReadRange(vcl::TStream& Stream, int64_t From, int64_t Count) {
  TBytes b(static_cast<size_t>(std::max<int64_t>(Count, 0)));
  Stream.SetPosition(From);
  b.resize(static_cast<size_t>(std::max<int64_t>(Stream.Read(b.data(), Count), 0)));
  return b;
}

// Copies a block the end of the stream cut inside its sub-blocks, closed so
// that what follows it is not read as its data: the last sub-block is
// padded with zeros to its length and the terminator added. DataAt is the
// offset of the first length byte within the block.
void AppendClosedBlock(TBytes& Out, const TBytes& Block, size_t DataAt) {
  Out.insert(Out.end(), Block.begin(), Block.end());
  size_t p = DataAt;
  while (p < Block.size()) {
    const size_t next = p + 1 + Block[p];
    if (next > Block.size()) {
      Out.insert(Out.end(), next - Block.size(), 0);
      break;
    }
    p = next;
  }
  Out.push_back(0);
}

// The header with version "GIF89a" and the global table as the file has it
// (a cut table filled with black).
void PutScreen(TBytes& Out, const TGIFScreen& Screen, int64_t Width, int64_t Height) {
  Out.insert(Out.end(), {'G', 'I', 'F', '8', '9', 'a'});
  Put16(Out, Width);
  Put16(Out, Height);
  Out.insert(Out.end(), {Screen.Packed, Screen.BackgroundIndex, Screen.Ratio});
  if (Screen.HasGlobalTable)
    PutTable(Out, std::span<const TRGB>(Screen.GlobalTable.data(), size_t{1} << Screen.GlobalTableBits));
}

}  // namespace

void WriteGIFStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress) {
  bool own = false;
  bool& aborting = AbortFlag(Progress, own);
  if (!DoProgress(Progress, 0)) return;
  if (Bitmap == nullptr || Bitmap->IsEmpty()) {
    aborting = true;
    return;
  }
  const TGIFFrameData frame = PrepareFrame(*Bitmap, IOParams, false);
  if (!DoProgress(Progress, 30)) return;

  TBytes head;
  const std::string& version = IOParams.GIF_Version();
  if (version.size() >= 6 && version.compare(0, 3, "GIF") == 0)
    head.insert(head.end(), version.begin(), version.begin() + 6);
  else
    head.insert(head.end(), {'G', 'I', 'F', '8', '9', 'a'});
  Put16(head, frame.Width);
  Put16(head, frame.Height);
  head.push_back(static_cast<uint8_t>(0x80 | ((frame.Bits - 1) << 4) | (frame.Bits - 1)));
  head.push_back(frame.BackgroundIndex);
  head.push_back(0);
  PutTable(head, frame.Table);
  PutControl(head, frame, IOParams);
  PutDescriptor(head, frame, IOParams, false);
  SafeStreamWrite(Stream, aborting, head.data(), static_cast<int64_t>(head.size()));
  if (aborting || !DoProgress(Progress, 70)) return;

  TBytes tail;
  PutImageData(tail, frame, IOParams.GIF_Interlaced());
  PutComments(tail, IOParams.GIF_Comments());
  tail.push_back(kGIFTrailer);
  SafeStreamWrite(Stream, aborting, tail.data(), static_cast<int64_t>(tail.size()));
  if (!aborting) DoProgress(Progress, 100);
}

int32_t InsertGIFFrameStream(vcl::TStream& Stream, TBLBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress) {
  bool own = false;
  bool& aborting = AbortFlag(Progress, own);
  const int64_t start = Stream.Position();
  // Every answer of 0 is a failure the caller sees; the stream is then as
  // it was.
  auto fail = [&] {
    aborting = true;
    Stream.SetPosition(start);
    return 0;
  };
  if (!DoProgress(Progress, 0)) return fail();
  if (Bitmap == nullptr || Bitmap->IsEmpty()) return fail();
  const int64_t end = GIFStreamEnd(Stream);
  TGIFScreen screen;
  if (!ReadGIFScreen(Stream, end, screen)) return fail();

  TGIFFrameData frame;
  try {
    frame = PrepareFrame(*Bitmap, IOParams, true);
  } catch (...) {
    Stream.SetPosition(start);
    throw;
  }
  if (!DoProgress(Progress, 30)) return fail();
  TBytes newFrame;
  PutControl(newFrame, frame, IOParams);
  PutDescriptor(newFrame, frame, IOParams, true);
  PutTable(newFrame, frame.Table);
  PutImageData(newFrame, frame, IOParams.GIF_Interlaced());
  frame = TGIFFrameData();  // the indices are not needed any more
  if (!DoProgress(Progress, 70)) return fail();

  TBytes out;
  PutScreen(out, screen, screen.Width, screen.Height);
  const int32_t target = IOParams.GIF_ImageIndex();
  int32_t counter = 0;
  bool inserted = false;
  auto place = [&] {
    out.insert(out.end(), newFrame.begin(), newFrame.end());
    ++counter;
    inserted = true;
  };
  for (bool more = true; more;) {
    const int64_t blockStart = Stream.Position();
    const TGIFBlockKind kind = ReadGIFBlockKind(Stream, end);
    if (kind == gbTrailer || kind == gbEnd) break;
    if (kind == gbOther) continue;
    if (kind == gbExtension) {
      uint8_t label = 0;
      if (Stream.Read(&label, 1) != 1) break;  // a lone introducer at the end is dropped
      // A frame goes before the graphic control of the frame it displaces.
      if (label == kGIFControlLabel && !inserted && counter == target) place();
      const bool whole = SkipGIFSubBlocks(Stream, end);
      const TBytes block = ReadRange(Stream, blockStart, Stream.Position() - blockStart);
      if (whole) {
        out.insert(out.end(), block.begin(), block.end());
      } else {
        AppendClosedBlock(out, block, 2);
        more = false;
      }
      continue;
    }
    // An image: before it when it is the target and had no graphic control.
    TGIFImageDescriptor descriptor;
    if (!ReadGIFImageDescriptor(Stream, end, descriptor)) break;
    if (descriptor.HasLocalTable && descriptor.LocalTableRead < (1 << descriptor.LocalTableBits)) break;
    const int64_t dataAt = Stream.Position();
    if (dataAt >= end) break;  // not even the minimum code size: dropped
    if (!inserted && counter == target) place();
    const bool whole = SkipGIFImageData(Stream, end);
    const TBytes block = ReadRange(Stream, blockStart, Stream.Position() - blockStart);
    ++counter;
    if (!whole) {
      AppendClosedBlock(out, block, static_cast<size_t>(dataAt - blockStart + 1));
      break;
    }
    out.insert(out.end(), block.begin(), block.end());
    if (!inserted && counter == target) place();
  }
  // At the trailer, the end of the data, or for an index past the frames:
  // the frame is appended.
  if (!inserted) place();
  out.push_back(kGIFTrailer);

  // Written back only now that the rebuild is complete.
  Stream.SetPosition(start);
  SafeStreamWrite(Stream, aborting, out.data(), static_cast<int64_t>(out.size()));
  if (aborting) return 0;
  const int64_t newEnd = start + static_cast<int64_t>(out.size());
  if (Stream.Size() != newEnd) Stream.SetSize(newEnd);
  DoProgress(Progress, 100);
  return counter;
}

int32_t InsertGIFFrameFile(const std::string& FileName, TBLBitmap* Bitmap, TIOParams& IOParams,
                           TProgressRec& Progress) {
  bool own = false;
  bool& aborting = AbortFlag(Progress, own);
  vcl::TMemoryStream work;
  {
    vcl::TFileStream file(FileName, vcl::fmOpenReadWrite);
    work.LoadFromStream(file);
  }
  // The rebuild happens in memory; the file is replaced only when it is
  // complete, so a failure anywhere leaves it whole.
  const int32_t frames = InsertGIFFrameStream(work, Bitmap, IOParams, Progress);
  if (frames == 0 || aborting) return 0;
  try {
    ReplaceGIFFile(FileName, work.Memory(), work.Size());
  } catch (const vcl::EFCreateError&) {
    aborting = true;
    return 0;
  }
  return frames;
}

void EnlargeGIFScreen(vcl::TStream& Stream, int64_t Start, int64_t MinWidth, int64_t MinHeight) {
  const int64_t position = Stream.Position();
  uint8_t head[10];
  Stream.SetPosition(Start);
  if (Stream.Read(head, 10) == 10 && std::memcmp(head, "GIF", 3) == 0) {
    const int64_t width = head[6] | (head[7] << 8), height = head[8] | (head[9] << 8);
    if (MinWidth > width || MinHeight > height) {
      TBytes screen;
      Put16(screen, std::max(width, MinWidth));
      Put16(screen, std::max(height, MinHeight));
      Stream.SetPosition(Start + 6);
      Stream.WriteBuffer(screen.data(), static_cast<int64_t>(screen.size()));
    }
  }
  Stream.SetPosition(position);
}

void UpdateGIFFileHeader(const std::string& FileName, int32_t LoopCount, int32_t MinWidth, int32_t MinHeight) {
  vcl::TMemoryStream file;
  {
    vcl::TFileStream source(FileName, vcl::fmOpenRead);
    file.LoadFromStream(source);
  }
  file.SetPosition(0);
  const int64_t end = GIFStreamEnd(file);
  TGIFScreen screen;
  if (!ReadGIFScreen(file, end, screen)) return;

  TBytes out;
  PutScreen(out, screen, std::max<int64_t>(screen.Width, MinWidth), std::max<int64_t>(screen.Height, MinHeight));
  out.insert(out.end(), {kGIFExtensionIntroducer, kGIFApplicationLabel, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E',
                         '2', '.', '0', 3, 1});
  Put16(out, LoopCount);
  out.push_back(0);

  // Looping blocks before the first frame are replaced by the new one;
  // everything else is copied as it stands.
  int64_t restAt = file.Position();
  for (;;) {
    const int64_t blockStart = file.Position();
    restAt = blockStart;
    if (ReadGIFBlockKind(file, end) != gbExtension) break;
    uint8_t label = 0;
    if (file.Read(&label, 1) != 1) break;
    bool whole = false;
    bool looping = false;
    if (label == kGIFApplicationLabel) {
      std::optional<uint16_t> loops;
      whole = ReadGIFApplication(file, end, loops);
      looping = loops.has_value();
    } else {
      whole = SkipGIFSubBlocks(file, end);
    }
    if (!whole) break;
    if (!looping) {
      const TBytes block = ReadRange(file, blockStart, file.Position() - blockStart);
      out.insert(out.end(), block.begin(), block.end());
    }
    restAt = file.Position();
  }
  const TBytes rest = ReadRange(file, restAt, end - restAt);
  out.insert(out.end(), rest.begin(), rest.end());
  ReplaceGIFFile(FileName, out.data(), static_cast<int64_t>(out.size()));
}

}  // namespace bl
