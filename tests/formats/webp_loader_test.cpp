/*
 * Checks the run-time loading of libwebp: finding the file, resolving its entry points, reporting
 * through the log and the global settings, and unloading. The tests set or pass a library name,
 * trigger a load through the settings or the loader functions, then compare the loaded flag, the
 * path, the active plug-ins and the log. They all act on state shared by the whole process, so the
 * order of the calls inside a test matters. A second, direct dlopen finds the system's copy, so
 * that expectations do not rest on the loader being tested.
 */
#include "formats/codecs/webp_library.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "foundation/imaging_engines.h"
#include "tests/support/exceptions.h"
#include "tests/support/webp_fixtures.h"

namespace {

using namespace bl;
using testsupport::MessageOf;

// The text names the bare file name even when a full path was configured, as the test with the
// nonexistent path shows.
const char* const kMissingMessage = "A library file (libwebp.so.7) required for WebP support was not found";
const char* const kNotLoadedMessage = "libwebp.so.7 not loaded!";

// Only text ended by CR LF counts as a line; a tail without it is dropped. An expected count of
// four therefore also shows that the fourth line is terminated.
std::vector<std::string> LogLines(const std::string& Log) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = Log.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(Log.substr(start, end - start));
  return lines;
}

// Empty text is refused explicitly, because find_first_not_of finds nothing in it and would let it
// pass as a number.
bool AllDigits(const std::string& Text) {
  return !Text.empty() && Text.find_first_not_of("0123456789") == std::string::npos;
}

// The file the system's search finds for libwebp.so.7, found without the
// loader under test.
std::string SystemWebPFile() {
  void* handle = dlopen("libwebp.so.7", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return "";
  link_map* map = nullptr;
  std::string path;
  char resolved[PATH_MAX];
  // The link map gives the name the library was loaded under; realpath resolves symbolic links, so
  // links to the result point at the real file. The path is copied before dlclose, since the map
  // belongs to the handle.
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && realpath(map->l_name, resolved) != nullptr)
    path = resolved;
  dlclose(handle);
  return path;
}

// Adds temporary paths to the shared fixture. The base class is torn down first, so files a test
// loaded from still exist while it runs.
class WebPLoader : public testsupport::WebPLibraryTest {
protected:
  void TearDown() override {
    testsupport::WebPLibraryTest::TearDown();
    for (const std::string& path : cleanup) std::filesystem::remove_all(path);
  }

  std::string MakeTempFolder() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable, null-terminated
    // copy of the pattern.
    std::string pattern = std::filesystem::temp_directory_path().string() + "/webp-loader-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    char* made = mkdtemp(buffer.data());
    EXPECT_NE(made, nullptr);
    cleanup.push_back(made != nullptr ? made : "");
    return made != nullptr ? made : "";
  }

  // Files or folders to delete after the test. For a symbolic link remove_all deletes the link and
  // not its target, so the system's library stays.
  std::vector<std::string> cleanup;
};

TEST_F(WebPLoader, AvailableWhereLibwebp7IsInstalled) {
  ASSERT_FALSE(SystemWebPFile().empty()) << "libwebp7 is not installed";
  EXPECT_TRUE(G().PlugInAvailable({blpiWebP}, false));
  EXPECT_TRUE(WebPLibraryLoaded());
  EXPECT_TRUE(G().ActivePlugIns().Contains(blpiWebP));
  EXPECT_EQ(G().ActiveWebPEngine(true), blenDLL);
  EXPECT_EQ(G().ActiveWebPEngine(false), blenDLL);

  std::vector<std::string> lines = LogLines(G().DLLLoadingLog());
  ASSERT_EQ(lines.size(), 4u) << G().DLLLoadingLog();
  EXPECT_EQ(lines[0], "BLWEBP INITIALIZATION...");
  EXPECT_EQ(lines[1].rfind("libwebp.so.7: ", 0), 0u);
  // The prefix "libwebp.so.7: " is 14 characters long, so the number starts at index 14. A failed
  // load logs 0 there, which is why 0 is refused.
  EXPECT_TRUE(AllDigits(lines[1].substr(14)) && lines[1].substr(14) != "0") << lines[1];
  EXPECT_EQ(lines[2].rfind("BLWebP Version: 7.", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3], "BLWebP Create: ok");

  // "major.minor.revision" of the decoder, and the status line shows it.
  std::string version = WebPDecoderVersionText();
  // Two different dots are required, and the digit check on the middle part rules out a third. For
  // "1.2.3" the dots are at 1 and 3, and the middle is one character from index 2.
  size_t dot1 = version.find('.'), dot2 = version.rfind('.');
  ASSERT_TRUE(dot1 != std::string::npos && dot2 > dot1) << version;
  EXPECT_TRUE(AllDigits(version.substr(0, dot1)) && AllDigits(version.substr(dot1 + 1, dot2 - dot1 - 1)) &&
              AllDigits(version.substr(dot2 + 1)))
      << version;
  EXPECT_GE(std::stoi(version), 1);
  EXPECT_EQ(G().GetDebugStr(5), "WebP DLL: v" + version);
}

// The resolved entry points are the library's and take the arguments as
// declared: a lossless round trip through the encoder and decoder.
TEST_F(WebPLoader, EntryPointsEncodeAndDecode) {
  ASSERT_TRUE(WebPAvailable(false, true));
  const TWebPEntryPoints& webp = WebPEntryPoints();
  const int32_t w = 3, h = 2;
  std::vector<uint8_t> bgra;
  // Pixel 4 becomes {40, 196, 29, 128}, the one translucent pixel. None has alpha 0, whose colour
  // a lossless encoder may drop, so the round trip can be compared byte for byte.
  for (int i = 0; i < w * h; ++i)
    bgra.insert(bgra.end(), {uint8_t(10 * i), uint8_t(200 - i), uint8_t(7 * i + 1), uint8_t(i == 4 ? 128 : 255)});
  uint8_t* encoded = nullptr;
  size_t size = webp.WebPEncodeLosslessBGRA(bgra.data(), w, h, w * 4, &encoded);
  ASSERT_GT(size, 0u);
  ASSERT_NE(encoded, nullptr);

  int32_t width = 0, height = 0;
  EXPECT_NE(webp.WebPGetInfo(encoded, size, &width, &height), 0);
  EXPECT_EQ(width, w);
  EXPECT_EQ(height, h);
  uint8_t* decoded = webp.WebPDecodeBGRA(encoded, size, &width, &height);
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(decoded, decoded + bgra.size()), bgra);
  EXPECT_EQ(webp.WebPGetInfo(encoded, 10, &width, &height), 0);  // a truncated header
  // Both buffers were allocated by the library and must go back through its own WebPFree.
  webp.WebPFree(decoded);
  webp.WebPFree(encoded);

  // The lossy and 24-bit encoders answer too.
  std::vector<uint8_t> bgr(static_cast<size_t>(w * h * 3), 90);
  // The two lossy encoders share one signature, so the pointer itself selects the buffer and the
  // stride: 9 bytes a row for BGR, 12 for BGRA.
  for (auto encode : {webp.WebPEncodeBGR, webp.WebPEncodeBGRA}) {
    encoded = nullptr;
    const std::vector<uint8_t>& pixels = encode == webp.WebPEncodeBGR ? bgr : bgra;
    int32_t stride = encode == webp.WebPEncodeBGR ? w * 3 : w * 4;
    size = encode(pixels.data(), w, h, stride, 75.0f, &encoded);
    EXPECT_GT(size, 0u);
    webp.WebPFree(encoded);
  }
  encoded = nullptr;
  size = webp.WebPEncodeLosslessBGR(bgr.data(), w, h, w * 3, &encoded);
  EXPECT_GT(size, 0u);
  webp.WebPFree(encoded);
}

// A file that cannot be opened gives a quiet False or an exception, depending on the raise
// argument.
TEST_F(WebPLoader, HiddenLibraryIsUnavailableAndRaisesWhenAsked) {
  SetWebPLibraryFileName("/nonexistent/libwebp.so.7");
  EXPECT_FALSE(G().PlugInAvailable({blpiWebP}, false));
  EXPECT_FALSE(WebPLibraryLoaded());
  EXPECT_FALSE(G().ActivePlugIns().Contains(blpiWebP));
  EXPECT_EQ(G().ActiveWebPEngine(false), blenNone);
  // With true the query falls back to another engine; with false it admits that there is none.
  EXPECT_EQ(G().ActiveWebPEngine(true), blenWIC);
  // A failed open ends the log after three lines, with no version or create line.
  EXPECT_EQ(G().DLLLoadingLog(),
            "BLWEBP INITIALIZATION...\r\n"
            "/nonexistent/libwebp.so.7: 0\r\n"
            "BLWebP: Unable to load: /nonexistent/libwebp.so.7\r\n");

  EXPECT_EQ(MessageOf([&] { G().PlugInAvailable({blpiWebP}, true); }), kMissingMessage);
  EXPECT_EQ(MessageOf([] { WebPAvailable(true, true); }), kMissingMessage);
  EXPECT_EQ(MessageOf([] { LoadWebPLibrary("", true); }), kMissingMessage);
  EXPECT_FALSE(WebPAvailable(true, false));
}

// The reference is taken once and used before loading, while loaded and after unloading, so the
// table has to be updated in place.
TEST_F(WebPLoader, EveryEntryPointRaisesUntilLoaded) {
  const TWebPEntryPoints& webp = WebPEntryPoints();
  uint8_t byte = 0;
  uint8_t* out = nullptr;
  int32_t w = 0, h = 0;
  const std::function<void()> calls[] = {
      [&] { webp.WebPGetDecoderVersion(); },
      [&] { webp.WebPGetInfo(&byte, 1, &w, &h); },
      [&] { webp.WebPDecodeBGRA(&byte, 1, &w, &h); },
      [&] { webp.WebPEncodeBGR(&byte, 1, 1, 3, 80.0f, &out); },
      [&] { webp.WebPEncodeBGRA(&byte, 1, 1, 4, 80.0f, &out); },
      [&] { webp.WebPEncodeLosslessBGR(&byte, 1, 1, 3, &out); },
      [&] { webp.WebPEncodeLosslessBGRA(&byte, 1, 1, 4, &out); },
      [&] { webp.WebPFree(&byte); },
  };
  // The index is printed on failure to tell which of the calls answered differently.
  for (size_t i = 0; i < std::size(calls); ++i) EXPECT_EQ(MessageOf(calls[i]), kNotLoadedMessage) << i;
  EXPECT_EQ(MessageOf([] { WebPDecoderVersionText(); }), kNotLoadedMessage);

  // Loaded, then unloaded: the stubs are back and the plug-in is gone.
  ASSERT_TRUE(LoadWebPLibrary("", false));
  EXPECT_NE(webp.WebPGetDecoderVersion(), 0);
  UnloadWebPLibrary();
  EXPECT_FALSE(G().ActivePlugIns().Contains(blpiWebP));
  for (size_t i = 0; i < std::size(calls); ++i) EXPECT_EQ(MessageOf(calls[i]), kNotLoadedMessage) << i;
  EXPECT_EQ(WebPLibraryPath(), "");
}

// zlib opens but lacks the WebP functions, so the attempt gets past the open and fails while
// resolving. The log then has four lines ending in FAILED, and the stubs name the configured file.
TEST_F(WebPLoader, LibraryWithoutTheExportsIsUnloadedAgain) {
  SetWebPLibraryFileName("libz.so.1");
  EXPECT_FALSE(LoadWebPLibrary("", false));
  EXPECT_FALSE(WebPLibraryLoaded());
  EXPECT_FALSE(G().ActivePlugIns().Contains(blpiWebP));
  std::vector<std::string> lines = LogLines(G().DLLLoadingLog());
  ASSERT_EQ(lines.size(), 4u) << G().DLLLoadingLog();
  EXPECT_EQ(lines[1].rfind("libz.so.1: ", 0), 0u);
  EXPECT_EQ(lines[2].rfind("BLWebP Version: ", 0), 0u);
  EXPECT_EQ(lines[3], "BLWebP Create: FAILED");
  EXPECT_EQ(MessageOf([] { WebPEntryPoints().WebPFree(nullptr); }), "libz.so.1 not loaded!");
  EXPECT_EQ(MessageOf([] { LoadWebPLibrary("", true); }),
            "A library file (libz.so.1) required for WebP support was not found");
}

// A folder gets the library's file name appended; a shared-library file
// name is loaded as it is.
TEST_F(WebPLoader, FolderOrFileToLoadFrom) {
  std::string system = SystemWebPFile();
  ASSERT_FALSE(system.empty());
  std::string folder = MakeTempFolder();
  std::filesystem::create_symlink(system, folder + "/libwebp.so.7");
  std::filesystem::create_symlink(system, folder + "/webp-copy.so");

  // The second argument forces a reload: with false a loaded library stays, with true the new path
  // replaces it. Two links to one file tell the cases apart, because the reported path keeps the
  // link's name.
  InitWebPLibrary(folder, false);
  EXPECT_EQ(WebPLibraryPath(), folder + "/libwebp.so.7");
  InitWebPLibrary(folder + "/webp-copy.so", false);  // loaded already: kept
  EXPECT_EQ(WebPLibraryPath(), folder + "/libwebp.so.7");
  InitWebPLibrary(folder + "/webp-copy.so", true);
  EXPECT_EQ(WebPLibraryPath(), folder + "/webp-copy.so");
  EXPECT_TRUE(G().ActivePlugIns().Contains(blpiWebP));

  // Fresh settings find the library already loaded and count it.
  FreeGlobalSettings();
  CreateGlobalSettings();
  EXPECT_TRUE(G().PlugInAvailable({blpiWebP}, false));
}

// With LookInProgramFolder, a copy next to the program is loaded before the
// system's search is asked; a name only there proves which one was taken.
TEST_F(WebPLoader, ProgramFolderComesFirst) {
  std::string system = SystemWebPFile();
  ASSERT_FALSE(system.empty());
  std::string programFolder = PlugInSearchFolder(true);
  ASSERT_FALSE(programFolder.empty());
  // The process id keeps test runs at the same time from colliding in the shared program folder.
  std::string name = "libwebp-loader-test-" + std::to_string(getpid()) + ".so.7";
  // The name is appended directly, so the folder has to end with a separator.
  std::filesystem::create_symlink(system, programFolder + name);
  cleanup.push_back(programFolder + name);
  SetWebPLibraryFileName(name);

  // This check comes before the successful load, while no library is loaded that could answer for
  // it.
  EXPECT_FALSE(WebPAvailable(false, false));  // the default search does not know the name
  EXPECT_TRUE(WebPAvailable(true, false));
  EXPECT_EQ(WebPLibraryPath(), programFolder + name);
}

}  // namespace
