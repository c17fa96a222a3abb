// Download: the numbered segments of one file fetched several at once, each
// written at its own place in the partial file, going on from what a
// download that broke off left behind.
#include <algorithm>
#include <bit>
#include <chrono>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "qcom/client.h"
#include "qcom/engine.h"
#include "qcom/pace.h"
#include "qcom/partial.h"
#include "qcom/platform.h"
#include "qcom/qcom.h"
#include "qcom/site.h"
#include "qcom/vouched.h"
#include "qio/folders.h"
#include "qio/names.h"
#include "qio/qio.h"
#include "qio/status.h"

namespace qcom {
namespace {

using qio::Error;
using Clock = EngineClock;
using Kind = Error::Kind;

// What arrived is flushed and recorded this often, so that a kill loses no
// more; never after every segment, which would cost small segments dearly.
constexpr auto kCheckpoint = std::chrono::seconds(2);
// A server that answers 429 or 503 gets fewer transfers and is asked again
// after its Retry-After (up to kRetryAfterLimit), else after kBusyPause
// times the busy answers so far; the busy answer after kBusyTries of them
// is the last.
constexpr auto kBusyPause = std::chrono::milliseconds(500);
constexpr auto kRetryAfterLimit = std::chrono::seconds(30);
constexpr int kBusyTries = 6;
// Segments are started at most this far beyond the first whose place is not
// known, so that what the table holds ahead of the places stays small.
constexpr int64_t kAhead = 256;
// Files a download opens besides its connections once it runs (the partial
// file, the state file's temporary file and its lock, and the pair of
// sockets that wakes libcurl's wait), and the most files one transfer may
// take (its socket, and a second one while a connection is tried over two
// addresses).
constexpr int64_t kOwnFiles = 5;
constexpr int64_t kFilesPerTransfer = 2;
// Nothing received for this long shows as stalled.
constexpr auto kStalled = std::chrono::seconds(3);
const char kAgain[] = ": run the download again to continue";

bool IsBusy(const Response& response) {
  return response.answered && (response.status == 429 || response.status == 503);
}

// How long to wait after the `busy`-th busy answer `response`.
Clock::duration BusyPause(int busy, const Response& response) {
  if (response.retry_after >= 0) {
    return std::min<Clock::duration>(std::chrono::seconds(response.retry_after), kRetryAfterLimit);
  }
  return kBusyPause * busy;
}

// The record in the state file at `path`; nothing when there is none that
// this code wrote.
std::optional<Partial> ReadState(const std::string& path) {
  qio::Result<std::string> text = qio::ReadWhole(path, static_cast<int64_t>(kPartialLimit));
  if (!text.ok()) return std::nullopt;
  return ReadPartial(text.value);
}

Error Failure(const char* message, Kind kind, std::string cause) {
  if (StopRequested()) kind = Kind::kStopped;
  return Error(message, kind, std::move(cause));
}

// Where one segment stands in this download.
enum class State {
  kNew,      // not asked for yet; may hold bytes an earlier download kept
  kAsked,    // its GET is under way
  kResting,  // asked again once `not_before` passed (and its place is known)
  kArrived,  // its body ended whole; some of it waits for its place
  kWhole,    // all of it is in the file
};

// One segment while the download runs.
struct Segment {
  State state = State::kNew;
  int64_t length = -1;  // its whole length, once an answer or the state told it
  int64_t at = -1;      // where it starts in the file, once known
  int64_t held = 0;     // bytes from its start in the partial file
  std::string validator;
  std::string waiting;       // bytes that arrived before its place was known
  int busy = 0;              // answers of 429 or 503 so far
  bool needs_place = false;  // comes again only once its place is known
  Clock::time_point not_before{};
  int transfer = -1;  // its transfer under way, or -1
  // The length the places after it were counted with while its own was
  // not known yet (that of the first two segments); -1 for none.
  int64_t guessed = -1;
  // Which answer, counted from 1 in this download, vouched for its bytes
  // (a HEAD of a kept segment, or the answer they came with); 0 for none.
  uint64_t vouched = 0;
};

// One request under way and the facts of its answer.
struct Transfer {
  int64_t segment = 0;
  int64_t asked = 0;            // the byte it asked from
  bool dropped = false;         // its segment started over: the answer serves no more
  bool refused = false;         // the answer is no answer to its request
  bool no_room = false;         // its bytes found no room while their place was unknown
  Clock::time_point started{};  // when it was asked for
  int64_t got = 0;              // body bytes it brought
};

// One download under way. The state file never vouches for more than the
// partial file holds on disk: it is written only after the partial file was
// flushed, and rewritten (or removed) before anything it vouches for is
// written over.
class Job {
 public:
  Job(Link& link, const std::string& base, const std::string& name, int64_t count,
      const std::string& output_path, const DownloadOptions& options, const EngineLimits& limits)
      : link_(link),
        base_(base),
        name_(name),
        count_(count),
        part_(output_path + std::string(kPartEnd)),
        state_(output_path + std::string(kStateEnd)),
        options_(options),
        limits_(limits),
        digest_(options.size, options.sha256, part_),
        pace_(options.at_once, link.Now()),
        last_save_(link.Now()),
        last_received_(link.Now()) {}

  ~Job() {
    for (auto& [id, transfer] : transfers_) link_.Cancel(id);
  }

  // Opens the partial file: the kept one when its state fits this download,
  // else a new one.
  Error Open() {
    std::optional<Partial> old = ReadState(state_);
    if (old && Fits(*old)) {
      qio::Result<qio::File> file = qio::OpenExisting(part_);
      qio::Result<int64_t> size =
          file.ok() ? file.value.FileSize() : qio::Result<int64_t>(file.err);
      if (size.ok() && size.value >= old->Extent()) {
        file_ = std::move(file.value);
        Continue(*old);
        saved_ = true;
        vouched_ = old->HeldBytes();
        return Error();
      }
    }
    // The partial file is made new, never through a link planted there; a
    // stale one (a link included) is removed first.
    if (!qio::RemoveFile(state_).ok() || !qio::RemoveFile(part_).ok()) {
      return Error("file creation fail", Kind::kIo,
                   part_ + ": a stale partial file stays in the way");
    }
    qio::Result<qio::File> file = qio::CreateNew(part_);
    if (!file.ok()) return Error("file creation fail", Kind::kIo, file.err.message());
    file_ = std::move(file.value);
    return Error();
  }

  // Fetches every segment that is not whole, several at once; kept whole
  // segments are first asked about (HEAD), several at once too.
  Error Run() {
    Tell();
    Error err = CheckKept();
    while (err.ok() && !AllWhole()) {
      if (StopRequested()) return Stopped();
      if (failed_.ok()) StartMore();
      if (link_.running() == 0) {
        if (!failed_.ok()) break;
        Rest();
        continue;
      }
      for (auto& [id, response] : link_.Wait(100)) {
        Error ended = Ended(id, response);
        if (err.ok()) err = ended;
      }
      if (err.ok()) err = Place();
      // The digest follows the bytes in place from the start.
      digest_.Ready(Prefix());
      if (err.ok()) Checkpoint(false);
      Tell();
      if (!failed_.ok() && link_.running() == 0) break;
    }
    if (StopRequested()) return Stopped();
    if (err.ok()) err = failed_;
    return err;
  }

  // Confirms that the file is one version of the segments, flushes it and
  // replaces the output with it; the state file goes. This is the one place
  // where the joined file is finished.
  Error Finish(const std::string& output_path) {
    int64_t first = Earliest();
    if (first >= 0) {
      Response head = Ask(first);
      if (head.answered && head.status == 200 && !Same(head, At(first))) {
        // The server changed the file while this download ran: what arrived
        // may join two versions, and none of it serves again.
        std::string url = Url(first);
        (void)Forget(0, false);
        return Failure("download fail", Kind::kNetwork,
                       url +
                           ": the file changed on the server during the download; "
                           "run the download again to fetch the new one");
      }
      if (!Same(head, At(first))) {
        return Failure("download fail", Kind::kNetwork, Cause(Url(first), head));
      }
    }
    const Segment& last = segments_.back();
    int64_t length = last.at + last.length;
    Error err = qio::Truncate(file_, length);
    if (!err.ok()) return Error("writing fail", Kind::kIo, part_ + ": " + err.message());
    // Segments that join to another file than the catalogue vouches for are
    // of two versions or damaged: none of them serves again.
    err = digest_.Check(length);
    if (!err.ok()) {
      (void)Forget(0, false);
      if (StopRequested()) return Stopped();  // a stop is told as one
      return err.WithCause(qio::Cut(name_) + ": " + err.cause());
    }
    err = qio::Sync(file_);
    if (!err.ok()) return Error("writing fail", Kind::kIo, part_ + ": " + err.message());
    file_.Close();
    err = qio::Replace(part_, output_path);
    if (!err.ok()) return Error("file creation fail", Kind::kIo, err.message());
    // A state file without its partial file is removed by the next download.
    (void)qio::RemoveFile(state_);
    return Error();
  }

  // After a failure: keeps what can serve again, removes the rest.
  void Abandon() {
    for (auto& [id, unused] : transfers_) link_.Cancel(id);
    transfers_.clear();
    // An answer longer than the vouched size leaves nothing to continue.
    if (beyond_) (void)Forget(0, false);
    if (!Record().Empty()) {
      // Whatever the outcome, the state file on disk vouches for no more
      // than the partial file holds; an older one vouches for less.
      if (Save().ok() || saved_) return;
    }
    file_.Close();
    (void)qio::RemoveFile(state_);  // nothing in them can serve again
    (void)qio::RemoveFile(part_);
    vouched_ = 0;
  }

  // What a person is told about what was kept, or "" when nothing was.
  // What a person is told about what was kept, or "" when nothing was: what
  // the state file on disk vouches for, which may be less than the partial
  // file holds when the last save failed.
  std::string Kept() const {
    if (vouched_ == 0) return "";
    return qio::Cut(name_) + " kept " + qio::Amount(vouched_) + " in " + part_;
  }

  // The fraction of segments whole from the first on.
  double Share() const { return static_cast<double>(first_open_) / static_cast<double>(count_); }

 private:
  std::string Url(int64_t i) const { return base_ + PathSegment(SegmentName(name_, i)); }
  Segment& At(int64_t i) { return segments_[static_cast<size_t>(i)]; }
  int64_t Size() const { return static_cast<int64_t>(segments_.size()); }
  bool AllWhole() const { return first_open_ == count_; }
  // Whether segment i's bytes may go to its place in the file: every length
  // before it is known, or guessed, and the place is not too far beyond the
  // bytes that arrived.
  bool Placed(int64_t i) const { return i <= known_ && i < Size() && Near(At(i).at); }
  bool Near(int64_t at) const { return at - held_ <= limits_.hole; }

  // Whether a state file belongs to this download.
  bool Fits(const Partial& old) const {
    return !old.Empty() && old.base == base_ && old.count == count_ &&
           std::bit_cast<uint64_t>(old.version) == std::bit_cast<uint64_t>(options_.version);
  }

  // Takes what the state of an earlier download vouches for, and tells.
  void Continue(const Partial& old) {
    for (const Held& kept : old.segments) {
      Grow(Size());
      Segment& segment = segments_.back();
      segment.validator = kept.validator;
      segment.held = kept.held;
      held_ += kept.held;
      SetLength(Size() - 1, kept.length);
      if (kept.whole()) Become(Size() - 1, State::kWhole);
    }
    if (options_.note) {
      // The whole download's size: as vouched, as kept, or as the kept
      // segments suggest for the rest.
      int64_t whole = options_.size >= 0 ? options_.size : Total();
      std::string of;
      if (whole >= 0) {
        of = (options_.size >= 0 || Size() == count_ ? " of " : " of about ") + qio::Amount(whole);
      }
      options_.note("continuing " + qio::Cut(name_) + ": kept " + qio::Amount(held_) + of);
    }
  }

  // The one transition of a segment's state: keeps the first segment not
  // yet whole up to date.
  void Become(int64_t i, State state) {
    At(i).state = state;
    if (state == State::kWhole) {
      some_whole_ = true;
      while (first_open_ < Size() && At(first_open_).state == State::kWhole) ++first_open_;
    } else {
      first_open_ = std::min(first_open_, i);
    }
    if (state == State::kResting) resting_.insert(i);
  }

  // Segment i's length is `length`: the places after it follow as far as
  // lengths are known or guessed.
  void SetLength(int64_t i, int64_t length) {
    Segment& segment = At(i);
    if (segment.length == length) return;
    segment.length = length;
    longest_ = std::max(longest_, length);
    if (i <= 1) TakeGuess();
    known_ = std::min(known_, i);
    if (known_ == 0) At(0).at = 0;
    while (known_ < Size() && PlacedEnd(known_) >= 0) {
      int64_t end = PlacedEnd(known_++);
      if (known_ < Size()) At(known_).at = end;
    }
  }

  // Once the first two segments are told of one length, the places of the
  // others are counted with it until their answers tell their own; when the
  // two differ (and more follow), nothing is guessed.
  void TakeGuess() {
    if (!guessing_ || Size() < 2 || At(0).length < 0 || At(1).length < 0) return;
    if (At(0).length == At(1).length && At(0).length > 0) {
      guess_ = At(0).length;
    } else if (count_ > 2) {
      guessing_ = false;
    }
  }

  // Where the segment after segment k starts: -1 while k's length is
  // neither told nor guessed, or when the lengths claimed pass what a file
  // can hold.
  int64_t PlacedEnd(int64_t k) {
    int64_t length = PlacedLength(k);
    if (length < 0 || length > std::numeric_limits<int64_t>::max() - At(k).at) return -1;
    return At(k).at + length;
  }

  // The length the place after segment k is counted with: its own, else,
  // while the lengths told so far bear it out, the one of the first two. A
  // site cuts its file into segments of one size but the last, so the places
  // of later segments are known a round trip sooner; every answer tells its
  // own length, and one that differs moves every later segment.
  int64_t PlacedLength(int64_t k) {
    Segment& segment = At(k);
    if (segment.length >= 0) return segment.length;
    if (segment.guessed < 0 && guessing_ && guess_ > 0) segment.guessed = guess_;
    return segment.guessed;
  }

  // Whether segment i's place is counted from lengths the answers told.
  bool Sure(int64_t i) const { return i <= FirstUntold(); }

  // The first segment whose length no answer told yet; Size() for none.
  int64_t FirstUntold() const {
    int64_t k = first_open_;  // the whole ones before it were all told
    while (k < Size() && At(k).length >= 0) ++k;
    return k;
  }

  // Segment k's guess places the segments after it no more.
  void DropGuess(int64_t k) {
    At(k).guessed = -1;
    known_ = std::min(known_, k);
  }

  // The places counted with guessed lengths were wrong, as segment
  // `writing` found: the segments after the first whose length is not told
  // yet lose their places, those with bytes in the file and `writing` start
  // again, and from now on places wait for the lengths themselves. May run
  // inside a transfer.
  Error Unguess(int64_t writing) {
    guessing_ = false;
    int64_t first = FirstUntold();
    if (first >= Size()) return Error();
    DropGuess(first);
    return Forget(std::min(writing, FirstHolding(first + 1)), true);
  }

  // The first segment from n on with bytes in the file; Size() for none.
  int64_t FirstHolding(int64_t n) const {
    while (n < Size() && At(n).held == 0) ++n;
    return n;
  }

  // A table entry for every segment up to i.
  void Grow(int64_t i) {
    while (Size() <= i) {
      int64_t k = Size();
      segments_.emplace_back();
      if (known_ == k) {
        At(k).at = k == 0 ? 0 : PlacedEnd(k - 1);
        if (PlacedEnd(k) >= 0) ++known_;
      }
    }
  }

  // The state that vouches for what the file holds now: segments in order
  // as far as their lengths and validators are known.
  Partial Record() const {
    Partial record{base_, options_.version, count_, {}};
    for (const Segment& segment : segments_) {
      if (segment.length < 0 || segment.validator.empty()) break;
      record.segments.push_back(Held{segment.length, segment.held, segment.validator});
    }
    return record;
  }

  // Flushes the partial file and records what it holds.
  Error Save() {
    last_save_ = link_.Now();
    unsaved_ = false;
    Partial record = Record();
    if (record.Empty()) {
      Error removed = qio::RemoveFile(state_);
      if (removed.ok()) vouched_ = 0;
      return removed;
    }
    Error err = qio::Sync(file_);
    size_t written = 0;
    std::string text = WritePartial(record, &written);
    if (err.ok()) err = qio::WriteWhole(state_, text);
    record.segments.resize(written);
    if (err.ok()) vouched_ = record.HeldBytes();
    saved_ = saved_ || err.ok();
    return err;
  }

  // Saves now and then while bytes arrive, or at once when `now`; a failed
  // save leaves an older state, which vouches for less. The first segment
  // that is whole is saved at once, so that a kill soon after the start
  // keeps it too.
  void Checkpoint(bool now) {
    bool first_whole = !saved_ && some_whole_;
    if (now || first_whole || (unsaved_ && link_.Now() - last_save_ >= kCheckpoint)) {
      (void)Save();
    }
  }

  // Asks the server, several at once, whether each kept whole segment is
  // still the same file (same validator and length). A segment that changed
  // starts again, and so do all after it, whose places it gives. A busy
  // answer, or none, is asked again, as any request is.
  Error CheckKept() {
    std::deque<int64_t> ask;
    for (int64_t i = 0; i < Size(); ++i) {
      if (At(i).state == State::kWhole) ask.push_back(i);
    }
    if (ask.empty()) return Error();
    int64_t first_kept = ask.front();
    int64_t changed = count_;
    struct Head {
      int64_t segment;
      Clock::time_point asked;
    };
    std::map<int, Head> heads;
    auto end = [&](Error err) {
      for (auto& [id, unused] : heads) link_.Cancel(id);
      return err;
    };
    while (!ask.empty() || !heads.empty()) {
      if (StopRequested()) return end(Stopped());
      Clock::time_point now = link_.Now();
      while (!ask.empty() && heads.size() < static_cast<size_t>(pace_.limit()) &&
             At(ask.front()).not_before <= now) {
        int64_t i = ask.front();
        ask.pop_front();
        Request request{Url(i)};
        request.head = true;
        heads[link_.Start(request, [](std::string_view) { return true; }, {})] = Head{i, now};
      }
      if (heads.empty()) {
        link_.Sleep(At(ask.front()).not_before - now);
        continue;
      }
      for (auto& [id, head] : link_.Wait(100)) {
        auto found = heads.find(id);
        if (found == heads.end()) continue;
        auto [i, asked] = found->second;
        heads.erase(found);
        // A busy server, or none that answered, tells nothing of the
        // segment: it is asked again.
        if (IsBusy(head) || !head.answered) {
          Error err = Busy(i, head, asked);
          if (!err.ok()) return end(err);
          ask.push_back(i);
        } else if (!Same(head, At(i))) {
          changed = std::min(changed, i);
        }
      }
      Tell();
    }
    // Every answer here came before any body: they vouch in the order of
    // the segments, so that the first one kept is asked again at the end.
    answered_ = first_kept < changed;
    for (int64_t i = first_kept; i < std::min(changed, Size()); ++i) {
      if (At(i).state == State::kWhole) At(i).vouched = ++answers_;
    }
    if (changed < Size()) return Forget(changed, false);
    return Error();
  }

  static bool Same(const Response& head, const Segment& segment) {
    return head.answered && head.status == 200 && head.validator == segment.validator &&
           (head.length < 0 || head.length == segment.length);
  }

  // The segment whose bytes an answer vouched for first, among those with a
  // validator; -1 when none has one. A republish gives every file a new
  // validator: that segment still being the same file at the end shows that
  // no segment came from an earlier version.
  int64_t Earliest() const {
    int64_t earliest = -1;
    for (int64_t i = 0; i < Size(); ++i) {
      const Segment& segment = At(i);
      if (segment.vouched == 0 || segment.validator.empty()) continue;
      if (earliest < 0 || segment.vouched < At(earliest).vouched) earliest = i;
    }
    return earliest;
  }

  // A HEAD of segment i, asked again while the server is too busy.
  Response Ask(int64_t i) {
    Request request{Url(i)};
    request.head = true;
    for (int busy = 1;; ++busy) {
      int id = link_.Start(request, [](std::string_view) { return true; }, {});
      std::optional<Response> head;
      while (!head) {
        for (auto& [ended, response] : link_.Wait(100)) {
          if (ended == id) head = std::move(response);
        }
        if (!head && StopRequested()) {
          link_.Cancel(id);
          return Response();
        }
      }
      if (!IsBusy(*head) || busy > kBusyTries || StopRequested()) return *head;
      link_.Sleep(BusyPause(busy, *head));
    }
  }

  // Drops segment n and everything after it: their places may move. Their
  // transfers are cancelled, or, from inside a transfer (`inside`), where
  // libcurl lets no transfer be cancelled, serve no more and end at their
  // next piece. The state on disk is rewritten first, so it never vouches
  // for them.
  Error Forget(int64_t n, bool inside) {
    for (auto it = transfers_.begin(); it != transfers_.end();) {
      if (it->second->segment < n) {
        ++it;
      } else if (inside) {
        it->second->dropped = true;
        ++it;
      } else {
        link_.Cancel(it->first);
        it = transfers_.erase(it);
      }
    }
    for (int64_t i = n; i < Size(); ++i) {
      held_ -= At(i).held;
      DropWaiting(i);
    }
    segments_.resize(static_cast<size_t>(std::min(n, Size())));
    resting_.erase(resting_.lower_bound(n), resting_.end());
    placing_.erase(placing_.lower_bound(n), placing_.end());
    known_ = std::min(known_, n);
    first_open_ = std::min(first_open_, n);
    next_ = std::min(next_, n);
    if (n == 0) {
      answered_ = false;
      guess_ = -1;  // the first segment's next answer tells it again
    }
    Error err = Save();
    if (!err.ok()) return Error("writing fail", Kind::kIo, state_ + ": " + err.message());
    return Error();
  }

  // The next segment to ask for: one that rests and may go again, else the
  // first that was never asked for; -1 when none may go now.
  int64_t Next() {
    Clock::time_point now = link_.Now();
    for (int64_t i : resting_) {
      const Segment& segment = At(i);
      if (segment.not_before <= now && MayGo(i)) {
        resting_.erase(i);
        return i;
      }
    }
    while (next_ < Size() && At(next_).state != State::kNew) ++next_;
    if (next_ == count_ || next_ - known_ > kAhead) return -1;
    if (!HasRoom(next_)) return -1;
    Grow(next_);
    return next_;
  }

  // Whether segment i, in the table or the next to enter it, has a place
  // its bytes may go to.
  bool WouldBePlaced(int64_t i) {
    if (i < Size()) return Placed(i);
    return i == known_ && Near(i == 0 ? 0 : PlacedEnd(i - 1));
  }

  // Whether resting segment i may go again once its time comes.
  bool MayGo(int64_t i) { return (!At(i).needs_place || Placed(i)) && HasRoom(i); }

  // Whether segment i may start: a segment whose place is not known yet
  // starts only while what it and the others without a place may bring,
  // at the longest length so far, fits beside what already waits. Else
  // its bytes would find no room, and its connection would be closed.
  bool HasRoom(int64_t i) {
    if (WouldBePlaced(i)) return true;
    // Lengths are the server's word: the sum stops once it is too much.
    const int64_t room = static_cast<int64_t>(limits_.waiting - waiting_);
    int64_t coming = longest_;
    for (auto it = transfers_.begin(); coming <= room && it != transfers_.end(); ++it) {
      const Transfer& transfer = *it->second;
      if (transfer.dropped || Placed(transfer.segment)) continue;
      coming += std::min(room, std::max<int64_t>(0, longest_ - transfer.got));
    }
    return coming <= room;
  }

  // Starts segments, up to the number of transfers at once. A transfer in
  // its last round trip no longer counts: the next segment is asked for
  // then, on another connection, so that the link does not idle for the
  // round trip between the end of one answer and the start of the next.
  void StartMore() {
    size_t limit = static_cast<size_t>(pace_.limit());
    size_t most = std::min(limit == 1 ? 1 : 2 * limit, static_cast<size_t>(options_.connections));
    while (Receiving() < limit && link_.running() < most) {
      // The first request goes alone: its answer tells the length the others
      // are placed by, and it is the one checked again at the end.
      if (!answered_ && link_.running() > 0) return;
      int64_t i = Next();
      if (i < 0) return;
      Start(i);
    }
  }

  // The transfers that count against the limit: all but those in their last
  // round trip, and, across a long link, those still waiting for their
  // answer. There a segment's wait is a good part of its time, and a
  // connection that waits carries nothing; the connections stay bounded by
  // twice the limit.
  size_t Receiving() {
    Clock::time_point now = link_.Now();
    size_t receiving = 0;
    for (auto& [id, transfer] : transfers_) {
      if (transfer->dropped || (pace_.far() && transfer->got == 0)) continue;
      if (!Finishing(*transfer, now)) ++receiving;
    }
    return receiving;
  }

  // Whether what is left of its answer arrives within the quickest answer's
  // wait, at the rate it has come since it was asked for (which is slower
  // than the rate it comes at now while a connection still grows).
  bool Finishing(const Transfer& transfer, Clock::time_point now) const {
    const Segment& segment = At(transfer.segment);
    if (transfer.got <= 0 || segment.length < 0 || round_trip_ == Clock::duration::max()) {
      return false;
    }
    double seconds = std::chrono::duration<double>(now - transfer.started).count();
    if (seconds <= 0) return false;
    double rate = static_cast<double>(transfer.got) / seconds;
    double left = static_cast<double>(segment.length - transfer.asked - transfer.got);
    return left <= rate * std::chrono::duration<double>(round_trip_).count();
  }

  // Waits while every segment left rests.
  void Rest() {
    Clock::time_point until = Clock::time_point::max();
    for (int64_t i : resting_) {
      if (MayGo(i)) until = std::min(until, At(i).not_before);
    }
    Clock::time_point now = link_.Now();
    link_.Sleep(until > now ? std::min<Clock::duration>(until - now, kRetryAfterLimit)
                            : Clock::duration(0));
  }

  // Fetches segment i from the start, or after the bytes of it in the file
  // when the server still has the same file.
  void Start(int64_t i) {
    Segment& segment = At(i);
    Request request{Url(i)};
    if (segment.held > 0) {
      request.from = segment.held;
      request.validator = segment.validator;
    }
    DropWaiting(i);
    segment.needs_place = false;
    auto transfer = std::make_unique<Transfer>();
    transfer->segment = i;
    transfer->asked = segment.held;
    transfer->started = link_.Now();
    Transfer* t = transfer.get();
    int id = link_.Start(
        request, [this, t](std::string_view piece) { return Take(*t, piece); },
        [this, t](const Response& head) { return Check(*t, head); });
    segment.transfer = id;
    transfers_[id] = std::move(transfer);
    Become(i, State::kAsked);
  }

  void DropWaiting(int64_t i) { (void)TakeWaiting(i); }

  // The bytes of segment i that waited in memory for its place; they no
  // longer count against the room.
  std::string TakeWaiting(int64_t i) {
    std::string taken = std::move(At(i).waiting);
    At(i).waiting = std::string();
    placing_.erase(i);
    if (!taken.empty()) {
      waiting_ -= taken.size();
      link_.Holding(waiting_);
    }
    return taken;
  }

  // The headers of a segment's answer.
  bool Check(Transfer& transfer, const Response& head) {
    pace_.Connected(std::chrono::microseconds(head.connect_micros), link_.Now(), received_,
                    transfer.started);
    if (transfer.dropped) return false;
    int64_t i = transfer.segment;
    Segment& segment = At(i);
    answered_ = true;
    round_trip_ = std::min(round_trip_, link_.Now() - transfer.started);
    if (head.status == 206) {
      // A range answer must be the rest of the same file asked for: a server
      // that ignores If-Range would otherwise splice two versions together.
      bool rest = transfer.asked > 0 && head.first == transfer.asked && head.length >= 0 &&
                  head.last == head.length - 1 && head.validator == segment.validator;
      if (!rest) {
        transfer.refused = true;
        return false;
      }
      segment.vouched = ++answers_;
    } else if (head.status == 200) {
      segment.vouched = ++answers_;
      if (segment.held > 0) {
        // The whole file comes: what was kept of it goes from the state
        // first, as its bytes are written over.
        held_ -= segment.held;
        segment.held = 0;
        Checkpoint(true);
      }
      segment.validator = head.validator;
    } else {
      return true;  // its body is dropped; Ended tells the failure
    }
    bool moved = segment.length >= 0 && head.length != segment.length &&
                 (head.length >= 0 || head.status == 200);
    // A length other than the guess the later places were counted with:
    // they move, and the segments of this site are not of one size.
    if (segment.length < 0 && segment.guessed >= 0 && head.length != segment.guessed) {
      moved = true;
      if (i + 1 < count_ || head.length < 0) guessing_ = false;
      DropGuess(i);
    }
    if (head.length >= 0 || head.status == 200) SetLength(i, head.length);
    // Another length, or none, moves every later segment: those with bytes
    // in the file start again, the others are placed anew.
    if (moved && !Forget(FirstHolding(i + 1), true).ok()) return false;
    if (head.length < 0) pace_.One();  // no places can be known ahead of it
    return true;
  }

  // A piece of a segment's body: written at its place, or held in memory
  // while that place is not known. This is the one place where an arriving
  // piece is accepted.
  bool Take(Transfer& transfer, std::string_view piece) {
    if (transfer.dropped) return false;
    int64_t i = transfer.segment;
    Segment& segment = At(i);
    int64_t size = static_cast<int64_t>(piece.size());
    int64_t pending = static_cast<int64_t>(segment.waiting.size());
    // An answer that runs past the length it gave is no such answer.
    if (segment.length >= 0 && size > segment.length - segment.held - pending) {
      transfer.refused = true;
      return false;
    }
    received_ += size;
    transfer.got += size;
    last_received_ = link_.Now();
    if (!Placed(i)) {
      if (waiting_ + piece.size() > limits_.waiting) {
        transfer.no_room = true;
        return false;
      }
      segment.waiting.append(piece);
      waiting_ += piece.size();
      placing_.insert(i);
      link_.Holding(waiting_);
      return true;
    }
    // The place became known since the last pieces waited: they come first,
    // or this piece would take their place in the file.
    if (!WriteWaiting(i)) return false;
    return Write(i, piece);
  }

  bool Write(int64_t i, std::string_view piece) {
    if (piece.empty()) return true;
    Segment& segment = At(i);
    int64_t offset = segment.at + segment.held;
    // No byte goes past the size the catalogue vouches for, so that endless
    // data ends there. At a place counted with a guessed length it is the
    // guess that was wrong.
    if (digest_.Beyond(offset + static_cast<int64_t>(piece.size()))) {
      if (!Sure(i)) {
        Error err = Unguess(i);
        if (!err.ok()) write_error_ = err.cause();
        return false;
      }
      beyond_ = true;
      write_error_ = qio::Cut(Url(i)) + ": the answer runs past the " +
                     std::to_string(options_.size) +
                     " bytes the catalogue vouches for the whole file; the site does not match "
                     "its catalogue";
      return false;
    }
    digest_.Writing(offset);
    qio::Result<int64_t> at = file_.Seek(offset);
    Error err = at.ok() ? qio::Write(file_, piece).err : at.err;
    if (!err.ok()) {
      write_error_ = part_ + ": " + err.message();
      return false;
    }
    segment.held += static_cast<int64_t>(piece.size());
    held_ += static_cast<int64_t>(piece.size());
    unsaved_ = true;
    return true;
  }

  bool WriteWaiting(int64_t i) {
    if (At(i).waiting.empty()) return true;
    return Write(i, TakeWaiting(i));
  }

  // Writes what waited in memory for the places now known.
  Error Place() {
    while (!placing_.empty() && Placed(*placing_.begin())) {
      int64_t i = *placing_.begin();
      if (!WriteWaiting(i)) {
        if (!write_error_.empty()) return WriteFailure();
        continue;  // its place was guessed wrong: it starts again
      }
      Segment& segment = At(i);
      if (segment.state == State::kArrived && segment.held == segment.length) {
        Become(i, State::kWhole);
      }
    }
    return Error();
  }

  // Segment i comes again from its start, or from what the file holds of it.
  void Again(int64_t i, Clock::time_point not_before, bool needs_place) {
    DropWaiting(i);
    At(i).not_before = not_before;
    At(i).needs_place = needs_place;
    Become(i, State::kResting);
  }

  // A transfer ended: the segment is whole, comes again, or the download
  // fails once the other transfers ended.
  Error Ended(int id, const Response& response) {
    auto found = transfers_.find(id);
    if (found == transfers_.end()) return Error();
    std::unique_ptr<Transfer> transfer = std::move(found->second);
    transfers_.erase(found);
    if (transfer->dropped) return Error();  // its segment comes again
    int64_t i = transfer->segment;
    Segment& segment = At(i);
    segment.transfer = -1;
    if (!write_error_.empty()) return WriteFailure();
    if (StopRequested()) {
      Again(i, link_.Now(), false);
      return Error();
    }
    if (transfer->no_room) {
      Again(i, link_.Now(), true);
      return Error();
    }
    int64_t asked = transfer->asked;
    int64_t arrived = segment.held + static_cast<int64_t>(segment.waiting.size());
    bool short_range = response.status == 206 && response.complete && arrived != segment.length;
    if (asked > 0 && (transfer->refused || short_range || response.status == 416)) {
      held_ -= segment.held;
      segment.held = 0;  // the segment comes whole
      Again(i, link_.Now(), false);
      Checkpoint(true);
      return Error();
    }
    if (IsBusy(response)) return Busy(i, response, transfer->started);
    // A server that answered before and now takes no connection has more
    // than it can take: fewer transfers, and the segment comes again.
    if (response.connect_failed && answered_) return Busy(i, response, transfer->started);
    if (!response.answered) {
      return Fail(i, Failure("download fail", Kind::kNetwork, Cause(Url(i), response)));
    }
    bool body = response.status == 200 || (response.status == 206 && asked > 0);
    if (!body) return Fail(i, Failure("connection fail", Kind::kNetwork, Cause(Url(i), response)));
    if (!response.complete || transfer->refused) {
      Response broken = response;
      if (transfer->refused) broken.problem = "the answer ran past its own length";
      return Fail(i, Failure("writing fail", Kind::kNetwork, Cause(Url(i), broken)));
    }
    if (segment.length < 0) SetLength(i, arrived);
    if (arrived != segment.length) {
      Response broken = response;
      broken.problem = "the answer ended before its own length";
      return Fail(i, Failure("writing fail", Kind::kNetwork, Cause(Url(i), broken)));
    }
    if (segment.held == segment.length) {
      Become(i, State::kWhole);
    } else {
      Become(i, State::kArrived);
    }
    pace_.Completed(link_.Now(), received_);
    return Error();
  }

  // Ends the transfers of segments after `after` whose place is not known,
  // which may wait for a segment that comes later or never: they come
  // again. Those before it wait only for segments under way or whole.
  void CancelUnplaced(int64_t after) {
    for (auto it = transfers_.begin(); it != transfers_.end();) {
      int64_t i = it->second->segment;
      if (it->second->dropped || i <= after || Placed(i)) {
        ++it;
        continue;
      }
      link_.Cancel(it->first);
      At(i).transfer = -1;
      Again(i, link_.Now(), true);
      it = transfers_.erase(it);
    }
  }

  // A server too busy for this many transfers gets fewer, and the segment,
  // asked for at `asked`, comes again a little later; those after it, which
  // it places, too.
  Error Busy(int64_t i, const Response& response, Clock::time_point asked) {
    Segment& segment = At(i);
    pace_.Trouble(link_.Now(), received_, asked);
    CancelUnplaced(i);
    if (++segment.busy > kBusyTries) {
      const char* message = response.answered ? "connection fail" : "download fail";
      Error err = Failure(message, Kind::kNetwork, Cause(Url(i), response));
      if (segment.state == State::kWhole) return err;  // a HEAD of a kept segment
      return Fail(i, std::move(err));
    }
    Clock::time_point when = link_.Now() + BusyPause(segment.busy, response);
    if (segment.state == State::kWhole) {
      segment.not_before = when;
    } else {
      Again(i, when, false);
    }
    return Error();
  }

  // A failure ends the download once the transfers under way ended: what
  // they bring is kept for the next one. The failure of the first segment
  // that failed is told, whichever ended first.
  Error Fail(int64_t i, Error err) {
    Again(i, Clock::time_point::max(), false);
    if (failed_.ok() || i < failed_at_) {
      failed_ = std::move(err);
      failed_at_ = i;
    }
    CancelUnplaced(i);  // what has no place cannot be kept
    return Error();
  }

  // The failure of a write the partial file refused, or of bytes beyond the
  // vouched size, which no other answer mends.
  Error WriteFailure() const {
    if (beyond_) return Error("download fail", Kind::kNetwork, write_error_);
    return Error("writing fail", Kind::kIo, write_error_);
  }

  // Bytes from the start of the file that are all in it: the whole segments
  // in order, then what the first other one holds.
  int64_t Prefix() const {
    if (first_open_ == 0) return segments_.empty() ? 0 : At(0).held;
    const Segment& before = At(first_open_ - 1);
    int64_t prefix = before.at + before.length;
    if (first_open_ < Size()) prefix += At(first_open_).held;
    return prefix;
  }

  // What was kept is told once the state is saved for the last time.
  Error Stopped() {
    for (auto& [id, unused] : transfers_) link_.Cancel(id);
    transfers_.clear();
    return Error("download fail", Kind::kStopped, "stopped");
  }

  void Tell() {
    if (!options_.watch) return;
    Progress progress;
    progress.count = count_;
    int64_t first = std::min(first_open_, count_ - 1);
    progress.segment = first;
    if (first < Size()) {
      progress.held = At(first).held;
      progress.length = At(first).length;
    }
    progress.fetched = received_;
    progress.done = held_;
    // The real total from the start where the catalogue vouches for it.
    progress.total = options_.size >= 0 ? options_.size : Total();
    progress.stalled = link_.Now() - last_received_ > kStalled;
    options_.watch(progress);
  }

  // Known lengths, and for the segments not yet answered the length of
  // segment 0; -1 while segment 0's is not known, or past the int64 range.
  int64_t Total() const {
    if (segments_.empty() || segments_[0].length < 0) return -1;
    int64_t unit = segments_[0].length;
    int64_t known = 0, total = 0;
    // The lengths from the first on are summed once; those beyond the known
    // places are few, as only started segments have entries.
    if (known_ > 0) {
      const Segment& last = At(known_ - 1);
      total = last.at + (last.length >= 0 ? last.length : last.guessed);
    }
    known = known_;
    for (int64_t i = known_; i < Size(); ++i) {
      if (At(i).length >= 0) {
        if (At(i).length > std::numeric_limits<int64_t>::max() - total) return -1;
        total += At(i).length;
        ++known;
      }
    }
    int64_t rest = count_ - known;
    if (unit > 0 && rest > (std::numeric_limits<int64_t>::max() - total) / unit) return -1;
    return total + rest * unit;
  }
  const Segment& At(int64_t i) const { return segments_[static_cast<size_t>(i)]; }

  Link& link_;
  const std::string& base_;
  const std::string& name_;
  const int64_t count_;
  std::string part_, state_;
  const DownloadOptions& options_;
  const EngineLimits& limits_;
  JoinedDigest digest_;
  qio::File file_;
  // The segments from 0 up to the last one started or kept: never more than
  // answers and starts made.
  std::vector<Segment> segments_;
  std::map<int, std::unique_ptr<Transfer>> transfers_;
  std::set<int64_t> resting_;  // segments in State::kResting
  std::set<int64_t> placing_;  // segments with bytes that wait for their place
  int64_t known_ = 0;          // segments 0 ... known_ have known places
  int64_t first_open_ = 0;     // the first segment not whole
  int64_t next_ = 0;           // no segment before it is kNew
  int64_t held_ = 0;           // bytes of all segments in the file
  size_t waiting_ = 0;         // bytes of all segments waiting in memory
  Pace pace_;
  // The quickest wait for an answer's headers so far: a round trip or more.
  Clock::duration round_trip_ = Clock::duration::max();
  int64_t longest_ = 0;  // the longest segment length told so far
  // The length of the first two segments, which places are counted with
  // ahead of the lengths; guessing_ ends when those two differ, or at the
  // first later segment but the last that differs.
  int64_t guess_ = -1;
  bool guessing_ = true;
  Error failed_;
  int64_t failed_at_ = 0;    // the segment failed_ tells of
  std::string write_error_;  // the partial file refused a write
  bool beyond_ = false;      // an answer brought bytes past the vouched size
  bool answered_ = false;    // some segment's answer arrived in this download
  bool unsaved_ = false;     // bytes were written since the last save
  bool saved_ = false;       // a state file of this download is on disk
  int64_t vouched_ = 0;      // the bytes the state file on disk vouches for
  bool some_whole_ = false;  // some segment became whole
  uint64_t answers_ = 0;     // answers that vouched for a segment's bytes so far
  int64_t received_ = 0;
  Clock::time_point last_save_;
  Clock::time_point last_received_;
};

// The libcurl transfers and the system's clock.
class CurlLink : public Link {
 public:
  int Start(const Request& request, BodySink sink, HeadCheck check) override {
    return transfers_.Start(request, std::move(sink), std::move(check));
  }
  void Cancel(int id) override { transfers_.Cancel(id); }
  std::vector<std::pair<int, Response>> Wait(int milliseconds) override {
    return transfers_.Wait(milliseconds);
  }
  size_t running() const override { return transfers_.running(); }
  EngineClock::time_point Now() override { return EngineClock::now(); }
  void Sleep(EngineClock::duration duration) override {
    EngineClock::time_point until = EngineClock::now() + duration;
    while (EngineClock::now() < until && !StopRequested()) {
      std::this_thread::sleep_for(std::min<EngineClock::duration>(until - EngineClock::now(),
                                                                  std::chrono::milliseconds(20)));
    }
  }

 private:
  Transfers transfers_;
};

// Waits for the lock of `path`, telling through `note` when another download
// holds it; gives up at once on a stop.
qio::Result<qio::File> Lock(const std::string& path, const std::string& name,
                            const DownloadOptions& options) {
  return qio::WaitForLock(
      path,
      [&] {
        if (options.note)
          options.note("waiting for another download of " + qio::Cut(name) + " to finish");
      },
      [] { return StopRequested(); });
}

}  // namespace

Error DownloadOver(Link& link, const std::string& base, const std::string& name, int64_t count,
                   const std::string& output_path, double& progress, const DownloadOptions& options,
                   const EngineLimits& limits) {
  // The segments gather in a file beside the output, which takes the
  // output's place only when all of them arrived: a failed download leaves a
  // file that was there before untouched.
  Job job(link, base, name, count, output_path, options, limits);
  Error err = job.Open();
  if (!err.ok()) return err;
  err = job.Run();
  progress = job.Share();
  // The bytes reach the disk before the new name does, so that a power loss
  // never leaves a short file under the output's name.
  if (err.ok()) err = job.Finish(output_path);
  if (!err.ok()) {
    job.Abandon();
    std::string kept = job.Kept();
    if (!kept.empty()) err.WithCause(err.cause() + "; " + kept + kAgain);
    return err;
  }
  progress = 2.0;
  return err;
}

Error Download(const std::string& base_url, const std::string& name, int64_t count,
               const std::string& output_path, double& progress, const DownloadOptions& options) {
  progress = 0.0;
  StoppableWork stoppable;
  std::string base = base_url;
  if (base.empty() || base.back() != '/') base += '/';
  if (!qio::IsOneFileName(name)) {
    return Error("file creation fail", Kind::kIo, "\"" + name + "\" is no plain file name");
  }
  if (qio::IsFolder(output_path)) {
    return Error("file creation fail", Kind::kIo, output_path + ": a folder is in the way");
  }
  // A file of no segments is no package: nothing is asked for or written.
  if (count < 1) {
    return Error("download fail", Kind::kNetwork, name + ": the catalogue gives it no segments");
  }

  // Two downloads to one output take turns; the lock file stays beside the
  // output, as removing it would let a third download past a waiting one.
  qio::Result<qio::File> lock = Lock(output_path + std::string(kLockEnd), name, options);
  if (!lock.ok() && lock.err.kind() == Kind::kStopped) {
    return Error("download fail", Kind::kStopped, "stopped");
  }
  if (!lock.ok()) return Error("file creation fail", Kind::kIo, lock.err.message());
  // Under a low limit on open files, fewer transfers; none at all is a
  // local cause, not the server's.
  DownloadOptions within = options;
  int64_t room = (platform::FilesLeft() - kOwnFiles) / kFilesPerTransfer;
  if (room < 1) {
    return Error("download fail", Kind::kIo,
                 "the limit of " + std::to_string(platform::FileLimit()) +
                     " open files for this process leaves no room for a connection; "
                     "raise it (ulimit -n) and run the download again");
  }
  within.at_once = static_cast<int>(std::min<int64_t>(std::max(1, options.at_once), room));
  within.connections = static_cast<int>(std::min<int64_t>(std::max(1, options.connections), room));
  CurlLink link;
  return DownloadOver(link, base, name, count, output_path, progress, within);
}

}  // namespace qcom
