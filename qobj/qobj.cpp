#include "qobj/qobj.h"

#include <stdexcept>

#include "qio/folders.h"
#include "qio/qio.h"

namespace qobj {

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) throw std::out_of_range("no folder in program path \"" + path + "\"");
  // A drive's root keeps its designator ("C:"); the POSIX root keeps its "/".
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

qio::Result<std::vector<std::string>> Repath(int argc, const char* const* argv) {
  std::vector<std::string> args = CommandLine(argc, argv);
  std::string folder = FolderOf(qio::LexicalAbsolute(args.empty() ? "" : args[0]));
  qio::Error err = qio::ChangeFolder(folder);
  if (!err.ok()) return err;
  return args;
}

}  // namespace qobj
