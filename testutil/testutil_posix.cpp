#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "testutil/testutil.h"

namespace testutil {

TempDir::TempDir(const std::filesystem::path& under) {
  std::string pattern = (under / "devtest-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

void MakeDeepTree(const std::filesystem::path& root, int depth) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; fd >= 0 && i < depth; ++i) {
    int child = ::mkdirat(fd, "d", 0777) == 0 ? ::openat(fd, "d", O_RDONLY | O_DIRECTORY) : -1;
    ::close(fd);
    fd = child;
  }
  if (fd < 0) throw std::runtime_error("cannot make a deep tree in " + root.string());
  ::close(::openat(fd, "f", O_CREAT | O_WRONLY, 0666));
  ::close(fd);
}

OpenFileLimit::OpenFileLimit(uint64_t count) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) throw std::runtime_error("getrlimit failed");
  before_ = limit.rlim_cur;
  limit.rlim_cur = count;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) throw std::runtime_error("setrlimit failed");
}

OpenFileLimit::~OpenFileLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = before_;
  setrlimit(RLIMIT_NOFILE, &limit);
}

std::filesystem::path MemoryFolder() {
  std::error_code error;
  if (std::filesystem::is_directory("/dev/shm", error) && access("/dev/shm", W_OK) == 0) {
    return "/dev/shm";
  }
  return std::filesystem::temp_directory_path();
}

bool OwnerOnly(const std::filesystem::path& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && (info.st_mode & 077) == 0;
}

void SetEnv(const std::string& name, const std::string& value) {
  setenv(name.c_str(), value.c_str(), 1);
}

void UnsetEnv(const std::string& name) { unsetenv(name.c_str()); }

std::filesystem::path PlaceProgram(const std::filesystem::path& program,
                                   const std::filesystem::path& at) {
  std::filesystem::create_symlink(std::filesystem::absolute(program), at);
  return at;
}

std::string HostPath(const std::filesystem::path& path) {
  return std::filesystem::absolute(path).string();
}

namespace {

// The child of a process with threads may only make system calls until it
// runs the program: another thread may have held the allocator's lock at the
// fork, and it never lets go in the child. So the arguments are made first.
pid_t Spawn(const std::vector<std::string>& argv, const std::function<void()>& in_child) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (in_child) in_child();
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// In the child, before exec. SIGXFSZ keeps its default, which ends the
// process, as under a shell's limit: the program itself has to ignore it.
void LimitFileSize(uint64_t limit) {
  if (limit == 0) return;
  signal(SIGXFSZ, SIG_DFL);
  struct rlimit size = {limit, limit};
  if (setrlimit(RLIMIT_FSIZE, &size) != 0) _exit(127);
}

void LimitOpenFiles(uint64_t limit) {
  if (limit == 0) return;
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) _exit(127);
  files.rlim_cur = limit;
  if (setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(127);
}

// Waits for `pid`, killing it first (with `signal`, or SIGKILL for 0) once
// `kill_when` says so; fills in its
// end and its peak memory.
void Wait(pid_t pid, const std::function<bool()>& kill_when, int signal, ProgramRun& run) {
  int wstatus = 0;
  struct rusage usage {};
  pid_t ended = 0;
  while (kill_when && ended != pid) {
    ended = wait4(pid, &wstatus, WNOHANG, &usage);
    if (ended != pid && kill_when()) {
      kill(pid, signal == 0 ? SIGKILL : signal);
      break;
    }
    if (ended != pid) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (ended != pid) wait4(pid, &wstatus, 0, &usage);
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  run.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
  run.peak_kib = usage.ru_maxrss;
}

// A pseudo-terminal in raw mode: its controlling side and the terminal side
// that a program writes to.
struct Terminal {
  int master = -1;
  int slave = -1;
};

Terminal OpenTerminal() {
  Terminal t;
  t.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (t.master < 0 || grantpt(t.master) != 0 || unlockpt(t.master) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  t.slave = open(ptsname(t.master), O_RDWR | O_NOCTTY);
  struct termios raw {};
  if (t.slave < 0 || tcgetattr(t.slave, &raw) != 0) throw std::runtime_error("no pseudo-terminal");
  cfmakeraw(&raw);
  tcsetattr(t.slave, TCSANOW, &raw);
  return t;
}

// Everything written to the terminal until its last writer has closed it.
std::string ReadTerminal(int master) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(master, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

Background::Background(const std::vector<std::string>& argv) : process_(Spawn(argv, nullptr)) {}

Background::~Background() {
  kill(static_cast<pid_t>(process_), SIGTERM);
  waitpid(static_cast<pid_t>(process_), nullptr, 0);
}

ProgramRun RunProgram(const std::vector<std::string>& argv, const std::string& input,
                      const std::filesystem::path& cwd, const RunOptions& options) {
  TempDir io;
  std::filesystem::path in_path = io.path() / "stdin";
  std::filesystem::path out_path = io.path() / "stdout";
  std::filesystem::path err_path = io.path() / "stderr";
  WriteFile(in_path, input);
  Terminal terminal;
  bool any_terminal = options.terminal || options.errors_terminal;
  if (any_terminal) terminal = OpenTerminal();
  pid_t pid = Spawn(argv, [&] {
    int in = open(in_path.c_str(), O_RDONLY);
    int out = options.terminal ? terminal.slave
                               : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = options.errors_terminal ? terminal.slave
                                      : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || chdir(cwd.c_str()) != 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    LimitFileSize(options.file_size_limit);
    LimitOpenFiles(options.open_file_limit);
  });
  ProgramRun run;
  std::string shown;
  if (any_terminal) {
    // The terminal is read while the program runs, so that it never blocks
    // on a full terminal; reading ends once the program has closed it.
    close(terminal.slave);
    std::thread reader([&] { shown = ReadTerminal(terminal.master); });
    Wait(pid, KillCondition(options, err_path), options.signal, run);
    reader.join();
    close(terminal.master);
  } else {
    Wait(pid, KillCondition(options, err_path), options.signal, run);
  }
  run.output = options.terminal ? shown : ReadFile(out_path);
  run.errors = options.errors_terminal ? shown : ReadFile(err_path);
  return run;
}

// POSIX file systems give no short names.
std::string ShortName(const std::string&) { return ""; }

}  // namespace testutil
