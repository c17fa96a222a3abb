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
  // ends with the exit prompt and status 0.
  try {
    dev::Run(argc, argv);
  } catch (const std::exception& fault) {
    qio::Print(std::string("critical : ") + fault.what() + "\n");
  } catch (...) {
    qio::Print("critical : unknown fault\n");
  }
  qio::Input("press ENTER to exit... ");
  return 0;
}
