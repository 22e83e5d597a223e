// The TIFF writer's image side: the parameters reconciled with the bitmap,
// the rows formatted and compressed into strips (or one JPEG), the image
// tags, and a page inserted into an existing little-endian file.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "bitmap/bitmap.h"
#include "bitmap/conversion.h"
#include "bitmap/icc.h"
#include "bitmap/quantizer.h"
#include "bitmap/rotate_flip.h"
#include "foundation/defs.h"
#include "foundation/failure.h"
#include "foundation/probe_io.h"
#include "foundation/progress.h"
#include "foundation/settings.h"
#include "foundation/text_helpers.h"
#include "formats/codecs/ccitt.h"
#include "formats/codecs/jpeg.h"
#include "formats/codecs/tiff.h"
#include "formats/codecs/tiff_codecs.h"
#include "formats/codecs/tiff_internal.h"
#include "formats/codecs/tiff_writer_internal.h"
#include "params/stream_byte_order.h"
#include "params/tiff_ifd.h"

namespace bl {

namespace {

// Bitmap bytes per strip the default strip count aims at.
constexpr int64_t kStripTarget = 524288;

// Photomet is the writer's own code, not the tag value. The two agree for grey (1) and palette
// (3), but CIELAB is 7 here and 8 in the file; PhotometricTag translates.
bool IsGreyOrPalette(uint8_t Photomet) { return Photomet == 1 || Photomet == 3; }

// The depths grey and palette rows can be packed in; another one, such as 12, is replaced in
// MatchRowsAndTags.
bool IsPlainDepth(int32_t Bits) { return Bits == 1 || Bits == 2 || Bits == 4 || Bits == 8 || Bits == 16; }

// Value V of Bits bits at pixel X of a row packed most significant bit
// first; the row starts zeroed.
void PutPacked(uint8_t* Row, int64_t X, int32_t Bits, uint32_t V) {
  // With 2 bits a sample, pixel 3 starts at bit 6: V = 2 sets mask 0x02 in the first byte and
  // leaves the last bit clear. Bits are only set here, never cleared.
  int64_t bit = X * Bits;
  for (int32_t i = Bits - 1; i >= 0; --i, ++bit)
    if ((V >> i) & 1) Row[bit >> 3] |= static_cast<uint8_t>(0x80 >> (bit & 7));
}

// A grey level of SourceBits bits as Bits bits (the high bits kept; 16
// from 8 spreads the byte over the word).
uint32_t ScaleGrey(uint32_t V, int32_t SourceBits, int32_t Bits) {
  if (Bits == SourceBits) return V;
  // 255 * 257 = 65535, so white stays white at 16 bits. Going down, 200 at 8 bits becomes 200 >> 4
  // = 12 at 4 bits.
  if (Bits > SourceBits) return SourceBits == 8 && Bits == 16 ? V * 257 : V << (Bits - SourceBits);
  return V >> (SourceBits - Bits);
}

// The tag value of the written photometric interpretation.
uint16_t PhotometricTag(uint8_t Photomet, bool OneBit) {
  // One-bit rows need 0 and 1 told apart, since fax rows go out inverted with Photomet 0; a
  // two-colour palette falls through to tag 3.
  if (OneBit && Photomet != 3) return Photomet == 0 ? 0 : 1;
  switch (Photomet) {
    case 1: return 1;
    case 3: return 3;
    case 5: return 5;
    case 6: return 6;
    case 7: return 8;
    default: return 2;
  }
}

TIOTIFFPhotometInterpret PhotometricParam(uint16_t Tag) {
  switch (Tag) {
    case 0: return ioTIFF_WHITEISZERO;
    case 1: return ioTIFF_BLACKISZERO;
    case 3: return ioTIFF_RGBPALETTE;
    case 5: return ioTIFF_CMYK;
    case 6: return ioTIFF_YCBCR;
    case 8: return ioTIFF_CIELAB;
    default: return ioTIFF_RGB;
  }
}

// The coder of one page's strips: each row coded as it comes, each strip
// ending its code stream. Coders that write to a stream write to a sink
// first, so that every byte reaches the output through one checked write.
class TStripCoder {
public:
  // Out and Aborting are kept by reference and must outlive the coder. A strip is StartStrip, one
  // Row call a scanline, then EndStrip; a Deflate row without a started strip fails.
  TStripCoder(vcl::TStream& Out, bool& Aborting, int32_t Compression, int32_t T4Options, int32_t FillOrder,
              int32_t Width, int32_t ZIPCompression)
      : fOut(Out), fAborting(Aborting), fCompression(Compression), fT4Options(T4Options), fFillOrder(FillOrder),
        fWidth(Width), fZIPCompression(ZIPCompression) {}
  ~TStripCoder() {
    // An aborted page can leave its strip open, and zlib's memory is then released here.
    if (fDeflating) deflateEnd(&fZ);
  }
  TStripCoder(const TStripCoder&) = delete;
  TStripCoder& operator=(const TStripCoder&) = delete;

  void StartStrip() {
    // Deflate alone needs setting up before its first row; the other coders start from the state
    // EndStrip or the constructor left.
    if (fCompression != 32946) return;
    int level = Z_DEFAULT_COMPRESSION;
    if (fZIPCompression == 0) level = Z_BEST_SPEED;
    else if (fZIPCompression == 2) level = Z_BEST_COMPRESSION;
    // deflateInit2 reads the allocator fields, so the structure is cleared first; null ones select
    // zlib's own allocator. A window of 15 bits gives 32 KB and the zlib wrapper.
    fZ = z_stream{};
    if (deflateInit2(&fZ, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      FailFlag(fAborting, blfkCodecFailed, ZlibMessage("zlib could not start deflating"));
      return;
    }
    fDeflating = true;
  }

  void Row(const uint8_t* Row, int64_t Bytes) {
    switch (fCompression) {
      // This coder takes no pending bits, so nothing carries over from row to row and EndStrip has
      // no case for it.
      case 2: CCITTEncodeRowMH(Row, fWidth, fSink, fAborting, fFillOrder); break;
      case 3:
        if (fT4Options == 1)
          CCITTEncodeG3Row2D(Row, fWidth, fSink, fPendingByte, fPendingBits, fRefRow, fAborting, fFillOrder);
        else
          CCITTEncodeRow1D(Row, fWidth, fSink, fPendingByte, fPendingBits, fAborting, fFillOrder, true);
        break;
      case 4: CCITTEncodeG4Row(Row, fWidth, fSink, fPendingByte, fPendingBits, fRefRow, fAborting, fFillOrder); break;
      case 5: LZWEncodeChunk(Row, Bytes, fSink, fLZW); break;
      case 32773:
        // Each row is packed by itself, so a run never crosses a row boundary, as TIFF asks. The
        // buffer keeps its capacity between rows.
        fPacked.clear();
        PackBitsEncodeRow(Row, Bytes, fPacked);
        SafeStreamWrite(fOut, fAborting, fPacked.data(), static_cast<int64_t>(fPacked.size()));
        break;
      case 32946: Deflate(Z_NO_FLUSH, Row, Bytes); break;
      default: SafeStreamWrite(fOut, fAborting, Row, Bytes); break;
    }
    FlushSink();
  }

  // The fax coders flush their last byte (and reset their reference row),
  // LZW writes its end code, Deflate closes its stream.
  void EndStrip() {
    switch (fCompression) {
      case 3:
        if (fT4Options == 1)
          CCITTEncodeG3Row2D(nullptr, 0, fSink, fPendingByte, fPendingBits, fRefRow, fAborting, fFillOrder);
        else
          CCITTEncodeRow1D(nullptr, 0, fSink, fPendingByte, fPendingBits, fAborting, fFillOrder, true);
        // Each strip must decode on its own, so no leftover bits or reference row may reach the
        // next one.
        ResetFax();
        break;
      case 4:
        CCITTEncodeG4Row(nullptr, 0, fSink, fPendingByte, fPendingBits, fRefRow, fAborting, fFillOrder);
        ResetFax();
        break;
      case 5: LZWEncodeChunk(nullptr, 0, fSink, fLZW); break;
      case 32946:
        if (fDeflating) {
          Deflate(Z_FINISH, nullptr, 0);
          deflateEnd(&fZ);
          fDeflating = false;
        }
        break;
      default: break;
    }
    FlushSink();
  }

private:
  void ResetFax() {
    fPendingByte = 0;
    fPendingBits = 0;
    fRefRow.clear();
  }

  // zlib's message when it gave one, else What.
  std::string ZlibMessage(const char* What) const {
    return std::string("zlib: ") + (fZ.msg != nullptr ? fZ.msg : What);
  }

  void FlushSink() {
    if (fSink.Size() > 0) SafeStreamWrite(fOut, fAborting, fSink.Memory(), fSink.Size());
    fSink.SetSize(0);
    fSink.SetPosition(0);
  }

  void Deflate(int Flush, const uint8_t* Data, int64_t Size) {
    if (!fDeflating) {
      FailFlag(fAborting, blfkCodecFailed, "zlib could not start deflating");
      return;
    }
    // zlib counts in 32 bits: a longer row goes in pieces.
    constexpr int64_t kPiece = int64_t{1} << 30;
    // A do loop, because the closing call comes with Size 0 and must still run once.
    do {
      const int64_t piece = std::min(Size, kPiece);
      // The requested flush goes with the last piece only. A row of 2.5 GiB goes as 1, 1 and 0.5
      // GiB, the first two with Z_NO_FLUSH.
      const int flush = piece == Size ? Flush : Z_NO_FLUSH;
      fZ.next_in = const_cast<Bytef*>(Data);
      fZ.avail_in = static_cast<uInt>(piece);
      for (;;) {
        fZ.next_out = fZOut.data();
        fZ.avail_out = static_cast<uInt>(fZOut.size());
        const int rc = deflate(&fZ, flush);
        // Z_BUF_ERROR is no failure: after output that exactly filled the buffer, the next call
        // may find nothing left to do.
        if (rc == Z_STREAM_ERROR) {
          FailFlag(fAborting, blfkCodecFailed, ZlibMessage("zlib failed deflating"));
          return;
        }
        const int64_t made = static_cast<int64_t>(fZOut.size()) - fZ.avail_out;
        if (made > 0) SafeStreamWrite(fOut, fAborting, fZOut.data(), made);
        if (fAborting) return;
        // Without a finish, spare output room means the input is used up. A finish repeats until
        // zlib reports Z_STREAM_END, as its tail may need several buffers.
        if (flush == Z_FINISH ? rc == Z_STREAM_END : fZ.avail_out != 0) break;
      }
      if (Data != nullptr) Data += piece;
      Size -= piece;
    } while (Size > 0);
  }

  vcl::TStream& fOut;
  bool& fAborting;
  const int32_t fCompression, fT4Options, fFillOrder, fWidth, fZIPCompression;
  vcl::TMemoryStream fSink;
  // Bits of an unfinished fax byte and the reference row carry over between Row calls; ResetFax
  // clears them when a strip ends.
  uint8_t fPendingByte = 0;
  int32_t fPendingBits = 0;
  std::vector<uint8_t> fRefRow;
  TLZWEncoderStatePtr fLZW;
  std::vector<uint8_t> fPacked;
  z_stream fZ{};
  bool fDeflating = false;
  std::vector<uint8_t> fZOut = std::vector<uint8_t>(65536);
};

// The IFD chain of the file at Start, for an insertion before page Index.
// LinkPos gets the position of the pointer the new page hangs on and
// LinkValue what it held; Pages the number of directories. False, with the
// reason in Why, when the file is not a little-endian classic TIFF or its
// chain is broken (loops, offsets or directories outside the file).
bool FindInsertionLink(vcl::TStream& Stream, int64_t Start, int32_t Index, int64_t& LinkPos, uint32_t& LinkValue,
                       int32_t& Pages, TBLFailure& Why) {
  const int64_t size = Stream.Size();
  uint8_t header[8];
  Stream.SetPosition(Start);
  TTIFFHeaderFields fields;
  if (Stream.Read(header, 8) != 8 || !ParseTIFFHeaderFields(header, 8, false, fields)) {
    Why = {blfkNotThisFormat, "a page goes only into a TIFF file, and this one has no TIFF header", Start};
    return false;
  }
  // BigTIFF has 64-bit offsets and entries: a classic page cannot go in.
  if (!fields.LittleEndian || fields.Version == 43) {
    Why = {blfkNotSupported, "a page goes only into a little-endian classic TIFF file", Start};
    return false;
  }
  Index = std::max(Index, 0);
  std::unordered_set<uint32_t> visited;
  // link is the file position of the pointer being examined: first the one in the header, 4 bytes
  // in, then the one that closes each directory.
  int64_t link = Start + 4;
  LinkPos = -1;
  Why = {blfkDamaged, "the file's directory chain is broken", -1};
  // The walk goes on past Index to the chain's end, so that the pages are counted and a broken
  // chain is found before anything is written.
  for (int32_t i = 0;; ++i) {
    uint8_t b[4];
    if (link + 4 > size) {
      Why = {blfkCutShort, "the file ends inside its directory chain", size};
      return false;
    }
    Stream.SetPosition(link);
    if (Stream.Read(b, 4) != 4) {
      Why = {blfkIOError, "the file's directory chain could not be read", link};
      return false;
    }
    const uint32_t offset = GetLE32(b);
    // With pages A, B, C, Index 1 picks A's pointer, which holds B's offset. Index 9 lands on C's
    // pointer, which holds 0, so the page goes last.
    if (i == Index || (offset == 0 && i < Index)) {
      LinkPos = link;
      LinkValue = offset;
    }
    if (offset == 0) {
      Pages = i;
      break;
    }
    // An offset met twice means a loop, which would otherwise keep the walk going for good.
    if (!visited.insert(offset).second) {
      Why = {blfkDamaged, "the file's directory chain comes back to offset " + std::to_string(offset), link};
      return false;
    }
    if (static_cast<int64_t>(offset) + 2 > size) {
      Why = {blfkCutShort, "the file ends before its directory at offset " + std::to_string(offset), size};
      return false;
    }
    Stream.SetPosition(offset);
    if (Stream.Read(b, 2) != 2) {
      Why = {blfkIOError, "the file's directory chain could not be read", offset};
      return false;
    }
    // The next pointer follows the count and the 12-byte entries: a directory at 100 with 10
    // entries has it at 100 + 2 + 120 = 222.
    link = static_cast<int64_t>(offset) + 2 + 12 * static_cast<int64_t>(GetLE16(b));
  }
  return LinkPos >= 0;
}

}  // namespace

void PackBitsEncodeRow(const uint8_t* Row, int64_t Length, std::vector<uint8_t>& Out) {
  // s marks the first byte not yet written and p the one being looked at; the bytes between go out
  // as one literal packet. For A A A A A B C the output is 252, A, 1, B, C.
  int64_t p = 0, s = 0;
  auto flush = [&] {
    if (p - s > 0) {
      Out.push_back(static_cast<uint8_t>(p - s - 1));
      Out.insert(Out.end(), Row + s, Row + p);
    }
    s = p;
  };
  while (p < Length) {
    int64_t r = 1;
    while (r < 128 && p + r < Length && Row[p + r] == Row[p]) ++r;
    // Breaking a literal packet for three equal bytes costs two bytes for the run and one for the
    // next header, so nothing is won below four.
    if (r >= 4) {
      flush();
      // A run of 4 gives 253 and one of 128 gives 129; the loop above stops at 128, so the no-op
      // header 128 never appears.
      Out.push_back(static_cast<uint8_t>(257 - r));
      Out.push_back(Row[p]);
      p += r;
      s = p;
    } else if (p - s == 128) {
      // A full literal packet is written without moving p; the byte there is examined again with
      // an empty packet.
      flush();
    } else {
      ++p;
    }
  }
  flush();
}

// Frees the copy held before, so pointers and references got from Work() must be fetched again
// after a call, as Reconcile does with bmp.
void TTIFFWriterContext::TakeCopy(std::unique_ptr<TBLBitmap> Copy) { fWorkCopy = std::move(Copy); }

// ---- Reconciliation --------------------------------------------------

void TTIFFWriterContext::Reconcile(TBLBitmap& Bitmap) {
  // Turns the requested depth, samples, photometric and compression into a combination the bitmap
  // can give. Rules run in order and later ones override earlier ones, so moving one can change
  // the outcome; the results go to members only at the end.
  TIOParams& P = RefParams;
  fBitmap = &Bitmap;
  // Formats without a row form of their own go as 24-bit RGB; the alpha
  // channel (or the fourth byte) comes along.
  switch (Bitmap.PixelFormat()) {
    case bl1g: case bl8p: case bl8g: case bl16g: case bl24RGB: case bl32f: case blCMYK: case bl48RGB: break;
    default: {
      auto copy = std::make_unique<TBLBitmap>();
      copy->AssignEx(&Bitmap, false);
      copy->SetPixelFormat(bl24RGB);
      TakeCopy(std::move(copy));
    }
  }
  TBLBitmap* bmp = &Work();
  int32_t bps = P.BitsPerSample();
  int32_t spp = P.SamplesPerPixel();
  TIOTIFFPhotometInterpret ph = P.TIFF_PhotometInterpret();
  TIOTIFFCompression comp = P.TIFF_Compression();
  auto isGrey = [&] { return ph == ioTIFF_WHITEISZERO || ph == ioTIFF_BLACKISZERO; };

  if (comp == ioTIFF_JPEG) {
    // JPEG here holds 8-bit samples, one or three of them; a request for 2 or 4 becomes 3.
    bps = 8;
    if (spp != 1 && spp != 3) spp = 3;
  }
  const TBLPixelFormat format = bmp->PixelFormat();
  // A two-colour image asked for at one bit keeps its two colours: a
  // palette of two. Black and white stay grey, and the fax codes, which
  // know only black and white, keep their conversion.
  const bool fax =
      comp == ioTIFF_CCITT1D || comp == ioTIFF_G3FAX1D || comp == ioTIFF_G3FAX2D || comp == ioTIFF_G4FAX;
  if (spp == 1 && bps == 1 && !fax && (format == bl24RGB || format == bl8p || format == bl8g)) {
    TRGB c0, c1;
    if (std::unique_ptr<TBLBitmap> bits = TwoColourPaletteBits(*bmp, c0, c1)) {
      TakeCopy(std::move(bits));
      fColorMap = {c0, c1};
      fTwoColours = true;
      bmp = &Work();
      ph = ioTIFF_RGBPALETTE;
    }
  }
  if (format == bl1g && spp == 1 && bps == 1) ph = ioTIFF_BLACKISZERO;
  if (format == bl24RGB && spp == 1 && bps == 1 && !fTwoColours) ph = ioTIFF_BLACKISZERO;
  // An 8-bit request for a 24-bit picture becomes a palette, unless there is alpha to keep: that
  // goes as RGB, uncompressed, one of the codings MatchRowsAndTags lets alpha travel with.
  if (format == bl24RGB && spp <= 2 && bps == 8) {
    if (!bmp->HasAlphaChannel(true)) {
      ph = ioTIFF_RGBPALETTE;
      spp = 1;
    } else {
      ph = ioTIFF_RGB;
      spp = 4;
      bps = 8;
      comp = ioTIFF_UNCOMPRESSED;
    }
  }
  // The work bitmap.
  if (fTwoColours) {
    // The copy above is the work bitmap.
  } else if (bps == 1 && spp == 1 && isGrey()) {
    if (format != bl1g) {
      TRGB c0, c1;
      TakeCopy(Make1BitCopy(*bmp, c0, c1, false));
    }
  } else if (format == bl1g) {
    // A one-bit picture asked for in another depth or layout is widened to 24-bit RGB, which the
    // quantiser and the colour rows accept.
    auto copy = std::make_unique<TBLBitmap>();
    copy->AssignEx(bmp, false);
    copy->SetPixelFormat(bl24RGB);
    TakeCopy(std::move(copy));
  }
  TBLBitmap& work = Work();
  const TBLPixelFormat wf = work.PixelFormat();
  // Palette or grey. Only formats the quantiser reduces take this road:
  // float, CMYK and 48-bit rows have their own sample layouts.
  const bool reducible = wf == bl24RGB || wf == bl8p || wf == bl8g || wf == bl16g;
  // Depth 4 gives the quantiser 16 colours, and 8 or 16 gives it 256. One-bit grey is left out,
  // since a one-bit bitmap already serves it.
  if (reducible && spp == 1 && bps >= 1 && (bps <= 8 || bps == 16) && (bps > 1 || ph == ioTIFF_RGBPALETTE)) {
    fColorMap.assign(256, TRGB{});
    qt = std::make_unique<TBLQuantizer>(work, std::span<TRGB>(fColorMap), std::min(1 << std::min(bps, 8), 256),
                                        false);
    if (qt->GrayScale()) {
      ph = ioTIFF_BLACKISZERO;
    } else {
      if (comp != ioTIFF_LZW && comp != ioTIFF_PACKBITS && comp != ioTIFF_ZIP) comp = ioTIFF_UNCOMPRESSED;
      ph = ioTIFF_RGBPALETTE;
      // The colour map is sized for 8 bits at most, so a 16-bit palette request drops to bytes.
      if (bps == 16) bps = 8;
    }
  } else if ((spp == 1 || spp == 4) && wf == bl24RGB) {
    // The 24 is only a step: the rule for more than 8 bits with several samples, below, turns this
    // into three 8-bit RGB samples.
    spp = 3;
    bps = 24;
    ph = ioTIFF_BLACKISZERO;
  }
  if (ph == ioTIFF_RGBPALETTE && spp > 1) ph = ioTIFF_RGB;
  if (wf == bl48RGB) {
    spp = 3;
    bps = 16;
    ph = ioTIFF_RGB;
  }
  if (bps > 8 && spp != 1) {
    spp = 3;
    bps = 8;
    ph = ioTIFF_RGB;
  }
  if (isGrey() && bps == 8 && spp == 3) ph = ioTIFF_RGB;
  if (ph == ioTIFF_RGB && spp == 1 && bps == 1) ph = ioTIFF_BLACKISZERO;
  if (ph == ioTIFF_YCBCR && comp != ioTIFF_JPEG) ph = ioTIFF_RGB;
  if (ph == ioTIFF_RGB && spp > 3) spp = 3;
  // The rule for more than 8 bits has just cut 48-bit rows to 8-bit samples, so their layout is
  // set a second time.
  if (wf == bl48RGB) {
    spp = 3;
    bps = 16;
    ph = ioTIFF_RGB;
  }
  if (wf == blCMYK) {
    spp = 4;
    bps = 8;
    ph = ioTIFF_CMYK;
  }
  BitsPerSample = bps;
  fSamples = spp;
  fPhotometric = ph;
  fCompression = comp;
}

void TTIFFWriterContext::ChooseCoding() {
  // A white-is-zero request is written black-is-zero, as its rows are not inverted; only the fax
  // branch below changes that.
  switch (fPhotometric) {
    case ioTIFF_WHITEISZERO: case ioTIFF_BLACKISZERO: Photomet = 1; break;
    case ioTIFF_RGBPALETTE: Photomet = 3; break;
    case ioTIFF_CMYK: Photomet = 5; fSamples = 4; break;
    case ioTIFF_CIELAB: Photomet = 7; break;
    default: Photomet = 2; break;
  }
  T4Options = 0;
  fInvert = false;
  bool ccitt = false;
  switch (fCompression) {
    case ioTIFF_UNCOMPRESSED: Compression = 1; break;
    case ioTIFF_CCITT1D: Compression = 2; ccitt = true; break;
    case ioTIFF_G3FAX1D: Compression = 3; ccitt = true; break;
    case ioTIFF_G3FAX2D: Compression = 3; T4Options = 1; ccitt = true; break;
    case ioTIFF_G4FAX: Compression = 4; ccitt = true; break;
    case ioTIFF_LZW: Compression = 5; break;
    case ioTIFF_OLDJPEG: Compression = 6; break;
    case ioTIFF_JPEG: Compression = 7; break;
    case ioTIFF_PACKBITS: Compression = 32773; break;
    case ioTIFF_ZIP: case ioTIFF_DEFLATE: Compression = 32946; break;
    default: Compression = 1; fCompression = ioTIFF_UNCOMPRESSED; break;
  }
  FillOrder = RefParams.TIFF_FillOrder() == 2 ? 2 : 1;
  if (Compression == 6 || Compression == 7) {
    jpegquality = static_cast<uint32_t>(std::clamp(RefParams.TIFF_JPEGQuality(), 1, 100));
    jpegcolorspace = RefParams.TIFF_JPEGColorSpace();
  }
  // Fax codes are for 1-bit data only.
  if (ccitt && Work().PixelFormat() != bl1g) {
    Compression = 1;
    T4Options = 0;
    fCompression = ioTIFF_UNCOMPRESSED;
  } else if (ccitt) {
    // Photomet 0 and the inversion belong together: dropping either one would show the page as a
    // negative.
    Photomet = 0;
    fInvert = true;
  }
  if (fInvert) {
    // The fax coders take set bits as black; ours are white.
    if (!fWorkCopy) {
      // The caller's bitmap must not be inverted, so a copy is made when none exists yet.
      auto copy = std::make_unique<TBLBitmap>();
      copy->AssignEx(fBitmap, false);
      TakeCopy(std::move(copy));
    }
    InvertBitmapData(*fWorkCopy);
  }
}

// The tags must describe the rows written: every combination the rules
// leave open is settled here, converting the work bitmap where its format
// has no row form for the request.
void TTIFFWriterContext::MatchRowsAndTags() {
  hasalpha = false;
  Predictor = 1;
  if (Compression == 6 || Compression == 7) {
    // The JPEG coder takes any bitmap; the tags follow its colour space.
    if (fSamples == 1) jpegcolorspace = ioJPEG_GRAYLEV;
    if (jpegcolorspace == ioJPEG_YCbCrK) jpegcolorspace = ioJPEG_RGB;
    // The JPEG coder stores CMYK with inverted inks (the Adobe way); TIFF
    // readers take the samples as plain inks and would show a negative.
    if (jpegcolorspace == ioJPEG_CMYK) jpegcolorspace = ioJPEG_YCbCr;
    switch (jpegcolorspace) {
      case ioJPEG_GRAYLEV: Photomet = 1; fRowSamples = 1; break;
      case ioJPEG_YCbCr: Photomet = 6; fRowSamples = 3; break;
      default: Photomet = 2; fRowSamples = 3; break;
    }
    BitsPerSample = 8;
    // JPEG leaves here without setting fRowBytes, which WriteJPEG does not use, and drops the
    // quantiser, as it has no palette.
    qt.reset();
    return;
  }
  TBLPixelFormat wf = Work().PixelFormat();
  // Single-sample rows cannot carry RGB, CMYK or Lab, so such a request is met through 24-bit RGB.
  if ((wf == bl8p || wf == bl8g || wf == bl16g) && !IsGreyOrPalette(Photomet)) {
    TakeCopy(ConvertedCopy(Work(), bl24RGB));
    wf = bl24RGB;
  }
  switch (wf) {
    case bl1g:
      // Keeps the fax value 0 and the two-colour palette; any other request is written as
      // black-is-zero, which is how the bits are stored.
      Photomet = Photomet == 0 ? 0 : fTwoColours && Photomet == 3 ? 3 : 1;
      BitsPerSample = 1;
      fRowSamples = 1;
      break;
    case bl8p: case bl8g: case bl16g: {
      if (wf != bl8p) Photomet = 1;
      if (!IsPlainDepth(BitsPerSample)) BitsPerSample = wf == bl16g ? 16 : 8;
      if (Photomet == 3) {
        if (BitsPerSample > 8) BitsPerSample = 8;
        // Indices that do not fit the depth asked for keep a byte.
        TBLBitmap& work = Work();
        int32_t top = 0;
        for (int32_t y = 0; y < work.Height(); ++y) {
          const auto* row = static_cast<const uint8_t*>(work.GetScanline(y));
          top = std::max<int32_t>(top, *std::max_element(row, row + work.Width()));
        }
        // The highest index in use decides: 20 does not fit 4 bits (limit 16), so the rows go to
        // 8.
        if (top >= (1 << BitsPerSample)) BitsPerSample = 8;
        fColorMap.assign(256, TRGB{});
        for (int32_t i = 0; i < std::min(256, work.PaletteLength()); ++i) fColorMap[i] = work.GetPalette(i);
      }
      fRowSamples = 1;
      break;
    }
    case bl24RGB:
      // A palette needs the quantiser to turn colours into indices; without it, or with a depth
      // the packer does not take, the rows go as RGB.
      if (IsGreyOrPalette(Photomet) && (!IsPlainDepth(BitsPerSample) || (Photomet == 3 && !qt))) Photomet = 2;
      if (Photomet == 3 && BitsPerSample > 8) BitsPerSample = 8;
      if (IsGreyOrPalette(Photomet)) {
        fRowSamples = 1;
      } else if (Photomet == 5) {
        fRowSamples = 4;
        BitsPerSample = 8;
      } else {
        if (Photomet != 7) Photomet = 2;
        fRowSamples = 3;
        BitsPerSample = 8;
      }
      break;
    case bl32f:
      Photomet = 1;
      BitsPerSample = 32;
      fRowSamples = 1;
      break;
    case blCMYK:
      Photomet = 5;
      BitsPerSample = 8;
      fRowSamples = 4;
      break;
    default:  // bl48RGB
      Photomet = 2;
      BitsPerSample = 16;
      fRowSamples = 3;
      break;
  }
  if (Photomet != 3) qt.reset();
  // Alpha goes only where the rows have a place for it.
  const bool alphaRows = (wf == bl24RGB && (Photomet == 2 || Photomet == 5)) || wf == blCMYK;
  // For the other codings, Deflate among them, alpha is left out of the rows, the sample count and
  // the tags alike.
  if (alphaRows && (Compression == 1 || Compression == 5 || Compression == 32773)) hasalpha = Work().HasAlphaChannel(true);
  // FormatRow differences three-byte pixels only, so the predictor is limited to plain RGB; the
  // tag is written from this same field.
  if (Compression == 5 && wf == bl24RGB && Photomet == 2 && BitsPerSample == 8 && !hasalpha) Predictor = 2;
  const int64_t samples = fRowSamples + (hasalpha ? 1 : 0);
  // Rows are padded to whole bytes: 5 pixels of 4 bits give (20 + 7) / 8 = 3.
  fRowBytes = (static_cast<int64_t>(Work().Width()) * samples * BitsPerSample + 7) / 8;
}

// ---- Rows --------------------------------------------------------------

void TTIFFWriterContext::FormatRow(int32_t Row, uint8_t* Out) {
  TBLBitmap& work = Work();
  const int32_t w = work.Width();
  const auto* src = static_cast<const uint8_t*>(work.GetScanline(Row));
  // PutPacked only sets bits, so bits from the row before would show through without this.
  std::memset(Out, 0, static_cast<size_t>(fRowBytes));
  const uint8_t* alpha = nullptr;
  if (hasalpha) alpha = static_cast<const uint8_t*>(work.AlphaChannel()->GetScanline(Row));
  const TBLGlobalSettings* settings = BLGlobalSettings();
  const TBLConvertColorFunction convert =
      settings != nullptr && settings->ConvertColorFunction() != nullptr ? settings->ConvertColorFunction()
                                                                           : ConvertColorRow;
  const int32_t bps = BitsPerSample;
  auto putSample = [&](int64_t x, uint32_t v) {
    if (bps == 8) Out[x] = static_cast<uint8_t>(v);
    else if (bps == 16) PutLE16(Out + 2 * x, static_cast<uint16_t>(v));
    else PutPacked(Out, x, bps, v);
  };
  switch (work.PixelFormat()) {
    case bl1g:
      std::memcpy(Out, src, static_cast<size_t>(fRowBytes));
      break;
    case bl8g:
      for (int32_t x = 0; x < w; ++x) putSample(x, ScaleGrey(src[x], 8, bps));
      break;
    case bl16g: {
      for (int32_t x = 0; x < w; ++x) putSample(x, ScaleGrey(GetLE16(src + 2 * x), 16, bps));
      break;
    }
    case bl8p:
      for (int32_t x = 0; x < w; ++x) {
        if (Photomet == 3) {
          putSample(x, src[x]);
        } else {
          const TRGB c = work.GetPalette(src[x]);
          // The weights add up to 256, so white gives 255 * 256 >> 8 = 255; pure red gives 255 *
          // 77 >> 8 = 76.
          putSample(x, ScaleGrey((c.r * 77u + c.g * 151u + c.b * 28u) >> 8, 8, bps));
        }
      }
      break;
    case bl24RGB: {
      const TRGB* px = reinterpret_cast<const TRGB*>(src);
      if (Photomet == 5) {
        std::vector<uint8_t>& cmyk = fInks;
        cmyk.resize(static_cast<size_t>(w) * 4);
        convert(src, blcmsBGR, cmyk.data(), nullptr, w, blcmsCMYK);
        const int32_t step = hasalpha ? 5 : 4;
        for (int32_t x = 0; x < w; ++x) {
          // TIFF counts 0 as no ink; the converted values run the other way and are complemented,
          // so 255 goes out as 0.
          for (int k = 0; k < 4; ++k) Out[step * x + k] = static_cast<uint8_t>(255 - cmyk[4 * x + k]);
          if (hasalpha) Out[step * x + 4] = alpha[x];
        }
      } else if (Photomet == 7) {
        convert(src, blcmsBGR, Out, nullptr, w, blcmsCIELab);
      } else if (Photomet == 3) {
        for (int32_t x = 0; x < w; ++x) {
          const int32_t index = qt->GetRGBIndex(px[x]);
          // At 4 bits the index is held to 0 to 15; PutPacked would drop higher bits and give
          // another colour.
          putSample(x, static_cast<uint32_t>(std::clamp(index, 0, (1 << std::min(bps, 8)) - 1)));
        }
      } else if (Photomet == 1) {
        for (int32_t x = 0; x < w; ++x) {
          const TRGB c = px[x];
          const uint32_t g = c.r == c.g && c.g == c.b ? c.r : (c.r * 77u + c.g * 151u + c.b * 28u) >> 8;
          putSample(x, ScaleGrey(g, 8, bps));
        }
      } else if (hasalpha) {
        for (int32_t x = 0; x < w; ++x) {
          // TRGB lies blue first in memory, as the BGR layout passed to the converter says, so the
          // bytes are put in RGB order one by one.
          Out[4 * x] = px[x].r;
          Out[4 * x + 1] = px[x].g;
          Out[4 * x + 2] = px[x].b;
          Out[4 * x + 3] = alpha[x];
        }
      } else {
        for (int32_t x = 0; x < w; ++x) {
          Out[3 * x] = px[x].r;
          Out[3 * x + 1] = px[x].g;
          Out[3 * x + 2] = px[x].b;
        }
        // Runs from the right, so that the left neighbour subtracted is still unchanged: one
        // channel's 10, 12, 15 becomes 10, 2, 3. The first pixel stays as it is.
        if (Predictor == 2)
          for (int64_t i = static_cast<int64_t>(w) * 3 - 1; i >= 3; --i)
            Out[i] = static_cast<uint8_t>(Out[i] - Out[i - 3]);
      }
      break;
    }
    case bl32f:
      std::memcpy(Out, src, static_cast<size_t>(w) * 4);
      break;
    case blCMYK: {
      const int32_t step = hasalpha ? 5 : 4;
      for (int32_t x = 0; x < w; ++x) {
        for (int k = 0; k < 4; ++k) Out[step * x + k] = static_cast<uint8_t>(255 - src[4 * x + k]);
        if (hasalpha) Out[step * x + 4] = alpha[x];
      }
      break;
    }
    default:  // bl48RGB, native order (little-endian like the file)
      std::memcpy(Out, src, static_cast<size_t>(w) * 6);
      break;
  }
}

void TTIFFWriterContext::WriteStrips(TBLTIFFIFDWriter& IFD, vcl::TStream& Stream) {
  bool& aborting = Aborting();
  TBLBitmap& work = Work();
  const int32_t height = work.Height();
  // At least one row per strip, and every strip listed.
  int64_t rowsPerStrip = height;
  // Deflate pages go as one strip, whatever strip count is asked for.
  if (Compression != 32946) {
    int64_t count = RefParams.TIFF_StripCount();
    if (count <= 0) count = std::max<int64_t>(1, work.RowLen() * height / kStripTarget);
    // A row length of 3000 bytes and 2000 rows aim at 6000000 / 524288 = 11 strips, so 2000 / 11 =
    // 181 rows each. Rounding down leaves 9 rows for a twelfth strip.
    rowsPerStrip = std::max<int64_t>(1, height / count);
  }
  std::vector<uint32_t> offsets, counts;
  offsets.reserve(static_cast<size_t>((height + rowsPerStrip - 1) / rowsPerStrip));
  counts.reserve(offsets.capacity());
  std::vector<uint8_t> row(static_cast<size_t>(fRowBytes) + 4);
  TStripCoder coder(Stream, aborting, Compression, T4Options, static_cast<int32_t>(FillOrder), work.Width(),
                    RefParams.TIFF_ZIPCompression());

  // Reading rows must not write mapped file rows back.
  const TBLDataAccess savedAccess = work.Access();
  work.SetAccess({bldRead});
  // The destructor gives the saved access mode back on early returns and exceptions too.
  struct TRestore {
    TBLBitmap& b;
    TBLDataAccess a;
    ~TRestore() { b.SetAccess(a); }
  } restore{work, savedAccess};

  int64_t stripStart = Stream.Position();
  ClassicTIFFOffset(stripStart, aborting);
  coder.StartStrip();
  int64_t rowsInStrip = 0;
  int32_t lastPercent = -1;
  for (int32_t y = 0; y < height && !aborting; ++y) {
    DoProgressIfChanged(fProgress, static_cast<int32_t>(static_cast<int64_t>(y) * 100 / height), lastPercent);
    FormatRow(y, row.data());
    coder.Row(row.data(), fRowBytes);
    if (aborting) break;
    // With 10 rows and 4 to a strip, strips end after rows 3, 7 and 9; the last holds 2.
    if (++rowsInStrip < rowsPerStrip && y < height - 1) continue;
    coder.EndStrip();
    if (aborting) break;
    const int64_t end = Stream.Position();
    offsets.push_back(ClassicTIFFOffset(stripStart, aborting));
    counts.push_back(ClassicTIFFOffset(end - stripStart, aborting));
    stripStart = end;
    rowsInStrip = 0;
    if (y < height - 1) {
      ClassicTIFFOffset(stripStart, aborting);
      coder.StartStrip();
    }
  }
  if (aborting) return;
  IFD.WriteSingleLong(278, static_cast<uint32_t>(rowsPerStrip));
  // The tables follow the pixel data, as offsets and byte counts are known only once the strips
  // are written.
  IFD.WriteMultiLongEx(Stream, 273, offsets.data(), static_cast<int32_t>(offsets.size()), aborting);
  IFD.WriteMultiLongEx(Stream, 279, counts.data(), static_cast<int32_t>(counts.size()), aborting);
}

void TTIFFWriterContext::WriteJPEG(TBLTIFFIFDWriter& IFD, vcl::TStream& Stream) {
  bool& aborting = Aborting();
  TIOParams scratch(nullptr);
  scratch.SetJPEG_Quality(static_cast<int32_t>(jpegquality));
  scratch.SetJPEG_ColorSpace(static_cast<TIOJPEGColorspace>(jpegcolorspace));
  // Coded in memory first, because the size and the scan's place are needed before anything goes
  // to the file.
  vcl::TMemoryStream jpeg;
  WriteJPEGStream(jpeg, &Work(), scratch, fProgress);
  // The JPEG writer's own reason, when it gave one, stays first.
  if (aborting) {
    FailFlag(aborting, blfkCodecFailed, "the JPEG coder failed");
    return;
  }
  const auto* data = static_cast<const uint8_t*>(jpeg.Memory());
  const int64_t size = jpeg.Size();
  if (size <= 0) {
    FailFlag(aborting, blfkCodecFailed, "the JPEG coder wrote nothing");
    return;
  }
  const int32_t height = Work().Height();
  if (Compression == 7) {
    const uint32_t at = ClassicTIFFOffset(Stream.Position(), aborting);
    SafeStreamWrite(Stream, aborting, data, size);
    if (aborting) return;
    IFD.WriteSingleLong(278, static_cast<uint32_t>(height));
    IFD.WriteSingleLong(273, at);
    IFD.WriteSingleLong(279, ClassicTIFFOffset(size, aborting));
    return;
  }
  // Old style: the whole interchange stream, and the strip from its scan.
  int64_t scan = -1;
  // FF DA is the marker that opens the scan; the tables and the frame header lie before it.
  for (int64_t i = 0; i + 1 < size; ++i)
    if (data[i] == 0xFF && data[i + 1] == 0xDA) {
      scan = i;
      break;
    }
  if (scan < 0) {
    FailFlag(aborting, blfkCodecFailed, "the JPEG coder's stream holds no scan");
    return;
  }
  // Old-style readers take the interchange offset as a signed 32-bit value.
  if (Stream.Position() + size > std::numeric_limits<int32_t>::max())
    FailFlag(aborting, blfkTooLarge, "old-style JPEG data past the 2 GB its offsets reach", Stream.Position());
  const int32_t at = Int64ToInt32Checked(Stream.Position());
  // Called for its check only: the end of the data must fit as well as its start.
  Int64ToInt32Checked(static_cast<int64_t>(at) + size);
  SafeStreamWrite(Stream, aborting, data, size);
  if (aborting) return;
  IFD.WriteSingleLong(514, static_cast<uint32_t>(size));
  IFD.WriteSingleLong(513, static_cast<uint32_t>(at));
  IFD.WriteSingleLong(278, static_cast<uint32_t>(height));
  // With the stream at 1000, 5000 bytes long and its scan at 600, the strip is 4400 bytes from
  // 1600.
  IFD.WriteSingleLong(279, static_cast<uint32_t>(size - scan));
  IFD.WriteSingleLong(273, static_cast<uint32_t>(at + scan));
  IFD.WriteSingleShort(512, 1);
  // Two SHORTs fit in the entry itself, the first in the low half: 2 | 2 << 16 stores 2, 2.
  IFD.AddTag(530, TIFF_SHORT, 2, 2u | (2u << 16));
}

void TTIFFWriterContext::AddImageDataTags(TBLTIFFIFDWriter& IFD, vcl::TStream& Stream) {
  if (Compression == 6 || Compression == 7) WriteJPEG(IFD, Stream);
  else WriteStrips(IFD, Stream);
}

void TTIFFWriterContext::AddTrailingTags(TBLTIFFIFDWriter& IFD, vcl::TStream& Stream) {
  bool& aborting = Aborting();
  TIOParams& P = RefParams;
  IFD.WriteSingleShort(277, static_cast<uint16_t>(fRowSamples + (hasalpha ? 1 : 0)));
  // The colours are not premultiplied: unassociated alpha.
  if (hasalpha) IFD.WriteSingleShort(338, 2);
  if (Predictor == 2) IFD.WriteSingleShort(317, 2);
  IFD.WriteString(Stream, 285, P.TIFF_PageName(), aborting);
  if (P.TIFF_XPos() != 0) IFD.WriteSingleRational(Stream, 286, P.TIFF_XPos(), aborting);
  if (P.TIFF_YPos() != 0) IFD.WriteSingleRational(Stream, 287, P.TIFF_YPos(), aborting);
  if (Compression == 3 || Compression == 4) {
    IFD.WriteSingleLong(292, Compression == 3 ? static_cast<uint32_t>(T4Options) : 0u);
    IFD.WriteSingleLong(293, 0);
  }
  IFD.WriteSingleLong(254, static_cast<uint32_t>(P.TIFF_NewSubfileType()));
  // Page number 2 with a count of 5 packs as 2 | 5 << 16 = 327682, the number first in the
  // little-endian entry.
  if (P.TIFF_PageNumber() >= 0 || P.TIFF_PageCount() >= 0)
    IFD.AddTag(297, TIFF_SHORT, 2,
               static_cast<uint32_t>(P.TIFF_PageNumber() & 0xFFFF) |
                   (static_cast<uint32_t>(P.TIFF_PageCount() & 0xFFFF) << 16));
  WriteIPTCTag(IFD, Stream, P, aborting);
  WriteXMPTag(IFD, Stream, P, aborting);
  WriteImagingAnnotTag(IFD, Stream, P, aborting);
  WritePelmoraAnnotTag(IFD, Stream, P, aborting);
  WriteICCTag(IFD, Stream, P, aborting);
  if (!P.TIFF_PhotoshopImageResources().empty())
    IFD.WriteArrayOfByte(Stream, 34377, TIFF_BYTE, P.TIFF_PhotoshopImageResources(), aborting);
  if (vcl::TStream* source = P.TIFF_PhotoshopImageSourceData()) {
    source->SetPosition(0);
    IFD.WriteStream(Stream, 37724, TIFF_UNDEFINED, source, aborting);
  }
  if (Photomet == 3) {
    // Depth 4 gives 16 colours and 48 words: the 16 reds, then the greens, then the blues. Times
    // 257 spreads a byte over the word, 255 to 65535.
    const int32_t n = std::min(1 << std::min(BitsPerSample, 8), 256);
    std::vector<uint16_t> map(static_cast<size_t>(3 * n));
    for (int32_t i = 0; i < n; ++i) {
      const TRGB c = i < static_cast<int32_t>(fColorMap.size()) ? fColorMap[i] : TRGB{};
      map[i] = static_cast<uint16_t>(c.r * 257);
      map[n + i] = static_cast<uint16_t>(c.g * 257);
      map[2 * n + i] = static_cast<uint16_t>(c.b * 257);
    }
    IFD.WriteMultiShort(Stream, 320, map, aborting);
  }
}

// ---- The page ----------------------------------------------------------

int32_t TTIFFWriterContext::WriteImage(vcl::TStream& Stream, bool Insert, TBLBitmap& Bitmap) {
  bool& aborting = Aborting();
  // Nothing to write: refused before the stream is touched.
  if (Bitmap.Width() <= 0 || Bitmap.Height() <= 0) {
    FailFlag(aborting, blfkNotSupported, "an empty picture (" + PixelSizeText(Bitmap.Width(), Bitmap.Height()) + ")");
    return 0;
  }
  const int64_t start = Stream.Position();
  int64_t linkPos = -1;
  uint32_t linkValue = 0;
  int32_t pages = 0;
  if (Insert) {
    // A refused insertion writes nothing.
    TBLFailure why;
    if (!FindInsertionLink(Stream, start, RefParams.TIFF_ImageIndex(), linkPos, linkValue, pages, why)) {
      Stream.SetPosition(start);
      FailFlag(aborting, why.Kind, why.Text, why.Offset);
      return 0;
    }
    // Existing pages are not moved: the new one is appended whole, and only the link is changed at
    // the end.
    Stream.SetPosition(Stream.Size());
  } else {
    const uint8_t placeholder[8] = {'I', 'I', 42, 0, 0, 0, 0, 0};
    SafeStreamWrite(Stream, aborting, placeholder, 8);
    if (aborting) return 0;
  }

  // The order of these three is fixed: Reconcile makes the choice, ChooseCoding turns it into
  // codes and inverts fax rows, and MatchRowsAndTags corrects the codes to the rows.
  Reconcile(Bitmap);
  ChooseCoding();
  MatchRowsAndTags();
  // Fetched only now, as each of the three calls may replace the work bitmap.
  TBLBitmap& work = Work();
  // The caller keeps what was written.
  RefParams.SetBitsPerSample(BitsPerSample);
  RefParams.SetSamplesPerPixel(fRowSamples + (hasalpha ? 1 : 0));
  RefParams.SetTIFF_PhotometInterpret(PhotometricParam(PhotometricTag(Photomet, work.PixelFormat() == bl1g)));
  RefParams.SetTIFF_Compression(fCompression);
  if (Compression == 6 || Compression == 7) RefParams.SetTIFF_JPEGColorSpace(static_cast<TIOJPEGColorspace>(jpegcolorspace));

  TBLTIFFIFDWriter ifd;
  // Here the values go straight into the file, so their offsets are final and no relocation
  // follows, unlike in WriteMetadataOnly.
  AddMetadataTags(ifd, Stream);
  ifd.WriteSingleLong(256, static_cast<uint32_t>(work.Width()));
  ifd.WriteSingleLong(257, static_cast<uint32_t>(work.Height()));
  {
    std::vector<uint16_t> bits(static_cast<size_t>(fRowSamples), static_cast<uint16_t>(BitsPerSample));
    if (hasalpha) bits.push_back(8);
    ifd.WriteMultiShort(Stream, 258, bits, aborting);
  }
  // Sample format 3 is IEEE float. A float bitmap coded as JPEG is stored as 8-bit samples and
  // must not carry it.
  if (work.PixelFormat() == bl32f && Compression != 6 && Compression != 7) ifd.WriteSingleShort(339, 3);
  ifd.WriteSingleShort(259, static_cast<uint16_t>(Compression));
  ifd.WriteSingleShort(262, PhotometricTag(Photomet, work.PixelFormat() == bl1g && Compression < 6));
  ifd.WriteString(Stream, 269, RefParams.TIFF_DocumentName(), aborting);
  if (Compression >= 2 && Compression <= 4) {
    ifd.WriteSingleShort(266, static_cast<uint16_t>(FillOrder));
    ifd.WriteSingleShort(284, 1);
    ifd.WriteSingleShort(327, 0);
  }
  if (aborting) return 0;
  AddImageDataTags(ifd, Stream);
  if (aborting) return 0;
  AddTrailingTags(ifd, Stream);
  if (aborting) return 0;

  const int64_t ifdPos = StreamAlignWord(Stream);
  const uint32_t ifdPos32 = ClassicTIFFOffset(ifdPos, aborting);
  // Inserted between A and B, the new directory takes over B's offset as its next link, so the
  // rest of the chain stays reachable.
  WriteTIFFIFD(Stream, ifd, Insert ? linkValue : 0, aborting);
  if (aborting) return 0;
  const int64_t end = Stream.Position();
  uint8_t b[8] = {'I', 'I', 42, 0, 0, 0, 0, 0};
  // The link or header is written last: until then the file's chain does not lead to the new page,
  // so an earlier failure leaves the older pages as they were.
  if (Insert) {
    PutLE32(b, ifdPos32);
    Stream.SetPosition(linkPos);
    SafeStreamWrite(Stream, aborting, b, 4);
  } else {
    PutLE32(b + 4, ifdPos32);
    Stream.SetPosition(start);
    SafeStreamWrite(Stream, aborting, b, 8);
  }
  Stream.SetPosition(end);
  if (aborting) return 0;
  return Insert ? pages + 1 : 1;
}

}  // namespace bl
