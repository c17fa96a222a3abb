#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cwctype>
#include <system_error>
#include <utility>
#include <vector>

#include "qio/names.h"
#include "qio/platform.h"
#include "qio/text.h"

namespace qio::platform {
namespace {

Error LastError(const char* op, const std::string& path = "") {
  Error::Kind kind = Error::KindOf(std::error_code(errno, std::generic_category()));
  std::string message = std::strerror(errno);
  return Error(
      path.empty() ? std::string(op) + ": " + message : Error::Subject(op, path) + ": " + message,
      kind);
}

// Repeats a system call that a signal broke off before it did anything. Each
// call it serves fails with a negative result.
template <typename Call>
auto Restarted(Call call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

// Writes all of text to a standard stream; one that takes nothing more (closed,
// full) drops the rest, and the run goes on.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = Restarted([&] { return ::write(fd, text.data(), text.size()); });
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

Result<File::Handle> OpenFile(const std::string& path, Access access) {
  int flags = O_CLOEXEC;
  mode_t bits = 0;
  switch (access) {
    case Access::kRead:
      flags |= O_RDONLY;
      break;
    case Access::kWrite:
      flags |= O_RDWR | O_CREAT | O_TRUNC;
      bits = 0666;
      break;
    case Access::kAppend:
      flags |= O_RDWR | O_CREAT | O_APPEND;
      bits = 0666;
      break;
    case Access::kExecutable:
      flags |= O_RDWR | O_CREAT | O_TRUNC;
      bits = 0755;
      break;
    case Access::kCreateNew:
      flags |= O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW;
      bits = 0666;
      break;
    case Access::kCreatePrivate:
      flags |= O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW;
      bits = 0600;
      break;
    case Access::kExisting:
      flags |= O_RDWR | O_NOFOLLOW | O_NONBLOCK;
      break;
    case Access::kLock:
      flags |= O_RDWR | O_CREAT | O_NOFOLLOW;
      bits = 0666;
      break;
  }
  int fd = Restarted([&] { return ::open(path.c_str(), flags, bits); });
  if (fd < 0) return LastError("open", path);
  if (access == Access::kExisting) {
    struct stat st;
    bool plain = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
    // Only a FIFO or a device would block; a plain file takes no notice.
    if (plain) plain = ::fcntl(fd, F_SETFL, 0) == 0;
    if (!plain) {
      ::close(fd);
      return Error(Error::Subject("open", path) + ": not a plain file");
    }
  }
  return File::Handle{fd};
}

void CloseFile(File::Handle handle) { ::close(static_cast<int>(handle)); }

int64_t ReadSome(const File& file, char* buffer, int64_t count, Error* err) {
  ssize_t n = Restarted(
      [&] { return ::read(static_cast<int>(file.handle()), buffer, static_cast<size_t>(count)); });
  if (n < 0) *err = LastError("read", file.path());
  return n;
}

int64_t WriteSome(const File& file, const char* data, int64_t count, Error* err) {
  ssize_t n = Restarted(
      [&] { return ::write(static_cast<int>(file.handle()), data, static_cast<size_t>(count)); });
  if (n < 0) *err = LastError("write", file.path());
  return n;
}

int64_t ReadSomeAt(const File& file, int64_t offset, char* buffer, int64_t count, Error* err) {
  int fd = static_cast<int>(file.handle());
  ssize_t n = Restarted([&] { return ::pread(fd, buffer, static_cast<size_t>(count), offset); });
  if (n < 0) *err = LastError("read", file.path());
  return n;
}

int64_t CopySome(const File& in, const File& out, int64_t count, Error* err) {
#if defined(__linux__)
  ssize_t n = Restarted([&] {
    return ::copy_file_range(static_cast<int>(in.handle()), nullptr, static_cast<int>(out.handle()),
                             nullptr, static_cast<size_t>(count), 0);
  });
  if (n >= 0) return n;
  // Files on different kinds of file system, an output in append mode, or a
  // kernel without the call.
  if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
      errno == EBADF) {
    return kNoKernelCopy;
  }
  // A full disk or a size limit is the writing side's failure.
  bool writing = errno == ENOSPC || errno == EFBIG || errno == EDQUOT;
  *err = writing ? LastError("write", out.path()) : LastError("copy", in.path());
  return -1;
#else
  (void)in, (void)out, (void)count, (void)err;
  return kNoKernelCopy;
#endif
}

Result<int64_t> Seek(const File& file, int64_t offset, bool from_current) {
  off_t at = ::lseek(static_cast<int>(file.handle()), offset, from_current ? SEEK_CUR : SEEK_SET);
  if (at < 0) return LastError("seek", file.path());
  return int64_t{at};
}

Result<int64_t> OpenFileSize(const File& file) {
  struct stat st;
  if (::fstat(static_cast<int>(file.handle()), &st) != 0) return LastError("stat", file.path());
  return int64_t{st.st_size};
}

Result<bool> OpenFileIsFolder(const File& file) {
  struct stat st;
  if (::fstat(static_cast<int>(file.handle()), &st) != 0) return LastError("stat", file.path());
  return S_ISDIR(st.st_mode) != 0;
}

Error Resize(const File& file, int64_t length) {
  if (Restarted([&] { return ::ftruncate(static_cast<int>(file.handle()), length); }) != 0) {
    return LastError("truncate", file.path());
  }
  return Error();
}

Error SyncFile(const File& file) {
  if (::fsync(static_cast<int>(file.handle())) != 0) return LastError("sync", file.path());
  return Error();
}

namespace {

// Flushes the folder that holds `path`: a new name is part of the folder, and
// lasts only once the folder reached the disk.
Error SyncFolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return LastError("open", folder);
  int synced = ::fsync(fd);
  ::close(fd);
  // Some file systems refuse to flush a folder; the rename itself stands.
  if (synced != 0 && errno != EINVAL && errno != EROFS) return LastError("sync", folder);
  return Error();
}

}  // namespace

Error RenameReplace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return LastError("rename", to);
  return SyncFolderOf(to);
}

Error RenameNew(const std::string& from, const std::string& to) {
  // A second name that must be new, then the first one goes: no moment
  // without either, and nothing at `to` is ever replaced.
  if (::link(from.c_str(), to.c_str()) != 0) return LastError("rename", to);
  if (::unlink(from.c_str()) != 0) return LastError("remove", from);
  return SyncFolderOf(to);
}

Error MoveFolder(const std::string& from, const std::string& to) {
#if defined(__APPLE__)
  int done = renamex_np(from.c_str(), to.c_str(), RENAME_EXCL);
#else
  // A plain rename would replace an empty folder at `to`.
  int done = renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (done != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without the flag: look first, then rename.
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0) {
      errno = EEXIST;
    } else {
      done = ::rename(from.c_str(), to.c_str());
    }
  }
#endif
  if (done != 0) return LastError("move to", to);
  // The folder that holds `to`, whether `to` ends with "/" or not.
  std::string name = to;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  return SyncFolderOf(name);
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return LastError("remove", path);
  return Error();
}

Error LockWhole(const File& file) {
  if (Restarted([&] { return ::flock(static_cast<int>(file.handle()), LOCK_EX); }) != 0) {
    return LastError("lock", file.path());
  }
  return Error();
}

Result<bool> TryLockWhole(const File& file) {
  if (Restarted([&] { return ::flock(static_cast<int>(file.handle()), LOCK_EX | LOCK_NB); }) == 0) {
    return true;
  }
  if (errno == EWOULDBLOCK) return false;
  return LastError("lock", file.path());
}

Result<int64_t> PathSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return LastError("stat", path);
  return int64_t{st.st_size};
}

Result<int64_t> FreeSpace(const std::string& folder) {
  struct statvfs st;
  if (Restarted([&] { return ::statvfs(folder.c_str(), &st); }) != 0) {
    return LastError("free space", folder);
  }
  // Blocks free to unprivileged users: the reserve of the superuser is not
  // this program's to fill.
  return static_cast<int64_t>(std::min<uint64_t>(uint64_t{st.f_bavail} * st.f_frsize, INT64_MAX));
}

Result<bool> OwnerExecutable(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return LastError("lstat", path);
  return S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

Error AllowExecute(const std::string& path) {
  // Opened without following a link and without waiting on a pipe, so that
  // the bits go to the very file that was looked at.
  int fd = Restarted([&] {
    return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  });
  if (fd < 0) return LastError("open", path);
  struct stat st;
  Error err;
  if (::fstat(fd, &st) != 0) {
    err = LastError("stat", path);
  } else if (!S_ISREG(st.st_mode)) {
    err = Error(path + ": not a regular file");
  } else {
    // The umask can only be read by setting it; nothing else here creates
    // files meanwhile.
    mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd, (st.st_mode & 07777) | (0111 & ~mask)) != 0) err = LastError("chmod", path);
  }
  ::close(fd);
  return err;
}

namespace {

// An open folder, closed when it goes.
class Folder {
 public:
  explicit Folder(int fd = -1) : fd_(fd) {}
  Folder(Folder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Folder& operator=(Folder&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const Identity&) const = default;
};

Result<Identity> IdentityOf(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return LastError("stat", path);
  return Identity{st.st_dev, st.st_ino};
}

// One folder of the tree being removed: its name in its parent, its
// identity, and its subfolders still to be emptied and removed.
struct Level {
  std::string name;
  Identity id;
  std::vector<std::string> pending;
};

// Removes everything in the open folder `folder` but its subfolders, which
// it gives back. Links and other entries are removed themselves.
Result<std::vector<std::string>> ClearFolder(const Folder& folder, const std::string& path) {
  int listed = ::dup(folder.fd());
  DIR* dir = listed < 0 ? nullptr : ::fdopendir(listed);
  if (dir == nullptr) {
    Error err = LastError("list", path);
    if (listed >= 0) ::close(listed);
    return err;
  }
  std::vector<std::pair<std::string, unsigned char>> entries;
  errno = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") entries.emplace_back(std::move(name), entry->d_type);
  }
  Error failed = errno != 0 ? LastError("list", path) : Error();
  ::closedir(dir);
  if (!failed.ok()) return failed;
  std::vector<std::string> subfolders;
  for (auto& [name, type] : entries) {
    bool is_folder = type == DT_DIR;
    if (type == DT_UNKNOWN) {
      struct stat st;
      is_folder = ::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISDIR(st.st_mode);
    }
    if (is_folder) {
      subfolders.push_back(std::move(name));
    } else if (::unlinkat(folder.fd(), name.c_str(), 0) != 0 && errno != ENOENT) {
      return LastError("remove", path + "/" + name);
    }
  }
  return subfolders;
}

// Opens the folder `name` inside `parent` without following a link.
int OpenSubfolder(int parent, const char* name) {
  return Restarted(
      [&] { return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
}

}  // namespace

Error RemoveTree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? Error() : LastError("remove", path);
  }
  if (!S_ISDIR(st.st_mode)) return RemoveFile(path);
  Folder folder(OpenSubfolder(AT_FDCWD, path.c_str()));
  if (folder.fd() < 0) return LastError("open", path);
  // Only the folder being emptied is open: the way back up is "..", checked
  // against the identity each folder had on the way down.
  std::vector<Level> levels;
  Result<Identity> id = IdentityOf(folder.fd(), path);
  Result<std::vector<std::string>> subfolders = ClearFolder(folder, path);
  if (!id.ok()) return id.err;
  if (!subfolders.ok()) return subfolders.err;
  levels.push_back({"", id.value, std::move(subfolders.value)});
  while (true) {
    Level& top = levels.back();
    if (!top.pending.empty()) {
      std::string name = std::move(top.pending.back());
      top.pending.pop_back();
      Folder child(OpenSubfolder(folder.fd(), name.c_str()));
      if (child.fd() < 0) {
        // Gone, or no folder any more: whatever is there now goes itself.
        if (errno == ENOENT) continue;
        if ((errno == ENOTDIR || errno == ELOOP) && ::unlinkat(folder.fd(), name.c_str(), 0) == 0) {
          continue;
        }
        return LastError("open", path + "/.../" + name);
      }
      id = IdentityOf(child.fd(), name);
      subfolders = ClearFolder(child, path + "/.../" + name);
      if (!id.ok()) return id.err;
      if (!subfolders.ok()) return subfolders.err;
      folder = std::move(child);
      levels.push_back({std::move(name), id.value, std::move(subfolders.value)});
      continue;
    }
    if (levels.size() == 1) break;
    Folder parent(OpenSubfolder(folder.fd(), ".."));
    if (parent.fd() < 0) return LastError("open", path + "/.../..");
    std::string name = std::move(top.name);
    levels.pop_back();
    id = IdentityOf(parent.fd(), path);
    if (!id.ok()) return id.err;
    if (!(id.value == levels.back().id)) {
      return Error("remove " + path + ": the tree was moved while it was removed");
    }
    folder = std::move(parent);
    if (::unlinkat(folder.fd(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return LastError("remove", path + "/.../" + name);
    }
  }
  folder = Folder();
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return LastError("remove", path);
  return Error();
}

bool IsFolderAt(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(NativePath(path), ec);
}

Result<bool> ExistsAt(const std::string& path) {
  std::error_code ec;
  std::filesystem::file_status status = std::filesystem::symlink_status(NativePath(path), ec);
  if (status.type() == std::filesystem::file_type::not_found) return false;
  if (ec) return Error::FromCode(ec, "stat", path);
  return true;
}

Error MakeFolderAt(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) != 0) return LastError("mkdir", path);
  return Error();
}

Result<std::vector<FolderEntry>> ListEntries(const std::string& path) {
  namespace fs = std::filesystem;
  std::vector<FolderEntry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(NativePath(path), ec), end; !ec && it != end; it.increment(ec)) {
    fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    FolderEntry::Kind kind = fs::is_directory(status)      ? FolderEntry::Kind::kFolder
                             : fs::is_regular_file(status) ? FolderEntry::Kind::kFile
                                                           : FolderEntry::Kind::kOther;
    entries.push_back({PathText(it->path().filename()), kind});
  }
  if (ec) return Error::FromCode(ec, "list", path);
  return entries;
}

std::string NameOnDisk(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "";
  return path.substr(path.rfind('/') + 1);
}

namespace {

// The Unicode case table of the C library, whatever locale the process has.
locale_t UnicodeLocale() {
  static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  return locale;
}

}  // namespace

std::string UpperCase(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    unsigned char lead = static_cast<unsigned char>(utf8[i]);
    size_t length = lead < 0x80 ? 1 : Utf8Length(utf8.substr(i));
    // Characters beyond the Basic Multilingual Plane, and bytes that are no
    // UTF-8, stay as they are.
    if (length == 0 || length == 4) {
      out.append(utf8.substr(i, length == 0 ? 1 : 4));
      i += length == 0 ? 1 : 4;
      continue;
    }
    char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1f : lead & 0x0f;
    for (size_t k = 1; k < length; ++k) c = (c << 6) | (utf8[i + k] & 0x3f);
    char32_t upper = c;
    if (c >= 'a' && c <= 'z') {
      upper = c - 'a' + 'A';
    } else if (c >= 0x80 && UnicodeLocale() != nullptr) {
      upper = static_cast<char32_t>(::towupper_l(static_cast<wint_t>(c), UnicodeLocale()));
      if (upper > 0xffff || (upper >= 0xd800 && upper <= 0xdfff)) upper = c;
    }
    qio::AppendUtf8(out, upper);
    i += length;
  }
  return out;
}

void IgnoreFileSizeSignal() { ::signal(SIGXFSZ, SIG_IGN); }

int64_t ReadStdin(char* buffer, int64_t count) {
  return Restarted([&] { return ::read(STDIN_FILENO, buffer, static_cast<size_t>(count)); });
}

void WriteStdout(std::string_view text) { WriteAll(STDOUT_FILENO, text); }

bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

void WriteStderr(std::string_view text) { WriteAll(STDERR_FILENO, text); }

int StderrWidth() {
  struct winsize size;
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

std::filesystem::path NativePath(std::string_view utf8) {
  return std::filesystem::path(std::string(utf8));
}

std::string PathText(const std::filesystem::path& path) { return path.generic_string(); }

std::filesystem::path FilePath(std::string_view utf8) { return NativePath(utf8); }

}  // namespace qio::platform

namespace qio {

bool OnWindows() { return false; }

std::string Error::CodeText(const std::error_code& code) {
  std::error_condition condition = code.default_error_condition();
  if (condition.category() == std::generic_category()) return condition.message();
  return code.message();
}

}  // namespace qio
