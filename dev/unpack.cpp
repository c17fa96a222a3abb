#include <stdexcept>
#include <string>

#include "dev/dev.h"
#include "dev/platform.h"
#include "qio/folders.h"
#include "qio/qio.h"
#include "qpkg/qpkg.h"
#include "qsc/qsc.h"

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
  qpkg::toolbox package;
  package.Osnum = OSnum;
  qio::Result<std::string> unpacked = package.Unpack(path);
  std::string name = PackageName(path);
  if (!unpacked.ok()) {
    qio::Print(unpacked.err.message() + "\n");
    return;
  }
  // A failed move leaves both the existing folder and the unpacked tree as
  // they are, so nothing is lost and nothing is announced.
  qio::Error moved = platform::MoveFolder(unpacked.value, qio::Format("./%s/", name.c_str()));
  if (!moved.ok()) {
    qio::Print(moved.message() + "\n");
    return;
  }
  // Removed by its name without the final "/", so that a link there is
  // removed itself and never followed.
  (void)qio::RemoveTree(std::string(qpkg::kWorkFolder));
  qio::Print(name + " : phash=" + qio::Bprint(qsc::Crc32hash(package.Public)) + "\n");
}

}  // namespace dev
