// dev: fetches packages from a static web site (`download`) and unpacks them
// after checking their checksums and signature (`unpack`).
#include <exception>
#include <string>

#include "dev/dev.h"
#include "dev/platform.h"
#include "qio/qio.h"

int main(int argc, char** argv) {
  qio::KeepRunningPastFileSizeLimit();
  // The exit path: a fault ends the command and is reported here; every run
  // but a download stopped by a signal ends with the exit prompt, and the
  // exit status says how the command ended, so that scripts can trust it.
  dev::Outcome outcome = dev::Outcome::kFailed;
  try {
    outcome = dev::Run(argc, argv);
  } catch (const std::exception& fault) {
    qio::Print(std::string("critical : ") + fault.what() + "\n");
    dev::Say(std::string("the command ended in a fault: ") + fault.what());
  } catch (...) {
    qio::Print("critical : unknown fault\n");
    dev::Say("the command ended in a fault of unknown kind");
  }
  // A person who stopped the download wants the program gone, not a prompt.
  if (outcome != dev::Outcome::kStopped) qio::Input("press ENTER to exit... ");
  return dev::ExitStatus(outcome);
}
