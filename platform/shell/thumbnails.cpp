#include "platform/shell/thumbnails.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/graphics/graphics.h"

namespace shell {

namespace {

// The largest thumbnail folder holds pictures of up to 1024 pixels a side;
// a larger PNG in the cache is not a thumbnail.
constexpr int32_t kMaxThumbnailSide = 1024;

// Bytes a file URI keeps as they are: the unreserved marks and the
// characters allowed in a path segment, as the desktop's file managers
// write their URIs.
bool KeepsInUri(unsigned char C) {
  if ((C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9')) return true;
  return std::strchr("-_.!~*'()/:@&=+$,", C) != nullptr && C != '\0';
}

std::string Md5Hex(const std::string& Text) {
  using namespace crypto;
  std::string hex;
  HCRYPTPROV prov = nullptr;
  if (!CryptAcquireContext(prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return hex;
  HCRYPTHASH hash = nullptr;
  if (CryptCreateHash(prov, CALG_MD5, 0, 0, hash)) {
    uint8_t digest[16];
    uint32_t length = sizeof digest;
    if (CryptHashData(hash, Text.data(), Text.size(), 0) && CryptGetHashParam(hash, HP_HASHVAL, digest, length, 0) &&
        length == sizeof digest) {
      static const char kDigits[] = "0123456789abcdef";
      for (uint8_t b : digest) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
      }
    }
    CryptDestroyHash(hash);
  }
  CryptReleaseContext(prov, 0);
  return hex;
}

std::string UriOfAbsolutePath(const std::string& Path) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : Path) {
    if (KeepsInUri(c)) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kDigits[c >> 4];
      uri += kDigits[c & 15];
    }
  }
  return uri;
}

std::string AbsoluteLexicalPath(const std::string& FileName) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(FileName, ec);
  if (ec) return std::string();
  std::string text = p.lexically_normal().string();
  // "/a/b/" names the same thing as "/a/b".
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Thumb::MTime holds whole seconds in decimal.
bool ParseSeconds(const std::string& Text, long long& Value) {
  if (Text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  Value = std::strtoll(Text.c_str(), &end, 10);
  return errno == 0 && end != nullptr && *end == '\0' && end != Text.c_str();
}

struct TExpected {
  std::string Uri;
  long long MTime = 0;
};

bool MatchesFile(const TPngTexts& Texts, const TExpected& Expected) {
  const auto uri = Texts.find("Thumb::URI");
  const auto mtime = Texts.find("Thumb::MTime");
  long long seconds = 0;
  return uri != Texts.end() && mtime != Texts.end() && uri->second == Expected.Uri &&
         ParseSeconds(mtime->second, seconds) && seconds == Expected.MTime;
}

// The folders to look in for a request of Side pixels: those that cover
// it, smallest first, then the smaller ones, largest first.
std::vector<const TThumbnailFolder*> FolderOrder(int32_t Side) {
  std::vector<const TThumbnailFolder*> order;
  for (const TThumbnailFolder& f : kThumbnailFolders)
    if (f.Size >= Side) order.push_back(&f);
  for (auto it = std::rbegin(kThumbnailFolders); it != std::rend(kThumbnailFolders); ++it)
    if (it->Size < Side) order.push_back(&*it);
  return order;
}

bool FindThumbnail(const std::string& Root, const TExpected& Expected, int32_t Side, TShellImage& Image) {
  const std::string name = ThumbnailFileName(Expected.Uri);
  if (name.empty()) return false;
  for (const TThumbnailFolder* folder : FolderOrder(Side)) {
    const std::string path = Root + "/" + folder->Name + "/" + name;
    TPngTexts texts;
    // Texts ahead of the pixels spare decoding a stale thumbnail; texts
    // after them are checked once the file is read.
    const auto early = [&](const TPngTexts& T) {
      const bool both = T.count("Thumb::URI") != 0 && T.count("Thumb::MTime") != 0;
      return !both || MatchesFile(T, Expected);
    };
    if (DecodePngFile(path, kMaxThumbnailSide, Image, &texts, early) && MatchesFile(texts, Expected)) return true;
  }
  Image = TShellImage();
  return false;
}

}  // namespace

std::string ThumbnailCacheFolder() {
  // Relative values of the base-directory variables are to be ignored.
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache != nullptr && cache[0] == '/') return std::string(cache) + "/thumbnails";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.cache/thumbnails";
  return std::string();
}

std::string FileUri(const std::string& FileName) {
  if (FileName.empty()) return std::string();
  const std::string path = AbsoluteLexicalPath(FileName);
  return path.empty() ? std::string() : UriOfAbsolutePath(path);
}

std::string ThumbnailFileName(const std::string& Uri) {
  const std::string hex = Md5Hex(Uri);
  return hex.empty() ? hex : hex + ".png";
}

bool LoadCachedThumbnail(const std::string& FileName, int32_t Width, int32_t Height, TShellImage& Image) {
  Image = TShellImage();
  const std::string root = ThumbnailCacheFolder();
  if (root.empty() || FileName.empty()) return false;
  struct stat st {};
  if (::stat(FileName.c_str(), &st) != 0) return false;

  TExpected expected;
  expected.MTime = static_cast<long long>(st.st_mtime);
  expected.Uri = FileUri(FileName);
  if (expected.Uri.empty()) return false;
  const int32_t side = std::max(Width, Height);
  bool found = FindThumbnail(root, expected, side, Image);
  if (!found) {
    // A file reached through a link may have been thumbnailed by its
    // target's name.
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::canonical(FileName, ec);
    if (!ec) {
      const std::string uri = UriOfAbsolutePath(target.string());
      if (uri != expected.Uri) {
        expected.Uri = uri;
        found = FindThumbnail(root, expected, side, Image);
      }
    }
  }
  if (!found) return false;
  int32_t w = 0, h = 0;
  FitSize(Image.Width, Image.Height, Width, Height, w, h);
  if (w != Image.Width || h != Image.Height) Image = ShrinkImage(Image, w, h);
  return true;
}

bool LoadCachedThumbnail(const std::string& FileName, int32_t Width, int32_t Height, vcl::TBitmap& Bitmap) {
  TShellImage image;
  if (!LoadCachedThumbnail(FileName, Width, Height, image)) return false;
  CopyToBitmap(image, Bitmap);
  return true;
}

void CopyToBitmap(const TShellImage& Image, vcl::TBitmap& Bitmap) {
  Bitmap.SetPixelFormat(vcl::pf32bit);
  Bitmap.SetSize(Image.Width, Image.Height);
  for (int32_t y = 0; y < Image.Height; ++y)
    std::memcpy(Bitmap.ScanLine(y), Image.Row(y), static_cast<size_t>(Image.Width) * 4);
}

}  // namespace shell
