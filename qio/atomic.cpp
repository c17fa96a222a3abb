#include "qio/atomic.h"

#include <random>
#include <string>
#include <utility>

#include "qio/platform.h"

namespace qio {
namespace {

constexpr std::string_view kRandomMark = ".tmp-";
constexpr int kSuffixDigits = 8;
// Names made at the same time by other runs differ; after this many taken
// names something else is wrong.
constexpr int kAttempts = 100;

// The zero padding keeps the width fixed, which IsTemporaryName relies on: 0x2a gives "0000002a".
std::string RandomSuffix() {
  std::random_device random;
  return Format("%0*x", kSuffixDigits, static_cast<unsigned>(random()));
}

}  // namespace

// The source's temp_ must end up empty, or its destructor would remove the file that now belongs
// to this object.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : destination_(std::move(other.destination_)),
      temp_(std::exchange(other.temp_, std::string())),
      keep_existing_(other.keep_existing_),
      file_(std::move(other.file_)) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    // Must come before temp_ is overwritten, or a file still held here would be left behind with
    // nothing to remove it.
    Discard();
    destination_ = std::move(other.destination_);
    temp_ = std::exchange(other.temp_, std::string());
    keep_existing_ = other.keep_existing_;
    file_ = std::move(other.file_);
  }
  return *this;
}

Result<AtomicFile> AtomicFile::Create(std::string_view destination, Options options) {
  using platform::Access;
  Access access = options.owner_only ? Access::kCreatePrivate : Access::kCreateNew;
  AtomicFile atomic;
  atomic.destination_ = std::string(destination);
  atomic.keep_existing_ = options.keep_existing;
  if (options.locked) {
    std::string temp = atomic.destination_ + std::string(kLockedTempEnd);
    Error removed = platform::RemoveFile(temp);
    if (!removed.ok()) return removed;
    Result<File::Handle> handle = platform::OpenFile(temp, access);
    if (!handle.ok()) return handle.err;
    atomic.temp_ = std::move(temp);
    atomic.file_ = File(handle.value, atomic.temp_);
    return atomic;
  }
  Error err;
  for (int i = 0; i < kAttempts; ++i) {
    std::string temp = atomic.destination_ + std::string(kRandomMark) + RandomSuffix();
    Result<File::Handle> handle = platform::OpenFile(temp, access);
    if (handle.ok()) {
      atomic.temp_ = std::move(temp);
      atomic.file_ = File(handle.value, atomic.temp_);
      return atomic;
    }
    err = handle.err;
    if (err.kind() != Error::Kind::kExists) break;
  }
  return err;
}

Error AtomicFile::Write(std::string_view data) { return qio::Write(file_, data).err; }

Error AtomicFile::Commit() {
  // The sync needs the open handle and has to precede the rename, so that the destination's name
  // never leads to bytes not yet on the device.
  Error err = Sync(file_);
  file_.Close();
  if (err.ok()) {
    err = keep_existing_ ? platform::RenameNew(temp_, destination_)
                         : platform::RenameReplace(temp_, destination_);
  }
  if (!err.ok()) {
    Discard();
    return err;
  }
  // The temporary name is gone after the rename; clearing it keeps the destructor from removing a
  // later file of that name.
  temp_.clear();
  return Error();
}

void AtomicFile::Discard() {
  file_.Close();
  if (temp_.empty()) return;
  (void)platform::RemoveFile(temp_);  // what is left is a stray temporary file
  temp_.clear();
}

void AtomicFile::Release() {
  file_.Close();
  temp_.clear();
}

bool IsTemporaryName(std::string_view name) {
  size_t length = kRandomMark.size() + kSuffixDigits;
  // The mark and digits take 13 characters, and at least one must precede them: "a.tmp-0123abcd"
  // passes, ".tmp-0123abcd" does not.
  if (name.size() <= length ||
      name.substr(name.size() - length, kRandomMark.size()) != kRandomMark) {
    return false;
  }
  std::string_view digits = name.substr(name.size() - kSuffixDigits);
  return digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Expects a name that IsTemporaryName accepted: "a.tmp-0123abcd" gives "a". For fewer than 13
// characters the subtraction would wrap around and the whole name come back.
std::string_view DestinationOf(std::string_view temporary_name) {
  return temporary_name.substr(0, temporary_name.size() - kRandomMark.size() - kSuffixDigits);
}

// Uses the fixed ".tmp" name, so the caller must hold the lock on `path`. When Write fails, the
// temporary file is removed as `file` goes out of scope.
Error WriteWhole(std::string_view path, std::string_view data) {
  AtomicFile::Options options;
  options.locked = true;
  Result<AtomicFile> file = AtomicFile::Create(path, options);
  if (!file.ok()) return file.err;
  Error err = file.value.Write(data);
  if (err.ok()) err = file.value.Commit();
  return err;
}

}  // namespace qio
