/*
 * Converts rows of pixels between colour layouts, either through a pair of ICC profiles or by
 * plain formulas. A TBLICC keeps the profile's bytes in fRaw, and each load ends in Open, which
 * turns them into a system handle and reads the descriptive texts. Transform then builds or reuses
 * a cached transform to a destination profile, widens the row to 16-bit colours, translates them
 * and narrows the result; the bitmap methods call it row by row. ConvertColorRowByFormula needs no
 * profile and works with BGR on at least one side.
 */
#include "bitmap/icc.h"

#include <optional>

#include "bitmap/bit_rows.h"
#include "bitmap/bitmap.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "bitmap/cmyk_conversion.h"
#include "bitmap/icc_profiles.h"
#include "foundation/color_spaces.h"
#include "foundation/colors.h"
#include "foundation/settings.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/unicode.h"

namespace bl {

namespace {

// The row layout of a pixel format a profile conversion can take.
std::optional<TBLCMSColorSpace> LayoutOf(TBLPixelFormat Format) {
  // Formats not listed, such as bl8p and bl32RGB, have no layout here, which makes ConvertBitmap
  // answer false before it touches a row.
  switch (Format) {
    case bl8g: return blcmsGray8;
    case bl16g: return blcmsGray16;
    case bl24RGB: return blcmsBGR;
    case blCMYK: return blcmsCMYK;
    case bl48RGB: return blcmsRGB48;
    case blCIELab: return blcmsCIELab;
    default: return std::nullopt;
  }
}


// Profiles come from files: the tag table is read only while it is small
// and lies inside the bytes, and texts only from small tags.
constexpr int32_t kMaxTagCount = 128;
// The limit is exclusive: a tag of 999 bytes is read, one of 1000 is skipped.
constexpr int32_t kMaxTextTagSize = 1000;

// What every transform of a TBLICC asks the colour system for: relative
// colorimetric rendering with black-point compensation at the best
// precision (both intents perceptual, overridden by the flag).
constexpr uint32_t kTransformFlags = cms::BEST_MODE | cms::USE_RELATIVE_COLORIMETRIC;

// Each byte is widened to unsigned before the shift, because a first byte of 0x80 or more would
// otherwise be shifted into the sign of an int. The bytes 00 00 02 10 give 528.
uint32_t BigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Copied rather than read through a uint16_t pointer, so p needs no alignment. The word comes in
// the machine's byte order; big-endian samples go through Swapped afterwards.
uint16_t Word(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

void PutWord(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

uint16_t Swapped(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

// Multiplying by 257 repeats the byte in both halves of the word, so 0 stays 0, 255 becomes 65535,
// and High gives back exactly the byte that went in.
uint16_t Scale(uint8_t v) { return static_cast<uint16_t>(v * 257); }

uint8_t High(uint16_t v) { return static_cast<uint8_t>(v >> 8); }

// Lab a and b bytes are signed; +128 puts -128..127 on 0..255, so the
// record's 0x8080 is exactly a = 0 and -128 does not wrap.
uint16_t ScaleSigned(uint8_t v) { return static_cast<uint16_t>((static_cast<int8_t>(v) + 128) * 257); }

// Undoes ScaleSigned: the byte 0xFF (-1) was stored as 127 * 257 = 0x7F7F, whose high byte 127
// less 128 is -1 again.
uint8_t HighSigned(uint16_t v) { return static_cast<uint8_t>(static_cast<int8_t>(High(v) - 128)); }

// Tells TranslateColors which member of the COLOR union holds the samples, so it must agree with
// the member Pack fills and Unpack reads for the same layout. The RGB layouts share the default,
// since Pack has already evened out their byte order and depth.
cms::COLORTYPE ColorTypeOf(TBLCMSColorSpace Format) {
  switch (Format) {
    case blcmsCMYK:
    case blcmsCMYK6: return cms::COLOR_CMYK;
    case blcmsCIELab: return cms::COLOR_Lab;
    case blcmsGray8:
    case blcmsGray16: return cms::COLOR_GRAY;
    case blcmsYCBCR: return cms::COLOR_3_CHANNEL;
    default: return cms::COLOR_RGB;
  }
}

// The step from one pixel to the next in Pack and Unpack. The default of 3 serves blcmsRGB,
// blcmsBGR, blcmsCIELab and blcmsYCBCR; a new layout of another size needs its own case, or the
// rows would be walked out of step.
int32_t BytesPerPixel(TBLCMSColorSpace Format) {
  switch (Format) {
    case blcmsCMYK: return 4;
    case blcmsCMYK6:
    case blcmsRGB48:
    case blcmsRGB48_SE: return 6;
    case blcmsGray8: return 1;
    case blcmsGray16: return 2;
    default: return 3;
  }
}

// The layouts Transform writes.
bool Writes(TBLCMSColorSpace Format) {
  // Has to list the same layouts as the switch in Unpack. A layout accepted here without a case
  // there would let Transform answer true with the output buffer unwritten.
  switch (Format) {
    case blcmsBGR:
    case blcmsCMYK:
    case blcmsCIELab:
    case blcmsGray8:
    case blcmsGray16:
    case blcmsRGB48: return true;
    default: return false;
  }
}

// Widens Count pixels into the 16-bit colours the colour system works on, whatever their byte
// order or depth. blcmsCMYK bytes are stored inverted (255 means no ink), so they are turned into
// ink amounts first: a stored 255 becomes 0 and a stored 0 becomes 65535.
void Pack(const uint8_t* p, TBLCMSColorSpace Format, int32_t Count, cms::COLOR* c) {
  const int32_t step = BytesPerPixel(Format);
  for (int32_t i = 0; i < Count; ++i, p += step, ++c) {
    switch (Format) {
      case blcmsRGB: c->rgb = {Scale(p[0]), Scale(p[1]), Scale(p[2])}; break;
      case blcmsBGR: c->rgb = {Scale(p[2]), Scale(p[1]), Scale(p[0])}; break;
      case blcmsYCBCR: c->gen3ch = {Scale(p[0]), Scale(p[1]), Scale(p[2])}; break;
      case blcmsCMYK:
        c->cmyk = {Scale(static_cast<uint8_t>(255 - p[0])), Scale(static_cast<uint8_t>(255 - p[1])),
                   Scale(static_cast<uint8_t>(255 - p[2])), Scale(static_cast<uint8_t>(255 - p[3]))};
        break;
      case blcmsCMYK6: c->cmyk = {Scale(p[0]), Scale(p[1]), Scale(p[2]), Scale(p[3])}; break;
      case blcmsCIELab: c->Lab = {Scale(p[0]), ScaleSigned(p[1]), ScaleSigned(p[2])}; break;
      case blcmsGray8: c->gray = {Scale(p[0])}; break;
      case blcmsGray16: c->gray = {Word(p)}; break;
      case blcmsRGB48: c->rgb = {Word(p), Word(p + 2), Word(p + 4)}; break;
      case blcmsRGB48_SE: c->rgb = {Swapped(Word(p)), Swapped(Word(p + 2)), Swapped(Word(p + 4))}; break;
    }
  }
}

// Only for the layouts Writes accepts.
void Unpack(const cms::COLOR* c, TBLCMSColorSpace Format, int32_t Count, uint8_t* p) {
  // Narrows by taking the high byte, without rounding, so 0x12FF gives 0x12. The 16-bit layouts
  // keep the whole word. For blcmsCMYK, the XOR with 0xFF brings ink amounts back to the inverted
  // stored form that Pack expects.
  const int32_t step = BytesPerPixel(Format);
  for (int32_t i = 0; i < Count; ++i, p += step, ++c) {
    switch (Format) {
      case blcmsBGR:
        p[0] = High(c->rgb.blue);
        p[1] = High(c->rgb.green);
        p[2] = High(c->rgb.red);
        break;
      case blcmsCMYK:
        p[0] = High(c->cmyk.cyan) ^ 0xFF;
        p[1] = High(c->cmyk.magenta) ^ 0xFF;
        p[2] = High(c->cmyk.yellow) ^ 0xFF;
        p[3] = High(c->cmyk.black) ^ 0xFF;
        break;
      case blcmsCIELab:
        p[0] = High(c->Lab.L);
        p[1] = HighSigned(c->Lab.a);
        p[2] = HighSigned(c->Lab.b);
        break;
      case blcmsGray8: p[0] = High(c->gray.gray); break;
      case blcmsGray16: PutWord(p, c->gray.gray); break;
      case blcmsRGB48:
        PutWord(p, c->rgb.red);
        PutWord(p + 2, c->rgb.green);
        PutWord(p + 4, c->rgb.blue);
        break;
      default: break;
    }
  }
}

// The text of a desc or cprt tag of Size bytes at Tag, or false when the
// tag holds none that can be read inside its bytes.
bool TagText(const uint8_t* Tag, uint32_t Size, bool IsDesc, std::string& Text) {
  // The type comparison reads four bytes, so shorter tags are turned away first.
  if (Size < 4) return false;
  if (std::memcmp(Tag, "mluc", 4) == 0) {
    // The first record: length and offset (from the tag's start) of a
    // UTF-16 big-endian string.
    if (Size < 28) return false;
    // The sum is formed in 64 bits because offset and length come from the file and could wrap
    // around in 32, which would let a range outside the tag pass. An odd length cannot be UTF-16
    // and is refused as well.
    const uint32_t length = BigEndian32(Tag + 20);
    const uint32_t offset = BigEndian32(Tag + 24);
    if (length % 2 != 0 || uint64_t{offset} + length > Size) return false;
    Text = vcl::Utf16BEBytesToUtf8(Tag + offset, length);
    return true;
  }
  // Plain text: after the ASCII count of a desc tag, after the type and
  // reserved bytes of a text tag; zero-terminated, or ending with the tag.
  const uint32_t start = IsDesc ? 12 : 8;
  if (Size <= start) return false;
  const auto* first = reinterpret_cast<const char*>(Tag + start);
  const auto* end = reinterpret_cast<const char*>(Tag + Size);
  Text = vcl::AnsiToUtf8(std::string_view(first, static_cast<size_t>(std::find(first, end, '\0') - first)));
  return true;
}

}  // namespace

// ---- TBLICC ----------------------------------------------------------------

TBLICC::TBLICC(bool) {}

// Clear releases the system handles, which the members' own destructors would not do.
TBLICC::~TBLICC() { Clear(); }

// Returns the object to its empty state. The transform goes before the profile it was made from,
// and fApplied is reset only after FreeTransform, which sets it to true when there was a transform
// to delete.
void TBLICC::Clear() {
  FreeTransform();
  if (fMSProfile) {
    try {
      cms::CloseColorProfile(fMSProfile);
    } catch (...) {
      // Closing is the end of the profile either way.
    }
  }
  fMSProfile = nullptr;
  fInputFormat = fOutputFormat = blcmsRGB;
  fIntent = fFlags = 0;
  fRaw.clear();
  fRaw.shrink_to_fit();
  fApplied = false;
  fCopyright.clear();
  fDescription.clear();
  fInputColorSpace.clear();
  fOutputColorSpace.clear();
}

// Also forgets the destination, so no pointer to another TBLICC outlives the transform made for
// it. Calling it without a transform is harmless and leaves fApplied as it was.
void TBLICC::FreeTransform() {
  if (fMSTransform) {
    cms::DeleteColorTransform(fMSTransform);
    fApplied = true;
  }
  fMSTransform = nullptr;
  fDestination = nullptr;
  fDestinationProfile = nullptr;
}

// Expects fRaw to be filled and the former handle to be closed already, which is why each loader
// runs Clear first. ParseHeader works on the bytes alone, so the colour space names and texts can
// be present even when the system gave no handle; InitTransform then fails.
void TBLICC::Open() {
  if (fRaw.empty()) return;
  cms::PROFILE p;
  p.dwType = cms::PROFILE_MEMBUFFER;
  p.pProfileData = fRaw.data();
  p.cbDataSize = static_cast<uint32_t>(fRaw.size());
  fMSProfile = cms::OpenColorProfileA(&p, cms::PROFILE_READ, cms::FILE_SHARE_READ, cms::OPEN_EXISTING);
  ParseHeader();
}

void TBLICC::ParseHeader() {
  fCopyright.clear();
  fDescription.clear();
  fInputColorSpace.clear();
  fOutputColorSpace.clear();
  const size_t len = fRaw.size();
  // An ICC header is 128 bytes: the data colour space is at offset 16 and the connection space at
  // offset 20, four characters each. The tag count follows the header, then one entry of 12 bytes
  // per tag.
  if (len <= 128) return;
  const uint8_t* raw = fRaw.data();
  fInputColorSpace = vcl::AnsiToUtf8(std::string_view(reinterpret_cast<const char*>(raw + 16), 4));
  fOutputColorSpace = vcl::AnsiToUtf8(std::string_view(reinterpret_cast<const char*>(raw + 20), 4));
  if (len < 132) return;
  const auto count = static_cast<int32_t>(BigEndian32(raw + 128));
  // A count with its top bit set turns negative and is refused. The product is taken in 64 bits:
  // 10 tags need 132 + 120 = 252 bytes, and a shorter profile has its table ignored while the two
  // colour space names stay.
  if (count < 0 || count > kMaxTagCount || 132 + 12 * int64_t{count} > static_cast<int64_t>(len)) return;
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t* entry = raw + 132 + 12 * i;
    const auto offset = static_cast<int32_t>(BigEndian32(entry + 4));
    const auto size = static_cast<int32_t>(BigEndian32(entry + 8));
    // The first tag outside the bytes ends the table; the texts read so
    // far stay.
    if (offset < 0 || size < 0 || int64_t{offset} + size > static_cast<int64_t>(len)) return;
    const bool isDesc = std::memcmp(entry, "desc", 4) == 0;
    const bool isCprt = std::memcmp(entry, "cprt", 4) == 0;
    // An entry that is of no interest, too large or unreadable is passed over and the walk goes
    // on. If a signature occurs twice, the last readable text wins.
    if ((!isDesc && !isCprt) || size >= kMaxTextTagSize) continue;
    std::string text;
    if (!TagText(raw + offset, static_cast<uint32_t>(size), isDesc, text)) continue;
    (isDesc ? fDescription : fCopyright) = std::move(text);
  }
}

void TBLICC::LoadFromBuffer(const void* Buffer, int32_t BufferLen) {
  // Copied before Clear: Buffer may be this profile's own bytes.
  std::vector<uint8_t> bytes;
  if (Buffer && BufferLen > 0) {
    const auto* p = static_cast<const uint8_t*>(Buffer);
    bytes.assign(p, p + BufferLen);
  }
  Clear();
  fRaw = std::move(bytes);
  Open();
}

// With StandardICC, the profile is everything from the current position to the end of the stream;
// otherwise a four-byte little-endian length precedes it. The old profile is dropped first, so an
// exception leaves the object empty.
void TBLICC::LoadFromStream(vcl::TStream& Stream, bool StandardICC) {
  Clear();
  int64_t remaining = Stream.Size() - Stream.Position();
  int64_t length = std::max<int64_t>(remaining, 0);
  if (!StandardICC) {
    uint8_t prefix[4];
    Stream.ReadBuffer(prefix, 4);
    remaining -= 4;
    length = static_cast<int32_t>(uint32_t{prefix[0]} | (uint32_t{prefix[1]} << 8) | (uint32_t{prefix[2]} << 16) |
                                  (uint32_t{prefix[3]} << 24));
    // The length is checked against the bytes left before anything is allocated, so a damaged
    // prefix cannot ask for a huge buffer. A prefix of 10 02 00 00 means 528 bytes; one with the
    // top bit set becomes negative and is refused.
    if (length < 0 || length > remaining) throw vcl::EReadError(vcl::rtlconsts::SReadError);
  }
  if (length > std::numeric_limits<int32_t>::max()) throw vcl::EReadError(vcl::rtlconsts::SReadError);
  std::vector<uint8_t> bytes(static_cast<size_t>(length));
  if (length > 0) Stream.ReadBuffer(bytes.data(), length);
  fRaw = std::move(bytes);
  Open();
}

void TBLICC::LoadFromFile(const std::string& FileName) {
  vcl::TFileStream stream(FileName, vcl::fmOpenRead | vcl::fmShareDenyWrite);
  LoadFromStream(stream, true);
}

// Copies the bytes and opens a separate handle from them, so the two objects do not share one and
// either can be cleared alone. A null or empty Source empties this object.
void TBLICC::Assign(const TBLICC* Source) {
  if (Source == this) return;
  if (Source && !Source->fRaw.empty())
    LoadFromBuffer(Source->fRaw.data(), Source->RawLength());
  else
    Clear();
}

// Writes what LoadFromStream reads back with the same StandardICC value. An empty profile still
// gets its length prefix of 0 in the prefixed form, while in the standard form it writes nothing.
void TBLICC::SaveToStream(vcl::TStream& Stream, bool StandardICC) const {
  if (!StandardICC) {
    const auto len = static_cast<uint32_t>(fRaw.size());
    const uint8_t prefix[4] = {static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8),
                               static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 24)};
    Stream.WriteBuffer(prefix, 4);
  }
  if (!fRaw.empty()) Stream.WriteBuffer(fRaw.data(), static_cast<int64_t>(fRaw.size()));
}

void TBLICC::SaveToFile(const std::string& FileName) const {
  vcl::TFileStream stream(FileName, vcl::fmCreate);
  SaveToStream(stream, true);
}

// Compares the layout with the colour space named in the profile's header. Signatures are four
// characters long, so "Lab " and "RGB " need their trailing space. Without a known colour space
// there is nothing to contradict and the answer is true.
bool TBLICC::CheckTransform(TBLCMSColorSpace InputFormat) const {
  if (fInputColorSpace.empty()) return true;
  const char* expected = nullptr;
  switch (InputFormat) {
    case blcmsCMYK:
    case blcmsCMYK6: expected = "CMYK"; break;
    case blcmsCIELab: expected = "Lab "; break;
    case blcmsGray8:
    case blcmsGray16: expected = "GRAY"; break;
    case blcmsYCBCR: expected = "YCbr"; break;
    case blcmsRGB:
    case blcmsBGR:
    case blcmsRGB48:
    case blcmsRGB48_SE: expected = "RGB "; break;
    default: return false;
  }
  return fInputColorSpace == expected;
}

// Makes sure fMSTransform leads from this profile to Destination. Flags and Intent only help
// decide whether the cached transform still applies; creation uses fixed intents and
// kTransformFlags. A change of parameters drops the old transform before the profiles are checked,
// so a failure leaves none behind.
bool TBLICC::InitTransform(TBLICC* Destination, TBLCMSColorSpace InputFormat, int32_t Flags, int32_t Intent,
                           TBLCMSColorSpace OutputFormat) {
  const cms::HPROFILE destinationProfile = Destination ? Destination->fMSProfile : nullptr;
  // A transform is kept while nothing it was made for has changed,
  // including the destination (which may have been loaded anew).
  if (fMSTransform && InputFormat == fInputFormat && OutputFormat == fOutputFormat &&
      static_cast<uint32_t>(Intent) == fIntent && static_cast<uint32_t>(Flags) == fFlags &&
      Destination == fDestination && destinationProfile == fDestinationProfile)
    return true;
  FreeTransform();
  if (!fMSProfile || !destinationProfile) return false;
  const cms::HPROFILE profiles[2] = {fMSProfile, destinationProfile};
  const uint32_t intents[2] = {cms::INTENT_PERCEPTUAL, cms::INTENT_PERCEPTUAL};
  fMSTransform = cms::CreateMultiProfileTransform(profiles, 2, intents, 2, kTransformFlags, cms::INDEX_DONT_CARE);
  fInputFormat = InputFormat;
  fOutputFormat = OutputFormat;
  fIntent = static_cast<uint32_t>(Intent);
  fFlags = static_cast<uint32_t>(Flags);
  if (fMSTransform) {
    fDestination = Destination;
    fDestinationProfile = destinationProfile;
  }
  return fMSTransform != nullptr;
}

// Both buffers must hold ImageWidth pixels of their layouts. The transform is set up before the
// width is looked at, so a call with width 0 tells whether the conversion is possible without
// needing buffers.
bool TBLICC::Transform(TBLICC* Destination, TBLCMSColorSpace InputFormat, int32_t ImageWidth, void* OutputBuffer,
                       const void* InputBuffer, int32_t Flags, int32_t Intent, TBLCMSColorSpace OutputFormat) {
  if (InputFormat > blcmsYCBCR || !Writes(OutputFormat) || ImageWidth < 0) return false;
  if (!InitTransform(Destination, InputFormat, Flags, Intent, OutputFormat)) return false;
  if (ImageWidth == 0) return true;
  if (!InputBuffer || !OutputBuffer) return false;
  std::vector<cms::COLOR> colors(static_cast<size_t>(ImageWidth));
  Pack(static_cast<const uint8_t*>(InputBuffer), InputFormat, ImageWidth, colors.data());
  // Translated in place: the same array is read as the input colour type and overwritten as the
  // output one.
  if (!cms::TranslateColors(fMSTransform, colors.data(), static_cast<uint32_t>(ImageWidth), ColorTypeOf(InputFormat),
                            colors.data(), ColorTypeOf(OutputFormat)))
    return false;
  Unpack(colors.data(), OutputFormat, ImageWidth, static_cast<uint8_t*>(OutputBuffer));
  return true;
}

// Gives the destination the source's size, but not a pixel format: its rows must already have room
// for DestinationFormat. The first failing row ends the work, with the rows before it already
// written. Only the first row pays for creating the transform; the others find it cached.
bool TBLICC::Apply(TBLBaseBitmap* SourceBitmap, TBLCMSColorSpace SourceFormat, int32_t Flags, int32_t Intent,
                   TBLICC* DestinationProfile, TBLCMSColorSpace DestinationFormat, TBLBaseBitmap* DestinationBitmap) {
  if (SourceBitmap == nullptr || DestinationBitmap == nullptr) return false;
  DestinationBitmap->SetWidth(SourceBitmap->Width());
  DestinationBitmap->SetHeight(SourceBitmap->Height());
  const int32_t width = SourceBitmap->Width();
  for (int32_t row = 0; row < SourceBitmap->Height(); ++row) {
    if (!Transform(DestinationProfile, SourceFormat, width, DestinationBitmap->GetScanline(row),
                   SourceBitmap->GetScanline(row), Flags, Intent, DestinationFormat))
      return false;
  }
  return true;
}

bool TBLICC::Apply2(TBLBaseBitmap* Bitmap, TBLCMSColorSpace SourceFormat, int32_t Flags, int32_t Intent,
                    TBLICC* DestinationProfile, TBLCMSColorSpace DestinationFormat) {
  if (Bitmap == nullptr) return false;
  // The bitmap keeps its own pixel format, so its rows must be long enough for DestinationFormat:
  // 100 pixels take 300 bytes as blcmsBGR but 400 as blcmsCMYK. After a failure, the rows above
  // the failing one stay converted.
  const int32_t width = Bitmap->Width();
  for (int32_t row = 0; row < Bitmap->Height(); ++row) {
    // Transform packs the whole row before it writes, so in place is safe.
    void* line = Bitmap->GetScanline(row);
    if (!Transform(DestinationProfile, SourceFormat, width, line, line, Flags, Intent, DestinationFormat)) return false;
  }
  return true;
}

// Converts into a temporary bitmap and hands the result over only when each row succeeded, so a
// failure leaves Bitmap as it was. A null Bitmap has no layout and is refused with the unsupported
// formats, before it is used.
bool TBLICC::ConvertBitmap(TBLBitmap* Bitmap, TBLPixelFormat DestPixelFormat, TBLICC* DestProfile) {
  const std::optional<TBLCMSColorSpace> from = Bitmap != nullptr ? LayoutOf(Bitmap->PixelFormat()) : std::nullopt;
  const std::optional<TBLCMSColorSpace> to = LayoutOf(DestPixelFormat);
  if (!from || !to) return false;
  TBLBitmap converted;
  bool ok = converted.Allocate(Bitmap->Width(), Bitmap->Height(), DestPixelFormat, blNoFill, 255);
  for (int32_t row = 0; ok && row < Bitmap->Height(); ++row)
    ok = Transform(DestProfile, *from, Bitmap->Width(), converted.GetScanline(row), Bitmap->GetScanline(row), 0, 0, *to);
  // Dropped on failure too, since the cached transform refers to DestProfile, which belongs to the
  // caller.
  FreeTransform();
  if (ok) Bitmap->AssignImage(&converted);
  return ok;
}

void TBLICC::Assign_sRGBProfile() {
  const std::span<const uint8_t> bytes = BuiltInSRGBProfile();
  LoadFromBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
}

void TBLICC::Assign_AdobeRGB1998() {
  const std::span<const uint8_t> bytes = BuiltInAdobeRGB1998Profile();
  LoadFromBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
}

void TBLICC::Assign_CMYKProfile() {
  // The bytes arrive as a vector of their own, so they are moved into fRaw instead of being copied
  // through LoadFromBuffer; Clear and Open are then called here.
  std::vector<uint8_t> bytes = BuiltInCMYKProfile();
  Clear();
  fRaw = std::move(bytes);
  Open();
}

void TBLICC::Assign_LabProfile() { Clear(); }

void TBLICC::Assign_LabProfileFromTemp(int32_t) { Clear(); }

void TBLICC::Assign_LabProfileD50() { Clear(); }

void TBLICC::Assign_XYZProfile() { Clear(); }

// ---- ConvertColorRowByFormula -----------------------------------------------

namespace {

// Weighted mean in hundredths, with 21, 71 and 8 unless the global settings give other weights:
// pure red gives 255 * 21 / 100 = 53. Weights from the settings need not add up to 100, so the
// result is clamped to a byte.
uint8_t Gray(uint8_t r, uint8_t g, uint8_t b) {
  int64_t cr = 21, cg = 71, cb = 8;
  if (const TBLGlobalSettings* s = BLGlobalSettings()) {
    cr = s->RedToGrayCoef();
    cg = s->GreenToGrayCoef();
    cb = s->BlueToGrayCoef();
  }
  return static_cast<uint8_t>(std::clamp<int64_t>((r * cr + g * cg + b * cb) / 100, 0, 255));
}

// Handles the layouts listed in the switch and leaves out untouched for others. The BGR copy uses
// memmove, so input and output may overlap there.
void FromBGR(const uint8_t* in, TBLCMSColorSpace OutputFormat, uint8_t* out, int32_t n) {
  switch (OutputFormat) {
    case blcmsBGR: std::memmove(out, in, static_cast<size_t>(n) * 3); break;
    case blcmsCMYK: RGBRowToCMYK(in, out, n); break;
    case blcmsCIELab:
      for (int32_t i = 0; i < n; ++i, in += 3, out += 3) {
        TCIELab lab;
        // Red goes into the top byte of the packed colour, and in[] is in blue, green, red order.
        RGBToCIELab(lab, (in[2] << 16) | (in[1] << 8) | in[0]);
        std::memcpy(out, &lab, 3);
      }
      break;
    case blcmsGray8:
      for (int32_t i = 0; i < n; ++i, in += 3) *out++ = Gray(in[2], in[1], in[0]);
      break;
    case blcmsGray16:
      // The gray goes into the high byte with a low byte of 0, so 200 is stored as 51200, and High
      // in ToBGR gives 200 back.
      for (int32_t i = 0; i < n; ++i, in += 3, out += 2)
        PutWord(out, static_cast<uint16_t>(Gray(in[2], in[1], in[0]) << 8));
      break;
    default: break;
  }
}

void ToBGR(const uint8_t* in, TBLCMSColorSpace InputFormat, uint8_t* out, int32_t n) {
  switch (InputFormat) {
    case blcmsRGB: CopySwapRB(out, in, n); break;
    case blcmsCMYK: CMYKRowToRGB(in, out, n, nullptr); break;
    case blcmsCMYK6:
      // Ink amounts: inverted to the stored form CMYKToRGB takes.
      for (int32_t i = 0; i < n; ++i, in += 6, out += 3) {
        const uint32_t stored = uint32_t{static_cast<uint8_t>(~in[0])} | (uint32_t{static_cast<uint8_t>(~in[1])} << 8) |
                                (uint32_t{static_cast<uint8_t>(~in[2])} << 16) |
                                (uint32_t{static_cast<uint8_t>(~in[3])} << 24);
        TRGB rgb;
        CMYKToRGB(stored, rgb);
        std::memcpy(out, &rgb, 3);
      }
      break;
    case blcmsCIELab:
      for (int32_t i = 0; i < n; ++i, in += 3, out += 3) {
        TRGB rgb;
        // L sits in the lowest byte, then a and b, the order in which the row stores them.
        CIELabToRGB(rgb, in[0] | (in[1] << 8) | (in[2] << 16));
        std::memcpy(out, &rgb, 3);
      }
      break;
    case blcmsGray8:
      for (int32_t i = 0; i < n; ++i, out += 3) out[0] = out[1] = out[2] = in[i];
      break;
    case blcmsGray16:
      for (int32_t i = 0; i < n; ++i, in += 2, out += 3) out[0] = out[1] = out[2] = High(Word(in));
      break;
    case blcmsRGB48:
      // Samples are stored red, green, blue, so the third word becomes the first output byte. Only
      // the high byte of each is kept.
      for (int32_t i = 0; i < n; ++i, in += 6, out += 3) {
        out[0] = High(Word(in + 4));
        out[1] = High(Word(in + 2));
        out[2] = High(Word(in));
      }
      break;
    case blcmsRGB48_SE:
      // Big-endian words: the high bytes come first.
      for (int32_t i = 0; i < n; ++i, in += 6, out += 3) {
        out[0] = in[4];
        out[1] = in[2];
        out[2] = in[0];
      }
      break;
    case blcmsYCBCR:
      for (int32_t i = 0; i < n; ++i, in += 3, out += 3) {
        TRGB rgb;
        YCbCrToRGB(rgb, in[0], in[1], in[2]);
        std::memcpy(out, &rgb, 3);
      }
      break;
    default: break;
  }
}

}  // namespace

void ConvertColorRowByFormula(const void* InputBuffer, TBLCMSColorSpace InputFormat, void* OutputBuffer,
                              int32_t ImageWidth, TBLCMSColorSpace OutputFormat) {
  // The formulas run to or from BGR only. A BGR input is tested first, so BGR to BGR ends as a
  // plain copy. A pair without BGR on either side, a null buffer or a width below 1 leaves the
  // output unchanged, and since nothing is returned, the caller must choose a supported pair.
  if (!InputBuffer || !OutputBuffer || ImageWidth <= 0) return;
  const auto* in = static_cast<const uint8_t*>(InputBuffer);
  auto* out = static_cast<uint8_t*>(OutputBuffer);
  if (InputFormat == blcmsBGR)
    FromBGR(in, OutputFormat, out, ImageWidth);
  else if (OutputFormat == blcmsBGR)
    ToBGR(in, InputFormat, out, ImageWidth);
}

}  // namespace bl
