// The catalogue of the package site: three categories, each a qdb document that
// lists entries N.name, N.version, N.release, N.text and N.num, numbered from
// 0, and with each entry the size and SHA-256 of its package file (N.size,
// N.sha256) when its publisher gave them. The download command reads it;
// qpack writes it.
#ifndef CATALOGUE_CATALOGUE_H_
#define CATALOGUE_CATALOGUE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qdb/qdb.h"
#include "qio/error.h"

namespace catalogue {

// One catalogue entry of the package site.
struct pkg_db {
  std::string name;  // stem of the segment addresses and of the local file name
  double version = 0;
  std::string release;
  std::string text;
  int64_t num = 0;  // how many segments the site stores the package file in
  // What the publisher vouches the package file is: its size in bytes and its
  // SHA-256 in lower-case hex; -1 and empty when the entry does not say (it
  // was published before these keys, or by another tool).
  int64_t size = -1;
  std::string sha256{};
  // Why the size or digest the entry gives cannot be used (a value of another
  // kind, a negative size, a digest that is not 64 lower-case hex digits);
  // empty when both are sound or absent. Such an entry is listed like any
  // other but never downloaded: a download without the checks its publisher
  // asked for could hand over a file nobody published.
  std::string flaw{};

  bool operator==(const pkg_db&) const = default;
};

struct Category {
  std::string_view id;    // of its paragraph on the catalogue page
  std::string_view mark;  // stands before the version in the download listing
};
// The categories in the order they are listed and numbered.
inline constexpr std::array<Category, 3> kCategories = {
    {{"extension", "ext"}, {"common", "com"}, {"independent", "ind"}}};

// The entries of each category, in the order of kCategories.
using Catalogue = std::array<std::vector<pkg_db>, kCategories.size()>;

// The fields of an entry, in the order of pkg_db. A reader that knows only
// the first five lists a page with the others exactly as before.
enum Field { kName, kVersion, kRelease, kText, kNum, kSize, kSha256 };
struct FieldForm {
  std::string_view name;  // in the keys
  std::string_view kind;  // the qdb kind the field is read from and written as
};
inline constexpr std::array<FieldForm, 7> kFields = {{{"name", "str"},
                                                      {"version", "float"},
                                                      {"release", "str"},
                                                      {"text", "str"},
                                                      {"num", "int"},
                                                      {"size", "int"},
                                                      {"sha256", "str"}}};

// Whether `digest` is a SHA-256 as the catalogue writes it: 64 lower-case hex
// digits.
bool IsSha256Hex(std::string_view digest);

// The key of `field` of entry `n`: "N.field", N in decimal.
std::string EntryKey(size_t n, Field field);

// The entry number and field of a key that EntryKey makes; nothing for any
// other key (no such field, a number with a sign or leading zeros).
struct KeyPlace {
  size_t entry;
  Field field;
};
std::optional<KeyPlace> ParseEntryKey(std::string_view key);

// The entry whose fields `doc` holds under the keys `prefix` + field name; a
// missing value, or one of another kind, reads as zero (size -1), and a size
// or digest that is there but unusable is the entry's flaw.
pkg_db ReadEntry(const qdb::toolbox& doc, std::string_view prefix);

// The entries of one category's document: from entry 0 up to the first number
// without a name, whatever the kind of the name's value.
std::vector<pkg_db> CatalogueEntries(const qdb::toolbox& doc);

// The entries of one category from its paragraph's text, or the error of
// that text or of the reader.
qio::Result<std::vector<pkg_db>> ReadCatalogue(const qio::Result<std::string>& text);

// The document of one category listing `entries`, each field of its own kind
// (size and sha256 only when the entry has them), written by qdb so that its escaping is the
// reader's own. An empty category is a remark that reads as no entries, since an empty paragraph
// reads as a failed page.
qio::Result<std::string> WriteCatalogue(const std::vector<pkg_db>& entries);

}  // namespace catalogue

#endif  // CATALOGUE_CATALOGUE_H_
