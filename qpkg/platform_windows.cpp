/*
 * Answers qpkg's platform questions on Windows, where localtime_s takes the result first.
 */
#include <ctime>

#include "qpkg/platform.h"

namespace qpkg::platform {

std::tm LocalTime(std::time_t when) {
  std::tm local{};
  localtime_s(&local, &when);
  return local;
}

bool KeepsExecuteBits() { return false; }

}  // namespace qpkg::platform
