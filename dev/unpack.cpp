#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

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

// Whether anything, a link included, is at `path`; what cannot be told
// counts as something, as the move that failed found it so.
bool Occupied(const std::string& path) {
  qio::Result<bool> there = qio::Exists(path);
  return !there.ok() || there.value;
}

// The known-keys file as a person finds it.
std::string KnownKeysPath() { return qio::LexicalAbsolute(kKnownKeys); }

qio::Error KeyChanged(const KnownKeys& known, const std::string& name, const std::string& pinned,
                      const std::string& package) {
  std::string lines;
  for (const std::string& line : EntryLines(known, name))
    lines += (lines.empty() ? "" : ", ") + qio::Cut(line);
  std::string records = KnownKeysPath() + " records for it";
  if (!lines.empty()) records += " (line " + lines + ")";
  // The folder of the earlier package stands in the way of the next one.
  std::string folder = qio::Cut(qio::LexicalAbsolute("./" + name) + "/");
  std::string and_folder = Occupied("./" + name) ? ", and the folder " + folder : "";
  std::string cause =
      package.empty()
          ? "the package " + qio::Cut(name) +
                " is unsigned, but only packages signed by the key that " + records +
                " are unpacked under this name; get a signed one from its publisher"
          : "the package " + qio::Cut(name) + " is signed by another key than the one " + records +
                "; if its publisher really changed keys, check the new fingerprint with them, "
                "then delete that line" +
                and_folder + ", and unpack again";
  return qio::Error(name + " : key changed: known " + pinned + ", package " +
                        (package.empty() ? "unsigned" : package),
                    qio::Error::Kind::kOther, cause);
}

// The pin of `name` in `known` does not hold for `fingerprint` ("" for an
// unsigned package): the refusal, or none.
qio::Error PinFails(const KnownKeys& known, const std::string& name,
                    const std::string& fingerprint) {
  // Every name that lands in the same folder is checked against its pin.
  auto pinned = known.keys.find(platform::FolderKey(name));
  if (pinned == known.keys.end() || pinned->second == SameKeyForm(fingerprint)) {
    return qio::Error();
  }
  return KeyChanged(known, name, pinned->second, fingerprint);
}

// Prints a failure: its fixed message on standard output, and for a person
// its cause (or `fallback`) on standard error.
Outcome Fail(const qio::Error& err, const std::string& fallback) {
  qio::Print(err.message() + "\n");
  Say(CauseOr(err, fallback));
  return Outcome::kFailed;
}

// Waits for the unpack lock, saying so when another run holds it, as a
// download says so when it waits for another download.
qio::Result<qio::File> LockUnpacking() {
  return qio::WaitForLock(
      kUnpackLock,
      [] { Say("waiting for another unpack in " + qio::LexicalAbsolute("") + " to finish"); }, {});
}

}  // namespace

qio::Error CheckTarget(const std::string& name) {
  return qpkg::CheckName(name, files::OwnNames(Program));
}

// A file name without "_" gives no name, which is a fault.
std::string PackageName(const std::string& path) {
  std::optional<std::string> name = NameIn(path);
  if (!name) throw std::out_of_range("no package name in \"" + qio::Cut(path) + "\"");
  return *name;
}

Outcome func0(const std::string& path) {
  // Runs in one program folder take turns: each has the work folder, the
  // package folders and the known keys to itself until its result line.
  qio::Result<qio::File> lock = LockUnpacking();
  if (!lock.ok()) {
    return Fail(lock.err,
                "cannot lock " + qio::LexicalAbsolute(kUnpackLock) + ": " + lock.err.message());
  }
  qio::Result<KnownKeys> known = ReadKnownKeys();
  if (!known.ok()) {
    return Fail(known.err, known.err.message() + "; mend " + KnownKeysPath() +
                               " by hand: one line per package, N.name = \"NAME\"; N.key = "
                               "\"SHA256:...\"");
  }
  // Without a name nothing is moved anywhere: the command ends in a fault
  // once Unpack is done. A name that is not a package's is refused before
  // anything is unpacked.
  std::optional<std::string> target = NameIn(path);
  if (target) {
    qio::Error refused = CheckTarget(*target);
    if (!refused.ok()) {
      return Fail(refused, "cannot unpack " + qio::Cut(path) + ": " + refused.message() +
                               "; the package name is the file name up to its last \"_\"");
    }
  }

  // The key is checked once the signature is, before the tree is kept.
  std::string fingerprint;  // of the signer's key, for a signed package
  auto check = [&](const std::string& public_pem) -> qio::Error {
    if (!public_pem.empty()) {
      qio::Result<std::string> own = qsign::Fingerprint(public_pem);
      if (!own.ok()) {
        return qio::Error(
            "invalid sign", qio::Error::Kind::kDamaged,
            "the signer's key in " + qio::Cut(path) + " cannot be read: " + own.err.message());
      }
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
    return Fail(unpacked.err, "cannot unpack " + qio::Cut(path) + ": " + unpacked.err.message());
  }
  // The known keys as they are now, hand edits made meanwhile included: the
  // pin is checked again and a new one recorded before the folder is moved
  // into place, so that no folder is ever announced without its pin. Every
  // refusal from here on leaves the tree in the work folder, which the next
  // unpack empties.
  qio::Result<KnownKeys> now = ReadKnownKeys(&known.value);
  qio::Error err = now.ok() ? PinFails(now.value, name, fingerprint) : now.err;
  bool pinning =
      err.ok() && !fingerprint.empty() && now.value.keys.count(platform::FolderKey(name)) == 0;
  if (pinning) err = AddKnownKey(now.value, name, fingerprint);
  if (!err.ok()) return Fail(err, err.message() + " (" + KnownKeysPath() + ")");
  // A failed move leaves both the existing folder and the unpacked tree as
  // they are, so nothing is lost and nothing is announced; a key recorded for
  // this package is taken back.
  std::string folder = qio::Format("./%s/", name.c_str());
  qio::Error moved = qio::MoveFolder(unpacked.value, folder);
  if (!moved.ok()) {
    qio::Error restored = pinning ? RestoreKnownKeys(now.value) : qio::Error();
    qio::Print(moved.message() + "\n" + (restored.ok() ? "" : restored.message() + "\n"));
    std::string absolute = qio::Cut(qio::LexicalAbsolute("./" + name) + "/");
    // A folder there while a new key is recorded: most often that of the
    // package whose key's line the user deleted, which must go too.
    std::string there =
        pinning ? absolute +
                      " is there already, from an earlier package of this name (once the "
                      "line of a key is deleted from " +
                      KnownKeysPath() + ", the folder must go too); remove it to unpack this one"
                : absolute + " is there already; remove it to unpack again";
    Say(Occupied(folder) ? there
                         : CauseOr(moved, "cannot move the unpacked package to " + absolute + ": " +
                                              moved.message()));
    if (!restored.ok()) Say(CauseOr(restored, restored.message()));
    return Outcome::kFailed;
  }
  // Removed by its name without the final "/", so that a link there is
  // removed itself and never followed.
  (void)qio::RemoveTree(std::string(files::kWorkFolder));
  qio::Print(name + " : phash=" + qpkg::KeyHash(package.Public) + "\n");
  if (pinning) {
    Say("recorded the key " + fingerprint + " for " + qio::Cut(name) + " in " + KnownKeysPath() +
        ": later packages named " + qio::Cut(name) + " are unpacked only when signed by it");
  }
  return Outcome::kDone;
}

}  // namespace dev
