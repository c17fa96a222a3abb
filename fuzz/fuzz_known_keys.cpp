// The known-keys file: ReadKnownKeys on arbitrary bytes as known_keys.qdb.
// A success holds each package name once (by the folder it names) with a
// fingerprint that is a non-empty text, and the entries that the text
// gives read whole, each with its line. Adding an entry for a name not yet
// there keeps every entry and adds that one; the file then reads back as the
// text read before with one line more.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "dev/dev.h"
#include "fuzz/fuzzutil.h"
#include "qio/qio.h"

using fuzzutil::Require;

namespace {

// The reader works in the working directory: the scratch folder while one
// input runs, and libFuzzer's own folder again afterwards, where its corpus
// paths are relative to.
class InScratch {
 public:
  InScratch() : back_(std::filesystem::current_path()) {
    std::filesystem::current_path(fuzzutil::Scratch());
  }
  ~InScratch() { std::filesystem::current_path(back_); }
  InScratch(const InScratch&) = delete;
  InScratch& operator=(const InScratch&) = delete;

 private:
  std::filesystem::path back_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InScratch scratch;
  std::string text = fuzzutil::Bytes(data, size);
  std::filesystem::remove_all(std::string(dev::kKnownKeys));
  std::filesystem::remove_all(std::string(dev::kKnownKeys) + ".tmp");
  fuzzutil::WriteFile(std::string(dev::kKnownKeys), text);

  qio::Result<dev::KnownKeys> known = dev::ReadKnownKeys();
  if (!known.ok()) return 0;
  Require(known.value.file && known.value.text == text, "the text is kept as read");
  for (const auto& [folder, fingerprint] : known.value.keys) {
    Require(!fingerprint.empty(), "every entry has a key");
  }
  // Read a line at a time for the entries' lines, the text gives the entries
  // it gives read whole.
  qdb::toolbox whole = qdb::Initqdb();
  Require(whole.Read(text).ok(), "the text reads whole too");
  Require(whole.Keys == known.value.doc.Keys && whole.Types == known.value.doc.Types,
          "the same entries read whole");
  Require(known.value.line_of.size() == known.value.doc.Types.size(), "each entry has its line");

  // A name no entry has.
  std::string name = "new";
  while (known.value.keys.count(name) != 0) name += "x";
  qio::Error added = dev::AddKnownKey(known.value, name, "SHA256:new");
  Require(added.ok(), "a new entry can be added: " + added.message());
  qio::Result<dev::KnownKeys> again = dev::ReadKnownKeys();
  Require(again.ok(), "the file with the new entry reads: " + again.err.message());
  dev::KnownKeys::Map expected = known.value.keys;
  expected.emplace(name, "SHA256:new");
  Require(again.value.keys == expected, "the entries read before and the new one");
  Require(again.value.text.starts_with(text), "the text read before stays as it was");
  // The lines a refusal names for deletion: the new entry's own line at
  // least, and never a line of no entry.
  std::vector<std::string> lines = dev::EntryLines(again.value, name);
  Require(!lines.empty(), "the new entry's line is found");
  for (const std::string& line : lines) {
    Require(line.find(".name") != std::string::npos || line.find(".key") != std::string::npos,
            "a named line gives a name or a key");
  }
  return 0;
}
