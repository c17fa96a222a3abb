// The one place where qsc calls the platform directly: a read at a given
// offset in one call, so that indexing a container costs one call per chunk.
#ifndef QSC_PLATFORM_H_
#define QSC_PLATFORM_H_

#include <cstdint>

#include "qio/qio.h"

namespace qsc::platform {

// Reads up to `count` bytes at `offset` of `file`. Returns the count read, 0
// at the end of the file, or -1 with `err` set to the platform's message.
int64_t ReadAt(qio::File& file, int64_t offset, char* data, int64_t count, qio::Error* err);

}  // namespace qsc::platform

#endif  // QSC_PLATFORM_H_
