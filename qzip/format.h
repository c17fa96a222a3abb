// The folder-archive format, written down once for every reader and writer
// (Unzip, Unzipper, Zip, `qpack inspect`, the package writer): the subtype,
// the role of each chunk, the reserve layout, the folder list, the rules an
// entry path must keep, the limits, and the one check of an archive.
//
// A folder archive is a chunk container of subtype kSubtype. Chunk 0 is the
// folder list: relative folder paths joined by kListSeparator, parents first.
// Then each file i is two chunks: its relative path (PathChunk) and its
// contents (ContentsChunk), so an archive has an odd number of chunks.
// Reserve bytes 0 to 3 hold the CRC-32 of the folder list; 4 to 7 are zero.
#ifndef QZIP_FORMAT_H_
#define QZIP_FORMAT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "qio/error.h"
#include "qsc/qsc.h"

namespace qzip {

inline constexpr std::string_view kSubtype = "qzip";
inline constexpr char kListSeparator = '\n';

// Limits of every reader and writer of folder archives, so that no archive
// makes a reader hold or do more, and no writer makes an archive a reader
// refuses: a file path or a folder path is at most kPathLimit bytes and
// kDepthLimit levels deep (its parts below the target, the file's own name
// included), the folder list at most kFolderListLimit bytes and kFolderLimit
// folders. Files are held to the chunk limit of containers
// (qsc::kChunkLimit).
inline constexpr int64_t kPathLimit = 4096;
inline constexpr int64_t kDepthLimit = 256;
inline constexpr int64_t kFolderListLimit = int64_t{16} << 20;
inline constexpr int64_t kFolderLimit = 100000;

// What chunk i of an archive holds.
enum class Role { kFolderList, kPath, kContents };
Role RoleOf(int64_t chunk);
// The file whose path or contents chunk i holds (i >= 1).
int64_t FileOf(int64_t chunk);
inline int64_t PathChunk(int64_t file) { return 2 * file + 1; }
inline int64_t ContentsChunk(int64_t file) { return 2 * file + 2; }
// The files of an archive of `chunks` chunks (at least one): a path without
// its contents chunk makes no file.
inline int64_t FileCount(int64_t chunks) { return (chunks - 1) / 2; }

// The reserve of an archive with this folder list.
std::string Reserve(std::string_view folder_list);
// The checksum of the folder list that `reserve` holds.
std::string_view StoredChecksum(std::string_view reserve);
// Whether an archive of `chunks` chunks has both chunks of every file.
inline bool WholeFiles(int64_t chunks) { return chunks % 2 == 1; }

// What a reader knows of an archive when it checks it.
struct Facts {
  std::string_view subtype;
  std::string_view reserve;
  std::string_view folder_list;
  int64_t chunks = -1;  // -1 while the reader has not seen them all
};
// The one check of an archive, made before anything is extracted when asked
// for: in this order, the subtype ("InvalidQZIP"), the checksum of the folder
// list in the reserve ("InvalidCRC") and, once known, an odd number of chunks
// ("InvalidChunk").
qio::Error CheckArchive(const Facts& facts);

// Refuses a folder list of `length` bytes above kFolderListLimit, before it is
// read ("folder list too long : N bytes").
qio::Error CheckFolderListLength(int64_t length);
// The most files an archive holds: the folder list and two chunks per file
// within the chunk limit of containers.
inline constexpr int64_t kFileLimit = (qsc::kChunkLimit - 1) / 2;
// Refuses more than kFolderLimit folders ("too many folders : more than N").
qio::Error CheckFolderCount(int64_t count);
// Refuses more than kFileLimit files ("too many files : more than N").
qio::Error CheckFileCount(int64_t count);

// Refuses a file path of `length` bytes above kPathLimit, before it is read
// ("invalid path : N bytes long").
qio::Error CheckPathLength(int64_t length);

// Refuses ("invalid path : <path>", the path cut short by qio::Cut) an entry
// that could land outside the target folder on any platform: a path that
// starts at a root ("/x", "\x", "//host"), a drive prefix ("C:", "C:/x"), ".."
// parts that climb above the start, a part of only dots and blanks other than
// "." and ".." (some platforms trim those to another meaning), and a NUL byte,
// which would cut the path short. Refused too, on every platform: a path that
// is not UTF-8, whose bytes some systems turn into U+FFFD so that two paths
// become one ("invalid path : <path> (not UTF-8)"), and one more than
// kDepthLimit levels deep ("invalid path : <path> (more than 256 levels
// deep)").
qio::Error CheckEntry(std::string_view path);

// The names a tree's paths must keep to land as they were written on a
// system, beside what CheckEntry refuses everywhere.
enum class NameRules {
  kExact,      // every name stays apart from every other (Linux)
  kCaseFolds,  // names that differ in letter case only name one file (macOS)
  kWindows,    // Windows's names (qio::WindowsNameFault) and folding (qio::WindowsFold)
};
// The rules of the system this program runs on.
NameRules HostRules();
// Why `path` (an entry CheckEntry takes) breaks `rules`, naming the part; an
// empty text when it keeps them. Only kWindows refuses single paths.
std::string RulesFault(std::string_view path, NameRules rules);

// The paths of one archive, its folders and its files, as they come, each
// checked against CheckEntry and `rules`, and against every path before it:
// two paths that name one file or folder under `rules` (after "." and ".."
// are resolved) fail with "invalid package" and a cause that names both.
// What it holds grows with the paths it was given: a path cut by qio::Cut
// per path.
class PathCheck {
 public:
  explicit PathCheck(NameRules rules) : rules_(rules) {}
  // A whole folder list: CheckFolderList, then each folder as Add does.
  qio::Error AddFolderList(std::string_view folder_list);
  // One path: CheckPathLength, CheckEntry, RulesFault, and the paths before.
  qio::Error Add(std::string_view path);

 private:
  NameRules rules_;
  // A hash of each path's form under the rules, and the path it came from.
  std::unordered_map<size_t, std::string> seen_;
};

// The cause given when the path `later` names the file or folder that
// `earlier` (or, when `earlier` is empty, an earlier path) made already.
qio::Error SameFile(std::string_view earlier, std::string_view later);

// Refuses a folder list that has an entry CheckEntry refuses, one longer than
// kPathLimit (or deeper than kDepthLimit), more than kFolderLimit entries, or more than
// kFolderListLimit bytes. An empty list holds no folder.
qio::Error CheckFolderList(std::string_view folder_list);

// Calls `each` with every folder of a non-empty folder list, in order, until
// it gives an error.
template <typename Each>
qio::Error ForEachFolder(std::string_view folder_list, Each each) {
  size_t start = 0;
  while (true) {
    size_t end = folder_list.find(kListSeparator, start);
    qio::Error err = each(folder_list.substr(start, end - start));
    if (!err.ok() || end == std::string_view::npos) return err;
    start = end + 1;
  }
}

// The entry with "\" turned into "/", so that it names the same place on
// every platform.
std::string EntryPath(std::string_view path);

}  // namespace qzip

#endif  // QZIP_FORMAT_H_
