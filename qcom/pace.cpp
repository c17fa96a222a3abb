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
// A connect at least this slow, at its fastest, crossed a long link: there a
// round lasts a round trip or more, and the number doubles per round instead
// of growing by one, so that it fills the link in a few of them. A server
// near by, where a small listen queue is the likely limit, gets one more at a
// time.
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
  if (growing_ && limit_ < most_ && faster) {
    bool far = fastest_ != Clock::duration::max() && fastest_ >= kLongLink;
    limit_ = std::min(most_, far ? 2 * limit_ : limit_ + 1);
  }
  last_rate_ = std::max(last_rate_, rate);
  NewRound(now, received);
}

void Pace::Connected(Clock::duration connect, Clock::time_point now, int64_t received) {
  if (connect <= Clock::duration(0)) return;  // a reused connection
  bool slow = fastest_ != Clock::duration::max() && connect > fastest_ * kSlowFactor &&
              connect > kSlowFloor;
  fastest_ = std::min(fastest_, connect);
  if (slow) Trouble(now, received);
}

void Pace::Trouble(Clock::time_point now, int64_t received) {
  limit_ = std::max(1, limit_ / 2);
  growing_ = false;
  NewRound(now, received);
}

void Pace::One() {
  most_ = 1;
  limit_ = 1;
}

}  // namespace qcom
