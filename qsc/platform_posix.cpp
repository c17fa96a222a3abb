/*
 * Reads at an offset with pread, which leaves the file position alone, and repeats a call that a
 * signal interrupted before any data arrived.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "qsc/platform.h"

namespace qsc::platform {

int64_t ReadAt(qio::File& file, int64_t offset, char* data, int64_t count, qio::Error* err) {
  ssize_t n;
  do {
    n = ::pread(static_cast<int>(file.handle()), data, static_cast<size_t>(count), offset);
  } while (n < 0 && errno == EINTR);
  if (n < 0) *err = qio::Error(std::string("read: ") + std::strerror(errno));
  return n;
}

}  // namespace qsc::platform
