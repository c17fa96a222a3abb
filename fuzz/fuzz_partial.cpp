// qcom: the state file that a download which broke off leaves beside its
// partial file. Whatever ReadPartial takes, WritePartial writes back as a
// text that reads to the same record, and the record never vouches for more
// segments than its count or more bytes than an int64 holds.
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "fuzz/fuzzutil.h"
#include "qcom/partial.h"

namespace {

using fuzzutil::Require;

bool Same(const qcom::Partial& a, const qcom::Partial& b) {
  if (a.base != b.base ||
      std::bit_cast<uint64_t>(a.version) != std::bit_cast<uint64_t>(b.version) ||
      a.count != b.count || a.segments.size() != b.segments.size()) {
    return false;
  }
  for (size_t i = 0; i < a.segments.size(); ++i) {
    const qcom::Held& x = a.segments[i];
    const qcom::Held& y = b.segments[i];
    if (x.length != y.length || x.held != y.held || x.validator != y.validator) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<qcom::Partial> partial = qcom::ReadPartial(fuzzutil::Bytes(data, size));
  if (!partial) return 0;
  Require(static_cast<int64_t>(partial->segments.size()) <= partial->count,
          "no more segments than the count");
  Require(partial->Extent() >= 0, "the extent fits an int64");
  for (const qcom::Held& held : partial->segments) {
    Require(!held.validator.empty(), "segments have validators");
    Require(held.held >= 0 && held.held <= held.length, "held bytes within the segment");
  }
  std::string text = qcom::WritePartial(*partial);
  std::optional<qcom::Partial> again = qcom::ReadPartial(text);
  Require(again && Same(*partial, *again), "the written record reads back the same");
  return 0;
}
