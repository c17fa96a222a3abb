// SHA3-512 on a thread of its own, fed through a few buffers that the caller
// fills in turn: while the thread hashes one piece, the caller reads the next
// and does its own work on the pieces it filled. Memory stays at the buffers,
// whatever the length of what is hashed.
#ifndef QPKG_HASHER_H_
#define QPKG_HASHER_H_

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "qsign/qsign.h"

namespace qpkg {

class PieceHasher {
 public:
  // Hashes `first`, then whatever is published, in order. Buffers hold
  // `piece` bytes each.
  PieceHasher(std::string_view first, size_t piece);
  ~PieceHasher();
  PieceHasher(const PieceHasher&) = delete;
  PieceHasher& operator=(const PieceHasher&) = delete;

  // The next buffer to fill, once the thread is done with it. It stays
  // readable by the caller until the next call.
  char* NextBuffer();
  // The buffer from NextBuffer holds `size` bytes to hash.
  void Publish(size_t size);
  // Waits until everything published is hashed and gives the digest. A fault
  // of the hash comes back here (std::runtime_error).
  std::string Finish();

 private:
  static constexpr size_t kSlots = 4;

  void Run();
  void Stop();

  std::array<std::string, kSlots> slots_;
  std::array<size_t, kSlots> sizes_{};
  uint64_t published_ = 0;  // pieces handed over
  uint64_t hashed_ = 0;     // pieces done with
  bool closing_ = false;
  std::mutex mu_;
  std::condition_variable changed_;
  qsign::Sha3_512 sha_;
  std::exception_ptr fault_;
  std::thread thread_;
};

}  // namespace qpkg

#endif  // QPKG_HASHER_H_
