// Downloads 16 segments of 16 MiB from a local web server with Download, and
// the same 16 addresses with the curl tool in one run, for comparison. After
// the runs it prints the median times and their ratio, the processor time and
// the peak memory of each.
//
// Then reads the three catalogue paragraphs out of hostile pages of deeply
// nested elements, up to the 4 MiB a page may have, and prints the slowest
// (target: within 2 s); a flat page of a million elements is timed beside
// them for comparison.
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
        qcom::Findtxt(page, {"extension", "common", "independent"});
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

BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(9);
BENCHMARK(BM_Curl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(9);
BENCHMARK(BM_NestedPage)
    ->ArgsProduct({benchmark::CreateDenseRange(0, std::size(kNestings) - 1, 1),
                   {64 << 10, 512 << 10, 4 << 20}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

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
  return 0;
}
