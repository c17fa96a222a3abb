// The `download` command: the catalogue listing and the download prompt.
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
#include "qdb/qdb.h"
#include "qio/qio.h"

namespace dev {
namespace {

using catalogue::Catalogue;
using catalogue::kCategories;

// An error as the "web error" line shows it; a category that loaded has none.
std::string ErrorText(const qio::Error& err) { return err.ok() ? "%!s(<nil>)" : err.message(); }

// The texts are appended, not formatted, so that any byte in them is shown.
std::string ListingLine(int64_t number, std::string_view mark, const pkg_db& entry) {
  return qio::Format("%2lld ", static_cast<long long>(number)) + PadLeft(entry.name, 15) +
         qio::Format("  %s@%.4f ", std::string(mark).c_str(), entry.version) + entry.release +
         "  " + entry.text + "\n";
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

// How many segments a download fetches at once: DEV_TRANSFERS when it is a
// number from 1 to 32, else the default.
int TransfersAtOnce() {
  const char* text = std::getenv("DEV_TRANSFERS");
  int64_t n = text == nullptr ? 0 : qdb::ParseInt(text);
  return n >= 1 && n <= 32 ? static_cast<int>(n) : qcom::kAtOnce;
}

}  // namespace

int64_t AnswerNumber(std::string_view answer) { return qdb::ParseInt(answer); }

std::string PadLeft(std::string_view text, size_t width) {
  // Every code point has exactly one byte that is no continuation byte.
  size_t characters = 0;
  for (unsigned char c : text) characters += (c & 0xC0) != 0x80;
  if (characters >= width) return std::string(text);
  return std::string(width - characters, ' ') + std::string(text);
}

qio::Result<std::vector<pkg_db>> get_pkg(const std::string& id) {
  return catalogue::ReadCatalogue(qcom::Gettxt(URL + "list.html", id));
}

void func1() {
  platform::InstallStopHandlers();
  // One fetch and one parse of the page serve the three categories; a failed
  // fetch is each category's error.
  std::vector<std::string> ids;
  for (const catalogue::Category& category : kCategories) ids.emplace_back(category.id);
  qio::Result<std::string> page = qcom::Getpage(URL + "list.html");
  std::vector<qio::Result<std::string>> texts =
      page.ok() ? qcom::Findtxt(page.value, ids)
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
  // After a failure the categories that loaded can still be picked by number.
  if (failed) {
    qio::Print("web error : " + ErrorText(errors[0]) + " " + ErrorText(errors[1]) + " " +
               ErrorText(errors[2]) + "\n");
  } else {
    PrintListing(catalogue);
  }

  double progress = 0.0;  // Download reports through it; nothing shows it
  // The end of standard input ends the prompt as a number out of range does.
  while (std::optional<std::string> answer = qio::InputLine("Download Num [-1, N] : ")) {
    const pkg_db* entry = Select(catalogue, AnswerNumber(*answer));
    if (entry == nullptr) return;
    std::string path = "./" + entry->name + "_dwn.webp";
    // A name of the program's own files, or one that is not UTF-8, is no
    // file to write.
    if (!CheckTarget(entry->name).ok()) {
      qio::Print("file creation fail\n");
      continue;
    }
    DownloadStatus status(entry->name);
    qcom::Extras extras;
    extras.version = entry->version;
    extras.at_once = TransfersAtOnce();
    extras.watch = [&](const qcom::Progress& p) { status.Show(p); };
    extras.note = [&](const std::string& text) {
      status.Clear();
      qio::PrintError("dev: " + text + "\n");
    };
    qio::Error err = qcom::Download(URL, entry->name, entry->num, path, progress, extras);
    status.Clear();
    qio::Print(err.ok() ? "download : " + path + "\n" : err.message() + "\n");
  }
}

}  // namespace dev
