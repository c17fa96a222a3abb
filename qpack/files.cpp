/*
 * Opens containers for reading, writes new files and provides scratch folders. Failures come back
 * as qio errors, except in Exists, which folds them into false. A ScratchFolder owns its folder
 * from a successful Make until its destructor removes the whole tree, so files in it must be used
 * before the object goes out of scope.
 */
#include "qpack/files.h"

#include <cstdint>
#include <random>
#include <string>

#include "qio/atomic.h"
#include "qio/folders.h"
#include "qio/qio.h"

namespace qpack {
namespace {

constexpr int kAttempts = 100;

// Random hex digits, so that names made at the same time by other runs differ.
std::string RandomSuffix() {
  std::random_device random;
  return qio::Format("%08x", static_cast<unsigned>(random()));
}

}  // namespace

qio::Result<Container> OpenContainer(const std::string& path) {
  if (qio::IsFolder(path)) {
    return qio::Error(path + " is a folder, not a package or folder archive");
  }
  // Opened first, so that a missing or unreadable file gets the platform's
  // own words.
  qio::Result<qio::File> file = qio::Open(path, "r");
  if (!file.ok()) return file.err;
  Container container;
  container.box = qsc::Initqsc();
  container.box.Path = path;
  container.box.Chunked = true;
  qio::Error err = container.box.ReadOpen(file.value);
  // A file that is no container at all is told apart from one that starts as a container but
  // cannot be read further.
  if (!err.ok() && err.kind() == qio::Error::Kind::kNotFormat) {
    return qio::Error(path + " is not a package or folder archive: it has no container header");
  }
  if (!err.ok()) return qio::Error(path + ": a damaged container: " + err.message());
  // The file was lent to ReadOpen and now moves into the result, so it stays open as long as the
  // container does.
  container.file = std::move(file.value);
  return container;
}

// False also covers a path that could not be examined, so it does not prove absence.
bool Exists(const std::string& path) {
  qio::Result<bool> there = qio::Exists(path);
  return there.ok() && there.value;
}

qio::Error WriteNew(const std::string& path, std::string_view data, bool owner_only) {
  qio::AtomicFile::Options options;
  options.owner_only = owner_only;
  options.keep_existing = true;
  qio::Result<qio::AtomicFile> file = qio::AtomicFile::Create(path, options);
  if (!file.ok()) return file.err;
  qio::Error err = file.value.Write(data);
  // Commit is reached only after a complete write; a failed write returns its own error.
  if (err.ok()) err = file.value.Commit();
  return err;
}

ScratchFolder::~ScratchFolder() {
  if (path_.empty()) return;
  (void)qio::RemoveTree(path_);  // a scratch folder left behind harms nothing
}

qio::Error ScratchFolder::Make() {
  for (int i = 0; i < kAttempts; ++i) {
    std::string path = beside_ + ".scratch-" + RandomSuffix();
    qio::Error err = qio::MakeFolder(path);
    if (err.ok()) {
      // Set only once the folder has been made here, so the destructor cannot remove one belonging
      // to another run. The closing slash lets callers append a file name directly.
      path_ = path + "/";
      return qio::Error();
    }
    // Only a name already taken is worth another random suffix; other errors end the attempts at
    // once.
    if (err.kind() != qio::Error::Kind::kExists) return err;
  }
  return qio::Error("no free name for a scratch folder beside " + beside_);
}

}  // namespace qpack
