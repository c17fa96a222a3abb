#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include <string>
#include <system_error>

#include "qpack/platform.h"

namespace qpack::platform {

qio::Result<qio::File> CreateNew(const std::string& path, bool /*owner_only*/) {
  HANDLE handle = CreateFileW(qio::NativePath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    std::error_code code(static_cast<int>(GetLastError()), std::system_category());
    return qio::Error::FromCode(code, "create", path);
  }
  return qio::File(reinterpret_cast<qio::File::Handle>(handle));
}

void PassBytesThrough() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace qpack::platform
