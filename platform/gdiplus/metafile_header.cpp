// The header a metafile reports: its kind, resolution and bounds, read
// from its own header records only (nothing is drawn).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/gdiplus/metafile_internal.h"
#include "platform/gdiplus/metafile_player.h"
#include "platform/gdiplus/metafile_records.h"

namespace gdiplus {

namespace metafile {

namespace {

// NaN becomes 0, and the clamp comes before the cast because converting an out-of-range double to
// an integer is undefined.
int32_t ClampToInt32(double V) {
  if (!(V == V)) return 0;
  return int32_t(std::clamp(std::nearbyint(V), -2147483647.0, 2147483647.0));
}

}  // namespace

// On false, Layout may already carry the placeable fields, so the result must be checked before
// Layout is used.
bool FindWmfLayout(const uint8_t* Data, size_t Size, TWmfLayout& Layout) {
  Layout = TWmfLayout{};
  if (Data == nullptr || Size < kMetaHeaderSize) return false;
  size_t start = 0;
  // Both headers must fit before the placeable one is accepted, which keeps the reads through mh
  // inside Data.
  if (Size >= kPlaceableSize + kMetaHeaderSize && LoadU32(Data) == kPlaceableKey) {
    Layout.Placeable = true;
    Layout.BoxLeft = int16_t(LoadU16(Data + 6));
    Layout.BoxTop = int16_t(LoadU16(Data + 8));
    Layout.BoxRight = int16_t(LoadU16(Data + 10));
    Layout.BoxBottom = int16_t(LoadU16(Data + 12));
    Layout.Inch = LoadU16(Data + 14);
    start = kPlaceableSize;
  }
  const uint8_t* mh = Data + start;
  const uint16_t type = LoadU16(mh);
  const uint16_t headerWords = LoadU16(mh + 2);
  const uint16_t version = LoadU16(mh + 4);
  if ((type != 1 && type != 2) || headerWords != 9 || (version != 0x0100 && version != 0x0300)) return false;
  Layout.HeaderOffset = start;
  Layout.RecordsOffset = start + kMetaHeaderSize;
  Layout.Version = version;
  Layout.SizeWords = LoadU32(mh + 6);
  Layout.Objects = LoadU16(mh + 10);

  // The first window origin and extent give a plain file its bounds.
  size_t pos = Layout.RecordsOffset;
  for (int n = 0; n < 100000 && pos + 6 <= Size; ++n) {
    const uint32_t words = LoadU32(Data + pos);
    const uint16_t function = LoadU16(Data + pos + 4);
    // Sizes count 16-bit words, and three of them hold the size and function. Dividing the
    // remaining bytes avoids overflow: with 20 bytes left, a record may have at most 10 words. A
    // bad record only ends the scan; the layout found so far still counts.
    if (words < 3 || words > (Size - pos) / 2 || function == 0) break;
    if (function == 0x020B && words >= 5 && !Layout.HasWindowOrg && !Layout.HasWindowExt) {
      // Y is stored before X, here and in the extent. An origin that follows the extent is not
      // seen, because the extent ends the scan.
      Layout.WindowOrgY = int16_t(LoadU16(Data + pos + 6));
      Layout.WindowOrgX = int16_t(LoadU16(Data + pos + 8));
      Layout.HasWindowOrg = true;
    } else if (function == 0x020C && words >= 5) {
      Layout.WindowExtY = int16_t(LoadU16(Data + pos + 6));
      Layout.WindowExtX = int16_t(LoadU16(Data + pos + 8));
      Layout.HasWindowExt = true;
      break;
    }
    pos += size_t(words) * 2;
  }
  return true;
}

// The 88-byte minimum covers the fixed fields read below, the last at offset 84. On false, Layout
// holds its defaults.
bool FindEmfLayout(const uint8_t* Data, size_t Size, TEmfLayout& Layout) {
  Layout = TEmfLayout{};
  if (Data == nullptr || Size < 88) return false;
  TRecordReader r(Data, Size);
  const uint32_t recordSize = r.U32(4);
  if (r.U32(0) != kEmrHeader || r.U32(40) != kEmfSignature || recordSize < 88 || recordSize % 4 != 0 ||
      recordSize > Size)
    return false;
  Layout.HeaderSize = recordSize;
  for (int i = 0; i < 4; ++i) {
    Layout.Bounds[i] = r.I32(8 + 4 * size_t(i));
    Layout.Frame[i] = r.I32(24 + 4 * size_t(i));
  }
  Layout.Version = r.U32(44);
  Layout.Bytes = r.U32(48);
  Layout.Handles = r.U16(56);
  // Pixels over millimetres: 1920 pixels across 480 mm give 4 per mm.
  const int32_t devX = r.I32(72), devY = r.I32(76), mmX = r.I32(80), mmY = r.I32(84);
  // A reference device that makes no sense gets the screen's 96 dpi.
  Layout.DevicePixelsPerMmX = devX > 0 && mmX > 0 ? double(devX) / mmX : 96 / 25.4;
  Layout.DevicePixelsPerMmY = devY > 0 && mmY > 0 ? double(devY) / mmY : 96 / 25.4;
  Layout.DevicePixelsPerMmX = std::clamp(Layout.DevicePixelsPerMmX, 0.01, 4000.0);
  Layout.DevicePixelsPerMmY = std::clamp(Layout.DevicePixelsPerMmY, 0.01, 4000.0);

  // An EMF+ header comment, when the file has one, is the second record.
  TRecordReader c(Data + recordSize, Size - recordSize);
  // The size test comes first so that the later reads stay in bounds, and 44 bytes reach the end
  // of the last field, at offset 40. A mismatch leaves a valid plain EMF.
  if (c.Size() >= 44 && c.U32(0) == kEmrComment && c.U32(4) >= 44 && c.U32(4) <= c.Size() &&
      c.U32(12) == kEmfPlusCommentId && c.U16(16) == kEmfPlusHeaderType) {
    Layout.EmfPlus = true;
    // Dual files also carry plain EMF records; PlayMetafile draws nothing for an EMF+ file without
    // this bit.
    Layout.EmfPlusDual = (c.U16(18) & 1) != 0;
    Layout.EmfPlusVersion = c.U32(28);
    Layout.EmfPlusFlags = c.U32(32);
    Layout.LogicalDpiX = c.U32(36);
    Layout.LogicalDpiY = c.U32(40);
  }
  return true;
}

// The picture's bounds in reference-device pixels: the frame (0.01 mm)
// through the reference device, or the bounds when the frame is empty.
void EmfPictureRect(const TEmfLayout& Layout, double& X, double& Y, double& W, double& H) {
  // Widened to double before subtracting, since the difference of two extreme 32-bit edges would
  // overflow.
  const double frameW = double(Layout.Frame[2]) - Layout.Frame[0];
  const double frameH = double(Layout.Frame[3]) - Layout.Frame[1];
  if (frameW > 0 && frameH > 0) {
    // A left edge of 1000 is 10 mm; at 4 pixels per mm that is 1000 * 4 / 100 = 40 pixels.
    X = Layout.Frame[0] * Layout.DevicePixelsPerMmX / 100;
    Y = Layout.Frame[1] * Layout.DevicePixelsPerMmY / 100;
    W = frameW * Layout.DevicePixelsPerMmX / 100;
    H = frameH * Layout.DevicePixelsPerMmY / 100;
  } else {
    X = Layout.Bounds[0];
    Y = Layout.Bounds[1];
    // The size may come out zero or negative here; PlayMetafile then uses 1 instead.
    W = double(Layout.Bounds[2]) - Layout.Bounds[0];
    H = double(Layout.Bounds[3]) - Layout.Bounds[1];
  }
}

}  // namespace metafile

using namespace metafile;

// Tells whether a file of Total bytes, of which Data holds the first Size, starts like a metafile
// but ends inside its header. An empty file counts as cut. When the file goes on but too few bytes
// were passed to decide, the answer is false.
bool MetafileHeaderCut(const uint8_t* Data, size_t Size, uint64_t Total) {
  Size = size_t(std::min<uint64_t>(Size, Total));
  if (Size == 0) return Total == 0;
  if (Data == nullptr) return false;
  const uint8_t key[4] = {0xD7, 0xCD, 0xC6, 0x9A}, emf[4] = {1, 0, 0, 0};
  const uint8_t memory[4] = {1, 0, 9, 0}, disk[4] = {2, 0, 9, 0};
  // Fewer bytes than any signature: the start of one of them.
  if (Size < 4) {
    if (Total >= 4) return false;
    for (const uint8_t* start : {key, emf, memory, disk})
      if (std::memcmp(Data, start, Size) == 0) return true;
    return false;
  }
  // An EMF: the header record's type, then its size; the signature at 40.
  if (LoadU32(Data) == kEmrHeader) {
    if (Size < 8) return Total < 8;
    const uint32_t recordSize = LoadU32(Data + 4);
    // The signature is out of reach here, so the declared record size alone has to be plausible.
    if (Size < 44) return Total < 44 && recordSize >= 88;
    // A header record of 108 bytes in a file of 100 is cut; in a file of 108 it is whole.
    return LoadU32(Data + 40) == kEmfSignature && recordSize >= 88 && recordSize > Total;
  }
  // A WMF: the placeable key, or a METAHEADER of type 1 or 2 and 9 words.
  size_t start = 0;
  if (LoadU32(Data) == kPlaceableKey) {
    if (Size < kPlaceableSize + 4) return Total < kPlaceableSize + 4;
    start = kPlaceableSize;
  }
  const uint8_t* mh = Data + start;
  const bool metaHeader = std::memcmp(mh, memory, 4) == 0 || std::memcmp(mh, disk, 4) == 0;
  // Total - start cannot wrap: Size is at most Total, and a placeable file got here with more than
  // kPlaceableSize bytes.
  return metaHeader && Total - start < kMetaHeaderSize;
}

// Tries EMF first, then WMF; when neither fits, Header is left at its defaults.
bool ReadMetafileHeader(const uint8_t* Data, size_t Size, MetafileHeader& Header) {
  Header = MetafileHeader{};
  TEmfLayout emf;
  if (FindEmfLayout(Data, Size, emf)) {
    Header.Type_ = emf.EmfPlus ? (emf.EmfPlusDual ? MetafileTypeEmfPlusDual : MetafileTypeEmfPlusOnly) : MetafileTypeEmf;
    Header.Size = emf.Bytes;
    Header.Version = emf.EmfPlus ? emf.EmfPlusVersion : emf.Version;
    Header.EmfPlusFlags = emf.EmfPlus ? emf.EmfPlusFlags : 0;
    // Pixels per mm times 25.4 gives dots per inch, so the fallback resolution comes back as 96.
    Header.DpiX = float(emf.DevicePixelsPerMmX * 25.4);
    Header.DpiY = float(emf.DevicePixelsPerMmY * 25.4);
    double x, y, w, h;
    EmfPictureRect(emf, x, y, w, h);
    Header.X = ClampToInt32(x);
    Header.Y = ClampToInt32(y);
    Header.Width = ClampToInt32(w);
    Header.Height = ClampToInt32(h);
    std::memcpy(Header.Header, Data, std::min<size_t>({sizeof Header.Header, emf.HeaderSize, Size}));
    return true;
  }
  TWmfLayout wmf;
  if (FindWmfLayout(Data, Size, wmf)) {
    // Doubled in 64 bits and capped, because 0x80000000 words would wrap to 0 bytes in 32.
    Header.Size = uint32_t(std::min<uint64_t>(uint64_t(wmf.SizeWords) * 2, UINT32_MAX));
    Header.Version = wmf.Version;
    if (wmf.Placeable) {
      Header.Type_ = MetafileTypeWmfPlaceable;
      // The box is measured in units of 1/Inch, so Inch serves as the resolution; the fallback
      // also keeps it from being zero.
      const float inch = wmf.Inch != 0 ? float(wmf.Inch) : 1440.0f;
      Header.DpiX = Header.DpiY = inch;
      // The box may be stored mirrored: edges 300 and 100 give X = 100 and Width = 200.
      Header.X = std::min(wmf.BoxLeft, wmf.BoxRight);
      Header.Y = std::min(wmf.BoxTop, wmf.BoxBottom);
      Header.Width = std::abs(int32_t(wmf.BoxRight) - wmf.BoxLeft);
      Header.Height = std::abs(int32_t(wmf.BoxBottom) - wmf.BoxTop);
    } else {
      Header.Type_ = MetafileTypeWmf;
      Header.DpiX = Header.DpiY = 96;
      Header.X = wmf.WindowOrgX;
      Header.Y = wmf.WindowOrgY;
      // Extents are negative for a flipped axis. Without window records, origin and extent stay 0,
      // and the picture reports an empty size.
      Header.Width = std::abs(int32_t(wmf.WindowExtX));
      Header.Height = std::abs(int32_t(wmf.WindowExtY));
    }
    // Copies from the start of the file, so a placeable header comes along with the METAHEADER.
    // FindWmfLayout has checked that Data holds that many bytes.
    std::memcpy(Header.Header, Data, wmf.RecordsOffset);
    return true;
  }
  return false;
}

}  // namespace gdiplus
