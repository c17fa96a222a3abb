// The `download` command: the catalogue listing and the download prompt.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "dev/dev.h"
#include "dev/platform.h"
#include "dev/status.h"
#include "qcom/qcom.h"
#include "qcom/site.h"
#include "qdb/qdb.h"
#include "qio/qio.h"
#include "qio/status.h"

namespace dev {
namespace {

using catalogue::Catalogue;
using catalogue::kCategories;

// An error as the "web error" line shows it; a category that loaded has none.
std::string ErrorText(const qio::Error& err) { return err.ok() ? "%!s(<nil>)" : err.message(); }

// The texts are appended, not formatted, so that any byte in them is shown;
// each stays on its entry's line, so that no catalogue can print a line of
// its own (a forged "download : ..." among them).
std::string ListingLine(int64_t number, std::string_view mark, const pkg_db& entry) {
  return qio::Format("%2lld ", static_cast<long long>(number)) +
         PadLeft(qio::OnOneLine(entry.name), 15) +
         qio::Format("  %s@%.4f ", std::string(mark).c_str(), entry.version) +
         qio::OnOneLine(entry.release) + "  " + qio::OnOneLine(entry.text) + "\n";
}

void PrintListing(const Catalogue& catalogue) {
  int64_t number = 0;
  for (size_t c = 0; c < kCategories.size(); ++c) {
    for (const pkg_db& entry : catalogue[c]) {
      qio::Print(ListingLine(number++, kCategories[c].mark, entry));
    }
  }
}

// The entry numbered n across the categories in order, or nothing when n is
// negative or past the end.
const pkg_db* Select(const Catalogue& catalogue, int64_t n) {
  if (n < 0) return nullptr;
  uint64_t rest = static_cast<uint64_t>(n);
  for (const std::vector<pkg_db>& list : catalogue) {
    if (rest < list.size()) return &list[rest];
    rest -= list.size();
  }
  return nullptr;
}

// The first entry named `name` in listing order, or nothing.
const pkg_db* Named(const Catalogue& catalogue, const std::string& name) {
  for (const std::vector<pkg_db>& list : catalogue) {
    for (const pkg_db& entry : list) {
      if (entry.name == name) return &entry;
    }
  }
  return nullptr;
}

// The most segments a download fetches at once: DEV_TRANSFERS when it is a
// number from 1 to 32, else the default. Another value is told about, with
// the number used in its place: 32 for a larger number, else the default.
int TransfersAtOnce() {
  const char* text = std::getenv("DEV_TRANSFERS");
  if (text == nullptr) return qcom::kAtOnce;
  int64_t n = qdb::ParseInt(text);
  if (n >= 1 && n <= qcom::kMostAtOnce) return static_cast<int>(n);
  int used = n > qcom::kMostAtOnce ? qcom::kMostAtOnce : qcom::kAtOnce;
  Say("DEV_TRANSFERS=" + qio::Cut(text) + " is no number from 1 to " +
      std::to_string(qcom::kMostAtOnce) + "; " + std::to_string(used) + " it is");
  return used;
}

// Says why the catalogue did not list: the cause of the page fetch once, or
// of each category that failed on a page that arrived; and, when the page
// could not be fetched from a base URL without its final "/", the URL with it.
void ExplainCatalogue(const std::array<qio::Error, kCategories.size()>& errors, bool page_failed) {
  for (size_t c = 0; c < errors.size(); ++c) {
    if (errors[c].ok()) continue;
    std::string where = "the catalogue " + qio::Cut(qcom::CataloguePage(URL));
    // A fetch's cause names the page; a paragraph's is about the text only.
    if (page_failed) {
      Say(CauseOr(errors[c], "cannot fetch " + where + ": " + errors[c].message()));
    } else {
      Say(where + ": " +
          CauseOr(errors[c],
                  "paragraph \"" + std::string(kCategories[c].id) + "\": " + errors[c].message()));
    }
    // One fetch serves every category: its cause is said once.
    if (page_failed) break;
  }
  if (page_failed && !URL.ends_with('/')) {
    Say("the base URL " + qio::Cut(URL) + " has no final \"/\"; did you mean " +
        qio::Cut(URL + "/") + " ?");
  }
}

// Whether the download of `entry` into `path` has room on its disk: the
// size the entry vouches for, less what a partial file of it already holds.
// An entry without a size, or a disk that cannot tell, is let through; the
// writes then tell.
qio::Error CheckRoom(const pkg_db& entry, const std::string& path) {
  if (entry.size < 0) return qio::Error();
  int64_t needed = entry.size - std::max<int64_t>(0, qio::Size(path + ".part"));
  qio::Result<int64_t> free = qio::FreeSpace(".");
  if (!free.ok() || needed <= free.value) return qio::Error();
  return qio::Error("writing fail", qio::Error::Kind::kIo,
                    "cannot download " + entry.name + " into " + qio::LexicalAbsolute(path) +
                        ": it needs " + qio::Amount(needed) + " and its disk has " +
                        qio::Amount(free.value) + " free; make room and run the download again");
}

// Downloads `entry` into ./NAME_dwn.webp and prints its result line, as the
// prompt does for each number; says why on standard error when it failed.
Outcome DownloadEntry(const pkg_db& entry, double& progress) {
  std::string path = files::DownloadPath(entry.name);
  // A name of the program's own files, or one that is not UTF-8, is no
  // file to write.
  qio::Error refused = CheckTarget(entry.name);
  if (!refused.ok()) {
    qio::Print("file creation fail\n");
    Say("cannot download " + qio::Cut(entry.name) + ": " + refused.message());
    return Outcome::kFailed;
  }
  // The publisher asked for checks that cannot be made: downloading without
  // them could announce a file nobody published.
  if (!entry.flaw.empty()) {
    qio::Print("download fail\n");
    Say("cannot download " + qio::Cut(entry.name) + ": its catalogue entry is damaged (" +
        entry.flaw + "), so the file could not be checked; the publisher must publish it again");
    return Outcome::kFailed;
  }
  // A file that is already the one the entry vouches for is not fetched again.
  if (qcom::IsVouchedFile(path, entry.size, entry.sha256)) {
    qio::Print("download : " + path + "\n");
    Say(path +
        " was already there and unchanged: it is the file the catalogue vouches for, "
        "so no segment was fetched");
    return Outcome::kDone;
  }
  qio::Error no_room = CheckRoom(entry, path);
  if (!no_room.ok()) {
    qio::Print(no_room.message() + "\n");
    Say(no_room.cause());
    return Outcome::kFailed;
  }
  DownloadStatus status(entry.name);
  qcom::DownloadOptions options;
  options.version = entry.version;
  options.size = entry.size;
  options.sha256 = entry.sha256;
  options.at_once = TransfersAtOnce();
  options.watch = [&](const qcom::Progress& p) { status.Show(p); };
  options.note = [&](const std::string& text) {
    status.Clear();
    Say(text);
  };
  qio::Error err = qcom::Download(URL, entry.name, entry.num, path, progress, options);
  status.Clear();
  if (err.ok()) {
    qio::Print("download : " + path + "\n");
    return Outcome::kDone;
  }
  if (err.kind() == qio::Error::Kind::kStopped) {
    // The terminal has shown the ^C where the status line ended.
    if (status.shown()) qio::PrintError("\n");
    Say("stopped; run the download again to continue");
    return Outcome::kStopped;
  }
  qio::Print(err.message() + "\n");
  Say(CauseOr(err, "cannot download " + qio::Cut(entry.name) + " from " + qio::Cut(URL) + " into " +
                       qio::Cut(qio::LexicalAbsolute(path)) + ": " + err.message()));
  // What arrived stays with its state beside it while it can serve again;
  // a cause from the download says so itself.
  if (err.cause().empty() && qio::Size(files::StatePath(path)) >= 0) {
    Say("run the download again to continue from what arrived");
  }
  return Outcome::kFailed;
}

// Prompts for numbers until one selects nothing or the input ends.
Outcome DownloadPicked(const Catalogue& catalogue, double& progress) {
  Outcome outcome = Outcome::kDone;
  // The end of standard input ends the prompt as a number out of range does.
  while (std::optional<std::string> answer = qio::InputLine("Download Num [-1, N] : ")) {
    // A typo selects nothing: the prompt asks again rather than download
    // some other entry.
    std::optional<int64_t> number = AnswerNumber(*answer);
    if (!number) {
      Say("\"" + qio::Cut(*answer) +
          "\" is no number; answer a number from the list, or -1 to end");
      continue;
    }
    const pkg_db* entry = Select(catalogue, *number);
    if (entry == nullptr) break;
    Outcome one = DownloadEntry(*entry, progress);
    if (one == Outcome::kStopped) return one;
    if (one != Outcome::kDone) outcome = one;
  }
  return outcome;
}

// Downloads each entry of `names` in turn, asking nothing. `whole` tells
// whether every category of the catalogue loaded: only then is a name it
// lacks known to be missing.
Outcome DownloadNamed(const Catalogue& catalogue, const std::vector<std::string>& names, bool whole,
                      double& progress) {
  Outcome outcome = Outcome::kDone;
  for (const std::string& name : names) {
    const pkg_db* entry = Named(catalogue, name);
    Outcome one = Outcome::kFailed;
    if (entry == nullptr) {
      qio::Print(qio::OnOneLine(name) + " : not in the catalogue\n");
      Say(whole ? "the catalogue " + qio::Cut(qcom::CataloguePage(URL)) +
                      " lists no package named \"" + qio::Cut(name) + "\""
                : "cannot download \"" + qio::Cut(name) + "\": the catalogue " +
                      qio::Cut(qcom::CataloguePage(URL)) +
                      " did not load whole, so it is not known whether it lists it");
    } else {
      one = DownloadEntry(*entry, progress);
    }
    if (one == Outcome::kStopped) return one;
    if (one != Outcome::kDone) outcome = one;
  }
  return outcome;
}

}  // namespace

std::optional<int64_t> AnswerNumber(std::string_view answer) {
  size_t first = answer.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::nullopt;
  answer = answer.substr(first, answer.find_last_not_of(" \t") + 1 - first);
  std::string_view digits = answer.substr(answer[0] == '+' || answer[0] == '-' ? 1 : 0);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return qdb::ParseInt(answer);
}

std::string PadLeft(std::string_view text, size_t width) {
  size_t characters = qio::CodePoints(text);
  if (characters >= width) return std::string(text);
  return std::string(width - characters, ' ') + std::string(text);
}

qio::Result<std::vector<pkg_db>> get_pkg(const std::string& id) {
  return catalogue::ReadCatalogue(qcom::Gettxt(qcom::CataloguePage(URL), id));
}

Outcome func1(const std::vector<std::string>& names) {
  platform::InstallStopHandlers();
  // One fetch and one parse of the page serve the three categories; a failed
  // fetch is each category's error.
  std::vector<std::string> ids;
  for (const catalogue::Category& category : kCategories) ids.emplace_back(category.id);
  qio::Result<std::string> page = qcom::FetchPage(qcom::CataloguePage(URL));
  std::vector<qio::Result<std::string>> texts =
      page.ok() ? qcom::ParagraphTexts(page.value, ids)
                : std::vector<qio::Result<std::string>>(ids.size(), page.err);
  Catalogue catalogue;
  std::array<qio::Error, kCategories.size()> errors;
  bool failed = false;
  for (size_t c = 0; c < kCategories.size(); ++c) {
    qio::Result<std::vector<pkg_db>> entries = catalogue::ReadCatalogue(texts[c]);
    catalogue[c] = std::move(entries.value);
    errors[c] = entries.err;
    failed = failed || !entries.ok();
  }
  // After a failure the categories that loaded can still be picked by number
  // or by name.
  if (failed) {
    qio::Print("web error : " + ErrorText(errors[0]) + " " + ErrorText(errors[1]) + " " +
               ErrorText(errors[2]) + "\n");
    ExplainCatalogue(errors, !page.ok());
  } else {
    PrintListing(catalogue);
  }

  double progress = 0.0;  // Download reports through it; nothing shows it
  Outcome outcome = names.empty() ? DownloadPicked(catalogue, progress)
                                  : DownloadNamed(catalogue, names, !failed, progress);
  if (failed && outcome == Outcome::kDone) outcome = Outcome::kFailed;
  return outcome;
}

}  // namespace dev
