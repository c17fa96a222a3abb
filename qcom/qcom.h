// Web access: the text of one paragraph of a web page, and files that a web
// site stores as numbered segments. Nothing here prints; every failure comes
// back as an error value with one fixed message.
#ifndef QCOM_QCOM_H_
#define QCOM_QCOM_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qio/error.h"

namespace qcom {

// The text content of every p element with id `id` in the page at
// `page_url`, joined in document order. Fails with "get fail" (the request
// failed), "200 fail" (final status not 200), "parse fail" (the body could not
// be read) or "text find fail" (no text, or an id that forms no selector).
qio::Result<std::string> Gettxt(const std::string& page_url, const std::string& id);

// The two halves of Gettxt, so that one fetch and one parse of a page serve
// several ids. Getpage fetches the page whole ("get fail", "200 fail",
// "parse fail"); Findtxt gives, for each id in order, its paragraphs' text or
// "text find fail".
qio::Result<std::string> Getpage(const std::string& page_url);
std::vector<qio::Result<std::string>> Findtxt(std::string_view page,
                                              const std::vector<std::string>& ids);

// Joins the segments base_url + name + ".0" ... ".count-1" ("/" is added to a
// base that lacks it) into the file `output_path`, which is replaced only
// once all of them arrived, flushed to disk. Two downloads to one output
// take turns through the lock file `output_path` + ".lock", which stays.
// `progress` goes 0.0, then i/count before segment i, then 2.0 on success. Fails with "file creation fail" (a name that is no
// plain file name, or no file to write), "download fail" (a count below 1,
// for which nothing is requested or written, or a request that failed),
// "connection fail" (a status not 200) or "writing fail" (a body broke off or
// could not be written); it stops at the first failing segment.
qio::Error Download(const std::string& base_url, const std::string& name, int64_t count,
                    const std::string& output_path, double& progress);

}  // namespace qcom

#endif  // QCOM_QCOM_H_
