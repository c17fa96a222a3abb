#include <fcntl.h>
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
#include <system_error>

#include "qio/platform.h"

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
    case Access::kRead: flags |= O_RDONLY; break;
    case Access::kWrite: flags |= O_RDWR | O_CREAT | O_TRUNC; bits = 0666; break;
    case Access::kAppend: flags |= O_RDWR | O_CREAT | O_APPEND; bits = 0666; break;
    case Access::kExecutable: flags |= O_RDWR | O_CREAT | O_TRUNC; bits = 0755; break;
    case Access::kCreateNew: flags |= O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW; bits = 0666; break;
    case Access::kCreatePrivate:
      flags |= O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW;
      bits = 0600;
      break;
    case Access::kExisting: flags |= O_RDWR | O_NOFOLLOW | O_NONBLOCK; break;
    case Access::kLock: flags |= O_RDWR | O_CREAT | O_NOFOLLOW; bits = 0666; break;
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

}  // namespace qio::platform

namespace qio {

std::string Error::CodeText(const std::error_code& code) {
  std::error_condition condition = code.default_error_condition();
  if (condition.category() == std::generic_category()) return condition.message();
  return code.message();
}

}  // namespace qio
