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

// The pin of `name` in `known` does not hold for `fingerprint` ("" for an
// unsigned package): the refusal, or none.
qio::Error PinFails(const KnownKeys& known, const std::string& name,
                    const std::string& fingerprint) {
  // Every name that lands in the same folder is checked against its pin.
  auto pinned = known.keys.find(platform::FolderKey(name));
  if (pinned == known.keys.end() || pinned->second == fingerprint) return qio::Error();
  return KeyChanged(name, pinned->second, fingerprint.empty() ? "unsigned" : fingerprint);
}

}  // namespace

qio::Error CheckTarget(const std::string& name) {
  qio::Error err = qpkg::CheckName(name, Program);
  // The platform may fold more letters than CheckName does.
  if (err.ok() && !Program.empty() && platform::FolderKey(name) == platform::FolderKey(Program)) {
    err = qio::Error(qio::Cut(name) + " : not a package name (the program's own file)");
  }
  return err;
}

// A file name without "_" gives no name, which is a fault.
std::string PackageName(const std::string& path) {
  std::optional<std::string> name = NameIn(path);
  if (!name) throw std::out_of_range("no package name in \"" + qio::Cut(path) + "\"");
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
  // Without a name nothing is moved anywhere: the command ends in a fault
  // once Unpack is done. A name that is not a package's is refused before
  // anything is unpacked.
  std::optional<std::string> target = NameIn(path);
  if (target) {
    qio::Error refused = CheckTarget(*target);
    if (!refused.ok()) {
      qio::Print(refused.message() + "\n");
      return;
    }
  }

  // The key is checked once the signature is, before the tree is kept.
  std::string fingerprint;  // of the signer's key, for a signed package
  auto check = [&](const std::string& public_pem) -> qio::Error {
    if (!public_pem.empty()) {
      qio::Result<std::string> own = qsign::Fingerprint(public_pem);
      if (!own.ok()) return qio::Error("invalid sign");
      fingerprint = own.value;
    }
    return target ? PinFails(known.value, *target, fingerprint) : qio::Error();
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
  // The known keys as they are now, hand edits made meanwhile included: the
  // pin is checked again and a new one recorded before the folder is moved
  // into place, so that no folder is ever announced without its pin. Every
  // refusal from here on leaves the tree in the work folder, which the next
  // unpack empties.
  qio::Result<KnownKeys> now = ReadKnownKeys();
  qio::Error err = now.ok() ? PinFails(now.value, name, fingerprint) : now.err;
  bool pinning =
      err.ok() && !fingerprint.empty() && now.value.keys.count(platform::FolderKey(name)) == 0;
  if (pinning) err = AddKnownKey(now.value, name, fingerprint);
  if (!err.ok()) {
    qio::Print(err.message() + "\n");
    return;
  }
  // A failed move leaves both the existing folder and the unpacked tree as
  // they are, so nothing is lost and nothing is announced; a key recorded for
  // this package is taken back.
  qio::Error moved = platform::MoveFolder(unpacked.value, qio::Format("./%s/", name.c_str()));
  if (!moved.ok()) {
    qio::Error restored = pinning ? RestoreKnownKeys(now.value) : qio::Error();
    qio::Print(moved.message() + "\n" + (restored.ok() ? "" : restored.message() + "\n"));
    return;
  }
  // Removed by its name without the final "/", so that a link there is
  // removed itself and never followed.
  (void)qio::RemoveTree(std::string(qpkg::kWorkFolder));
  qio::Print(name + " : phash=" + qpkg::KeyHash(package.Public) + "\n");
}

}  // namespace dev
