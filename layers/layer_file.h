// The layer file: a list of layers (every kind, with every property and
// the pixels of image layers) in one stream, with a header that tells the
// version, the layer count, the canvas size, a description and an optional
// thumbnail. The format is described in layer_file_format.md beside this
// file. The same bytes are the layer form of the annotation block.
//
// Reading trusts nothing: every count and length is checked against what
// remains of the stream, and a file that does not read whole changes
// nothing of the caller's list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/failure.h"
#include "foundation/progress.h"
#include "platform/rtl/streams.h"

namespace bl {
class TBLBitmap;
}

namespace layers {

class TBLLayerList;

// The version this code writes, and the newest it reads.
inline constexpr int32_t LayerFileVersion = 13600;
// From this version on the header holds the canvas size and description.
inline constexpr int32_t LayerFileSizedVersion = 7000;

struct TBLLayerFileHeader {
  int32_t Version = 0;
  int32_t LayerCount = 0;
  // -1: pixels stored as they are; 1 to 9: zlib at that level.
  int32_t Compression = -1;
  // The canvas (0 x 0 and empty for versions before LayerFileSizedVersion).
  int32_t Width = 0;
  int32_t Height = 0;
  std::string Description;
  bool HasThumbnail = false;
  // The first record is the list's layer 0 (the background).
  bool HasBackground = false;
};

// Reads the header at the stream's position, leaving the stream after it
// (before the thumbnail). With Thumbnail, the embedded thumbnail is then
// read into it when the file has one (ThumbnailRead tells); Thumbnail
// stays as it was when there is none. False for anything that is not a
// whole, valid header (or thumbnail, when asked for); Why, when given,
// then tells what was wrong and where.
bool ReadLayerFileHeader(vcl::TStream& Stream, TBLLayerFileHeader& Header, bl::TBLBitmap* Thumbnail,
                         bool* ThumbnailRead = nullptr, bl::TBLFailure* Why = nullptr);

// The stream holds a layer file at its position (the magic and a version
// this code reads); the position is restored.
bool IsLayerFileStream(vcl::TStream& Stream);

// Reads the layers at the stream's position into List. With Append they
// go after List's layers. Without, List's layers after layer 0 go, and
// the file's background takes the place of List's layer 0: into that
// layer object (which keeps its identity) when it is an image layer, its
// pixels too unless the file left them out. A background saved without
// pixels over a list without an image layer 0 gets a white, transparent
// bitmap of its size. A file without a background record goes after
// List's layer 0. A file whose layers ask to be drawn at more than 2^25
// pixels beyond what they bring (vector layers, image layers shown at
// another size than their bitmap's) is refused. Progress is reported
// through Progress (its Aborting
// flag, when set, stops the read). False, with List unchanged, when the
// file does not read whole (the reason recorded through Progress); the
// stream is then wherever reading stopped.
bool LoadLayersFromStream(vcl::TStream& Stream, TBLLayerList& List, bool Append, bl::TProgressRec& Progress);

struct TBLLayerFileWriteOptions {
  // -1 or 0: pixels stored as they are; 1 to 9: zlib at that level
  // (above 9: 9).
  int32_t Compression = -1;
  // Written into the header; versions above LayerFileVersion are written as
  // LayerFileVersion, which is the newest layout there is.
  int32_t Version = LayerFileVersion;
  std::string Description;
  // A thumbnail of the merged layers, at most ThumbnailSize a side.
  bool Thumbnail = true;
  int32_t ThumbnailSize = 128;
  // Layer 0's pixels are left out (its other properties are kept).
  bool SkipBackgroundPixels = false;
  // Only the selected layers.
  bool SelectedOnly = false;
};

// Writes List at the stream's position. False, with the reason recorded
// through Progress, when it could not be written for lack of memory or a
// layer whose pixels could not be packed; a stream that stops taking
// bytes raises its EWriteError, which passes.
bool SaveLayersToStream(vcl::TStream& Stream, const TBLLayerList& List, const TBLLayerFileWriteOptions& Options,
                        bl::TProgressRec& Progress);

// The canvas a list is shown on: layer 0's size when it is an image layer,
// else the bounds of every layer from the origin (at least 1 x 1).
void LayerListCanvas(const TBLLayerList& List, int32_t& Width, int32_t& Height);

}  // namespace layers
