#include "qcom/pace.h"

#include <algorithm>

namespace qcom {
namespace {

// Transfers at the start: enough to fill a short link, few enough for a
// server that accepts only a few connections at a time.
constexpr int kFirst = 2;
// A connect this much slower than the fastest, and slower than the floor,
// waited for a retransmitted SYN or a full listen queue.
constexpr int kSlowFactor = 4;
constexpr auto kSlowFloor = std::chrono::milliseconds(150);
// Rounds in a row that must fail to beat the best rate before the number of
// transfers stops growing: the rate of one round of a few segments swings
// with the losses of a long link.
constexpr int kPatience = 3;
// A first connect at least this slow crossed a long link: there a round of
// growth lasts a round trip or more, so all transfers start at once. A
// server near by, where a small listen queue is the likely limit, gets one
// more at a time.
constexpr auto kLongLink = std::chrono::milliseconds(10);

}  // namespace

Pace::Pace(int most, Clock::time_point now)
    : most_(std::max(1, most)), limit_(std::min(kFirst, most_)), round_start_(now) {}

void Pace::NewRound(Clock::time_point now, int64_t received) {
  round_start_ = now;
  round_received_ = received;
  round_done_ = 0;
}

void Pace::Completed(Clock::time_point now, int64_t received) {
  if (++round_done_ < limit_) return;
  double seconds = std::chrono::duration<double>(now - round_start_).count();
  double rate = seconds > 0 ? static_cast<double>(received - round_received_) / seconds : 0;
  bool faster = rate > last_rate_ * 1.1 || seconds <= 0;
  flat_rounds_ = faster ? 0 : flat_rounds_ + 1;
  // More transfers that did not make it faster, round after round, stay.
  if (flat_rounds_ >= kPatience) growing_ = false;
  if (growing_ && limit_ < most_ && faster) ++limit_;
  last_rate_ = std::max(last_rate_, rate);
  NewRound(now, received);
}

void Pace::Connected(Clock::duration connect, Clock::time_point now, int64_t received,
                     Clock::time_point asked) {
  if (connect <= Clock::duration(0)) return;  // a reused connection
  bool first = fastest_ == Clock::duration::max();
  bool slow = !first && connect > fastest_ * kSlowFactor && connect > kSlowFloor;
  fastest_ = std::min(fastest_, connect);
  if (slow) Trouble(now, received, asked);
  if (first && connect >= kLongLink) {
    far_ = true;
    if (growing_) limit_ = most_;
  }
}

void Pace::Trouble(Clock::time_point now, int64_t received, Clock::time_point asked) {
  growing_ = false;
  if (halved_ && asked < *halved_) return;
  limit_ = std::max(1, limit_ / 2);
  halved_ = now;
  NewRound(now, received);
}

void Pace::One() {
  most_ = 1;
  limit_ = 1;
}

}  // namespace qcom
