// Unpacking a signed package whose payload holds a 1 GiB file (3072-bit key)
// against what the work needs at least: `openssl dgst -sha3-512` of the
// payload plus two cp of it (the copy to the work folder and the extraction).
//
//   build/bench/qpkg_bench
//
// Each unpack runs in a child process, so that child_peak_rss_MiB is the
// peak resident memory of unpacking alone (getrusage of the child; it starts
// from the benchmark's own few MiB). Both sides start with their source in
// the page cache, no dirty pages and no output from the previous run.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "benchmark/benchmark.h"
#include "qio/qio.h"
#include "qpkg/qpkg.h"
#include "qsign/qsign.h"
#include "qzip/qzip.h"
#include "testutil/testutil.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kBigFile = int64_t{1} << 30;

// The package and its payload archive; the source tree is removed once
// packed. Everything goes when the scratch folder does, at exit.
struct Scratch {
  testutil::TempDir dir;
  std::string payload = dir / "payload.webp";
  std::string package = dir / "tool_dwn.webp";

  Scratch() {
    fs::create_directories(dir.path() / "src" / "tool");
    std::string make = "head -c " + std::to_string(kBigFile) + " /dev/urandom > '" +
                       (dir / "src/tool/big") + "'";
    if (std::system(make.c_str()) != 0) std::abort();
    if (!qzip::Zip(dir / "src", payload).ok()) std::abort();
    fs::remove_all(dir.path() / "src");
    auto key = qsign::GenerateKey(3072);
    if (!key.ok()) std::abort();
    qio::Error err = qpkg::Pack(package, "name = \"tool\"\nversion = 1.0", {{0, payload}},
                                key.value.first, key.value.second);
    if (!err.ok()) std::abort();
  }
};

Scratch& TheScratch() {
  static Scratch scratch;
  return scratch;
}

double Seconds(const std::function<void()>& run) {
  auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Unpacks in a child working in `folder`; returns the child's peak resident
// memory in MiB, or -1 when the unpack failed.
double UnpackInChild(const std::string& folder, const std::string& package) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    fs::current_path(folder);
    qpkg::toolbox record;
    record.Osnum = 2;
    _exit(record.Unpack(package).ok() ? 0 : 1);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

// Each iteration runs the baseline and an unpack back to back, alternating
// which goes first. The time reported is the unpack's; baseline_ms and ratio
// (unpack time / baseline time, over all iterations) give the comparison.
void BM_UnpackVsBaseline1GiB(benchmark::State& state) {
  Scratch& s = TheScratch();
  fs::path base = s.dir.path() / "base";
  std::string baseline = "openssl dgst -sha3-512 '" + s.payload + "' >/dev/null && cp '" +
                         s.payload + "' '" + (base / "a").string() + "' && cp '" + s.payload +
                         "' '" + (base / "b").string() + "'";
  fs::path work = s.dir.path() / "temp675";
  // Warm the page cache with both inputs.
  if (std::system(("cat '" + s.package + "' '" + s.payload + "' >/dev/null").c_str()) != 0) {
    state.SkipWithError("cat failed");
  }
  double unpack_total = 0, baseline_total = 0, peak = 0;
  for (auto _ : state) {
    double unpack = 0;
    for (int turn = 0; turn < 2; ++turn) {
      fs::remove_all(base);
      fs::remove_all(work);
      fs::create_directory(base);
      ::sync();
      if ((turn == 0) == (state.iterations() % 2 == 0)) {
        baseline_total += Seconds([&] {
          if (std::system(baseline.c_str()) != 0) state.SkipWithError("baseline failed");
        });
      } else {
        unpack = Seconds([&] {
          double rss = UnpackInChild(s.dir.path().string(), s.package);
          if (rss < 0) state.SkipWithError("unpack failed");
          peak = std::max(peak, rss);
        });
      }
    }
    unpack_total += unpack;
    state.SetIterationTime(unpack);
  }
  state.SetBytesProcessed(state.iterations() * kBigFile);
  state.counters["baseline_ms"] = 1000 * baseline_total / static_cast<double>(state.iterations());
  state.counters["ratio"] = unpack_total / baseline_total;
  state.counters["child_peak_rss_MiB"] = peak;
  fs::remove_all(base);
  fs::remove_all(work);
}

BENCHMARK(BM_UnpackVsBaseline1GiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);

}  // namespace

BENCHMARK_MAIN();
