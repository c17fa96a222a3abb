/*
 * Turns a Journal into lines of text and back. ReadJournal splits the text, checks the header and
 * the entry name, then passes each file line to ReadFile, which appends to the same Journal. What
 * was appended so far decides which segment name is due next, so the lines must be read in order.
 * WriteJournal checks nothing; the rules of form are held on the reading side.
 */
#include "qpack/journal.h"

#include <charconv>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "qio/atomic.h"
#include "qio/qio.h"
#include "qio/text.h"
#include "qpack/qpack.h"

namespace qpack {
namespace {

using qio::Error;

constexpr std::string_view kHeader = "qpack journal 1";
// The space at the end is part of the prefix, so cutting off the prefix's length leaves just the
// name or the words.
constexpr std::string_view kEntry = "entry ";
constexpr std::string_view kFile = "file ";
constexpr std::string_view kEnd = "end";

// The words of `line` between single spaces.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  for (size_t at = 0;;) {
    size_t space = line.find(' ', at);
    // For the last word `space` is npos, and substr clips the overlong length to the end of the
    // line. Two spaces in a row give an empty word, which breaks the count of four in ReadFile.
    words.push_back(line.substr(at, space - at));
    if (space == std::string_view::npos) return words;
    at = space + 1;
  }
}

// A size as WriteJournal writes it: decimal digits, no sign, no leading zero.
bool ReadSize(std::string_view text, int64_t& size) {
  // from_chars alone would accept "-1" and "01"; a lone "0" passes.
  if (text.empty() || (text[0] == '0' && text.size() > 1) || text[0] == '-' || text[0] == '+') {
    return false;
  }
  auto [end, result] = std::from_chars(text.data(), text.data() + text.size(), size);
  // A number past int64_t sets an error, and trailing characters as in "12x" leave `end` short.
  return result == std::errc() && end == text.data() + text.size();
}

// Why `words` (of a file line) do not name the next file of `journal`: the
// segment that follows those before, or the page.
Error ReadFile(const std::vector<std::string_view>& words, Journal& journal) {
  if (words.size() != 4) return Error("a file line has four words");
  JournalFile file{std::string(words[0]), std::string(words[1]), {}};
  // The count of segments read so far is the next one's number: after hello.0 only hello.1 or the
  // page will do, so a gap or a repeat is refused.
  std::string segment = SegmentName(journal.name, journal.SegmentCount());
  if (file.destination != segment && file.destination != kPage) {
    return Error("\"" + qio::Cut(file.destination) + "\" is neither " + segment + " nor " +
                 std::string(kPage));
  }
  if (!qio::IsTemporaryName(file.temporary) ||
      qio::DestinationOf(file.temporary) != file.destination) {
    return Error("\"" + qio::Cut(file.temporary) + "\" is no temporary name of " +
                 file.destination);
  }
  if (!ReadSize(words[2], file.holds.size)) {
    return Error("\"" + qio::Cut(words[2]) + "\" is no size");
  }
  file.holds.sha256 = std::string(words[3]);
  if (!catalogue::IsSha256Hex(file.holds.sha256)) {
    return Error("\"" + qio::Cut(words[3]) + "\" is no SHA-256 in lower-case hex");
  }
  // Appended only once every word has passed; this moves the due segment on for the next line.
  journal.files.push_back(std::move(file));
  return Error();
}

}  // namespace

int64_t Journal::SegmentCount() const {
  int64_t count = 0;
  for (const JournalFile& file : files) count += file.destination != kPage;
  return count;
}

std::string WriteJournal(const Journal& journal) {
  std::string text = std::string(kHeader) + "\n" + std::string(kEntry) + journal.name + "\n";
  for (const JournalFile& file : journal.files) {
    text += std::string(kFile) + file.temporary + " " + file.destination + " " +
            std::to_string(file.holds.size) + " " + file.holds.sha256 + "\n";
  }
  return text + std::string(kEnd) + "\n";
}

qio::Result<Journal> ReadJournal(std::string_view text) {
  // Also refuses empty text, so there is a lines[0] below and each search for a line end finds
  // one.
  if (!text.ends_with('\n')) return Error("it does not end with a line feed");
  std::vector<std::string_view> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (lines[0] != kHeader) return Error("it is no journal of qpack");
  Journal journal;
  if (lines.size() < 2 || !lines[1].starts_with(kEntry) ||
      !IsSiteName(lines[1].substr(kEntry.size()))) {
    return Error("line 2 names no package");
  }
  journal.name = std::string(lines[1].substr(kEntry.size()));
  size_t n = 2;
  for (; n < lines.size() && lines[n].starts_with(kFile); ++n) {
    if (!journal.files.empty() && journal.files.back().destination == kPage) {
      return Error("line " + std::to_string(n + 1) + ": a file after " + std::string(kPage));
    }
    Error err = ReadFile(Words(lines[n].substr(kFile.size())), journal);
    if (!err.ok()) return Error("line " + std::to_string(n + 1) + ": " + err.message());
  }
  if (journal.files.empty() || journal.files.back().destination != kPage) {
    return Error("it names no new " + std::string(kPage));
  }
  // Here n is the first line that is no file line. If there is none, n equals lines.size() and the
  // first test settles it before lines[n] is read.
  if (n + 1 != lines.size() || lines[n] != kEnd) {
    if (n == lines.size()) return Error("it ends before its last line, \"end\"");
    return Error("line " + std::to_string(n + 1) + " is not its last line, \"end\"");
  }
  return journal;
}

}  // namespace qpack
