#include <windows.h>

#include <string>
#include <system_error>

#include "dev/platform.h"
#include "qio/qio.h"

namespace dev::platform {

qio::Error MoveFolder(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING an existing target is refused.
  if (!MoveFileExW(qio::NativePath(from).c_str(), qio::NativePath(to).c_str(), 0)) {
    std::error_code code(static_cast<int>(GetLastError()), std::system_category());
    return qio::Error::FromCode(code, "move to", to);
  }
  return qio::Error();
}

// Windows has no file-size signal: a write beyond a quota fails by itself.

}  // namespace dev::platform
