// Entry paths of folder archives, checked the same way on every platform.
#ifndef QZIP_ENTRY_H_
#define QZIP_ENTRY_H_

#include <string>
#include <string_view>

#include "qio/error.h"

namespace qzip {

// Refuses ("invalid path : <path>") an entry that could land outside the
// target folder on any platform: a path that starts at a root ("/x", "\x",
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
// its order, each as one level; an entry that Unzip refuses is refused.
qio::Error MakeFolders(const std::string& target, const std::string& folder_list);

}  // namespace qzip

#endif  // QZIP_ENTRY_H_
