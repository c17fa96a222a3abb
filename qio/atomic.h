// Files that appear under their name whole or not at all.
#ifndef QIO_ATOMIC_H_
#define QIO_ATOMIC_H_

#include <string>
#include <string_view>

#include "qio/error.h"
#include "qio/qio.h"

namespace qio {

// A file written under a temporary name beside its destination and given the
// destination's name by Commit, after its bytes reached the storage device.
// Until then the destination is untouched; a file that is never committed is
// removed when the object goes away.
class AtomicFile {
 public:
  struct Options {
    // Only the file's owner may read or write it: mode 0600, or on Windows a
    // protected access list that names the owner alone.
    bool owner_only = false;
    // Commit never replaces anything at the destination: it fails with kind
    // kExists when something arrived there meanwhile.
    bool keep_existing = false;
    // The caller holds a lock that covers the destination, so the temporary
    // name can be fixed: the destination + ".tmp", where one left by a run
    // that was killed is removed first (a link itself, never followed).
    // Otherwise the name is the destination + ".tmp-" and 8 random hex
    // digits, new for each file.
    bool locked = false;
  };

  // What the destination's name gets for the fixed temporary name of a
  // locked file.
  static constexpr std::string_view kLockedTempEnd = ".tmp";

  AtomicFile() = default;
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile() { Discard(); }

  // Creates the temporary file for `destination`, new and empty, and opens it
  // for writing. Never opens anything through a link.
  static Result<AtomicFile> Create(std::string_view destination, Options options);
  static Result<AtomicFile> Create(std::string_view destination) {
    return Create(destination, Options());
  }

  // The open temporary file, for writers that take a File.
  File& file() { return file_; }
  // Its name, for writers that open it again by name.
  const std::string& temp_path() const { return temp_; }
  const std::string& destination() const { return destination_; }

  // Appends `data` at the file's position.
  Error Write(std::string_view data);
  // Flushes the file, gives it the destination's name and flushes the folder
  // so that the name lasts. On failure the temporary file is removed and the
  // destination is as it was.
  Error Commit();
  // Removes the temporary file unless it was committed.
  void Discard();
  // Closes the temporary file and leaves it under its temporary name for a
  // caller that recorded that name elsewhere and gives the file its
  // destination's name itself: going away no longer removes it.
  void Release();

 private:
  std::string destination_;
  std::string temp_;  // empty once committed or discarded
  bool keep_existing_ = false;
  File file_;
};

// Whether `name` (a file name without its folder) has the form of an
// unlocked AtomicFile's temporary name: ".tmp-" and 8 hex digits at the end.
bool IsTemporaryName(std::string_view name);
// The destination's name of such a temporary name.
std::string_view DestinationOf(std::string_view temporary_name);

}  // namespace qio

#endif  // QIO_ATOMIC_H_
