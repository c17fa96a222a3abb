// The one place where the front end calls the platform directly.
#ifndef DEV_PLATFORM_H_
#define DEV_PLATFORM_H_

#include <string>

#include "qio/error.h"

namespace dev::platform {

// Renames the folder `from` to `to`, refusing to replace anything that exists
// at `to`, on every platform. Fails with "move to <to>: <platform's message>".
qio::Error MoveFolder(const std::string& from, const std::string& to);

// Makes a write beyond the process's file-size limit fail with its error
// instead of ending the process, so that it is reported and cleaned up after
// like a full disk.
void IgnoreFileSizeSignal();

}  // namespace dev::platform

#endif  // DEV_PLATFORM_H_
