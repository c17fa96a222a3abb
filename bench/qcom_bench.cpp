// Downloads 16 segments of 16 MiB from a local web server with Download, and
// the same 16 addresses with the curl tool in one run, for comparison. After
// the runs it prints the median times and their ratio, the processor time and
// the peak memory of each.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "qcom/qcom.h"
#include "qcom/testserver.h"
#include "testutil/testutil.h"

namespace {

constexpr int kSegments = 16;
constexpr int64_t kSegmentSize = int64_t{16} << 20;

struct Site {
  testutil::TempDir files;
  testutil::TempDir out;
  qcom::TestServer* server = nullptr;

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
    server = new qcom::TestServer(files.path().string());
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

BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(9);
BENCHMARK(BM_Curl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(9);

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
  return 0;
}
