#include <windows.h>

// This needs windows.h before it.
#include <shellapi.h>

#include "qio/text.h"
#include "qobj/qobj.h"

namespace qobj {

// The arguments main receives on Windows are in the ANSI code page; the
// UTF-16 command line keeps every character, so it is taken and converted.
std::vector<std::string> CommandLine(int, const char* const*) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 0; wide != nullptr && i < count; ++i) {
    args.push_back(qio::Utf8(wide[i]));
  }
  LocalFree(wide);
  return args;
}

}  // namespace qobj
