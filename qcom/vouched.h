// What the catalogue vouches a download's file is, its size and SHA-256, and
// the check of the joined file against it. The digest follows the partial
// file as it fills: a thread hashes the bytes from the start as far as all
// of them are written, so that the check at the end has only the last few
// left to read and costs the download next to nothing.
#ifndef QCOM_VOUCHED_H_
#define QCOM_VOUCHED_H_

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "qio/error.h"
#include "qio/qio.h"
#include "qsign/qsign.h"

namespace qcom {

class JoinedDigest {
 public:
  // Of the partial file at `path`; `size` below 0 and an empty `sha256` each
  // vouch for nothing.
  JoinedDigest(int64_t size, std::string sha256, std::string path);
  ~JoinedDigest();
  JoinedDigest(const JoinedDigest&) = delete;
  JoinedDigest& operator=(const JoinedDigest&) = delete;

  // Whether a byte ending at `end` (an offset in the file) lies beyond the
  // vouched size: such bytes are never written.
  bool Beyond(int64_t end) const { return size_ >= 0 && end > size_; }

  // Bytes are about to be written at `offset`: what was hashed from there on
  // no longer holds, and hashing starts over.
  void Writing(int64_t offset);
  // The bytes before `prefix` are all in the file. The first call starts
  // the thread that hashes them; when the file cannot be opened for reading
  // there, the check reads it all at the end.
  void Ready(int64_t prefix);

  // Whether the file, `length` bytes long, is what is vouched for. Fails
  // with "download fail" and a cause that tells what differs, or with
  // "writing fail" when the file cannot be read.
  qio::Error Check(int64_t length);

 private:
  void Hash();
  void Stop();

  const int64_t size_;
  const std::string sha256_;
  const std::string path_;
  qsign::Sha256 hasher_;
  qio::File file_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  // Guarded by mutex_:
  int64_t ready_ = 0;     // bytes from the start that are in the file
  int64_t claimed_ = 0;   // bytes from the start read for hashing
  int64_t hashed_ = 0;    // bytes from the start in hasher_
  bool restart_ = false;  // some of what was claimed was written over
  bool stop_ = false;
  qio::Error error_;  // a read that failed
};

}  // namespace qcom

#endif  // QCOM_VOUCHED_H_
