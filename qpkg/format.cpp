/*
 * Holds the rules of the package layout as functions without shared state, so that writing and
 * checking use the same arithmetic. Reserve builds what DocumentsMatch later takes apart through
 * StoredChecksum, and PkgKey and ExecKey name the entries that Systems and ExecutablePaths read
 * back. SignedDigest feeds the info chunk to the hash before the payload, in pieces. CheckName
 * tries its tests in order and reports the first that hits.
 */
#include "qpkg/format.h"

#include <algorithm>

#include "qio/names.h"
#include "qpkg/qpkg.h"
#include "qsc/qsc.h"
#include "qsign/qsign.h"

namespace qpkg {

Role RoleOf(size_t chunk) {
  if (chunk == kInfoChunk) return Role::kInfo;
  return chunk == kSignatureChunk ? Role::kSignature : Role::kPayload;
}

// A checksum is four raw bytes, so the info half comes first and StoredChecksum finds either half
// from the chunk number alone.
std::string Reserve(std::string_view info_chunk, std::string_view sign_chunk) {
  return qsc::Crc32hash(info_chunk) + qsc::Crc32hash(sign_chunk);
}

std::string_view StoredChecksum(std::string_view reserve, size_t chunk) {
  // Chunk 1 gives bytes 4 to 7. The view points into the caller's reserve and must not outlive it.
  return reserve.substr(4 * chunk, 4);
}

FrameFault CheckFrame(std::string_view subtype, const std::vector<int64_t>& sizes) {
  if (subtype != kSubtype) return FrameFault::kSubtype;
  // Has to come before the lookups below, which would read past the end of a list with fewer than
  // two sizes.
  if (sizes.size() < kDocumentChunks) return FrameFault::kNoDocuments;
  if (sizes[kInfoChunk] > kDocumentLimit || sizes[kSignatureChunk] > kDocumentLimit) {
    return FrameFault::kTooLarge;
  }
  return FrameFault::kNone;
}

std::string Describe(FrameFault fault) {
  switch (fault) {
    case FrameFault::kNone:
      break;
    case FrameFault::kSubtype:
      return "not a package";
    case FrameFault::kNoDocuments:
      return "a package holds an info and a signature document first";
    case FrameFault::kTooLarge:
      return qio::Format("a document is larger than the %lld MiB a package may hold",
                         static_cast<long long>(kDocumentLimit >> 20));
  }
  return "";
}

bool DocumentsMatch(std::string_view reserve, std::string_view info_chunk,
                    std::string_view sign_chunk) {
  return StoredChecksum(reserve, kInfoChunk) == qsc::Crc32hash(info_chunk) &&
         StoredChecksum(reserve, kSignatureChunk) == qsc::Crc32hash(sign_chunk);
}

std::string PkgKey(size_t j) { return qio::Format("pkg%zu", j); }

std::vector<int64_t> Systems(const qdb::toolbox& info) {
  std::vector<int64_t> systems;
  for (size_t j = 0;; ++j) {
    auto [value, entry] = info.Get(PkgKey(j));
    // An empty entry means that the key is missing. With pkg0 and pkg2 but no pkg1, only the
    // number of pkg0 is returned.
    if (entry.empty()) return systems;
    systems.push_back(value.Dint);
  }
}

std::string SystemName(int64_t os) {
  switch (os) {
    case 0:
      return "any system (0)";
    case 1:
      return "Windows (1)";
    case 2:
      return "Linux (2)";
    case 3:
      return "macOS (3)";
    default:
      break;
  }
  return qio::Format("system %lld", static_cast<long long>(os));
}

std::string ExecKey(size_t j) { return qio::Format("exec%zu", j); }

std::vector<std::string> ExecutablePaths(const qdb::toolbox& info, size_t j) {
  std::string text = info.Get(ExecKey(j)).first.Dstr;
  std::vector<std::string> paths;
  for (size_t start = 0; start < text.size();) {
    // Without a further line feed, find gives npos and min makes it the text's size, which ends
    // the loop. "a\n\nb" gives "a" and "b": at the empty line end equals start.
    size_t end = std::min(text.find('\n', start), text.size());
    if (end > start) paths.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return paths;
}

qio::Result<std::string> ExecutableList(const std::vector<std::string>& paths) {
  std::string text;
  for (const std::string& path : paths) {
    // ExecutablePaths would read a path with a line feed as two paths and drop an empty one.
    if (path.empty() || path.find('\n') != std::string::npos) {
      return qio::Error("\"" + qio::Cut(path) +
                        "\": an executable file whose path holds a line feed cannot be listed");
    }
    text += (text.empty() ? "" : "\n") + path;
  }
  return text;
}

qzip::NameRules PayloadRules(int64_t os) {
  if (os == 0 || os == 1) return qzip::NameRules::kWindows;
  return os == 3 ? qzip::NameRules::kCaseFolds : qzip::NameRules::kExact;
}

qio::Result<std::string> SignedDigest(std::string_view info_chunk, qio::File& file, int64_t offset,
                                      int64_t length) {
  qsign::Sha3_512 hasher;
  hasher.Update(info_chunk);
  for (int64_t left = length; left > 0;) {
    qio::Result<std::string> piece = qio::ReadAt(file, offset, std::min(left, qio::kPiece));
    if (!piece.ok()) return piece.err;
    // An empty piece before the length is used up means the file has ended; without this test the
    // loop would never finish.
    if (piece.value.empty()) return qio::Error("unexpected end of file");
    hasher.Update(piece.value);
    // Advances by what was read, not by what was asked for, so a short read only costs another
    // round.
    offset += static_cast<int64_t>(piece.value.size());
    left -= static_cast<int64_t>(piece.value.size());
  }
  return hasher.Final();
}

namespace {

bool OwnName(std::string_view name, const OwnNames& own) {
  std::string folded = qio::WindowsFold(name);
  for (const std::string& whole : own.names) {
    if (folded == qio::WindowsFold(whole)) return true;
  }
  for (const std::string& end : own.ends) {
    if (folded.ends_with(qio::WindowsFold(end))) return true;
  }
  return false;
}

bool HasControl(std::string_view name) {
  // Where char is signed, bytes from 0x80 up are negative; the cast keeps the bytes of UTF-8
  // letters from counting as control characters.
  return std::any_of(name.begin(), name.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

qio::Error CheckName(std::string_view name, const OwnNames& own) {
  std::string why;
  if (!qio::IsUtf8(name)) {
    why = "not valid UTF-8";
  } else if (qio::WindowsFold(name).empty() || !qio::IsOneFileName(name)) {
    why = "no folder name";
  } else if (HasControl(name)) {
    why = "a control character";
  } else if (OwnName(name, own)) {
    why = "the name of one of " + own.owner + "'s own files";
  } else if (const char* fault = qio::WindowsNameFault(name)) {
    why = fault;
  } else if (qio::MayBeShortName(name)) {
    why = "\"~\" and a digit, the mark of a short name that may be one of " + own.owner +
          "'s own files";
  } else {
    return qio::Error();
  }
  return qio::Error(qio::Cut(name) + " : not a package name (" + why + ")");
}

std::string KeyHash(std::string_view public_pem) { return qio::Bprint(qsc::Crc32hash(public_pem)); }

}  // namespace qpkg
