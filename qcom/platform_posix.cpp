#include <fcntl.h>
#include <sys/resource.h>

#include <cstdint>
#include <limits>

#include "qcom/platform.h"

namespace qcom::platform {
namespace {

// Above this many, the limit is no concern for a download and the open
// files are not counted.
constexpr rlim_t kPlenty = 4096;

}  // namespace

int64_t FileLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
  return static_cast<int64_t>(limit.rlim_cur);
}

int64_t FilesLeft() {
  int64_t limit = FileLimit();
  if (limit < 0 || static_cast<rlim_t>(limit) > kPlenty) return std::numeric_limits<int64_t>::max();
  int64_t open = 0;
  for (int fd = 0; fd < limit; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) ++open;
  }
  return limit - open;
}

}  // namespace qcom::platform
