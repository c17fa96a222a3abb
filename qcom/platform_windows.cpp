#include <cstdint>
#include <limits>

#include "qcom/platform.h"

namespace qcom::platform {

// Windows sets no low limit on the sockets and files of a process.
int64_t FilesLeft() { return std::numeric_limits<int64_t>::max(); }
int64_t FileLimit() { return -1; }

}  // namespace qcom::platform
