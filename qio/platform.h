// The operating-system layer of qio: the only code that calls the platform's
// console and file interfaces. platform_posix.cpp serves Linux and the other
// POSIX systems; a Windows build provides the same functions over its own API.
#ifndef QIO_PLATFORM_H_
#define QIO_PLATFORM_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "qio/error.h"
#include "qio/folders.h"
#include "qio/qio.h"

namespace qio::platform {

enum class Access {
  kRead,
  kWrite,
  kAppend,
  kExecutable,
  kCreateNew,
  kCreatePrivate,
  kExisting,
  kLock
};

// Opens `path`; kWrite and kExecutable create or empty the file, kAppend
// creates it and writes at the end. kExecutable makes a created file
// executable where the platform has such a bit. kCreateNew creates a file that
// must not exist yet, never through a link; kCreatePrivate does the same for
// a file that its owner alone may read and write (mode 0600, or on Windows a
// protected access list with the owner alone; a file is never made with
// weaker rights when the owner cannot be told). kExisting opens an existing plain
// file read-write, refusing a link, a folder or another kind of file, and a
// file with a second name (a hard link to a file elsewhere). kLock opens or creates a lock file
// without changing it.
Result<File::Handle> OpenFile(const std::string& path, Access access);
void CloseFile(File::Handle handle);

// One read or write call of at most kCallLimit bytes. Read returns 0 at the
// end of the file, -1 on failure; Write returns the count written or -1.
int64_t ReadSome(const File& file, char* buffer, int64_t count, Error* err);
int64_t WriteSome(const File& file, const char* data, int64_t count, Error* err);

// One read call at `offset` that leaves the file position alone; returns 0 at
// the end of the file, -1 on failure.
int64_t ReadSomeAt(const File& file, int64_t offset, char* buffer, int64_t count, Error* err);

// Copies up to `count` bytes from the position of `in` to the position of
// `out` inside the operating system, moving both positions. Returns the count
// copied, 0 at the end of `in`, -1 on failure, or kNoKernelCopy when the
// platform cannot copy these two files this way (the caller then reads and
// writes itself).
inline constexpr int64_t kNoKernelCopy = -2;
int64_t CopySome(const File& in, const File& out, int64_t count, Error* err);

Result<int64_t> Seek(const File& file, int64_t offset, bool from_current);
Result<int64_t> OpenFileSize(const File& file);
Result<bool> OpenFileIsFolder(const File& file);

// Sets the size of the open file, cutting off what lies beyond.
Error Resize(const File& file, int64_t length);
// Flushes the file's data to the storage device.
Error SyncFile(const File& file);
// Renames `from` onto `to`, replacing a file there, and flushes the folder
// that holds `to` where the platform needs that for the name to last.
Error RenameReplace(const std::string& from, const std::string& to);
// Renames `from` to `to` only when nothing is at `to` (an error of kind
// kExists otherwise), and flushes the folder as RenameReplace does.
Error RenameNew(const std::string& from, const std::string& to);
// Renames the folder `from` to `to` only when nothing is at `to` (kind
// kExists otherwise), and flushes the folder that holds `to` as RenameReplace
// does. Fails with "move to TO: ...".
Error MoveFolder(const std::string& from, const std::string& to);
// Removes the file or link at `path` itself; a missing file is no error.
Error RemoveFile(const std::string& path);
// Waits for the exclusive lock of the whole open file.
Error LockWhole(const File& file);
// Takes the exclusive lock of the whole open file when no one holds it;
// false when another does.
Result<bool> TryLockWhole(const File& file);

// Size of the file at `path`, following links.
Result<int64_t> PathSize(const std::string& path);

// Bytes that this process may still write on the file system holding the
// folder `folder`.
Result<int64_t> FreeSpace(const std::string& folder);

// Execute bits, where the platform has them (Windows has none). Whether
// `path` itself, no link followed, is a regular file its owner may execute;
// false on Windows.
Result<bool> OwnerExecutable(const std::string& path);
// Adds to the regular file at `path`, no link followed, the execute bits that
// the process's umask allows; anything else there is an error. Nothing on
// Windows.
Error AllowExecute(const std::string& path);

// Removes the folder at `path` with everything in it, or the file or link
// there; a missing path is no error. A link, junction or other reparse point
// met anywhere is removed itself, never followed, and a folder that is
// swapped for one while it is emptied is not gone into. The work takes a few
// open files whatever the depth of the tree.
Error RemoveTree(const std::string& path);

// The folder questions and changes of qio/folders.h, at any path length.
bool IsFolderAt(const std::string& path);
Result<bool> ExistsAt(const std::string& path);
Error MakeFolderAt(const std::string& path);
// The entries of a folder, in no order.
Result<std::vector<FolderEntry>> ListEntries(const std::string& path);

// The name the file system holds for the entry at `path`, or empty.
std::string NameOnDisk(const std::string& path);

// `utf8` with every character upper-cased one for one, as Windows compares
// file names (characters outside the Basic Multilingual Plane stay).
std::string UpperCase(std::string_view utf8);

// Lets writes past the file-size limit fail instead of ending the process.
void IgnoreFileSizeSignal();

#if defined(_WIN32)
// The security descriptor, in its string form, of kCreatePrivate files: a
// protected access list with one entry for the current user; empty when the
// user cannot be told.
std::wstring OwnerOnlySddl();
#endif

// UTF-8 text to the platform's path type and back, with "/" separators.
std::filesystem::path NativePath(std::string_view utf8);
// The form of `utf8` that the system's file calls take at any length:
// NativePath, on Windows the long form ("\\?\C:\...") of a path too long
// for the plain one.
std::filesystem::path FilePath(std::string_view utf8);
#if defined(_WIN32)
std::wstring SystemPath(std::string_view utf8);
#endif
std::string PathText(const std::filesystem::path& path);

// Standard input and output. ReadStdin returns 0 at the end, -1 on failure.
int64_t ReadStdin(char* buffer, int64_t count);
void WriteStdout(std::string_view text);
// Whether standard output is a terminal (a console) rather than a pipe or a
// file.
bool StdoutIsTerminal();
// The same for standard error, and writing to it unbuffered.
bool StderrIsTerminal();
void WriteStderr(std::string_view text);
// The width of the terminal on standard error in characters, or 0 when it
// cannot be told.
int StderrWidth();

}  // namespace qio::platform

#endif  // QIO_PLATFORM_H_
