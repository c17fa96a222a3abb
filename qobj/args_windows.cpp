#include <windows.h>
#include <shellapi.h>

#include "qobj/qobj.h"

namespace qobj {

// The arguments main receives on Windows are in the ANSI code page; the
// UTF-16 command line keeps every character, so it is taken and converted.
std::vector<std::string> CommandLine(int, const char* const*) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 0; wide != nullptr && i < count; ++i) {
    int length = static_cast<int>(wcslen(wide[i]));
    int n = WideCharToMultiByte(CP_UTF8, 0, wide[i], length, nullptr, 0, nullptr, nullptr);
    std::string arg(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide[i], length, arg.data(), n, nullptr, nullptr);
    args.push_back(std::move(arg));
  }
  LocalFree(wide);
  return args;
}

}  // namespace qobj
