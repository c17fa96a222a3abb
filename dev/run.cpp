#include <string>
#include <utility>
#include <vector>

#include "dev/dev.h"
#include "qio/qio.h"
#include "qobj/qobj.h"

namespace dev {

std::string URL = "https://" DEV_URL_HOST "/Vantor_Sub0/data/";
std::string Program;

void Run(int argc, const char* const* argv) {
  qio::Result<std::vector<std::string>> repathed = qobj::Repath(argc, argv);
  if (!repathed.ok()) {
    // Nothing runs in another folder than the program's: the work folder,
    // the package folders and the downloads would land in the caller's.
    qio::Print(repathed.err.message() + "\n");
    return;
  }
  std::vector<std::string> args = std::move(repathed.value);
  if (!args.empty()) Program = args[0].substr(args[0].find_last_of("/\\") + 1);
  // Positions 1 and 2 always exist.
  args.emplace_back();
  args.emplace_back();
  qio::Print(qio::Format("URL : %s, OSnum : %lld\n", URL.c_str(), static_cast<long long>(OSnum)));
  const std::string& command = args[1];
  const std::string& operand = args[2];
  if (command == "unpack") {
    func0(qio::Abs(operand));
  } else if (command == "download") {
    if (!operand.empty()) URL = operand;
    func1();
  } else {
    qio::Print(
        "invalid argument : use following commands\n"
        "./~ unpack [path]\n"
        "./~ download [url]\n");
  }
}

}  // namespace dev
