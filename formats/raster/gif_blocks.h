// The block structure of GIF files, shared by the reader, the writer's
// frame insertion and deletion, and the composition of animations: the
// header with its logical screen and global table, block classification,
// skipping data by sub-block lengths, the graphic control, comment and
// looping extensions, and a frame walker that moves forward through the
// frames of one stream without rewinding.
//
// Every length read from the file is checked against the stream's end:
// nothing here reads, seeks or allocates past it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/defs.h"
#include "formats/raster/gif_lzw.h"

namespace vcl {
class TStream;
}

namespace bl {

class TBLBitmap;
class TBLMask;
class TIOParams;
struct TProgressRec;

inline constexpr uint8_t kGIFExtensionIntroducer = 0x21;
inline constexpr uint8_t kGIFImageSeparator = 0x2C;
inline constexpr uint8_t kGIFTrailer = 0x3B;
inline constexpr uint8_t kGIFControlLabel = 0xF9;
inline constexpr uint8_t kGIFCommentLabel = 0xFE;
inline constexpr uint8_t kGIFApplicationLabel = 0xFF;
inline constexpr uint8_t kGIFPlainTextLabel = 0x01;

// A colour table in memory order (blue, green, red). Always 256 entries:
// those the file lacks are black, so any index, the transparent one
// included, has a colour.
using TGIFColorTable = std::array<TRGB, 256>;

// The 13-byte header and the global colour table.
struct TGIFScreen {
  std::string Version;          // the 6 signature and version bytes
  uint16_t Width = 0, Height = 0;
  uint8_t Packed = 0;           // as read; bit 7: global table
  uint8_t BackgroundIndex = 0;
  uint8_t Ratio = 0;
  bool HasGlobalTable = false;
  int32_t GlobalTableBits = 0;  // 1-8, the table's 2^bits entries
  int32_t GlobalTableRead = 0;  // entries the file really held (a cut table is shorter)
  TGIFColorTable GlobalTable{};
};

// The image descriptor and the local colour table.
struct TGIFImageDescriptor {
  uint16_t Left = 0, Top = 0, Width = 0, Height = 0;
  uint8_t Packed = 0;
  bool Interlaced = false;
  bool HasLocalTable = false;
  int32_t LocalTableBits = 0;
  int32_t LocalTableRead = 0;
  TGIFColorTable LocalTable{};
};

// The graphic control extension's fields; all zero when a frame has none.
struct TGIFControl {
  bool Present = false;
  uint8_t Packed = 0;     // bit 0: transparency, bits 2-4: disposal
  uint16_t Delay = 0;     // hundredths of a second
  uint8_t TransparentIndex = 0;
  bool Transparent() const { return (Packed & 1) != 0; }
  uint8_t Disposal() const { return static_cast<uint8_t>((Packed >> 2) & 7); }
};

// The end of the data for the routines below: the stream's size, found once.
int64_t GIFStreamEnd(vcl::TStream& Stream);

// Reads the header and the global table at the stream's position. False
// when the data does not start with "GIF" or the header is cut; a cut
// global table is kept as far as it was read (GlobalTableRead tells) and
// answers true.
bool ReadGIFScreen(vcl::TStream& Stream, int64_t End, TGIFScreen& Screen);

// Reads a colour table of 2^Bits entries from the file into Table (memory
// order, the rest black); returns the entries read (fewer when cut).
int32_t ReadGIFColorTable(vcl::TStream& Stream, int64_t End, int32_t Bits, TGIFColorTable& Table);

enum TGIFBlockKind : uint8_t {
  gbImage,      // 0x2C read; the 9 descriptor bytes follow
  gbExtension,  // 0x21 read; the label follows
  gbTrailer,    // 0x3B read
  gbEnd,        // nothing left to read
  gbOther,      // any other byte (read and ignored by the walk)
};

// Reads one introducer byte and classifies it.
TGIFBlockKind ReadGIFBlockKind(vcl::TStream& Stream, int64_t End);

// Reads the descriptor (after 0x2C) and its local table. False when the 9
// bytes are cut; a cut local table is kept as far as it was read.
bool ReadGIFImageDescriptor(vcl::TStream& Stream, int64_t End, TGIFImageDescriptor& Descriptor);

// Skips sub-blocks by their lengths up to and including the empty one. True
// when the terminator was found; false at the end of the data (the stream
// then stands at End).
bool SkipGIFSubBlocks(vcl::TStream& Stream, int64_t End);

// Skips an image's data: the minimum code size byte and its sub-blocks.
bool SkipGIFImageData(vcl::TStream& Stream, int64_t End);

// Reads a graphic control extension after its label: the block size byte,
// the 4 bytes it needs, then whatever else up to the terminator, skipped by
// sub-blocks (a block size other than 4 is tolerated). False when cut.
bool ReadGIFControl(vcl::TStream& Stream, int64_t End, TGIFControl& Control);

// Reads a comment extension after its label: one UTF-8 line (from
// Windows-1252) per sub-block whose text up to its first zero byte is not
// empty, appended to Lines. False when cut (lines read so far are kept).
bool ReadGIFComment(vcl::TStream& Stream, int64_t End, std::vector<std::string>& Lines);

// Reads an application extension after its label. When its first block is
// the 11-byte "NETSCAPE2.0" and a data sub-block of at least 3 bytes with
// id 1 follows, LoopCount gets the count (0: forever). Everything is skipped
// by sub-blocks, so a longer or odd block never misleads the walk. False
// when cut.
bool ReadGIFApplication(vcl::TStream& Stream, int64_t End, std::optional<uint16_t>& LoopCount);

// Sets the file-wide parameters from the header: GIF_Version, the logical
// screen, GIF_Ratio, GIF_Background (with a global table), the default
// resolution and SamplesPerPixel 1; what ReadGIFStream does before walking.
void SetGIFScreenParams(const TGIFScreen& Screen, TIOParams& Params);

// Replaces the file FileName by Size bytes at Data, through a temporary
// file in the same folder renamed over it (the file's mode kept), so that
// a failure leaves the old file whole. Raises vcl::EFCreateError (with
// the system's text) when the temporary file cannot be created, written or
// renamed; the temporary file is then gone.
void ReplaceGIFFile(const std::string& FileName, const void* Data, int64_t Size);

// Walks the frames of one GIF in order, from the header to the trailer.
// The stream stays where the walk left it between calls, so asking for
// frames 0, 1, 2, ... reads the file once: the composition of animations
// relies on that.
//
//   TGIFFrameReader reader(stream);
//   if (!reader.Open()) ...                     // not a GIF
//   while (reader.NextFrame()) {                // descriptor of frame reader.FrameIndex()
//     if (wanted) reader.ReadFrame(...);        // decodes it (or SkipFrame())
//   }
//   reader.FramesSeen()                         // after the walk: the count
//
// A caller that needs the count (or all comments) before the frames walks
// once with one reader (WalkToEnd), puts the stream back and walks again
// with a second: two linear passes, the first without decoding.
class TGIFFrameReader {
public:
  explicit TGIFFrameReader(vcl::TStream& Stream);

  // Reads the header and global table at the stream's position.
  bool Open();
  const TGIFScreen& Screen() const { return fScreen; }

  // Walks to the next image descriptor, reading the extensions on the way
  // (the last graphic control before the image belongs to it; comments
  // and the looping count are kept). The previous frame's data is skipped
  // when it was not read. False at the trailer, at the end of the data or
  // when the structure is cut: Cut() then tells the two apart.
  bool NextFrame();
  // The frame NextFrame stopped at: 0 for the first.
  int32_t FrameIndex() const { return fFrameIndex; }
  // Frames whose descriptor was met so far (the count after a full walk).
  int32_t FramesSeen() const { return fFrameIndex + 1; }
  const TGIFImageDescriptor& Descriptor() const { return fDescriptor; }
  const TGIFControl& Control() const { return fControl; }
  // The table the current frame's indices use (local, else global, else
  // the table for frames without any), always 256 entries.
  const TGIFColorTable& FrameTable() const;
  // 2^bits of that table: local, else global; 8 for a frame without one.
  int32_t FrameTableBits() const;
  bool FrameHasTable() const { return fDescriptor.HasLocalTable || fScreen.HasGlobalTable; }

  // Skips the current frame's data.
  bool SkipFrame();
  // Decodes the current frame's data into Width x Height index bytes,
  // Indices filled first with the transparent index (else 0) so rows the
  // data never reaches are defined. False when the data is invalid or
  // gives no pixel; the stream then stands after the data as far as its
  // sub-blocks go, so the walk can go on.
  bool DecodeFrame(std::vector<uint8_t>& Indices);
  // Decodes the current frame's data row by row (see DecodeGIFLZWRows):
  // rows the data never reaches are not handed out. Same answer and stream
  // position as DecodeFrame; Cut as DecodeGIFLZWRows gives it.
  bool DecodeFrameRows(const TGIFRowPut& Put, bool* Cut = nullptr);

  // Reads the current frame into Bitmap as the single-frame reader does:
  // parameters (position, size, delay, disposal, transparency, table), the
  // pixels (bl1g, bl8p with NativePixelFormat, else bl24RGB) and, unless
  // NoMask, a mask when a pixel is transparent (nullptr otherwise). With
  // ParamsOnly the data is skipped. False with Aborting set on bad data, a
  // frame of zero size or one the stream cannot back. A frame whose data
  // the end of the file cuts short fails as well (cut short), keeping the
  // rows it decoded, the rest as if filled with the transparent index
  // (else 0), and its mask: the picture as far as it could be read.
  bool ReadFrame(TBLBitmap* Bitmap, TBLMask*& Mask, bool ParamsOnly, bool NoMask, TIOParams& Params,
                 TProgressRec& Progress);

  // Walks the rest of the file (skipping data) and returns the number of
  // frames; the position afterwards is the walk's end.
  int32_t WalkToEnd();

  bool Cut() const { return fCut; }
  const std::vector<std::string>& Comments() const { return fComments; }
  const std::optional<uint16_t>& LoopCount() const { return fLoopCount; }
  vcl::TStream& Stream() { return fStream; }
  int64_t End() const { return fEnd; }

private:
  vcl::TStream& fStream;
  int64_t fEnd = 0;
  TGIFScreen fScreen;
  TGIFImageDescriptor fDescriptor;
  TGIFControl fControl;
  TGIFControl fPendingControl;
  int32_t fFrameIndex = -1;
  bool fDataPending = false;  // the current frame's data is not consumed yet
  bool fFinished = false;
  bool fCut = false;
  std::vector<std::string> fComments;
  std::optional<uint16_t> fLoopCount;
};

}  // namespace bl
