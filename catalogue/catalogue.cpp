/*
 * Turns the qdb document of a category into pkg_db entries and back. Reading parses the text,
 * counts the entries that run on from number 0, then fills each from the keys under its "N."
 * prefix; writing puts the fields under keys of the same form. Both directions take key names from
 * kFields, so they cannot drift apart. A size or digest that cannot be used does not fail the
 * read: it is noted in the entry's flaw, and the other fields stand.
 */
#include "catalogue/catalogue.h"

#include <charconv>
#include <string>
#include <vector>

#include "qio/text.h"

namespace catalogue {
namespace {

// A remark: qdb reads it as no entry at all.
constexpr std::string_view kNoEntries = "no entries";
constexpr size_t kSha256Digits = 64;

std::string FieldName(Field field) { return std::string(kFields[field].name); }

// Reads the size and digest `doc` gives under `prefix` into `entry`, and
// notes in its flaw why one that is there cannot be used.
void ReadVouch(const qdb::toolbox& doc, std::string_view prefix, pkg_db& entry) {
  qdb::Data size = doc.Get(std::string(prefix) + FieldName(kSize)).first;
  qdb::Data sha256 = doc.Get(std::string(prefix) + FieldName(kSha256)).first;
  // Joins the reasons with " and ", so an entry with both values unusable reports both.
  auto flaw = [&](const std::string& why) {
    entry.flaw += (entry.flaw.empty() ? "" : " and ") + why;
  };
  // The kind is checked before the number because Dint stays 0 for another kind: without it, a
  // size of "12" in quotes would pass as the size of an empty file. An absent key has an empty
  // Dtype and falls through every branch, leaving size at -1 with no flaw.
  if (size.Dtype == kFields[kSize].kind && size.Dint >= 0) {
    entry.size = size.Dint;
  } else if (size.Dtype == kFields[kSize].kind) {
    flaw("its size " + std::to_string(size.Dint) + " is negative");
  } else if (!size.Dtype.empty()) {
    flaw("its size is of kind " + size.Dtype + ", not int");
  }
  if (sha256.Dtype == kFields[kSha256].kind && IsSha256Hex(sha256.Dstr)) {
    entry.sha256 = sha256.Dstr;
  } else if (sha256.Dtype == kFields[kSha256].kind) {
    flaw("its sha256 \"" + qio::Cut(sha256.Dstr) + "\" is not 64 lower-case hex digits");
  } else if (!sha256.Dtype.empty()) {
    flaw("its sha256 is of kind " + sha256.Dtype + ", not str");
  }
}

}  // namespace

bool IsSha256Hex(std::string_view digest) {
  return digest.size() == kSha256Digits &&
         digest.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string EntryKey(size_t n, Field field) { return std::to_string(n) + "." + FieldName(field); }

// Splits at the first dot: "10.text" gives entry 10 and kText, while "0.name.x" leaves "name.x",
// which matches no field.
std::optional<KeyPlace> ParseEntryKey(std::string_view key) {
  size_t dot = key.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view number = key.substr(0, dot);
  // "01.name" would otherwise parse as entry 1, whose key is "1.name"; a lone "0" passes.
  if (number.empty() || (number[0] == '0' && number.size() > 1)) return std::nullopt;
  size_t n = 0;
  auto [end, result] = std::from_chars(number.data(), number.data() + number.size(), n);
  // from_chars stops at the first character that is no digit, so `end` must be checked as well; a
  // number too big for size_t comes back as an error.
  if (result != std::errc() || end != number.data() + number.size()) return std::nullopt;
  for (size_t field = 0; field < kFields.size(); ++field) {
    if (key.substr(dot + 1) == kFields[field].name) return KeyPlace{n, static_cast<Field>(field)};
  }
  return std::nullopt;
}

pkg_db ReadEntry(const qdb::toolbox& doc, std::string_view prefix) {
  // A value of another kind leaves the field at its zero value: Get sets only
  // the field of the value's own kind.
  auto get = [&](Field field) { return doc.Get(std::string(prefix) + FieldName(field)).first; };
  pkg_db entry;
  entry.name = get(kName).Dstr;
  entry.version = get(kVersion).Dfloat;
  entry.release = get(kRelease).Dstr;
  entry.text = get(kText).Dstr;
  entry.num = get(kNum).Dint;
  ReadVouch(doc, prefix, entry);
  return entry;
}

std::vector<pkg_db> CatalogueEntries(const qdb::toolbox& doc) {
  size_t count = 0;
  while (doc.Keys.contains(EntryKey(count, kName))) ++count;
  std::vector<pkg_db> entries;
  entries.reserve(count);
  for (size_t n = 0; n < count; ++n) entries.push_back(ReadEntry(doc, std::to_string(n) + "."));
  return entries;
}

qio::Result<std::vector<pkg_db>> ReadCatalogue(const qio::Result<std::string>& text) {
  if (!text.ok()) return text.err;
  qdb::toolbox doc = qdb::Initqdb();
  qio::Error err = doc.Read(text.value);
  if (!err.ok()) return err;
  return CatalogueEntries(doc);
}

// The first Put that fails skips the remaining ones and ends the loop, and its error is returned
// in place of a document.
qio::Result<std::string> WriteCatalogue(const std::vector<pkg_db>& entries) {
  if (entries.empty()) return std::string(kNoEntries);
  qdb::toolbox doc = qdb::Initqdb();
  qio::Error err;
  for (size_t n = 0; err.ok() && n < entries.size(); ++n) {
    const pkg_db& entry = entries[n];
    err = doc.Put(EntryKey(n, kName), entry.name);
    if (err.ok()) err = doc.Put(EntryKey(n, kVersion), entry.version);
    if (err.ok()) err = doc.Put(EntryKey(n, kRelease), entry.release);
    if (err.ok()) err = doc.Put(EntryKey(n, kText), entry.text);
    if (err.ok()) err = doc.Put(EntryKey(n, kNum), entry.num);
    // Zero is a real size and is written; -1 means the entry has none.
    if (err.ok() && entry.size >= 0) err = doc.Put(EntryKey(n, kSize), entry.size);
    if (err.ok() && !entry.sha256.empty()) err = doc.Put(EntryKey(n, kSha256), entry.sha256);
  }
  if (!err.ok()) return err;
  return doc.Write();
}

}  // namespace catalogue
