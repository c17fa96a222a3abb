// The known-keys document: which signer's key each package name was first
// unpacked with. It is qdb text with one line per package,
//   N.name = "tool"; N.key = "SHA256:..."
// where N is any label of the entry (unpack writes numbers). A user accepts
// a new key for a name by deleting that name's line.
#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "dev/dev.h"
#include "dev/platform.h"
#include "qdb/qdb.h"
#include "qio/folders.h"
#include "qio/qio.h"

namespace dev {
namespace {

using qio::Error;
using qio::Result;

constexpr std::string_view kNameSuffix = ".name";
constexpr std::string_view kKeySuffix = ".key";

Error Malformed(const std::string& what) {
  return Error("known keys " + std::string(kKnownKeys) + ": " + what);
}

// The whole file; nothing when there is none. Anything else that keeps it
// from being read whole, a size past kKnownKeysLimit among it, is an error,
// so that a file that is there never counts as empty.
Result<std::optional<std::string>> ReadText(const std::string& path) {
  Result<bool> there = qio::Exists(path);
  if (!there.ok()) return there.err;
  if (!there.value) return std::optional<std::string>();
  Result<std::string> text = qio::ReadWhole(path, kKnownKeysLimit);
  if (!text.ok()) return text.err;
  return std::optional<std::string>(std::move(text.value));
}

// Reads the text of `known` into its document a line at a time, so that the
// line of each entry is known: what a person deletes to accept a new key.
Error ReadLines(KnownKeys* known) {
  std::string_view text = known->text;
  for (size_t start = 0, number = 1; start < text.size(); ++number) {
    size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    Error err = known->doc.Read(text.substr(start, end - start));
    if (!err.ok()) return err;
    known->line_of.resize(known->doc.Types.size(), number);
    start = end;
  }
  return Error();
}

// Line `number` (from 1) of `text`, without its line end.
std::string_view Line(std::string_view text, size_t number) {
  size_t start = 0;
  for (size_t n = 1; n < number && start < text.size(); ++n) {
    size_t end = text.find('\n', start);
    start = end == std::string_view::npos ? text.size() : end + 1;
  }
  std::string_view line = text.substr(start, text.find('\n', start) - start);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The text value of `key`, or nothing when it is missing or of another type.
bool TextOf(const qdb::toolbox& doc, const std::string& key, std::string* value) {
  qdb::Data data = doc.Get(key).first;
  *value = data.Dstr;
  return data.Dtype == "str";
}

// Fills the keys and labels of `known` from its document. Every label must
// carry a name and a key, both texts, and no name may appear twice, nor two
// names of one package folder: a half-deleted or doubled entry is a mistake
// to report, never a reason to forget a key.
Error Entries(KnownKeys* known) {
  const qdb::toolbox& doc = known->doc;
  for (const auto& [full_key, entry] : doc.Keys) {
    std::string label;
    if (full_key.ends_with(kNameSuffix)) {
      label = full_key.substr(0, full_key.size() - kNameSuffix.size());
    } else if (full_key.ends_with(kKeySuffix)) {
      label = full_key.substr(0, full_key.size() - kKeySuffix.size());
      if (doc.Keys.count(label + std::string(kNameSuffix)) == 0) {
        return Malformed("entry " + qio::Cut(label) + " has no name");
      }
      continue;  // taken with its name
    } else {
      return Malformed(qio::Cut(full_key) + " is neither a name nor a key");
    }
    std::string name, fingerprint;
    if (!TextOf(doc, label + std::string(kNameSuffix), &name)) {
      return Malformed("the name of entry " + qio::Cut(label) + " is no text");
    }
    if (!TextOf(doc, label + std::string(kKeySuffix), &fingerprint) ||
        SameKeyForm(fingerprint).empty()) {
      return Malformed("entry " + qio::Cut(label) + " has no key");
    }
    if (!known->keys.emplace(platform::FolderKey(name), SameKeyForm(fingerprint)).second) {
      return Malformed("the package " + qio::Cut(name) + " has two entries");
    }
    known->labels.emplace(platform::FolderKey(name), label);
  }
  return Error();
}

// The first number that labels no entry yet.
std::string FreeLabel(const qdb::toolbox& doc) {
  for (int64_t n = 0;; ++n) {
    std::string label = std::to_string(n);
    if (doc.Keys.count(label + std::string(kNameSuffix)) == 0 &&
        doc.Keys.count(label + std::string(kKeySuffix)) == 0) {
      return label;
    }
  }
}

}  // namespace

Result<KnownKeys> ReadKnownKeys(const KnownKeys* earlier) {
  Result<std::optional<std::string>> text = ReadText(std::string(kKnownKeys));
  if (!text.ok()) return Error("known keys: " + text.err.message());
  bool file = text.value.has_value();
  // Unchanged since `earlier` read it: its entries stand, parsed once.
  if (earlier != nullptr && earlier->file == file && earlier->text == text.value.value_or("")) {
    return *earlier;
  }
  KnownKeys known;
  known.file = file;
  known.text = text.value.value_or("");
  Error err = ReadLines(&known);
  if (!err.ok()) {
    std::string message = err.message();
    if (message.ends_with('\n')) message.pop_back();
    return Malformed(qio::Cut(message));
  }
  err = Entries(&known);
  if (!err.ok()) return err;
  return known;
}

std::string SameKeyForm(std::string_view fingerprint) {
  while (fingerprint.ends_with('=')) fingerprint.remove_suffix(1);
  return std::string(fingerprint);
}

std::vector<std::string> EntryLines(const KnownKeys& known, const std::string& name) {
  std::vector<std::string> lines;
  auto found = known.labels.find(platform::FolderKey(name));
  if (found == known.labels.end()) return lines;
  std::vector<size_t> numbers;
  for (std::string_view suffix : {kNameSuffix, kKeySuffix}) {
    auto entry = known.doc.Keys.find(found->second + std::string(suffix));
    if (entry == known.doc.Keys.end()) continue;
    size_t number = known.line_of.at(static_cast<size_t>(entry->second));
    if (std::find(numbers.begin(), numbers.end(), number) == numbers.end()) {
      numbers.push_back(number);
    }
  }
  std::sort(numbers.begin(), numbers.end());
  for (size_t number : numbers) {
    lines.push_back(std::to_string(number) + ": " + std::string(Line(known.text, number)));
  }
  return lines;
}

Error AddKnownKey(const KnownKeys& known, const std::string& name, const std::string& fingerprint) {
  std::string label = FreeLabel(known.doc);
  // One line for each name, so that one line is what a person deletes.
  qdb::toolbox entry = qdb::Initqdb();
  Error err = entry.Put(label + std::string(kNameSuffix), name, /*same_line=*/true);
  if (err.ok()) err = entry.Put(label + std::string(kKeySuffix), fingerprint);
  if (!err.ok()) return Error("known keys: " + err.message());
  Result<std::string> line = entry.Write();
  if (!line.ok()) return line.err;
  std::string text = known.text;
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  Error written = qio::WriteWhole(kKnownKeys, text + line.value);
  if (!written.ok()) return Error("known keys: " + written.message());
  return Error();
}

Error RestoreKnownKeys(const KnownKeys& known) {
  Error err = known.file ? qio::WriteWhole(kKnownKeys, known.text) : qio::RemoveFile(kKnownKeys);
  if (!err.ok()) return Error("known keys: " + err.message());
  return Error();
}

}  // namespace dev
