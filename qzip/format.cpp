/*
 * Judges folder archives and their paths from lengths, chunk counts and text alone, with no disk
 * access. A check gives back the first error it meets, and a default Error means the value passed.
 * Parts are split at both separators whatever the host, so CheckEntry answers alike everywhere,
 * while RulesFault and PathForm depend on the NameRules they are given. PathCheck::Add joins them
 * in a fixed order: length, entry, name rules, then the form against those seen before.
 */
#include "qzip/format.h"

#include <vector>

#include "qio/names.h"
#include "qio/qio.h"

namespace qzip {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool OnlyDotsAndBlanks(std::string_view part) {
  return part.find_first_not_of(". ") == std::string_view::npos;
}

// Calls `each` with every part of `path` between separators, in order, until
// it gives an error.
template <typename Each>
qio::Error ForEachPart(std::string_view path, Each each) {
  size_t start = 0;
  // The bound takes in start == size, so an empty path gives one empty part and "a/" gives "a" and
  // then an empty one; callers must expect empty parts.
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    qio::Error err = each(path.substr(start, end - start));
    if (!err.ok()) return err;
    start = end + 1;
  }
  return qio::Error();
}

// The form of one part of a path under `rules`: two parts of one form name
// one file.
std::string PartForm(std::string_view part, NameRules rules) {
  switch (rules) {
    case NameRules::kExact:
      break;
    case NameRules::kCaseFolds:
      return qio::UpperCase(part);
    case NameRules::kWindows:
      return qio::WindowsFold(part);
  }
  return std::string(part);
}

// The form of a whole path (an entry CheckEntry takes) under `rules`, with
// "." and ".." resolved and "/" between its parts.
std::string PathForm(std::string_view path, NameRules rules) {
  std::string form;
  std::vector<size_t> starts;  // where each part of `form` begins
  (void)ForEachPart(path, [&](std::string_view part) {
    if (part == "..") {
      // ".." drops the last part: for "a/x/../b" the form "a/x/" with starts 0 and 2 is cut to
      // "a/", then grows to "a/b/". With no part left, back() would read an empty vector, so
      // CheckEntry must have passed first.
      form.resize(starts.back());
      starts.pop_back();
    } else if (!part.empty() && part != ".") {
      starts.push_back(form.size());
      form += PartForm(part, rules) + "/";
    }
    return qio::Error();
  });
  return form;
}

}  // namespace

Role RoleOf(int64_t chunk) {
  if (chunk == 0) return Role::kFolderList;
  return chunk % 2 == 1 ? Role::kPath : Role::kContents;
}

// Integer division brings the two chunks of a file together: 3 and 4 both give file 1.
int64_t FileOf(int64_t chunk) { return (chunk - 1) / 2; }

std::string Reserve(std::string_view folder_list) {
  return qsc::Crc32hash(folder_list) + std::string(4, '\0');
}

std::string_view StoredChecksum(std::string_view reserve) { return reserve.substr(0, 4); }

qio::Error CheckArchive(const Facts& facts) {
  if (facts.subtype != kSubtype) return qio::Error("InvalidQZIP", qio::Error::Kind::kNotFormat);
  if (StoredChecksum(facts.reserve) != qsc::Crc32hash(facts.folder_list)) {
    return qio::Error("InvalidCRC", qio::Error::Kind::kDamaged);
  }
  // A count of -1 skips this test, for a reader that is not at the end yet; 0 chunks is even and
  // is refused.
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

qio::Error CheckFolderCount(int64_t count) {
  if (count <= kFolderLimit) return qio::Error();
  return qio::Error(
      qio::Format("too many folders : more than %lld", static_cast<long long>(kFolderLimit)));
}

qio::Error CheckFileCount(int64_t count) {
  if (count <= kFileLimit) return qio::Error();
  return qio::Error(
      qio::Format("too many files : more than %lld", static_cast<long long>(kFileLimit)));
}

qio::Error CheckPathLength(int64_t length) {
  if (length <= kPathLimit) return qio::Error();
  return qio::Error(qio::Format("invalid path : %lld bytes long, more than %lld",
                                static_cast<long long>(length),
                                static_cast<long long>(kPathLimit)));
}

// Follows the depth part by part, so a climb is caught where it happens: "a/../../x" goes 1, 0, -1
// and is refused there.
qio::Error CheckEntry(std::string_view path) {
  qio::Error refused("invalid path : " + qio::Cut(path));
  if (path.find('\0') != std::string_view::npos) return refused;
  if (!qio::IsUtf8(path)) return qio::Error("invalid path : " + qio::Cut(path) + " (not UTF-8)");
  if (!path.empty() && IsSeparator(path[0])) return refused;
  if (path.size() >= 2 && IsLetter(path[0]) && path[1] == ':') return refused;
  int depth = 0;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      if (--depth < 0) return refused;
    } else if (!part.empty() && part != ".") {
      if (OnlyDotsAndBlanks(part)) return refused;
      // Held at the deepest point reached, not at the end: 257 levels down are refused even when
      // ".." parts lead back up.
      if (++depth > kDepthLimit) {
        return qio::Error(qio::Format("invalid path : %s (more than %lld levels deep)",
                                      qio::Cut(path).c_str(), static_cast<long long>(kDepthLimit)));
      }
    }
    start = end + 1;
  }
  return qio::Error();
}

qio::Error CheckFolderList(std::string_view folder_list) {
  // Without this, ForEachFolder would hand over one empty piece, and an empty list would count as
  // one folder.
  if (folder_list.empty()) return qio::Error();
  qio::Error err = CheckFolderListLength(static_cast<int64_t>(folder_list.size()));
  if (!err.ok()) return err;
  int64_t count = 0;
  return ForEachFolder(folder_list, [&count](std::string_view piece) {
    // Counted before the entry is looked at, so folder 100001 ends the walk with this message
    // whatever its path holds.
    qio::Error many = CheckFolderCount(++count);
    if (!many.ok()) return many;
    qio::Error checked = CheckPathLength(static_cast<int64_t>(piece.size()));
    return checked.ok() ? CheckEntry(piece) : checked;
  });
}

NameRules HostRules() { return qio::OnWindows() ? NameRules::kWindows : NameRules::kExact; }

std::string RulesFault(std::string_view path, NameRules rules) {
  if (rules != NameRules::kWindows) return "";
  std::string why;
  (void)ForEachPart(path, [&why](std::string_view part) {
    if (const char* fault = qio::WindowsNameFault(part)) {
      why = "\"" + qio::Cut(part) + "\": " + fault;
      // Serves only to stop the walk at the first bad part; the error itself is dropped and `why`
      // carries the answer.
      return qio::Error("refused");
    }
    return qio::Error();
  });
  return why;
}

qio::Error SameFile(std::string_view earlier, std::string_view later) {
  std::string cause = earlier.empty() ? "the archive path \"" + qio::Cut(later) +
                                            "\" names a file that an earlier path made already"
                                      : "the archive paths \"" + qio::Cut(earlier) + "\" and \"" +
                                            qio::Cut(later) + "\" name one file";
  return qio::Error("invalid package", qio::Error::Kind::kDamaged, cause);
}

qio::Error PathCheck::AddFolderList(std::string_view folder_list) {
  // The whole list passes here before a folder is recorded, so an entry refused at its end leaves
  // `seen_` as it was.
  qio::Error err = CheckFolderList(folder_list);
  if (!err.ok() || folder_list.empty()) return err;
  return ForEachFolder(folder_list, [this](std::string_view folder) { return Add(folder); });
}

qio::Error PathCheck::Add(std::string_view path) {
  qio::Error err = CheckPathLength(static_cast<int64_t>(path.size()));
  if (err.ok()) err = CheckEntry(path);
  if (!err.ok()) return err;
  std::string fault = RulesFault(path, rules_);
  if (!fault.empty()) return qio::Error("invalid path : " + qio::Cut(path) + " (" + fault + ")");
  // emplace leaves an existing entry alone, so on a clash `at` is the earlier path and SameFile
  // can name both.
  auto [at, added] =
      seen_.emplace(std::hash<std::string>()(PathForm(path, rules_)), qio::Cut(path));
  if (!added) return SameFile(at->second, path);
  return qio::Error();
}

std::string EntryPath(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

}  // namespace qzip
