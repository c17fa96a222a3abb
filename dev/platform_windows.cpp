#include <windows.h>

#include <string>
#include <system_error>

#include "dev/platform.h"
#include "qcom/qcom.h"
#include "qio/names.h"
#include "qio/qio.h"

namespace dev::platform {

std::string FolderKey(const std::string& name) { return qio::WindowsFold(name); }

namespace {

// Runs on a thread of its own that the console starts. TRUE: handled, the
// process goes on; FALSE: the next handler (the default one ends the
// process).
BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (!qcom::Stoppable() || qcom::StopRequested()) return FALSE;
      qcom::RequestStop();
      if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
      // After a close event the process ends when the handler returns: the
      // download gets a moment to save what arrived.
      Sleep(2000);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void InstallStopHandlers() { SetConsoleCtrlHandler(&OnConsoleEvent, TRUE); }

// Windows has no file-size signal: a write beyond a quota fails by itself.

}  // namespace dev::platform
