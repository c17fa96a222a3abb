// The journal of a publish: what it is about to put in place on the site,
// written whole and flushed before its first rename, so that a publisher
// killed midway can be completed by the next one.
//
// Text form, every line ended by a line feed:
//   qpack journal 1
//   entry NAME
//   file TEMPORARY DESTINATION SIZE SHA256     one line per file, in the
//   ...                                        order they are put in place
//   end
// The files are the segments NAME.0, NAME.1, ... and last list.html, each
// under the temporary name AtomicFile gave it (DESTINATION.tmp- and 8 hex
// digits); SIZE is in bytes and SHA256 in lower-case hex.
#ifndef QPACK_JOURNAL_H_
#define QPACK_JOURNAL_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qio/error.h"
#include "qpack/site.h"

namespace qpack {

// One new file of the site: its names in the site folder, and what it holds.
struct JournalFile {
  std::string temporary;
  std::string destination;
  Vouch holds;

  bool operator==(const JournalFile&) const = default;
};

struct Journal {
  std::string name;  // of the package whose segments are replaced
  std::vector<JournalFile> files;

  // How many of the files are segments: all but the page.
  int64_t SegmentCount() const;
  bool operator==(const Journal&) const = default;
};

std::string WriteJournal(const Journal& journal);

// The journal that `text` holds. Refuses anything WriteJournal would not
// write: a name that is no site name, files that are not the package's
// segments in order followed by the page, a temporary name that is not one of
// its destination, a size or digest out of form, a missing "end", anything
// after it. So a journal can only ever rename the files a publish writes.
qio::Result<Journal> ReadJournal(std::string_view text);

}  // namespace qpack

#endif  // QPACK_JOURNAL_H_
