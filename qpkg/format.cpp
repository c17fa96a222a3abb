#include "qpkg/format.h"

#include <algorithm>

#include "qsc/qsc.h"
#include "qsign/qsign.h"

namespace qpkg {

std::string PkgKey(size_t j) { return qio::Format("pkg%zu", j); }

std::vector<int64_t> Systems(const qdb::toolbox& info) {
  std::vector<int64_t> systems;
  for (size_t j = 0;; ++j) {
    auto [value, entry] = info.Get(PkgKey(j));
    if (entry.empty()) return systems;
    systems.push_back(value.Dint);
  }
}

qio::Result<std::string> SignedDigest(std::string_view info_chunk, qio::File& file,
                                      int64_t offset, int64_t length) {
  qsign::Sha3_512 hasher;
  hasher.Update(info_chunk);
  for (int64_t left = length; left > 0;) {
    qio::Result<std::string> piece = qio::ReadAt(file, offset, std::min(left, qio::kPiece));
    if (!piece.ok()) return piece.err;
    if (piece.value.empty()) return qio::Error("unexpected end of file");
    hasher.Update(piece.value);
    offset += static_cast<int64_t>(piece.value.size());
    left -= static_cast<int64_t>(piece.value.size());
  }
  return hasher.Final();
}

std::string KeyHash(std::string_view public_pem) {
  return qio::Bprint(qsc::Crc32hash(public_pem));
}

}  // namespace qpkg
