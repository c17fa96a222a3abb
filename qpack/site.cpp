#include "qpack/site.h"

#include <algorithm>
#include <string>

#include "qio/qio.h"
#include "qpack/files.h"
#include "qsign/qsign.h"

namespace qpack {
namespace {

// Hashed files are read in pieces of at most this size.
constexpr int64_t kHashPiece = int64_t{1} << 20;

// Feeds the file at `path` to `hasher` in pieces; its size. The buffer grows
// to the largest file it has read, up to a piece: a site's small segments
// cost no more memory than they hold.
qio::Result<int64_t> Hash(const std::string& path, qsign::Sha256& hasher, std::string& buffer) {
  qio::Result<qio::File> file = qio::Open(path, "r");
  if (!file.ok()) return file.err;
  qio::Result<int64_t> length = file.value.FileSize();
  if (!length.ok()) return length.err;
  // One byte more than the file, so that one read takes all of it.
  size_t piece = static_cast<size_t>(std::clamp<int64_t>(length.value + 1, 1, kHashPiece));
  if (buffer.size() < piece) buffer.resize(piece);
  int64_t size = 0;
  for (;;) {
    qio::Result<int64_t> got =
        qio::ReadInto(file.value, buffer.data(), static_cast<int64_t>(buffer.size()));
    if (!got.ok()) return got.err;
    if (got.value == 0) return size;
    hasher.Update(std::string_view(buffer.data(), static_cast<size_t>(got.value)));
    size += got.value;
  }
}

}  // namespace

qio::Result<Catalogue> ReadSiteCatalogue(const std::string& folder) {
  std::string page = folder + std::string(kPage);
  if (!Exists(page)) return Catalogue();
  qio::Result<std::string> html = ReadWhole(page);
  if (!html.ok()) return html.err;
  qio::Result<Catalogue> catalogue = ReadSitePage(html.value);
  if (!catalogue.ok()) return qio::Error(page + ": " + catalogue.err.message());
  return catalogue;
}

qio::Result<Vouch> VouchOf(const std::string& path) {
  std::string buffer;
  qsign::Sha256 hasher;
  qio::Result<int64_t> size = Hash(path, hasher, buffer);
  if (!size.ok()) return size.err;
  return Vouch{size.value, hasher.HexFinal()};
}

qio::Error CheckSegments(const std::string& folder, const Entry& entry) {
  // A page can name anything; only plain names stay in the folder.
  if (!IsSiteName(entry.name)) return qio::Error("its name cannot name files on a site");
  std::string buffer;
  qsign::Sha256 hasher;
  int64_t joined = 0;
  for (int64_t i = 0; i < entry.num; ++i) {
    std::string segment = SegmentName(entry.name, i);
    qio::Result<int64_t> size = Hash(folder + segment, hasher, buffer);
    if (!size.ok()) return qio::Error("segment " + segment + ": " + size.err.message());
    joined += size.value;
    if (joined > entry.size) {
      return qio::Error(qio::Format("segments 0 to %lld hold more than its size of %lld bytes",
                                    static_cast<long long>(i), static_cast<long long>(entry.size)));
    }
  }
  if (joined != entry.size) {
    return qio::Error(qio::Format("its segments joined hold %lld bytes, not %lld",
                                  static_cast<long long>(joined),
                                  static_cast<long long>(entry.size)));
  }
  if (hasher.HexFinal() != entry.sha256) {
    return qio::Error("its segments joined have another SHA-256 than the catalogue's");
  }
  return qio::Error();
}

}  // namespace qpack
