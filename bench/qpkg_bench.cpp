// Unpacking signed packages (3072-bit key) against what the work needs at
// least:
// - a payload that holds one 1 GiB file, by the library against `openssl dgst
//   -sha3-512` of the payload plus two cp of it (the copy to the work folder
//   and the extraction), and by the real program, `dev unpack`, against one
//   `openssl dgst -sha3-512` pass over the payload, which no unpacking of a
//   signed package can beat;
// - a payload of 100,000 files of 1 KiB, by `dev unpack` against `tar -xf` of
//   a tar of the same tree;
// - hostile packages, by `dev unpack` and `qpack inspect`, for their time and
//   peak resident memory whatever the verdict: an unsigned package whose
//   folder archive holds a path chunk of 256 MiB, and a signed package with
//   10,000,000 empty chunks behind its payload. Both must stay within 64 MiB
//   and a few seconds. DEV_BENCH_DEV and DEV_BENCH_QPACK name other programs
//   to measure (an older build, say) instead of the built ones.
//
//   build/bench/qpkg_bench
//
// Each unpack runs in a child process, so that child_peak_rss_MiB is the
// peak resident memory of unpacking alone (getrusage of the child; it starts
// from the benchmark's own few MiB). Both sides start with their source in
// the page cache, no dirty pages and no output from the previous run.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "qio/qio.h"
#include "qpkg/qpkg.h"
#include "qsign/qsign.h"
#include "qzip/qzip.h"
#include "testutil/packages.h"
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

struct ChildRun {
  double seconds = -1;  // negative when the child failed
  double peak_mib = 0;  // its peak resident memory
};

// Runs `argv` in `folder` with standard input and output on /dev/null and
// measures it; with `any_status`, an exit status other than 0 counts as a
// run too (not 127, which says the program could not be started).
ChildRun MeasureChild(const std::vector<std::string>& argv, const std::string& folder,
                      bool any_status) {
  ChildRun run;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid < 0) return run;
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || chdir(folder.c_str()) != 0) _exit(127);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) return run;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) return run;
  if (!any_status && WEXITSTATUS(status) != 0) return run;
  run.seconds = seconds;
  run.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
  return run;
}

// Runs `argv` in `folder`; failed unless it exits with status 0.
ChildRun RunChild(const std::vector<std::string>& argv, const std::string& folder) {
  return MeasureChild(argv, folder, false);
}

// A folder holding a copy of the program: `dev` works in its own folder.
struct DevFolder {
  fs::path folder;

  explicit DevFolder(const fs::path& at) : folder(at) {
    fs::create_directories(folder);
    fs::copy_file(DEV_PROGRAM, folder / "dev", fs::copy_options::overwrite_existing);
  }
  // Removes what the last unpack left, and flushes every written page.
  void Clear(const std::string& name) const {
    fs::remove_all(folder / name);
    fs::remove_all(folder / "temp675");
    ::sync();
  }
  // `dev unpack` of `package`; failed when `expect` is not there afterwards.
  ChildRun Unpack(const std::string& package, const std::string& expect) const {
    ChildRun run = RunChild({(folder / "dev").string(), "unpack", package}, folder.string());
    if (!fs::exists(folder / expect)) run.seconds = -1;
    return run;
  }
};

// Runs `baseline` and `dev unpack` back to back in each iteration,
// alternating which goes first, with `clear` before each. The time reported
// is the unpack's; baseline_ms and ratio (unpack time / baseline time, over
// all iterations) give the comparison.
void CompareWithBaseline(benchmark::State& state, const std::function<ChildRun()>& baseline,
                         const std::function<ChildRun()>& unpack,
                         const std::function<void()>& clear) {
  double unpack_total = 0, baseline_total = 0, peak = 0;
  for (auto _ : state) {
    double unpack_seconds = 0;
    for (int turn = 0; turn < 2; ++turn) {
      clear();
      bool baseline_turn = (turn == 0) == (state.iterations() % 2 == 0);
      ChildRun run = baseline_turn ? baseline() : unpack();
      if (run.seconds < 0) {
        state.SkipWithError(baseline_turn ? "baseline failed" : "unpack failed");
        return;
      }
      if (baseline_turn) {
        baseline_total += run.seconds;
      } else {
        unpack_seconds = run.seconds;
        peak = std::max(peak, run.peak_mib);
      }
    }
    unpack_total += unpack_seconds;
    state.SetIterationTime(unpack_seconds);
  }
  clear();
  state.counters["baseline_ms"] = 1000 * baseline_total / static_cast<double>(state.iterations());
  state.counters["ratio"] = unpack_total / baseline_total;
  state.counters["child_peak_rss_MiB"] = peak;
}

void BM_DevUnpackVsSha3Pass1GiB(benchmark::State& state) {
  Scratch& s = TheScratch();
  DevFolder dev(s.dir.path() / "devrun");
  if (std::system(("cat '" + s.package + "' '" + s.payload + "' >/dev/null").c_str()) != 0) {
    state.SkipWithError("cat failed");
  }
  CompareWithBaseline(
      state,
      [&] { return RunChild({"openssl", "dgst", "-sha3-512", s.payload}, s.dir.path().string()); },
      [&] { return dev.Unpack(s.package, "tool/big"); }, [&] { dev.Clear("tool"); });
  state.SetBytesProcessed(state.iterations() * kBigFile);
}

BENCHMARK(BM_DevUnpackVsSha3Pass1GiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;
constexpr size_t kSmallFile = 1024;

// A signed package and a tar of the same tree: 100,000 files of 1 KiB in
// 100 folders under "many".
struct ManyFiles {
  testutil::TempDir dir;
  std::string package = dir / "many_dwn.webp";
  std::string tarball = dir / "many.tar";

  ManyFiles() {
    fs::path src = dir.path() / "src";
    std::string contents(kSmallFile, 'x');
    for (int f = 0; f < kFolders; ++f) {
      fs::path folder = src / "many" / ("d" + std::to_string(f));
      fs::create_directories(folder);
      for (int i = 0; i < kFilesPerFolder; ++i) {
        contents.replace(0, 16, qio::Format("%08d%08d", f, i));
        testutil::WriteFile(folder / ("f" + std::to_string(i)), contents);
      }
    }
    std::string payload = dir / "payload.webp";
    if (!qzip::Zip(src.string(), payload).ok()) std::abort();
    std::string tar = "tar -cf '" + tarball + "' -C '" + src.string() + "' many";
    if (std::system(tar.c_str()) != 0) std::abort();
    fs::remove_all(src);
    auto key = qsign::GenerateKey(3072);
    if (!key.ok()) std::abort();
    qio::Error err = qpkg::Pack(package, "name = \"many\"\nversion = 1.0", {{0, payload}},
                                key.value.first, key.value.second);
    if (!err.ok()) std::abort();
    fs::remove(payload);
  }
};

void BM_DevUnpackVsTar100kFiles(benchmark::State& state) {
  static ManyFiles m;
  DevFolder dev(m.dir.path() / "devrun");
  fs::path out = m.dir.path() / "tar-out";
  if (std::system(("cat '" + m.package + "' '" + m.tarball + "' >/dev/null").c_str()) != 0) {
    state.SkipWithError("cat failed");
  }
  CompareWithBaseline(
      state,
      [&] {
        fs::create_directories(out);
        return RunChild({"tar", "-xf", m.tarball, "-C", out.string()}, m.dir.path().string());
      },
      [&] { return dev.Unpack(m.package, "many/d99/f999"); },
      [&] {
        fs::remove_all(out);
        dev.Clear("many");
      });
}

BENCHMARK(BM_DevUnpackVsTar100kFiles)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);

std::string ProgramFor(const char* variable, const char* built) {
  const char* other = std::getenv(variable);
  return other != nullptr && other[0] != '\0' ? other : built;
}

// The two hostile packages, made once.
struct Hostile {
  testutil::TempDir dir;
  std::string long_path = dir / "long_dwn.webp";
  std::string empty_chunks = dir / "empty_dwn.webp";

  Hostile() {
    testutil::WithLongPath(long_path, int64_t{256} << 20);
    fs::create_directories(dir.path() / "src" / "tool");
    testutil::WriteFile(dir.path() / "src" / "tool" / "a.txt", "a\n");
    std::string payload = dir / "payload.webp";
    std::string valid = dir / "valid_dwn.webp";
    auto key = qsign::GenerateKey(3072);
    if (!key.ok() || !qzip::Zip(dir / "src", payload).ok() ||
        !qpkg::Pack(valid, "name = \"tool\"\nversion = 1.0", {{0, payload}}, key.value.first,
                    key.value.second)
             .ok()) {
      std::abort();
    }
    testutil::WithEmptyChunks(valid, empty_chunks, 10000000);
  }
};

// Arguments: which package (0 the 256 MiB path chunk, 1 the 10,000,000 empty
// chunks) and which program (0 dev unpack, 1 qpack inspect).
void BM_HostilePackage(benchmark::State& state) {
  static Hostile h;
  const std::string& package = state.range(0) == 0 ? h.long_path : h.empty_chunks;
  DevFolder dev(h.dir.path() / "devrun");
  fs::copy_file(ProgramFor("DEV_BENCH_DEV", DEV_PROGRAM), dev.folder / "dev",
                fs::copy_options::overwrite_existing);
  std::vector<std::string> argv =
      state.range(1) == 0
          ? std::vector<std::string>{(dev.folder / "dev").string(), "unpack", package}
          : std::vector<std::string>{ProgramFor("DEV_BENCH_QPACK", QPACK_PROGRAM), "inspect",
                                     package};
  double peak = 0;
  for (auto _ : state) {
    dev.Clear("long");
    dev.Clear("empty");
    ChildRun run = MeasureChild(argv, dev.folder.string(), true);
    if (run.seconds < 0) {
      state.SkipWithError("the program did not run");
      return;
    }
    state.SetIterationTime(run.seconds);
    peak = std::max(peak, run.peak_mib);
  }
  state.counters["child_peak_rss_MiB"] = peak;
}

BENCHMARK(BM_HostilePackage)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"package", "inspect"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
