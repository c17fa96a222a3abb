// Packages: a chunk container of subtype "QPKG" that holds an info document,
// a signature document and one folder archive (payload) per operating system.
//
// Chunk 0 is the info document (qdb text: name, version, text, release and
// pkg0, pkg1, ... naming the operating system of each payload, 0 for any);
// chunk 1 the signature document (qdb text: the signer's PEM public key under
// "public" and the signature of payload j under pkg j), empty when the package
// is unsigned; chunk 2 + j payload j. Reserve bytes 0 to 3 and 4 to 7 hold the
// CRC-32 of chunks 0 and 1. Payload j is signed over the SHA3-512 digest of
// chunk 0 followed by chunk 2 + j, which binds the info document to it.
#ifndef QPKG_QPKG_H_
#define QPKG_QPKG_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qio/error.h"

namespace qpkg {

// The work folder of Unpack, relative to the working directory; the names of
// everything Unpack writes, and of the lock that guards it, start with this.
inline constexpr std::string_view kWorkFolder = "./temp675";
// The largest info or signature document a package may carry (16 MiB); a
// package with a larger one is invalid.
inline constexpr int64_t kDocumentLimit = int64_t{16} << 20;
// The name of the version file written into an unpacked package folder.
inline constexpr std::string_view kVersionFile = "_VRN_VERSION.txt";

// One package as unpacked. The caller sets Osnum; Unpack fills the rest.
struct toolbox {
  std::string Public;    // the signer's PEM public key; empty for an unsigned package
  // Not used by unpacking; kept because the published record has this
  // field in this place.
  std::string Spare;
  std::string Name;      // "name" of the info document
  double Version = 0;    // "version"
  std::string Text;      // "text"
  std::string Release;   // "release"
  std::string Downdate;  // local date of the unpacking, YYYYMMDD
  int64_t Osnum = 0;     // the operating system to unpack for

  // Looks at the signer's public-key text (empty for an unsigned package)
  // once the signature has been checked, before the extracted tree is kept;
  // an error refuses the package and is what Unpack returns.
  using KeyCheck = std::function<qio::Error(const std::string& public_pem)>;
  // Told after each piece of the payload how many of its bytes have been
  // read, hashed and extracted, and how many it has.
  using Watch = std::function<void(int64_t done, int64_t total)>;

  // Checks the package at `path`, picks the payload for Osnum (one for any
  // operating system first), checks its signature when the package is signed,
  // has `check` (when given) accept the key, tells `watch` (when given) how
  // the payload goes, extracts the payload into
  // "./temp675/temp/" and writes the version file into the first entry
  // there. Returns that entry's absolute path ("/" at the end for a folder).
  // The payload is read once: its pieces are hashed on a second thread while
  // they are written to the copy "./temp675/temp.webp" and extracted, so the
  // tree comes from the very bytes that were checked. A refused signature or
  // key removes what was extracted. Errors: that of emptying the work folder
  // (dirinit), "invalid package" (a document larger than kDocumentLimit among
  // the reasons), "OSnotsupportPKG", "invalid sign", those of `check` and of
  // Unzip, and the platform's for the files it writes. A "QPKG" container
  // with fewer than two chunks, a selected payload without its chunk, and an
  // extraction that creates nothing are faults.
  qio::Result<std::string> Unpack(std::string_view path, const KeyCheck& check = {},
                                  const Watch& watch = {});
};

// Empties the work folder: "./temp675" for false, "./temp674" for true is
// removed and created again. Fails with the platform's message for the step
// that failed ("mkdir ./temp675: Permission denied"). Unpack passes false and
// nothing here uses "./temp674"; the flag stays because the published
// interface has it.
qio::Error dirinit(bool other);

// The payloads of a package to write, in chunk order: the operating-system
// number each is for (0 for any) and the path of its folder archive.
using Payloads = std::vector<std::pair<int64_t, std::string>>;

// Writes the package file `path`. The info document is `info` (qdb text) with
// pkg j set to the number of payload j; `info` may set pkg keys itself, but
// none that would name a payload beyond the list. With `private_pem` the
// package is signed and `public_pem`, its public key, travels in it; with an
// empty `private_pem` the package is unsigned. Payloads are streamed from
// their files, which must be folder archives.
qio::Error Pack(std::string_view path, std::string_view info, const Payloads& payloads,
                std::string_view private_pem = {}, std::string_view public_pem = {});

}  // namespace qpkg

#endif  // QPKG_QPKG_H_
