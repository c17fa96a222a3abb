// Web access: the text of one paragraph of a web page, and files that a web
// site stores as numbered segments. Nothing here prints; every failure comes
// back as an error value with one fixed message.
#ifndef QCOM_QCOM_H_
#define QCOM_QCOM_H_

#include <cstdint>
#include <string>

#include "qio/error.h"

namespace qcom {

// The text content of every p element with id `id` in the page at
// `page_url`, joined in document order. Fails with "get fail" (the request
// failed), "200 fail" (final status not 200), "parse fail" (the body could not
// be read) or "text find fail" (no text, or an id that forms no selector).
qio::Result<std::string> Gettxt(const std::string& page_url, const std::string& id);

// Joins the segments base_url + name + ".0" ... ".count-1" ("/" is added to a
// base that lacks it) into the file `output_path`, which is replaced only
// once all of them arrived. `progress` goes 0.0, then i/count before segment
// i, then 2.0 on success. Fails with "file creation fail" (a name that is no
// plain file name, or no file to write), "download fail" (a request failed),
// "connection fail" (a status not 200) or "writing fail" (a body broke off or
// could not be written); it stops at the first failing segment.
qio::Error Download(const std::string& base_url, const std::string& name, int64_t count,
                    const std::string& output_path, double& progress);

}  // namespace qcom

#endif  // QCOM_QCOM_H_
