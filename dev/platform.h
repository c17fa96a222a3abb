// The one place where the front end calls the platform directly.
#ifndef DEV_PLATFORM_H_
#define DEV_PLATFORM_H_

#include <string>

#include "qio/error.h"

namespace dev::platform {

// The form of the folder name `name` under which the file system finds the
// folder: two names of one form are one folder. On POSIX the name itself; on
// Windows, which ignores case and trailing dots and spaces, the name without
// those and upper-cased as the file system compares names.
std::string FolderKey(const std::string& name);

// Makes an interrupt, a termination request and a hang-up (on Windows: the
// console's Ctrl-C, Ctrl-Break, close, logoff and shutdown events) ask a
// running download to stop (qcom::RequestStop), which then keeps what
// arrived. Outside a download, or at a second signal, the signal takes its
// default course.
void InstallStopHandlers();

}  // namespace dev::platform

#endif  // DEV_PLATFORM_H_
