#include "qpack/recover.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "qio/atomic.h"
#include "qio/folders.h"
#include "qio/qio.h"
#include "qpack/files.h"
#include "qpack/site.h"

namespace qpack {
namespace {

using qio::Error;
using qio::Result;

// Removes the segments "<name>.<i>" in `folder` with i >= `count`: what is
// left of an earlier, longer version.
void RemoveStale(const std::string& folder, const std::string& name, int64_t count) {
  Result<std::vector<qio::FolderEntry>> files = qio::ListFolder(folder);
  if (!files.ok()) return;  // stale segments harm nobody: no page names them
  std::string prefix = name + ".";
  for (const qio::FolderEntry& file : files.value) {
    const std::string& file_name = file.name;
    if (!file_name.starts_with(prefix) || file_name.size() == prefix.size()) continue;
    std::string_view digits = std::string_view(file_name).substr(prefix.size());
    int64_t i = 0;
    auto [end, result] = std::from_chars(digits.data(), digits.data() + digits.size(), i);
    if (end != digits.data() + digits.size() || digits[0] == '-' || digits[0] == '+') continue;
    if (result == std::errc::result_out_of_range || i >= count) {
      (void)qio::RemoveFile(folder + file_name);  // see above
    }
  }
}

// Whether the file at `path` is there with what `holds` gives.
bool Holds(const std::string& path, const Vouch& holds) {
  if (!Exists(path)) return false;
  Result<Vouch> found = VouchOf(path);
  return found.ok() && found.value == holds;
}

// Whether each file of `journal` waits under its temporary name or is in
// place already, as the journal gives it.
bool CanComplete(const std::string& folder, const Journal& journal) {
  for (const JournalFile& file : journal.files) {
    if (!Holds(folder + file.temporary, file.holds) &&
        !Holds(folder + file.destination, file.holds)) {
      return false;
    }
  }
  return true;
}

// Whether the segments of `entry` are torn, as far as can be told: they do not
// match its size and digest, or, for the package of an unfinished publish,
// there are none to match.
bool IsTorn(const std::string& folder, const Entry& entry, const Journal& journal) {
  if (entry.size < 0 || entry.sha256.empty()) return entry.name == journal.name;
  return !CheckSegments(folder, entry).ok();
}

// Gives up on completing `journal`: removes the files still waiting and drops
// from the page every entry whose segments are torn. Notes each entry dropped.
Result<std::vector<std::string>> Restore(const std::string& folder, const Journal& journal,
                                         const StepHook& after_step) {
  for (const JournalFile& file : journal.files) {
    Error err = qio::RemoveFile(folder + file.temporary);
    if (!err.ok()) return Error("cannot remove what a killed publisher left: " + err.message());
  }
  Tell(after_step, "removed the files of the journal");
  Result<Catalogue> catalogue = ReadSiteCatalogue(folder);
  if (!catalogue.ok()) return catalogue.err;
  std::vector<std::string> notes;
  for (std::vector<Entry>& entries : catalogue.value) {
    std::erase_if(entries, [&](const Entry& entry) {
      if (!IsTorn(folder, entry, journal)) return false;
      notes.push_back("dropped " + entry.name + " from the catalogue: a publish of " +
                      journal.name +
                      " was killed, the files it had not yet put in place are gone, and the "
                      "segments of " +
                      entry.name + " do not match its size and SHA-256; publish it again");
      return true;
    });
  }
  if (!notes.empty()) {
    Result<std::string> html = CatalogueHtml(catalogue.value);
    if (!html.ok()) return html.err;
    Error err = qio::WriteWhole(folder + std::string(kPage), html.value);
    if (!err.ok()) return err;
    Tell(after_step, "rewrote " + std::string(kPage));
  }
  Error err = qio::RemoveFile(folder + std::string(kJournal));
  if (!err.ok()) return Error("cannot remove the journal: " + err.message());
  Tell(after_step, "removed the journal");
  return notes;
}

}  // namespace

void Tell(const StepHook& after_step, std::string_view step) {
  if (after_step) after_step(std::string(step));
}

Error CompleteJournal(const std::string& folder, const Journal& journal,
                      const StepHook& after_step) {
  for (const JournalFile& file : journal.files) {
    if (!Exists(folder + file.temporary)) {
      if (Holds(folder + file.destination, file.holds)) continue;  // put in place before
      return Error(folder + file.temporary + " is gone before it was put in place; the next " +
                   "qpack publish to " + folder + " repairs the site");
    }
    Error err = qio::Replace(folder + file.temporary, folder + file.destination);
    if (!err.ok()) {
      return Error("cannot put " + folder + file.destination + " in place: " + err.message() +
                   "; the next qpack publish to " + folder + " completes this one");
    }
    Tell(after_step, "renamed " + file.destination);
  }
  RemoveStale(folder, journal.name, journal.SegmentCount());
  Tell(after_step, "removed stale segments");
  Error err = qio::RemoveFile(folder + std::string(kJournal));
  if (!err.ok()) return Error("cannot remove the journal: " + err.message());
  Tell(after_step, "removed the journal");
  return Error();
}

Result<std::vector<std::string>> FinishUnfinished(const std::string& folder,
                                                  const StepHook& after_step) {
  std::string path = folder + std::string(kJournal);
  if (!Exists(path)) return std::vector<std::string>();
  Result<std::string> text = ReadWhole(path);
  Result<Journal> journal = text.ok() ? ReadJournal(text.value) : Result<Journal>(text.err);
  if (!journal.ok()) {
    return Error(path + ": " + journal.err.message() +
                 "; it should record a publish that was killed, and no publish changes the "
                 "site while it is there: remove it, then publish again each package that "
                 "qpack check " +
                 folder + " finds torn");
  }
  if (!CanComplete(folder, journal.value)) return Restore(folder, journal.value, after_step);
  Error err = CompleteJournal(folder, journal.value, after_step);
  if (!err.ok()) return err;
  return std::vector<std::string>{"completed a publish of " + journal.value.name +
                                  " that was killed before it was done"};
}

}  // namespace qpack
