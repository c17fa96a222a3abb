// Folder archives: a chunk container of subtype "qzip" that carries a folder
// tree (the format is in qzip/format.h). Unzip and Unzipper extract one,
// Zip writes one.
#ifndef QZIP_QZIP_H_
#define QZIP_QZIP_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "qio/error.h"
#include "qio/qio.h"
#include "qsc/qsc.h"
#include "qsc/walker.h"
#include "qzip/format.h"

namespace qzip {

// Recreates the tree of `archive` under `target` ("./temp570/" when empty;
// "\" counts as "/"). The target is emptied first and created as one folder
// level. With `check` set the subtype ("InvalidQZIP"), the folder-list
// checksum ("InvalidCRC") and the odd chunk count ("InvalidChunk") are tested,
// in this order, before anything is extracted. Then every path is checked
// (PathCheck under HostRules) before anything is made: an entry that is
// absolute, has a drive prefix, climbs out of the target, is no UTF-8, lies
// too deep or breaks this system's names is refused ("invalid path : ..."),
// and two entries that name one file or folder refuse the archive ("invalid
// package", naming both). Each file is created new, never over another. Platform failures come back with
// the platform's message. A container without any chunk is a fault
// (std::out_of_range).
qio::Error Unzip(std::string_view archive, std::string_view target, bool check);

// Unzip for an archive whose bytes arrive in order, piece by piece, as they
// are read from somewhere else: each file is created once and written as its
// contents arrive, and nothing is held but the folder list, one path and a
// few bytes. The result is Unzip's for the same bytes, with the same checks
// and messages, and the target ends as Unzip leaves it: a failure that Unzip
// finds before extracting anything (a refused container, "InvalidQZIP",
// "InvalidCRC", "InvalidChunk") empties the target again at Finish.
class Unzipper {
 public:
  // Empties `target` and creates it, as Unzip does, for an archive of
  // `length` bytes.
  qio::Error Start(std::string_view target, int64_t length, bool check);
  // The next bytes of the archive. Failures are kept for Finish.
  void Feed(std::string_view piece);
  // Closes the file being written, without a verdict.
  void Close();
  // Once all `length` bytes were fed: Unzip's result. An archive without any
  // chunk is a fault (std::out_of_range), as for Unzip.
  qio::Error Finish();

 private:
  void Pump(std::string_view piece);
  void End(qio::Error err);
  void BeginChunk();
  void ChunkData(std::string_view data);
  void EndChunk();
  bool Extracting() const;

  std::string target_;
  int64_t length_ = 0;
  bool check_ = false;
  qsc::Walker walk_{0};
  int64_t at_ = 0;          // bytes fed so far
  int64_t chunks_ = 0;      // chunks begun and ended
  std::string block_;       // the folder list or a path as it arrives
  std::string subtype_, reserve_, folder_list_, path_;
  PathCheck paths_{HostRules()};
  qio::File file_;
  qio::Error index_err_;    // the container is refused
  qio::Error list_err_;     // the folder list is too long to be read
  qio::Error path_err_;     // the path being read is too long to be read
  qio::Error check_err_;    // "InvalidQZIP" or "InvalidCRC"
  qio::Error paths_err_;    // a refused path, found before Unzip extracts
  qio::Error extract_err_;  // the first failure of the extraction
};

// Reads the folder list and the file paths of the archive held in the
// `length` bytes of `file` from `offset`, skipping the contents, and checks
// them all with PathCheck under `rules`: the refusal that Unzipper would give
// for its paths, found before anything is extracted. An archive refused for
// anything else (its container, its subtype or checksum, an even number of
// chunks, a file that ends early) passes here and is refused by the
// extraction.
qio::Error CheckPaths(qio::File& file, int64_t offset, int64_t length, NameRules rules);

// Where Zip tells of paths that only Windows could not hold, when the rules
// it was given keep them.
using ZipNote = std::function<void(const std::string&)>;

// Writes the tree under `folder` to `archive`: names sorted bytewise, each
// folder's entries before the next sibling, so the same tree always gives the
// same bytes. Only folders and regular files are taken: a symbolic link or a
// special file is refused with an error, and so is a name that Unzip would
// refuse or read differently (one holding "\", a newline in a folder name).
// The whole tree is checked before anything is written, as a reader checks
// it: the archive's limits (kPathLimit, kDepthLimit, kFolderLimit,
// kFolderListLimit, kFileLimit), each naming its limit, and PathCheck under
// `rules`, naming every path refused. With rules other than kWindows, the
// paths Windows could not hold are told to `note`. Contents are streamed in
// 10 MiB pieces. With a `top` name, the archive holds the tree inside one
// top-level folder of that name. After a failure the archive may be left
// incomplete.
qio::Error Zip(std::string_view folder, std::string_view archive, std::string_view top = {},
               NameRules rules = NameRules::kWindows, const ZipNote& note = {});

}  // namespace qzip

#endif  // QZIP_QZIP_H_
