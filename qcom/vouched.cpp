// The joined file against the size and SHA-256 the catalogue vouches for.
#include "qcom/vouched.h"

#include <algorithm>
#include <string>
#include <utility>

#include "qcom/qcom.h"
#include "qio/qio.h"
#include "qsign/qsign.h"

namespace qcom {
namespace {

using qio::Error;
using Kind = Error::Kind;

// The hasher reads this much at a time: large enough that a call costs
// little, small enough that the check at the end waits for little.
constexpr int64_t kChunk = int64_t{1} << 20;

const char kDiffers[] =
    "the file joined from its segments differs from what the catalogue vouches for (";
const char kWhy[] =
    "): the site changed during the download, or a segment is damaged; run the download again";

// Adds the bytes of `file` from `from` up to `to` to `hasher`.
Error HashRange(qio::File& file, int64_t from, int64_t to, qsign::Sha256& hasher) {
  while (from < to) {
    int64_t n = std::min(kChunk, to - from);
    qio::Result<std::string> bytes = qio::ReadAt(file, from, n);
    if (!bytes.ok()) return bytes.err;
    if (static_cast<int64_t>(bytes.value.size()) != n) {
      return Error("unexpected end of file", Kind::kIo, file.path() + ": the file ended early");
    }
    hasher.Update(bytes.value);
    from += n;
  }
  return Error();
}

}  // namespace

JoinedDigest::JoinedDigest(int64_t size, std::string sha256, std::string path)
    : size_(size), sha256_(std::move(sha256)), path_(std::move(path)) {}

JoinedDigest::~JoinedDigest() { Stop(); }

void JoinedDigest::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void JoinedDigest::Writing(int64_t offset) {
  if (sha256_.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Nothing at or after `offset` is claimed until Ready says it is in place.
  ready_ = std::min(ready_, offset);
  if (offset < claimed_) restart_ = true;
}

void JoinedDigest::Ready(int64_t prefix) {
  if (sha256_.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ready_ = prefix;
    if (stop_) return;
  }
  if (!thread_.joinable() && prefix > 0) {
    qio::Result<qio::File> file = qio::Open(path_, "r");
    if (!file.ok()) return;
    file_ = std::move(file.value);
    thread_ = std::thread([this] { Hash(); });
  }
  wake_.notify_one();
}

// The thread: claims the next bytes in place, reads them without the lock,
// and counts them hashed unless something was written over what it claimed
// meanwhile, in which case it starts over from the beginning.
void JoinedDigest::Hash() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || restart_ || claimed_ < ready_; });
    if (stop_) return;
    if (restart_) {
      (void)hasher_.HexFinal();  // starts it over, empty
      claimed_ = hashed_ = 0;
      restart_ = false;
      continue;
    }
    int64_t from = claimed_;
    int64_t to = std::min(ready_, from + kChunk);
    claimed_ = to;
    lock.unlock();
    Error err = HashRange(file_, from, to, hasher_);
    lock.lock();
    if (!err.ok()) {
      error_ = err;
      return;
    }
    if (!restart_) hashed_ = to;
  }
}

Error JoinedDigest::Check(int64_t length) {
  Stop();
  if (size_ >= 0 && length != size_) {
    return Error("download fail", Kind::kNetwork,
                 kDiffers + std::to_string(length) + " bytes where it vouches for " +
                     std::to_string(size_) + kWhy);
  }
  if (sha256_.empty()) return Error();
  // What the thread hashed serves when nothing it claimed was written over.
  if (restart_ || !error_.ok() || hashed_ > length || !file_.is_open()) {
    (void)hasher_.HexFinal();
    hashed_ = 0;
  }
  if (!file_.is_open()) {
    qio::Result<qio::File> file = qio::Open(path_, "r");
    if (!file.ok()) return Error("writing fail", Kind::kIo, file.err.message());
    file_ = std::move(file.value);
  }
  Error err = HashRange(file_, hashed_, length, hasher_);
  // The file is renamed or removed next, which Windows allows an open file
  // only under conditions best not relied on.
  file_.Close();
  if (!err.ok()) return Error("writing fail", Kind::kIo, err.message());
  std::string digest = hasher_.HexFinal();
  if (digest != sha256_) {
    return Error(
        "download fail", Kind::kNetwork,
        std::string(kDiffers) + "SHA-256 " + digest + " where it vouches for " + sha256_ + kWhy);
  }
  return Error();
}

bool IsVouchedFile(const std::string& path, int64_t size, const std::string& sha256) {
  if (sha256.empty()) return false;
  qio::Result<qio::File> file = qio::Open(path, "r");
  if (!file.ok()) return false;
  qio::Result<int64_t> length = file.value.FileSize();
  if (!length.ok() || (size >= 0 && length.value != size)) return false;
  qsign::Sha256 hasher;
  return HashRange(file.value, 0, length.value, hasher).ok() && hasher.HexFinal() == sha256;
}

}  // namespace qcom
