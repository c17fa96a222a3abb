// The stop flag: set from a signal handler, read by every transfer.
#include <atomic>

#include "qcom/qcom.h"

namespace qcom {
namespace {

// A signal handler may touch only a lock-free atomic.
std::atomic<bool> stop_requested{false};
std::atomic<int> stoppable{0};
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

}  // namespace

void RequestStop() { stop_requested.store(true, std::memory_order_relaxed); }

bool StopRequested() { return stop_requested.load(std::memory_order_relaxed); }

bool Stoppable() { return stoppable.load(std::memory_order_relaxed) > 0; }

StoppableWork::StoppableWork() { stoppable.fetch_add(1, std::memory_order_relaxed); }
StoppableWork::~StoppableWork() { stoppable.fetch_sub(1, std::memory_order_relaxed); }

void ClearStop() { stop_requested.store(false, std::memory_order_relaxed); }

}  // namespace qcom
