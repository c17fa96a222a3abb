// What qcom asks of the operating system beyond libcurl.
#ifndef QCOM_PLATFORM_H_
#define QCOM_PLATFORM_H_

#include <cstdint>

namespace qcom::platform {

// How many more files (sockets among them) this process may open before it
// reaches its limit; INT64_MAX where no low limit applies. A value of 0 or
// less: none.
int64_t FilesLeft();
// The limit itself, for a person; -1 where none applies.
int64_t FileLimit();

}  // namespace qcom::platform

#endif  // QCOM_PLATFORM_H_
