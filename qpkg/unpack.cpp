// Unpack: check a package, pick and verify its payload, extract it into the
// work folder and write the version file.
#include <algorithm>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "qdb/qdb.h"
#include "qio/folders.h"
#include "qio/qio.h"
#include "qpkg/format.h"
#include "qpkg/hasher.h"
#include "qpkg/platform.h"
#include "qpkg/qpkg.h"
#include "qsc/qsc.h"
#include "qsign/qsign.h"
#include "qzip/qzip.h"

namespace qpkg {
namespace {

using qio::Error;
using qio::File;
using qio::Result;

const std::string kPayloadCopy = std::string(kWorkFolder) + "/temp.webp";
const std::string kTree = std::string(kWorkFolder) + "/temp";

// Today's local date as YYYYMMDD.
std::string Today() {
  std::tm local = platform::LocalTime(std::time(nullptr));
  char text[16];
  std::strftime(text, sizeof text, "%Y%m%d", &local);
  return text;
}

// "invalid package", with why for a person: `cause` about the file `path`.
Error InvalidPackage(std::string_view path, const std::string& cause,
                     Error::Kind kind = Error::Kind::kDamaged) {
  return Error("invalid package", kind, std::string(path) + ": " + cause);
}

// What a person does about a file that arrived damaged.
constexpr std::string_view kDamaged = "the file is damaged: download it again";

// Why no payload fits `osnum`: the systems the package has payloads for.
Error NoPayloadFor(std::string_view path, const std::vector<int64_t>& systems, int64_t osnum) {
  std::string cause = std::string(path) + ": the package has no payload for this system, " +
                      SystemName(osnum) + ", nor for any system; ";
  if (systems.empty()) return Error("OSnotsupportPKG", Error::Kind::kOther, cause + "it has none");
  std::string listed;
  for (size_t j = 0; j < systems.size(); ++j) {
    listed += (j == 0 ? "" : j + 1 == systems.size() ? " and " : ", ") + SystemName(systems[j]);
  }
  return Error("OSnotsupportPKG", Error::Kind::kOther,
               cause + "it has payloads for " + listed + " only: ask its publisher for one");
}

// The payload for any operating system first, else the one for `osnum`;
// -1 when there is neither.
int64_t PayloadFor(const std::vector<int64_t>& list, int64_t osnum) {
  for (int64_t want : {int64_t{0}, osnum}) {
    for (size_t j = 0; j < list.size(); ++j) {
      if (list[j] == want) return static_cast<int64_t>(j);
    }
  }
  return -1;
}

// The payload is read in pieces of this size, a few of them at a time.
constexpr size_t kStreamPiece = size_t{1} << 20;

// Reads the `length` bytes of the payload at the position of `package` once:
// each piece goes to `hasher` (when the package is signed), which hashes it
// on its own thread, while this thread writes it to the payload copy and
// hands it to `unzip` (when its target is ready), then tells `watch`. A
// failed read or write of the copy ends the pass.
Error OnePass(File& package, File& copy, int64_t length, PieceHasher* hasher, qzip::Unzipper* unzip,
              const toolbox::Watch& watch) {
  std::string own;
  if (hasher == nullptr) own.resize(kStreamPiece);
  for (int64_t left = length; left > 0;) {
    int64_t want = std::min(left, static_cast<int64_t>(kStreamPiece));
    char* buffer = hasher ? hasher->NextBuffer() : own.data();
    Result<int64_t> got = qio::ReadInto(package, buffer, want);
    if (!got.ok()) return got.err;
    if (got.value < want) return Error("unexpected end of file");
    std::string_view piece(buffer, static_cast<size_t>(want));
    if (hasher) hasher->Publish(piece.size());
    Result<std::string> written = qio::Write(copy, piece);
    if (!written.ok()) return written.err;
    if (unzip) unzip->Feed(piece);
    left -= want;
    if (watch) watch(length - left, length);
  }
  return Error();
}

// Whether `signature` of the payload with `digest` verifies for `key`.
bool SignatureHolds(const std::string& key, const std::string& signature,
                    const std::string& digest) {
  // A key or signature that cannot be used is a signature that does not hold.
  Result<bool> verified = qsign::Verify(key, signature, digest);
  return verified.ok() && verified.value;
}

// Gives the files that the info document lists for payload j, in the
// extracted tree, the execute bits the umask allows. A listed path that is
// no regular file of the payload makes the package invalid.
Error MarkExecutables(const qdb::toolbox& info, size_t j, std::string_view package) {
  for (const std::string& path : ExecutablePaths(info, j)) {
    Error err = qzip::CheckEntry(path);
    if (err.ok()) err = qio::AllowExecute(kTree + "/" + path);
    if (!err.ok()) {
      return Error("invalid package", Error::Kind::kDamaged,
                   std::string(package) + ": the info document lists \"" + qio::Cut(path) +
                       qio::Format("\" as executable, which is no file of payload %zu (", j) +
                       err.message() + ")");
    }
  }
  return Error();
}

// The first entry of the extracted tree in byte order of the names; a tree
// that cannot be listed is an error, an empty one a fault.
Result<std::string> FirstEntry() {
  Result<std::vector<qio::FolderEntry>> listed = qio::ListFolder(kTree);
  if (!listed.ok()) return listed.err;
  if (listed.value.empty()) throw std::out_of_range("the payload holds no entry");
  return listed.value.front().name;
}

Error WriteVersionFile(const toolbox& package, const std::string& path) {
  // The info document's fields, then the day of the download.
  const std::pair<std::string_view, qdb::Value> fields[] = {
      {kNameKey, package.Name},       {kVersionKey, package.Version}, {kTextKey, package.Text},
      {kReleaseKey, package.Release}, {"download", package.Downdate},
  };
  qdb::toolbox doc = qdb::Initqdb();
  Error err;
  for (const auto& [key, value] : fields) {
    if (err.ok()) err = doc.Put(key, value);
  }
  if (!err.ok()) return err;
  Result<std::string> text = doc.Write();
  if (!text.ok()) return text.err;
  Result<File> file = qio::Open(path, "w");
  if (!file.ok()) return file.err;
  return qio::Write(file.value, text.value).err;
}

// The two documents of the indexed package at `path`, checked against the
// reserve. The index holds only chunks that lie within the file; `unread`
// is why it holds nothing, if it does not.
Result<std::pair<std::string, std::string>> Documents(File& package, const qsc::toolbox& box,
                                                      std::string_view path, const Error& unread) {
  FrameFault fault = CheckFrame(box.Subtype, box.Sizes);
  switch (fault) {
    case FrameFault::kNone:
      break;
    case FrameFault::kNoDocuments:
      throw std::out_of_range("the package lacks its info and signature documents");
    case FrameFault::kSubtype:
      return InvalidPackage(path, unread.ok() ? Describe(fault) : unread.message(),
                            Error::Kind::kNotFormat);
    case FrameFault::kTooLarge:
      // Nothing is read whole, nor sized by a declared length, past the limit.
      return InvalidPackage(path, Describe(fault));
  }
  Result<std::string> info = qsc::ReadChunk(package, box, kInfoChunk);
  if (!info.ok()) return InvalidPackage(path, "the info document: " + info.err.message());
  Result<std::string> signs = qsc::ReadChunk(package, box, kSignatureChunk);
  if (!signs.ok()) return InvalidPackage(path, "the signature document: " + signs.err.message());
  const std::pair<size_t, std::string_view> documents[] = {{kInfoChunk, info.value},
                                                           {kSignatureChunk, signs.value}};
  for (const auto& [chunk, data] : documents) {
    if (StoredChecksum(box.Reserve, chunk) == qsc::Crc32hash(data)) continue;
    return InvalidPackage(
        path, qio::Format("chunk %zu (the %s document) does not match its checksum; ", chunk,
                          chunk == kInfoChunk ? "info" : "signature") +
                  std::string(kDamaged));
  }
  return std::make_pair(std::move(info.value), std::move(signs.value));
}

// Why the signature of payload j, for system `os`, does not verify with
// `key`, the key in the package.
Error SignatureFails(std::string_view path, size_t j, int64_t os, const std::string& key) {
  Result<std::string> fingerprint = qsign::Fingerprint(key);
  std::string whose = fingerprint.ok() ? "the key in the package, " + fingerprint.value
                                       : "the key in the package, which cannot be used (" +
                                             fingerprint.err.message() + ")";
  return Error("invalid sign", Error::Kind::kDamaged,
               std::string(path) + qio::Format(": the signature of payload %zu, for ", j) +
                   SystemName(os) + ", does not verify with " + whose +
                   ": the file was damaged or altered; download it again, and if it is refused "
                   "again, tell its publisher");
}

}  // namespace

Error dirinit(bool other) {
  std::string folder(other ? "./temp674" : kWorkFolder);
  Error removed = qio::RemoveTree(folder);
  if (!removed.ok()) return removed;
  return qio::MakeFolder(folder);
}

Result<std::string> toolbox::Unpack(std::string_view path, const KeyCheck& check,
                                    const Watch& watch) {
  Error made = dirinit(false);
  if (!made.ok()) return made;
  qsc::toolbox box = qsc::Initqsc();
  box.Chunked = true;
  Result<File> opened = qio::Open(path, "r");
  // A file that cannot be read as a container keeps the all-zero subtype,
  // which is refused next as "invalid package", whatever the reason.
  Error unread = opened.err;
  if (opened.ok()) unread = box.ReadOpen(opened.value);
  File& package = opened.value;
  Result<std::pair<std::string, std::string>> documents = Documents(package, box, path, unread);
  if (!documents.ok()) return documents.err;
  const auto& [info_chunk, sign_chunk] = documents.value;

  qdb::toolbox info = qdb::Initqdb();
  // A fault in the info document is not looked at, on purpose: it keeps the
  // entries read before the fault, and missing ones read as zero or empty.
  // The document is covered by the checksum and, when signed, the signature.
  (void)info.Read(info_chunk);
  Name = info.Get(kNameKey).first.Dstr;
  Version = info.Get(kVersionKey).first.Dfloat;
  Text = info.Get(kTextKey).first.Dstr;
  Release = info.Get(kReleaseKey).first.Dstr;
  Downdate = Today();

  std::vector<int64_t> systems = Systems(info);
  int64_t d = PayloadFor(systems, Osnum);
  if (d < 0) return NoPayloadFor(path, systems, Osnum);
  size_t chunk = PayloadChunk(static_cast<size_t>(d));
  int64_t length = box.Sizes.at(chunk);
  // Paths this system cannot keep apart or hold refuse the package before
  // anything of it is written, once the signature and the key had their say.
  Error paths = qzip::CheckPaths(package, qsc::DataAt(box, chunk), length, qzip::HostRules());
  Result<File> copy = qio::CreateNew(kPayloadCopy);
  if (!copy.ok()) return copy.err;
  Result<int64_t> moved = package.Seek(qsc::DataAt(box, chunk));
  if (!moved.ok()) return moved.err;

  // The tree is extracted while the payload is copied and hashed, but it is
  // only kept when the signature and the key are accepted: otherwise the
  // work folder ends as if nothing had been extracted.
  // Creating the folder is housekeeping that is not examined on purpose: if
  // it fails, so does the extraction into it, with its own error.
  (void)qio::MakeFolder(kTree);
  qzip::Unzipper unzip;
  Error started = paths.ok() ? unzip.Start(kTree, length, true) : paths;
  std::optional<PieceHasher> hasher;
  if (!sign_chunk.empty()) hasher.emplace(info_chunk, kStreamPiece);
  Error passed = OnePass(package, copy.value, length, hasher ? &*hasher : nullptr,
                         started.ok() ? &unzip : nullptr, watch);
  std::string digest = hasher ? hasher->Finish() : std::string();
  copy.value.Close();
  package.Close();
  auto refuse = [&unzip](Error err) {
    unzip.Close();
    // The error to report is `err`. A tree left behind is never moved to its
    // package folder, and the next unpack empties the work folder first.
    (void)qio::RemoveTree(kTree);
    return err;
  };
  if (!passed.ok()) return refuse(passed);

  Public.clear();
  if (!sign_chunk.empty()) {
    qdb::toolbox signs = qdb::Initqdb();
    // A fault in the signature document is not looked at as such: the key or
    // signature it then lacks makes the check below fail.
    (void)signs.Read(sign_chunk);
    std::string signature = signs.Get(PkgKey(PayloadOf(chunk))).first.Dbytes;
    Public = signs.Get(kPublicKey).first.Dstr;
    if (!SignatureHolds(Public, signature, digest)) {
      return refuse(
          SignatureFails(path, PayloadOf(chunk), systems[static_cast<size_t>(d)], Public));
    }
  }
  if (check) {
    Error err = check(Public);
    if (!err.ok()) return refuse(err);
  }

  if (!started.ok()) return started;
  Error extracted = unzip.Finish();
  if (!extracted.ok()) {
    // A payload whose archive breaks its format arrived damaged (or was
    // published so, when it is unsigned).
    bool damaged =
        extracted.kind() == Error::Kind::kDamaged || extracted.kind() == Error::Kind::kNotFormat;
    if (damaged && extracted.cause().empty()) {
      extracted.WithCause(
          std::string(path) +
          qio::Format(": payload %zu is no sound folder archive (", PayloadOf(chunk)) +
          extracted.message() + "); " + std::string(kDamaged));
    }
    return extracted;
  }
  if (platform::KeepsExecuteBits()) {
    Error marked = MarkExecutables(info, PayloadOf(chunk), path);
    if (!marked.ok()) return refuse(marked);
  }
  Result<std::string> first = FirstEntry();
  if (!first.ok()) return first.err;
  std::string entry = qio::Abs(std::string(kTree) + "/" + first.value);
  Error written = WriteVersionFile(*this, entry + std::string(kVersionFile));
  if (!written.ok()) return written;
  return entry;
}

}  // namespace qpkg
