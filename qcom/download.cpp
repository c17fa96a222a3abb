// Download: the numbered segments of one file fetched several at once, each
// written at its own place in the partial file, going on from what a
// download that broke off left behind.
#include <algorithm>
#include <bit>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "qcom/client.h"
#include "qcom/partial.h"
#include "qcom/qcom.h"
#include "qio/folders.h"
#include "qio/names.h"
#include "qio/qio.h"
#include "qio/status.h"

namespace qcom {
namespace {

using qio::Error;
using Clock = std::chrono::steady_clock;
using Kind = Error::Kind;

// A state file this large was never written here.
constexpr int64_t kStateLimit = int64_t{16} << 20;
// What arrived is flushed and recorded this often, so that a kill loses no
// more; never after every segment, which would cost small segments dearly.
constexpr auto kCheckpoint = std::chrono::seconds(2);
// Bytes of segments that arrive before the lengths of all segments ahead of
// them are known wait in memory, up to about this much in all (a piece more
// per transfer); past it such a transfer pauses until its place is known.
constexpr size_t kWaitingLimit = size_t{8} << 20;
// A server that answers 429 or 503 is asked again after this long, with
// fewer transfers, this many times at most for one segment.
constexpr auto kBusyPause = std::chrono::milliseconds(500);
constexpr int kBusyTries = 6;
// Nothing received for this long shows as stalled.
constexpr auto kStalled = std::chrono::seconds(3);
const char kAgain[] = ": run the download again to continue";

// The record in the state file at `path`; nothing when there is none that
// this code wrote.
std::optional<Partial> ReadState(const std::string& path) {
  qio::Result<qio::File> file = qio::OpenExisting(path);
  if (!file.ok()) return std::nullopt;
  qio::Result<int64_t> size = file.value.FileSize();
  if (!size.ok() || size.value > kStateLimit) return std::nullopt;
  qio::Result<std::string> text = qio::Read(file.value, size.value);
  if (!text.ok() || static_cast<int64_t>(text.value.size()) != size.value) return std::nullopt;
  return ReadPartial(text.value);
}

Error Failure(const char* message, Kind kind, std::string cause) {
  if (StopRequested()) kind = Kind::kStopped;
  return Error(message, kind, std::move(cause));
}

// One segment while the download runs.
struct Segment {
  int64_t length = -1;  // its whole length, once an answer or the state told it
  int64_t held = 0;     // bytes from its start in the partial file
  std::string validator;
  bool whole = false;
  bool arrived = false;   // its answer ended whole; bytes may still wait below
  bool dropped = false;   // its transfer under way serves no more
  int transfer = -1;      // its transfer under way, or -1
  bool checking = false;  // that transfer is a HEAD for a kept segment
  std::string waiting;    // bytes that arrived before its place was known
  int busy = 0;           // answers of 429 or 503 so far
  Clock::time_point not_before{};
};

// One download under way. The state file never vouches for more than the
// partial file holds on disk: it is written only after the partial file was
// flushed, and rewritten (or removed) before anything it vouches for is
// written over.
class Job {
 public:
  Job(const std::string& base, const std::string& name, int64_t count,
      const std::string& output_path, const DownloadOptions& options)
      : base_(base),
        name_(name),
        part_(output_path + ".part"),
        state_(output_path + ".part.state"),
        options_(options),
        segments_(static_cast<size_t>(count)),
        at_once_(std::max(1, options.at_once)) {}

  // Opens the partial file: the kept one when its state fits this download,
  // else a new one.
  Error Open() {
    std::optional<Partial> old = ReadState(state_);
    if (old && Fits(*old)) {
      qio::Result<qio::File> file = qio::OpenExisting(part_);
      qio::Result<int64_t> size = file.ok() ? file.value.FileSize() : qio::Result<int64_t>(file.err);
      if (size.ok() && size.value >= old->Extent()) {
        file_ = std::move(file.value);
        Continue(*old);
        saved_ = true;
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
      if (transfers_.running() == 0) {
        if (!failed_.ok()) break;
        Pause();
        continue;
      }
      for (auto& [id, response] : transfers_.Wait(100)) {
        Error ended = Ended(id, response);
        if (err.ok()) err = ended;
      }
      if (err.ok()) err = Place();
      if (err.ok()) err = Checkpoint(false);
      Tell();
      if (!failed_.ok() && transfers_.running() == 0) break;
    }
    if (StopRequested()) return Stopped();
    if (err.ok()) err = failed_;
    return err;
  }

  // Confirms that the file is one version of the segments, flushes it and
  // replaces the output with it; the state file goes.
  Error Finish(const std::string& output_path) {
    if (first_answer_ >= 0) {
      size_t first = static_cast<size_t>(first_answer_);
      Response head = Ask(first);
      if (head.answered && head.status == 200 && !Same(head, segments_[first])) {
        // The server changed the file while this download ran: what arrived
        // may join two versions, and none of it serves again.
        segments_.assign(segments_.size(), Segment());
        return Error("download fail", Kind::kNetwork,
                     Url(first) +
                         ": the file changed on the server during the download; "
                         "run the download again to fetch the new one");
      }
      if (!Same(head, segments_[first])) {
        return Failure("download fail", Kind::kNetwork, Cause(Url(first), head));
      }
    }
    Error err = qio::Truncate(file_, Placed(static_cast<int64_t>(segments_.size())));
    if (err.ok()) err = qio::Sync(file_);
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
    for (auto& [id, unused] : Running()) transfers_.Cancel(id);
    if (!Record().Empty()) {
      // Whatever the outcome, the state file on disk vouches for no more
      // than the partial file holds; an older one vouches for less.
      if (Save().ok() || saved_) return;
    }
    file_.Close();
    (void)qio::RemoveFile(state_);  // nothing in them can serve again
    (void)qio::RemoveFile(part_);
  }

  // What a person is told about what was kept, or "" when nothing was.
  std::string Kept() const {
    int64_t held = 0;
    for (const Segment& segment : segments_) held += segment.held;
    return held == 0 ? "" : name_ + " kept " + qio::Amount(held) + " in " + part_;
  }

  // The fraction of segments whole from the first on.
  double Share() const {
    size_t n = 0;
    while (n < segments_.size() && segments_[n].whole) ++n;
    return static_cast<double>(n) / static_cast<double>(segments_.size());
  }

 private:
  std::string Url(size_t i) const { return base_ + PathSegment(name_) + "." + std::to_string(i); }

  // Whether a state file belongs to this download.
  bool Fits(const Partial& old) const {
    return !old.Empty() && old.base == base_ &&
           old.count == static_cast<int64_t>(segments_.size()) &&
           std::bit_cast<uint64_t>(old.version) == std::bit_cast<uint64_t>(options_.version);
  }

  // Takes what the state of an earlier download vouches for, and tells.
  void Continue(const Partial& old) {
    for (size_t i = 0; i < old.segments.size(); ++i) {
      Segment& segment = segments_[i];
      segment.length = old.segments[i].length;
      segment.held = old.segments[i].held;
      segment.validator = old.segments[i].validator;
      segment.whole = old.segments[i].whole();
    }
    if (options_.note) {
      int64_t held = 0;
      for (const Held& segment : old.segments) held += segment.held;
      std::string total;
      if (old.segments.size() == segments_.size()) total = " of " + qio::Amount(Placed(old.count));
      options_.note("continuing " + name_ + ": kept " + qio::Amount(held) + total);
    }
  }

  // The state that vouches for what the file holds now: segments in order
  // as far as their lengths and validators are known.
  Partial Record() const {
    Partial record{base_, options_.version, static_cast<int64_t>(segments_.size()), {}};
    for (const Segment& segment : segments_) {
      if (segment.length < 0 || segment.validator.empty()) break;
      record.segments.push_back(Held{segment.length, segment.held, segment.validator});
    }
    return record;
  }

  // Flushes the partial file and records what it holds.
  Error Save() {
    last_save_ = Clock::now();
    unsaved_ = false;
    Partial record = Record();
    if (record.Empty()) return qio::RemoveFile(state_);
    Error err = qio::Sync(file_);
    if (err.ok()) err = qio::WriteWhole(state_, WritePartial(record));
    saved_ = saved_ || err.ok();
    return err;
  }

  // Saves now and then while bytes arrive, or at once when `now`; a failed
  // save leaves an older state, which vouches for less. The first segment
  // that is whole is saved at once, so that a kill soon after the start
  // keeps it too.
  Error Checkpoint(bool now) {
    bool first_whole = !saved_ && std::any_of(segments_.begin(), segments_.end(),
                                              [](const Segment& s) { return s.whole; });
    if (now || first_whole || (unsaved_ && Clock::now() - last_save_ >= kCheckpoint)) {
      (void)Save();
    }
    return Error();
  }

  // Where segment i starts in the file, or -1 while a length before it is
  // unknown.
  int64_t Placed(int64_t i) const {
    int64_t at = 0;
    for (int64_t j = 0; j < i; ++j) {
      if (segments_[static_cast<size_t>(j)].length < 0) return -1;
      at += segments_[static_cast<size_t>(j)].length;
    }
    return at;
  }

  size_t Waiting() const {
    size_t all = 0;
    for (const Segment& segment : segments_) all += segment.waiting.size();
    return all;
  }

  bool AllWhole() const {
    return std::all_of(segments_.begin(), segments_.end(),
                       [](const Segment& s) { return s.whole; });
  }

  std::vector<std::pair<int, size_t>> Running() const {
    std::vector<std::pair<int, size_t>> running;
    for (size_t i = 0; i < segments_.size(); ++i) {
      if (segments_[i].transfer >= 0) running.emplace_back(segments_[i].transfer, i);
    }
    return running;
  }

  // Asks the server, several at once, whether each kept whole segment is
  // still the same file (same validator and length). A segment that changed
  // starts again, and so do all after it, whose places it gives.
  Error CheckKept() {
    std::vector<size_t> kept;
    for (size_t i = 0; i < segments_.size(); ++i) {
      if (segments_[i].whole) kept.push_back(i);
    }
    size_t next = 0;
    size_t changed = segments_.size();
    while (next < kept.size() || transfers_.running() > 0) {
      if (StopRequested()) return Stopped();
      while (next < kept.size() && transfers_.running() < static_cast<size_t>(at_once_)) {
        size_t i = kept[next++];
        Request request{Url(i)};
        request.head = true;
        segments_[i].transfer = transfers_.Start(request, [](std::string_view) { return true; });
      }
      for (auto& [id, head] : transfers_.Wait(100)) {
        for (size_t i : kept) {
          if (segments_[i].transfer != id) continue;
          segments_[i].transfer = -1;
          if (!Same(head, segments_[i])) changed = std::min(changed, i);
        }
      }
      Tell();
    }
    // Every answer here came before any body: the first segment that is
    // still the same serves for the check at the end.
    if (!kept.empty() && kept[0] < changed) {
      first_answer_ = static_cast<int64_t>(kept[0]);
      answered_ = true;
    }
    if (changed < segments_.size()) return Forget(changed);
    return Error();
  }

  static bool Same(const Response& head, const Segment& segment) {
    return head.answered && head.status == 200 && head.validator == segment.validator &&
           (head.length < 0 || head.length == segment.length);
  }

  // A HEAD of segment i, asked again while the server is too busy.
  Response Ask(size_t i) {
    Request request{Url(i)};
    request.head = true;
    for (int tries = 1;; ++tries) {
      Response head = Fetch(request, [](std::string_view) { return true; });
      bool busy = head.status == 429 || head.status == 503;
      if (!busy || tries == kBusyTries || StopRequested()) return head;
      std::this_thread::sleep_for(kBusyPause * tries);
    }
  }

  // Remembers the first segment answered in this download: if it is the
  // same file at the end, no segment came from an earlier version.
  void Answered(size_t i, const Response& response) {
    answered_ = answered_ || response.answered;
    if (first_answer_ < 0 && response.answered && !response.validator.empty()) {
      first_answer_ = static_cast<int64_t>(i);
    }
  }

  // Drops segment n and everything after it: their places may move. The
  // state on disk is rewritten first, so it never vouches for them.
  Error Forget(size_t n) {
    for (size_t i = n; i < segments_.size(); ++i) {
      if (segments_[i].transfer >= 0) transfers_.Cancel(segments_[i].transfer);
      segments_[i] = Segment();
    }
    if (first_answer_ >= static_cast<int64_t>(n)) {
      first_answer_ = -1;
      answered_ = false;
    }
    Error err = Save();
    if (!err.ok()) return Error("writing fail", Kind::kIo, state_ + ": " + err.message());
    return Error();
  }

  // Like Forget, from inside a transfer, where libcurl lets no transfer be
  // cancelled: the transfers of the dropped segments end at their next
  // piece.
  Error Drop(size_t n) {
    for (size_t i = n; i < segments_.size(); ++i) {
      int transfer = segments_[i].transfer;
      segments_[i] = Segment();
      segments_[i].transfer = transfer;
      segments_[i].dropped = transfer >= 0;
    }
    if (first_answer_ >= static_cast<int64_t>(n)) first_answer_ = -1;
    return Save();
  }

  // Starts the first segments that are neither whole nor under way, up to
  // the number of transfers at once.
  void StartMore() {
    // The first request goes alone: its answer tells the length the others
    // are placed by, and it is the one checked again at the end.
    Clock::time_point now = Clock::now();
    for (size_t i = 0; i < segments_.size(); ++i) {
      if (!answered_ && transfers_.running() > 0) return;
      if (transfers_.running() >= static_cast<size_t>(at_once_)) return;
      Segment& segment = segments_[i];
      if (segment.whole || segment.arrived || segment.transfer >= 0 || segment.not_before > now) {
        continue;
      }
      Start(i);
    }
  }

  // Waits while every segment left waits out a busy answer.
  void Pause() {
    Clock::time_point until = Clock::time_point::max();
    for (const Segment& segment : segments_) {
      if (!segment.whole) until = std::min(until, segment.not_before);
    }
    while (Clock::now() < until && !StopRequested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Fetches segment i from the start, or after the bytes of it in the file
  // when the server still has the same file.
  void Start(size_t i) {
    Segment& segment = segments_[i];
    Request request{Url(i)};
    if (segment.held > 0) {
      request.from = segment.held;
      request.validator = segment.validator;
    }
    segment.waiting.clear();
    segment.transfer = transfers_.Start(
        request, [this, i](std::string_view piece) { return Take(i, piece); },
        [this, i, asked = segment.held](const Response& head) { return Check(i, asked, head); });
  }

  // The headers of segment i's answer, to a request from byte `asked`.
  bool Check(size_t i, int64_t asked, const Response& head) {
    Segment& segment = segments_[i];
    Answered(i, head);
    if (head.status == 206) {
      // A range answer must be the rest of the same file asked for: a server
      // that ignores If-Range would otherwise splice two versions together.
      bool rest = asked > 0 && head.first == asked && head.length >= 0 &&
                  head.last == head.length - 1 && head.validator == segment.validator;
      if (!rest) {
        refused_ = true;
        return false;
      }
    } else if (head.status == 200) {
      if (segment.held > 0) {
        // The whole file comes: what was kept of it goes from the state
        // first, as its bytes are written over.
        segment.held = 0;
        if (!Checkpoint(true).ok()) return false;
      }
      segment.validator = head.validator;
    } else {
      return true;  // its body is dropped; Ended tells the failure
    }
    if (head.length >= 0 && segment.length >= 0 && head.length != segment.length) {
      // Another length moves every later segment: they start again.
      if (!Drop(i + 1).ok()) return false;
    }
    if (head.length >= 0) segment.length = head.length;
    if (head.length < 0) at_once_ = 1;  // no places can be known ahead of it
    return true;
  }

  // A piece of segment i's body: written at its place, or held in memory
  // while that place is not known.
  bool Take(size_t i, std::string_view piece) {
    Segment& segment = segments_[i];
    if (segment.dropped) return false;
    int64_t size = static_cast<int64_t>(piece.size());
    int64_t length = segment.length;
    int64_t pending = static_cast<int64_t>(segment.waiting.size());
    // An answer that runs past the length it gave is no such answer.
    if (length >= 0 && size > length - segment.held - pending) {
      refused_ = true;
      return false;
    }
    received_ += size;
    last_received_ = Clock::now();
    if (Placed(static_cast<int64_t>(i)) < 0) {
      segment.waiting.append(piece);
      if (Waiting() >= kWaitingLimit) transfers_.Pause(segment.transfer);
      return true;
    }
    // The place became known since the last pieces waited: they come first,
    // or this piece would take their place in the file.
    if (!segment.waiting.empty()) {
      std::string waiting = std::move(segment.waiting);
      segment.waiting.clear();
      if (!Write(i, waiting)) return false;
    }
    return Write(i, piece);
  }

  bool Write(size_t i, std::string_view piece) {
    Segment& segment = segments_[i];
    qio::Result<int64_t> at = file_.Seek(Placed(static_cast<int64_t>(i)) + segment.held);
    Error err = at.ok() ? qio::Write(file_, piece).err : at.err;
    if (!err.ok()) {
      write_error_ = part_ + ": " + err.message();
      return false;
    }
    segment.held += static_cast<int64_t>(piece.size());
    unsaved_ = true;
    return true;
  }

  // Writes what waited in memory for the places now known.
  Error Place() {
    for (size_t i = 0; i < segments_.size(); ++i) {
      Segment& segment = segments_[i];
      if (segment.waiting.empty() || Placed(static_cast<int64_t>(i)) < 0) continue;
      std::string waiting = std::move(segment.waiting);
      segment.waiting.clear();
      if (!Write(i, waiting)) return Error("writing fail", Kind::kIo, write_error_);
      segment.whole = segment.arrived && segment.held == segment.length;
      if (segment.transfer >= 0) transfers_.Resume(segment.transfer);
    }
    return Error();
  }

  // A transfer ended: the segment is whole, starts again, or the download
  // fails once the other transfers ended.
  Error Ended(int id, const Response& response) {
    size_t i = 0;
    while (i < segments_.size() && segments_[i].transfer != id) ++i;
    if (i == segments_.size()) return Error();
    Segment& segment = segments_[i];
    segment.transfer = -1;
    if (std::exchange(segment.dropped, false)) return Error();  // it comes again
    bool refused = std::exchange(refused_, false);
    if (!write_error_.empty()) return Error("writing fail", Kind::kIo, write_error_);
    if (StopRequested()) return Error();
    int64_t asked = segment.held;
    bool short_range =
        response.status == 206 && response.complete &&
        segment.held + static_cast<int64_t>(segment.waiting.size()) != segment.length;
    if (asked > 0 && (refused || short_range || response.status == 416)) {
      segment.held = 0;  // the segment comes whole
      segment.waiting.clear();
      return Checkpoint(true);
    }
    if (response.status == 429 || response.status == 503) return Busy(i, response);
    if (!response.answered)
      return Fail(Failure("download fail", Kind::kNetwork, Cause(Url(i), response)));
    bool body = response.status == 200 || (response.status == 206 && asked > 0);
    if (!body) return Fail(Failure("connection fail", Kind::kNetwork, Cause(Url(i), response)));
    if (!response.complete || refused) {
      Response broken = response;
      if (refused) broken.problem = "the answer ran past its own length";
      return Fail(Failure("writing fail", Kind::kNetwork, Cause(Url(i), broken)));
    }
    if (segment.length < 0)
      segment.length = segment.held + static_cast<int64_t>(segment.waiting.size());
    segment.arrived = true;
    segment.whole = segment.waiting.empty() && segment.held == segment.length;
    return Error();
  }

  // Ends the transfers of segments whose place is not known, which may wait
  // for a segment that comes later or never: they come again.
  void CancelUnplaced() {
    for (size_t i = 0; i < segments_.size(); ++i) {
      Segment& segment = segments_[i];
      if (segment.transfer < 0 || Placed(static_cast<int64_t>(i)) >= 0) continue;
      transfers_.Cancel(segment.transfer);
      segment.transfer = -1;
      segment.waiting.clear();
    }
  }

  // A server too busy for this many transfers gets fewer, and the segment
  // comes again a little later; those after it, which it places, too.
  Error Busy(size_t i, const Response& response) {
    Segment& segment = segments_[i];
    at_once_ = std::max(1, at_once_ / 2);
    CancelUnplaced();
    if (++segment.busy > kBusyTries) {
      return Fail(Failure("connection fail", Kind::kNetwork, Cause(Url(i), response)));
    }
    segment.not_before = Clock::now() + kBusyPause * segment.busy;
    return Error();
  }

  // The first failure ends the download once the transfers under way ended:
  // what they bring is kept for the next one.
  Error Fail(Error err) {
    if (failed_.ok()) failed_ = std::move(err);
    CancelUnplaced();  // what has no place cannot be kept
    return Error();
  }

  Error Stopped() {
    for (auto& [id, unused] : Running()) transfers_.Cancel(id);
    for (size_t i = 0; i < segments_.size(); ++i) segments_[i].transfer = -1;
    std::string kept = Kept();
    return Error("download fail", Kind::kStopped,
                 "stopped" + (kept.empty() ? std::string() : "; " + kept + kAgain));
  }

  void Tell() {
    if (!options_.watch) return;
    Progress progress;
    progress.count = static_cast<int64_t>(segments_.size());
    size_t first = 0;
    while (first + 1 < segments_.size() && segments_[first].whole) ++first;
    progress.segment = static_cast<int64_t>(first);
    progress.held = segments_[first].held;
    progress.length = segments_[first].length;
    progress.fetched = received_;
    int64_t unit = segments_[0].length;
    int64_t total = 0;
    for (const Segment& segment : segments_) {
      progress.done += segment.held;
      total += segment.length >= 0 ? segment.length : unit;
    }
    progress.total = unit < 0 ? -1 : total;
    progress.stalled = Clock::now() - last_received_ > kStalled;
    options_.watch(progress);
  }

  const std::string& base_;
  const std::string& name_;
  std::string part_, state_;
  const DownloadOptions& options_;
  qio::File file_;
  std::vector<Segment> segments_;
  int at_once_;
  Transfers transfers_;
  Error failed_;
  std::string write_error_;  // the partial file refused a write
  bool refused_ = false;     // the answer that ends next is no answer to its request
  bool answered_ = false;    // some segment's answer arrived in this download
  bool unsaved_ = false;     // bytes were written since the last save
  bool saved_ = false;       // a state file of this download is on disk
  int64_t first_answer_ = -1;
  int64_t received_ = 0;
  Clock::time_point last_save_ = Clock::now();
  Clock::time_point last_received_ = Clock::now();
};

// Waits for the lock of `path`, telling through `note` when another download
// holds it.
qio::Result<qio::File> Lock(const std::string& path, const std::string& name,
                            const DownloadOptions& options) {
  std::future<qio::Result<qio::File>> lock =
      std::async(std::launch::async, [&path] { return qio::LockFile(path); });
  if (lock.wait_for(std::chrono::milliseconds(300)) != std::future_status::ready && options.note) {
    options.note("waiting for another download of " + name + " to finish");
  }
  return lock.get();
}

}  // namespace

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
  qio::Result<qio::File> lock = Lock(output_path + ".lock", name, options);
  if (!lock.ok()) return Error("file creation fail", Kind::kIo, lock.err.message());

  // The segments gather in a file beside the output, which takes the
  // output's place only when all of them arrived: a failed download leaves a
  // file that was there before untouched.
  Job job(base, name, count, output_path, options);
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
    if (err.kind() != Kind::kStopped && !kept.empty())
      err.WithCause(err.cause() + "; " + kept + kAgain);
    return err;
  }
  progress = 2.0;
  return err;
}

}  // namespace qcom
