/*
 * Fetches a page into memory up to a fixed size and takes the text of paragraphs from it. Gettxt
 * runs FetchPage and then ParagraphTexts for a single id; a caller with several ids can run the
 * two itself and fetch once.
 */
#include "qcom/qcom.h"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "qcom/client.h"
#include "qcom/text.h"
#include "qio/qio.h"
#include "qio/status.h"

namespace qcom {
namespace {

// A catalogue page is small; a larger body is refused before the parser
// spends memory on it.
constexpr size_t kPageLimit = 4 << 20;

}  // namespace

qio::Result<std::string> FetchPage(const std::string& page_url) {
  using qio::Error;
  std::string body;
  bool too_large = false;
  Response response = Fetch(page_url, [&](std::string_view piece) {
    // `body` never grows past kPageLimit, so the subtraction cannot wrap. A page of exactly the
    // limit still passes.
    too_large = piece.size() > kPageLimit - body.size();
    if (too_large) return false;
    body.append(piece);
    return true;
  });
  // Read once the fetch is over, so a failure after a stop request has kind kStopped, whichever
  // return below reports it.
  Error::Kind kind = StopRequested() ? Error::Kind::kStopped : Error::Kind::kNetwork;
  if (!response.answered) return Error("get fail", kind, Cause(page_url, response));
  if (response.status != 200) return Error("200 fail", kind, Cause(page_url, response));
  // Tested before `complete`, so that an oversized page is reported as such and not as a body that
  // broke off.
  if (too_large) {
    return Error("parse fail", kind,
                 page_url + ": the page is larger than " + qio::Amount(kPageLimit) +
                     ", more than a catalogue page can be");
  }
  if (!response.complete) return Error("parse fail", kind, Cause(page_url, response));
  return body;
}

std::vector<qio::Result<std::string>> ParagraphTexts(std::string_view page,
                                                     const std::vector<std::string>& ids) {
  std::optional<std::vector<std::string>> texts = ParseParagraphs(page, ids);
  // A page beyond what the reader takes fails as a body that cannot be read.
  if (!texts) {
    qio::Error beyond("parse fail", qio::Error::Kind::kNetwork,
                      "the page is nested or sized beyond what the reader takes");
    // One copy for each id keeps the results in step with `ids`.
    return std::vector<qio::Result<std::string>>(ids.size(), beyond);
  }
  std::vector<qio::Result<std::string>> found;
  for (size_t i = 0; i < texts->size(); ++i) {
    std::string& text = (*texts)[i];
    // Empty stands for a missing paragraph, one without text, and an id that forms no selector
    // alike.
    if (text.empty()) {
      found.push_back(qio::Error("text find fail", qio::Error::Kind::kNetwork,
                                 "the page has no text in a paragraph with id \"" + ids[i] + "\""));
    } else {
      found.push_back(std::move(text));
    }
  }
  return found;
}

qio::Result<std::string> Gettxt(const std::string& page_url, const std::string& id) {
  qio::Result<std::string> page = FetchPage(page_url);
  if (!page.ok()) return page.err;
  qio::Result<std::string> text = std::move(ParagraphTexts(page.value, {id}).front());
  // ParagraphTexts does not know the address, so it is added here; causes from FetchPage are
  // passed on as they are.
  if (!text.ok()) text.err.WithCause(qio::Cut(page_url) + ": " + text.err.cause());
  return text;
}

}  // namespace qcom
