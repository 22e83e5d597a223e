// A private desktop for the thumbnailer tests: $XDG_DATA_HOME,
// $XDG_DATA_DIRS, $XDG_CACHE_HOME and $TMPDIR point into a scratch folder.
// It sees the system's MIME database plus a type of its own
// ("application/x-tolvane-test" for "*.tolvtest"), and the system's
// thumbnailers only when asked; entries and shell scripts for them are
// written by the test.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/desktop_fixtures.h"
#include "tests/support/scratch_folder.h"

namespace testsupport {

inline constexpr char kTestMimeType[] = "application/x-tolvane-test";

class PrivateDesktop {
public:
  explicit PrivateDesktop(const ScratchFolder& Scratch, bool SystemThumbnailers = false)
      : fScratch(Scratch),
        fHome(Make("home")),
        fOwnData(Make("data")),
        fMimeData(Make("mime-data")),
        fCache(Make("cache")),
        fTemp(Make("tmp")),
        fDataHome("XDG_DATA_HOME", fHome.c_str()),
        fDataDirs("XDG_DATA_DIRS", DataDirs(SystemThumbnailers).c_str()),
        fCacheHome("XDG_CACHE_HOME", fCache.c_str()),
        fTmpDir("TMPDIR", fTemp.c_str()) {
    std::filesystem::create_directories(fOwnData + "/mime");
    std::filesystem::create_directories(HomeThumbnailers());
    std::filesystem::create_directories(DataThumbnailers());
    Scratch.Write("data/mime/globs2", Bytes("60:application/x-tolvane-test:*.tolvtest\n"));
    // The system's MIME database without the system's thumbnailers.
    std::error_code ec;
    std::filesystem::create_directory_symlink("/usr/share/mime", fMimeData + "/mime", ec);
    EXPECT_FALSE(ec) << ec.message();
  }

  std::string HomeThumbnailers() const { return fHome + "/thumbnailers"; }
  std::string DataThumbnailers() const { return fOwnData + "/thumbnailers"; }
  std::string CacheFolder() const { return fCache; }
  std::string TempFolder() const { return fTemp; }

  // Writes Folder/Name with the entry's keys; empty ones are left out.
  void Entry(const std::string& Folder, const std::string& Name, const std::string& MimeTypes,
             const std::string& Exec, const std::string& TryExec = "") const {
    std::string text = "[Thumbnailer Entry]\n";
    if (!TryExec.empty()) text += "TryExec=" + TryExec + "\n";
    if (!Exec.empty()) text += "Exec=" + Exec + "\n";
    if (!MimeTypes.empty()) text += "MimeType=" + MimeTypes + "\n";
    WriteFile(Folder + "/" + Name, text);
  }

  // An executable shell script in the scratch folder; its path.
  std::string Script(const std::string& Name, const std::string& Body) const {
    const std::string path = fScratch / ("bin/" + Name);
    std::filesystem::create_directories(fScratch / "bin");
    WriteFile(path, "#!/bin/sh\n" + Body);
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    return path;
  }

  // The names left in the temporary folder.
  std::vector<std::string> TempLeftovers() const { return Names(fTemp); }
  std::vector<std::string> CacheContents() const { return Names(fCache); }

  static std::vector<uint8_t> Bytes(const std::string& Text) { return std::vector<uint8_t>(Text.begin(), Text.end()); }

private:
  std::string Make(const std::string& Name) const {
    std::filesystem::create_directories(fScratch / Name);
    return fScratch / Name;
  }
  std::string DataDirs(bool SystemThumbnailers) const {
    return fOwnData + ":" + (SystemThumbnailers ? std::string("/usr/local/share:/usr/share") : fMimeData);
  }
  static void WriteFile(const std::string& Path, const std::string& Text) {
    std::filesystem::create_directories(std::filesystem::path(Path).parent_path());
    FILE* f = std::fopen(Path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << Path;
    std::fwrite(Text.data(), 1, Text.size(), f);
    std::fclose(f);
  }
  static std::vector<std::string> Names(const std::string& Folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(Folder, ec))
      names.push_back(e.path().string());
    return names;
  }

  const ScratchFolder& fScratch;
  std::string fHome, fOwnData, fMimeData, fCache, fTemp;
  EnvGuard fDataHome, fDataDirs, fCacheHome, fTmpDir;
};

}  // namespace testsupport
