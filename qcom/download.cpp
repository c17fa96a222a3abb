// Download: the numbered segments of one file joined into the output, going
// on from what a download that broke off left behind.
#include <bit>
#include <optional>
#include <string>
#include <string_view>

#include "qcom/client.h"
#include "qcom/partial.h"
#include "qcom/qcom.h"
#include "qio/folders.h"
#include "qio/qio.h"

namespace qcom {
namespace {

using qio::Error;

// A state file this large was never written here.
constexpr int64_t kStateLimit = int64_t{16} << 20;
// Within a segment, what arrived is recorded after every this many bytes, so
// that a kill loses no more.
constexpr int64_t kCheckpoint = int64_t{64} << 20;

// Whether `name` can stand as one file name in a folder and no more: no
// separator, no drive mark, no reference to a folder.
bool IsPlainName(std::string_view name) {
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos &&
         name != "." && name != "..";
}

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

// One download under way. The state file never vouches for more than the
// partial file holds on disk: it is written only after the partial file was
// flushed, and removed before anything it vouches for is cut off.
class Job {
 public:
  Job(const std::string& base, const std::string& name, int64_t count,
      const std::string& output_path, const Extras& extras)
      : base_(base),
        name_(name),
        count_(count),
        part_(output_path + ".part"),
        state_(output_path + ".part.state"),
        extras_(extras) {}

  // Opens the partial file: the kept one when its state fits this download,
  // else a new one.
  Error Open() {
    std::optional<Partial> old = ReadState(state_);
    if (old && Fits(*old)) {
      qio::Result<qio::File> file = qio::OpenExisting(part_);
      qio::Result<int64_t> size = file.ok() ? file.value.FileSize() : qio::Result<int64_t>(file.err);
      if (size.ok() && size.value >= old->Length() &&
          qio::Truncate(file.value, old->Length()).ok()) {
        file_ = std::move(file.value);
        kept_ = std::move(*old);
        return Error();
      }
    }
    kept_ = Partial{base_, extras_.version, count_, {}, {}};
    // The partial file is made new, never through a link planted there; a
    // stale one (a link included) is removed first.
    if (!qio::RemoveFile(state_).ok() || !qio::RemoveFile(part_).ok()) {
      return Error("file creation fail");
    }
    qio::Result<qio::File> file = qio::CreateNew(part_);
    if (!file.ok()) return Error("file creation fail");
    file_ = std::move(file.value);
    return Error();
  }

  Error Segment(int64_t i) {
    std::string url = base_ + PathSegment(name_) + "." + std::to_string(i);
    size_t n = static_cast<size_t>(i);
    if (n < kept_.whole.size()) {
      Held held = kept_.whole[n];
      Tell(i, held.length, held.length);
      if (StillSame(url, held)) {
        at_ += held.length;
        return Error();
      }
      // This segment and the ones after it start again.
      Error err = Forget(n);
      if (!err.ok()) return err;
    }
    if (n == kept_.whole.size() && kept_.next.length > 0) {
      return Get(i, url, kept_.next);
    }
    return Get(i, url, Held());
  }

  // Flushes the partial file and replaces the output with it; the state
  // file goes.
  Error Finish(const std::string& output_path) {
    if (!qio::Sync(file_).ok()) return Error("writing fail");
    file_.Close();
    if (!qio::Replace(part_, output_path).ok()) return Error("file creation fail");
    // A state file without its partial file is removed by the next download.
    (void)qio::RemoveFile(state_);
    return Error();
  }

  // After a failure: keeps what can serve again, removes the rest.
  void Abandon() {
    if (!kept_.Empty()) {
      // Whatever the outcome, the state file on disk vouches for no more
      // than the partial file holds.
      (void)Save();
      return;
    }
    file_.Close();
    (void)qio::RemoveFile(state_);  // nothing in them can serve again
    (void)qio::RemoveFile(part_);
  }

 private:
  // Whether a state file belongs to this download.
  bool Fits(const Partial& old) const {
    return !old.Empty() && old.base == base_ && old.count == count_ &&
           std::bit_cast<uint64_t>(old.version) == std::bit_cast<uint64_t>(extras_.version);
  }

  void Tell(int64_t i, int64_t held, int64_t length) const {
    if (extras_.watch) extras_.watch(Progress{i, count_, held, length, fetched_});
  }

  // Whether the server still has the file a whole segment came from: a HEAD
  // answers with the validator and length, and costs no body.
  bool StillSame(const std::string& url, const Held& held) {
    Request request{url};
    request.head = true;
    Response head = Fetch(request, [](std::string_view) { return true; });
    return head.answered && head.status == 200 && head.validator == held.validator &&
           (head.length < 0 || head.length == held.length);
  }

  // Drops segment n and everything after it: the state file goes first.
  Error Forget(size_t n) {
    kept_.whole.resize(std::min(n, kept_.whole.size()));
    kept_.next = Held();
    if (!qio::RemoveFile(state_).ok()) return Error("writing fail");
    if (!qio::Truncate(file_, at_).ok()) return Error("writing fail");
    return Error();
  }

  // Flushes the partial file and records what it holds.
  Error Save() {
    unsaved_ = 0;
    if (kept_.Empty()) return Error();
    Error err = qio::Sync(file_);
    if (err.ok()) err = qio::WriteWhole(state_, WritePartial(kept_));
    return err;
  }

  // Fetches segment i from the start, or after the `have` bytes of it in the
  // file when the server still has the same file.
  Error Get(int64_t i, const std::string& url, const Held& have) {
    size_t n = static_cast<size_t>(i);
    Request request{url};
    if (have.length > 0) {
      request.from = have.length;
      request.validator = have.validator;
    }
    int64_t held = have.length;
    int64_t length = -1;
    std::string validator;
    bool refused = false;  // a 206 that is not the rest of the file asked for
    Error failed;
    auto check = [&](const Response& head) {
      if (head.status == 206) {
        if (!IsTheRest(head, have)) {
          refused = true;
          return false;
        }
        validator = have.validator;
      } else if (head.status == 200) {
        if (held > 0) {  // the whole file comes: what was there goes
          failed = Forget(n);
          if (!failed.ok()) return false;
          held = 0;
        }
        validator = head.validator;
      }
      length = head.length;
      Tell(i, held, length);
      return true;
    };
    auto sink = [&](std::string_view piece) {
      int64_t size = static_cast<int64_t>(piece.size());
      // A range answer that runs past the length it gave is no such range.
      if (length >= 0 && size > length - held) {
        refused = true;
        return false;
      }
      if (!qio::Write(file_, piece).ok()) return false;
      held += size;
      fetched_ += size;
      unsaved_ += size;
      Tell(i, held, length);
      if (unsaved_ >= kCheckpoint && Keeps(n, validator)) {
        kept_.next = Held{held, validator};
        (void)Save();  // on failure the older state stands, which vouches for less
      }
      return true;
    };
    Response response = Fetch(request, sink, check);
    if (!failed.ok()) return failed;
    // A range answer counts only with all of its bytes; anything else of it
    // makes the segment come whole.
    bool short_range = response.status == 206 && response.complete && held != length;
    if (have.length > 0 && (refused || short_range || response.status == 416)) {
      Error err = Forget(n);
      if (!err.ok()) return err;
      return Get(i, url, Held());
    }
    if (!response.answered) return Error("download fail");
    bool body = response.status == 200 || (response.status == 206 && have.length > 0);
    if (!body) return Error("connection fail");
    if (Keeps(n, validator)) kept_.next = Held{held, validator};
    if (!response.complete) return Error("writing fail");
    if (Keeps(n, validator)) {
      kept_.whole.push_back(Held{held, validator});
      kept_.next = Held();
      (void)Save();  // on failure the older state stands, which vouches for less
    }
    at_ += held;
    return Error();
  }

  // Whether a 206 answer to a request for the rest of `have` is that rest:
  // its range runs from where the request asked to the last byte of the
  // file, and the file is the one the request named in If-Range. A server
  // that ignores If-Range would otherwise splice two versions together.
  static bool IsTheRest(const Response& head, const Held& have) {
    return head.first == have.length && head.length >= 0 && head.last == head.length - 1 &&
           head.validator == have.validator;
  }

  // Whether segment n can be recorded: every segment before it is, and it
  // has a validator. Without one, nothing from it on can serve again.
  bool Keeps(size_t n, const std::string& validator) const {
    return n == kept_.whole.size() && !validator.empty();
  }

  const std::string& base_;
  const std::string& name_;
  int64_t count_;
  std::string part_, state_;
  const Extras& extras_;
  qio::File file_;
  Partial kept_;         // what the partial file holds that can serve again
  int64_t at_ = 0;       // where the current segment starts in the file
  int64_t fetched_ = 0;  // bytes received
  int64_t unsaved_ = 0;  // bytes written since the state was last saved
};

}  // namespace

Error Download(const std::string& base_url, const std::string& name, int64_t count,
               const std::string& output_path, double& progress, const Extras& extras) {
  progress = 0.0;
  std::string base = base_url;
  if (base.empty() || base.back() != '/') base += '/';
  if (!IsPlainName(name) || qio::IsFolder(output_path)) return Error("file creation fail");
  // A file of no segments is no package: nothing is asked for or written.
  if (count < 1) return Error("download fail");

  // Two downloads to one output take turns; the lock file stays beside the
  // output, as removing it would let a third download past a waiting one.
  qio::Result<qio::File> lock = qio::LockFile(output_path + ".lock");
  if (!lock.ok()) return Error("file creation fail");

  // The segments gather in a file beside the output, which takes the
  // output's place only when all of them arrived: a failed download leaves a
  // file that was there before untouched.
  Job job(base, name, count, output_path, extras);
  Error err = job.Open();
  if (!err.ok()) return err;
  for (int64_t i = 0; i < count && err.ok(); ++i) {
    progress = static_cast<double>(i) / static_cast<double>(count);
    err = job.Segment(i);
  }
  // The bytes reach the disk before the new name does, so that a power loss
  // never leaves a short file under the output's name.
  if (err.ok()) err = job.Finish(output_path);
  if (!err.ok()) {
    job.Abandon();
    return err;
  }
  progress = 2.0;
  return err;
}

}  // namespace qcom
