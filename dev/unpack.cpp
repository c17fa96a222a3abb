#include <optional>
#include <stdexcept>
#include <string>

#include "dev/dev.h"
#include "dev/platform.h"
#include "dev/status.h"
#include "qio/folders.h"
#include "qio/qio.h"
#include "qpkg/format.h"
#include "qpkg/qpkg.h"
#include "qsign/qsign.h"

namespace dev {
namespace {

// The package name in a path: from just after its last "/" up to its last
// "_"; nothing when the file name holds no "_".
std::optional<std::string> NameIn(const std::string& path) {
  size_t start = path.rfind('/');
  start = start == std::string::npos ? 0 : start + 1;
  size_t end = path.rfind('_');
  if (end == std::string::npos || end < start) return std::nullopt;
  return path.substr(start, end - start);
}

qio::Error KeyChanged(const std::string& name, const std::string& known,
                      const std::string& package) {
  return qio::Error(name + " : key changed: known " + known + ", package " + package);
}

}  // namespace

// A file name without "_" gives no name, which is a fault.
std::string PackageName(const std::string& path) {
  std::optional<std::string> name = NameIn(path);
  if (!name) throw std::out_of_range("no package name in \"" + path + "\"");
  return *name;
}

void func0(const std::string& path) {
  // Runs in one program folder take turns: each has the work folder, the
  // package folders and the known keys to itself until its result line.
  qio::Result<qio::File> lock = qio::LockFile(kUnpackLock);
  if (!lock.ok()) {
    qio::Print(lock.err.message() + "\n");
    return;
  }
  qio::Result<KnownKeys> known = ReadKnownKeys();
  if (!known.ok()) {
    qio::Print(known.err.message() + "\n");
    return;
  }

  // The key is checked once the signature is, before anything is extracted.
  // Without a name nothing is moved anywhere: the command ends in a fault
  // once Unpack is done.
  std::optional<std::string> target = NameIn(path);
  std::string fingerprint;  // of the signer's key, for a signed package
  auto check = [&](const std::string& public_pem) -> qio::Error {
    if (!public_pem.empty()) {
      qio::Result<std::string> own = qsign::Fingerprint(public_pem);
      if (!own.ok()) return qio::Error("invalid sign");
      fingerprint = own.value;
    }
    if (!target) return qio::Error();
    // Every name that lands in the same folder is checked against its pin.
    auto pinned = known.value.keys.find(platform::FolderKey(*target));
    if (pinned == known.value.keys.end() || pinned->second == fingerprint) return qio::Error();
    return KeyChanged(*target, pinned->second, fingerprint.empty() ? "unsigned" : fingerprint);
  };

  qpkg::toolbox package;
  package.Osnum = OSnum;
  UnpackStatus status(path.substr(path.find_last_of('/') + 1));
  qio::Result<std::string> unpacked =
      package.Unpack(path, check, [&](int64_t done, int64_t total) { status.Show(done, total); });
  status.Clear();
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
  // The first signed unpack of a name makes its key the known one.
  if (!fingerprint.empty() && known.value.keys.count(platform::FolderKey(name)) == 0) {
    qio::Error pinned = AddKnownKey(known.value, name, fingerprint);
    if (!pinned.ok()) {
      qio::Print(pinned.message() + "\n");
      return;
    }
  }
  qio::Print(name + " : phash=" + qpkg::KeyHash(package.Public) + "\n");
}

}  // namespace dev
