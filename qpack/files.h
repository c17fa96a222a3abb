// Files that appear whole or not at all, and scratch folders that go away
// with the function that made them.
#ifndef QPACK_FILES_H_
#define QPACK_FILES_H_

#include <string>
#include <string_view>

#include "qio/qio.h"
#include "qsc/qsc.h"

namespace qpack {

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

// Writes `data` to a new file at `path`, whole or not at all; an existing
// file is never replaced. `owner_only` keeps others from reading it.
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
using qio::ReadWhole;

// Whether anything, even a dangling link, is at `path`. What cannot be told
// counts as nothing: the step that then opens or creates it reports why.
bool Exists(const std::string& path);

}  // namespace qpack

#endif  // QPACK_FILES_H_
