// The look at an archive's paths that comes before its extraction: the
// folder list and every file path are read, the contents skipped, and all
// of them checked together, so that an archive refused for its paths is
// refused before anything of it is written.
#include <string>
#include <utility>

#include "qio/qio.h"
#include "qsc/walker.h"
#include "qzip/format.h"
#include "qzip/qzip.h"

namespace qzip {
namespace {

using qio::Error;
using Event = qsc::Walker::Event;

// Bytes read from the file at a time.
constexpr int64_t kWindow = int64_t{64} << 10;

// The paths of an archive as the walk reports them, each checked when its
// file's contents begin, as extraction takes only files with both chunks.
class PathReader {
 public:
  PathReader(qio::File& file, int64_t offset, int64_t length, NameRules rules)
      : file_(file), offset_(offset), walk_(length), paths_(rules) {}

  // The first refusal of the paths; none when the container itself is
  // refused or is no whole archive, which extraction reports in its place.
  Error Run() {
    std::string window;
    int64_t window_at = 0;
    while (true) {
      int64_t at = walk_.offset();
      if (at < window_at || at >= window_at + static_cast<int64_t>(window.size())) {
        qio::Result<std::string> read = qio::ReadAt(file_, offset_ + at, kWindow);
        // A file that ends early is reported by the extraction.
        if (!read.ok() || read.value.empty()) return Error();
        window = std::move(read.value);
        window_at = at;
      }
      std::string_view bytes = std::string_view(window).substr(static_cast<size_t>(at - window_at));
      switch (walk_.Next(bytes)) {
        case Event::kMore:
          break;
        case Event::kHeader:
          subtype_ = walk_.subtype();
          reserve_ = walk_.reserve();
          break;
        case Event::kChunk:
          if (!BeginChunk()) return Error();
          break;
        case Event::kData:
          block_.append(walk_.data());
          break;
        case Event::kChunkEnd:
          EndChunk();
          break;
        case Event::kEnd:
          return WholeFiles(walk_.chunks()) ? first_ : Error();
        case Event::kRefused:
          return Error();
      }
    }
  }

 private:
  // False when the walk may stop: the archive is refused for something
  // extraction finds first.
  bool BeginChunk() {
    int64_t length = walk_.chunk_length();
    switch (RoleOf(walk_.chunk_index())) {
      case Role::kFolderList:
        return CheckFolderListLength(length).ok();
      case Role::kPath:
        path_err_ = CheckPathLength(length);
        if (!path_err_.ok()) walk_.Skip();
        return true;
      case Role::kContents:
        walk_.Skip();
        if (first_.ok() && listed_) first_ = path_err_.ok() ? paths_.Add(path_) : path_err_;
        return true;
    }
    return true;
  }

  void EndChunk() {
    switch (RoleOf(walk_.chunk_index())) {
      case Role::kFolderList:
        // A list that fails the archive's own check is refused for that.
        if (CheckArchive({subtype_, reserve_, block_}).ok()) {
          first_ = paths_.AddFolderList(block_);
        } else {
          listed_ = false;
        }
        break;
      case Role::kPath:
        path_ = std::move(block_);
        break;
      case Role::kContents:
        break;
    }
    block_.clear();
  }

  qio::File& file_;
  int64_t offset_;
  qsc::Walker walk_;
  PathCheck paths_;
  std::string subtype_, reserve_, block_, path_;
  Error path_err_;
  Error first_;
  bool listed_ = true;
};

}  // namespace

Error CheckPaths(qio::File& file, int64_t offset, int64_t length, NameRules rules) {
  return PathReader(file, offset, length, rules).Run();
}

}  // namespace qzip
