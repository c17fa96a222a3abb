// Folder archives: a chunk container of subtype "qzip" that carries a folder
// tree. Chunk 0 lists the folders (relative paths joined by "\n", parents
// first); then each file is two chunks, its relative path and its contents.
// Reserve bytes 0 to 3 hold the CRC-32 of the folder list.
#ifndef QZIP_QZIP_H_
#define QZIP_QZIP_H_

#include <string_view>

#include "qio/error.h"
#include "qio/qio.h"
#include "qsc/qsc.h"

namespace qzip {

// Recreates the tree of `archive` under `target` ("./temp570/" when empty;
// "\" counts as "/"). The target is emptied first and created as one folder
// level. With `check` set the subtype ("InvalidQZIP"), the folder-list
// checksum ("InvalidCRC") and the odd chunk count ("InvalidChunk") are tested,
// in this order, before anything is extracted. An entry that is absolute,
// has a drive prefix or climbs out of the target is refused ("invalid path :
// ...") before anything is created for it. Platform failures come back with
// the platform's message. A container without any chunk is a fault
// (std::out_of_range).
qio::Error Unzip(std::string_view archive, std::string_view target, bool check);

// Unzip for an archive that is open already and indexed from that open file
// (`box` from ReadOpen of `archive`, Chunked set): the tree comes from the
// bytes of this open file, never from whatever its path names meanwhile.
qio::Error UnzipFile(qio::File& archive, const qsc::toolbox& box, std::string_view target,
                     bool check);

// Writes the tree under `folder` to `archive`: names sorted bytewise, each
// folder's entries before the next sibling, so the same tree always gives the
// same bytes. Only folders and regular files are taken: a symbolic link or a
// special file is refused with an error, and so is a name that Unzip would
// refuse or read differently (one holding "\", a newline in a folder name).
// Contents are streamed in 10 MiB pieces. With a `top` name, the archive
// holds the tree inside one top-level folder of that name. After a failure
// the archive may be left incomplete.
qio::Error Zip(std::string_view folder, std::string_view archive, std::string_view top = {});

}  // namespace qzip

#endif  // QZIP_QZIP_H_
