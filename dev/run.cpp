#include <string>
#include <utility>
#include <vector>

#include "dev/dev.h"
#include "qio/names.h"
#include "qio/qio.h"
#include "qio/status.h"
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

// Outside text in `text` never breaks the line or moves the cursor, through a
// pipe too: a reader of standard error finds each line where dev wrote it;
// and never behind the text of a status line.
void Say(const std::string& text) {
  qio::ClearStatusLine();
  qio::PrintError("dev: " + qio::VisibleLine(text) + "\n");
}

std::string CauseOr(const qio::Error& err, const std::string& fallback) {
  return err.cause().empty() ? fallback : err.cause();
}

namespace {

// The words by which people ask a program how to use it.
bool IsHelp(const std::string& word) { return word == "--help" || word == "-h" || word == "help"; }

// Relative paths count from the program's folder, where downloads land. A
// person who started dev elsewhere may mean a file there: says so, with the
// full path to give, when the file is missing here and there is one there.
void ExplainRelative(const std::string& operand, const std::string& started) {
  if (operand.empty() || qio::NativePath(operand).is_absolute()) return;
  std::string here = qio::LexicalAbsolute("");
  if (started == here || qio::Size(operand) >= 0) return;
  std::string there = started + (started.ends_with('/') ? "" : "/") + operand;
  if (qio::Size(there) < 0) return;
  Say("relative paths are read from the program's folder " + here + ", which has no " + operand +
      "; to unpack the file in the folder dev was started in, give its full path: " + there);
}

}  // namespace

Outcome Run(int argc, const char* const* argv) {
  // Where dev was started: a relative path given there names a file here
  // only when the program was started from its own folder.
  const std::string started = qio::LexicalAbsolute("");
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
  if (command == "--version") {
    qio::Print("dev " + std::string(kVersion) + "\n");
    return Outcome::kDone;
  }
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
    ExplainRelative(operand, started);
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
  // The usage text is fixed; the form for scripts is told beside it.
  Say("also: ./~ download URL NAME [NAME ...] downloads the packages named, without asking");
  if (IsHelp(command)) return Outcome::kDone;
  Say(command.empty() ? "no command given" : "\"" + qio::Cut(command) + "\" is no command");
  return Outcome::kUsage;
}

}  // namespace dev
