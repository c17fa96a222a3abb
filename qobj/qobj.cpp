#include "qobj/qobj.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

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
  std::error_code ec;
  std::filesystem::current_path(qio::NativePath(folder), ec);
  if (ec) return qio::Error::FromCode(ec, "change to folder", folder);
  return args;
}

}  // namespace qobj
