#include <stdexcept>
#include <string>

#include "dev/dev.h"
#include "qio/qio.h"

namespace dev {

// The package name in a path: from just after its last "/" up to its last
// "_". A file name without "_" gives no name, which is a fault.
std::string PackageName(const std::string& path) {
  size_t start = path.rfind('/');
  start = start == std::string::npos ? 0 : start + 1;
  size_t end = path.rfind('_');
  if (end == std::string::npos || end < start) {
    throw std::out_of_range("no package name in \"" + path + "\"");
  }
  return path.substr(start, end - start);
}

void func0(const std::string& path) {
  std::string name = PackageName(path);
  qio::Print("unpack is not available yet\n");
}

}  // namespace dev
