// Extraction speed against cp of the same bytes, and the cost of indexing a
// container of many chunks. Both sides of the copy comparison run with their
// source in the page cache and start with no dirty pages (sync before each
// timed run), so they are compared like with like.
//
//   build/bench/qzip_bench
//
// peak_rss_MiB is the process's peak resident memory after the benchmark.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "benchmark/benchmark.h"
#include "qio/qio.h"
#include "qsc/qsc.h"
#include "qzip/qzip.h"
#include "testutil/testutil.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kBigFile = int64_t{1} << 30;
constexpr int kManyChunks = 100000;

double PeakRssMiB() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

// Writes `size` bytes of a varied pattern in 10 MiB pieces.
void WriteBigFile(const std::string& path, int64_t size) {
  std::string piece(qio::kPiece, '\0');
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((i * 2654435761u) >> 13);
  qio::Result<qio::File> out = qio::Open(path, "w");
  if (!out.ok()) std::abort();
  for (int64_t left = size; left > 0; left -= qio::kPiece) {
    int64_t n = std::min(left, qio::kPiece);
    if (!qio::Write(out.value, std::string_view(piece).substr(0, n)).ok()) std::abort();
  }
}

// The scratch folder with a tree of one 1 GiB file, its archive, and a
// container of 100,000 small chunks; made on first use, removed at exit.
struct Scratch {
  testutil::TempDir dir;
  std::string big_archive = dir / "big.webp";
  std::string big_source = dir / "src/big";
  std::string many_chunks = dir / "many.webp";

  Scratch() {
    fs::create_directory(dir.path() / "src");
    WriteBigFile(big_source, kBigFile);
    if (!qzip::Zip(dir / "src", big_archive).ok()) std::abort();
    qio::Result<qsc::Writer> writer = qsc::Writer::Create(many_chunks, "test");
    if (!writer.ok()) std::abort();
    for (int i = 0; i < kManyChunks; ++i) {
      if (!writer.value.Add("chunk " + std::to_string(i)).ok()) std::abort();
    }
    if (!writer.value.Finish().ok()) std::abort();
  }
};

Scratch& TheScratch() {
  static Scratch scratch;
  return scratch;
}

// Removes the last run's output and flushes dirty pages, so that every timed
// copy starts alike.
void Prepare(const fs::path& out) {
  fs::remove_all(out);
  ::sync();
}

double Seconds(const std::function<void()>& run) {
  auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each iteration runs cp of the 1 GiB file and Unzip of its archive back to
// back, so that load from elsewhere on the machine hits both alike. The time
// reported is Unzip's; cp_ms and ratio (Unzip time / cp time, over all
// iterations) give the comparison.
void BM_UnzipVsCp1GiB(benchmark::State& state) {
  Scratch& s = TheScratch();
  fs::path out = s.dir.path() / "out";
  fs::path cp_out = s.dir.path() / "cp";
  std::string command = "cp '" + s.big_source + "' '" + cp_out.string() + "'";
  if (std::system(command.c_str()) != 0) state.SkipWithError("cp failed");  // warms the cache
  double unzip_total = 0, cp_total = 0;
  for (auto _ : state) {
    double unzip = 0;
    // Which one goes first alternates, so that neither always follows the other.
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == (state.iterations() % 2 == 0)) {
        Prepare(cp_out);
        cp_total += Seconds([&] {
          if (std::system(command.c_str()) != 0) state.SkipWithError("cp failed");
        });
      } else {
        Prepare(out);
        unzip = Seconds([&] {
          qio::Error err = qzip::Unzip(s.big_archive, out.string(), true);
          if (!err.ok()) state.SkipWithError(err.message().c_str());
        });
      }
    }
    unzip_total += unzip;
    state.SetIterationTime(unzip);
  }
  state.SetBytesProcessed(state.iterations() * kBigFile);
  state.counters["cp_ms"] = 1000 * cp_total / static_cast<double>(state.iterations());
  state.counters["ratio"] = unzip_total / cp_total;
  state.counters["peak_rss_MiB"] = PeakRssMiB();
  fs::remove_all(out);
  fs::remove_all(cp_out);
}

void BM_Readf100kChunks(benchmark::State& state) {
  Scratch& s = TheScratch();
  for (auto _ : state) {
    qsc::toolbox box = qsc::Initqsc();
    box.Path = s.many_chunks;
    box.Chunked = true;
    qio::Error err = box.Readf();
    if (!err.ok() || box.Positions.size() != kManyChunks) state.SkipWithError("Readf failed");
    benchmark::DoNotOptimize(box.Positions.data());
  }
  state.SetItemsProcessed(state.iterations() * kManyChunks);
  state.counters["peak_rss_MiB"] = PeakRssMiB();
}

BENCHMARK(BM_UnzipVsCp1GiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);
BENCHMARK(BM_Readf100kChunks)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
