// The front end of `dev`: its two settings and its two commands.
#ifndef DEV_DEV_H_
#define DEV_DEV_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/catalogue.h"
#include "dev/files.h"
#include "qdb/qdb.h"
#include "qio/error.h"
#include "qpkg/qpkg.h"

namespace dev {

// The operating-system number of this build; packages name their payloads by
// it, and 0 there means any operating system.
#if defined(_WIN32)
inline constexpr int64_t OSnum = 1;
#elif defined(__linux__)
inline constexpr int64_t OSnum = 2;
#elif defined(__APPLE__)
inline constexpr int64_t OSnum = 3;
#else
#error "no operating-system number for this platform"
#endif

// What `dev --version` prints after "dev ".
inline constexpr std::string_view kVersion = "1.0";

// The base URL of the package site, ending in "/". `download` replaces it with
// its operand when one is given.
extern std::string URL;

// The program's own file name, from argument 0: no package may take it.
extern std::string Program;

// How a command ended; main turns it into the process's exit status.
enum class Outcome {
  kDone,     // the command did all it was asked: status 0
  kFailed,   // anything else, a fault included: status 1
  kUsage,    // no command, or an unknown one: status 2
  kStopped,  // the user stopped a download by a signal: status 1, no exit prompt
};
int ExitStatus(Outcome outcome);

// `unpack`: unpacks the package file at an absolute path next to the program.
// One unpack at a time works in a program folder: it holds the lock on
// kUnpackLock from its start to its result line. A package name whose
// signer's key is known takes only packages signed by that key. kDone once
// the result line is printed, else kFailed; every failure also gets a
// "dev: " line on standard error, and the first key recorded for a name a
// note there.
Outcome func0(const std::string& path);

// Beside the program: the lock file of `unpack`, and the known-keys document.
using files::kKnownKeys;
using files::kUnpackLock;
// The largest known-keys document read (16 MiB, as a package's documents):
// about 170,000 entries, read and checked in a moment.
inline constexpr int64_t kKnownKeysLimit = qpkg::kDocumentLimit;

// The known-keys document: for each package name, the fingerprint of the key
// it was first unpacked with (qsign::Fingerprint).
struct KnownKeys {
  using Map = std::map<std::string, std::string>;
  bool file = false;  // whether there is a file
  std::string text;   // as read; empty when there is no file
  qdb::toolbox doc = qdb::Initqdb();
  std::vector<size_t> line_of;  // the line of the text, from 1, of each entry of doc
  Map keys;    // platform::FolderKey of the package name -> SameKeyForm of its fingerprint
  Map labels;  // platform::FolderKey of the package name -> the label of its entry
};

// A fingerprint as pins are compared: without the padding "=" that base64
// tools put at its end, so that a pin pasted from such a tool is the same key.
std::string SameKeyForm(std::string_view fingerprint);

// The lines of `known`'s text, with their numbers from 1 ("3: 0.name = ..."),
// that give the entry of `name`: what a user deletes to accept a new key.
std::vector<std::string> EntryLines(const KnownKeys& known, const std::string& name);

// Reads kKnownKeys; no file gives no entries. A file that cannot be read,
// one larger than kKnownKeysLimit, or one whose text is not a list of entries
// "N.name" and "N.key" (both texts, each name once), is an error that names
// the file: it never counts as empty. A text that is still what `earlier`
// read gives `earlier` again, not parsed a second time.
qio::Result<KnownKeys> ReadKnownKeys(const KnownKeys* earlier = nullptr);

// Adds the entry `name` -> `fingerprint` to the document as read, and
// replaces kKnownKeys with it whole (temporary file, flush, rename). The
// caller holds the unpack lock.
qio::Error AddKnownKey(const KnownKeys& known, const std::string& name,
                       const std::string& fingerprint);
// Puts kKnownKeys back as `known` was read: its text, or no file. The caller
// holds the unpack lock.
qio::Error RestoreKnownKeys(const KnownKeys& known);
// Whether `name` may name a package folder ./NAME/ and a download
// NAME_dwn.webp here: qpkg::CheckName with dev's own names (Program among
// them), and not Program under any name of its folder.
qio::Error CheckTarget(const std::string& name);

// `download`: lists the catalogue under URL, then downloads each entry
// named in `names` in turn without asking, or, with no names, what the user
// picks at the prompt. kDone when the catalogue listed without a "web error"
// line and every download asked for printed "download : ...", kStopped when
// the user stopped a download by a signal, else kFailed.
Outcome func1(const std::vector<std::string>& names = {});

using catalogue::pkg_db;

// The entries of one category (an id of catalogue::kCategories) of the
// catalogue page under URL (qcom::CataloguePage), from entry 0 up to the first number that
// has no name. On failure the error of the page fetch or of the reader.
// The published interface names this reader; func1 itself fetches and
// parses the page once for all three categories, which gives the same
// entries and errors with one request instead of three.
qio::Result<std::vector<pkg_db>> get_pkg(const std::string& id);

// The number in an answer to the download prompt: an optional sign and
// decimal digits, with spaces and tabs around them, held to the int64
// limits; nothing for any other answer, which the prompt asks again.
std::optional<int64_t> AnswerNumber(std::string_view answer);

// `text` right-aligned in at least `width` characters (code points); a longer
// text comes back whole.
std::string PadLeft(std::string_view text, size_t width);

// The package name in a package file's path: from just after the last "/" up to
// the last "_"; a fault (std::out_of_range) when the file name holds no "_".
std::string PackageName(const std::string& path);

// Runs one command line, as main does between its start and its exit prompt.
// When the program's folder cannot be made the working directory, it prints
// that error alone and runs no command (kFailed). Arguments after the
// operand name the entries to download; `unpack` ignores them.
Outcome Run(int argc, const char* const* argv);

// A line for a person on standard error: "dev: " + `text`.
void Say(const std::string& text);
// What a person is told about `err`: its cause, or `fallback` when it has
// none. Either names the file or URL concerned.
std::string CauseOr(const qio::Error& err, const std::string& fallback);

}  // namespace dev

#endif  // DEV_DEV_H_
