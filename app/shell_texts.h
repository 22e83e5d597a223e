// The texts the shell shows: numbers with thousands separators, file and
// memory sizes, bit depths, the status-bar panels, the file-type text of
// the dialogs and the save dialog's extension exchange.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class QFont;

namespace bl {
class TIOParams;
struct TBLFailure;
}

namespace tolvane {

// Digits with Separator before every third character from the right, never
// before the first ("1234567" -> "1,234,567"). Non-negative numbers only.
std::string InsertThousandSeparators(const std::string& Digits, const std::string& Separator);
// Value in decimal with the locale's thousands separator.
std::string FormatThousands(int64_t Value);
// Text cut with an end ellipsis to Width pixels in Font; "" stays "".
std::string ShortenTextToWidth(const std::string& Text, const QFont& Font, int Width);

// The folder part of a full name without its final "/" (the root keeps it).
std::string FolderOfFileName(const std::string& FileName);
// Folder shortened to Width: the first folder name stays where a drive
// would, the names after it give way to ".../" one at a time ("/a/b/c/d" ->
// "/a/.../c/d" -> "/a/.../d"), then the first name goes (".../d"), then the
// ".../" ("d"). The last name is never cut.
using TTextWidth = std::function<int(const std::string& Text)>;
std::string ShortenFolderToWidth(const std::string& Folder, const TTextWidth& Width, int Limit);

// Status panel 2: "1,024 x 768 pixels".
std::string StatusDimensionsText(int32_t Width, int32_t Height);
// Status panel 3: "RGBA 32-Bit" for 32 bits, else "RGB <n>-bit"; a
// picture whose file keeps it in CMYK: "CMYK <n>-bit".
std::string StatusBitDepthText(int32_t SamplesPerPixel, int32_t BitsPerSample, bool CMYK = false);
// Whether the parameters' file holds its picture in CMYK inks.
bool IsCMYKFile(const bl::TIOParams& Params);
// Dialog text 2: "RGBA 32-Bit" for 32 bits, else "RGB <n>-Bit"; CMYK:
// "CMYK <n>-Bit".
std::string DialogBitDepthText(int32_t SamplesPerPixel, int32_t BitsPerSample, bool CMYK = false);
// Dialog text 3: "1,024 pixels x 768 pixels".
std::string DialogDimensionsText(int32_t Width, int32_t Height);
// Below 1024 "<n> bytes", else "<n div 1024 with separators> Kb".
std::string ByteSizeText(int64_t Bytes);
// Bytes of the decoded image: 1-bit images at 1 bit, all others at 24,
// rows padded to 32 bits.
int64_t EstimatedMemorySize(int32_t Width, int32_t Height, int32_t SamplesPerPixel, int32_t BitsPerSample);

// The registry's name of the parameters' file type with its extension and
// a word for its compression or colour space: "TIFF Image (TIFF Group 4
// Fax)", "Portable Network Graphics (PNG)". Empty for an unknown type.
std::string FileTypeText(const bl::TIOParams& Params);

// A recorded failure in the words of a user: what went wrong and where,
// the same for every format ("the file is cut short at byte 416 (the data
// ends early)", "the disk is full"). Saving: the failure of a save. Empty
// for no failure.
std::string PlainFailureText(const bl::TBLFailure& Failure, bool Saving);

// The extension of a row (1 to 19) of the save dialog's type list; "" for
// any other row.
std::string SaveTypeExtension(int32_t Row);
// The name part of a file-name box text (after its last "/") with its
// extension replaced by Extension, or Extension appended when it has none.
std::string ReplaceNameExtension(const std::string& BoxText, const std::string& Extension);

}  // namespace tolvane
