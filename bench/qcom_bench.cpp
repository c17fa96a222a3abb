// Downloads 16 segments of 16 MiB from a local web server with Download, and
// the same 16 addresses with the curl tool in one run, for comparison. After
// the runs it prints the median times and their ratio, the processor time and
// the peak memory of each.
//
// Then reads the three catalogue paragraphs out of hostile pages of deeply
// nested elements, up to the 4 MiB a page may have, and prints the slowest
// (target: within 2 s); a flat page of a million elements is timed beside
// them for comparison.
//
// Last, pages of each hostile kind up to 4 MiB (comments, flat elements,
// misnested formatting, many attributes, control characters, ...), each
// read in a child process: its time and peak memory, and the worst of them
// (targets: within 2 s and below 64 MiB).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "qcom/depth.h"
#include "qcom/qcom.h"
#include "qcom/text.h"
#include "testutil/testserver.h"
#include "testutil/testutil.h"

namespace {

constexpr int kSegments = 16;
constexpr int64_t kSegmentSize = int64_t{16} << 20;

struct Site {
  testutil::TempDir files;
  testutil::TempDir out;
  testutil::TestServer* server = nullptr;

  Site() {
    // Written a piece at a time so that the benchmark's own memory stays small.
    std::string piece(1 << 20, '\0');
    for (int i = 0; i < kSegments; ++i) {
      FILE* f = std::fopen((files / ("seg." + std::to_string(i))).c_str(), "wb");
      for (int64_t done = 0; done < kSegmentSize; done += piece.size()) {
        for (size_t j = 0; j < piece.size(); j += 64) piece[j] = static_cast<char>(i * 31 + j + done);
        std::fwrite(piece.data(), 1, piece.size(), f);
      }
      std::fclose(f);
    }
    server = new testutil::TestServer(files.path().string());
  }
  ~Site() { delete server; }
};

Site& TheSite() {
  static Site site;
  return site;
}

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }
double CpuSeconds(const rusage& usage) { return Seconds(usage.ru_utime) + Seconds(usage.ru_stime); }

// The median of the per-run times, which shrugs off runs that other work on
// the machine slowed down.
double Median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times.empty() ? 0 : times[times.size() / 2];
}

double download_seconds = 0, curl_seconds = 0;
double download_cpu = 0, curl_cpu = 0;
long download_peak_kib = 0, curl_peak_kib = 0;

using Clock = std::chrono::steady_clock;

void BM_Download(benchmark::State& state) {
  Site& site = TheSite();
  std::string output = site.out / "download";
  std::vector<double> times;
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) {
    double progress = 0;
    Clock::time_point start = Clock::now();
    qio::Error err = qcom::Download(site.server->Url(), "seg", kSegments, output, progress);
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (!err.ok()) state.SkipWithError(err.message().c_str());
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  download_seconds = Median(times);
  download_cpu = (CpuSeconds(usage) - CpuSeconds(before)) / static_cast<double>(times.size());
  download_peak_kib = usage.ru_maxrss;
  state.SetBytesProcessed(state.iterations() * kSegments * kSegmentSize);
  state.counters["peak_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024;
}

void BM_Curl(benchmark::State& state) {
  Site& site = TheSite();
  // All addresses in one run, written one after another to standard output,
  // which is the output file: joined as Download joins them.
  std::vector<std::string> argv = {"curl", "-s", "-f"};
  for (int i = 0; i < kSegments; ++i) argv.push_back(site.server->Url() + "seg." + std::to_string(i));
  std::string output = site.out / "curl";
  std::vector<double> times;
  double cpu = 0;
  long peak = 0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    cpu += CpuSeconds(usage);
    peak = std::max(peak, usage.ru_maxrss);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("curl failed");
  }
  curl_seconds = Median(times);
  curl_cpu = cpu / static_cast<double>(times.size());
  curl_peak_kib = peak;
  state.SetBytesProcessed(state.iterations() * kSegments * kSegmentSize);
  state.counters["peak_MiB"] = static_cast<double>(peak) / 1024;
}

// Catalogue pages made of one element nested over and over (or, for
// "beside", nested as deep as allowed and then ended a million times), with
// the catalogue's paragraphs inside at the bottom.
struct Nesting {
  const char* name;
  const char* open;  // repeated
  const char* head;  // in front, once
  bool nested = true;  // false for the flat page shown for comparison
};
const Nesting kNestings[] = {
    {"div", "<div>", ""},
    {"span", "<span>x", "<p id=extension>"},
    {"b", "<b>", "<p id=extension>"},
    {"table", "<table><tr><td>", ""},
    {"svg", "<svg>", "<p id=extension>"},
    {"li", "<ul><li>", ""},
    {"a", "<a>", "<p id=extension>"},
    {"beside", "</p>", ""},
    {"template", "<template>", ""},
    {"foreignObject", "<svg><foreignObject>", ""},
    {"p in div", "<div><p id=extension>x", ""},
    // Not nested: a million elements side by side, at the parser's own pace.
    {"br, flat", "<br>", "<p id=extension>", false},
};
double slowest_page_seconds = 0;
std::string slowest_page;

std::string NestedPage(const Nesting& nesting, size_t size) {
  const std::string tail = "<p id=common>0.name = \"c\"</p><p id=independent>-</p>";
  std::string page = nesting.head;
  if (std::string(nesting.name) == "beside") {
    for (int i = 0; i < 600; ++i) page += "<div>";
  }
  while (page.size() + tail.size() + 8 <= size) page += nesting.open;
  return page + tail;
}

void BM_NestedPage(benchmark::State& state) {
  const Nesting& nesting = kNestings[state.range(0)];
  std::string page = NestedPage(nesting, static_cast<size_t>(state.range(1)));
  std::vector<double> times;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    std::vector<qio::Result<std::string>> texts =
        qcom::ParagraphTexts(page, {"extension", "common", "independent"});
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    benchmark::DoNotOptimize(texts);
  }
  double worst = *std::max_element(times.begin(), times.end());
  if (nesting.nested && worst > slowest_page_seconds) {
    slowest_page_seconds = worst;
    slowest_page = std::string(nesting.name) + " " + std::to_string(page.size()) + " bytes";
  }
  state.SetLabel(nesting.name);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(page.size()));
}

// Catalogue pages built to cost the page reader as much as a page within
// its bounds can: each piece repeated up to 4 MiB, between a head and the
// catalogue's paragraphs at the end. Each is read in a child process, whose
// peak memory (target: below 64 MiB) is the reader's own plus the page.
struct Hostile {
  const char* name;
  const char* head;
  std::string piece;  // repeated; "%d" takes the piece's number
};

// A tag with as many attributes as a page may give one, all of other names.
std::string ManyAttributes(const std::string& tag) {
  std::string text = "<" + tag;
  for (size_t i = 0; i < qcom::kMaxAttributes; ++i) text += " a" + std::to_string(i);
  return text + ">";
}
const Hostile kHostiles[] = {
    {"comments in body", "", "<!-- c -->"},
    {"comments in p", "<p id=extension>", "<!-- c -->"},
    {"empty comments", "<p id=extension>", "<!---->"},
    {"unclosed p", "", "<p>"},
    {"br", "<p id=extension>", "<br>"},
    {"flat b", "<p id=extension>", "<b>x</b>"},
    {"nested b", "<p id=extension>", "<b>"},
    {"misnested inline", "<p id=extension>", "<b><i></b></i>"},
    {"nested svg", "<p id=extension>", "<svg>"},
    {"text between tags", "<p id=extension>", "<i>x</i>y"},
    {"attributes", "<p id=extension><b", " a%d"},
    {"reopened formatting", "", "<p><b a=%d></p>x"},
    {"entries with markup", "<p id=extension>",
     "<b>%d.name</b> = \"n%d\"<br>%d.num = 1<br>"},
    {"control characters", "<p id=extension>", "\x1b"},
    {"C1 controls between tags", "<p id=extension>", "\xc2\x9b<i>"},
    {"private use characters", "<p id=extension>", "&#xe000;\xee\x82\xa0\x1b"},
    {"unended comment", "<p id=extension><!--", "-- -"},
    {"end tags of many attributes", "<p id=extension>", ManyAttributes("/x")},
    {"start tags of many attributes", "<p id=extension>", ManyAttributes("span") + "</span>"},
};

std::string HostilePage(const Hostile& hostile, size_t size) {
  const std::string tail = "<p id=common>0.name = \"c\"</p><p id=independent>-</p>";
  std::string page = hostile.head;
  std::string piece = hostile.piece;
  for (int i = 0; page.size() + tail.size() + 64 <= size; ++i) {
    std::string numbered = piece;
    for (size_t at; (at = numbered.find("%d")) != std::string::npos;) {
      numbered.replace(at, 2, std::to_string(i));
    }
    page += numbered;
  }
  return page + tail;
}

struct PageRun {
  double seconds = 0;
  long peak_kib = 0;
  char outcome[32] = {};  // "listed", or the extension paragraph's error
};

// Reads the page in a child process, so that its peak memory is this page's.
PageRun ReadInChild(const Hostile& hostile, size_t size) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    alarm(120);  // a page that takes this long fails the benchmark
    std::string page = HostilePage(hostile, size);
    Clock::time_point start = Clock::now();
    std::vector<qio::Result<std::string>> texts =
        qcom::ParagraphTexts(page, {"extension", "common", "independent"});
    PageRun run;
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::snprintf(run.outcome, sizeof run.outcome, "%s",
                  texts[0].ok() ? "listed" : texts[0].err.message().c_str());
    ssize_t written = write(fds[1], &run, sizeof run);
    _exit(written == sizeof run ? 0 : 1);
  }
  close(fds[1]);
  PageRun run;
  ssize_t got = read(fds[0], &run, sizeof run);
  close(fds[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (got != sizeof run || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  run.peak_kib = usage.ru_maxrss;
  return run;
}

PageRun worst_time, worst_memory;
std::string worst_time_page, worst_memory_page;

void BM_HostilePage(benchmark::State& state) {
  const Hostile& hostile = kHostiles[state.range(0)];
  size_t size = static_cast<size_t>(state.range(1));
  PageRun worst;
  for (auto _ : state) {
    PageRun run = ReadInChild(hostile, size);
    if (run.peak_kib == 0) state.SkipWithError("the child failed");
    worst.seconds = std::max(worst.seconds, run.seconds);
    worst.peak_kib = std::max(worst.peak_kib, run.peak_kib);
    std::copy(std::begin(run.outcome), std::end(run.outcome), worst.outcome);
  }
  std::string name = std::string(hostile.name) + " " + std::to_string(size) + " bytes";
  if (worst.seconds > worst_time.seconds) worst_time = worst, worst_time_page = name;
  if (worst.peak_kib > worst_memory.peak_kib) worst_memory = worst, worst_memory_page = name;
  state.SetLabel(std::string(hostile.name) + ", " + worst.outcome);
  state.counters["seconds"] = worst.seconds;
  state.counters["peak_MiB"] = static_cast<double>(worst.peak_kib) / 1024;
}

BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(9);
BENCHMARK(BM_Curl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(9);
BENCHMARK(BM_NestedPage)
    ->ArgsProduct({benchmark::CreateDenseRange(0, std::size(kNestings) - 1, 1),
                   {64 << 10, 512 << 10, 4 << 20}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

BENCHMARK(BM_HostilePage)
    ->ArgsProduct({benchmark::CreateDenseRange(0, std::size(kHostiles) - 1, 1),
                   {512 << 10, 4 << 20}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (download_seconds > 0 && curl_seconds > 0) {
    std::printf("median of 9 runs: Download %.3f s, curl %.3f s, ratio %.2f (target <= 1.2)\n",
                download_seconds, curl_seconds, download_seconds / curl_seconds);
    std::printf("processor time per run: Download %.3f s, curl %.3f s\n", download_cpu, curl_cpu);
    std::printf("peak memory: Download %.1f MiB (target < 64), curl %.1f MiB\n",
                download_peak_kib / 1024.0, curl_peak_kib / 1024.0);
  }
  if (slowest_page_seconds > 0) {
    std::printf("slowest nested page: %s, %.3f s (target <= 2)\n", slowest_page.c_str(),
                slowest_page_seconds);
  }
  if (worst_time.peak_kib > 0) {
    std::printf("slowest hostile page: %s, %.3f s (target <= 2)\n", worst_time_page.c_str(),
                worst_time.seconds);
    std::printf("largest hostile page: %s, peak %.1f MiB (target < 64)\n",
                worst_memory_page.c_str(), worst_memory.peak_kib / 1024.0);
  }
  return 0;
}
