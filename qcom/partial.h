// What a download that broke off leaves beside its partial file: which
// segments the file holds whole, and the validators that tell whether the
// server still has the same files, so that the next download of the same
// entry continues instead of starting over.
#ifndef QCOM_PARTIAL_H_
#define QCOM_PARTIAL_H_

#include <cstddef>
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
  // The bytes it vouches for.
  int64_t HeldBytes() const;
  // Whether it vouches for no byte at all.
  bool Empty() const;
};

// The largest state file. Read, its record stays within the memory a
// download may take (a segment line of about fifty bytes becomes about a
// hundred in memory, twice that in the download's table): a writer keeps to
// it by vouching for fewer segments, a reader takes nothing from a larger
// file.
inline constexpr size_t kPartialLimit = size_t{4} << 20;

// The record as text, one line per field, with as many of its segments, from
// the first, as fit in kPartialLimit and whose lengths add up within the
// int64 range: what it leaves out is only vouched for no more. How many it wrote goes to `written`
// when given.
std::string WritePartial(const Partial& partial, size_t* written = nullptr);

// The record in `text`, or nothing when it is no record this code wrote: a
// missing or extra line, a number out of range, a segment without a
// validator, more held bytes than its length, more segments than the count,
// lengths that add up past the int64 range, or more than kPartialLimit bytes.
std::optional<Partial> ReadPartial(std::string_view text);

}  // namespace qcom

#endif  // QCOM_PARTIAL_H_
