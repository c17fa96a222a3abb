#include "qzip/entry.h"

#include "qio/folders.h"
#include "qio/qio.h"

namespace qzip {
namespace {

// "./temp570/" when empty, "/" separators, one trailing "/".
std::string TargetFolder(std::string_view target) {
  std::string folder = EntryPath(target.empty() ? "./temp570/" : target);
  if (folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace

// Empties `target` and creates it as one folder level; gives its path with
// one trailing "/".
qio::Result<std::string> PrepareTarget(std::string_view target) {
  std::string folder = TargetFolder(target);
  if (folder == "/") return qio::Error("invalid target folder");
  qio::Error err = qio::RemoveTree(folder);
  if (err.ok()) err = qio::MakeFolder(folder);
  if (!err.ok()) return err;
  return folder;
}

// Checks the whole list, then creates its folders in its order, each as one
// level.
qio::Error MakeFolders(const std::string& target, const std::string& folder_list) {
  if (folder_list.empty()) return qio::Error();
  qio::Error err = CheckFolderList(folder_list);
  if (!err.ok()) return err;
  return ForEachFolder(folder_list, [&target](std::string_view piece) {
    return qio::MakeFolder(target + EntryPath(piece));
  });
}

}  // namespace qzip
