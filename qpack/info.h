// The info document of a package: the keys that its catalogue entry is made
// of, each of one kind, so that no value is published as a silent zero.
#ifndef QPACK_INFO_H_
#define QPACK_INFO_H_

#include <string>
#include <string_view>

#include "qdb/qdb.h"
#include "qio/error.h"
#include "qpack/qpack.h"

namespace qpack {

// The catalogue entry that `info` describes, its num left at 0. Fails on the
// first of name, version, release and text that is missing or of another
// kind, saying what it should look like ("version must be a float such as
// 1.0, not an int"), on an empty name, and on a name that qpkg::CheckName
// refuses among dev's own names (dev::files::OwnNames).
qio::Result<Entry> InfoEntry(const qdb::toolbox& info);

// Refuses an info document's text that is not valid UTF-8 ("not valid UTF-8
// text"): the reader would take such bytes as U+FFFD, and the name would not
// be the one the package carries.
qio::Error CheckInfoText(std::string_view text);

// Refuses an info document's text whose version is of the float kind by
// its "." but is no number the reader takes whole (1.2.3): it reads as 0 and
// would be published as 0.0000.
qio::Error CheckVersionForm(std::string_view text);

// A qdb kind ("int", "str", ...) as it reads after "not" in a message: "an
// int", "a str".
std::string KindInWords(std::string_view kind);

}  // namespace qpack

#endif  // QPACK_INFO_H_
