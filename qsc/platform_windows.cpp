/*
 * Reads at an offset by handing it to ReadFile in an OVERLAPPED, split into 32-bit halves:
 * 0x100000200 becomes Offset 0x200 and OffsetHigh 1.
 */
#include <windows.h>

#include <string>
#include <system_error>

#include "qsc/platform.h"

namespace qsc::platform {

int64_t ReadAt(qio::File& file, int64_t offset, char* data, int64_t count, qio::Error* err) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  if (!ReadFile(reinterpret_cast<HANDLE>(file.handle()), data, static_cast<DWORD>(count), &n,
                &at)) {
    DWORD code = GetLastError();
    // With an OVERLAPPED, a read starting at the end fails with this code.
    if (code == ERROR_HANDLE_EOF) return 0;
    *err = qio::Error("read: " + std::system_category().message(static_cast<int>(code)));
    return -1;
  }
  return n;
}

}  // namespace qsc::platform
