/*
 * Joins site names from their parts, unchecked.
 */
#include "qcom/site.h"

namespace qcom {

std::string CataloguePage(std::string_view base) {
  return std::string(base) + std::string(kCataloguePage);
}

// Unpadded, so as text "a.10" sorts before "a.2".
std::string SegmentName(std::string_view name, int64_t i) {
  return std::string(name) + "." + std::to_string(i);
}

}  // namespace qcom
