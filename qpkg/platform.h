// The one place where qpkg asks the platform something directly.
#ifndef QPKG_PLATFORM_H_
#define QPKG_PLATFORM_H_

#include <string>

namespace qpkg::platform {

// Today's local date as eight digits, YYYYMMDD.
std::string Today();

}  // namespace qpkg::platform

#endif  // QPKG_PLATFORM_H_
