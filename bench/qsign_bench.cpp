// SHA3-512 throughput in the 10 MiB pieces a payload is copied in, and the
// cost of one signature check and one signing with a 3072-bit key.
#include <string>

#include "benchmark/benchmark.h"
#include "qio/qio.h"
#include "qsign/qsign.h"

namespace {

void BM_Sha3_512Pieces(benchmark::State& state) {
  // Filled once before the loop, so the time covers hashing and not the building of the input.
  const std::string piece(qio::kPiece, '\x5a');
  const int pieces = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // Each iteration starts a new hasher, so every digest covers exactly `pieces` updates and no
    // state carries over from the one before.
    qsign::Sha3_512 hasher;
    for (int i = 0; i < pieces; ++i) hasher.Update(piece);
    benchmark::DoNotOptimize(hasher.Final());
  }
  // With Arg(10) and 10 MiB pieces, an iteration counts as 100 MiB.
  state.SetBytesProcessed(state.iterations() * pieces * qio::kPiece);
}
BENCHMARK(BM_Sha3_512Pieces)->Arg(10)->Unit(benchmark::kMillisecond);

// Generated on the first call and kept for the process, so both signature benchmarks share one
// pair: `first` goes to Sign, `second` to Verify.
const std::pair<std::string, std::string>& Key3072() {
  static const std::pair<std::string, std::string> key = qsign::GenerateKey(3072).value;
  return key;
}

void BM_Verify3072(benchmark::State& state) {
  // Digest and signature are made before the loop, leaving Verify as the call being timed.
  const std::string digest = qsign::Sha3_512Sum("info and payload");
  const std::string signature = qsign::Sign(Key3072().first, digest).value;
  for (auto _ : state) {
    qio::Result<bool> valid = qsign::Verify(Key3072().second, signature, digest);
    if (!valid.value) state.SkipWithError("signature did not verify");
  }
}
BENCHMARK(BM_Verify3072)->Unit(benchmark::kMicrosecond);

void BM_Sign3072(benchmark::State& state) {
  const std::string digest = qsign::Sha3_512Sum("info and payload");
  for (auto _ : state) {
    benchmark::DoNotOptimize(qsign::Sign(Key3072().first, digest).value);
  }
}
BENCHMARK(BM_Sign3072)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
