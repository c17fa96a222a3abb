// qpack: the publisher's tool. Makes keys, folder archives and packages, shows
// what a package holds, publishes packages to a static site for `dev
// download`, and checks that a site's files are what its catalogue vouches
// for. Made for scripts: results go to standard output, one-line errors
// to standard error, and the exit status is 0 on success, 1 on a failure and
// 2 on a wrong call.
#include <charconv>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalogue/catalogue.h"
#include "qio/qio.h"
#include "qobj/qobj.h"
#include "qpack/files.h"
#include "qpack/qpack.h"
#include "qpkg/format.h"
#include "qsign/qsign.h"

namespace {

constexpr int kFailed = 1;
constexpr int kWrongCall = 2;
// Larger keys take long enough to make a person wonder whether keygen hangs.
constexpr int kQuickBits = 4096;

using Words = std::vector<std::string>;

// The words after the command: operands in order, and the values of each
// "--name VALUE" option.
struct Args {
  Words operands;
  std::map<std::string, Words> options;

  // The value of an option given at most once; `fallback` when absent.
  std::optional<std::string> One(const std::string& name, std::string fallback = "") const {
    auto it = options.find(name);
    if (it == options.end()) return fallback;
    if (it->second.size() != 1) return std::nullopt;
    return it->second[0];
  }
};

// A wrong call: says which argument is wrong and how, on one line; main
// adds the command's usage line.
int Wrong(const std::string& why) {
  qio::PrintError("qpack: " + why + "\n");
  return kWrongCall;
}

// `text` quoted for an error line.
std::string Quoted(std::string_view text) { return "\"" + qio::Cut(text) + "\""; }

// Nothing, after saying why, for an unknown option, one without its value,
// an empty operand, which names no file, or another number of operands than
// `operands`.
std::optional<Args> Parse(const Words& words, std::initializer_list<std::string_view> known,
                          size_t operands) {
  Args args;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word.empty()) {
      Wrong(qio::Format("argument %zu is empty and names no file", i + 1));
      return std::nullopt;
    }
    if (!word.starts_with("--")) {
      args.operands.push_back(word);
      continue;
    }
    bool is_known = false;
    for (std::string_view name : known) is_known = is_known || word == name;
    if (!is_known) {
      Wrong(Quoted(word) + " is no option of this command");
      return std::nullopt;
    }
    if (i + 1 == words.size()) {
      Wrong(word + " lacks its value");
      return std::nullopt;
    }
    args.options[word].push_back(words[++i]);
  }
  if (args.operands.size() != operands) {
    std::string given;
    for (const std::string& operand : args.operands) given += " " + Quoted(operand);
    Wrong(qio::Format("%zu operand%s wanted, %zu given", operands, operands == 1 ? "" : "s",
                      args.operands.size()) +
          (given.empty() ? "" : ":" + given));
    return std::nullopt;
  }
  return args;
}

// The value of option `name`, given at most once; `fallback` when absent.
// Nothing, after saying why, when it is given twice.
std::optional<std::string> Once(const Args& args, const std::string& name,
                                std::string fallback = "") {
  std::optional<std::string> value = args.One(name, std::move(fallback));
  if (!value) Wrong(name + " is given more than once");
  return value;
}

// A whole decimal number, optionally with "-"; nothing for anything else.
std::optional<int64_t> Number(std::string_view text) {
  int64_t n = 0;
  auto [end, result] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (result != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

int Failed(std::string message) {
  while (!message.empty() && message.back() == '\n') message.pop_back();
  qio::PrintError("qpack: " + message + "\n");
  return kFailed;
}

int Failed(const qio::Error& err) { return Failed(err.message()); }

int Keygen(const Words& words) {
  std::optional<Args> args = Parse(words, {"--bits"}, 1);
  if (!args) return kWrongCall;
  std::optional<std::string> bits_text = Once(*args, "--bits", std::to_string(qpack::kDefaultBits));
  if (!bits_text) return kWrongCall;
  std::optional<int64_t> bits = Number(*bits_text);
  if (!bits || *bits <= 0 || *bits > 1 << 20) {
    return Wrong("--bits " + Quoted(*bits_text) + " is no number of bits");
  }
  const std::string& key = args->operands[0];
  qio::Error err = qpack::Keygen(key, static_cast<int>(*bits), [&] {
    if (*bits > kQuickBits) {
      qio::PrintError(qio::Format("qpack: making a %lld-bit key; this takes a while...\n",
                                  static_cast<long long>(*bits)));
    }
  });
  if (!err.ok()) return Failed(err);
  std::string public_key = qpack::PublicKeyPath(key);
  // The fingerprint is what users will pin: a key that does not read back
  // fails rather than show the fingerprint of nothing.
  qio::Result<std::string> public_pem = qpack::ReadWhole(public_key);
  if (!public_pem.ok()) return Failed(public_pem.err);
  qio::Result<std::string> fingerprint = qsign::Fingerprint(public_pem.value);
  if (!fingerprint.ok()) return Failed(fingerprint.err);
  qio::Print("wrote " + key + " and " + public_key + " (key hash " +
             qpkg::KeyHash(public_pem.value) + ")\nfingerprint " + fingerprint.value + "\n");
  return 0;
}

int Zip(const Words& words) {
  std::optional<Args> args = Parse(words, {}, 2);
  if (!args) return kWrongCall;
  qio::Error err = qpack::ZipFolder(args->operands[0], args->operands[1]);
  if (!err.ok()) return Failed(err);
  qio::Print("wrote " + args->operands[1] + "\n");
  return 0;
}

int Build(const Words& words) {
  std::optional<Args> args = Parse(words, {"--info", "--key", "--payload"}, 1);
  if (!args) return kWrongCall;
  std::optional<std::string> info = Once(*args, "--info");
  if (!info) return kWrongCall;
  if (info->empty()) return Wrong("--info INFO.qdb is wanted");
  std::optional<std::string> key = Once(*args, "--key");
  if (!key) return kWrongCall;
  qpack::BuildPlan plan{*info, *key, {}, args->operands[0]};
  for (const std::string& payload : args->options["--payload"]) {
    size_t equals = payload.find('=');
    std::optional<int64_t> os = equals == std::string::npos
                                    ? std::nullopt
                                    : Number(std::string_view(payload).substr(0, equals));
    if (!os || equals + 1 == payload.size()) {
      return Wrong("--payload " + Quoted(payload) +
                   " is not OS=DIR, an operating-system number and a folder");
    }
    plan.payloads.emplace_back(*os, payload.substr(equals + 1));
  }
  if (plan.payloads.empty()) return Wrong("--payload OS=DIR is wanted at least once");
  qio::Error err = qpack::Build(plan, [](const std::string& warning) {
    qio::PrintError("qpack: warning: " + warning + "\n");
  });
  if (!err.ok()) return Failed(err);
  qio::Print("wrote " + plan.out + (key->empty() ? " (unsigned)\n" : " (signed)\n"));
  return 0;
}

int Inspect(const Words& words) {
  std::optional<Args> args = Parse(words, {}, 1);
  if (!args) return kWrongCall;
  qio::Result<qpack::Report> report = qpack::Inspect(args->operands[0]);
  if (!report.ok()) return Failed(report.err);
  qio::Print(report.value.text);
  return report.value.failures == 0 ? 0 : kFailed;
}

int Publish(const Words& words) {
  std::optional<Args> args = Parse(words, {"--category", "--segment-size"}, 2);
  if (!args) return kWrongCall;
  std::optional<std::string> category = Once(*args, "--category");
  if (!category) return kWrongCall;
  std::optional<std::string> size_text =
      Once(*args, "--segment-size", std::to_string(qpack::kDefaultSegmentSize));
  if (!size_text) return kWrongCall;
  std::optional<int64_t> size = Number(*size_text);
  if (!size || *size <= 0) {
    return Wrong("--segment-size " + Quoted(*size_text) + " is no number of bytes above 0");
  }
  size_t c = 0;
  while (c < catalogue::kCategories.size() && catalogue::kCategories[c].id != *category) ++c;
  if (c == catalogue::kCategories.size()) {
    return Wrong(category->empty() ? "--category is wanted"
                                   : "--category " + Quoted(*category) +
                                         " is none of extension, common, independent");
  }
  qio::Result<qpack::Published> published =
      qpack::Publish(args->operands[0], args->operands[1], c, *size);
  if (!published.ok()) return Failed(published.err);
  for (const std::string& repair : published.value.repairs)
    qio::PrintError("qpack: " + repair + "\n");
  for (const std::string& warning : published.value.warnings)
    qio::PrintError("qpack: warning: " + warning + "\n");
  const qpack::Entry& entry = published.value.entry;
  qio::Print(qio::Format("published %s %.4f as %s in %lld segment(s)\n", entry.name.c_str(),
                         entry.version, category->c_str(), static_cast<long long>(entry.num)));
  // What users are told to check a key against, and what they saw before.
  const std::string& fingerprint = published.value.fingerprint;
  qio::Print("signed by " + (fingerprint.empty() ? std::string("nobody (unsigned)") : fingerprint) +
             "\n");
  if (published.value.replaced) {
    const qpack::Entry& earlier = published.value.earlier;
    std::string moved;
    if (published.value.earlier_category != c) {
      moved = std::string(" (moved from ") +
              std::string(catalogue::kCategories[published.value.earlier_category].id) + " to " +
              *category + ")";
    }
    qio::Print(qio::Format("replaced %s %.4f -> %.4f", entry.name.c_str(), earlier.version,
                           entry.version) +
               moved + "\n");
  }
  return 0;
}

int Check(const Words& words) {
  std::optional<Args> args = Parse(words, {}, 1);
  if (!args) return kWrongCall;
  qio::Result<qpack::SiteCheck> check = qpack::CheckSite(args->operands[0]);
  if (!check.ok()) return Failed(check.err);
  qio::Print(check.value.text);
  return check.value.failures == 0 ? 0 : kFailed;
}

struct Command {
  const char* name;
  const char* usage;  // what follows the name
  int (*run)(const Words& words);
};

constexpr Command kCommands[] = {
    {"keygen", "KEY.pem [--bits N]", Keygen},
    {"zip", "DIR OUT", Zip},
    {"build", "--info INFO.qdb [--key KEY.pem] --payload OS=DIR ... OUT", Build},
    {"inspect", "FILE", Inspect},
    {"publish", "SITE_DIR PACKAGE --category extension|common|independent [--segment-size BYTES]",
     Publish},
    {"check", "SITE_DIR", Check},
};

// The usage line of `only`, or of every command.
std::string Usage(const Command* only) {
  std::string usage;
  for (const Command& command : kCommands) {
    if (only == nullptr || only == &command) {
      usage += std::string("usage: qpack ") + command.name + " " + command.usage + "\n";
    }
  }
  return usage;
}

}  // namespace

int main(int argc, char** argv) {
  qio::KeepRunningPastFileSizeLimit();
  // As UTF-8 on every system: Windows hands main its arguments in the ANSI
  // code page, which cannot hold every file name.
  Words words = qobj::CommandLine(argc, argv);
  if (!words.empty()) words.erase(words.begin());
  if (words.size() == 1 && (words[0] == "--help" || words[0] == "-h" || words[0] == "help")) {
    qio::Print(Usage(nullptr));
    return 0;
  }
  for (const Command& command : kCommands) {
    if (words.empty() || words[0] != command.name) continue;
    try {
      int status = command.run(Words(words.begin() + 1, words.end()));
      if (status == kWrongCall) qio::PrintError(Usage(&command));
      return status;
    } catch (const std::exception& fault) {  // a fault ends the command, reported like an error
      return Failed(fault.what());
    }
  }
  if (!words.empty()) Wrong(Quoted(words[0]) + " is no command");
  qio::PrintError(Usage(nullptr));
  return kWrongCall;
}
