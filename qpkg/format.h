// The package format, written down once for the unpacker, the package writer
// and the publisher's inspection: the subtype, the role of each chunk, the
// reserve layout, the document keys, the operating-system list, the checks of
// a package's frame and documents, the signed digest and the short key hash.
// The key fingerprint is qsign::Fingerprint.
#ifndef QPKG_FORMAT_H_
#define QPKG_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qdb/qdb.h"
#include "qio/qio.h"
#include "qzip/format.h"

namespace qpkg {

inline constexpr std::string_view kSubtype = "QPKG";

// What chunk i of a package holds: chunk 0 the info document, chunk 1 the
// signature document, chunk 2 + j payload j.
enum class Role { kInfo, kSignature, kPayload };
inline constexpr size_t kInfoChunk = 0;
inline constexpr size_t kSignatureChunk = 1;
inline constexpr size_t kDocumentChunks = 2;
Role RoleOf(size_t chunk);
inline size_t PayloadChunk(size_t payload) { return kDocumentChunks + payload; }
// The payload that chunk i (a payload chunk) holds.
inline size_t PayloadOf(size_t chunk) { return chunk - kDocumentChunks; }

// Keys of the info document and, for "public", of the signature document.
inline constexpr std::string_view kNameKey = "name";
inline constexpr std::string_view kVersionKey = "version";
inline constexpr std::string_view kTextKey = "text";
inline constexpr std::string_view kReleaseKey = "release";
// The signer's PEM public key in the signature document.
inline constexpr std::string_view kPublicKey = "public";

// The reserve of a package with these documents: the CRC-32 of the info
// document in bytes 0 to 3, that of the signature document in bytes 4 to 7.
std::string Reserve(std::string_view info_chunk, std::string_view sign_chunk);
// The checksum that `reserve` holds for document chunk `chunk` (0 or 1).
std::string_view StoredChecksum(std::string_view reserve, size_t chunk);

// What is wrong with a package's frame, before any document is read.
enum class FrameFault {
  kNone,
  kSubtype,      // the container is no package
  kNoDocuments,  // fewer chunks than the two documents
  kTooLarge,     // a document is larger than kDocumentLimit
};
// The one check of a package's frame: its subtype and the chunk sizes of an
// indexed container, in this order.
FrameFault CheckFrame(std::string_view subtype, const std::vector<int64_t>& sizes);
// A person's words for a fault of the frame.
std::string Describe(FrameFault fault);
// Whether both documents match their checksums in the reserve.
bool DocumentsMatch(std::string_view reserve, std::string_view info_chunk,
                    std::string_view sign_chunk);

// "pkg0", "pkg1", ...: the key of payload j's operating-system number in the
// info document and of its signature in the signature document.
std::string PkgKey(size_t j);

// The operating-system numbers pkg0, pkg1, ... of an info document, up to the
// first key that is missing. A value of another type than int reads as 0.
std::vector<int64_t> Systems(const qdb::toolbox& info);

// "exec0", "exec1", ...: the key under which the info document lists the
// files of payload j that are to be executable, one path a line as the
// payload's archive names them ("tool/bin/run"). Readers that do not know
// the key ignore it; on systems with execute bits the unpacker sets them.
std::string ExecKey(size_t j);
// The paths listed under ExecKey(j); none when the key is missing or no text.
std::vector<std::string> ExecutablePaths(const qdb::toolbox& info, size_t j);
// The text to store under ExecKey(j) for `paths`. A path that is empty or
// holds a line feed cannot be listed: an error that names it.
qio::Result<std::string> ExecutableList(const std::vector<std::string>& paths);

// The highest operating-system number that a build of dev has: 0 is any
// system, 1 Windows, 2 Linux, 3 macOS.
inline constexpr int64_t kLastSystem = 3;
// A person's name for an operating-system number of a payload: "any
// system (0)", "Windows (1)", "Linux (2)", "macOS (3)", else "system N".
std::string SystemName(int64_t os);

// The names the paths of a payload for operating system `os` must keep: 0
// lands on every system and 1 on Windows, so both keep Windows's; the usual
// volumes of 3 (macOS) fold case; 2 (Linux) and others keep every name
// apart.
qzip::NameRules PayloadRules(int64_t os);

// The digest a package signs for one payload: SHA3-512 of the info chunk
// followed by the payload, here the `length` bytes of `file` from `offset`,
// read in 10 MiB pieces. Fails when the file ends early.
qio::Result<std::string> SignedDigest(std::string_view info_chunk, qio::File& file, int64_t offset,
                                      int64_t length);

// The names in a program's folder that belong to the program itself, which
// no package may take: whole names, and ends of names (a download's files).
// The program names its files (dev/files.h); this package only keeps
// package names off them.
struct OwnNames {
  std::vector<std::string> names;
  std::vector<std::string> ends;
  std::string owner;  // whose files they are, as the refusal names it ("dev")
};

// Whether `name` may name a package: its folder ./NAME/ that `dev unpack`
// makes, its download NAME_dwn.webp, its segments on a site. One rule for
// every program, on every platform, as Windows (where most users are) reads
// names. Refused:
// - a name that is not valid UTF-8, which some platforms and readers would
//   turn into another name (U+FFFD);
// - a name that is no folder name of its own (qio::IsOneFileName), or only
//   dots and spaces;
// - a C0 control character or DEL;
// - a name Windows cannot hold (qio::WindowsNameFault): a device name, a
//   character Windows refuses, a dot or a space at the end;
// - one of `own`'s names, or a name ending in one of its ends, as Windows
//   finds them (qio::WindowsFold);
// - "~" followed by a digit: Windows's short form of a long name
//   ("KNOWN_~1.QDB"), which may be one of those files under another name.
// The error says why: "NAME : not a package name (...)", NAME cut short.
qio::Error CheckName(std::string_view name, const OwnNames& own);

// The short hash of a public-key text that `dev unpack` prints after
// "phash=": the CRC-32 of the text in hex, least significant byte first;
// "00000000" for no key. It is no identity: the fingerprint is.
std::string KeyHash(std::string_view public_pem);

}  // namespace qpkg

#endif  // QPKG_FORMAT_H_
