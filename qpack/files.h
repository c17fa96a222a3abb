// Files that appear whole or not at all, and scratch folders that go away
// with the function that made them.
#ifndef QPACK_FILES_H_
#define QPACK_FILES_H_

#include <string>
#include <string_view>

#include "qio/qio.h"
#include "qsc/qsc.h"

namespace qpack {

// A file written under a temporary name beside its destination and moved
// over it by Commit. Until then the destination is untouched, and a file
// that is never committed is removed. Flush before Commit, so that a power
// loss after the rename cannot leave the destination empty or short.
class PendingFile {
 public:
  explicit PendingFile(std::string destination) : destination_(std::move(destination)) {}
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Creates the temporary file, empty; path() names it from then on.
  qio::Error Reserve();
  const std::string& path() const { return temp_; }
  // Flushes what was written to the temporary file to the storage device.
  qio::Error Flush();
  // Renames the temporary file to the destination, replacing what is there,
  // and flushes the folder so that the new name lasts.
  qio::Error Commit();

 private:
  std::string destination_;
  std::string temp_;
};

// Whether `name` (a file name without its folder) has the form of the
// temporary files of PendingFile: ".tmp-" and 8 hex digits at the end.
bool IsPendingName(std::string_view name);

// A new folder beside `beside`, removed with everything in it when the
// object goes away.
class ScratchFolder {
 public:
  explicit ScratchFolder(std::string beside) : beside_(std::move(beside)) {}
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  qio::Error Make();
  // The folder, ending with "/".
  const std::string& path() const { return path_; }

 private:
  std::string beside_;
  std::string path_;
};

// Writes `data` to a new file at `path`; an existing file is never replaced.
// `owner_only` keeps others from reading it where the platform has such bits.
qio::Error WriteNew(const std::string& path, std::string_view data, bool owner_only);

// A container file with its chunks indexed, open for reading.
struct Container {
  qsc::toolbox box;
  qio::File file;
};
// Fails, naming the file, when `path` is a folder, cannot be opened or is no
// container, or when its chunks do not fit the file.
qio::Result<Container> OpenContainer(const std::string& path);

// The whole file at `path`.
qio::Result<std::string> ReadWhole(const std::string& path);

// Whether anything, even a dangling link, is at `path`.
bool Exists(const std::string& path);

}  // namespace qpack

#endif  // QPACK_FILES_H_
