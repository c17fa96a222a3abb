// `qpack check`: whether each entry of a site's catalogue is the file it
// vouches for, and whether a publish was left unfinished.
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "qio/folders.h"
#include "qio/qio.h"
#include "qio/text.h"
#include "qpack/files.h"
#include "qpack/journal.h"
#include "qpack/qpack.h"
#include "qpack/site.h"

namespace qpack {
namespace {

using qio::Error;
using qio::Result;

// The line about the journal in `folder`, if there is one.
void CheckJournal(const std::string& folder, SiteCheck& check) {
  std::string path = folder + std::string(kJournal);
  if (!Exists(path)) return;
  Result<std::string> text = ReadWhole(path);
  Result<Journal> journal = text.ok() ? ReadJournal(text.value) : Result<Journal>(text.err);
  if (!journal.ok()) {
    check.text += std::string(kJournal) + ": " + journal.err.message() +
                  "; no publish changes the site while it is there\n";
    ++check.failures;
    return;
  }
  check.text += "unfinished publish of " + journal.value.name + " (" + std::string(kJournal) +
                "): the next qpack publish to this site finishes it\n";
}

// `name` as a line shows it: a name that is no site name comes quoted, its
// control characters and line ends written out.
std::string ShownName(const std::string& name) {
  if (IsSiteName(name)) return name;
  std::string shown = "\"";
  for (char c : qio::Visible(qio::Cut(name)))
    shown += c == '\n' ? std::string("\\n") : std::string(1, c);
  return shown + "\"";
}

}  // namespace

Result<SiteCheck> CheckSite(const std::string& site) {
  if (!qio::IsFolder(site)) return Error(site + " is not a folder");
  std::string folder = site.ends_with('/') ? site : site + "/";
  Result<qio::File> lock = qio::LockFile(folder + std::string(kLock));
  if (!lock.ok()) return Error("cannot lock the site: " + lock.err.message());
  Result<Catalogue> catalogue = ReadSiteCatalogue(folder);
  if (!catalogue.ok()) return catalogue.err;
  SiteCheck check;
  CheckJournal(folder, check);
  for (size_t c = 0; c < catalogue.value.size(); ++c) {
    for (const Entry& entry : catalogue.value[c]) {
      std::string line = std::string(catalogue::kCategories[c].id) + " " + ShownName(entry.name) +
                         qio::Format(" %.4f: ", entry.version);
      if (entry.size < 0 || entry.sha256.empty()) {
        check.text += line + "not checked: the catalogue gives no size and SHA-256\n";
        continue;
      }
      Error torn = CheckSegments(folder, entry);
      if (torn.ok()) {
        check.text += line + qio::Format("whole, %lld bytes\n", static_cast<long long>(entry.size));
        continue;
      }
      check.text += line + "torn: " + torn.message() + "\n";
      check.torn.push_back(entry.name);
      ++check.failures;
    }
  }
  return check;
}

}  // namespace qpack
