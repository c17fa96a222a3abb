#include "qpack/info.h"

#include <optional>
#include <string>
#include <string_view>

#include "catalogue/catalogue.h"
#include "dev/files.h"
#include "qio/qio.h"
#include "qpkg/format.h"

namespace qpack {
namespace {

// A field that the info document must give, and what a right value of it
// looks like. num is left out: publishing counts the segments.
struct InfoField {
  catalogue::Field field;
  const char* shape;
};

constexpr InfoField kInfoFields[] = {
    {catalogue::kName, "a str such as \"hello\""},
    {catalogue::kVersion, "a float such as 1.0"},
    {catalogue::kRelease, "a str such as \"2024-06-01\""},
    {catalogue::kText, "a str such as \"a small example package\""},
};

// The value text that the qdb `text` gives to the top-level `key`, blanks
// removed as the reader drops them; the last one when the key is given more
// than once, nothing when it is not given. Quoted values come back empty.
std::optional<std::string> ValueText(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  std::string piece_key, value;
  enum { kKey, kValue, kQuoted, kRest } state = kKey;
  for (size_t i = 0; i <= text.size(); ++i) {
    char c = i < text.size() ? text[i] : '\n';
    if (state == kQuoted) {
      if (c == '#')
        ++i;  // an escape takes the next character with it
      else if (c == '"')
        state = kRest;
      if (c != '\n') continue;
    }
    if (c == '\n' || c == ';') {
      if (state != kKey && piece_key == key) found = value;
      piece_key.clear();
      value.clear();
      state = kKey;
    } else if (c == ' ' || c == '\r' || state == kRest) {
      // blanks are dropped; after a quoted text the piece ends at its ";"
    } else if (state == kKey) {
      if (c == '=')
        state = kValue;
      else
        piece_key += c;
    } else if (c == '"' && value.empty()) {
      state = kQuoted;
    } else {
      value += c;
    }
  }
  return found;
}

// Whether the reader takes `value` whole as a float: an optional sign,
// digits around at most one ".", at least one digit, and an optional
// exponent. Anything else it reads as 0.
bool IsFloatForm(std::string_view value) {
  auto digits = [&](size_t& i) {
    size_t from = i;
    while (i < value.size() && value[i] >= '0' && value[i] <= '9') ++i;
    return i - from;
  };
  size_t i = 0;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) ++i;
  size_t count = digits(i);
  if (i < value.size() && value[i] == '.') count += digits(++i);
  if (count == 0) return false;
  if (i < value.size() && (value[i] == 'e' || value[i] == 'E')) {
    ++i;
    if (i < value.size() && (value[i] == '+' || value[i] == '-')) ++i;
    if (digits(i) == 0) return false;
  }
  return i == value.size();
}

}  // namespace

std::string KindInWords(std::string_view kind) {
  if (kind == "int") return "an int";
  if (kind == "None") return "None";
  if (kind == "bytes") return "bytes";
  return "a " + std::string(kind);
}

qio::Error CheckInfoText(std::string_view text) {
  return qio::IsUtf8(text) ? qio::Error() : qio::Error("not valid UTF-8 text");
}

qio::Error CheckVersionForm(std::string_view text) {
  std::optional<std::string> version =
      ValueText(text, catalogue::kFields[catalogue::kVersion].name);
  if (!version || IsFloatForm(*version)) return qio::Error();
  return qio::Error(
      "version = " + qio::Cut(*version) +
      " is no number: the catalogue would show it as 0.0000; write a float such as 1.2 "
      "or 1.23");
}

qio::Result<Entry> InfoEntry(const qdb::toolbox& info) {
  for (const InfoField& field : kInfoFields) {
    const catalogue::FieldForm& form = catalogue::kFields[field.field];
    std::string found = info.Get(form.name).first.Dtype;
    if (found == form.kind) continue;
    std::string what = std::string(form.name) + " must be " + field.shape;
    return qio::Error(found.empty() ? what + "; there is none"
                                    : what + ", not " + KindInWords(found));
  }
  // The info document holds the entry's keys without a number.
  Entry entry = catalogue::ReadEntry(info, "");
  // The site gives these; an info document says nothing of them.
  entry.num = 0;
  entry.size = -1;
  entry.sha256.clear();
  entry.flaw.clear();
  if (entry.name.empty()) return qio::Error("name must not be empty");
  // The rule dev unpack and dev download hold names to: a package they would
  // refuse is never built or published.
  qio::Error refused = qpkg::CheckName(entry.name, dev::files::OwnNames());
  if (!refused.ok()) return qio::Error("name " + refused.message());
  return entry;
}

}  // namespace qpack
