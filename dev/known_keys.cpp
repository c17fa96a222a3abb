// The known-keys document: which signer's key each package name was first
// unpacked with. It is qdb text with one line per package,
//   N.name = "tool"; N.key = "SHA256:..."
// where N is any label of the entry (unpack writes numbers). A user accepts
// a new key for a name by deleting that name's line.
#include <optional>
#include <string>
#include <system_error>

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
// from being read whole is an error, so that a file that is there never
// counts as empty.
Result<std::optional<std::string>> ReadText(const std::string& path) {
  Result<bool> there = qio::Exists(path);
  if (!there.ok()) return there.err;
  if (!there.value) return std::optional<std::string>();
  Result<qio::File> file = qio::Open(path, "r");
  if (!file.ok()) return file.err;
  Result<bool> folder = file.value.IsFolder();
  if (!folder.ok()) return folder.err;
  if (folder.value) return Error("read " + path + ": it is a folder");
  Result<int64_t> size = file.value.FileSize();
  if (!size.ok()) return size.err;
  Result<std::string> text = qio::Read(file.value, size.value);
  if (!text.ok()) return text.err;
  if (static_cast<int64_t>(text.value.size()) != size.value) {
    return Error("read " + path + ": cut short");
  }
  return std::optional<std::string>(std::move(text.value));
}

// The text value of `key`, or nothing when it is missing or of another type.
bool TextOf(const qdb::toolbox& doc, const std::string& key, std::string* value) {
  qdb::Data data = doc.Get(key).first;
  *value = data.Dstr;
  return data.Dtype == "str";
}

// Every label must carry a name and a key, both texts, and no name may
// appear twice, nor two names of one package folder: a half-deleted or
// doubled entry is a mistake to report, never a reason to forget a key.
Result<KnownKeys::Map> Entries(const qdb::toolbox& doc) {
  KnownKeys::Map keys;
  for (const auto& [full_key, entry] : doc.Keys) {
    std::string label;
    if (full_key.ends_with(kNameSuffix)) {
      label = full_key.substr(0, full_key.size() - kNameSuffix.size());
    } else if (full_key.ends_with(kKeySuffix)) {
      label = full_key.substr(0, full_key.size() - kKeySuffix.size());
      if (doc.Keys.count(label + std::string(kNameSuffix)) == 0) {
        return Malformed("entry " + label + " has no name");
      }
      continue;  // taken with its name
    } else {
      return Malformed(full_key + " is neither a name nor a key");
    }
    std::string name, fingerprint;
    if (!TextOf(doc, label + std::string(kNameSuffix), &name)) {
      return Malformed("the name of entry " + label + " is no text");
    }
    if (!TextOf(doc, label + std::string(kKeySuffix), &fingerprint) || fingerprint.empty()) {
      return Malformed("entry " + label + " has no key");
    }
    if (!keys.emplace(platform::FolderKey(name), fingerprint).second) {
      return Malformed("the package " + name + " has two entries");
    }
  }
  return keys;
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

Result<KnownKeys> ReadKnownKeys() {
  Result<std::optional<std::string>> text = ReadText(std::string(kKnownKeys));
  if (!text.ok()) return Error("known keys: " + text.err.message());
  KnownKeys known;
  known.file = text.value.has_value();
  known.text = text.value.value_or("");
  Error err = known.doc.Read(known.text);
  if (!err.ok()) {
    std::string message = err.message();
    if (message.ends_with('\n')) message.pop_back();
    return Malformed(message);
  }
  Result<KnownKeys::Map> keys = Entries(known.doc);
  if (!keys.ok()) return keys.err;
  known.keys = std::move(keys.value);
  return known;
}

Error AddKnownKey(const KnownKeys& known, const std::string& name,
                  const std::string& fingerprint) {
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
