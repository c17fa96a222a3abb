/*
 * Gives the helpers of testutil.h their Windows form, both on Windows itself and under Wine. To
 * run a program, its arguments are quoted into one command line, its standard streams become
 * inheritable handles, and Start launches it. RunProgram then waits for the end and reads the
 * streams back from files, while Background only keeps a handle. The two owner-only checks get a
 * security descriptor in different ways and share one judgement on it. Wine's own functions are
 * looked up at run time, and a null result leads to a fallback or an exception.
 */
#include <windows.h>

// These need windows.h before them.
#include <aclapi.h>
#include <psapi.h>
#include <sddl.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <thread>

#include "qio/text.h"
#include "testutil/testutil.h"

namespace testutil {
namespace {

std::wstring Wide(const std::string& utf8) { return qio::Utf16(utf8); }

// One argument as the command line splitter reads it back: quoted, with
// backslashes doubled only before a quote.
std::wstring Quote(const std::wstring& arg) {
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Before a quote, n backslashes become 2n+1, the last one escaping the quote; before other
    // characters they stay as they are. So a\"b is written as "a\\\"b", and C:\x keeps its single
    // backslash.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

std::wstring CommandLine(const std::vector<std::string>& argv) {
  std::wstring line;
  // Quoting every argument keeps an empty one as "". It also means the line is no longer empty
  // after the first argument, so the test for the separator holds.
  for (const std::string& arg : argv) line += (line.empty() ? L"" : L" ") + Quote(Wide(arg));
  return line;
}

HANDLE Inheritable(const std::filesystem::path& path, DWORD access, DWORD disposition) {
  // TRUE makes the handle inheritable, without which the started program could not use it as a
  // standard stream. The caller owns the handle and has to close it.
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  // Sharing for reading and writing lets the file be opened again while the program still holds
  // it, as a check of its standard error during the run needs.
  HANDLE handle = CreateFileW(path.wstring().c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &inherit, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path.string());
  return handle;
}

// Under Wine, with other test programs busy beside it, a start has been seen
// to fail once for no lasting reason, so a start is tried a few times.
// Returns the system's error code, or 0 once the process runs.
DWORD Start(std::wstring line, const wchar_t* folder, STARTUPINFOW& startup,
            PROCESS_INFORMATION& info) {
  DWORD error = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // CreateProcessW may write into the command line it is given, which is why `line` is taken by
    // value and passed as a mutable buffer. With no separate program name, the program is the
    // first quoted part of the line. Five attempts have four pauses between them, 800 ms in all.
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, folder, &startup,
                       &info)) {
      return 0;
    }
    error = GetLastError();
  }
  return error;
}

std::runtime_error CannotStart(const std::string& program, DWORD error) {
  return std::runtime_error("cannot start " + program + " (Windows error " + std::to_string(error) +
                            ")");
}

}  // namespace

TempDir::TempDir(const std::filesystem::path& under) {
  std::mt19937_64 random(std::random_device{}() ^ GetCurrentProcessId() ^ GetTickCount64());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path path = under / ("devtest-" + std::to_string(random() % 1000000000));
    // Creating fails when the name exists, so success proves that the folder is new and belongs to
    // this object. A failure of whatever kind leads to another random name, up to 100 times.
    if (CreateDirectoryW(path.wstring().c_str(), nullptr)) {
      path_ = path.generic_wstring();
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder");
}

void MakeDeepTree(const std::filesystem::path& root, int depth) {
  std::wstring path = L"\\\\?\\" + std::filesystem::absolute(root).wstring();
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  for (int i = 0; i < depth; ++i) {
    path += L"\\d";
    if (!std::filesystem::create_directory(path)) {
      throw std::runtime_error("cannot make a deep tree in " + root.string());
    }
  }
  std::filesystem::create_directory(path + L"\\f");
}

OpenFileLimit::OpenFileLimit(uint64_t) {}
OpenFileLimit::~OpenFileLimit() = default;

std::filesystem::path MemoryFolder() {
  // Under Wine, the host's /dev/shm by its Windows name.
  using DosName = wchar_t* (*)(const char*);
  auto dos_name = reinterpret_cast<DosName>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_dos_file_name")));
  // Without Wine the lookup gives null and the temporary folder is used instead.
  wchar_t* name = dos_name != nullptr ? dos_name("/dev/shm") : nullptr;
  if (name == nullptr) return std::filesystem::temp_directory_path();
  std::filesystem::path folder = name;
  // Wine allocates the name on the process heap, so it is freed there, after `folder` has copied
  // it.
  HeapFree(GetProcessHeap(), 0, name);
  std::error_code error;
  return std::filesystem::is_directory(folder, error) ? folder
                                                      : std::filesystem::temp_directory_path();
}

namespace {

// Whether `descriptor` holds an access list that inherits nothing and has one
// entry, which allows the user this process runs as.
bool OwnerOnlyDescriptor(PSECURITY_DESCRIPTOR descriptor) {
  BOOL present = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  void* ace = nullptr;
  // The order matters: `acl` is tested for null before its count is read, and GetAce fills `ace`
  // before its type is read. A null access list would let everybody in, so it is refused like a
  // missing one.
  if (!GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted) || !present ||
      acl == nullptr || !GetSecurityDescriptorControl(descriptor, &control, &revision) ||
      (control & SE_DACL_PROTECTED) == 0 || acl->AceCount != 1 || !GetAce(acl, 0, &ace) ||
      static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) {
    return false;
  }
  HANDLE token = nullptr;
  DWORD size = 0;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  // This call has no buffer and only reports the size needed; the next one fills `user`.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string user(size, '\0');
  // SidStart is the first part of the SID stored inside the entry, so its address is that of the
  // whole SID. The SID it is compared with lies in `user`, which must outlive the comparison.
  bool owner_only = size > 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size) &&
                    EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart,
                             reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
  CloseHandle(token);
  return owner_only;
}

}  // namespace

bool OwnerOnly(const std::filesystem::path& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  bool owner_only = OwnerOnlyDescriptor(descriptor);
  LocalFree(descriptor);
  return owner_only;
}

bool OwnerOnlySddl(const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return false;
  }
  bool owner_only = OwnerOnlyDescriptor(descriptor);
  LocalFree(descriptor);
  return owner_only;
}

bool KeepsAccessLists(const std::filesystem::path& folder) {
  // An access list that no folder passes on: this one allows nobody.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P", SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    return false;
  }
  std::filesystem::path probe = folder / "access-list-probe";
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  // CREATE_NEW fails when the probe exists already, and the answer is then false.
  HANDLE handle = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  LocalFree(descriptor);
  if (handle == INVALID_HANDLE_VALUE) return false;
  CloseHandle(handle);
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR kept = nullptr;
  // An empty list that comes back empty was kept; a made-up one has entries. `acl` points into
  // `kept`, so `kept` is freed only after the count has been read.
  bool keeps = GetNamedSecurityInfoW(probe.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                     nullptr, nullptr, &acl, nullptr, &kept) == ERROR_SUCCESS &&
               acl != nullptr && acl->AceCount == 0;
  LocalFree(kept);
  DeleteFileW(probe.c_str());
  return keeps;
}

void SetEnv(const std::string& name, const std::string& value) {
  // An empty `value` removes the variable here, while setenv on POSIX would keep it with an empty
  // value.
  _putenv_s(name.c_str(), value.c_str());
}

// An empty value removes the variable.
void UnsetEnv(const std::string& name) { _putenv_s(name.c_str(), ""); }

// Links to programs need rights that a Windows user seldom has. The copy keeps
// the program's extension, by which Windows finds `at` when it is run.
std::filesystem::path PlaceProgram(const std::filesystem::path& program,
                                   const std::filesystem::path& at) {
  std::filesystem::path copy = at;
  // For example, `at` "tool" with program "x.exe" gives "tool.exe", so callers must use the path
  // returned, not `at`.
  if (!copy.has_extension()) copy += program.extension();
  std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
  return copy;
}

// Wine gives its own function for the host path of a Windows path.
std::string HostPath(const std::filesystem::path& path) {
  using UnixName = char* (*)(const wchar_t*);
  auto unix_name = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
  if (unix_name == nullptr) throw std::runtime_error("host programs need Wine");
  // The path is made absolute first, since the host program need not share this process's idea of
  // the current folder.
  char* name = unix_name(std::filesystem::absolute(path).wstring().c_str());
  if (name == nullptr) throw std::runtime_error("no host path for " + path.string());
  std::string out = name;
  HeapFree(GetProcessHeap(), 0, name);
  return out;
}

// Wine starts a host program for a path that is no Windows program, but gives
// no handle that could be waited for: the program must stop on its own.
Background::Background(const std::vector<std::string>& argv) {
  // A bare name is taken from the host's program folder.
  std::string program = argv[0].find('/') == std::string::npos ? "/usr/bin/" + argv[0] : argv[0];
  using DosName = wchar_t* (*)(const char*);
  auto dos_name = reinterpret_cast<DosName>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_dos_file_name")));
  wchar_t* name = dos_name != nullptr ? dos_name(program.c_str()) : nullptr;
  if (name == nullptr) throw std::runtime_error("host programs need Wine");
  std::wstring line = Quote(name);
  HeapFree(GetProcessHeap(), 0, name);
  for (size_t i = 1; i < argv.size(); ++i) line += L" " + Quote(Wide(argv[i]));
  // Its standard streams go nowhere: a program that outlived a crashed test
  // must not hold the output pipe of whoever runs the tests.
  HANDLE nowhere = Inheritable("NUL", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = startup.hStdOutput = startup.hStdError = nowhere;
  PROCESS_INFORMATION info = {};
  DWORD error = Start(line, nullptr, startup, info);
  CloseHandle(nowhere);
  if (error != 0) throw CannotStart(argv[0], error);
  // A host program may come without a thread handle, so it is tested before closing.
  if (info.hThread != nullptr) CloseHandle(info.hThread);
  process_ = reinterpret_cast<std::intptr_t>(info.hProcess);
}

// Closes the handle but ends nothing: the owner has to tell the program to stop beforehand, as
// TestServer does with its stop file.
Background::~Background() {
  if (process_ != 0) CloseHandle(reinterpret_cast<HANDLE>(process_));
}

ProgramRun RunProgram(const std::vector<std::string>& argv, const std::string& input,
                      const std::filesystem::path& cwd, const RunOptions& options) {
  if (options.file_size_limit != 0) throw std::logic_error("Windows has no file size limit");
  if (options.terminal || options.errors_terminal)
    throw std::logic_error("no pseudo-terminal on Windows");
  TempDir io;
  WriteFile(io.path() / "stdin", input);
  HANDLE in = Inheritable(io.path() / "stdin", GENERIC_READ, OPEN_EXISTING);
  HANDLE out = Inheritable(io.path() / "stdout", GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err = Inheritable(io.path() / "stderr", GENERIC_WRITE, CREATE_ALWAYS);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION info = {};
  std::wstring folder = std::filesystem::absolute(cwd).wstring();
  DWORD error = Start(CommandLine(argv), folder.c_str(), startup, info);
  // The program has its own copies by now. These are closed before the error check, so that a
  // failed start leaks none and the files in `io` can be removed.
  CloseHandle(in);
  CloseHandle(out);
  CloseHandle(err);
  if (error != 0) throw CannotStart(argv[0], error);
  CloseHandle(info.hThread);
  ProgramRun run;
  std::function<bool()> kill_when = KillCondition(options, io.path() / "stderr");
  // A wait of 0 ms only asks whether the program still runs. With no condition the loop is skipped
  // and the wait below does all the work.
  while (kill_when && WaitForSingleObject(info.hProcess, 0) == WAIT_TIMEOUT) {
    if (kill_when()) {
      TerminateProcess(info.hProcess, 1);
      run.signal = kKilled;
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // TerminateProcess returns before the process is gone, so this wait is needed after a kill too;
  // the exit code and the complete output files depend on it.
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  PROCESS_MEMORY_COUNTERS memory = {};
  // The peak is given in bytes and read through the process handle, so this comes before that
  // handle is closed.
  if (K32GetProcessMemoryInfo(info.hProcess, &memory, sizeof memory)) {
    run.peak_kib = static_cast<long>(memory.PeakWorkingSetSize / 1024);
  }
  CloseHandle(info.hProcess);
  // A killed program keeps status -1 beside signal 9. Otherwise the code is taken as signed: 3
  // stays 3, and 0xC0000005, an access violation, shows as -1073741819.
  if (run.signal == 0) run.status = static_cast<int>(code);
  run.output = ReadFile(io.path() / "stdout");
  run.errors = ReadFile(io.path() / "stderr");
  return run;
}

std::string ShortName(const std::string& path) {
  std::wstring wide = Wide(path);
  // Without a buffer the call returns the size with the closing null, while the second call
  // returns the length without it: 9 and then 8 for C:\a.txt. A second result that is not below
  // `size` means the buffer was too small.
  DWORD size = GetShortPathNameW(wide.c_str(), nullptr, 0);
  if (size == 0) return "";
  std::wstring short_path(size, L'\0');
  DWORD length = GetShortPathNameW(wide.c_str(), short_path.data(), size);
  if (length == 0 || length >= size) return "";
  short_path.resize(length);
  // Only the last parts are compared, so a shortened parent folder does not count. With no
  // separator, find_last_of gives npos, and adding 1 wraps to 0, which takes the whole text.
  std::wstring name = short_path.substr(short_path.find_last_of(L"\\/") + 1);
  std::wstring own = wide.substr(wide.find_last_of(L"\\/") + 1);
  return name == own ? "" : qio::Utf8(name);
}

}  // namespace testutil
