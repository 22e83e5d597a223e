// libcurl and libarchive are opened on first use. A library that is missing,
// or that lacks a function we call, must give a failure that says which,
// never a half-filled table.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/archive/archive_api.h"
#include "platform/net/curl_api.h"

namespace {

// Loads Library into a table that held a whole load before; counts the
// members filled and not.
using Loader = std::function<bool(const char* Library, std::string& Error, int& Filled, int& Empty)>;

bool LoadCurl(const char* Library, std::string& Error, int& Filled, int& Empty) {
  net::TCurlApi api;
  std::string first;
  if (!net::LoadCurlApi(net::kCurlLibrary, api, first)) ADD_FAILURE() << first;
  const bool ok = net::LoadCurlApi(Library, api, Error);
  Filled = Empty = 0;
#define BL_CHECK(Name) ++(api.Name != nullptr ? Filled : Empty);
  BL_CURL_FUNCTIONS(BL_CHECK)
#undef BL_CHECK
  return ok;
}

bool LoadArchive(const char* Library, std::string& Error, int& Filled, int& Empty) {
  arc::TArchiveApi api;
  std::string first;
  if (!arc::LoadArchiveApi(arc::kArchiveLibrary, api, first)) ADD_FAILURE() << first;
  const bool ok = arc::LoadArchiveApi(Library, api, Error);
  Filled = Empty = 0;
#define BL_CHECK(Name) ++(api.Name != nullptr ? Filled : Empty);
  BL_ARCHIVE_FUNCTIONS(BL_CHECK)
#undef BL_CHECK
  return ok;
}

TEST(LazyLibrariesTest, LoadsWholeOrFailsSayingWhy) {
  struct Case {
    const char* What;
    Loader Load;
    const char* Library;
    bool Ok;
    std::string Error;
  };
  const Case cases[] = {
      {"curl", LoadCurl, net::kCurlLibrary, true, ""},
      {"curl, no such library", LoadCurl, "libtolvane_absent.so.0", false, "libtolvane_absent.so.0 could not be loaded"},
      // zlib loads, but has none of the functions.
      {"curl, wrong library", LoadCurl, "libz.so.1", false, "libz.so.1 lacks curl_global_init"},
      {"archive", LoadArchive, arc::kArchiveLibrary, true, ""},
      {"archive, no such library", LoadArchive, "libtolvane_absent.so.0", false,
       "libtolvane_absent.so.0 could not be loaded"},
      {"archive, wrong library", LoadArchive, "libz.so.1", false, "libz.so.1 lacks archive_read_new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    std::string error = "stale";
    int filled = -1;
    int empty = -1;
    EXPECT_EQ(c.Load(c.Library, error, filled, empty), c.Ok);
    EXPECT_EQ(error, c.Error);
    // All or nothing: a failed load leaves no function to be called by mistake.
    EXPECT_GT(c.Ok ? filled : empty, 0);
    EXPECT_EQ(c.Ok ? empty : filled, 0);
  }
}

TEST(LazyLibrariesTest, ProcessTablesLoadOnce) {
  std::string error;
  const net::TCurlApi* curl = net::CurlApi(&error);
  ASSERT_NE(curl, nullptr) << error;
  EXPECT_EQ(net::CurlApi(), curl);
  const arc::TArchiveApi* archive = arc::ArchiveApi(&error);
  ASSERT_NE(archive, nullptr) << error;
  EXPECT_EQ(arc::ArchiveApi(), archive);
}

}  // namespace
