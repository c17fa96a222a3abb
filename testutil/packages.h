// Test helpers that rewrite package files, for tests of what a hostile
// package does to the programs that read it.
#ifndef TESTUTIL_PACKAGES_H_
#define TESTUTIL_PACKAGES_H_

#include <filesystem>
#include <string>

namespace testutil {

// Copies the package `from` to `to` with `public_pem` as the key of its
// signature document, and the checksums to go with it. Faults
// (std::runtime_error) when `from` is no package.
void WithPublicKey(const std::filesystem::path& from, const std::filesystem::path& to,
                   const std::string& public_pem);

}  // namespace testutil

#endif  // TESTUTIL_PACKAGES_H_
