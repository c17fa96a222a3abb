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

// The bytes of one segment that the partial file holds, and the validator
// (ETag or Last-Modified) of the response they came from.
struct Held {
  int64_t length = 0;
  std::string validator;
};

struct Partial {
  // The download it belongs to: another base, catalogue version or segment
  // count makes it useless.
  std::string base;
  double version = 0;
  int64_t count = 0;
  std::vector<Held> whole;  // segments 0, 1, ... as far as they are complete
  Held next;                // the start of the segment after them

  // How many bytes at the start of the partial file it vouches for.
  int64_t Length() const;
  bool Empty() const { return whole.empty() && next.length == 0; }
};

// The record as text, one line per field.
std::string WritePartial(const Partial& partial);

// The record in `text`, or nothing when it is no record this code wrote: a
// missing or extra line, a number out of range, a segment without a
// validator, more segments than the count, or lengths that add up past the
// int64 range.
std::optional<Partial> ReadPartial(std::string_view text);

}  // namespace qcom

#endif  // QCOM_PARTIAL_H_
