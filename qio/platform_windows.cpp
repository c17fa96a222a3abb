// The Windows side of qio's operating-system layer. Paths and console text are
// UTF-8 inside the program and UTF-16 at the Windows API.
#include <windows.h>

// These need windows.h before them.
#include <sddl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "qio/platform.h"

namespace qio::platform {
namespace {

std::wstring Wide(std::string_view utf8) { return Utf16(utf8); }

std::string Narrow(const wchar_t* text, int length) {
  return length <= 0 ? std::string() : Utf8(std::wstring_view(text, static_cast<size_t>(length)));
}

// The portable condition of the Windows error codes that files and folders
// give, so that their messages read as on every other platform.
int ErrnoOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_CANNOT_MAKE: return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA: return EPIPE;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER: return EINVAL;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    default: return 0;
  }
}

// The system's own text, for codes without a portable condition.
std::string SystemText(DWORD code) {
  wchar_t* text = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = Narrow(text, static_cast<int>(length));
  LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  if (message.empty()) message = "error " + std::to_string(code);
  return message;
}

std::string CodeMessage(DWORD code) {
  int portable = ErrnoOf(code);
  return portable != 0 ? std::generic_category().message(portable) : SystemText(code);
}

Error LastError(const char* op, const std::string& path = "") {
  DWORD code = GetLastError();
  std::string message = CodeMessage(code);
  Error::Kind kind = Error::KindOf(std::error_code(ErrnoOf(code), std::generic_category()));
  return Error(
      path.empty() ? std::string(op) + ": " + message : Error::Subject(op, path) + ": " + message,
      kind);
}

// The SID of the user this process runs as, in its "S-1-5-..." form.
std::wstring CurrentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"";
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  std::wstring sid;
  wchar_t* text = nullptr;
  if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
      ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    sid = text;
    LocalFree(text);
  }
  CloseHandle(token);
  return sid;
}

// The absolute form of `path` that Windows takes at any length: "\\?\C:\..."
// or "\\?\UNC\server\share\...". Empty when it cannot be told.
std::wstring LongForm(const std::string& path) {
  std::wstring wide = Wide(path);
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  if (wide.starts_with(L"\\\\?\\")) return wide;
  DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (size == 0) return L"";
  std::wstring full(size, L'\0');
  DWORD length = GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return L"";
  full.resize(length);
  if (full.starts_with(L"\\\\.\\") || full.starts_with(L"\\\\?\\")) return full;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

HANDLE H(File::Handle handle) { return reinterpret_cast<HANDLE>(handle); }

bool IsConsole(HANDLE handle, DWORD* mode) { return GetConsoleMode(handle, mode) != 0; }

// A console takes UTF-16, so that every character shows as itself.
void WriteToConsole(HANDLE console, std::string_view text) {
  std::wstring wide = Wide(text);
  DWORD written = 0;
  WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
}

}  // namespace

Result<File::Handle> OpenFile(const std::string& path, Access access) {
  DWORD rights = GENERIC_READ;
  DWORD disposition = OPEN_EXISTING;
  DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS;
  switch (access) {
    case Access::kRead: break;
    case Access::kWrite:
    case Access::kExecutable:  // Windows has no executable bit
      rights |= GENERIC_WRITE;
      disposition = CREATE_ALWAYS;
      break;
    case Access::kAppend:  // append data only: every write lands at the end
      rights |= FILE_APPEND_DATA;
      disposition = OPEN_ALWAYS;
      break;
    case Access::kCreateNew:  // fails on any existing entry, a link included
    case Access::kCreatePrivate:
      rights |= GENERIC_WRITE;
      disposition = CREATE_NEW;
      flags |= FILE_FLAG_OPEN_REPARSE_POINT;
      break;
    case Access::kExisting:  // checked below: a plain file, not a link, one name
      rights |= GENERIC_WRITE;
      flags |= FILE_FLAG_OPEN_REPARSE_POINT;
      break;
    case Access::kLock:
      rights |= GENERIC_WRITE;
      disposition = OPEN_ALWAYS;
      flags |= FILE_FLAG_OPEN_REPARSE_POINT;
      break;
  }
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  if (access == Access::kCreatePrivate) {
    std::wstring sddl = OwnerOnlySddl();
    // A secret is never written with the folder's permissions instead.
    if (sddl.empty() ||
        !ConvertStringSecurityDescriptorToSecurityDescriptorW(
            sddl.c_str(), SDDL_REVISION_1, &attributes.lpSecurityDescriptor, nullptr)) {
      return LastError("protect", path);
    }
  }
  // Backup semantics let a folder be opened, so that it can be asked whether it is one.
  HANDLE handle = CreateFileW(SystemPath(path).c_str(), rights,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &attributes,
                              disposition, flags, nullptr);
  Error opened = handle == INVALID_HANDLE_VALUE ? LastError("open", path) : Error();
  if (attributes.lpSecurityDescriptor != nullptr) LocalFree(attributes.lpSecurityDescriptor);
  if (!opened.ok()) return opened;
  if (access == Access::kExisting) {
    BY_HANDLE_FILE_INFORMATION info;
    DWORD odd = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
    bool plain = GetFileInformationByHandle(handle, &info) && (info.dwFileAttributes & odd) == 0 &&
                 info.nNumberOfLinks == 1 && GetFileType(handle) == FILE_TYPE_DISK;
    if (!plain) {
      CloseHandle(handle);
      return Error(Error::Subject("open", path) + ": not a plain file");
    }
  }
  return reinterpret_cast<File::Handle>(handle);
}

void CloseFile(File::Handle handle) { CloseHandle(H(handle)); }

int64_t ReadSome(const File& file, char* buffer, int64_t count, Error* err) {
  DWORD n = 0;
  if (!ReadFile(H(file.handle()), buffer, static_cast<DWORD>(count), &n, nullptr)) {
    if (GetLastError() == ERROR_BROKEN_PIPE || GetLastError() == ERROR_HANDLE_EOF) return 0;
    *err = LastError("read", file.path());
    return -1;
  }
  return n;
}

int64_t WriteSome(const File& file, const char* data, int64_t count, Error* err) {
  DWORD n = 0;
  if (!WriteFile(H(file.handle()), data, static_cast<DWORD>(count), &n, nullptr)) {
    *err = LastError("write", file.path());
    return -1;
  }
  return n;
}

// Reading with an offset moves the position of a synchronous handle, so it is
// put back afterwards.
int64_t ReadSomeAt(const File& file, int64_t offset, char* buffer, int64_t count, Error* err) {
  LARGE_INTEGER zero = {};
  LARGE_INTEGER position;
  if (!SetFilePointerEx(H(file.handle()), zero, &position, FILE_CURRENT)) {
    *err = LastError("seek", file.path());
    return -1;
  }
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  BOOL read = ReadFile(H(file.handle()), buffer, static_cast<DWORD>(count), &n, &at);
  DWORD code = read ? 0 : GetLastError();
  SetFilePointerEx(H(file.handle()), position, nullptr, FILE_BEGIN);
  if (!read) {
    if (code == ERROR_HANDLE_EOF) return 0;
    SetLastError(code);
    *err = LastError("read", file.path());
    return -1;
  }
  return n;
}

// Windows copies whole files only; a range goes through the caller's buffer.
int64_t CopySome(const File&, const File&, int64_t, Error*) { return kNoKernelCopy; }

Result<int64_t> Seek(const File& file, int64_t offset, bool from_current) {
  LARGE_INTEGER distance;
  distance.QuadPart = offset;
  LARGE_INTEGER at;
  if (!SetFilePointerEx(H(file.handle()), distance, &at,
                        from_current ? FILE_CURRENT : FILE_BEGIN)) {
    return LastError("seek", file.path());
  }
  return int64_t{at.QuadPart};
}

Result<int64_t> OpenFileSize(const File& file) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(H(file.handle()), &size)) return LastError("stat", file.path());
  return int64_t{size.QuadPart};
}

Result<bool> OpenFileIsFolder(const File& file) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(H(file.handle()), &info)) return LastError("stat", file.path());
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

Error Resize(const File& file, int64_t length) {
  LARGE_INTEGER at;
  at.QuadPart = length;
  if (!SetFilePointerEx(H(file.handle()), at, nullptr, FILE_BEGIN) ||
      !SetEndOfFile(H(file.handle()))) {
    return LastError("truncate", file.path());
  }
  return Error();
}

Error SyncFile(const File& file) {
  if (!FlushFileBuffers(H(file.handle()))) return LastError("sync", file.path());
  return Error();
}

// Write-through makes the rename itself durable; Windows has no folder flush.
Error RenameReplace(const std::string& from, const std::string& to) {
  if (!MoveFileExW(SystemPath(from).c_str(), SystemPath(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return LastError("rename", to);
  }
  return Error();
}

Error RenameNew(const std::string& from, const std::string& to) {
  if (!MoveFileExW(SystemPath(from).c_str(), SystemPath(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
    return LastError("rename", to);
  }
  return Error();
}

Error MoveFolder(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING an existing target is refused.
  if (!MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
    std::error_code code(static_cast<int>(GetLastError()), std::system_category());
    return Error::FromCode(code, "move to", to);
  }
  return Error();
}

// A protected access list ("P": nothing inherited from the folder) with one
// entry that allows the current user everything: the counterpart of 0600.
std::wstring OwnerOnlySddl() {
  std::wstring sid = CurrentUserSid();
  return sid.empty() ? L"" : L"D:P(A;;FA;;;" + sid + L")";
}

namespace {

// A long-form path as a person reads it: "C:/dir/file", "//server/share/...".
std::string Shown(const std::wstring& path) {
  std::wstring text = path;
  if (text.starts_with(L"\\\\?\\UNC\\")) {
    text = L"\\\\" + text.substr(8);
  } else if (text.starts_with(L"\\\\?\\")) {
    text = text.substr(4);
  }
  for (wchar_t& c : text) {
    if (c == L'\\') c = L'/';
  }
  return Utf8(text);
}

Error LastRemoveError(const std::wstring& path) {
  DWORD code = GetLastError();
  std::string text = Shown(path);
  SetLastError(code);
  return LastError("remove", text);
}

bool Gone(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// Removes the entry `path` that is no folder to go into: a file (read-only
// ones too), or a link, junction or other reparse point itself, through a
// handle to the entry itself. A link that the system opens only as its
// target (Unix links under some Windows layers) is refused: deleting
// through that handle would delete the target.
// Errors name `shown`, the path as the caller gave it, when there is one.
Error RemoveEntry(const std::wstring& path, const std::string& shown = {}) {
  std::string named = shown.empty() ? Shown(path) : shown;
  HANDLE handle =
      CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return Gone(GetLastError()) ? Error() : LastError("remove", named);
  }
  FILE_BASIC_INFO basic = {};
  bool known = GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) != 0;
  DWORD by_path = GetFileAttributesW(path.c_str());
  bool opened_link = known && (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  bool is_link =
      by_path != INVALID_FILE_ATTRIBUTES && (by_path & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (!known || (is_link && !opened_link)) {
    CloseHandle(handle);
    return Error("remove " + named +
                 ": a link that this system opens only as what it points to; remove the link "
                 "itself by hand");
  }
  // A folder goes only once emptied, by RemoveTree.
  if (!opened_link && (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(handle);
    SetLastError(ERROR_ACCESS_DENIED);
    return LastError("remove", named);
  }
  if ((basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    basic.FileAttributes &= ~DWORD{FILE_ATTRIBUTE_READONLY};
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic);
  }
  FILE_DISPOSITION_INFO dispose = {TRUE};
  BOOL removed = SetFileInformationByHandle(handle, FileDispositionInfo, &dispose, sizeof dispose);
  Error err = removed || Gone(GetLastError()) ? Error() : LastError("remove", named);
  CloseHandle(handle);
  return err;
}

// One folder of the tree being removed: its long path, a handle that keeps it
// from being renamed or replaced while it is emptied, and its subfolders
// still to be emptied and removed.
struct Level {
  std::wstring path;
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::vector<std::wstring> pending;
};

// Opens the folder `path` itself, refusing a reparse point, without letting
// anyone delete or rename it while the handle is open.
HANDLE HoldFolder(const std::wstring& path) {
  HANDLE handle = CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return handle;
  BY_HANDLE_FILE_INFORMATION info;
  DWORD attributes = GetFileInformationByHandle(handle, &info) ? info.dwFileAttributes : 0;
  // Some Windows layers open a Unix link as its target whatever the flags,
  // yet show it as a reparse point by its path.
  DWORD by_path = GetFileAttributesW(path.c_str());
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || by_path == INVALID_FILE_ATTRIBUTES ||
      (by_path & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    CloseHandle(handle);
    SetLastError(ERROR_DIRECTORY);
    return INVALID_HANDLE_VALUE;
  }
  return handle;
}

// Removes everything in the held folder `level` but its subfolders, which
// go to its pending list.
Error ClearFolder(Level& level) {
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileExW((level.path + L"\\*").c_str(), FindExInfoBasic, &found,
                                 FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return Error();
    return LastError("list", Shown(level.path));
  }
  std::vector<std::pair<std::wstring, DWORD>> entries;
  do {
    std::wstring name = found.cFileName;
    if (name != L"." && name != L"..")
      entries.emplace_back(std::move(name), found.dwFileAttributes);
  } while (FindNextFileW(find, &found));
  FindClose(find);
  for (auto& [name, attributes] : entries) {
    bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                  (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    if (folder) {
      level.pending.push_back(std::move(name));
      continue;
    }
    Error err = RemoveEntry(level.path + L"\\" + name);
    if (!err.ok()) return err;
  }
  return Error();
}

// Closes the handles of every level still held.
struct Levels {
  std::vector<Level> list;
  ~Levels() {
    for (Level& level : list) {
      if (level.handle != INVALID_HANDLE_VALUE) CloseHandle(level.handle);
    }
  }
};

Error PushLevel(Levels& levels, std::wstring path) {
  HANDLE handle = HoldFolder(path);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (Gone(code)) return Error();
    // No folder any more: whatever is there now goes itself.
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (code == ERROR_DIRECTORY && attributes != INVALID_FILE_ATTRIBUTES) return RemoveEntry(path);
    SetLastError(code);
    return LastError("open", Shown(path));
  }
  levels.list.push_back({std::move(path), handle, {}});
  return ClearFolder(levels.list.back());
}

}  // namespace

Error RemoveFile(const std::string& path) {
  std::wstring entry = LongForm(path);
  if (entry.empty()) return LastError("remove", path);
  return RemoveEntry(entry, path);
}

Error RemoveTree(const std::string& path) {
  std::wstring root = LongForm(path);
  if (root.empty()) return LastError("remove", path);
  DWORD attributes = GetFileAttributesW(root.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return Gone(GetLastError()) ? Error() : LastError("remove", path);
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return RemoveEntry(root, path);
  }
  // Each folder is held open while it is emptied, so that it cannot become
  // a junction to somewhere else meanwhile; Windows has no small limit on
  // open handles.
  Levels levels;
  Error err = PushLevel(levels, root);
  while (err.ok() && !levels.list.empty()) {
    Level& top = levels.list.back();
    if (!top.pending.empty()) {
      std::wstring child = top.path + L"\\" + top.pending.back();
      top.pending.pop_back();
      err = PushLevel(levels, std::move(child));
      continue;
    }
    CloseHandle(top.handle);
    top.handle = INVALID_HANDLE_VALUE;
    std::wstring done = std::move(top.path);
    levels.list.pop_back();
    if (!RemoveDirectoryW(done.c_str()) && !Gone(GetLastError())) err = LastRemoveError(done);
  }
  return err;
}

bool IsFolderAt(const std::string& path) {
  DWORD attributes = GetFileAttributesW(SystemPath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

Result<bool> ExistsAt(const std::string& path) {
  if (GetFileAttributesW(SystemPath(path).c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  if (Gone(GetLastError())) return false;
  return LastError("stat", path);
}

Error MakeFolderAt(const std::string& path) {
  if (!CreateDirectoryW(SystemPath(path).c_str(), nullptr)) return LastError("mkdir", path);
  return Error();
}

Result<std::vector<FolderEntry>> ListEntries(const std::string& path) {
  std::vector<FolderEntry> entries;
  std::wstring folder = SystemPath(path);
  if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileExW((folder + L"*").c_str(), FindExInfoBasic, &found,
                                 FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return entries;
    return LastError("list", path);
  }
  do {
    std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    DWORD attributes = found.dwFileAttributes;
    FolderEntry::Kind kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? FolderEntry::Kind::kOther
                             : (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0   ? FolderEntry::Kind::kFolder
                                                                              : FolderEntry::Kind::kFile;
    entries.push_back({Utf8(name), kind});
  } while (FindNextFileW(find, &found));
  FindClose(find);
  return entries;
}

std::string NameOnDisk(const std::string& path) {
  std::wstring wide = LongForm(path);
  WIN32_FIND_DATAW found;
  HANDLE find = wide.empty() ? INVALID_HANDLE_VALUE
                             : FindFirstFileExW(wide.c_str(), FindExInfoBasic, &found,
                                                FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return "";
  FindClose(find);
  return Utf8(found.cFileName);
}

std::string UpperCase(std::string_view utf8) {
  std::wstring wide = Wide(utf8);
  int length = static_cast<int>(wide.size());
  if (length == 0) return std::string(utf8);
  // The invariant upper case is the one NTFS compares names by; it maps each
  // UTF-16 unit to one, so the length stays.
  std::wstring upper(wide.size(), L'\0');
  if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(), length, upper.data(),
                    length, nullptr, nullptr, 0) != length) {
    return std::string(utf8);
  }
  // NTFS upper-cases unit by unit: a character beyond U+FFFF stays.
  for (size_t i = 0; i < wide.size(); ++i) {
    if (wide[i] >= 0xd800 && wide[i] <= 0xdfff) upper[i] = wide[i];
  }
  return Utf8(upper);
}

Error LockWhole(const File& file) {
  OVERLAPPED whole = {};
  if (!LockFileEx(H(file.handle()), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
    return LastError("lock", file.path());
  }
  return Error();
}

Result<bool> TryLockWhole(const File& file) {
  OVERLAPPED whole = {};
  DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY;
  if (LockFileEx(H(file.handle()), flags, 0, MAXDWORD, MAXDWORD, &whole)) return true;
  if (GetLastError() == ERROR_LOCK_VIOLATION) return false;
  return LastError("lock", file.path());
}

Result<int64_t> PathSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(SystemPath(path).c_str(), GetFileExInfoStandard, &data)) {
    return LastError("stat", path);
  }
  return static_cast<int64_t>((uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow);
}

Result<int64_t> FreeSpace(const std::string& folder) {
  // The bytes free to this user, under any quota of the volume.
  ULARGE_INTEGER available;
  if (!GetDiskFreeSpaceExW(Wide(folder).c_str(), &available, nullptr, nullptr)) {
    return LastError("free space", folder);
  }
  return static_cast<int64_t>(std::min<uint64_t>(available.QuadPart, INT64_MAX));
}

// Windows has no execute bit: a program is known by its name.
Result<bool> OwnerExecutable(const std::string& path) {
  (void)path;
  return false;
}

Error AllowExecute(const std::string& path) {
  (void)path;
  return Error();
}

// Windows has no file-size signal.
void IgnoreFileSizeSignal() {}

int64_t ReadStdin(char* buffer, int64_t count) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode;
  if (!IsConsole(in, &mode)) {
    DWORD n = 0;
    if (!ReadFile(in, buffer, static_cast<DWORD>(count), &n, nullptr)) {
      return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    }
    return n;
  }
  // A console gives UTF-16; a UTF-8 character takes at most three bytes per
  // UTF-16 unit, so a third of the buffer in units always fits.
  wchar_t wide[1024];
  DWORD units = 0;
  DWORD want = static_cast<DWORD>(count / 3 < 1024 ? count / 3 : 1024);
  if (want == 0 || !ReadConsoleW(in, wide, want, &units, nullptr)) return -1;
  // Ctrl+Z at the start of a line ends console input.
  if (units > 0 && wide[0] == 0x1A) return 0;
  std::string text = Narrow(wide, static_cast<int>(units));
  memcpy(buffer, text.data(), text.size());
  return static_cast<int64_t>(text.size());
}

namespace {

// A console gets the text through the console API, which shows UTF-8 whatever
// the code page; a pipe or a file gets the bytes as they are.
void WriteStandard(DWORD which, std::string_view text) {
  HANDLE out = GetStdHandle(which);
  DWORD mode;
  if (IsConsole(out, &mode)) {
    WriteToConsole(out, text);
    return;
  }
  while (!text.empty()) {
    DWORD n = 0;
    if (!WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) || n == 0) {
      return;
    }
    text.remove_prefix(n);
  }
}

}  // namespace

void WriteStdout(std::string_view text) { WriteStandard(STD_OUTPUT_HANDLE, text); }

bool StdoutIsTerminal() {
  DWORD mode;
  return IsConsole(GetStdHandle(STD_OUTPUT_HANDLE), &mode);
}

bool StderrIsTerminal() {
  DWORD mode;
  return IsConsole(GetStdHandle(STD_ERROR_HANDLE), &mode);
}

void WriteStderr(std::string_view text) { WriteStandard(STD_ERROR_HANDLE, text); }

int StderrWidth() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

std::filesystem::path NativePath(std::string_view utf8) {
  return std::filesystem::path(Wide(utf8));
}

// Paths past the plain form's limit (MAX_PATH, less room for a file name in
// a new folder) take the long form; shorter ones stay as they are, so that
// the names Windows keeps for devices keep their meaning.
std::wstring SystemPath(std::string_view utf8) {
  std::wstring wide = Wide(utf8);
  if (wide.size() < 200 && GetCurrentDirectoryW(0, nullptr) + wide.size() < 240) return wide;
  std::wstring full = LongForm(std::string(utf8));
  return full.empty() ? wide : full;
}

std::filesystem::path FilePath(std::string_view utf8) { return SystemPath(utf8); }

std::string PathText(const std::filesystem::path& path) {
  std::wstring wide = path.generic_wstring();
  return Narrow(wide.data(), static_cast<int>(wide.size()));
}

}  // namespace qio::platform

namespace qio {

bool OnWindows() { return true; }

std::wstring Utf16(std::string_view utf8) {
  if (utf8.empty()) return std::wstring();
  int length = static_cast<int>(utf8.size());
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, out.data(), n);
  return out;
}

std::string Utf8(std::wstring_view utf16) {
  if (utf16.empty()) return std::string();
  int length = static_cast<int>(utf16.size());
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, utf16.data(), length, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace qio

namespace qio {

// Codes of the system category are Windows error codes here; libraries that
// report through errno give generic ones.
std::string Error::CodeText(const std::error_code& code) {
  if (code.category() == std::system_category()) {
    return platform::CodeMessage(static_cast<DWORD>(code.value()));
  }
  std::error_condition condition = code.default_error_condition();
  if (condition.category() == std::generic_category()) return condition.message();
  return code.message();
}

}  // namespace qio
