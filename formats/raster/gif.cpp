// GIF reading and frame deletion; the block walk is in gif_blocks.
#include "formats/raster/gif.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "bitmap/bitmap.h"
#include "bitmap/mask.h"
#include "foundation/defs.h"
#include "foundation/failure.h"
#include "foundation/probe_io.h"
#include "formats/raster/gif_blocks.h"
#include "params/buffered_streams.h"
#include "platform/rtl/lists.h"
#include "platform/rtl/streams.h"

namespace bl {

namespace {

// LZW reaches at most about 2,730 pixels per data byte (12-bit codes whose
// strings grow by one pixel per code); more is a header the data cannot back.
constexpr int64_t kMaxPixelsPerByte = 2731;
// Frames wider or taller than this need some data behind them.
constexpr int32_t kLargeFrameSide = 65000;
constexpr int64_t kLargeFrameMinBytes = 2000;
// Skipping frames reads a length byte and seeks for every sub-block of at
// most 255 bytes: a file goes through a buffer, memory needs none.
constexpr int32_t kReadBuffer = 256 * 1024;

int32_t ReadBufferFor(vcl::TStream& Stream) {
  return dynamic_cast<vcl::TCustomMemoryStream*>(&Stream) != nullptr ? 0 : kReadBuffer;
}

TBLGIFAction ActionOf(uint8_t Disposal) {
  // Disposal values 4-7 are undefined: they act as "no disposal given".
  return Disposal <= 3 ? static_cast<TBLGIFAction>(Disposal) : ioGIF_None;
}

bool IsBlackThenWhite(const TGIFColorTable& Table) {
  return Table[0] == TRGB{0, 0, 0} && Table[1] == TRGB{255, 255, 255};
}

// The mask of a frame, kept only when a pixel is transparent; the caller's
// mask is used when given and freed when not needed.
void FinishMask(TBLMask*& Mask) {
  if (Mask == nullptr) return;
  if (Mask->SyncFull()) {
    delete Mask;
    Mask = nullptr;
    return;
  }
  Mask->SyncRect();
}

}  // namespace

void SetGIFScreenParams(const TGIFScreen& Screen, TIOParams& Params) {
  Params.SetGIF_Version(Screen.Version);
  Params.SetGIF_WinWidth(Screen.Width);
  Params.SetGIF_WinHeight(Screen.Height);
  Params.SetGIF_Ratio(Screen.Ratio);
  Params.UpdateDpi(dpiResetToDefault);
  Params.SetSamplesPerPixel(1);
  if (Screen.HasGlobalTable) Params.SetGIF_Background(Screen.GlobalTable[Screen.BackgroundIndex]);
}

bool TGIFFrameReader::ReadFrame(TBLBitmap* Bitmap, TBLMask*& Mask, bool ParamsOnly, bool NoMask, TIOParams& Params,
                                TProgressRec& Progress) {
  if (!DoProgress(Progress, 30)) {
    SkipFrame();
    return false;
  }
  const TGIFImageDescriptor& d = fDescriptor;
  const TGIFColorTable& table = FrameTable();
  const int32_t bits = FrameTableBits();
  const bool transparent = fControl.Transparent();
  const uint8_t transparentIndex = fControl.TransparentIndex;

  Params.SetGIF_TranspColor(table[transparentIndex]);
  Params.SetGIF_XPos(d.Left);
  Params.SetGIF_YPos(d.Top);
  Params.SetWidth(d.Width);
  Params.SetHeight(d.Height);
  Params.SetOriginalWidth(d.Width);
  Params.SetOriginalHeight(d.Height);
  Params.SetGIF_DelayTime(fControl.Delay);
  Params.SetGIF_FlagTranspColor(transparent);
  Params.SetGIF_Interlaced(d.Interlaced);
  Params.SetGIF_Action(ActionOf(fControl.Disposal()));
  Params.SetBitsPerSample(bits);
  Params.InitColorMap(1 << bits, table.data());

  const int32_t w = d.Width, h = d.Height;
  auto fail = [&](TBLFailureKind Kind, const std::string& Text) {
    SkipFrame();
    Fail(Progress, Kind, Text);
    return false;
  };
  // A frame of no pixels never loads: the parameters must not describe it
  // as readable either.
  if (w == 0 || h == 0) return fail(blfkDamaged, "a frame of " + PixelSizeText(w, h));
  if (ParamsOnly) {
    SkipFrame();
    return true;
  }
  const bool bilevel = bits == 1 && IsBlackThenWhite(table);
  const TBLPixelFormat format = bilevel ? bl1g : Params.NativePixelFormat() ? bl8p : bl24RGB;
  // The bitmap comes from header sizes: the data behind it must be able to
  // fill it before it is allocated.
  const int64_t left = fEnd - fStream.Position();
  if (!ImageSizeBacked(w, h, bl8p, left, kMaxPixelsPerByte) ||
      !ImageSizeBacked(w, h, format, left, kMaxPixelsPerByte * 4))
    return fail(blfkTooLarge, "a frame of " + PixelSizeText(w, h) + " is more than the file's data backs");

  if (!Bitmap->Allocate(w, h, format, blNoFill, 255)) return fail(blfkTooLarge, "no memory for " + PixelSizeText(w, h));
  TBLMask* mask = nullptr;
  if (!NoMask && transparent) {
    if (Mask == nullptr) Mask = new TBLMask();
    Mask->AllocateBits(w, h, 8, 255, true);
    Mask->SetFull(false);
    mask = Mask;
  }
  // A failed frame leaves neither pixels nor a mask behind.
  auto failDecoded = [&](TBLFailureKind Kind, const std::string& Text) {
    Bitmap->FreeImage(true);
    delete Mask;
    Mask = nullptr;
    return fail(Kind, Text);
  };
  if (format == bl8p) {
    for (int32_t i = 0; i < 256; ++i) Bitmap->SetPalette(i, table[i]);
    Bitmap->SetPaletteUsed(1 << bits);
  }
  // The colours as 4-byte words, so that a pixel is one store (the byte
  // after it is written over by the next pixel; the last one goes by bytes).
  static_assert(std::endian::native == std::endian::little, "the words hold blue in their first byte");
  uint32_t bgr[256];
  for (int32_t i = 0; i < 256; ++i)
    bgr[i] = static_cast<uint32_t>(table[i].b) | (static_cast<uint32_t>(table[i].g) << 8) |
             (static_cast<uint32_t>(table[i].r) << 16);
  auto putRow = [&](int32_t y, const uint8_t* src) {
    auto* row = static_cast<uint8_t*>(Bitmap->GetScanline(y));
    switch (format) {
      case bl8p:
        std::memcpy(row, src, static_cast<size_t>(w));
        break;
      case bl1g:
        std::fill(row, row + (w + 7) / 8, uint8_t{0});
        for (int32_t x = 0; x < w; ++x)
          if (src[x] & 1) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
        break;
      default: {
        uint8_t* d = row;
        for (int32_t x = 0; x + 1 < w; ++x, d += 3) std::memcpy(d, &bgr[src[x]], 4);
        const TRGB& c = table[src[w - 1]];
        d[0] = c.b;
        d[1] = c.g;
        d[2] = c.r;
        break;
      }
    }
    if (mask != nullptr) {
      uint8_t* m = mask->GetScanline(y);
      for (int32_t x = 0; x < w; ++x)
        if (src[x] == transparentIndex) m[x] = 0;
    }
  };

  // Rows go to the bitmap as they are decoded. Pixels the data never
  // reaches are the transparent index (else 0), as if the frame were filled
  // with it first.
  const uint8_t fill = transparent ? transparentIndex : 0;
  std::vector<uint8_t> part(static_cast<size_t>(w), fill);
  std::vector<uint8_t> done(static_cast<size_t>(h), 0);
  bool decoded = false;
  bool outOfMemory = false;
  bool cut = false;
  try {
    decoded = DecodeFrameRows(
        [&](int32_t y, const uint8_t* src, int32_t n) {
          if (n < w) {
            std::memcpy(part.data(), src, static_cast<size_t>(n));
            src = part.data();
          }
          putRow(y, src);
          done[static_cast<size_t>(y)] = 1;
        },
        &cut);
  } catch (const std::bad_alloc&) {
    decoded = false;
    outOfMemory = true;
  }
  if (!decoded) {
    if (outOfMemory) return failDecoded(blfkTooLarge, "out of memory");
    if (cut) return failDecoded(blfkCutShort, "the data ends inside the frame's LZW data");
    return failDecoded(blfkDamaged, "the frame's LZW data does not decode");
  }
  std::fill(part.begin(), part.end(), fill);
  for (int32_t y = 0; y < h; ++y)
    if (!done[static_cast<size_t>(y)]) putRow(y, part.data());
  if (format != bl1g && (w > kLargeFrameSide || h > kLargeFrameSide) &&
      fEnd - fStream.Position() < kLargeFrameMinBytes)
    return failDecoded(blfkTooLarge, "a frame of " + PixelSizeText(w, h) + " is more than the file's data backs");
  if (mask != nullptr) {
    FinishMask(Mask);
  } else if (Mask != nullptr) {
    delete Mask;
    Mask = nullptr;
  }
  if (cut) {
    // The end of the file took the rest of the frame: what was decoded
    // stays for a viewer to show, the rest filled as an early end of the
    // codes leaves it, and the load fails. Sub-blocks that end properly
    // with fewer pixels are the encoder's doing, and such frames load.
    FailCutShort(Progress, "frame's LZW data", fStream.Position());
    return false;
  }
  return DoProgress(Progress, 70);
}

void ReadGIFStream(vcl::TStream& Stream, TBLBitmap* Bitmap, int32_t& FrameCount, bool ParamsOnly, TBLMask*& Mask,
                   bool FromParamsRead, TProgressRec& Progress, TIOParams& IOParams) {
  FrameCount = 0;
  if (!DoProgress(Progress, 0)) return;
  const int32_t target = IOParams.GIF_ImageIndex();
  TBLBufferedReadStream in(Stream, ReadBufferFor(Stream));
  TGIFFrameReader reader(in);
  if (!reader.Open()) return Fail(Progress, blfkNotThisFormat, "no GIF header");
  SetGIFScreenParams(reader.Screen(), IOParams);
  if (reader.Cut()) FailCutShort(Progress, "header");

  bool found = false;
  // The walk goes on past a target that failed: the count stays right.
  // Cut or broken structure ends it; the frames met so far are the count.
  while (reader.NextFrame()) {
    if (reader.FrameIndex() == target) {
      found = true;
      reader.ReadFrame(Bitmap, Mask, ParamsOnly, FromParamsRead, IOParams, Progress);
    }
  }
  FrameCount = reader.FramesSeen();
  // The comments are the file's, not added to those of an earlier read
  // with the same parameters (reading frame after frame repeats them).
  IOParams.GIF_Comments()->Clear();
  for (const std::string& line : reader.Comments()) IOParams.GIF_Comments()->Add(line);
  IOParams.SetImageCount(FrameCount);
  if (!found) {
    // An index past the last frame (or a frame the walk never reached)
    // reads nothing: that is a failure, never a stale picture.
    if (reader.Cut())
      FailCutShort(Progress, "frames, before frame " + std::to_string(target));
    else
      Fail(Progress, blfkNotSupported,
           "no frame " + std::to_string(target) + " among " + std::to_string(FrameCount) + " frames");
    if (Mask != nullptr) {
      delete Mask;
      Mask = nullptr;
    }
  }
  if (!(Progress.Aborting != nullptr && *Progress.Aborting)) DoProgress(Progress, 100);
}

int32_t DeleteGIFFrame(const std::string& FileName, int32_t Index, bool Save) {
  vcl::TFileStream source(FileName, vcl::fmOpenRead | vcl::fmShareDenyWrite);
  TBLBufferedReadStream file(source, kReadBuffer);
  const int64_t end = GIFStreamEnd(file);
  TGIFScreen screen;
  const int64_t headerStart = file.Position();
  if (!ReadGIFScreen(file, end, screen)) return 0;
  const bool counting = Index < 0 && !Save;

  vcl::TMemoryStream out;
  auto copyRange = [&](int64_t From, int64_t To) {
    if (counting || To <= From) return;
    const int64_t back = file.Position();
    file.SetPosition(From);
    out.CopyFrom(&file, To - From);
    file.SetPosition(back);
  };
  if (!counting) {
    copyRange(headerStart, file.Position());
    // Frame operations write the version that has the extensions they keep.
    out.SetPosition(3);
    out.WriteBuffer("89a", 3);
    out.Seek(0, vcl::soEnd);
  }

  int32_t frame = 0, kept = 0;
  bool whole = true;
  for (;;) {
    const int64_t blockStart = file.Position();
    const TGIFBlockKind kind = ReadGIFBlockKind(file, end);
    if (kind == gbTrailer) break;
    if (kind == gbEnd) {
      whole = false;
      break;
    }
    if (kind == gbOther) continue;
    if (kind == gbExtension) {
      uint8_t label = 0;
      const bool labelRead = file.Read(&label, 1) == 1;
      const bool ok = labelRead && SkipGIFSubBlocks(file, end);
      // The graphic control of the deleted frame goes with it.
      if (!(labelRead && label == kGIFControlLabel && frame == Index)) copyRange(blockStart, file.Position());
      if (!ok) {
        whole = false;
        break;
      }
      continue;
    }
    TGIFImageDescriptor descriptor;
    const bool ok = ReadGIFImageDescriptor(file, end, descriptor) &&
                    descriptor.LocalTableRead == (descriptor.HasLocalTable ? 1 << descriptor.LocalTableBits : 0) &&
                    SkipGIFImageData(file, end);
    if (!ok) {
      // A frame cut by the end of the file is neither kept nor counted.
      whole = false;
      break;
    }
    if (frame != Index) {
      copyRange(blockStart, file.Position());
      ++kept;
    }
    ++frame;
  }
  if (counting) return kept;
  const uint8_t trailer = kGIFTrailer;
  out.WriteBuffer(&trailer, 1);
  (void)whole;
  if (Save) ReplaceGIFFile(FileName, out.Memory(), out.Size());
  return kept;
}

}  // namespace bl
