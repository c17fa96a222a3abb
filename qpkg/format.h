// The parts of the package format that the unpacker, the package writer and
// the publisher's inspection share, each in one place: the pkg keys, the
// operating-system list, the signed digest and the short key hash. The key
// fingerprint is qsign::Fingerprint.
#ifndef QPKG_FORMAT_H_
#define QPKG_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qdb/qdb.h"
#include "qio/qio.h"

namespace qpkg {

// "pkg0", "pkg1", ...: the key of payload j's operating-system number in the
// info document and of its signature in the signature document.
std::string PkgKey(size_t j);

// The operating-system numbers pkg0, pkg1, ... of an info document, up to the
// first key that is missing. A value of another type than int reads as 0.
std::vector<int64_t> Systems(const qdb::toolbox& info);

// The digest a package signs for one payload: SHA3-512 of the info chunk
// followed by the payload, here the `length` bytes of `file` from `offset`,
// read in 10 MiB pieces. Fails when the file ends early.
qio::Result<std::string> SignedDigest(std::string_view info_chunk, qio::File& file,
                                      int64_t offset, int64_t length);

// Whether `name` may name a package: its folder ./NAME/ that `dev unpack`
// makes, its download NAME_dwn.webp, its segments on a site. One rule for
// every program, on every platform. Refused:
// - a name that is not valid UTF-8, which some platforms and readers would
//   turn into another name (U+FFFD);
// - a name that is no folder name of its own: empty, ".", "..", or holding
//   "/", "\", ":" or a NUL byte;
// - a name of the program's own files beside it, as Windows finds them
//   (case folded, trailing dots and spaces ignored): the known keys and
//   their temporary file, the work folder and its lock, the program (`dev`,
//   `dev.exe` and `program` when given), and a download's file, lock, partial
//   file, state file and its temporary file (names ending in "_dwn.webp",
//   "_dwn.webp.lock", ...).
// The error says why: "NAME : not a package name (...)", NAME cut short.
qio::Error CheckName(std::string_view name, std::string_view program = {});

// The short hash of a public-key text that `dev unpack` prints after
// "phash=": the CRC-32 of the text in hex, least significant byte first;
// "00000000" for no key. It is no identity: the fingerprint is.
std::string KeyHash(std::string_view public_pem);

}  // namespace qpkg

#endif  // QPKG_FORMAT_H_
