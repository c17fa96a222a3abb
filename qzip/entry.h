// Extraction of folder archives: the target folder and the folders of the
// folder list. The rules they keep are in qzip/format.h.
#ifndef QZIP_ENTRY_H_
#define QZIP_ENTRY_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "qio/error.h"
#include "qzip/format.h"

namespace qzip {

// Empties `target` ("./temp570/" when empty, "\\" counting as "/") and
// creates it as one folder level; gives its path with one trailing "/".
qio::Result<std::string> PrepareTarget(std::string_view target);

// Creates under `target` (ending in "/") the folders of a folder list, in
// its order, each as one level, once the whole list passes CheckFolderList.
qio::Error MakeFolders(const std::string& target, const std::string& folder_list);

}  // namespace qzip

#endif  // QZIP_ENTRY_H_
