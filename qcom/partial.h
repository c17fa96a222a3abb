// What a download that broke off leaves beside its partial file: which
// segments the file holds whole, and the validators that tell whether the
// server still has the same files, so that the next download of the same
// entry continues instead of starting over.
#ifndef QCOM_PARTIAL_H_
#define QCOM_PARTIAL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qcom {

// One segment as the partial file holds it: its whole length as the server
// told it, how many bytes from its start are in the file, and the validator
// (ETag or Last-Modified) of the response they came from.
struct Held {
  int64_t length = 0;
  int64_t held = 0;
  std::string validator;

  bool whole() const { return held == length; }
};

struct Partial {
  // The download it belongs to: another base, catalogue version or segment
  // count makes it useless.
  std::string base;
  double version = 0;
  int64_t count = 0;
  // Segments 0, 1, ... in order, as far as their lengths and validators are
  // known: segment i sits in the file after the lengths of those before it.
  std::vector<Held> segments;

  // How long the partial file must be for all it vouches for: up to the last
  // held byte.
  int64_t Extent() const;
  // Whether it vouches for no byte at all.
  bool Empty() const;
};

// The record as text, one line per field.
std::string WritePartial(const Partial& partial);

// The record in `text`, or nothing when it is no record this code wrote: a
// missing or extra line, a number out of range, a segment without a
// validator, more held bytes than its length, more segments than the count,
// or lengths that add up past the int64 range.
std::optional<Partial> ReadPartial(std::string_view text);

}  // namespace qcom

#endif  // QCOM_PARTIAL_H_
