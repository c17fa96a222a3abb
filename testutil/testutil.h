// Helpers for tests: scratch folders, whole files, and running a program with
// given standard input.
#ifndef TESTUTIL_TESTUTIL_H_
#define TESTUTIL_TESTUTIL_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testutil {

// A fresh folder under the system's temporary folder, removed with everything
// in it when the object goes away.
class TempDir {
 public:
  TempDir() : TempDir(std::filesystem::temp_directory_path()) {}
  // A fresh folder under `under` instead.
  explicit TempDir(const std::filesystem::path& under);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / name as text, with "/" separators.
  std::string operator/(const std::string& name) const { return (path_ / name).generic_string(); }

 private:
  std::filesystem::path path_;
};

// A folder held in memory where the system has one (/dev/shm, also under
// Wine), else the temporary folder: for tests that write and flush many small
// files, which a disk makes slow.
std::filesystem::path MemoryFolder();

// While it lives, this process may have at most `count` files open
// (RLIMIT_NOFILE's soft limit); the limit before comes back when it goes.
// Windows has no such limit: there it does nothing.
// Makes `depth` nested folders "d" in the folder `root`, and an empty file
// "f" in the deepest (a file; a folder on Windows): far deeper than a path
// may name at once.
void MakeDeepTree(const std::filesystem::path& root, int depth);

class OpenFileLimit {
 public:
  explicit OpenFileLimit(uint64_t count);
  ~OpenFileLimit();
  OpenFileLimit(const OpenFileLimit&) = delete;
  OpenFileLimit& operator=(const OpenFileLimit&) = delete;

 private:
  uint64_t before_ = 0;
};

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& data);

// Every entry under `root` by its relative path with "/" separators, links not
// followed: folders as "<folder>", symbolic links as "<link>", other special
// files as "<other>", files by their contents. The entry at `skip` (relative
// to `root`) and everything under it are left out when given.
std::map<std::string, std::string> Snapshot(const std::filesystem::path& root,
                                            const std::filesystem::path& skip = {});

// Whether the file at `path` lets its owner alone in: no permission bits for
// group and others, or on Windows an access list that inherits nothing and
// holds one entry, which allows the user this process runs as.
bool OwnerOnly(const std::filesystem::path& path);
#if defined(_WIN32)
// The same rule for a security descriptor in its string form.
bool OwnerOnlySddl(const std::wstring& sddl);
// Whether files in `folder` keep the access list they are created with. Wine
// keeps none: it makes one up from the file's Unix permissions.
bool KeepsAccessLists(const std::filesystem::path& folder);
#endif

// Sets or removes a variable in the environment of this process and of the
// programs it starts.
void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

// Removes the machine's proxy settings from the environment, so that requests
// of the tests and of the programs they start go straight to 127.0.0.1.
void ClearProxies();

// Makes `at` run `program`: a link where the system has them, else a copy
// (named `at` with the program's extension). Returns the path it made.
std::filesystem::path PlaceProgram(const std::filesystem::path& program,
                                   const std::filesystem::path& at);

// The path under which the machine's own system finds `path`: the same path,
// except for a Windows build under Wine, whose helpers run as host programs.
std::string HostPath(const std::filesystem::path& path);

// A host program started in the background; it is asked to end when the
// object goes away. Under Wine a Windows program cannot wait for a host
// program or read its output, so results travel through files.
class Background {
 public:
  explicit Background(const std::vector<std::string>& argv);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

 private:
  std::intptr_t process_ = 0;
};

// The signal number ProgramRun::signal shows for a run that kill_when ended.
inline constexpr int kKilled = 9;

// The condition under which RunProgram kills a program it ran with
// `options`, whose standard error goes to the file `errors`; empty for none.
struct RunOptions;
std::function<bool()> KillCondition(const RunOptions& options, const std::filesystem::path& errors);

struct ProgramRun {
  int status = -1;     // exit status, or -1 when it did not exit normally
  int signal = 0;      // the signal that ended it (kKilled on Windows), or 0
  std::string output;  // everything written to standard output
  std::string errors;  // everything written to standard error
  long peak_kib = 0;   // the largest resident memory it had, in KiB
};

// Faults to put the program through.
struct RunOptions {
  // The largest file the program may write (RLIMIT_FSIZE), 0 for no limit.
  // SIGXFSZ is left at its default, as a shell's limit leaves it: a program
  // that does not ignore it dies by it at the first write beyond the limit.
  // Windows has no such limit.
  uint64_t file_size_limit = 0;
  // The most files the program may have open (RLIMIT_NOFILE), 0 for the
  // limit this process has. Windows has no such limit.
  uint64_t open_file_limit = 0;
  // Asked again and again while the program runs; once it gives true, the
  // program is killed (SIGKILL, or TerminateProcess on Windows).
  std::function<bool()> kill_when;
  // The program is killed as by kill_when once its standard error (a file)
  // holds this text; empty for never.
  std::string kill_once_errors_hold;
  // Sent in place of SIGKILL when not 0 (SIGINT, SIGTERM); POSIX only.
  int signal = 0;
  // Standard output is a terminal (a pseudo-terminal in raw mode, so that
  // the bytes arrive unchanged) instead of a file.
  bool terminal = false;
  // Standard error is such a terminal instead, and standard output a file.
  bool errors_terminal = false;
};

// Windows lacks some things that tests of POSIX behaviour need: file size
// limits, permission bits, named pipes, mounts, and links for a plain user.
#if defined(_WIN32)
inline constexpr bool kWindows = true;
// Appended to a command of the shell, it sends output and errors nowhere.
inline constexpr const char* kQuiet = " >NUL 2>&1";
#else
inline constexpr bool kWindows = false;
inline constexpr const char* kQuiet = " >/dev/null 2>&1";
#endif

// The short (8.3) name the file system gives the file at `path`, when it
// gives one other than its name; empty elsewhere.
std::string ShortName(const std::string& path);

// Runs `argv` (argv[0] is the program's path, passed as given) in folder
// `cwd` with `input` as its standard input, and waits for it.
ProgramRun RunProgram(const std::vector<std::string>& argv, const std::string& input,
                      const std::filesystem::path& cwd, const RunOptions& options = {});

// A scratch folder with `program` placed into it under its own file name, so
// that everything the program writes beside itself lands there.
class ProgramFolder {
 public:
  explicit ProgramFolder(const std::filesystem::path& program);

  const std::filesystem::path& path() const { return dir_.path(); }
  // Runs the linked program with `args` from `cwd`.
  ProgramRun Run(std::vector<std::string> args, const std::filesystem::path& cwd,
                 const std::string& input = "", const RunOptions& options = {}) const;

 private:
  TempDir dir_;
  std::filesystem::path program_;
};

}  // namespace testutil

#endif  // TESTUTIL_TESTUTIL_H_
