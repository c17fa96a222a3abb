// The files of a package site in its folder, and whether the segments of an
// entry, joined, are the file its catalogue entry vouches for.
#ifndef QPACK_SITE_H_
#define QPACK_SITE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "qcom/site.h"
#include "qio/error.h"
#include "qpack/qpack.h"

namespace qpack {

// The catalogue page, the lock every publisher holds while it changes the
// site, and the journal of a publish under way, as the site's layout names
// them.
inline constexpr std::string_view kPage = qcom::kCataloguePage;
inline constexpr std::string_view kLock = qcom::kPublishLock;
inline constexpr std::string_view kJournal = qcom::kPublishJournal;

// The catalogue that the page in the site folder `folder` (ending with "/")
// lists now; empty when there is no page yet. A page that ReadSitePage
// refuses is an error that names it.
qio::Result<Catalogue> ReadSiteCatalogue(const std::string& folder);

// The file name of segment `i` of the package `name`.
using qcom::SegmentName;

// What a file holds, as a catalogue entry or a journal vouches for it.
struct Vouch {
  int64_t size = 0;
  std::string sha256;  // lower-case hex

  bool operator==(const Vouch&) const = default;
};

// The size and SHA-256 of the file at `path`.
qio::Result<Vouch> VouchOf(const std::string& path);

// Why the segments of `entry` in the site folder `folder` (ending with "/"),
// joined, are not the file of its size and SHA-256: a missing or unreadable
// segment, another size, another digest. No error when they are; the entry
// must carry both. Reads no further than the first segment that is missing or
// takes the bytes past the size.
qio::Error CheckSegments(const std::string& folder, const Entry& entry);

}  // namespace qpack

#endif  // QPACK_SITE_H_
