#include "fuzz/fuzzutil.h"

#include <stdlib.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "qio/qio.h"

namespace fuzzutil {

namespace fs = std::filesystem;

void Require(bool holds, std::string_view what) {
  if (holds) return;
  qio::Print("broken: " + std::string(what) + "\n");
  std::abort();
}

const fs::path& Scratch() {
  // Never destroyed, so that the exit handler still finds it.
  static const fs::path& folder = *[] {
    std::string pattern = (fs::temp_directory_path() / "devfuzz-XXXXXX").string();
    Require(mkdtemp(pattern.data()) != nullptr, "a scratch folder can be made");
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(Scratch(), ignored);
    });
    return new fs::path(pattern);
  }();
  return folder;
}

void WriteFile(const fs::path& path, std::string_view bytes) {
  qio::Result<qio::File> file = qio::Open(qio::PathText(path), "w");
  Require(file.ok(), "the input file can be created");
  Require(qio::Write(file.value, bytes).ok(), "the input file can be written");
}

bool HasLink(const fs::path& root) {
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_symlink()) return true;
  }
  return false;
}

}  // namespace fuzzutil
