// The one place where qpack asks the platform something directly.
#ifndef QPACK_PLATFORM_H_
#define QPACK_PLATFORM_H_

#include <string>

#include "qio/qio.h"

namespace qpack::platform {

// Creates the file at `path` for writing, failing when anything is there
// already. `owner_only` lets its owner alone read and write it (mode 0600,
// or on Windows an access list of the owner alone, nothing inherited);
// without it the file gets the permissions a new file gets there.
qio::Result<qio::File> CreateNew(const std::string& path, bool owner_only);

#if defined(_WIN32)
// The security descriptor, in its string form, that CreateNew gives a file
// made for its owner alone; empty when the current user cannot be told.
std::wstring OwnerOnlySddl();
#endif

}  // namespace qpack::platform

#endif  // QPACK_PLATFORM_H_
