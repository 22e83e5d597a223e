/*
 * Finds the icon for a file in steps, each feeding the next: the file's kind or name gives a MIME
 * type, the type gives a list of icon names, and the first name with a fitting PNG in a theme is
 * decoded and turned into a GDI icon. The order of DataDirs is the order of precedence wherever
 * the data folders are searched. Nothing is cached, so each lookup reads the pattern and theme
 * files again. Files that cannot be opened are passed over, and a step that finds nothing returns
 * an empty string, false or nullptr, except that an unmatched name gets a default type.
 */
#include "platform/shell/file_icons.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>

namespace shell {

namespace {

// The large icon of a file.
constexpr int32_t kLargeIconSize = 32;
// Theme PNGs of this size class are small; a file claiming more is broken.
constexpr int32_t kMaxIconSide = 1024;
// Reading stops at lines this long: no pattern or theme key needs them.
constexpr size_t kMaxLineLength = 64 * 1024;

// Tried in this order, each with the full list of names: a less specific name found in the first
// theme beats the exact name in the second.
const char* const kThemes[] = {"Adwaita", "hicolor"};

// A line over kMaxLineLength comes back empty, not cut, so that half a pattern is never taken for
// a whole one; the callers skip it and go on with the next line. A trailing carriage return is
// dropped.
bool ReadLine(std::istream& In, std::string& Line) {
  if (!std::getline(In, Line)) return false;
  if (Line.size() > kMaxLineLength) Line.clear();
  if (!Line.empty() && Line.back() == '\r') Line.pop_back();
  return true;
}

std::string Trim(const std::string& Text) {
  const size_t first = Text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  const size_t last = Text.find_last_not_of(" \t");
  return Text.substr(first, last - first + 1);
}

// Empty parts are kept, and an empty Text gives one empty part, so the callers filter for
// themselves.
std::vector<std::string> Split(const std::string& Text, char Separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t end = Text.find(Separator, start);
    parts.push_back(Text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

bool IsFile(const std::string& Path) {
  struct stat st {};
  return ::stat(Path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The best pattern so far, carried from folder to folder. Weight starts at -1 so that a pattern of
// weight 0 can still win over no match.
struct TGlobMatch {
  int32_t Weight = -1;
  size_t Length = 0;
  std::string Type;
};

// One folder's patterns against Name; types in Blocked are skipped, and
// the folder's __NOGLOBS__ types are added to it for the folders after.
void MatchGlobs(const std::string& Folder, const std::string& Name, std::set<std::string>& Blocked,
                TGlobMatch& Best) {
  std::ifstream in(Folder + "/mime/globs2");
  if (!in) return;
  // Kept apart from Blocked until the folder is read: the marker must not hide patterns of the
  // same folder, whether they stand before or after it.
  std::set<std::string> blockedHere;
  std::string line;
  while (ReadLine(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // weight:type:pattern[:flags[:...]]
    const size_t a = line.find(':');
    if (a == std::string::npos) continue;
    const size_t b = line.find(':', a + 1);
    if (b == std::string::npos) continue;
    // In "50:text/x-csrc:*.c" there is no third colon, so c is npos, the pattern runs to the end
    // of the line and no flags are read.
    const size_t c = line.find(':', b + 1);
    const std::string type = line.substr(a + 1, b - a - 1);
    const std::string glob = line.substr(b + 1, c == std::string::npos ? std::string::npos : c - b - 1);
    if (type.empty() || glob.empty() || Blocked.count(type) != 0) continue;
    if (glob == "__NOGLOBS__") {
      blockedHere.insert(type);
      continue;
    }
    char* end = nullptr;
    const long weight = std::strtol(line.c_str(), &end, 10);
    // The number must end exactly at the first colon, so "50x:" is refused. A number too large for
    // long comes back as LONG_MAX and fails the range test.
    if (end != line.c_str() + a || weight < 0 || weight > 100) continue;
    bool caseSensitive = false;
    if (c != std::string::npos) {
      // Only the fourth field holds flags; whatever follows its closing colon is cut off before
      // the split at commas.
      const std::string flagsField = line.substr(c + 1);
      for (const std::string& flag : Split(flagsField.substr(0, flagsField.find(':')), ','))
        if (flag == "cs") caseSensitive = true;
    }
    if (fnmatch(glob.c_str(), Name.c_str(), caseSensitive ? 0 : FNM_CASEFOLD) != 0) continue;
    // At equal weight "*.tar.gz" (8 characters) beats "*.gz" (4). Both comparisons are strict, so
    // on a full tie the earlier find stays, which is what gives the more important folder its
    // precedence.
    const bool better = weight > Best.Weight || (weight == Best.Weight && glob.size() > Best.Length);
    if (better) {
      Best.Weight = static_cast<int32_t>(weight);
      Best.Length = glob.size();
      Best.Type = type;
    }
  }
  Blocked.insert(blockedHere.begin(), blockedHere.end());
}

// The first entry for the type in folder order wins. The result is empty when there is none, and
// MimeIconNames then leaves it out.
std::string GenericIconOf(const std::string& MimeType) {
  for (const std::string& dir : DataDirs()) {
    std::ifstream in(dir + "/mime/generic-icons");
    std::string line;
    while (ReadLine(in, line)) {
      const size_t colon = line.find(':');
      if (colon == std::string::npos || line[0] == '#') continue;
      if (line.compare(0, colon, MimeType) == 0 && colon == MimeType.size()) return Trim(line.substr(colon + 1));
    }
  }
  return std::string();
}

// The folders of a theme that hold icons of Size pixels at scale 1, from
// the first index.theme of the theme among the data folders; without one,
// the usual layout.
std::vector<std::string> ThemeFoldersOfSize(const std::vector<std::string>& Bases, const std::string& Theme,
                                            int32_t Size) {
  const std::string fallbackSize = std::to_string(Size) + "x" + std::to_string(Size);
  for (const std::string& base : Bases) {
    std::ifstream in(base + "/icons/" + Theme + "/index.theme");
    // Only the first index that opens is read; those in later data folders are not merged with it.
    // The icons themselves are still looked for under each base.
    if (!in) continue;
    std::vector<std::string> listed;
    struct TFolderInfo {
      int32_t Size = 0;
      int32_t Scale = 1;
    };
    // In file order, so that a Size or Scale line belongs to the section added last. "Icon Theme"
    // is not added, and its keys are handled in a branch of their own so that they cannot change
    // the section before it.
    std::vector<std::pair<std::string, TFolderInfo>> sections;
    std::string section, line;
    while (ReadLine(in, line)) {
      const std::string text = Trim(line);
      if (text.empty() || text[0] == '#') continue;
      if (text.front() == '[' && text.back() == ']') {
        section = text.substr(1, text.size() - 2);
        if (section != "Icon Theme") sections.emplace_back(section, TFolderInfo());
        continue;
      }
      const size_t eq = text.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = Trim(text.substr(0, eq)), value = Trim(text.substr(eq + 1));
      if (section == "Icon Theme") {
        if (key == "Directories")
          for (const std::string& d : Split(value, ','))
            if (!Trim(d).empty()) listed.push_back(Trim(d));
      } else if (!sections.empty() && (key == "Size" || key == "Scale")) {
        // Text that is not a number reads as 0, and a scale of 0 rules the folder out below.
        const int32_t number = static_cast<int32_t>(std::strtol(value.c_str(), nullptr, 10));
        (key == "Size" ? sections.back().second.Size : sections.back().second.Scale) = number;
      }
    }
    // A folder must be listed in Directories and also have a section of its own with the right
    // size. The result keeps the order of Directories; a section without a Scale line counts as
    // scale 1.
    std::vector<std::string> folders;
    for (const std::string& dir : listed) {
      // Names climbing out of the theme are not folders of it.
      if (dir.find("..") != std::string::npos || dir[0] == '/') continue;
      for (const auto& [name, info] : sections)
        if (name == dir && info.Size == Size && info.Scale == 1) {
          folders.push_back(dir);
          break;
        }
    }
    // Returned even when empty: a theme whose index has no folder of this size does not fall back
    // to the usual layout.
    return folders;
  }
  return {fallbackSize + "/mimetypes", fallbackSize + "/places"};
}

bool FindInTheme(const std::vector<std::string>& Bases, const std::string& Theme,
                 const std::vector<std::string>& Names, int32_t Size, TShellImage& Image, std::string* Path) {
  const std::vector<std::string> folders = ThemeFoldersOfSize(Bases, Theme, Size);
  // Names form the outermost loop, so a preferred name in the last folder wins over a later name
  // in the first.
  for (const std::string& name : Names) {
    // A name becomes part of a path, so one with a slash would lead to some other folder.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") continue;
    for (const std::string& folder : folders)
      for (const std::string& base : Bases) {
        const std::string path = base + "/icons/" + Theme + "/" + folder + "/" + name + ".png";
        if (!IsFile(path)) continue;
        // A picture of another size in the folder is not the icon asked for.
        if (DecodePngFile(path, kMaxIconSide, Image) && Image.Width == Size && Image.Height == Size) {
          if (Path != nullptr) *Path = path;
          return true;
        }
      }
  }
  // The last picture decoded may have been one of the wrong size, so it must not be left for the
  // caller.
  Image = TShellImage();
  return false;
}

// The height is passed as a positive number, which makes the section bottom-up; LoadFileIcon
// relies on that when it copies rows. A 1-bit section gets a black and white colour table, other
// depths none. The caller deletes the bitmap.
gdi::HBITMAP NewSection(int32_t Width, int32_t Height, uint16_t Bits, void*& Pixels) {
  gdi::BITMAPINFOHEADER h;
  h.biWidth = Width;
  h.biHeight = Height;
  h.biBitCount = Bits;
  static const gdi::RGBQUAD kMono[] = {{0, 0, 0, 0}, {255, 255, 255, 0}};
  return gdi::CreateDIBSection(nullptr, h, Bits == 1 ? std::span<const gdi::RGBQUAD>(kMono)
                                                       : std::span<const gdi::RGBQUAD>(),
                               gdi::DIB_RGB_COLORS, &Pixels);
}

}  // namespace

std::vector<std::string> DataDirs() {
  std::vector<std::string> dirs;
  const char* value = std::getenv("XDG_DATA_DIRS");
  if (value != nullptr)
    for (const std::string& d : Split(value, ':'))
      if (!d.empty() && d[0] == '/') dirs.push_back(d);
  // Also reached when the variable is set but has only empty or relative entries.
  if (dirs.empty()) dirs = {"/usr/local/share", "/usr/share"};
  return dirs;
}

std::string MimeTypeOfName(const std::string& Name) {
  const size_t slash = Name.find_last_of('/');
  const std::string base = slash == std::string::npos ? Name : Name.substr(slash + 1);
  TGlobMatch best;
  if (!base.empty()) {
    // Shared by the calls for all folders, which must run in order of importance: each call adds
    // the types that later folders may no longer match.
    std::set<std::string> blocked;
    for (const std::string& dir : DataDirs()) MatchGlobs(dir, base, blocked, best);
  }
  return best.Type.empty() ? "application/octet-stream" : best.Type;
}

std::string MimeTypeOfFile(const std::string& FileName) {
  struct stat st {};
  // stat follows links, so a broken link counts as a missing file.
  if (FileName.empty() || ::stat(FileName.c_str(), &st) != 0) return std::string();
  if (S_ISDIR(st.st_mode)) return "inode/directory";
  if (S_ISCHR(st.st_mode)) return "inode/chardevice";
  if (S_ISBLK(st.st_mode)) return "inode/blockdevice";
  if (S_ISFIFO(st.st_mode)) return "inode/fifo";
  if (S_ISSOCK(st.st_mode)) return "inode/socket";
  std::string name = FileName;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  return MimeTypeOfName(name);
}

std::vector<std::string> MimeIconNames(const std::string& MimeType) {
  std::vector<std::string> names;
  // Skips empty names and repeats. For "application/pdf" the media name is already
  // "application-x-generic", so the final add changes nothing.
  const auto add = [&](std::string Name) {
    if (!Name.empty() && std::find(names.begin(), names.end(), Name) == names.end()) names.push_back(std::move(Name));
  };
  const size_t slash = MimeType.find('/');
  if (slash != std::string::npos) {
    std::string own = MimeType;
    own[slash] = '-';
    add(own);
    add(GenericIconOf(MimeType));
    add(MimeType.substr(0, slash) + "-x-generic");
  }
  add("application-x-generic");
  return names;
}

bool FindThemeIcon(const std::vector<std::string>& Names, int32_t Size, TShellImage& Image, std::string* Path) {
  const std::vector<std::string> bases = DataDirs();
  for (const char* theme : kThemes)
    if (FindInTheme(bases, theme, Names, Size, Image, Path)) return true;
  return false;
}

gdi::HICON LoadFileIcon(const std::string& FileName) {
  const std::string type = MimeTypeOfFile(FileName);
  if (type.empty()) return nullptr;
  TShellImage image;
  if (!FindThemeIcon(MimeIconNames(type), kLargeIconSize, image)) return nullptr;

  const int32_t w = image.Width, h = image.Height;
  void* colourBits = nullptr;
  void* maskBits = nullptr;
  gdi::HBITMAP colour = NewSection(w, h, 32, colourBits);
  gdi::HBITMAP mask = NewSection(w, h, 1, maskBits);
  gdi::HICON icon = nullptr;
  gdi::DIBSECTIONINFO colourInfo, maskInfo;
  // Needs both bitmaps and their row lengths. If anything is missing, icon stays nullptr and
  // control goes straight to the clean-up.
  if (colour != nullptr && mask != nullptr && gdi::GetDIBSectionInfo(colour, colourInfo) &&
      gdi::GetDIBSectionInfo(mask, maskInfo)) {
    // Sections are stored bottom row first.
    for (int32_t y = 0; y < h; ++y) {
      const uint8_t* src = image.Row(y);
      // With h = 32, picture row 0 goes to section row 31. The step is the section's own
      // RowLength, which need not equal the bytes the pixels take.
      auto* c = static_cast<uint8_t*>(colourBits) + (h - 1 - y) * colourInfo.RowLength;
      auto* m = static_cast<uint8_t*>(maskBits) + (h - 1 - y) * maskInfo.RowLength;
      std::memcpy(c, src, static_cast<size_t>(w) * 4);
      // The leftmost pixel is the highest bit: x = 10 sets 0x20 in byte 1.
      for (int32_t x = 0; x < w; ++x)
        if (src[x * 4 + 3] == 0) m[x >> 3] = static_cast<uint8_t>(m[x >> 3] | (0x80 >> (x & 7)));
    }
    gdi::ICONINFO info;
    info.fIcon = true;
    info.hbmColor = colour;
    info.hbmMask = mask;
    icon = gdi::CreateIconIndirect(info);
  }
  // Runs whether or not an icon was made; either handle may be null if its section could not be
  // created.
  if (colour != nullptr) gdi::DeleteObject(colour);
  if (mask != nullptr) gdi::DeleteObject(mask);
  return icon;
}

}  // namespace shell
