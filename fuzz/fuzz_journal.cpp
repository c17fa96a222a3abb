// qpack: the journal that a publish leaves in the site folder until it is
// done, which the next publisher completes. Whatever ReadJournal takes names
// only the package's segments in order and then the page, each under a
// temporary name of its own destination, and is exactly the text that
// WriteJournal makes of it.
#include <cstdint>
#include <string>

#include "catalogue/catalogue.h"
#include "fuzz/fuzzutil.h"
#include "qio/atomic.h"
#include "qpack/journal.h"
#include "qpack/qpack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzzutil::Require;
  std::string text = fuzzutil::Bytes(data, size);
  qio::Result<qpack::Journal> journal = qpack::ReadJournal(text);
  if (!journal.ok()) return 0;
  const qpack::Journal& read = journal.value;
  Require(qpack::IsSiteName(read.name), "the package has a site name");
  Require(!read.files.empty() && read.files.back().destination == qpack::kPage,
          "the page comes last");
  for (size_t i = 0; i < read.files.size(); ++i) {
    const qpack::JournalFile& file = read.files[i];
    if (i + 1 < read.files.size()) {
      Require(file.destination == qpack::SegmentName(read.name, static_cast<int64_t>(i)),
              "the segments come in order");
    }
    Require(qio::IsTemporaryName(file.temporary) &&
                qio::DestinationOf(file.temporary) == file.destination,
            "each file waits under a temporary name of its destination");
    Require(file.holds.size >= 0 && catalogue::IsSha256Hex(file.holds.sha256),
            "sizes and digests are in form");
  }
  Require(qpack::WriteJournal(read) == text, "the journal is the text that writes it");
  return 0;
}
