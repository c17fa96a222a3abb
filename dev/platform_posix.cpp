#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "dev/platform.h"

namespace dev::platform {

qio::Error MoveFolder(const std::string& from, const std::string& to) {
#if defined(__APPLE__)
  int done = renamex_np(from.c_str(), to.c_str(), RENAME_EXCL);
#else
  // A plain rename would replace an empty folder at `to`.
  int done = renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (done != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without the flag: look first, then rename.
    struct stat st;
    if (lstat(to.c_str(), &st) == 0) {
      errno = EEXIST;
    } else {
      done = rename(from.c_str(), to.c_str());
    }
  }
#endif
  if (done != 0) return qio::Error("move to " + to + ": " + std::strerror(errno));
  return qio::Error();
}

std::string FolderKey(const std::string& name) { return name; }

}  // namespace dev::platform
