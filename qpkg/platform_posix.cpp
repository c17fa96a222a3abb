/*
 * Answers qpkg's platform questions on POSIX, with localtime_r filling a caller's own struct.
 */
#include <ctime>

#include "qpkg/platform.h"

namespace qpkg::platform {

std::tm LocalTime(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  return local;
}

bool KeepsExecuteBits() { return true; }

}  // namespace qpkg::platform
