/*
 * Turns a Partial into a text record of one line per field and back. WritePartial emits the first
 * line, base, version, count, the segments and a closing "end"; ReadPartial takes them in that
 * same order through Lines and gives up at the first that does not fit. Both keep to kPartialLimit
 * and Follows, so the form, the order and the bounds have to change on both sides together.
 */
#include "qcom/partial.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <limits>

#include "qio/qio.h"

namespace qcom {
namespace {

// First line of every record; a record of another form is never read as one.
constexpr std::string_view kMagic = "partial download 2";

// Texts travel as hex, so that no byte of a validator or address can end a
// line or a field; "-" stands for the empty text.
std::string Hex(std::string_view text) { return text.empty() ? "-" : qio::Bprint(text); }

// Hex writes the empty text as "-", so a field that decodes to no bytes is refused rather than
// taken as another form of it.
std::optional<std::string> Unhex(std::string_view hex) {
  if (hex == "-") return std::string();
  qio::Result<std::string> bytes = qio::Bread(hex);
  if (!bytes.ok() || bytes.value.empty()) return std::nullopt;
  return bytes.value;
}

// Decimal digits and nothing else, no sign among them.
std::optional<uint64_t> Digits(std::string_view text) {
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so without the test of `end`, "12x"
  // would read as 12. A number past 64 bits sets `error`.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<int64_t> Number(std::string_view text) {
  std::optional<uint64_t> value = Digits(text);
  // Compared while still unsigned: after the cast, a value past the int64 range would turn
  // negative.
  if (!value || *value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<int64_t>(*value);
}

// Reads "WORD FIELD..." lines one at a time.
class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(text) {}

  bool done() const { return rest_.empty(); }
  // The fields after `word` on the next line, which must have `n` of them.
  std::optional<std::vector<std::string_view>> Next(std::string_view word, size_t n) {
    size_t end = rest_.find('\n');
    // A last line without its newline counts as cut off, so a record that ends in a bare "end" is
    // refused.
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = rest_.substr(0, end);
    rest_.remove_prefix(end + 1);
    std::vector<std::string_view> fields;
    // With `<=`, an empty line still gives one empty field, and two spaces in a row give an empty
    // field between them. "segment 5  0 61" thus has five fields where four are due, and fails.
    for (size_t at = 0; at <= line.size();) {
      size_t space = std::min(line.find(' ', at), line.size());
      fields.push_back(line.substr(at, space - at));
      at = space + 1;
    }
    if (fields.size() != n + 1 || fields[0] != word) return std::nullopt;
    fields.erase(fields.begin());
    return fields;
  }
  std::string_view Peek() const { return rest_.substr(0, rest_.find(' ')); }

 private:
  // A view, like the fields Next returns: the caller's text must outlive both.
  std::string_view rest_;
};

// Indexes three fields unchecked; the caller gets them from Next("segment", 3), which returns no
// other number.
std::optional<Held> ReadHeld(const std::vector<std::string_view>& fields) {
  std::optional<int64_t> length = Number(fields[0]);
  std::optional<int64_t> held = Number(fields[1]);
  std::optional<std::string> validator = Unhex(fields[2]);
  if (!length || !held || !validator || *held > *length || validator->empty()) return std::nullopt;
  return Held{*length, *held, *validator};
}

// Whether a segment of `length` may follow segments of `total` bytes: the
// lengths of a record never add up past the int64 range.
bool Follows(int64_t total, int64_t length) {
  // Subtracts because `total + length` could itself overflow; neither value may be negative.
  return length <= std::numeric_limits<int64_t>::max() - total;
}

}  // namespace

// A segment with nothing held moves the place of those after it but does not extend the file.
// Lengths 10, 5, 9 with 10, 0, 7 held give 10, then still 10, then 15 + 7 = 22.
int64_t Partial::Extent() const {
  int64_t extent = 0, at = 0;
  for (const Held& segment : segments) {
    if (segment.held > 0) extent = at + segment.held;
    at += segment.length;
  }
  return extent;
}

int64_t Partial::HeldBytes() const {
  int64_t held = 0;
  for (const Held& segment : segments) held += segment.held;
  return held;
}

bool Partial::Empty() const {
  return std::none_of(segments.begin(), segments.end(), [](const Held& s) { return s.held > 0; });
}

std::string WritePartial(const Partial& partial, size_t* written) {
  std::string text = std::string(kMagic) + "\n";
  text += "base " + Hex(partial.base) + "\n";
  // The bits of the double as an integer, so that the version reads back exactly, with no rounding
  // through decimals.
  text += "version " + std::to_string(std::bit_cast<uint64_t>(partial.version)) + "\n";
  text += "count " + std::to_string(partial.count) + "\n";
  constexpr std::string_view kEnd = "end\n";
  size_t lines = 0;
  int64_t total = 0;
  for (const Held& segment : partial.segments) {
    std::string line = "segment " + std::to_string(segment.length) + " " +
                       std::to_string(segment.held) + " " + Hex(segment.validator) + "\n";
    // Room for the end line is set aside here, so the finished text never passes the limit. The
    // loop stops instead of skipping: a segment's place is the sum of the lengths before it, and a
    // gap would shift all later ones.
    if (text.size() + line.size() + kEnd.size() > kPartialLimit) break;
    if (!Follows(total, segment.length)) break;
    total += segment.length;
    text += line;
    ++lines;
  }
  text += kEnd;
  if (written != nullptr) *written = lines;
  return text;
}

std::optional<Partial> ReadPartial(std::string_view text) {
  if (text.size() > kPartialLimit) return std::nullopt;
  if (!text.starts_with(std::string(kMagic) + "\n")) return std::nullopt;
  Lines lines(text.substr(kMagic.size() + 1));
  Partial partial;
  auto base = lines.Next("base", 1);
  auto version = lines.Next("version", 1);
  auto count = lines.Next("count", 1);
  if (!base || !version || !count) return std::nullopt;
  std::optional<std::string> base_text = Unhex((*base)[0]);
  std::optional<uint64_t> version_bits = Digits((*version)[0]);
  std::optional<int64_t> count_value = Number((*count)[0]);
  if (!base_text || !version_bits || !count_value) return std::nullopt;
  partial.base = *base_text;
  partial.version = std::bit_cast<double>(*version_bits);
  partial.count = *count_value;
  int64_t total = 0;
  while (lines.Peek() == "segment") {
    auto fields = lines.Next("segment", 3);
    std::optional<Held> held = fields ? ReadHeld(*fields) : std::nullopt;
    if (!held || !Follows(total, held->length)) return std::nullopt;
    total += held->length;
    partial.segments.push_back(*held);
  }
  // Nothing may follow the end line, and a line that is neither "segment" nor "end" fails here
  // too, as it ended the loop above.
  if (!lines.Next("end", 0) || !lines.done()) return std::nullopt;
  if (static_cast<int64_t>(partial.segments.size()) > partial.count) return std::nullopt;
  return partial;
}

}  // namespace qcom
