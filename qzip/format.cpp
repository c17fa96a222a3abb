/*
 * Holds the format rules as functions without shared state: chunk numbers map to roles and files
 * by parity, and archive facts, lengths and paths go in and an error or an empty error comes out.
 * CheckFolderList ties the path rules together by running the length check and CheckEntry on each
 * piece that ForEachFolder cuts. Nothing here touches the disk, so a caller has to run the checks
 * before it creates anything.
 */
#include "qzip/format.h"

#include "qio/qio.h"
#include "qsc/qsc.h"

namespace qzip {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool OnlyDotsAndBlanks(std::string_view part) {
  return part.find_first_not_of(". ") == std::string_view::npos;
}

}  // namespace

Role RoleOf(int64_t chunk) {
  if (chunk == 0) return Role::kFolderList;
  return chunk % 2 == 1 ? Role::kPath : Role::kContents;
}

// Integer division brings both chunks of a file to one index: chunks 3 and 4 both give 1.
int64_t FileOf(int64_t chunk) { return (chunk - 1) / 2; }

std::string Reserve(std::string_view folder_list) {
  return qsc::Crc32hash(folder_list) + std::string(4, '\0');
}

// The result is a view into the reserve's bytes, so they must outlive it. A reserve under four
// bytes gives a shorter view instead of throwing.
std::string_view StoredChecksum(std::string_view reserve) { return reserve.substr(0, 4); }

qio::Error CheckArchive(const Facts& facts) {
  if (facts.subtype != kSubtype) return qio::Error("InvalidQZIP", qio::Error::Kind::kNotFormat);
  if (StoredChecksum(facts.reserve) != qsc::Crc32hash(facts.folder_list)) {
    return qio::Error("InvalidCRC", qio::Error::Kind::kDamaged);
  }
  // An unknown count of -1 must skip this test, because -1 % 2 is -1 in C++ and WholeFiles would
  // report it as broken.
  if (facts.chunks >= 0 && !WholeFiles(facts.chunks)) {
    return qio::Error("InvalidChunk", qio::Error::Kind::kDamaged);
  }
  return qio::Error();
}

qio::Error CheckFolderListLength(int64_t length) {
  if (length <= kFolderListLimit) return qio::Error();
  return qio::Error(qio::Format("folder list too long : %lld bytes, more than %lld",
                                static_cast<long long>(length),
                                static_cast<long long>(kFolderListLimit)));
}

qio::Error CheckPathLength(int64_t length) {
  if (length <= kPathLimit) return qio::Error();
  return qio::Error(qio::Format("invalid path : %lld bytes long, more than %lld",
                                static_cast<long long>(length),
                                static_cast<long long>(kPathLimit)));
}

qio::Error CheckEntry(std::string_view path) {
  qio::Error refused("invalid path : " + qio::Cut(path));
  if (path.find('\0') != std::string_view::npos) return refused;
  if (!path.empty() && IsSeparator(path[0])) return refused;
  if (path.size() >= 2 && IsLetter(path[0]) && path[1] == ':') return refused;
  int depth = 0;
  size_t start = 0;
  // With <= an empty path or a trailing separator yields one last empty part, which is ignored.
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      // Tested at every step, since the final depth can hide a climb: "a/../../b" runs 1, 0, -1
      // and is refused here, though "b" would bring it back to 0.
      if (--depth < 0) return refused;
    } else if (!part.empty() && part != ".") {
      if (OnlyDotsAndBlanks(part)) return refused;
      ++depth;
    }
    start = end + 1;
  }
  return qio::Error();
}

qio::Error CheckFolderList(std::string_view folder_list) {
  if (folder_list.empty()) return qio::Error();
  qio::Error err = CheckFolderListLength(static_cast<int64_t>(folder_list.size()));
  if (!err.ok()) return err;
  int64_t count = 0;
  // The count is captured by reference, so it runs on across pieces; the first piece past
  // kFolderLimit ends the walk.
  return ForEachFolder(folder_list, [&count](std::string_view piece) {
    if (++count > kFolderLimit) {
      return qio::Error(
          qio::Format("too many folders : more than %lld", static_cast<long long>(kFolderLimit)));
    }
    qio::Error checked = CheckPathLength(static_cast<int64_t>(piece.size()));
    return checked.ok() ? CheckEntry(piece) : checked;
  });
}

std::string EntryPath(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

}  // namespace qzip
