#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "dev/platform.h"
#include "qcom/qcom.h"

namespace dev::platform {

qio::Error MoveFolder(const std::string& from, const std::string& to) {
#if defined(__APPLE__)
  int done = renamex_np(from.c_str(), to.c_str(), RENAME_EXCL);
#else
  // A plain rename would replace an empty folder at `to`.
  int done = renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (done != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without the flag: look first, then rename.
    struct stat st;
    if (lstat(to.c_str(), &st) == 0) {
      errno = EEXIST;
    } else {
      done = rename(from.c_str(), to.c_str());
    }
  }
#endif
  if (done != 0) return qio::Error("move to " + to + ": " + std::strerror(errno));
  return qio::Error();
}

std::string FolderKey(const std::string& name) { return name; }

namespace {

// Only async-signal-safe calls: an atomic flag, or the default action.
void OnStopSignal(int signal) {
  if (qcom::Stoppable() && !qcom::StopRequested()) {
    qcom::RequestStop();
    return;
  }
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  raise(signal);
}

}  // namespace

void InstallStopHandlers() {
  struct sigaction action {};
  action.sa_handler = &OnStopSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: the transfers poll and see the flag by themselves.
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

}  // namespace dev::platform
