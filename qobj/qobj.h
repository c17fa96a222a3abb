// Start-up helper of the front end.
#ifndef QOBJ_QOBJ_H_
#define QOBJ_QOBJ_H_

#include <string>
#include <vector>

#include "qio/error.h"

namespace qobj {

// Copies the command-line arguments and changes the working directory to the
// folder of argument 0, so that relative paths count from the program's own
// folder when it was started by its path. A change that fails is an error
// ("change to folder F: ..."), and the working directory stays as it was: a
// caller that went on would put its files into the caller's folder.
// An argument 0 whose absolute path holds no "/" is a fault (std::out_of_range).
qio::Result<std::vector<std::string>> Repath(int argc, const char* const* argv);

// The process's command-line arguments as UTF-8 texts, argument 0 first.
std::vector<std::string> CommandLine(int argc, const char* const* argv);

// The folder part of an absolute path with "/" separators: the text before
// its last "/" ("/" itself for a file in the root).
std::string FolderOf(const std::string& path);

}  // namespace qobj

#endif  // QOBJ_QOBJ_H_
