// The byte-level codecs of TIFF strips and tiles: the row decompressor, LZW
// (new style here, old style through the GIF coder), PackBits, Deflate over
// zlib, the predictors and the streaming LZW encoder shared by the writers.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/defs.h"

namespace vcl {
class TStream;
}

namespace bl {

// zlib failing other than on the data (no memory for its state, a stream
// error): the text is zlib's message. The reader records it as the
// codec's failure.
class ETIFFCodecFailed : public EBLException {
public:
  using EBLException::EBLException;
};

class TTIFFReaderContext;
struct TLZWDecoderState;
struct TLZWEncoderState;

// Frees a decoder state (the unique_ptr's deleter needs the full type).
struct TLZWDecoderStateDeleter {
  void operator()(TLZWDecoderState* State) const;
};
struct TLZWEncoderStateDeleter {
  void operator()(TLZWEncoderState* State) const;
};
using TLZWDecoderStatePtr = std::unique_ptr<TLZWDecoderState, TLZWDecoderStateDeleter>;
using TLZWEncoderStatePtr = std::unique_ptr<TLZWEncoderState, TLZWEncoderStateDeleter>;

// Next decoded row of an LZW strip of DataSize bytes. The first call (State
// empty) creates the state; later calls continue the same strip; a call with
// Data nil frees the state and returns nil. The row is RowBytes bytes; data
// that ends early (no more codes, an End code, a code above the next free
// one) leaves the rest of the row 0. Nil when the strip is broken (a Clear
// followed by a code that is not a literal, a table past 4097 entries): the
// state stays failed and every later row is nil too. A strip starting with 0
// and then an odd byte is old-style LZW (least significant bit first) and is
// decoded whole, RowsPerStrip rows, on the first call.
uint8_t* LZWDecodeRow(const uint8_t* Data, int64_t DataSize, int32_t RowsPerStrip, int32_t FillOrder,
                      TLZWDecoderStatePtr& State, int32_t RowBytes);

// Inflates the zlib stream Data into Output (replaced). Output starts with
// InitialSize bytes (or the data size rounded up to 256) and never grows
// past MaxSize: the strip's rows × row bytes, so a small bomb cannot take
// the memory. Corrupt or cut data keeps what was produced; other zlib
// failures raise EBLException.
void InflateBuffer(const uint8_t* Data, int64_t DataSize, std::vector<uint8_t>& Output, int64_t InitialSize,
                   int64_t MaxSize);

// Inflates the zlib stream Data whole into OutputSize bytes at Output (the
// caller's memory, e.g. a strip's rows in the bitmap), Produced the bytes
// made. False, with Output's bytes undefined, when the data is damaged, when
// it holds more than OutputSize bytes or when no decompressor can be had:
// the caller then takes InflateBuffer's road, which keeps what the damaged
// data gives.
bool InflateInto(const uint8_t* Data, int64_t DataSize, uint8_t* Output, int64_t OutputSize, int64_t& Produced);

// One Deflate strip inflated in pieces as its compressed bytes are read
// from the stream, for strips far larger than a few rows: neither its
// compressed bytes nor its rows are ever whole in memory. The pieces, one
// after the other, are the bytes InflateBuffer gives for the whole strip
// (corrupt or cut data ends them early); other zlib failures raise
// ETIFFCodecFailed.
class TTIFFStripInflater {
public:
  // The strip's Count bytes at Offset of Stream; ReverseBits for FillOrder 2.
  TTIFFStripInflater(vcl::TStream& Stream, int64_t Offset, int64_t Count, bool ReverseBits);
  ~TTIFFStripInflater();
  TTIFFStripInflater(const TTIFFStripInflater&) = delete;
  TTIFFStripInflater& operator=(const TTIFFStripInflater&) = delete;

  // The next Bytes bytes of the strip into Output (replaced), fewer once
  // the strip's data ends.
  void Next(int64_t Bytes, std::vector<uint8_t>& Output);

private:
  struct TState;
  std::unique_ptr<TState> fState;
};

// One PackBits row of RowBytes bytes into Row from the strip Data of
// StripSize bytes, continuing at Count (advanced by every byte consumed).
// FillOrder 2 reverses the bits of control bytes as well as data. Bytes the
// strip lacks stay 0; a run passing the row's end is consumed, not written.
void PackBitsDecodeRow(const uint8_t* Data, int64_t StripSize, int64_t& Count, int32_t FillOrder, uint8_t* Row,
                       int32_t RowBytes);

// The most bytes a Deflate strip or tile of rows of RowBytes may inflate
// to: its rows (a tile's length, or the rows per strip, at most the image
// height) times RowBytes. More would be a bomb, not pixels.
int64_t TIFFInflateLimit(const TTIFFReaderContext& Context, int32_t RowBytes);

// Reverses the bit order of Count bytes (FillOrder 2).
void ReverseBitsInPlace(uint8_t* Data, int64_t Count);

// Per strip or tile, kept by the caller between rows; all start empty.
struct TTIFFRowState {
  const uint8_t* Input = nullptr;  // the strip's bytes (set by the caller)
  int64_t Consumed = 0;            // bytes used by uncompressed and PackBits rows
  std::vector<uint8_t> Inflated;   // the whole Deflate strip, made by its first row
  bool InflatedDone = false;       // inflated once (or by the caller beforehand), even when nothing came out
  TLZWDecoderStatePtr LZWState;
  // Set by a caller that takes LZW and Deflate rows where the decoder keeps
  // them: Row then points into the decoder's storage, read-only and good
  // until the next row, and undoing the predictor is the caller's (a row
  // in RowBuffer has it undone as before). Saves copying every row once.
  bool LendRows = false;
  // Group 3 and 4 rows: where the next row starts (in bits) and the row
  // before it (set bit white; all white before the first row).
  int64_t CCITTBitPos = 0;
  std::vector<uint8_t> CCITTRefRow;
};

// The next row (RowInStrip, from 0) of a strip or tile of StripSize bytes.
// Row points at RowBuffer, or into the input for uncompressed data of 8 or
// more bits when the strip holds the whole row. RowBuffer holds at least
// max(2 × RowBytes, RowSamples × SamplesPerPixel) bytes. Sub-byte samples are
// widened to one byte each (grey scaled to the full byte, palette indices
// not). Fax rows (compressions 2, 3 and 4, one 1-bit sample) come with a
// set bit for white, as the fax coder decodes them. False when the row
// cannot be decoded: broken LZW, fax coding of other than 1-bit samples, or
// a compression this module does not decode; the row is then 0.
bool DecompressTIFFRow(int32_t RowInStrip, const uint8_t*& Row, uint8_t* RowBuffer, TTIFFRowState& State,
                       int32_t RowBytes, int32_t RowSamples, const TTIFFReaderContext& Context, int64_t StripSize);

// Undoes the predictor on one decoded row of Width pixels, in place, for
// LZW and Deflate data. SinglePlane: the row is one plane of planar data,
// so one sample per pixel. Predictor 2 works for every sample count at 8,
// 16 and 32 bits; 16- and 32-bit samples are first put into host order
// (from the file's order, Context.LittleEndian), and stay so. Predictor 3
// yields host-order floats clamped to 0..1 (NaN and infinity give 1).
void UndoPredictor(const TTIFFReaderContext& Context, uint8_t* Row, int32_t Width, bool SinglePlane);

// Predictor 3 steps: add to every byte the one Stride before it (Units
// bytes), then gather the byte planes into little-endian samples.
void AccumulateBytes(uint8_t* Buffer, int64_t Units, int32_t Stride);
void UndoFloatPredictor(const uint8_t* Source, uint8_t* Dest, int32_t Width, int32_t BytesPerSample,
                        int32_t SamplesPerPixel);

// Streaming LZW encoder (TIFF codes, most significant bit first, early
// width change). State empty: starts a code stream with Clear; Data not nil:
// continues it (chunk borders do not show); Data nil: writes the last code
// and End, flushes and frees the state. Stream gets bare code bytes.
void LZWEncodeChunk(const uint8_t* Data, int64_t Count, vcl::TStream& Stream, TLZWEncoderStatePtr& State);

}  // namespace bl
