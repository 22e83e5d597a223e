/*
 * Turns numbers, paths, image parameters and failure records into the short texts the shell
 * displays. The functions keep no state between calls except the save-type list in
 * SaveTypeExtension, and several build on one another: the dimension, byte-size and failure texts
 * go through FormatThousands, whose separator comes from the locale settings. FileTypeText joins a
 * registry name and extension with a word looked up in a per-format table. An unknown type or a
 * missing detail yields an empty string or drops out of the text instead of raising an error.
 */
#include "app/shell_texts.h"

#include <cctype>

#include "foundation/failure.h"
#include "io/file_formats.h"
#include "params/image_params.h"
#include "platform/rtl/format_settings.h"
#include "ui/text_metrics.h"

namespace tolvane {

std::string InsertThousandSeparators(const std::string& Digits, const std::string& Separator) {
  std::string out;
  const size_t len = Digits.size();
  // One separator per three digits is the upper bound; six digits reserve two but use one, since
  // none goes before the first digit.
  out.reserve(len + len / 3 * Separator.size());
  for (size_t i = 0; i < len; ++i) {
    // A separator goes before position i when a multiple of three digits follows.
    if (i > 0 && (len - i) % 3 == 0) out += Separator;
    out += Digits[i];
  }
  return out;
}

std::string FormatThousands(int64_t Value) {
  // Sizes come from files; a negative one must not get a separator after its sign.
  const std::string& sep = vcl::FormatSettings().ThousandSeparator;
  // The sign is split off first because the grouping counts characters: "-123456" has seven, so a
  // separator would land right after the minus.
  if (Value < 0) {
    // Negating in unsigned arithmetic is defined even for the lowest int64_t, whose magnitude does
    // not fit in int64_t.
    const uint64_t magnitude = 0 - static_cast<uint64_t>(Value);
    return "-" + InsertThousandSeparators(std::to_string(magnitude), sep);
  }
  return InsertThousandSeparators(std::to_string(Value), sep);
}

std::string ShortenTextToWidth(const std::string& Text, const QFont& Font, int Width) {
  if (Text.empty()) return Text;
  return ui::EndEllipsis(Text, Font, Width);
}

std::string FolderOfFileName(const std::string& FileName) {
  const size_t slash = FileName.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return FileName.substr(0, slash);
}

// Tries ever shorter candidates and returns the first that fits. The bare last name is the final
// fallback and is returned even when it is wider than Limit, so callers cannot rely on the result
// fitting.
std::string ShortenFolderToWidth(const std::string& Folder, const TTextWidth& Width, int Limit) {
  if (Folder.empty() || Width(Folder) <= Limit) return Folder;
  const size_t lastSlash = Folder.rfind('/');
  if (lastSlash == std::string::npos) return Folder;  // a single name is never cut
  const std::string last = Folder.substr(lastSlash + 1);
  if (last.empty()) return Folder;  // the root alone
  // The first folder name stands where a drive would ("/a/" of "/a/b/c");
  // the names between it and the last one give way first.
  const size_t rootEnd = Folder.find('/', Folder[0] == '/' ? 1 : 0);
  // Needs at least one name between the first and the last. For "/a/b" rootEnd and lastSlash are
  // both 2, so the code goes straight to ".../b".
  if (rootEnd != std::string::npos && rootEnd < lastSlash) {
    const std::string root = Folder.substr(0, rootEnd + 1);
    std::string middle = Folder.substr(rootEnd + 1, lastSlash - rootEnd);  // each name with its "/"
    while (!middle.empty()) {
      // Middle ends in "/" as long as it is not empty, so each pass removes exactly one leading
      // name and the loop ends. For "/a/b/c/d" it goes from "b/c/" to "c/" to "", the last pass
      // giving "/a/.../d".
      middle.erase(0, middle.find('/') + 1);
      const std::string candidate = root + ".../" + middle + last;
      if (Width(candidate) <= Limit) return candidate;
    }
  }
  const std::string noRoot = ".../" + last;
  if (Width(noRoot) <= Limit) return noRoot;
  return last;
}

std::string StatusDimensionsText(int32_t Width, int32_t Height) {
  return FormatThousands(Width) + " x " + FormatThousands(Height) + " pixels";
}

namespace {

int64_t BitCount(int32_t SamplesPerPixel, int32_t BitsPerSample) {
  // Widened before multiplying, so large values from a damaged header cannot overflow 32 bits.
  return static_cast<int64_t>(SamplesPerPixel) * BitsPerSample;
}

}  // namespace

std::string StatusBitDepthText(int32_t SamplesPerPixel, int32_t BitsPerSample, bool CMYK) {
  const int64_t n = BitCount(SamplesPerPixel, BitsPerSample);
  // CMYK is tested before the total, as four 8-bit ink samples also make 32 bits and would
  // otherwise read as RGBA.
  if (CMYK) return "CMYK " + std::to_string(n) + "-bit";
  return n == 32 ? "RGBA 32-Bit" : "RGB " + std::to_string(n) + "-bit";
}

bool IsCMYKFile(const bl::TIOParams& Params) {
  using namespace bl;
  // Four samples are alpha in most files; the formats that keep inks say so.
  if (Params.SamplesPerPixel() < 4) return false;
  // YCbCrK counts as CMYK too, because it carries a black channel beside the transformed colours.
  if (Params.FileType() == iftJPEG)
    return Params.JPEG_ColorSpace() == ioJPEG_CMYK || Params.JPEG_ColorSpace() == ioJPEG_YCbCrK;
  if (Params.FileType() == iftTIFF) return Params.TIFF_PhotometInterpret() == ioTIFF_CMYK;
  return false;
}

std::string DialogBitDepthText(int32_t SamplesPerPixel, int32_t BitsPerSample, bool CMYK) {
  const int64_t n = BitCount(SamplesPerPixel, BitsPerSample);
  if (CMYK) return "CMYK " + std::to_string(n) + "-Bit";
  return n == 32 ? "RGBA 32-Bit" : "RGB " + std::to_string(n) + "-Bit";
}

std::string DialogDimensionsText(int32_t Width, int32_t Height) {
  return FormatThousands(Width) + " pixels x " + FormatThousands(Height) + " pixels";
}

std::string ByteSizeText(int64_t Bytes) {
  // The division below truncates, so 1,535 bytes and 1,024 bytes both show as "1 Kb".
  if (Bytes < 1024) return std::to_string(Bytes) + " bytes";
  return FormatThousands(Bytes / 1024) + " Kb";
}

int64_t EstimatedMemorySize(int32_t Width, int32_t Height, int32_t SamplesPerPixel, int32_t BitsPerSample) {
  const int64_t b = (SamplesPerPixel == 1 && BitsPerSample == 1) ? 1 : 24;
  // Adding 31 before dividing rounds a row up to whole 32-bit words: width 10 at 24 bits is 240
  // bits, 8 words, 32 bytes. The int64_t casts keep the products of large dimensions from
  // overflowing.
  return (static_cast<int64_t>(Width) * b + 31) / 32 * 4 * static_cast<int64_t>(Height);
}

namespace {

std::string TIFFWord(const bl::TIOParams& p) {
  using namespace bl;
  switch (p.TIFF_Compression()) {
    case ioTIFF_UNCOMPRESSED: return "Uncompressed";
    case ioTIFF_CCITT1D: return "Huffman";
    case ioTIFF_G3FAX1D: return "Group 3 Fax";
    case ioTIFF_G3FAX2D: return "Group 3 Fax 2D";
    case ioTIFF_G4FAX: return "Group 4 Fax";
    case ioTIFF_LZW: return "LZW";
    case ioTIFF_OLDJPEG: return "Jpeg v5";
    case ioTIFF_JPEG: return "Jpeg";
    case ioTIFF_PACKBITS: return "PackBits RLE";
    case ioTIFF_ZIP: return "ZIP";
    case ioTIFF_DEFLATE: return "Deflate";
    // An empty word makes FileTypeText show the extension alone; the other word functions use the
    // same convention.
    default: return "";
  }
}

std::string JPEGWord(const bl::TIOParams& p) {
  using namespace bl;
  switch (p.JPEG_ColorSpace()) {
    case ioJPEG_GRAYLEV: return "Gray Scale";
    case ioJPEG_YCbCr: return "YCbCr";
    case ioJPEG_CMYK: return "CMYK";
    case ioJPEG_YCbCrK: return "YCbCrK";
    default: return "";
  }
}

std::string BMPWord(const bl::TIOParams& p) {
  using namespace bl;
  switch (p.BMP_Version()) {
    case ioBMP_BM: return "v1";
    case ioBMP_BM3: return "v3";
    case ioBMP_BMOS2V1: return "OS/2 v1";
    case ioBMP_BMOS2V2: return "OS/2 v2";
    case ioBMP_V4: return "v4";
    case ioBMP_V5: return "v5";
    default: return "";
  }
}

std::string J2000Word(const bl::TIOParams& p) {
  using namespace bl;
  switch (p.J2000_ColorSpace()) {
    case ioJ2000_GRAYLEV: return "Gray Scale";
    case ioJ2000_RGB: return "RGB";
    case ioJ2000_YCbCr: return "YCbCr";
    default: return "";
  }
}

std::string CameraWord(const bl::TIOParams& p) {
  std::string camera = p.RAW_Camera();
  // Taking the character as unsigned keeps bytes from 0x80 up, as in UTF-8 names, from comparing
  // below the space and being trimmed. Control characters and NULs count as blank.
  const auto blank = [](unsigned char c) { return c <= ' '; };
  while (!camera.empty() && blank(static_cast<unsigned char>(camera.back()))) camera.pop_back();
  size_t start = 0;
  while (start < camera.size() && blank(static_cast<unsigned char>(camera[start]))) ++start;
  camera.erase(0, start);
  // A name over 15 bytes is left out whole, not cut, which also avoids splitting a multi-byte
  // character.
  return camera.size() <= 15 ? camera : "";
}

// The word after a format's extension, a row per format that has one.
struct TCompressionWordRow {
  bl::TIOFileType Type;
  std::string (*Word)(const bl::TIOParams& p);
};
// The lambdas state std::string as return type because without it they would return const char*
// and not convert to the Word pointer.
const TCompressionWordRow kCompressionWords[] = {
    {bl::iftTIFF, TIFFWord},
    {bl::iftGIF, [](const bl::TIOParams& p) -> std::string { return p.GIF_Interlaced() ? "Interlaced" : ""; }},
    {bl::iftPNG, [](const bl::TIOParams& p) -> std::string { return p.PNG_Interlaced() ? "Interlaced" : ""; }},
    {bl::iftJPEG, JPEGWord},
    {bl::iftBMP, BMPWord},
    {bl::iftJP2, J2000Word},
    {bl::iftJ2K, J2000Word},
    {bl::iftRAW, CameraWord},
};

std::string CompressionWord(const bl::TIOParams& p) {
  for (const TCompressionWordRow& row : kCompressionWords)
    if (row.Type == p.FileType()) return row.Word(p);
  return "";
}

}  // namespace

std::string FileTypeText(const bl::TIOParams& Params) {
  const bl::TBLFileFormatInfo* info = bl::FindFileFormatInfo(Params.FileType());
  if (info == nullptr) return "";
  std::string ext = info->SuitableExtension();
  // The cast to unsigned char is required: toupper is undefined for negative values other than
  // EOF.
  for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string word = CompressionWord(Params);
  if (word.empty()) return info->FullName + " (" + ext + ")";
  return info->FullName + " (" + ext + " " + word + ")";
}

std::string PlainFailureText(const bl::TBLFailure& Failure, bool Saving) {
  using namespace bl;
  // The library's own words come after, in brackets: they name the detail.
  const std::string detail = Failure.Text.empty() ? std::string() : " (" + Failure.Text + ")";
  // Zero is a real position and is shown as " at byte 0"; only a negative offset means there is no
  // place to name.
  const std::string at = Failure.Offset >= 0 ? " at byte " + FormatThousands(Failure.Offset) : std::string();
  switch (Failure.Kind) {
    case blfkNone: return "";
    case blfkNotThisFormat: return "it is not a readable image";
    case blfkDamaged: return "the file is damaged" + at + detail;
    case blfkCutShort: return "the file is cut short" + at + detail;
    case blfkTooLarge: return "the picture is too large" + detail;
    case blfkNotSupported:
      return (Saving ? "this file type cannot hold the picture" : "the file's layout is not supported") + detail;
    case blfkCodecFailed: return (Saving ? "the encoder failed" : "the decoder failed") + detail;
    case blfkIOError:
      // A write the file system refused is said as it said it (the disk is full).
      if (Failure.Text.empty()) return Saving ? "the file could not be written" : "the file could not be read";
      return Failure.Text;
    case blfkCancelled: return Saving ? "the save was cancelled" : "the load was cancelled";
  }
  // The switch has no default, so a kind without a case above ends up here with the general text.
  return FailureText(Failure);
}

std::string SaveTypeExtension(int32_t Row) {
  // The rows' masks are "*.ext".
  static const std::vector<bl::TBLDialogFileType> types = bl::SaveDialogFileTypes();
  // Row counts from 1, hence the Row - 1 below. The sign is checked before the cast to size_t.
  if (Row < 1 || static_cast<size_t>(Row) > types.size()) return "";
  // Dropping the "*" leaves the dot in place, so "*.png" gives ".png", the form
  // ReplaceNameExtension expects.
  return types[static_cast<size_t>(Row - 1)].Mask.substr(1);
}

std::string ReplaceNameExtension(const std::string& BoxText, const std::string& Extension) {
  // On this system a colon is an ordinary name character: only "/" ends a folder.
  const size_t slash = BoxText.rfind('/');
  std::string name = slash == std::string::npos ? BoxText : BoxText.substr(slash + 1);
  // Searched in the name alone, so a dot in a folder is not taken for an extension. Only the last
  // dot counts: "/my.pics/cat.old.png" with ".tif" becomes "cat.old.tif".
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.erase(dot);
  return name + Extension;
}

}  // namespace tolvane
