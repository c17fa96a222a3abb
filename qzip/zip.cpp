#include <algorithm>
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

// How many levels deep `path` lies.
int64_t Depth(std::string_view path) {
  return 1 + static_cast<int64_t>(std::count(path.begin(), path.end(), '/'));
}

// Adds the entries under `root` + `relative` to `tree`, depth first, down to
// the depth an archive may hold: a folder there is taken, and refused as too
// deep, without going into it.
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
    tree->folders.push_back(path);
    // A tree past the folder limit is refused whatever else it holds.
    Error many = CheckFolderCount(static_cast<int64_t>(tree->folders.size()));
    if (!many.ok()) return Error("cannot archive " + root + ": " + many.message());
    if (Depth(path) >= kDepthLimit) continue;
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

// The refusals of `paths` for the tree's paths behind `prefix`, in order,
// each in a person's words.
std::vector<std::string> Refusals(const Tree& tree, const std::string& prefix, NameRules rules) {
  PathCheck paths(rules);
  std::vector<std::string> refused;
  auto add = [&](const std::string& path) {
    Error err = paths.Add(prefix + path);
    if (!err.ok()) refused.push_back(err.cause().empty() ? err.message() : err.cause());
  };
  if (!prefix.empty()) add("");
  for (const std::string& folder : tree.folders) add(folder);
  for (const std::string& file : tree.files) add(file);
  return refused;
}

// At most this many refusals are named in one message.
constexpr size_t kNamedRefusals = 20;

std::string Listed(const std::vector<std::string>& refused) {
  std::string text;
  for (size_t i = 0; i < refused.size() && i < kNamedRefusals; ++i) {
    text += (i == 0 ? "" : "; ") + refused[i];
  }
  if (refused.size() > kNamedRefusals) {
    text += qio::Format("; and %zu more", refused.size() - kNamedRefusals);
  }
  return text;
}

// The archive's limits and `rules` for the whole tree, before anything is
// written: every path refused is named. Paths that only Windows could not
// hold, where `rules` keep them, go to `note`.
Error CheckTree(const Tree& tree, const std::string& list, const std::string& prefix,
                const std::string& root, NameRules rules, const ZipNote& note) {
  Error err = CheckFolderListLength(static_cast<int64_t>(list.size()));
  if (err.ok()) err = CheckFolderCount(static_cast<int64_t>(tree.folders.size()));
  if (err.ok()) err = CheckFileCount(static_cast<int64_t>(tree.files.size()));
  if (!err.ok()) return Error("cannot archive " + root + ": " + err.message());
  std::vector<std::string> refused = Refusals(tree, prefix, rules);
  if (!refused.empty()) {
    return Error(qio::Format("cannot archive %s: %zu paths would not land as they are: ",
                             root.c_str(), refused.size()) +
                 Listed(refused));
  }
  if (rules != NameRules::kWindows && note) {
    std::vector<std::string> windows = Refusals(tree, prefix, NameRules::kWindows);
    if (!windows.empty()) note("Windows could not hold these paths: " + Listed(windows));
  }
  return Error();
}

}  // namespace

Error Zip(std::string_view folder, std::string_view archive, std::string_view top, NameRules rules,
          const ZipNote& note) {
  std::string root(folder.empty() ? "." : folder);
  if (root.back() != '/') root += '/';
  std::string prefix;
  if (!top.empty()) {
    prefix = std::string(top) + "/";
    Error err = CheckName(std::string(top), qio::FolderEntry::Kind::kFolder, std::string(top));
    if (!err.ok() || top.find('/') != std::string_view::npos || top == "." || top == "..") {
      return Error("cannot archive under " + std::string(top) + ": not a folder name");
    }
  }
  Tree tree;
  Error err = Walk(root, "", &tree);
  if (!err.ok()) return err;
  std::string list = FolderList(tree.folders, prefix);
  err = CheckTree(tree, list, prefix, root, rules, note);
  if (!err.ok()) return err;

  Result<qsc::Writer> writer = qsc::Writer::Create(archive, kSubtype);
  if (!writer.ok()) return writer.err;
  err = writer.value.Add(list);
  for (size_t i = 0; err.ok() && i < tree.files.size(); ++i) {
    err = AddFile(writer.value, root, tree.files[i], prefix);
  }
  if (err.ok()) err = writer.value.SetReserve(Reserve(list));
  if (err.ok()) err = writer.value.Finish();
  return err;
}

}  // namespace qzip
