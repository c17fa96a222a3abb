#include "qcom/qcom.h"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "qcom/client.h"
#include "qcom/text.h"
#include "qio/qio.h"

namespace qcom {
namespace {

// A catalogue page is small; a larger body is refused before the parser
// spends memory on it.
constexpr size_t kPageLimit = 4 << 20;

}  // namespace

qio::Result<std::string> Getpage(const std::string& page_url) {
  std::string body;
  Response response = Fetch(page_url, [&](std::string_view piece) {
    if (piece.size() > kPageLimit - body.size()) return false;
    body.append(piece);
    return true;
  });
  if (!response.answered) return qio::Error("get fail");
  if (response.status != 200) return qio::Error("200 fail");
  if (!response.complete) return qio::Error("parse fail");
  return body;
}

std::vector<qio::Result<std::string>> Findtxt(std::string_view page,
                                              const std::vector<std::string>& ids) {
  std::optional<std::vector<std::string>> texts = ParagraphTexts(page, ids);
  // A page beyond what the reader takes fails as a body that cannot be read.
  if (!texts) return std::vector<qio::Result<std::string>>(ids.size(), qio::Error("parse fail"));
  std::vector<qio::Result<std::string>> found;
  for (std::string& text : *texts) {
    found.push_back(text.empty() ? qio::Result<std::string>(qio::Error("text find fail"))
                                 : qio::Result<std::string>(std::move(text)));
  }
  return found;
}

qio::Result<std::string> Gettxt(const std::string& page_url, const std::string& id) {
  qio::Result<std::string> page = Getpage(page_url);
  if (!page.ok()) return page.err;
  return std::move(Findtxt(page.value, {id}).front());
}

}  // namespace qcom
