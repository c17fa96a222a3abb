// Folder operations and questions about paths, through std::filesystem: with
// platform_*.cpp, the only code that asks the file system directly.
#ifndef QIO_FOLDERS_H_
#define QIO_FOLDERS_H_

#include <string>
#include <vector>

#include "qio/error.h"

namespace qio {

// Whether `path` names a folder (following links); false when it cannot be
// asked.
bool IsFolder(const std::string& path);

// Whether anything, even a dangling link, is at `path`; an error when that
// cannot be told.
Result<bool> Exists(const std::string& path);

// Makes `path` the working folder of the process.
Error ChangeFolder(const std::string& path);

// Removes the folder at `path` with everything in it, if it exists. A
// symbolic link there is removed itself, never followed.
Error RemoveTree(const std::string& path);

// Renames the folder `from` to `to`, never replacing anything at `to` (an
// error of kind kExists, an empty folder there included), on every platform,
// and flushes the folder that holds `to` so that the new name lasts. Fails
// with "move to TO: <the platform's reason>".
Error MoveFolder(const std::string& from, const std::string& to);

// Creates one folder level with permission bits 0777; a folder that already
// exists is an error too.
Error MakeFolder(const std::string& path);

// The name under which the file system holds the entry that `path` finds:
// on Windows the long name of what a short name, another letter case or
// trailing dots find; elsewhere the last part of `path`. Empty when nothing
// is there or it cannot be told.
std::string NameOnDisk(const std::string& path);

struct FolderEntry {
  enum class Kind { kFolder, kFile, kOther };
  std::string name;  // UTF-8
  Kind kind;         // of the entry itself: links are not followed
};

// The entries of the folder at `path`, sorted bytewise by name.
Result<std::vector<FolderEntry>> ListFolder(const std::string& path);

}  // namespace qio

#endif  // QIO_FOLDERS_H_
