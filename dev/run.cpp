#include <string>
#include <utility>
#include <vector>

#include "dev/dev.h"
#include "qio/names.h"
#include "qio/qio.h"
#include "qobj/qobj.h"

namespace dev {

std::string URL = "https://" DEV_URL_HOST "/Vantor_Sub0/data/";
std::string Program;

int ExitStatus(Outcome outcome) {
  switch (outcome) {
    case Outcome::kDone:
      return 0;
    case Outcome::kUsage:
      return 2;
    case Outcome::kFailed:
    case Outcome::kStopped:
      break;
  }
  return 1;
}

void Say(const std::string& text) { qio::PrintError("dev: " + text + "\n"); }

std::string CauseOr(const qio::Error& err, const std::string& fallback) {
  return err.cause().empty() ? fallback : err.cause();
}

Outcome Run(int argc, const char* const* argv) {
  qio::Result<std::vector<std::string>> repathed = qobj::Repath(argc, argv);
  if (!repathed.ok()) {
    // Nothing runs in another folder than the program's: the work folder,
    // the package folders and the downloads would land in the caller's.
    qio::Print(repathed.err.message() + "\n");
    Say(CauseOr(repathed.err, repathed.err.message() + "; start dev by a path to its own folder"));
    return Outcome::kFailed;
  }
  std::vector<std::string> args = std::move(repathed.value);
  if (!args.empty()) Program = args[0].substr(args[0].find_last_of("/\\") + 1);
  // Arguments after the operand: the entries a download is to fetch.
  std::vector<std::string> names;
  if (args.size() > 3) names.assign(args.begin() + 3, args.end());
  // Positions 1 and 2 always exist.
  args.emplace_back();
  args.emplace_back();
  qio::Print(qio::Format("URL : %s, OSnum : %lld\n", URL.c_str(), static_cast<long long>(OSnum)));
  const std::string& command = args[1];
  const std::string& operand = args[2];
  if (command == "unpack") {
    // Such a path would be read some other way than it means: refused rather
    // than taken for a file on this computer.
    if (qio::IsNetworkOrDevicePath(operand)) {
      qio::Print("invalid path : " + qio::Cut(operand) + "\n");
      Say(qio::Cut(operand) +
          " is a network, device or long-form path (\\\\server\\share, \\\\?\\, \\\\.\\), which "
          "unpack does not take; copy the package into a folder of this computer and unpack it "
          "from there");
      return Outcome::kFailed;
    }
    return func0(qio::Abs(operand));
  }
  if (command == "download") {
    if (!operand.empty()) URL = operand;
    return func1(names);
  }
  qio::Print(
      "invalid argument : use following commands\n"
      "./~ unpack [path]\n"
      "./~ download [url]\n");
  Say(command.empty() ? "no command given" : "\"" + qio::Cut(command) + "\" is no command");
  return Outcome::kUsage;
}

}  // namespace dev
