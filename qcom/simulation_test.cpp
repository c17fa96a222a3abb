// The download engine against simulated servers: each seed draws a site and
// its behaviour (lengths, answer order, cuts, busy answers, coding,
// validators, republishes, stops and kills), runs downloads until one
// succeeds or a calm server has had its turn, and checks after every run
// what must always hold. SEEDS=n runs n seeds (from FIRST_SEED, 0 unless
// set); SEED=n replays one, and TRACE=1 with it shows each request.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "qcom/client.h"
#include "qcom/engine.h"
#include "qcom/partial.h"
#include "qcom/qcom.h"
#include "qsign/qsign.h"
#include "testutil/testutil.h"

namespace qcom {
namespace {

using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// A kill of the process: the files stay as the last write left them.
struct Killed {};
// A run that goes on past any reason.
struct Endless {};

class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t Next() {  // splitmix64: the same numbers on every platform
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint64_t Below(uint64_t n) { return n == 0 ? 0 : Next() % n; }
  bool Chance(int percent) { return Below(100) < static_cast<uint64_t>(percent); }

 private:
  uint64_t state_;
};

enum class Validators { kStrong, kNone, kChangingEachAnswer };

// What a site does; drawn once per seed.
struct Site {
  int segments = 1;               // segment files it holds
  int64_t count = 1;              // what the catalogue claims
  bool ranges = true;             // answers range requests
  bool ignores_if_range = false;  // sends the range even for another validator
  bool gzip = false;              // answers coded: no validator, no length
  Validators validators = Validators::kStrong;
  int busy = 0;  // percent of answers that are 429 or 503
  bool retry_after = false;
  int cut = 0;      // percent of bodies cut at some byte
  int refused = 0;  // percent of connections refused
  int slow = 0;     // percent of connections that take a second
  bool republishes = false;
  // The catalogue gives the size and SHA-256 of the file, as the site holds
  // it when each run starts.
  bool vouches = false;
  size_t waiting = 0;     // the engine's bound on bytes without a place
  bool one_size = false;  // every segment of one size but the last, as publishers cut them
  int lies = 0;           // percent of answers that claim a length past any file
  int64_t hole = 0;       // the engine's bound on bytes missing before a write
};

// Faults of one run.
struct Faults {
  bool calm = false;     // no busy answer, cut or republish
  int64_t stop_at = -1;  // the event at which a stop is requested
  int64_t kill_at = -1;  // the event at which the process dies
  int64_t republish_at = -1;
};

// The simulated server, the scheduler of its answers and the clock.
class SimLink : public Link {
 public:
  SimLink(Random& random, const Site& site, std::vector<std::string>& files, int& generation,
          std::map<std::string, std::string>& vouched, std::vector<std::string>& versions)
      : random_(random),
        site_(site),
        files_(files),
        generation_(generation),
        vouched_(vouched),
        versions_(versions) {}

  // The faults of the next run; its events and turns count from 0.
  void Arm(const Faults& faults) {
    faults_ = faults;
    events_ = 0;
    turns_ = 0;
    held_ = 0;
    fetched_.clear();
  }
  size_t most_held() const { return most_held_; }
  // What the engine counts as held now: nothing once every place is known.
  size_t held() const { return held_; }
  // The segments asked for with a GET from their start in this run.
  const std::set<int64_t>& fetched() const { return fetched_; }
  int generation() const { return generation_; }

  int Start(const Request& request, BodySink sink, HeadCheck check) override {
    Flow flow{request, std::move(sink), std::move(check)};
    Answer(flow);
    if (trace_) {
      std::fprintf(stderr, "%lld ms: #%d %s %s from %lld -> %ld\n",
                   static_cast<long long>(now_.time_since_epoch().count() / 1000000), next_id_,
                   request.head ? "HEAD" : "GET", request.url.c_str(),
                   static_cast<long long>(request.from), flow.head.status);
    }
    flow.ready = now_ + std::chrono::milliseconds(random_.Below(300));
    flows_.emplace(next_id_, std::move(flow));
    return next_id_++;
  }
  void Cancel(int id) override { flows_.erase(id); }
  size_t running() const override { return flows_.size(); }
  EngineClock::time_point Now() override { return now_; }
  void Sleep(EngineClock::duration duration) override {
    Turn();
    if (duration > EngineClock::duration(0)) now_ += duration;
  }
  void Holding(size_t bytes) override {
    held_ = bytes;
    most_held_ = std::max(most_held_, bytes);
  }

  std::vector<std::pair<int, Response>> Wait(int milliseconds) override {
    Turn();
    std::vector<std::pair<int, Response>> ended;
    EngineClock::time_point deadline = now_ + std::chrono::milliseconds(milliseconds);
    for (uint64_t steps = 1 + random_.Below(3); steps > 0;) {
      std::vector<int> ready;
      EngineClock::time_point soonest = EngineClock::time_point::max();
      for (const auto& [id, flow] : flows_) {
        if (flow.ready <= now_) ready.push_back(id);
        soonest = std::min(soonest, flow.ready);
      }
      if (ready.empty()) {
        if (soonest > deadline) {
          now_ = deadline;
          return ended;
        }
        now_ = soonest;
        continue;
      }
      Event();
      int id = ready[random_.Below(ready.size())];
      if (std::optional<Response> response = Step(flows_.at(id))) {
        if (trace_) std::fprintf(stderr, "  #%d ended, complete %d\n", id, response->complete);
        flows_.erase(id);
        ended.emplace_back(id, std::move(*response));
      }
      --steps;
    }
    return ended;
  }

  // A new version of every segment file: new validators for all, new bytes
  // for most; a site cut in one size is cut again, maybe in another.
  void Republish() {
    ++generation_;
    if (site_.one_size) {
      files_ = Files(random_, site_, generation_);
    } else {
      for (std::string& file : files_) {
        if (random_.Chance(70)) file = Body(random_, generation_);
      }
    }
    versions_.push_back(Joined(files_));
  }

  static std::string Body(Random& random, int generation) {
    return Filled(random, generation,
                  random.Chance(15) ? 0 : random.Below(random.Chance(20) ? 6000 : 600));
  }
  static std::string Filled(Random& random, int generation, size_t size) {
    std::string body(size, '\0');
    for (char& c : body) c = static_cast<char>('a' + (generation + random.Below(26)) % 26);
    return body;
  }
  // The segment files of a version of the site.
  static std::vector<std::string> Files(Random& random, const Site& site, int generation) {
    std::vector<std::string> files;
    size_t size = 1 + random.Below(random.Chance(20) ? 3000 : 400);
    for (int i = 0; i < site.segments; ++i) {
      bool last = i + 1 == site.segments;
      if (!site.one_size) {
        files.push_back(Body(random, generation));
      } else {
        files.push_back(Filled(random, generation, last ? random.Below(size + 1) : size));
      }
    }
    return files;
  }
  static std::string Joined(const std::vector<std::string>& files) {
    std::string all;
    for (const std::string& file : files) all += file;
    return all;
  }

 private:
  struct Flow {
    Request request;
    BodySink sink;
    HeadCheck check;
    Response head{};
    std::string body{};
    size_t sent = 0;
    size_t cut = std::string::npos;
    bool headed = false;
    EngineClock::time_point ready{};
  };

  // Every call of the engine's into the link counts: a run that takes this
  // many never ends.
  void Turn() {
    if (++turns_ > 200000) throw Endless();
  }

  void Event() {
    ++events_;
    if (events_ == faults_.stop_at) RequestStop();
    if (events_ == faults_.republish_at) Republish();
    if (events_ == faults_.kill_at) throw Killed();
  }

  // The answer the server gives now, decided when the request arrives.
  void Answer(Flow& flow) {
    Response& head = flow.head;
    head.answered = true;
    size_t dot = flow.request.url.rfind('.');
    int64_t i = std::stoll(flow.request.url.substr(dot + 1));
    if (!flow.request.head && flow.request.from == 0) fetched_.insert(i);
    bool calm = faults_.calm;
    if (!calm && random_.Chance(site_.refused)) {
      head = Response();
      head.connect_failed = true;
      head.problem = "connection refused";
      return;
    }
    head.connect_micros = random_.Chance(50) ? 0 : 1000 + static_cast<int64_t>(random_.Below(2000));
    if (random_.Chance(site_.slow)) head.connect_micros = 1000000;
    if (i >= site_.segments) {
      head.status = 404;
      return;
    }
    if (!calm && random_.Chance(site_.busy)) {
      head.status = random_.Chance(50) ? 429 : 503;
      if (site_.retry_after) head.retry_after = static_cast<int64_t>(random_.Below(4));
      return;
    }
    const std::string& file = files_[static_cast<size_t>(i)];
    std::string validator = Validator(i, file);
    bool coded = site_.gzip && flow.request.validator.empty();
    if (!coded) {
      head.validator = validator;
      head.length = static_cast<int64_t>(file.size());
      if (!calm && random_.Chance(site_.lies)) {
        head.length =
            std::numeric_limits<int64_t>::max() / 2 + static_cast<int64_t>(random_.Below(9));
      }
    }
    head.status = 200;
    if (flow.request.head) return;
    bool range = !flow.request.validator.empty() && site_.ranges &&
                 (flow.request.validator == validator || site_.ignores_if_range);
    if (range && flow.request.from >= static_cast<int64_t>(file.size())) {
      head = Response();
      head.answered = true;
      head.status = 416;
      return;
    }
    if (range) {
      head.status = 206;
      head.first = flow.request.from;
      head.last = static_cast<int64_t>(file.size()) - 1;
      flow.body = file.substr(static_cast<size_t>(flow.request.from));
    } else {
      flow.body = file;
    }
    if (!calm && random_.Chance(site_.cut)) flow.cut = random_.Below(flow.body.size() + 1);
  }

  std::string Validator(int64_t i, const std::string& file) {
    std::string v = "\"" + std::to_string(generation_) + "-" + std::to_string(i);
    switch (site_.validators) {
      case Validators::kNone:
        return "";
      case Validators::kStrong:
        break;
      case Validators::kChangingEachAnswer:
        v += "-" + std::to_string(salt_++);
        break;
    }
    v += "\"";
    vouched_[v] = file;
    return v;
  }

  // One step of a transfer: its headers, or a piece of its body; the
  // response once it ended.
  std::optional<Response> Step(Flow& flow) {
    flow.ready = now_ + std::chrono::milliseconds(random_.Below(60));
    Response done = flow.head;
    if (!flow.headed) {
      flow.headed = true;
      if (!flow.head.answered) return done;
      if (flow.check && !flow.check(flow.head)) return done;
      bool wanted =
          flow.head.status == 200 || (flow.head.status == 206 && !flow.request.validator.empty());
      if (flow.request.head || !wanted) {
        done.complete = true;
        return done;
      }
    }
    size_t rest = flow.body.size() - flow.sent;
    size_t n = rest == 0 ? 0 : 1 + random_.Below(std::min<size_t>(rest, 700));
    if (flow.cut != std::string::npos) n = std::min(n, flow.cut - flow.sent);
    if (n > 0) {
      if (!flow.sink(std::string_view(flow.body).substr(flow.sent, n))) return done;
      flow.sent += n;
    }
    if (flow.sent == flow.cut) {
      done.problem = "the body broke off";
      return done;
    }
    if (flow.sent < flow.body.size()) return std::nullopt;
    done.complete = true;
    return done;
  }

  Random& random_;
  const Site& site_;
  std::vector<std::string>& files_;
  int& generation_;
  std::map<std::string, std::string>& vouched_;
  std::vector<std::string>& versions_;
  Faults faults_;
  std::map<int, Flow> flows_;
  int next_id_ = 0;
  int64_t events_ = 0;
  int64_t turns_ = 0;
  uint64_t salt_ = 0;
  size_t most_held_ = 0;
  size_t held_ = 0;
  std::set<int64_t> fetched_;
  bool trace_ = std::getenv("TRACE") != nullptr;
  EngineClock::time_point now_{};
};

Site DrawSite(Random& random) {
  Site site;
  site.segments = 1 + static_cast<int>(random.Below(random.Chance(20) ? 40 : 6));
  site.count =
      random.Chance(8) ? site.segments + 1 + static_cast<int64_t>(random.Below(3)) : site.segments;
  if (random.Chance(2)) site.count = std::numeric_limits<int64_t>::max();
  site.ranges = random.Chance(80);
  site.ignores_if_range = random.Chance(15);
  site.gzip = random.Chance(15);
  int v = static_cast<int>(random.Below(10));
  site.validators = v < 7   ? Validators::kStrong
                    : v < 9 ? Validators::kNone
                            : Validators::kChangingEachAnswer;
  site.busy = random.Chance(30) ? static_cast<int>(random.Below(40)) : 0;
  site.retry_after = random.Chance(50);
  site.cut = random.Chance(50) ? static_cast<int>(random.Below(30)) : 0;
  site.refused = random.Chance(20) ? static_cast<int>(random.Below(20)) : 0;
  site.slow = random.Chance(20) ? static_cast<int>(random.Below(30)) : 0;
  site.vouches = random.Chance(40);
  // Without validators or a digest nothing can tell two versions apart: a
  // republish there is not drawn.
  site.republishes =
      (site.vouches || (!site.gzip && site.validators != Validators::kNone)) && random.Chance(30);
  site.waiting = random.Chance(50) ? 1 + random.Below(4000) : kWaitingLimit;
  site.one_size = random.Chance(40);
  site.lies = random.Chance(10) ? 1 + static_cast<int>(random.Below(40)) : 0;
  site.hole = random.Chance(30) ? 1 + static_cast<int64_t>(random.Below(3000)) : kHoleLimit;
  return site;
}

Faults DrawFaults(Random& random, const Site& site, bool calm) {
  Faults faults;
  faults.calm = calm;
  if (calm) return faults;
  int64_t span = 20 + static_cast<int64_t>(site.segments) * 12;
  if (random.Chance(25)) faults.stop_at = 1 + static_cast<int64_t>(random.Below(span));
  if (random.Chance(25)) faults.kill_at = 1 + static_cast<int64_t>(random.Below(span));
  if (site.republishes && random.Chance(50)) {
    faults.republish_at = 1 + static_cast<int64_t>(random.Below(span));
  }
  return faults;
}

std::string Describe(const Site& site) {
  return "segments " + std::to_string(site.segments) + ", count " + std::to_string(site.count) +
         (site.ranges ? ", ranges" : "") + (site.ignores_if_range ? ", ignores If-Range" : "") +
         (site.gzip ? ", gzip" : "") + ", validators " +
         std::to_string(static_cast<int>(site.validators)) + ", busy " + std::to_string(site.busy) +
         "%" + (site.retry_after ? " with Retry-After" : "") + ", cut " + std::to_string(site.cut) +
         "%, refused " + std::to_string(site.refused) + "%, slow " + std::to_string(site.slow) +
         "%, waiting bound " + std::to_string(site.waiting) + ", hole bound " +
         std::to_string(site.hole) + (site.republishes ? ", republishes" : "") +
         (site.vouches ? ", vouched" : "") + (site.one_size ? ", one size" : "") +
         (site.lies > 0 ? ", lies " + std::to_string(site.lies) + "%" : "");
}

// What the state file beside `part` vouches for, checked against what the
// server sent under each validator; "" when it holds.
std::string CheckState(const std::string& state_path, const std::string& part_path,
                       const std::map<std::string, std::string>& vouched, bool lies) {
  if (!std::filesystem::exists(state_path)) return "";
  std::optional<Partial> state = ReadPartial(ReadFile(state_path));
  if (!state) return "the state file is no record";
  if (state->Empty()) return "";
  if (!std::filesystem::exists(part_path)) return "a state file without its partial file";
  std::string part = ReadFile(part_path);
  int64_t at = 0;
  for (size_t i = 0; i < state->segments.size(); ++i) {
    const Held& held = state->segments[i];
    auto found = vouched.find(held.validator);
    if (found == vouched.end()) return "segment " + std::to_string(i) + ": a validator never sent";
    const std::string& file = found->second;
    // A server that lies about lengths gets its word recorded; the bytes
    // held must still be its file's.
    if (held.length != static_cast<int64_t>(file.size()) &&
        (!lies || held.held > static_cast<int64_t>(file.size()))) {
      return "segment " + std::to_string(i) + ": another length than its validator's";
    }
    if (held.held == 0) {
      at += held.length;
      continue;
    }
    if (at + held.held > static_cast<int64_t>(part.size()) ||
        part.compare(static_cast<size_t>(at), static_cast<size_t>(held.held), file, 0,
                     static_cast<size_t>(held.held)) != 0) {
      return "segment " + std::to_string(i) + ": the state vouches for bytes that differ (at " +
             std::to_string(at) + ", held " + std::to_string(held.held) + " of " +
             std::to_string(held.length) + ", file " + std::to_string(part.size()) + ")";
    }
    at += held.length;
  }
  return "";
}

// One seed: downloads until one succeeds or the calm run is over; the first
// broken rule, or "".
std::string RunSeed(uint64_t seed, const std::filesystem::path& scratch) {
  Random random(seed);
  Site site = DrawSite(random);
  int generation = 0;
  std::vector<std::string> files = SimLink::Files(random, site, generation);
  std::map<std::string, std::string> vouched;
  std::vector<std::string> versions{SimLink::Joined(files)};
  SimLink link(random, site, files, generation, vouched, versions);

  TempDir out(scratch);
  const std::string output = out / "pkg_dwn.webp";
  const std::string earlier = "an earlier download";
  WriteFile(output, earlier);
  EngineLimits limits;
  limits.waiting = site.waiting;
  limits.hole = site.hole;
  DownloadOptions options;
  options.version = 1;
  options.at_once = 1 + static_cast<int>(random.Below(8));
  const int kRuns = 6;
  std::string where = Describe(site);
  for (int run = 0; run < kRuns; ++run) {
    bool calm = run == kRuns - 1;
    Faults faults = DrawFaults(random, site, calm);
    link.Arm(faults);
    std::string what = where + "; run " + std::to_string(run) + ": ";
    // The catalogue as this run reads it.
    const std::string current = versions.back();
    if (site.vouches) {
      options.size = static_cast<int64_t>(current.size());
      qsign::Sha256 digest;
      digest.Update(current);
      options.sha256 = digest.HexFinal();
    }
    // What the state vouches whole now, of the site as it is: without a
    // republish, no such segment is fetched again, whatever the server
    // answers to the questions about it.
    std::vector<int64_t> kept;
    int generation = link.generation();
    if (std::filesystem::exists(output + ".part.state")) {
      std::optional<Partial> state = ReadPartial(ReadFile(output + ".part.state"));
      for (size_t i = 0; state && i < state->segments.size(); ++i) {
        const Held& held = state->segments[i];
        bool current = held.validator.starts_with("\"" + std::to_string(generation) + "-");
        if (!current) break;  // it changed: the places after it may move
        if (held.whole()) kept.push_back(static_cast<int64_t>(i));
      }
    }
    double progress = -1;
    std::optional<qio::Error> err;
    try {
      err = DownloadOver(link, "http://sim/", "pkg", site.count, output, progress, options, limits);
    } catch (const Killed&) {
    } catch (const Endless&) {
      ClearStop();
      return what + "the download never ends";
    }
    bool stopped = StopRequested();
    // A length other than the kept one tells of a change, even from a server
    // that lies.
    if (site.validators == Validators::kStrong && link.generation() == generation &&
        site.lies == 0) {
      for (int64_t i : kept) {
        if (link.fetched().count(i) > 0) {
          return what + "kept whole segment " + std::to_string(i) + " fetched again";
        }
      }
    }
    ClearStop();
    if (link.most_held() > site.waiting) return what + "more bytes held than the bound";
    // No write lands far beyond the bytes that arrived, whatever lengths the
    // server claims.
    if (std::filesystem::exists(output + ".part")) {
      size_t longest = 0, largest = 0;
      for (const std::string& version : versions) longest = std::max(longest, version.size());
      for (const std::string& file : files) largest = std::max(largest, file.size());
      if (std::filesystem::file_size(output + ".part") > longest + largest + site.hole) {
        return what + "the partial file grew far beyond the bytes that arrived";
      }
    }
    std::string state =
        CheckState(output + ".part.state", output + ".part", vouched, site.lies > 0);
    if (!state.empty()) return what + state;
    if (err && err->ok()) {
      if (link.held() != 0) return what + "bytes still counted as held after a success";
      std::string got = ReadFile(output);
      bool whole = false;
      for (const std::string& version : versions) whole = whole || got == version;
      if (!whole) return what + "success with a file that is no version of the site";
      if (site.vouches && got != current) {
        return what + "success with another file than the catalogue vouches for";
      }
      if (site.count != site.segments) return what + "success with segments missing";
      if (std::filesystem::exists(output + ".part") ||
          std::filesystem::exists(output + ".part.state")) {
        return what + "success leaves the partial file";
      }
      return "";
    }
    if (ReadFile(output) != earlier) return what + "a failure changed the earlier file";
    // What the cause says was kept is what the state file vouches for.
    if (err && err->cause().find(" kept ") != std::string::npos) {
      std::optional<Partial> state;
      if (std::filesystem::exists(output + ".part.state")) {
        state = ReadPartial(ReadFile(output + ".part.state"));
      }
      if (!state || state->Empty())
        return what + "a cause tells of bytes kept that nothing vouches for";
    }
    if (err && stopped != (err->kind() == qio::Error::Kind::kStopped)) {
      return what + "a stop not told as one: " + err->message() + " (" + err->cause() + ")";
    }
    if (calm) {
      bool may_fail =
          site.count != site.segments || site.validators == Validators::kChangingEachAnswer;
      if (!may_fail)
        return what + "a calm server, and still " + err->message() + " (" + err->cause() + ")";
      if (site.count != site.segments && err->message() != "connection fail") {
        return what + "a missing segment gives " + err->message();
      }
    }
  }
  return "";
}

uint64_t EnvNumber(const char* name, uint64_t otherwise) {
  const char* text = std::getenv(name);
  return text == nullptr || *text == '\0' ? otherwise : std::strtoull(text, nullptr, 10);
}

TEST(Simulation, EveryRunKeepsTheRules) {
  std::filesystem::path scratch = testutil::MemoryFolder();
  if (const char* one = std::getenv("SEED"); one != nullptr && *one != '\0') {
    uint64_t seed = EnvNumber("SEED", 0);
    EXPECT_EQ(RunSeed(seed, scratch), "") << "SEED=" << seed;
    return;
  }
  uint64_t first = EnvNumber("FIRST_SEED", 0);
  uint64_t seeds = EnvNumber("SEEDS", 10000);
  int failures = 0;
  for (uint64_t seed = first; seed - first < seeds && failures < 5; ++seed) {
    std::string problem = RunSeed(seed, scratch);
    if (problem.empty()) continue;
    ADD_FAILURE() << "SEED=" << seed << ": " << problem;
    ++failures;
  }
}

}  // namespace
}  // namespace qcom
