// Helpers shared by the fuzz targets: a hard stop on a broken property, a
// scratch folder per process, and a search for symbolic links. Snapshots of
// folder trees come from testutil.
#ifndef FUZZ_FUZZUTIL_H_
#define FUZZ_FUZZUTIL_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace fuzzutil {

// Prints "broken: <what>" and aborts, which libFuzzer reports as a finding.
void Require(bool holds, std::string_view what);

// A folder of its own for this process under the temporary folder, made on
// the first call and removed when the process exits normally.
const std::filesystem::path& Scratch();

// The fuzz input as a byte string.
inline std::string Bytes(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// Writes `bytes` to a new file at `path`, aborting on failure.
void WriteFile(const std::filesystem::path& path, std::string_view bytes);

// Whether a symbolic link lies anywhere under `root`.
bool HasLink(const std::filesystem::path& root);

}  // namespace fuzzutil

#endif  // FUZZ_FUZZUTIL_H_
