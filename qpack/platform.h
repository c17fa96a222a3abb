// The one place where qpack asks the platform something directly.
#ifndef QPACK_PLATFORM_H_
#define QPACK_PLATFORM_H_

#include <string>

#include "qio/qio.h"

namespace qpack::platform {

// Creates the file at `path` for writing, failing when anything is there
// already. `owner_only` gives it read and write permission for its owner
// alone; Windows leaves permissions to the folder's inherited ones.
qio::Result<qio::File> CreateNew(const std::string& path, bool owner_only);

// Makes standard output and standard error pass their bytes through as they
// are. Windows would otherwise end every line written through the C library
// with "\r\n", unlike the lines qio writes and those on every other system.
void PassBytesThrough();

}  // namespace qpack::platform

#endif  // QPACK_PLATFORM_H_
