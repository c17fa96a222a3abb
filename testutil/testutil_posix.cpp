#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "testutil/testutil.h"

namespace testutil {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "devtest-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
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

pid_t Spawn(const std::vector<std::string>& argv, const std::function<void()>& in_child) {
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (in_child) in_child();
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// In the child, before exec: ignored signals stay ignored in the new program.
void LimitFileSize(uint64_t limit) {
  if (limit == 0) return;
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit size = {limit, limit};
  if (setrlimit(RLIMIT_FSIZE, &size) != 0) _exit(127);
}

// Waits for `pid`; kills it first once `kill_when` says so.
int Wait(pid_t pid, const std::function<bool()>& kill_when) {
  int wstatus = 0;
  while (kill_when) {
    if (waitpid(pid, &wstatus, WNOHANG) == pid) return wstatus;
    if (kill_when()) {
      kill(pid, SIGKILL);
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  waitpid(pid, &wstatus, 0);
  return wstatus;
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
  WriteFile(in_path, input);
  pid_t pid = Spawn(argv, [&] {
    int in = open(in_path.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || chdir(cwd.c_str()) != 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    LimitFileSize(options.file_size_limit);
  });
  int wstatus = Wait(pid, options.kill_when);
  ProgramRun run;
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  run.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
  run.output = ReadFile(out_path);
  return run;
}

}  // namespace testutil
