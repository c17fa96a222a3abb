// Entry paths of folder archives, checked the same way on every platform.
#ifndef QZIP_ENTRY_H_
#define QZIP_ENTRY_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "qio/error.h"

namespace qzip {

// Limits of every reader of folder archives, so that no archive makes one
// hold or do more: a file path or a folder path is at most kPathLimit bytes,
// the folder list at most kFolderListLimit bytes and kFolderLimit folders.
// Files are held to the chunk limit of containers (qsc::kChunkLimit).
inline constexpr int64_t kPathLimit = 4096;
inline constexpr int64_t kFolderListLimit = int64_t{16} << 20;
inline constexpr int64_t kFolderLimit = 100000;

// Refuses a folder list of `length` bytes above kFolderListLimit, before it is
// read ("folder list too long : N bytes").
qio::Error CheckFolderListLength(int64_t length);
// Refuses a file path of `length` bytes above kPathLimit, before it is read
// ("invalid path : N bytes long").
qio::Error CheckPathLength(int64_t length);

// Refuses ("invalid path : <path>", the path cut short by qio::Cut) an entry that could land
// outside the target folder on any platform: a path that starts at a root ("/x", "\x",
// "//host"), a drive prefix ("C:", "C:/x"), ".." parts that climb above the
// start, a part of only dots and blanks other than "." and ".." (some
// platforms trim those to another meaning), and a NUL byte, which would cut
// the path short.
qio::Error CheckEntry(std::string_view path);

// The entry with "\" turned into "/", so that it names the same place on
// every platform.
std::string EntryPath(std::string_view path);

// Empties `target` ("./temp570/" when empty, "\\" counting as "/") and
// creates it as one folder level; gives its path with one trailing "/".
qio::Result<std::string> PrepareTarget(std::string_view target);

// Creates under `target` (ending in "/") the folders of a folder list, in
// its order, each as one level. The whole list is checked first: an entry that
// Unzip refuses, one longer than kPathLimit or more than kFolderLimit entries
// refuse it before any folder is made.
qio::Error MakeFolders(const std::string& target, const std::string& folder_list);

}  // namespace qzip

#endif  // QZIP_ENTRY_H_
