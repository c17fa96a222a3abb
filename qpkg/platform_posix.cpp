#include <ctime>
#include <string>

#include "qpkg/platform.h"

namespace qpkg::platform {

std::string Today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y%m%d", &local);
  return text;
}

}  // namespace qpkg::platform
