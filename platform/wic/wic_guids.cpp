// The identifiers of the imaging component. Class, container, decoder and
// pixel-format identifiers are the component's published values (stored
// files and codec lists carry them); interface identifiers and the encoder
// classes are this layer's own.
#include <cstdio>

#include "platform/wic/wic.h"

namespace wic {

namespace {

// Takes the parts in the order of the printed text: D0 and D1 form the fourth group, D2 to D7 the
// last. Being constexpr, it lets the constants below be set before any code of the program runs.
constexpr GUID G(uint32_t A, uint16_t B, uint16_t C, uint8_t D0, uint8_t D1, uint8_t D2, uint8_t D3, uint8_t D4,
                 uint8_t D5, uint8_t D6, uint8_t D7) {
  return GUID{A, B, C, {D0, D1, D2, D3, D4, D5, D6, D7}};
}

// This layer's interface identifiers: {7A1C00nn-0000-4000-8000-000000000000}.
constexpr GUID Own(uint32_t N) { return G(0x7A1C0000u + N, 0, 0x4000, 0x80, 0, 0, 0, 0, 0, 0, 0); }

// These formats differ only in their last byte: PixelFormat(0x0F) is
// {6FDDC324-4E03-4BFE-B185-3D77768DC90F}.
constexpr GUID PixelFormat(uint8_t Last) {
  return G(0x6FDDC324, 0x4E03, 0x4BFE, 0xB1, 0x85, 0x3D, 0x77, 0x76, 0x8D, 0xC9, Last);
}

}  // namespace

// The one class that CoCreateInstance creates; it answers REGDB_E_CLASSNOTREG for others.
const CLSID CLSID_WICImagingFactory = G(0xCACAF262, 0x9370, 0x4615, 0xA1, 0x3B, 0x9F, 0x55, 0x39, 0xDA, 0x4C, 0x0A);
const IID IID_IWICImagingFactory = G(0xEC5EC8A9, 0xC395, 0x4314, 0x9C, 0x77, 0x54, 0xD7, 0xA9, 0x35, 0xFF, 0x70);
// Each number may be used once, since QueryInterface tells interfaces apart by these values alone.
// Own(1) is {7A1C0001-0000-4000-8000-000000000000}.
const IID IID_IUnknown = Own(1);
const IID IID_IWICBitmapSource = Own(2);
const IID IID_IWICBitmapFrameDecode = Own(3);
const IID IID_IWICBitmapSourceTransform = Own(4);
const IID IID_IWICFormatConverter = Own(5);
const IID IID_IWICBitmapDecoder = Own(6);
const IID IID_IWICBitmapEncoder = Own(7);
const IID IID_IWICBitmapFrameEncode = Own(8);
const IID IID_IWICBitmapCodecInfo = Own(9);
// The argument is decimal but the text is hexadecimal, so this one reads {7A1C000A-...}.
const IID IID_IWICPalette = Own(10);
const IID IID_IWICMetadataQueryReader = Own(11);
const IID IID_IPropertyBag2 = Own(12);
const IID IID_IStream = Own(13);

// FindCodec compares these with the container asked for. The registry's own entries cover Wmp,
// Dds, Heif and Webp; the others, such as Tiff, are found only while a test codec is registered
// for them.
const GUID GUID_ContainerFormatTiff = G(0x163BCC30, 0xE2E9, 0x4F0B, 0x96, 0x1D, 0xA3, 0xE9, 0xFD, 0xB7, 0x88, 0xA3);
const GUID GUID_ContainerFormatGif = G(0x1F8A5601, 0x7D4D, 0x4CBD, 0x9C, 0x82, 0x1B, 0xC8, 0xD4, 0xEE, 0xB9, 0xA5);
const GUID GUID_ContainerFormatJpeg = G(0x19E4A5AA, 0x5662, 0x4FC5, 0xA0, 0xC0, 0x17, 0x58, 0x02, 0x8E, 0x10, 0x57);
const GUID GUID_ContainerFormatBmp = G(0x0AF1D87E, 0xFCFE, 0x4188, 0xBD, 0xEB, 0xA7, 0x90, 0x64, 0x71, 0xCB, 0xE3);
const GUID GUID_ContainerFormatIco = G(0xA3A860C4, 0x338F, 0x4C17, 0x91, 0x9A, 0xFB, 0xA4, 0xB5, 0x62, 0x8F, 0x21);
const GUID GUID_ContainerFormatCur = G(0x0444F35F, 0x587C, 0x4570, 0x96, 0x46, 0x64, 0xDC, 0xD8, 0xF1, 0x75, 0x73);
const GUID GUID_ContainerFormatPng = G(0x1B7CFAF4, 0x713F, 0x473C, 0xBB, 0xCD, 0x61, 0x37, 0x42, 0x5F, 0xAE, 0xAF);
const GUID GUID_ContainerFormatRaw = G(0xC1FC85CB, 0xD64F, 0x478B, 0xA4, 0xEC, 0x69, 0xAD, 0xC9, 0xEE, 0x13, 0x92);
const GUID GUID_ContainerFormatWmp = G(0x57A37CAA, 0x367A, 0x4540, 0x91, 0x6B, 0xF1, 0x83, 0xC5, 0x09, 0x3A, 0x4B);
const GUID GUID_ContainerFormatDds = G(0x9967CB95, 0x2E85, 0x4AC8, 0x8C, 0xA2, 0x83, 0xD7, 0xCC, 0xD4, 0x25, 0xC9);
const GUID GUID_ContainerFormatHeif = G(0xE1E62521, 0x6787, 0x405B, 0xA3, 0x39, 0x50, 0x07, 0x15, 0xB5, 0x76, 0x3F);
const GUID GUID_ContainerFormatWebp = G(0xE094B0E2, 0x67F2, 0x45B3, 0xB0, 0xEA, 0x11, 0x53, 0x37, 0xCA, 0x7C, 0xF3);

const CLSID CLSID_WICWmpDecoder = G(0xA26CEC36, 0x234C, 0x4950, 0xAE, 0x16, 0xE3, 0x4A, 0xAC, 0xE7, 0x1D, 0x0D);
const CLSID CLSID_WICDdsDecoder = G(0x9053699F, 0xA341, 0x429D, 0x9E, 0x90, 0xEE, 0x43, 0x7C, 0xF8, 0x0C, 0x73);
const CLSID CLSID_WICHeifDecoder = G(0xE9A4A80A, 0x44FE, 0x4DE4, 0x89, 0x71, 0x71, 0x50, 0xB1, 0x0A, 0x51, 0x99);
const CLSID CLSID_WICWebpDecoder = G(0x7693E886, 0x51C9, 0x4070, 0x84, 0x19, 0x9F, 0x70, 0x73, 0x8E, 0xC8, 0xFA);
// Encoder numbers start at 0x101 and so stay clear of the interface numbers 1 to 13 from the same
// generator. WebP has none here; its registry entry carries GUID_NULL.
const CLSID CLSID_WICWmpEncoder = Own(0x101);
const CLSID CLSID_WICDdsEncoder = Own(0x102);
const CLSID CLSID_WICHeifEncoder = Own(0x103);

// Also the answer of LayoutToFormat for a layout that its table lacks.
const WICPixelFormatGUID GUID_WICPixelFormatDontCare = PixelFormat(0x00);
const WICPixelFormatGUID GUID_WICPixelFormat1bppIndexed = PixelFormat(0x01);
const WICPixelFormatGUID GUID_WICPixelFormat8bppIndexed = PixelFormat(0x04);
const WICPixelFormatGUID GUID_WICPixelFormatBlackWhite = PixelFormat(0x05);
const WICPixelFormatGUID GUID_WICPixelFormat8bppGray = PixelFormat(0x08);
const WICPixelFormatGUID GUID_WICPixelFormat16bppGray = PixelFormat(0x0B);
const WICPixelFormatGUID GUID_WICPixelFormat24bppBGR = PixelFormat(0x0C);
const WICPixelFormatGUID GUID_WICPixelFormat24bppRGB = PixelFormat(0x0D);
const WICPixelFormatGUID GUID_WICPixelFormat32bppBGR = PixelFormat(0x0E);
const WICPixelFormatGUID GUID_WICPixelFormat32bppBGRA = PixelFormat(0x0F);
const WICPixelFormatGUID GUID_WICPixelFormat32bppPBGRA = PixelFormat(0x10);
const WICPixelFormatGUID GUID_WICPixelFormat48bppRGB = PixelFormat(0x15);
const WICPixelFormatGUID GUID_WICPixelFormat64bppRGBA = PixelFormat(0x16);
const WICPixelFormatGUID GUID_WICPixelFormat32bppCMYK = PixelFormat(0x1C);
// This identifier does not share the common first 15 bytes, so PixelFormat cannot build it.
const WICPixelFormatGUID GUID_WICPixelFormat32bppRGBA =
    G(0xF5C7AD2D, 0x6A8D, 0x43DD, 0xA7, 0xA8, 0xA2, 0x99, 0x35, 0x26, 0x1A, 0xE9);

// Writes upper-case digits with braces and hyphens, the form StringToGuid reads back.
std::string GuidToString(const GUID& Guid) {
  // The text takes 38 characters and the closing zero, 39 in all.
  char text[40];
  // The zero padding keeps the length fixed: a Data1 of 0x0AF1D87E must print as 0AF1D87E, or
  // StringToGuid would refuse the text.
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", Guid.Data1, Guid.Data2,
                Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3], Guid.Data4[4], Guid.Data4[5],
                Guid.Data4[6], Guid.Data4[7]);
  return text;
}

// Accepts only the full form with braces and hyphens, in either letter case. Guid is written after
// the whole text has passed, so a false answer leaves it as it was.
bool StringToGuid(const std::string& Text, GUID& Guid) {
  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
  if (Text.size() != 38 || Text.front() != '{' || Text.back() != '}') return false;
  uint8_t bytes[16];
  // Index 0 is the opening brace, checked above.
  size_t at = 1;
  for (int i = 0; i < 16; ++i) {
    // Groups of 8, 4, 4 and 4 digits put the hyphens at 9, 14, 19 and 24. Each group has an even
    // number of digits, so a hyphen can only stand before a byte's first digit, which is where
    // this looks.
    if (at == 9 || at == 14 || at == 19 || at == 24) {
      if (Text[at] != '-') return false;
      ++at;
    }
    int value = 0;
    for (int k = 0; k < 2; ++k) {
      // The fixed length keeps this in range: 32 digits and 4 hyphens from index 1 end at 36.
      const char c = Text[at++];
      int digit;
      if (c >= '0' && c <= '9')
        digit = c - '0';
      else if (c >= 'A' && c <= 'F')
        digit = c - 'A' + 10;
      else if (c >= 'a' && c <= 'f')
        digit = c - 'a' + 10;
      else
        return false;
      // The first digit is the high half: "7F" gives 7 * 16 + 15 = 127.
      value = value * 16 + digit;
    }
    bytes[i] = uint8_t(value);
  }
  // Index 37 is the closing brace.
  if (at != 37) return false;
  // The text has the highest digits first, so the bytes 0A F1 D8 7E become 0x0AF1D87E. Shifts give
  // this on any byte order, where a plain copy would not; Data4 is a byte array and is copied as
  // it stands.
  Guid.Data1 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
  Guid.Data2 = uint16_t(bytes[4] << 8 | bytes[5]);
  Guid.Data3 = uint16_t(bytes[6] << 8 | bytes[7]);
  std::memcpy(Guid.Data4, bytes + 8, 8);
  return true;
}

}  // namespace wic
