// Test helpers that rewrite package files, for tests of what a hostile
// package does to the programs that read it.
#ifndef TESTUTIL_PACKAGES_H_
#define TESTUTIL_PACKAGES_H_

#include <cstdint>
#include <filesystem>
#include <string>

namespace testutil {

// Copies the package `from` to `to` with `public_pem` as the key of its
// signature document, and the checksums to go with it. Faults
// (std::runtime_error) when `from` is no package.
void WithPublicKey(const std::filesystem::path& from, const std::filesystem::path& to,
                   const std::string& public_pem);

// Writes to `to` an unsigned package "tool" of one payload for any operating
// system whose folder archive holds one file with an empty contents and a
// path of `path_bytes` bytes ("a" repeated), written in pieces so that
// nothing that large is ever held.
void WithLongPath(const std::filesystem::path& to, int64_t path_bytes);

// Copies the package (or any container) `from` to `to` with `count` empty
// chunks after its last chunk, and the end mark behind them. The checksums
// and signatures stay as they are: no chunk they cover changes.
void WithEmptyChunks(const std::filesystem::path& from, const std::filesystem::path& to,
                     int64_t count);

}  // namespace testutil

#endif  // TESTUTIL_PACKAGES_H_
