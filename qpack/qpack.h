// The publisher's side: keys, folder archives, packages, and the static site
// that `dev download` reads (a catalogue page list.html and each package as
// numbered segments NAME.0, NAME.1, ...). Each function here is the work of
// one qpack subcommand; main.cpp only reads the command line.
#ifndef QPACK_QPACK_H_
#define QPACK_QPACK_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalogue/catalogue.h"
#include "qio/error.h"

namespace qpack {

inline constexpr int kDefaultBits = 3072;
// The key sizes that qsign makes.
inline constexpr int kFewestBits = 2048;
inline constexpr int kMostBits = 16384;
inline constexpr int64_t kDefaultSegmentSize = int64_t{1} << 20;

// The public key that goes with the private key at `private_path`: a final
// ".pem" is replaced by ".pub.pem", any other name gets ".pub.pem" appended
// (key.pem -> key.pub.pem, signer -> signer.pub.pem).
std::string PublicKeyPath(std::string_view private_path);

// Writes a new RSA key of `bits` bits: the private key (PKCS #8 PEM, readable
// by its owner only) at `private_path` and the public key beside it. Refuses
// to replace either file, a `private_path` ending in ".pub.pem" and a size
// outside kFewestBits to kMostBits.
// `before_making` is called once the names are found free, just before the
// key is made, which takes minutes for the largest keys.
qio::Error Keygen(const std::string& private_path, int bits,
                  const std::function<void()>& before_making = {});

// Writes the folder archive of the tree under `folder` to `out`. `out`
// appears only once it is complete.
qio::Error ZipFolder(const std::string& folder, const std::string& out);

// What `qpack build` makes a package from.
struct BuildPlan {
  std::string info_path;  // the info document (qdb text)
  std::string key_path;   // private key; empty for an unsigned package
  // One payload per entry: the operating-system number (0 for any) and the
  // folder that the payload holds under its own name.
  std::vector<std::pair<int64_t, std::string>> payloads;
  std::string out;
};

// Told of each warning about what a command makes, one sentence each: a
// package that works, but not as its publisher may think.
using Warn = std::function<void(const std::string& warning)>;

// Writes the package of `plan` to plan.out, which appears only once it is
// complete. The public key is read from PublicKeyPath(key_path). The
// package name must be one that Publish takes. `warn` (when given) hears of
// each payload that no dev ever unpacks.
qio::Error Build(const BuildPlan& plan, const Warn& warn = {});

// What `qpack inspect` found in a container file.
struct Report {
  std::string text;  // one finding per line
  int failures = 0;  // checksums and signatures that do not hold, and the like
};

// Describes the container at `path`: its prefix, subtype and chunks, and for
// a folder archive or a package what those hold and whether their checksums
// and signatures hold. Fails only when the file is no container.
qio::Result<Report> Inspect(const std::string& path);

// One catalogue entry, as `dev download` reads it.
using Entry = catalogue::pkg_db;
// One list of entries per paragraph of the catalogue page (catalogue::kCategories).
using Catalogue = catalogue::Catalogue;

// The entries of a catalogue page, each paragraph from entry 0 up to the first
// number without a name. A missing paragraph is an empty category. A paragraph
// that does not read as a document is an error, and so is one that holds what
// CatalogueHtml would not write back: an entry after a gap in the numbering, a
// key that is no entry field, a field of another kind.
qio::Result<Catalogue> ReadSitePage(std::string_view html);
// The catalogue page for `catalogue`: valid HTML with every text escaped.
qio::Result<std::string> CatalogueHtml(const Catalogue& catalogue);
// `text` with & < > " ' written as character references, and carriage
// returns too, which a page would otherwise turn into line feeds.
std::string HtmlEscape(std::string_view text);
// Puts `entry` into category `category`: in place of an entry of the same
// name there, else at its end; entries of that name elsewhere are dropped.
void Place(Catalogue& catalogue, size_t category, const Entry& entry);

// Whether `name` can name segment files and their addresses unchanged:
// letters, digits and "-", "_", "+", "~", ".", not starting with ".".
bool IsSiteName(std::string_view name);
// IsSiteName as the error a publisher reads: "the package name "NAME"
// cannot name files on a site: ...", or none.
qio::Error CheckSiteName(std::string_view name);

// What `qpack publish` did: the entry as published, who signed it, and the
// entry of that name the page listed before, if any.
struct Published {
  Entry entry;
  std::string fingerprint;      // the signer's key (qsign::Fingerprint); empty when unsigned
  bool replaced = false;        // whether the page listed the name before
  Entry earlier;                // that entry, when replaced
  size_t earlier_category = 0;  // and its category (an index into catalogue::kCategories)
  // What it repaired first, one sentence each: a publish that was killed and
  // that it completed, or entries it dropped when that could not be done.
  std::vector<std::string> repairs;
  // What users of the name will meet, one sentence each: another signer than
  // the entry it replaced, or none, and a lower version.
  std::vector<std::string> warnings;
};

// Told of each change a publish makes to the site from its journal on, right
// after it ("wrote the journal", "renamed hello.0", ...); a test stops the
// publish there as a kill would. Nothing else hangs on it.
using StepHook = std::function<void(const std::string& step)>;

// Splits the package at `package` into segments of `segment_size` bytes in
// `site` and lists it, with its size and SHA-256, in category `category` (an
// index into catalogue::kCategories) of site/list.html.
//
// Holding the site's lock, it first finishes a publish that was killed
// midway, as its journal records it. It writes every new file under a
// temporary name and flushes it, then records them in the journal
// list.html.journal, then puts them in place (the segments, then the page),
// and last removes the journal.
qio::Result<Published> Publish(const std::string& site, const std::string& package, size_t category,
                               int64_t segment_size, const StepHook& after_step = {});

// What `qpack check` found in a site folder.
struct SiteCheck {
  std::string text;               // one line per entry, and one for an unfinished publish
  std::vector<std::string> torn;  // the entries whose segments do not match, by name
  // Torn entries, and a journal that does not read (no publish goes on then).
  int failures = 0;
};

// Checks each entry of the catalogue in `site` that gives a size and SHA-256:
// do its segments, joined, match them? Holds the site's lock meanwhile, so
// that a publish under way is not taken for a torn site. Fails when the page
// does not read.
qio::Result<SiteCheck> CheckSite(const std::string& site);

}  // namespace qpack

#endif  // QPACK_QPACK_H_
