// The layout of a package site under its base address, for the program that
// reads a site (dev, through this package) and the one that writes it
// (qpack): the catalogue page, the segments of each package, and the files a
// publisher keeps beside the page.
#ifndef QCOM_SITE_H_
#define QCOM_SITE_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace qcom {

// The catalogue page, the lock every publisher holds while it changes the
// site, and the journal of a publish under way.
inline constexpr std::string_view kCataloguePage = "list.html";
inline constexpr std::string_view kPublishLock = "list.html.lock";
inline constexpr std::string_view kPublishJournal = "list.html.journal";

// The address of the catalogue page under `base`, as it was typed: no "/" is
// put between them.
std::string CataloguePage(std::string_view base);

// The file name of segment `i` of the package `name`: "NAME.i", the number
// in decimal.
std::string SegmentName(std::string_view name, int64_t i);

}  // namespace qcom

#endif  // QCOM_SITE_H_
