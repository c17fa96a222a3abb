// `qpack inspect`: what a container holds and whether its checksums and
// signatures hold. Everything read here may be damaged or hostile, so texts
// are shown with their control characters masked and nothing is allocated
// beyond what the file holds.
#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qdb/qdb.h"
#include "qio/qio.h"
#include "qio/text.h"
#include "qpack/files.h"
#include "qpack/qpack.h"
#include "qpkg/format.h"
#include "qpkg/qpkg.h"
#include "qsc/qsc.h"
#include "qsc/walker.h"
#include "qsign/qsign.h"
#include "qzip/format.h"
#include "qzip/qzip.h"

namespace qpack {
namespace {

using qio::Error;
using qio::File;
using qio::Result;

// A report lists this many chunks at most, so that its text stays small
// whatever the file holds; one line tells how many more there are.
constexpr size_t kListedChunks = 10000;

// `bytes` with control characters shown as "?", so that a file cannot steer
// the terminal.
std::string Shown(std::string_view bytes) {
  std::string out(bytes);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

// A reader's message on one line: they may end with the line they refused.
std::string Message(const Error& err) {
  std::string message = err.message();
  if (message.ends_with('\n')) message.pop_back();
  return Shown(message);
}

void Line(Report& report, std::string_view label, const std::string& text) {
  std::string line(label);
  if (!text.empty()) line = qio::Format("%-10s ", line.c_str()) + text;
  report.text += line + "\n";
}

void Fail(Report& report, std::string_view label, const std::string& text) {
  Line(report, label, text);
  ++report.failures;
}

std::string Bytes(int64_t count) {
  return qio::Format("%lld bytes", static_cast<long long>(count));
}

void ChunkLine(Report& report, const qsc::toolbox& box, size_t i, const std::string& role) {
  Line(report, qio::Format("chunk %zu", i),
       Bytes(box.Sizes[i]) + (role.empty() ? "" : "  ") + role);
}

// Whether chunk i gets a line of its own. The first one that does not gets
// one line for itself and all after it.
bool Listed(Report& report, const qsc::toolbox& box, size_t i) {
  if (i < kListedChunks) return true;
  Line(report, "chunks",
       qio::Format("%zu more, from chunk %zu on, not listed", box.Sizes.size() - i, i));
  return false;
}

void Checksum(Report& report, size_t chunk, std::string_view stored, std::string_view data) {
  std::string label = qio::Format("crc %zu", chunk);
  std::string computed = qsc::Crc32hash(data);
  if (qio::Bequal(stored, computed)) {
    Line(report, label, "right (" + qio::Bprint(stored) + ")");
  } else {
    Fail(report, label,
         "WRONG: the reserve holds " + qio::Bprint(stored) + ", the chunk gives " +
             qio::Bprint(computed));
  }
}

// The first `limit` bytes of chunk i at most.
Result<std::string> ChunkHead(File& file, const qsc::toolbox& box, size_t i, int64_t limit) {
  return qio::ReadAt(file, qsc::DataAt(box, i), std::min(box.Sizes[i], limit));
}

// A qdb document shown as the writer puts it, one indented line per entry.
void ShowDocument(Report& report, const qdb::toolbox& doc) {
  Result<std::string> text = doc.Write();
  size_t start = 0;
  while (start < text.value.size()) {
    size_t end = std::min(text.value.find('\n', start), text.value.size());
    report.text += "  " + Shown(text.value.substr(start, end - start)) + "\n";
    start = end + 1;
  }
}

void InspectArchive(File& file, const qsc::toolbox& box, Report& report) {
  if (box.Sizes.empty()) {
    Fail(report, "chunks", "none: an archive begins with its folder list");
    return;
  }
  Error long_list = qzip::CheckFolderListLength(box.Sizes[0]);
  if (!long_list.ok()) {
    Fail(report, "chunk 0", long_list.message());
    return;
  }
  Result<std::string> folders = qsc::ReadChunk(file, box, 0);
  if (!folders.ok()) {
    Fail(report, "chunk 0", folders.err.message());
    return;
  }
  ChunkLine(report, box, 0, "folder list");
  for (size_t i = 1; i < box.Sizes.size(); ++i) {
    if (!Listed(report, box, i)) break;
    long long number = static_cast<long long>(qzip::FileOf(static_cast<int64_t>(i)));
    if (qzip::RoleOf(static_cast<int64_t>(i)) == qzip::Role::kContents) {
      ChunkLine(report, box, i, qio::Format("contents of file %lld", number));
      continue;
    }
    // One byte more than is shown tells whether there is more.
    Result<std::string> path = ChunkHead(file, box, i, qio::kQuoteLimit + 1);
    if (!path.ok()) {
      Fail(report, qio::Format("chunk %zu", i), path.err.message());
      return;
    }
    ChunkLine(report, box, i,
              qio::Format("path of file %lld: ", number) + Shown(qio::Cut(path.value)));
  }
  Checksum(report, 0, qzip::StoredChecksum(box.Reserve), folders.value);
  if (!qzip::WholeFiles(static_cast<int64_t>(box.Sizes.size()))) {
    Fail(report, "chunks", "an even number: the last chunk belongs to no file");
  }
  // An archive alone may land anywhere, Windows included.
  Error paths = qzip::CheckPaths(file, 0, box.Datasize + box.Headsize, qzip::NameRules::kWindows);
  if (!paths.ok()) {
    Fail(report, "paths", paths.message() + (paths.cause().empty() ? "" : ": " + paths.cause()));
  }
}

void InspectPayloads(File& file, const qsc::toolbox& box, const std::string& info_chunk,
                     const std::vector<int64_t>& systems, const qdb::toolbox& sign, bool is_signed,
                     Report& report) {
  std::string public_pem = sign.Get(qpkg::kPublicKey).first.Dstr;
  for (size_t j = 0; j < systems.size(); ++j) {
    std::string label = qio::Format("payload %zu", j);
    std::string what = qio::Format("system %lld: ", static_cast<long long>(systems[j]));
    size_t chunk = qpkg::PayloadChunk(j);
    if (chunk >= box.Sizes.size()) {
      Fail(report, label, what + qio::Format("no chunk %zu", chunk));
      continue;
    }
    // Paths a reader on that system would refuse fail the package here too.
    Error paths = qzip::CheckPaths(file, qsc::DataAt(box, chunk), box.Sizes[chunk],
                                   qpkg::PayloadRules(systems[j]));
    if (!paths.ok()) {
      Fail(report, label,
           what + paths.message() + (paths.cause().empty() ? "" : ": " + paths.cause()));
    }
    if (!is_signed) {
      Line(report, label, what + "unsigned");
      continue;
    }
    Result<std::string> digest =
        qpkg::SignedDigest(info_chunk, file, qsc::DataAt(box, chunk), box.Sizes[chunk]);
    if (!digest.ok()) {
      Fail(report, label, what + digest.err.message());
      continue;
    }
    std::string signature = sign.Get(qpkg::PkgKey(j)).first.Dbytes;
    Result<bool> valid = qsign::Verify(public_pem, signature, digest.value);
    if (valid.value) {
      Line(report, label, what + "signature verifies");
    } else {
      std::string why = valid.ok() ? "" : " (" + valid.err.message() + ")";
      Fail(report, label, what + "signature does NOT verify" + why);
    }
  }
}

// One file of a payload's archive as its listing shows it.
struct ArchiveFile {
  std::string path;         // shown: cut short, control characters masked
  int64_t size = -1;        // -1 when its contents chunk is missing
  bool executable = false;  // listed in `executables`
};

// The files of the folder archive that lies `length` bytes long at `at` in
// `file`, walked as every reader walks a container: their paths, sizes and
// whether `executables` lists them, the first `limit` of them; `more`
// counts the rest. Contents are skipped, never read.
Result<std::vector<ArchiveFile>> ArchiveFiles(File& file, int64_t at, int64_t length,
                                              const std::set<std::string>& executables,
                                              size_t limit, int64_t& more) {
  constexpr int64_t kReadPiece = 64 * 1024;
  qsc::Walker walk(length);
  std::vector<ArchiveFile> files;
  std::string piece, path;
  std::string_view rest;
  more = 0;
  for (;;) {
    if (rest.empty() && walk.offset() < length) {
      Result<std::string> read =
          qio::ReadAt(file, at + walk.offset(), std::min(kReadPiece, length - walk.offset()));
      if (!read.ok()) return read.err;
      if (read.value.empty()) return Error("the payload ends early");
      piece = std::move(read.value);
      rest = piece;
    }
    int64_t before = walk.offset();
    qsc::Walker::Event event = walk.Next(rest);
    switch (event) {
      case qsc::Walker::Event::kMore:
        // Nothing more to give it.
        if (walk.offset() >= length && before == walk.offset()) return files;
        break;
      case qsc::Walker::Event::kHeader:
        break;
      case qsc::Walker::Event::kChunk: {
        int64_t chunk = walk.chunk_index();
        bool listed = files.size() < limit;
        if (chunk == 0 || !listed || qzip::RoleOf(chunk) == qzip::Role::kContents) {
          if (chunk > 0 && qzip::RoleOf(chunk) == qzip::Role::kContents && listed &&
              !files.empty()) {
            files.back().size = walk.chunk_length();
          }
          if (chunk > 0 && qzip::RoleOf(chunk) == qzip::Role::kPath && !listed) ++more;
          walk.Skip();
          rest = {};
        } else {
          path.clear();
        }
        break;
      }
      case qsc::Walker::Event::kData:
        path.append(walk.data());
        // A path longer than an archive may hold is no listed one; the rest
        // of it is not read.
        if (path.size() > static_cast<size_t>(qzip::kPathLimit)) {
          walk.Skip();
          rest = {};
        }
        break;
      case qsc::Walker::Event::kChunkEnd:
        if (walk.chunk_index() > 0 && qzip::RoleOf(walk.chunk_index()) == qzip::Role::kPath &&
            files.size() < limit) {
          files.push_back({Shown(qio::Cut(path)), -1, executables.count(path) > 0});
        }
        break;
      case qsc::Walker::Event::kEnd:
        return files;
      case qsc::Walker::Event::kRefused:
        return walk.error();
    }
  }
}

// The files of each payload: path, size and whether dev makes it executable.
void ListPayloadFiles(File& file, const qsc::toolbox& box, const qdb::toolbox& info,
                      size_t payloads, Report& report) {
  for (size_t j = 0; j < payloads; ++j) {
    size_t chunk = qpkg::PayloadChunk(j);
    if (chunk >= box.Sizes.size()) continue;
    std::string label = qio::Format("files %zu", j);
    std::vector<std::string> listed = qpkg::ExecutablePaths(info, j);
    int64_t more = 0;
    Result<std::vector<ArchiveFile>> files =
        ArchiveFiles(file, qsc::DataAt(box, chunk), box.Sizes[chunk],
                     std::set<std::string>(listed.begin(), listed.end()), kListedChunks, more);
    if (!files.ok()) {
      Fail(report, label, "cannot be listed: " + Message(files.err));
      continue;
    }
    Line(report, label,
         qio::Format("%lld files",
                     static_cast<long long>(files.value.size()) + static_cast<long long>(more)));
    for (const ArchiveFile& one : files.value) {
      report.text += qio::Format("  %-10s %14lld  ", one.executable ? "executable" : "file",
                                 static_cast<long long>(one.size)) +
                     one.path + "\n";
    }
    if (more > 0) {
      Line(report, label, qio::Format("%lld more, not listed", static_cast<long long>(more)));
    }
  }
}

// What chunk i of a package holds, for its line.
std::string Role(size_t i) {
  switch (qpkg::RoleOf(i)) {
    case qpkg::Role::kInfo:
      return "info document";
    case qpkg::Role::kSignature:
      return "signature document";
    case qpkg::Role::kPayload:
      break;
  }
  return qio::Format("payload %zu", qpkg::PayloadOf(i));
}

void InspectPackage(File& file, const qsc::toolbox& box, Report& report) {
  for (size_t i = 0; i < box.Sizes.size(); ++i) {
    if (!Listed(report, box, i)) break;
    ChunkLine(report, box, i, Role(i));
  }
  qpkg::FrameFault fault = qpkg::CheckFrame(box.Subtype, box.Sizes);
  if (fault != qpkg::FrameFault::kNone) {
    Fail(report, "chunks", qpkg::Describe(fault));
    return;
  }
  Result<std::string> info_chunk = qsc::ReadChunk(file, box, qpkg::kInfoChunk);
  Result<std::string> sign_chunk = qsc::ReadChunk(file, box, qpkg::kSignatureChunk);
  if (!info_chunk.ok() || !sign_chunk.ok()) {
    Fail(report, "chunks",
         "cannot be read: " + info_chunk.err.message() + sign_chunk.err.message());
    return;
  }
  Checksum(report, qpkg::kInfoChunk, qpkg::StoredChecksum(box.Reserve, qpkg::kInfoChunk),
           info_chunk.value);
  Checksum(report, qpkg::kSignatureChunk, qpkg::StoredChecksum(box.Reserve, qpkg::kSignatureChunk),
           sign_chunk.value);

  qdb::toolbox info = qdb::Initqdb();
  Error err = info.Read(info_chunk.value);
  if (!err.ok()) Fail(report, "info", "does not read: " + Message(err));
  Line(report, "info", "");
  ShowDocument(report, info);
  qdb::toolbox sign = qdb::Initqdb();
  bool is_signed = !sign_chunk.value.empty();
  err = sign.Read(sign_chunk.value);
  if (!err.ok()) Fail(report, "signature", "does not read: " + Message(err));

  std::vector<int64_t> systems = qpkg::Systems(info);
  std::string list;
  for (int64_t os : systems) list += qio::Format(" %lld", static_cast<long long>(os));
  if (systems.empty()) {
    Fail(report, "systems", "none: the info document names no payload (pkg0)");
  } else {
    Line(report, "systems", list.substr(1));
  }
  InspectPayloads(file, box, info_chunk.value, systems, sign, is_signed, report);
  ListPayloadFiles(file, box, info, systems.size(), report);
  std::string public_pem = sign.Get(qpkg::kPublicKey).first.Dstr;
  std::string hash = qpkg::KeyHash(public_pem);
  if (!is_signed) {
    Line(report, "key hash", hash + " (unsigned)");
    return;
  }
  // The key hash is short and only shown; the fingerprint names the key.
  Result<std::string> fingerprint = qsign::Fingerprint(public_pem);
  if (fingerprint.ok()) {
    Line(report, "key hash", hash + "  fingerprint " + fingerprint.value);
  } else {
    Fail(report, "key hash", hash + "  the key is invalid: " + Message(fingerprint.err));
  }
}

}  // namespace

Result<Report> Inspect(const std::string& path) {
  Result<Container> container = OpenContainer(path);
  if (!container.ok()) return container.err;
  const qsc::toolbox& box = container.value.box;
  File& file = container.value.file;

  Report report;
  Line(report, "prefix", Bytes(box.Headsize));
  Line(report, "subtype", Shown(box.Subtype));
  Line(report, "chunks", qio::Format("%zu", box.Sizes.size()));
  if (box.Subtype == qpkg::kSubtype) {
    InspectPackage(file, box, report);
  } else if (box.Subtype == qzip::kSubtype) {
    InspectArchive(file, box, report);
  } else {
    for (size_t i = 0; i < box.Sizes.size(); ++i) {
      if (!Listed(report, box, i)) break;
      ChunkLine(report, box, i, "");
    }
  }
  Line(report, "result",
       report.failures == 0 ? "all checks pass"
                            : qio::Format("%d check%s", report.failures,
                                          report.failures == 1 ? " fails" : "s fail"));
  return report;
}

}  // namespace qpack
