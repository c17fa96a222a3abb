// How many transfers a download runs at once: a few at first, more while
// the total rate grows with them, fewer after a busy answer, a failed or
// slow connect. Decided from what the transfers report and a clock, so that
// it acts the same under a simulated clock.
#ifndef QCOM_PACE_H_
#define QCOM_PACE_H_

#include <chrono>
#include <cstdint>
#include <optional>

namespace qcom {

class Pace {
 public:
  using Clock = std::chrono::steady_clock;

  // At most `most` transfers (at least 1), from `now` on.
  Pace(int most, Clock::time_point now);

  int limit() const { return limit_; }
  // Whether the first connect crossed a long link, where the wait for an
  // answer is a good part of each segment's time.
  bool far() const { return far_; }

  // A segment's answer ended whole; `received` bytes have arrived in all.
  // After a round of as many segments as the limit, the limit grows by one
  // when the rate of the round beat the best before by a tenth; after a few
  // rounds in a row that did not, it grows no more.
  void Completed(Clock::time_point now, int64_t received);
  // The connect of an answer asked for at `asked` took `connect` (zero for
  // a reused connection). A first one across a long link allows the most at
  // once; one far slower than the fastest so far (a dropped SYN, a full
  // listen queue) is trouble.
  void Connected(Clock::duration connect, Clock::time_point now, int64_t received,
                 Clock::time_point asked);
  // A busy answer, a connection that failed or broke, to a request made at
  // `asked`: half as many, and no more growth. The troubles of requests made
  // before the last halving have the same cause (one full queue drops the
  // SYNs of many connects at once) and halve no further.
  void Trouble(Clock::time_point now, int64_t received, Clock::time_point asked);
  // Never more than one from now on (no place is known ahead of a segment).
  void One();

 private:
  void NewRound(Clock::time_point now, int64_t received);

  int most_;
  int limit_;
  bool growing_ = true;
  bool far_ = false;
  Clock::duration fastest_ = Clock::duration::max();
  std::optional<Clock::time_point> halved_;  // when trouble last halved the limit
  // The round under way: when it began, the bytes received by then, and
  // the segments completed in it.
  Clock::time_point round_start_;
  int64_t round_received_ = 0;
  int round_done_ = 0;
  double last_rate_ = 0;  // bytes a second of the best round so far
  int flat_rounds_ = 0;   // rounds in a row that were not faster
};

}  // namespace qcom

#endif  // QCOM_PACE_H_
