// Extraction of folder archives: the target folder and the folders of the
// folder list. The rules they keep are in qzip/format.h.
#ifndef QZIP_ENTRY_H_
#define QZIP_ENTRY_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "qio/error.h"
#include "qio/qio.h"
#include "qzip/format.h"

namespace qzip {

// Empties `target` ("./temp570/" when empty, "\\" counting as "/") and
// creates it as one folder level; gives its path with one trailing "/".
qio::Result<std::string> PrepareTarget(std::string_view target);

// Creates under `target` (ending in "/") the folders of a folder list that
// passed PathCheck::AddFolderList, in its order, each as one level. A folder
// that is there already, as another folder of the list named it on this
// system, fails with SameFile.
qio::Error MakeFolders(const std::string& target, const std::string& folder_list);

// Creates under `target` the file of an archive path that passed
// PathCheck::Add. The file is always new: one that exists already, as
// another path of the archive named it on this system (a short name, a
// volume that folds case), fails with SameFile, naming both where the file
// system tells the other.
qio::Result<qio::File> MakeFile(const std::string& target, const std::string& path);

}  // namespace qzip

#endif  // QZIP_ENTRY_H_
