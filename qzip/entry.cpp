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

// The archive path that made what `full` (the place of archive path `path`)
// finds: `path`'s folder and the name on disk; empty when it cannot be told.
std::string EarlierPath(std::string_view path, const std::string& full) {
  std::string name = qio::NameOnDisk(full);
  if (name.empty()) return "";
  std::string entry = EntryPath(path);
  size_t slash = entry.rfind('/');
  std::string earlier = (slash == std::string::npos ? "" : entry.substr(0, slash + 1)) + name;
  return earlier == entry ? "" : earlier;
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

qio::Error MakeFolders(const std::string& target, const std::string& folder_list) {
  if (folder_list.empty()) return qio::Error();
  return ForEachFolder(folder_list, [&target](std::string_view piece) {
    std::string path = target + EntryPath(piece);
    qio::Error made = qio::MakeFolder(path);
    if (made.kind() == qio::Error::Kind::kExists) return SameFile(EarlierPath(piece, path), piece);
    return made;
  });
}

qio::Result<qio::File> MakeFile(const std::string& target, const std::string& path) {
  std::string full = target + EntryPath(path);
  qio::Result<qio::File> made = qio::CreateNew(full);
  if (made.err.kind() == qio::Error::Kind::kExists) return SameFile(EarlierPath(path, full), path);
  return made;
}

}  // namespace qzip
