/*
 * Gives the fuzz targets one way to fail, Require, and routes its own failures through it, so a
 * scratch folder or file that cannot be made ends the process instead of skewing a run. Scratch
 * makes its folder on the first call and registers an exit handler that removes it. An abort skips
 * exit handlers, so a broken property leaves the folder and its input on disk.
 */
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
    // mkdtemp writes the chosen name over the X's in place, so after this check `pattern` is the
    // real folder.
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

Tree Snapshot(const fs::path& root, const fs::path& skip) {
  Tree tree;
  fs::path skipped = skip.empty() ? fs::path() : root / skip;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::directory_entry& entry = *it;
    if (!skipped.empty() && entry.path() == skipped) {
      // Without this the walk would still descend and record what lies below the skipped folder.
      it.disable_recursion_pending();
      continue;
    }
    std::string relative = entry.path().lexically_relative(root).string();
    // Asked first, since the two tests below follow links and would report the link's target.
    if (entry.is_symlink()) {
      tree[relative] = "link";
    } else if (entry.is_directory()) {
      tree[relative] = "folder";
    } else if (entry.is_regular_file()) {
      qio::Result<qio::File> file = qio::Open(qio::PathText(entry.path()), "r");
      Require(file.ok(), "a file in the scratch folder can be opened");
      qio::Result<std::string> text = qio::Read(file.value, -1);
      Require(text.ok(), "a file in the scratch folder can be read");
      // The prefix keeps a file whose text is "link" apart from a real link.
      tree[relative] = "file:" + text.value;
    } else {
      tree[relative] = "other";
    }
  }
  return tree;
}

bool HasLink(const Tree& tree) {
  for (const auto& [path, what] : tree) {
    if (what == "link") return true;
  }
  return false;
}

}  // namespace fuzzutil
