#include "qpkg/hasher.h"

#include <utility>

namespace qpkg {

PieceHasher::PieceHasher(std::string_view first, size_t piece) {
  for (std::string& slot : slots_) slot.resize(piece);
  sha_.Update(first);
  thread_ = std::thread([this] { Run(); });
}

PieceHasher::~PieceHasher() { Stop(); }

char* PieceHasher::NextBuffer() {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [this] { return published_ - hashed_ < kSlots; });
  return slots_[published_ % kSlots].data();
}

void PieceHasher::Publish(size_t size) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    sizes_[published_ % kSlots] = size;
    ++published_;
  }
  changed_.notify_all();
}

std::string PieceHasher::Finish() {
  Stop();
  if (fault_) std::rethrow_exception(fault_);
  return sha_.Final();
}

void PieceHasher::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void PieceHasher::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    changed_.wait(lock, [this] { return hashed_ < published_ || closing_; });
    if (hashed_ == published_) return;  // closing, and all is hashed
    size_t slot = hashed_ % kSlots;
    lock.unlock();
    // After a fault the pieces are only let go, so that the caller never
    // waits for a buffer; Finish reports the fault.
    if (!fault_) {
      try {
        sha_.Update(std::string_view(slots_[slot].data(), sizes_[slot]));
      } catch (...) {
        fault_ = std::current_exception();
      }
    }
    lock.lock();
    ++hashed_;
    changed_.notify_all();
  }
}

}  // namespace qpkg
