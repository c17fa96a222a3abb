// Console, text, path and file helpers shared by every package, in that order:
// the console prompt and output, formatting, hex text and byte strings;
// absolute paths with "/" separators and the platform's path type; open files
// by a one-letter mode, reading and writing byte strings, and the files that
// appear whole or are locked.
//
// Texts are UTF-8 and byte strings are held in std::string. Paths use "/" as
// their separator on every platform.
#ifndef QIO_QIO_H_
#define QIO_QIO_H_

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qio/error.h"
#include "qio/text.h"

namespace qio {

// ---- Console ----

// Writes `prompt` and reads one line from standard input, without its "\n" or
// "\r\n". One reader serves the whole run, so lines that arrive together
// through a pipe all reach later calls. Returns nothing once standard input
// has ended (or failed) with nothing left to read.
std::optional<std::string> InputLine(std::string_view prompt);
// InputLine that answers the end of input with the empty text.
std::string Input(std::string_view prompt);

// Writes text to standard output at once, unbuffered. On a terminal the text
// is shown through Visible (qio/text.h), so that no text from outside (a page, a package,
// a path) can move the cursor, clear the screen or retitle the window; a pipe
// or a file receives the bytes exactly as they are.
void Print(std::string_view text);
// Print for standard error: at once, unbuffered, through Visible on a
// terminal and byte for byte to a pipe or a file, on every system.
void PrintError(std::string_view text);

// ---- Text and byte strings ----

// printf-style formatting into a string.
// MinGW's formatting follows C99 (%zu included), not the system library's, so
// the arguments are checked against that.
#if defined(__MINGW_PRINTF_FORMAT)
#define QIO_PRINTF_FORMAT __attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2)))
#elif defined(__GNUC__)
#define QIO_PRINTF_FORMAT __attribute__((format(printf, 1, 2)))
#else
#define QIO_PRINTF_FORMAT
#endif
std::string Format(const char* format, ...) QIO_PRINTF_FORMAT;

// Hex text to bytes: "not even length" or "invalid character" on bad input.
Result<std::string> Bread(std::string_view hex);
// Bytes to lower-case hex text.
std::string Bprint(std::string_view bytes);
// True when both byte strings have the same length and bytes.
bool Bequal(std::string_view a, std::string_view b);

// ---- Paths ----

// `path` made absolute against the working directory and normalised, with "/"
// separators, from its text alone: nothing is opened, nothing needs to exist,
// no "/" is added for a folder, and a failure gives the empty text. The
// empty path gives the working directory.
std::string LexicalAbsolute(std::string_view path);
// The absolute path of the file or folder that `path` names: LexicalAbsolute
// checked by opening it, with a final "/" when it is a folder. A path that
// cannot be opened is a fault (std::runtime_error).
std::string Abs(std::string_view path);
// The size of the file at `path` (following links), or -1 on any failure.
int64_t Size(std::string_view path);
// Whether the file at `path` itself (no link followed) is a regular file
// whose owner may execute it; always false where files have no execute bit
// (Windows).
Result<bool> IsOwnerExecutable(std::string_view path);
// Gives the regular file at `path` (no link followed) the execute bits that
// the umask allows; another kind of file there is an error. Nothing where
// files have no execute bit (Windows).
Error AllowExecute(std::string_view path);

// The bytes this process may still write on the file system that holds the
// folder `folder`.
Result<int64_t> FreeSpace(std::string_view folder);

// UTF-8 text and the platform's path type, both ways.
// Both go through the platform's own conversion: on Windows a narrow path
// would pass through the ANSI code page and lose characters.
std::filesystem::path NativePath(std::string_view utf8);
std::string PathText(const std::filesystem::path& path);
// The form of a path that the system's file calls take at any length: on
// Windows the long form ("\\?\C:\...") of a path too long for the plain one,
// elsewhere NativePath.
std::filesystem::path SystemPath(std::string_view utf8);

// ---- Files ----

// Large contents are copied in pieces of this size (10 MiB).
inline constexpr int64_t kPiece = 10485760;
// No single platform read or write call is given more than this (1 GiB).
inline constexpr int64_t kCallLimit = int64_t{1} << 30;

// An open file of the platform, with the path it was opened by, which its
// errors name ("read PATH: ..."). It is closed when the object goes away;
// using a handle that is not open is a fault (std::logic_error).
class File {
 public:
  using Handle = std::intptr_t;
  static constexpr Handle kNone = -1;

  File() = default;
  explicit File(Handle handle, std::string path = {}) : handle_(handle), path_(std::move(path)) {}
  File(File&& other) noexcept
      : handle_(std::exchange(other.handle_, kNone)), path_(std::move(other.path_)) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { Close(); }

  bool is_open() const { return handle_ != kNone; }
  void Close();

  // Moves the position to `offset` from the start; returns the new position.
  Result<int64_t> Seek(int64_t offset);
  // The current position.
  Result<int64_t> Tell();
  // The size of the open file.
  Result<int64_t> FileSize();
  // Whether the open file is a folder.
  Result<bool> IsFolder();

  Handle handle() const;  // the platform handle; a fault when not open
  const std::string& path() const { return path_; }

 private:
  Handle handle_ = kNone;
  std::string path_;
};

// Makes a write beyond the process's file-size limit fail with its error
// instead of ending the process, so that it is reported and cleaned up after
// like a full disk. Programs call it first thing.
void KeepRunningPastFileSizeLimit();

// Opens `path` by mode: "r" read only; "w" read-write, created or emptied;
// "a" read-write, created, every write at the end; "x" like "w" but a created
// file is executable. Any other mode gives "invalid mode".
Result<File> Open(std::string_view path, std::string_view mode);
// Read-write, a new file that must not exist yet, never created through a
// link (for temporary files in shared folders).
Result<File> CreateNew(std::string_view path);
// Read-write, an existing plain file with no other name, never opened through
// a link (to go on with such a temporary file; anything else there gives
// "open PATH: not a plain file").
Result<File> OpenExisting(std::string_view path);

// Reads `size` bytes at the current position, or the rest of the file for a
// negative size. Reading goes on until the bytes are all there or the file
// ends, so fewer bytes come back only at the end of the file. A failed read
// is reported with the platform's message.
Result<std::string> Read(File& file, int64_t size);
// The whole file at `path`, a file of at most `limit` bytes (any size for a
// negative limit). A folder, a larger file, or one whose size changes while
// it is read is an error that names the path: what comes back is the file.
Result<std::string> ReadWhole(std::string_view path, int64_t limit = -1);
// Reads up to `size` bytes at `offset` without moving the position; fewer come
// back only at the end of the file. Read failures are reported.
Result<std::string> ReadAt(File& file, int64_t offset, int64_t size);
// Reads `count` bytes at the current position into `buffer`, which a caller
// reuses from piece to piece; fewer come back only at the end of the file.
// Read failures are reported.
Result<int64_t> ReadInto(File& file, char* buffer, int64_t count);
// Writes all of `data` at the current position. On failure the value holds
// the bytes that were not written, and the error the platform's message.
Result<std::string> Write(File& file, std::string_view data);

// Copies `length` bytes from the position of `in` to the position of `out` in
// pieces of kPiece through one buffer, handing each piece to `each_piece`
// first when given. Fails with the platform's message, or "unexpected end of
// file" when `in` ends early.
Error Copy(File& in, File& out, int64_t length,
           const std::function<void(std::string_view)>& each_piece = {});

// Cuts `file` to its first `length` bytes and moves the position there.
Error Truncate(File& file, int64_t length);

// Flushes what was written to `file` down to the storage device.
Error Sync(File& file);

// Renames `from` onto `to`, replacing a file there, then flushes the folder of
// `to` so that the new name survives a power loss. `from` should have been
// flushed with Sync first.
Error Replace(std::string_view from, std::string_view to);

// Removes the file at `path`; a link there is removed itself, never followed.
// A missing file is no error.
Error RemoveFile(std::string_view path);

// Makes the file `path` hold exactly `data`, whole or not at all, through a
// locked AtomicFile (qio/atomic.h): two writers of one path must hold a lock
// (LockFile) around this.
Error WriteWhole(std::string_view path, std::string_view data);

// Opens the lock file at `path` (creating it when missing) and waits until this
// process holds the exclusive lock on it. The lock lasts until the returned
// file is closed; the platform releases it when the process ends, however it
// ends.
Result<File> LockFile(std::string_view path);
// Like LockFile without the wait: a file that is not open when another
// process (or another open file of this one) holds the lock.
Result<File> TryLockFile(std::string_view path);
// LockFile for a person: once the wait has lasted 300 ms, `waiting` is
// called (once; may be empty), and while it lasts `stop` is asked (may be
// empty): when it answers true, the wait ends with an error of kind kStopped.
Result<File> WaitForLock(std::string_view path, const std::function<void()>& waiting,
                         const std::function<bool()>& stop);

}  // namespace qio

#endif  // QIO_QIO_H_
