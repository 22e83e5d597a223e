// Composition of GIF animation frames on the logical screen, and the state
// a load keeps between frames (and, as a cache, between loads).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "foundation/defs.h"
#include "params/image_params.h"

namespace bl {

class TBLMask;

// Where and how one decoded frame goes onto the screen.
struct TGIFFramePlacement {
  int32_t X = 0, Y = 0;
  TBLGIFAction Action = ioGIF_None;
  // The frame declares a transparent index. On the first frame this makes
  // the screen start transparent instead of in the background colour.
  bool Transparent = false;
  TRGB Background;
  int32_t ScreenWidth = 0, ScreenHeight = 0;
  // The file cannot back a canvas of the logical screen's size: the canvas
  // then covers only what the frames drawn so far reach.
  bool BoundToFrames = false;
  // The bytes of data behind the picture: a canvas they cannot fill (as
  // ImageSizeBacked judges) is never allocated.
  int64_t DataBytes = INT64_MAX;
};

// The composite after frame Index, and what the next frame needs of it.
struct TGIFComposition {
  // bl24RGB with an alpha channel; empty before the first frame.
  std::unique_ptr<TBLBitmap> Canvas;
  // What a restore-previous disposal puts back; null when never needed.
  std::unique_ptr<TBLBitmap> Restore;
  // The last frame drawn, and its disposal, still to be applied before the
  // next frame, over the rectangle it covered.
  int32_t Index = -1;
  TBLGIFAction Pending = ioGIF_None;
  int32_t PendingX = 0, PendingY = 0, PendingWidth = 0, PendingHeight = 0;
  // The highest pixel format (by ordinal) among the frames as read.
  TBLPixelFormat MaxFormat = blNull;

  TGIFComposition() = default;
  TGIFComposition(TGIFComposition&&) = default;
  TGIFComposition& operator=(TGIFComposition&&) = default;
  // A deep copy (the cache keeps one while the load hands out another).
  TGIFComposition Clone() const;
};

// The composite of one file's frame Index, kept by a file load to go on
// from: the next load of frame Index hands it out again, one of frame
// Index + 1 decodes only that frame, continuing the block walk at
// NextBlock, without walking the whole file again (the frame count and
// the comment lines are kept). The file's size and the pixel-format choice
// must be the same as when it was kept.
struct TGIFFrameCache {
  std::string FileName;
  int64_t FileSize = 0;
  int32_t FrameCount = 0;
  bool NativePixelFormat = false;
  int64_t NextBlock = 0;
  std::vector<std::string> Comments;
  TGIFComposition State;
};

// Applies the pending disposal, takes the restore snapshot when Frame's own
// disposal asks for one, then draws Frame (any pixel format the reader
// gives; converted to bl24RGB in place) at its position: opaque where Mask
// is 255 or absent, untouched where it is 0. The canvas's alpha becomes the
// larger of its own and the frame's. Frame's disposal becomes the pending
// one. False when the canvas cannot be allocated or the data cannot back it.
bool ComposeGIFFrame(TGIFComposition& State, TBLBitmap& Frame, const TBLMask* Mask, int32_t FrameIndex,
                     const TGIFFramePlacement& Placement);

// A new bitmap whose pixels stay in memory.
std::unique_ptr<TBLBitmap> NewMemoryBitmap();

}  // namespace bl
