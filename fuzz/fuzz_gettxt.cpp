// qcom: the paragraph text of arbitrary HTML bodies. The input is an id, a
// line feed and the body; without a line feed it is all body and the id is
// "extension". The text must be UTF-8, and it is empty when the id forms no
// selector or the body holds no tag at all. A body with fewer tags than the
// depth limit reaches the parser unchanged but for its comments and the
// attributes of its end tags; a low limit is tried as well. Bodies up to the 4 MiB of a page must each be read well
// within libFuzzer's time limit.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzzutil.h"
#include "qcom/depth.h"
#include "qcom/text.h"

namespace {

using fuzzutil::Require;

bool IsUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input = fuzzutil::Bytes(data, size);
  size_t lf = input.find('\n');
  std::string id = lf == std::string::npos ? "extension" : input.substr(0, lf);
  std::string body = lf == std::string::npos ? input : input.substr(lf + 1);

  std::string text = qcom::ParagraphText(body, id);
  Require(IsUtf8(text), "the text is UTF-8");
  if (!qcom::SelectorId(id)) Require(text.empty(), "a refused id finds nothing");
  if (body.find('<') == std::string::npos) Require(text.empty(), "no tag, no paragraph");
  if (static_cast<size_t>(std::count(body.begin(), body.end(), '<')) < qcom::kMaxDepth) {
    // Only comments and the attributes of end tags may go; nothing comes in.
    std::optional<std::string> same = qcom::CapDepth(body);
    Require(!same || same->size() <= body.size(), "a shallow body only loses bytes");
    bool droppable = body.find("<!--") != std::string::npos || body.find("</") != std::string::npos;
    Require(!same || droppable || *same == body, "a shallow body stays as it is");
  }
  std::optional<std::string> capped = qcom::CapDepth(body, 3);
  // Each end tag put in stands for a start tag of the body.
  Require(!capped || capped->size() <= 3 * body.size(), "a capped body stays within bounds");
  return 0;
}
