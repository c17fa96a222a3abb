/*
 * Packs a folder into an archive that extraction can turn back into the same tree. Walk first
 * collects and checks all names, then the folder list is written as chunk 0, followed by a path
 * chunk and a contents chunk for each file. The reserve is set last, from the same list, and the
 * first error stops the work and is returned.
 */
#include <string>
#include <vector>

#include "qio/folders.h"
#include "qio/qio.h"
#include "qsc/qsc.h"
#include "qzip/entry.h"
#include "qzip/format.h"
#include "qzip/qzip.h"

namespace qzip {
namespace {

using qio::Error;
using qio::File;
using qio::Result;

struct Tree {
  std::vector<std::string> folders;  // parents before their children
  std::vector<std::string> files;    // relative to the folder archived
};

// Names that would not come back as they went in are refused here rather
// than written into an archive that cannot be extracted faithfully.
Error CheckName(const std::string& relative, qio::FolderEntry::Kind kind, const std::string& full) {
  if (kind == qio::FolderEntry::Kind::kOther) {
    return Error("cannot archive " + full + ": not a regular file or folder");
  }
  // Newlines are refused in folder names alone, as those share one separated list; a file's path
  // has a chunk to itself.
  if (relative.find('\\') != std::string::npos ||
      (kind == qio::FolderEntry::Kind::kFolder &&
       relative.find(kListSeparator) != std::string::npos)) {
    return Error("cannot archive " + full + ": unsupported character in its name");
  }
  return CheckEntry(relative);
}

// Adds the entries under `root` + `relative` to `tree`, depth first.
Error Walk(const std::string& root, const std::string& relative, Tree* tree) {
  Result<std::vector<qio::FolderEntry>> entries = qio::ListFolder(root + relative);
  if (!entries.ok()) return entries.err;
  for (const qio::FolderEntry& entry : entries.value) {
    std::string path = relative + entry.name;
    Error err = CheckName(path, entry.kind, root + path);
    if (!err.ok()) return err;
    if (entry.kind == qio::FolderEntry::Kind::kFile) {
      tree->files.push_back(path);
      continue;
    }
    // Adding the folder before walking into it puts parents first, which extraction relies on,
    // since it makes one level at a time.
    tree->folders.push_back(path);
    err = Walk(root, path + "/", tree);
    if (!err.ok()) return err;
  }
  return Error();
}

// The folder list, every path behind `prefix` ("" or "top/"), with the top
// folder itself first when there is one.
std::string FolderList(const std::vector<std::string>& folders, std::string_view prefix) {
  std::string list;
  // The prefix loses its "/" here: with "tool/" and the folder "a" the list is "tool\ntool/a".
  if (!prefix.empty()) list = prefix.substr(0, prefix.size() - 1);
  for (const std::string& folder : folders) {
    if (!list.empty()) list += kListSeparator;
    list.append(prefix).append(folder);
  }
  return list;
}

Error AddFile(qsc::Writer& writer, const std::string& root, const std::string& path,
              std::string_view prefix) {
  Result<File> in = qio::Open(root + path, "r");
  if (!in.ok()) return in.err;
  // The file is opened and measured before its path is added, so an unreadable file fails before
  // its chunks are begun.
  Result<int64_t> size = in.value.FileSize();
  if (!size.ok()) return size.err;
  Error err = writer.Add(std::string(prefix) + path);
  if (!err.ok()) return err;
  return writer.AddFrom(in.value, 0, size.value);
}

}  // namespace

Error Zip(std::string_view folder, std::string_view archive, std::string_view top) {
  // An empty folder name means the current folder, which also keeps back() off an empty string.
  std::string root(folder.empty() ? "." : folder);
  if (root.back() != '/') root += '/';
  std::string prefix;
  if (!top.empty()) {
    prefix = std::string(top) + "/";
    Error err = CheckName(std::string(top), qio::FolderEntry::Kind::kFolder, std::string(top));
    // CheckName judges a path, and a path may have several parts, so separators and dot names are
    // ruled out here.
    if (!err.ok() || top.find('/') != std::string_view::npos || top == "." || top == "..") {
      return Error("cannot archive under " + std::string(top) + ": not a folder name");
    }
  }
  Tree tree;
  // The walk is complete before the archive is created, so a refused name returns without touching
  // the archive's path.
  Error err = Walk(root, "", &tree);
  if (!err.ok()) return err;

  Result<qsc::Writer> writer = qsc::Writer::Create(archive, kSubtype);
  if (!writer.ok()) return writer.err;
  std::string list = FolderList(tree.folders, prefix);
  err = writer.value.Add(list);
  for (size_t i = 0; err.ok() && i < tree.files.size(); ++i) {
    err = AddFile(writer.value, root, tree.files[i], prefix);
  }
  if (err.ok()) err = writer.value.SetReserve(Reserve(list));
  if (err.ok()) err = writer.value.Finish();
  return err;
}

}  // namespace qzip
