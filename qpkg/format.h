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

// The short hash of a public-key text that `dev unpack` prints after
// "phash=": the CRC-32 of the text in hex, least significant byte first;
// "00000000" for no key. It is no identity: the fingerprint is.
std::string KeyHash(std::string_view public_pem);

}  // namespace qpkg

#endif  // QPKG_FORMAT_H_
