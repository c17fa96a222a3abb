#include "qzip/entry.h"

#include "qio/folders.h"
#include "qio/qio.h"

namespace qzip {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool OnlyDotsAndBlanks(std::string_view part) {
  return part.find_first_not_of(". ") == std::string_view::npos;
}

}  // namespace

qio::Error CheckEntry(std::string_view path) {
  qio::Error refused("invalid path : " + qio::Cut(path));
  if (path.find('\0') != std::string_view::npos) return refused;
  if (!path.empty() && IsSeparator(path[0])) return refused;
  if (path.size() >= 2 && IsLetter(path[0]) && path[1] == ':') return refused;
  int depth = 0;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      if (--depth < 0) return refused;
    } else if (!part.empty() && part != ".") {
      if (OnlyDotsAndBlanks(part)) return refused;
      ++depth;
    }
    start = end + 1;
  }
  return qio::Error();
}

std::string EntryPath(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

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

qio::Error CheckFolderListLength(int64_t length) {
  if (length <= kFolderListLimit) return qio::Error();
  return qio::Error(qio::Format("folder list too long : %lld bytes, more than %lld",
                                static_cast<long long>(length),
                                static_cast<long long>(kFolderListLimit)));
}

qio::Error CheckPathLength(int64_t length) {
  if (length <= kPathLimit) return qio::Error();
  return qio::Error(qio::Format("invalid path : %lld bytes long, more than %lld",
                                static_cast<long long>(length),
                                static_cast<long long>(kPathLimit)));
}

namespace {

// Calls `each` with every piece of a non-empty folder list, in order, until
// it gives an error.
template <typename Each>
qio::Error ForEachFolder(std::string_view folder_list, Each each) {
  size_t start = 0;
  while (true) {
    size_t end = folder_list.find('\n', start);
    qio::Error err = each(folder_list.substr(start, end - start));
    if (!err.ok() || end == std::string_view::npos) return err;
    start = end + 1;
  }
}

}  // namespace

// Checks the whole list, then creates its folders in its order, each as one
// level.
qio::Error MakeFolders(const std::string& target, const std::string& folder_list) {
  if (folder_list.empty()) return qio::Error();
  qio::Error err = CheckFolderListLength(static_cast<int64_t>(folder_list.size()));
  int64_t count = 0;
  if (err.ok()) {
    err = ForEachFolder(folder_list, [&count](std::string_view piece) {
      if (++count > kFolderLimit) {
        return qio::Error(
            qio::Format("too many folders : more than %lld", static_cast<long long>(kFolderLimit)));
      }
      qio::Error checked = CheckPathLength(static_cast<int64_t>(piece.size()));
      return checked.ok() ? CheckEntry(piece) : checked;
    });
  }
  if (!err.ok()) return err;
  return ForEachFolder(folder_list, [&target](std::string_view piece) {
    return qio::MakeFolder(target + EntryPath(piece));
  });
}

}  // namespace qzip
