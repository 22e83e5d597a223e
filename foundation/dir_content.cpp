/*
 * Walks a folder through one open search. The constructor fetches the first match, each GetItem
 * call moves forward to the next entry that passes its filter and fills the public fields from it,
 * and the destructor closes the search. Nothing rewinds, so a second pass needs a new object, as
 * PopulateStrings makes for itself.
 */
#include "foundation/dir_content.h"

#include <climits>
#include <cstdlib>
#include <memory>

#include "foundation/files.h"

namespace bl {

namespace {

bool Accepted(const vcl::TSearchRec& F, bool GetFiles, bool GetHidden, bool GetDirs) {
  if (F.Name == "." || F.Name == "..") return false;
  const bool folder = (F.Attr & vcl::faDirectory) != 0;
  // Tests the attribute the search reported. GetItem looks up a link's target only after this
  // filter, so that lookup changes IsFolder but not which entries pass.
  if (folder ? !GetDirs : !GetFiles) return false;
  return GetHidden || (F.Attr & (vcl::faHidden | vcl::faSysFile)) == 0;
}

// The folder attribute of what a link finally points to; False for a
// broken link.
bool LinkTargetIsFolder(const std::string& Link) {
  // With a null buffer realpath allocates its result by malloc, hence std::free; a broken link
  // gives null.
  std::unique_ptr<char, decltype(&std::free)> target(::realpath(Link.c_str(), nullptr), &std::free);
  return target != nullptr && IsDirectoryByFindFirst(target.get()) != 0;
}

// Path's folder part ("/" included) in front of Name; Name alone when Path
// names no folder.
std::string InFolderOf(const std::string& Path, const std::string& Name) {
  return vcl::ExtractFilePath(Path) + Name;
}

}  // namespace

TBLDirContent::TBLDirContent(const std::string& Pattern, bool CheckDirLinks)
    : Directory(Pattern), CheckLinks(CheckDirLinks) {
  // Every entry is asked for; GetItem filters by its own arguments.
  fHandleValid = vcl::FindFirst(Pattern, vcl::faAnyFile, fFindData) == 0;
}

TBLDirContent::~TBLDirContent() {
  if (fHandleValid) vcl::FindClose(fFindData);
}

bool TBLDirContent::GetItem(std::string& FileName, bool GetFiles, bool GetHidden, bool GetDirs) {
  FileName.clear();
  FileSizeBytes = 0;
  CreateDate = 0;
  EditDate = 0;
  AccessDate = 0;
  if (!fHandleValid) return false;
  bool found = true;
  do {
    // The constructor's FindFirst already holds the first match, so the first call must test that
    // one before stepping on.
    if (FirstGot) found = vcl::FindNext(fFindData) == 0;
    FirstGot = true;
  } while (found && !Accepted(fFindData, GetFiles, GetHidden, GetDirs));
  if (!found) return false;

  FileName = fFindData.Name;
  IsFolder = (fFindData.Attr & vcl::faDirectory) != 0;
  IsHiddenFile = (fFindData.Attr & (vcl::faHidden | vcl::faSysFile)) != 0;
  FileSizeBytes = fFindData.Size;
  EditDate = FileTimeToDateTime(UnixTimeToFileTime(fFindData.TimeSeconds, fFindData.TimeNanoseconds));
  CreateDate = FileTimeToDateTime(UnixTimeToFileTime(fFindData.CreateSeconds, 0));
  AccessDate = FileTimeToDateTime(UnixTimeToFileTime(fFindData.AccessSeconds, 0));
  if (CheckLinks && (fFindData.Attr & vcl::faSymLink) != 0)
    IsFolder = LinkTargetIsFolder(InFolderOf(Directory, FileName));
  return true;
}

void TBLDirContent::PopulateStrings(const std::string& Path, vcl::TStringList& Strings, bool IncludePath,
                                    bool GetHidden, bool GetDirs, bool GetFiles) {
  Strings.Clear();
  TBLDirContent content(Path, false);
  std::string name;
  while (content.GetItem(name, GetFiles, GetHidden, GetDirs)) Strings.Add(IncludePath ? InFolderOf(Path, name) : name);
}

}  // namespace bl
