#include <signal.h>

#include <string>

#include "dev/platform.h"
#include "qcom/qcom.h"

namespace dev::platform {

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
