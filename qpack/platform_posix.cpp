/*
 * Creates files with a single POSIX open call, turning a failure's errno into a qio error.
 */
#include <fcntl.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "qpack/platform.h"

namespace qpack::platform {

qio::Result<qio::File> CreateNew(const std::string& path, bool owner_only) {
  // O_EXCL refuses even a dangling symlink; the umask still applies, so 022 turns 0666 into 0644.
  int fd = open(qio::NativePath(path).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                owner_only ? 0600 : 0666);
  if (fd < 0)
    return qio::Error::FromCode(std::error_code(errno, std::generic_category()), "create", path);
  return qio::File(fd);
}

}  // namespace qpack::platform
