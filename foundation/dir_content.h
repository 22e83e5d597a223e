// Filtered folder listing: each entry's name with its size, times and
// folder and hidden flags. The multi-image container lists the images of a
// folder through it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/rtl/datetime.h"
#include "platform/rtl/files.h"
#include "platform/rtl/lists.h"

namespace bl {

class TBLDirContent {
public:
  // Pattern: a folder and a name mask, e.g. "/photos/*.jpg". With
  // CheckDirLinks, a symbolic link (the shortcut of this system) is a folder
  // when its target is one; ".lnk" files are plain files here.
  TBLDirContent(const std::string& Pattern, bool CheckDirLinks);
  TBLDirContent(const TBLDirContent&) = delete;
  TBLDirContent& operator=(const TBLDirContent&) = delete;
  ~TBLDirContent();

  // The next accepted entry: never "." or "..", folders only with GetDirs,
  // other entries only with GetFiles, hidden or system entries only with
  // GetHidden. False when there is none left (or the folder cannot be
  // listed); FileName and the fields below are then not meaningful.
  bool GetItem(std::string& FileName, bool GetFiles, bool GetHidden, bool GetDirs);

  // Clears Strings and adds the name of each accepted entry of Path (a
  // pattern as above), with Path's folder in front when IncludePath is set.
  static void PopulateStrings(const std::string& Path, vcl::TStringList& Strings, bool IncludePath, bool GetHidden,
                              bool GetDirs, bool GetFiles);

  bool FirstGot = false;
  bool IsFolder = false;
  bool IsHiddenFile = false;
  int64_t FileSizeBytes = 0;
  vcl::TDateTime CreateDate = 0;
  vcl::TDateTime EditDate = 0;
  vcl::TDateTime AccessDate = 0;
  std::string Directory;
  bool CheckLinks = false;

private:
  vcl::TSearchRec fFindData;
  bool fHandleValid = false;
};

}  // namespace bl
