/*
 * Gives console, hex, path and file helpers on top of the platform functions, adding the loops,
 * size limits and error handling around single system calls. The open functions wrap a platform
 * handle in a File that owns it, and reads and writes then work through that File, moving its
 * position except in ReadAt. Most failures come back as a Result or an Error, while Abs and
 * File::handle throw. Console input shares one reader for the whole run, which has no lock of its
 * own, so threads must take turns calling InputLine.
 */
#include "qio/qio.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "qio/platform.h"

namespace qio {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr int64_t kConsoleBuffer = 4096;

// The one reader over standard input. It lives for the whole run, so bytes
// read beyond the current line wait for the next InputLine.
struct StdinReader {
  std::string buffer;
  size_t start = 0;  // first byte not yet handed out
  bool ended = false;
};

StdinReader& Stdin() {
  static StdinReader reader;
  return reader;
}

// Reads into `data` until `count` bytes are there or the file ends or fails.
int64_t ReadFull(File& file, char* data, int64_t count, Error* err) {
  int64_t total = 0;
  while (total < count) {
    int64_t n = platform::ReadSome(file, data + total, std::min(count - total, kCallLimit), err);
    // Both the end of the file and a failure stop here with the count so far, so callers must look
    // at `err` to tell them apart.
    if (n <= 0) break;
    total += n;
  }
  return total;
}

}  // namespace

std::string Error::Subject(const std::string& op, const std::string& path) {
  return op + " " + Cut(path);
}

File& File::operator=(File&& other) noexcept {
  // Without this check, assigning a File to itself would close its handle and leave it not open.
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, kNone);
    path_ = std::move(other.path_);
  }
  return *this;
}

void File::Close() {
  // The handle is set to kNone before the platform call, so a second Close, or the destructor
  // after Close, does nothing.
  if (handle_ != kNone) platform::CloseFile(std::exchange(handle_, kNone));
}

File::Handle File::handle() const {
  if (handle_ == kNone) throw std::logic_error("use of a file handle that is not open");
  return handle_;
}

Result<int64_t> File::Seek(int64_t offset) { return platform::Seek(*this, offset, false); }
// Moves by 0 relative to the current position, which yields the position without changing it.
Result<int64_t> File::Tell() { return platform::Seek(*this, 0, true); }
Result<int64_t> File::FileSize() { return platform::OpenFileSize(*this); }
Result<bool> File::IsFolder() { return platform::OpenFileIsFolder(*this); }

std::optional<std::string> InputLine(std::string_view prompt) {
  Print(prompt);
  StdinReader& in = Stdin();
  // Marks how far the buffer has been searched, so a long line arriving in many chunks is not
  // scanned from its start each time.
  size_t searched = in.start;
  size_t newline;
  // The buffer is searched before `ended` is tested, so complete lines still waiting are handed
  // out after the input has ended.
  while ((newline = in.buffer.find('\n', searched)) == std::string::npos && !in.ended) {
    searched = in.buffer.size();
    if (in.start > 0) {  // drop what earlier lines used before the buffer grows
      in.buffer.erase(0, in.start);
      // Offsets shift with the erased bytes: for "ab\ncd" with start 3 and searched 5, the buffer
      // becomes "cd", searched 2 and start 0.
      searched -= in.start;
      in.start = 0;
    }
    char chunk[kConsoleBuffer];
    int64_t n = platform::ReadStdin(chunk, kConsoleBuffer);
    if (n <= 0) {
      // The end is remembered, so no later call reads standard input again.
      in.ended = true;
    } else {
      in.buffer.append(chunk, static_cast<size_t>(n));
    }
  }
  size_t end = newline == std::string::npos ? in.buffer.size() : newline + 1;
  // A blank line does not end up here: its newline makes `end` one more than `start`, and the
  // result is an empty text.
  if (end == in.start) return std::nullopt;  // ended with nothing left
  std::string line = in.buffer.substr(in.start, end - in.start);
  in.start = end;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  // Takes off at most one "\r", and only after the "\n" is gone: "a\r\r\n" gives "a\r". A last
  // line without "\n" loses its final "\r" too.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// A blank line and the end of input look the same here, so a loop that reads until the end needs
// InputLine.
std::string Input(std::string_view prompt) { return InputLine(prompt).value_or(""); }

void KeepRunningPastFileSizeLimit() { platform::IgnoreFileSizeSignal(); }

void Print(std::string_view text) {
  // Asked once, at the first call; redirecting standard output later in the run does not change
  // the choice.
  static const bool terminal = platform::StdoutIsTerminal();
  platform::WriteStdout(terminal ? Visible(text) : std::string(text));
}

void PrintError(std::string_view text) {
  static const bool terminal = platform::StderrIsTerminal();
  platform::WriteStderr(terminal ? Visible(text) : std::string(text));
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The measuring pass uses up `args`, so the second pass needs its own copy, taken before the
  // first one runs.
  va_copy(again, args);
  int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string out;
  // A negative length means a formatting error; like a zero length, it gives the empty text.
  if (length > 0) {
    // vsnprintf also writes a closing zero byte, so the buffer has one byte more until the last
    // resize: "42" needs 3 bytes, then shrinks to 2.
    out.resize(static_cast<size_t>(length) + 1);
    std::vsnprintf(out.data(), out.size(), format, again);
    out.resize(static_cast<size_t>(length));
  }
  va_end(again);
  return out;
}

Result<std::string> Bread(std::string_view hex) {
  // Only ASCII letters change case here; any other byte is no hex digit
  // whatever its case, so it is refused either way.
  if (hex.size() % 2 != 0) return Error("not even length");
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < hex.size(); ++i) {
    char c = hex[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    size_t digit = kHexDigits.find(c);
    if (digit == std::string_view::npos) return Error("invalid character");
    // An even index sets the high half of a byte, and the odd one after it adds the low half: "4a"
    // gives 64, then 64 | 10 = 74. The cast keeps the low eight bits, so a negative char from a
    // high digit of 8 or more does no harm.
    out[i / 2] = static_cast<char>(i % 2 == 0 ? digit << 4 : out[i / 2] | digit);
  }
  return out;
}

std::string Bprint(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, because a plain char may be negative from 0x80 up and would then index outside the
  // digits. 0x9f gives 9 and 15, so "9f".
  for (unsigned char b : bytes) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 15];
  }
  return out;
}

bool Bequal(std::string_view a, std::string_view b) { return a == b; }

std::filesystem::path NativePath(std::string_view utf8) { return platform::NativePath(utf8); }

std::filesystem::path SystemPath(std::string_view utf8) { return platform::FilePath(utf8); }

std::string PathText(const std::filesystem::path& path) { return platform::PathText(path); }

std::string Abs(std::string_view path) {
  std::string abs = LexicalAbsolute(path);
  Result<File> file = Open(abs, "r");
  if (!file.ok()) throw std::runtime_error(file.err.message());
  Result<bool> folder = file.value.IsFolder();
  if (!folder.ok()) throw std::runtime_error(folder.err.message());
  // The root folder already ends in "/" and must not get a second one.
  if (folder.value && (abs.empty() || abs.back() != '/')) abs += '/';
  return abs;
}

Result<bool> IsOwnerExecutable(std::string_view path) {
  return platform::OwnerExecutable(std::string(path));
}

Error AllowExecute(std::string_view path) { return platform::AllowExecute(std::string(path)); }

int64_t Size(std::string_view path) {
  Result<int64_t> size = platform::PathSize(std::string(path));
  return size.ok() ? size.value : -1;
}

Result<int64_t> FreeSpace(std::string_view folder) {
  return platform::FreeSpace(std::string(folder));
}

namespace {

Result<File> OpenAs(std::string_view path, platform::Access access) {
  Result<File::Handle> handle = platform::OpenFile(std::string(path), access);
  if (!handle.ok()) return handle.err;
  return File(handle.value, std::string(path));
}

}  // namespace

Result<File> Open(std::string_view path, std::string_view mode) {
  using platform::Access;
  if (mode == "r") return OpenAs(path, Access::kRead);
  if (mode == "w") return OpenAs(path, Access::kWrite);
  if (mode == "a") return OpenAs(path, Access::kAppend);
  if (mode == "x") return OpenAs(path, Access::kExecutable);
  return Error("invalid mode");
}

Result<File> CreateNew(std::string_view path) { return OpenAs(path, platform::Access::kCreateNew); }
Result<File> OpenExisting(std::string_view path) {
  return OpenAs(path, platform::Access::kExisting);
}

Result<std::string> Read(File& file, int64_t size) {
  // The buffer never outgrows what the file still holds, so a hostile length
  // read from a file cannot make it large.
  Result<int64_t> total = file.FileSize();
  // When the size is unknown, its error is carried in `at`, so one test below covers both calls.
  Result<int64_t> at = total.ok() ? file.Tell() : Result<int64_t>(total.err);
  if (size < 0) {
    if (!at.ok()) return at.err;
    size = std::max<int64_t>(0, total.value - at.value);
  } else if (at.ok()) {
    // With 100 bytes in the file and the position at 90, a request for 1000 becomes 10; a position
    // past the end gives 0. A file that cannot tell its size or position keeps the size asked for.
    size = std::min(size, std::max<int64_t>(0, total.value - at.value));
  }
  std::string out(static_cast<size_t>(size), '\0');
  // A failed read is an error, never a short read: a caller would take the
  // bytes it got for the end of the file.
  Error err;
  out.resize(static_cast<size_t>(ReadFull(file, out.data(), size, &err)));
  if (!err.ok()) return err;
  return out;
}

Result<std::string> ReadWhole(std::string_view path, int64_t limit) {
  Result<File> file = Open(path, "r");
  if (!file.ok()) return file.err;
  Result<bool> folder = file.value.IsFolder();
  if (!folder.ok()) return folder.err;
  std::string subject = Error::Subject("read", std::string(path));
  if (folder.value) return Error(subject + ": it is a folder", Error::Kind::kIo);
  Result<int64_t> size = file.value.FileSize();
  if (!size.ok()) return size.err;
  // Checked before reading, so a file over the limit costs no memory for its contents.
  if (limit >= 0 && size.value > limit) {
    return Error(Format("%s: %lld bytes, more than the %lld it may hold", subject.c_str(),
                        static_cast<long long>(size.value), static_cast<long long>(limit)),
                 Error::Kind::kDamaged);
  }
  // One byte more than the size shows a file that grew meanwhile.
  Result<std::string> text = Read(file.value, size.value + 1);
  if (!text.ok()) return text.err;
  // Read measures the file again: if 100 bytes grew to 120, it returns the 101 asked for, and if
  // they shrank to 80, it returns 80. Either differs from 100.
  if (static_cast<int64_t>(text.value.size()) != size.value) {
    return Error(subject + ": it changed while it was read", Error::Kind::kIo);
  }
  return text;
}

// `buffer` must have room for `count` bytes. After an error the position may have moved, and the
// bytes already read are not counted for the caller.
Result<int64_t> ReadInto(File& file, char* buffer, int64_t count) {
  Error err;
  int64_t got = ReadFull(file, buffer, count, &err);
  if (!err.ok()) return err;
  return got;
}

Result<std::string> ReadAt(File& file, int64_t offset, int64_t size) {
  // A negative size gives an empty buffer and skips the loop, so the result is the empty text.
  std::string out(static_cast<size_t>(std::max<int64_t>(size, 0)), '\0');
  int64_t total = 0;
  while (total < size) {
    Error err;
    int64_t n = platform::ReadSomeAt(file, offset + total, out.data() + total,
                                     std::min(size - total, kCallLimit), &err);
    if (n < 0) return err;
    if (n == 0) break;
    total += n;
  }
  out.resize(static_cast<size_t>(total));
  return out;
}

Result<std::string> Write(File& file, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    int64_t count = std::min<int64_t>(static_cast<int64_t>(data.size() - done), kCallLimit);
    Error err;
    int64_t n = platform::WriteSome(file, data.data() + done, count, &err);
    // A write of zero bytes counts as a failure, since repeating it could loop forever; it may
    // come without an error, so one is made up below.
    if (n <= 0) {
      Result<std::string> failed(err.ok() ? Error("write: no progress") : err);
      // The result carries a value beside its error: if "abcdef" stopped after four bytes, it is
      // "ef".
      failed.value = std::string(data.substr(done));
      return failed;
    }
    done += static_cast<size_t>(n);
  }
  return std::string();
}

Error Copy(File& in, File& out, int64_t length,
           const std::function<void(std::string_view)>& each_piece) {
  int64_t left = length;
  // Where nobody needs to see the bytes, the operating system copies them
  // without bringing them into this process, piece by piece.
  while (!each_piece && left > 0) {
    Error err;
    int64_t n = platform::CopySome(in, out, std::min(left, kPiece), &err);
    // This can also come after some pieces were copied; `left` then holds only the remainder,
    // which the loop below finishes.
    if (n == platform::kNoKernelCopy) break;
    if (n < 0) return err;
    if (n == 0) return Error("unexpected end of file");
    left -= n;
  }
  // Sized by what is left: empty when the system copied everything, and at most kPiece, so 25 MiB
  // goes through 10 MiB of buffer as 10, 10 and 5.
  std::string buffer(static_cast<size_t>(std::clamp<int64_t>(left, 0, kPiece)), '\0');
  while (left > 0) {
    int64_t want = std::min(left, kPiece);
    Error err;
    int64_t got = ReadFull(in, buffer.data(), want, &err);
    // An incomplete piece is neither handed to `each_piece` nor written, though earlier pieces
    // stay in `out`.
    if (got < want) return err.ok() ? Error("unexpected end of file") : err;
    std::string_view piece(buffer.data(), static_cast<size_t>(want));
    // The view is valid only during this call, as the next piece overwrites the buffer. The
    // callback sees a piece even if writing it then fails.
    if (each_piece) each_piece(piece);
    Result<std::string> written = Write(out, piece);
    if (!written.ok()) return written.err;
    left -= want;
  }
  return Error();
}

Error Truncate(File& file, int64_t length) {
  Error cut = platform::Resize(file, length);
  if (!cut.ok()) return cut;
  // Without the seek, a position of 100 would stay there after a cut to 40, and the next write
  // would start beyond the new end.
  return file.Seek(length).err;
}

Error Sync(File& file) { return platform::SyncFile(file); }

Error Replace(std::string_view from, std::string_view to) {
  return platform::RenameReplace(std::string(from), std::string(to));
}

Error RemoveFile(std::string_view path) { return platform::RemoveFile(std::string(path)); }

Result<File> LockFile(std::string_view path) {
  Result<File::Handle> handle = platform::OpenFile(std::string(path), platform::Access::kLock);
  if (!handle.ok()) return handle.err;
  // The File owns the handle before the lock is tried, so a failure closes it on return; on
  // success the handle moves out with the lock.
  File file(handle.value, std::string(path));
  Error locked = platform::LockWhole(file);
  if (!locked.ok()) return locked;
  return file;
}

Result<File> TryLockFile(std::string_view path) {
  Result<File::Handle> handle = platform::OpenFile(std::string(path), platform::Access::kLock);
  if (!handle.ok()) return handle.err;
  File file(handle.value, std::string(path));
  Result<bool> locked = platform::TryLockWhole(file);
  if (!locked.ok()) return locked.err;
  // A lock held elsewhere is no error, so callers must test is_open as well as ok.
  if (!locked.value) return File();
  return file;
}

Result<File> WaitForLock(std::string_view path, const std::function<void()>& waiting,
                         const std::function<bool()>& stop) {
  using Clock = std::chrono::steady_clock;
  // Asked this often: a stop is seen soon, and a free lock taken soon.
  constexpr auto kPoll = std::chrono::milliseconds(20);
  constexpr auto kTell = std::chrono::milliseconds(300);
  // A steady clock keeps the 300 ms right when the system time is changed.
  Clock::time_point start = Clock::now();
  bool told = false;
  for (;;) {
    Result<File> lock = TryLockFile(path);
    // Both a real failure and a lock gained end the wait; only a lock held elsewhere goes on.
    if (!lock.ok() || lock.value.is_open()) return lock;
    // Asked after the attempt, so a free lock is taken even when a stop is already wanted.
    if (stop && stop()) return Error("stopped", Error::Kind::kStopped);
    if (!told && Clock::now() - start >= kTell) {
      if (waiting) waiting();
      told = true;
    }
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace qio
