#include "qobj/qobj.h"

namespace qobj {

// POSIX hands the arguments over as bytes, which are UTF-8 here already.
std::vector<std::string> CommandLine(int argc, const char* const* argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace qobj
