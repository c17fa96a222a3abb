// Reading and writing a 10 MB document of catalogue entries (N.name,
// N.version, N.release, N.text, N.num), the shape the catalogue page has.
//
// page_faults is per iteration. Every page a read fills for the first time
// costs a page fault; on the virtual machines this was measured on, one costs
// about 25 us, which swamps the reader itself (BM_Read). BM_ReadReusedMemory
// keeps freed memory in the allocator, as a process that has run a while
// does, and so shows the reader's own speed.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cstdint>
#include <string>

#include "qdb/qdb.h"

namespace {

constexpr size_t kDocumentSize = 10 * 1000 * 1000;

const std::string& Catalogue() {
  static const std::string text = [] {
    std::string t;
    for (int i = 0; t.size() < kDocumentSize; ++i) {
      std::string n = std::to_string(i);
      t += n + ".name = \"package-" + n + "\"\n";
      t += n + ".version = " + std::to_string(1 + i % 7) + "." + std::to_string(i % 100) + "\n";
      t += n + ".release = \"2024-01-" + std::to_string(10 + i % 20) + "\"\n";
      t += n + ".text = \"A#stool#sthat#sdoes#sone#sthing#swell,#sversion#s" + n + "#n\"\n";
      t += n + ".num = " + std::to_string(1000 + i) + "\n";
    }
    return t;
  }();
  return text;
}

long PageFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

void BM_Read(benchmark::State& state) {
  const std::string& text = Catalogue();
  long faults = PageFaults();
  for (auto _ : state) {
    qdb::toolbox db = qdb::Initqdb();
    qio::Error err = db.Read(text);
    if (!err.ok()) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(db);
    // Freeing the document is no part of reading it.
    state.PauseTiming();
    db = qdb::Initqdb();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["page_faults"] =
      benchmark::Counter(static_cast<double>(PageFaults() - faults), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Read)->Unit(benchmark::kMillisecond);

void BM_Write(benchmark::State& state) {
  qdb::toolbox db = qdb::Initqdb();
  if (!db.Read(Catalogue()).ok()) state.SkipWithError("read failed");
  size_t written = 0;
  for (auto _ : state) {
    qio::Result<std::string> out = db.Write();
    written = out.value.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * written));
}
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond);

// Registered last: the allocator settings stay for the rest of the process.
void BM_ReadReusedMemory(benchmark::State& state) {
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  BM_Read(state);
}
BENCHMARK(BM_ReadReusedMemory)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
