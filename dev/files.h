// The names of the files that dev keeps beside itself, in one place: for the
// commands that make them, and for the rule that keeps package names off
// them (qpkg::CheckName), which dev and qpack hold names to alike.
#ifndef DEV_FILES_H_
#define DEV_FILES_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "qcom/qcom.h"
#include "qio/atomic.h"
#include "qpkg/format.h"
#include "qpkg/qpkg.h"

namespace dev::files {

// Unpack's work folder (qpkg::Unpack makes it), and the lock through which
// two unpacks in one program folder take turns.
inline constexpr std::string_view kWorkFolder = qpkg::kWorkFolder;
inline const std::string kUnpackLock = std::string(kWorkFolder) + ".lock";

// In each package folder ./NAME/ unpack leaves the version file that
// qpkg::Unpack writes there (qpkg::kVersionFile), and nothing else of its own.

// For each package name, the key it was first unpacked with; written whole
// through its temporary file (qio::AtomicFile, locked).
inline constexpr std::string_view kKnownKeys = "./known_keys.qdb";

// The download of the package NAME is ./NAME_dwn.webp, with the companions
// qcom::Download keeps beside it: its lock, its partial file, its state and
// the state's temporary file.
inline constexpr std::string_view kDownloadEnd = "_dwn.webp";
std::string DownloadPath(std::string_view name);
// The state file beside a download's partial file: while it is there, what
// arrived can serve the next download.
std::string StatePath(std::string_view download);

// The program's own names where no other is known.
inline constexpr std::string_view kProgram = "dev";
inline constexpr std::string_view kProgramExe = "dev.exe";

// Every name of the program folder that is dev's own, `program` (the name
// it was started by) among them when given, and the ends of the names of a
// download's files: the names qpkg::CheckName keeps packages off.
qpkg::OwnNames OwnNames(std::string_view program = {});

}  // namespace dev::files

#endif  // DEV_FILES_H_
