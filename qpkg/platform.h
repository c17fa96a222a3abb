// The one place where qpkg asks the platform something directly.
#ifndef QPKG_PLATFORM_H_
#define QPKG_PLATFORM_H_

#include <ctime>

namespace qpkg::platform {

// `when` in the local time zone.
std::tm LocalTime(std::time_t when);

// Whether files here carry execute bits, which unpacking then sets for the
// files a package lists as executable (false on Windows).
bool KeepsExecuteBits();

}  // namespace qpkg::platform

#endif  // QPKG_PLATFORM_H_
