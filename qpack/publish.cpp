// `qpack publish`: a package as numbered segments on a static site, and its
// entry in the site's catalogue page.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "catalogue/catalogue.h"
#include "qdb/qdb.h"
#include "qio/atomic.h"
#include "qio/folders.h"
#include "qio/qio.h"
#include "qpack/files.h"
#include "qpack/info.h"
#include "qpack/journal.h"
#include "qpack/qpack.h"
#include "qpack/recover.h"
#include "qpack/site.h"
#include "qpkg/qpkg.h"
#include "qsc/qsc.h"
#include "qsc/walker.h"
#include "qsign/qsign.h"

namespace qpack {
namespace {

using qio::Error;
using qio::Result;

// The catalogue entry of a package, from its info document.
Result<Entry> PackageEntry(const std::string& package) {
  Result<Container> package_file = OpenContainer(package);
  if (!package_file.ok()) return package_file.err;
  Result<std::string> chunk = qsc::ReadChunk(package_file.value.file, package_file.value.box, 0);
  if (!chunk.ok()) return Error(package + ": the info document: " + chunk.err.message());
  Error err = CheckInfoText(chunk.value);
  if (!err.ok()) return Error(package + ": the info document: " + err.message());
  qdb::toolbox info = qdb::Initqdb();
  err = info.Read(chunk.value);
  if (!err.ok()) return Error(package + ": the info document: " + err.message());
  Result<Entry> entry = InfoEntry(info);
  if (!entry.ok()) return Error(package + ": the info document: " + entry.err.message());
  return entry;
}

// The fingerprint of the key whose public key the signature document
// `chunk` of `package` carries; empty for an unsigned one (no document).
Result<std::string> SignerIn(const std::string& package, const std::string& chunk) {
  if (chunk.empty()) return std::string();
  qdb::toolbox sign = qdb::Initqdb();
  Error err = sign.Read(chunk);
  if (!err.ok()) return Error(package + ": the signature document: " + err.message());
  Result<std::string> fingerprint = qsign::Fingerprint(sign.Get("public").first.Dstr);
  if (!fingerprint.ok()) return Error(package + ": the signer's key: " + fingerprint.err.message());
  return fingerprint;
}

// The fingerprint of the key that signed `package`, empty for an unsigned
// one. Inspect has checked the signatures before.
Result<std::string> SignerOf(const std::string& package) {
  Result<Container> package_file = OpenContainer(package);
  if (!package_file.ok()) return package_file.err;
  Result<std::string> chunk = qsc::ReadChunk(package_file.value.file, package_file.value.box, 1);
  if (!chunk.ok()) return Error(package + ": the signature document: " + chunk.err.message());
  return SignerIn(package, chunk.value);
}

// The signature document of the package that `entry`'s segments in `folder`
// hold, walked from their start up to its end only; nothing else is kept.
Result<std::string> SiteSignatureChunk(const std::string& folder, const Entry& entry) {
  std::vector<std::string> paths;
  int64_t total = 0;
  for (int64_t i = 0; i < entry.num; ++i) {
    paths.push_back(folder + SegmentName(entry.name, i));
    int64_t size = qio::Size(paths.back());
    if (size < 0) return Error("cannot read " + paths.back());
    total += size;
  }
  constexpr int64_t kReadPiece = 64 * 1024;
  qsc::Walker walk(total);
  std::string chunk;
  for (const std::string& path : paths) {
    Result<qio::File> in = qio::Open(path, "r");
    if (!in.ok()) return in.err;
    for (int64_t at = 0;;) {
      Result<std::string> piece = qio::ReadAt(in.value, at, kReadPiece);
      if (!piece.ok()) return piece.err;
      if (piece.value.empty()) break;
      at += static_cast<int64_t>(piece.value.size());
      for (std::string_view rest = piece.value; !rest.empty();) {
        switch (walk.Next(rest)) {
          case qsc::Walker::Event::kChunk:
            if (walk.chunk_index() == 1 && walk.chunk_length() > qpkg::kDocumentLimit) {
              return Error("the signature document is too large");
            }
            break;
          case qsc::Walker::Event::kData:
            if (walk.chunk_index() == 1) chunk.append(walk.data());
            break;
          case qsc::Walker::Event::kChunkEnd:
            if (walk.chunk_index() == 1) return chunk;
            break;
          case qsc::Walker::Event::kEnd:
            return Error("no signature document");
          case qsc::Walker::Event::kRefused:
            return walk.error();
          case qsc::Walker::Event::kMore:
          case qsc::Walker::Event::kHeader:
            break;
        }
      }
    }
  }
  return Error("no signature document");
}

// What users of the name will meet once `published` replaces the entry
// the site listed: a refusal at unpack for a new signer or none, and an
// older version. Said, not refused: the publisher decides. A site entry
// whose package cannot be read (torn, or removed by hand) tells nothing
// about its signer; `qpack check` reports it.
void WarnOfChanges(const std::string& folder, Published& published) {
  const Entry& earlier = published.earlier;
  const Entry& entry = published.entry;
  Result<std::string> chunk = SiteSignatureChunk(folder, earlier);
  Result<std::string> signer = chunk.ok() ? SignerIn(folder + earlier.name, chunk.value) : chunk;
  const std::string refused = ": dev refuses it for everyone who has unpacked " + entry.name +
                              " before, until they delete its line in their known_keys.qdb";
  if (signer.ok() && !signer.value.empty() && signer.value != published.fingerprint) {
    published.warnings.push_back(
        entry.name + " was signed by " + signer.value + " and is now " +
        (published.fingerprint.empty() ? "unsigned" : "signed by " + published.fingerprint) +
        refused);
  }
  if (entry.version < earlier.version) {
    published.warnings.push_back(
        qio::Format("the version of %s goes down, %.4f -> %.4f: dev users get the older one",
                    entry.name.c_str(), earlier.version, entry.version));
  }
}

// Notes in `published` the entry of its name that `catalogue` lists now.
void FindEarlier(const Catalogue& catalogue, Published& published) {
  for (size_t c = 0; c < catalogue.size() && !published.replaced; ++c) {
    for (const Entry& entry : catalogue[c]) {
      if (entry.name != published.entry.name) continue;
      published.replaced = true;
      published.earlier = entry;
      published.earlier_category = c;
      break;
    }
  }
}

// New files of the site under temporary names, each written whole and
// flushed before any of them replaces a live file, and the journal that
// names them. Those not put in place are removed when this goes away, unless
// the journal was written.
struct Staged {
  std::vector<qio::AtomicFile> files;
  Journal journal;
};

// Stages a file for `name` in `folder`: `write` puts its bytes into it and
// hands each piece to the function it is given, which counts and hashes them
// for the journal.
using Writer = std::function<Error(qio::File&, const std::function<void(std::string_view)>&)>;
Error Stage(Staged& staged, const std::string& folder, const std::string& name,
            const Writer& write) {
  Result<qio::AtomicFile> file = qio::AtomicFile::Create(folder + name);
  if (!file.ok()) return file.err;
  staged.files.push_back(std::move(file.value));
  qio::AtomicFile& atomic = staged.files.back();
  qsign::Sha256 hasher;
  int64_t size = 0;
  Error err = write(atomic.file(), [&](std::string_view piece) {
    hasher.Update(piece);
    size += static_cast<int64_t>(piece.size());
  });
  // Flushed now, so that every staged file is on the disk before the first
  // one is put in place.
  if (err.ok()) err = qio::Sync(atomic.file());
  if (!err.ok()) return Error("cannot write " + folder + name + ": " + err.message());
  // Closed now, still removed if the publish goes no further: a package in
  // many segments would otherwise hold one open file per segment.
  atomic.file().Close();
  staged.journal.files.push_back(
      {atomic.temp_path().substr(folder.size()), name, {size, hasher.HexFinal()}});
  return Error();
}

// Stages `count` segments of `size` bytes (the last one shorter) of the file
// `package`, each for its own file "<name>.<i>" in `folder`. The size and
// SHA-256 of the whole package, as read for the segments.
Result<Vouch> StageSegments(Staged& staged, const std::string& package, const std::string& folder,
                            const std::string& name, int64_t count, int64_t size) {
  Result<qio::File> in = qio::Open(package, "r");
  if (!in.ok()) return in.err;
  Result<int64_t> left = in.value.FileSize();
  if (!left.ok()) return left.err;
  staged.journal.name = name;
  qsign::Sha256 whole;
  int64_t total = 0;
  for (int64_t i = 0; i < count; ++i) {
    int64_t length = std::min(left.value, size);
    Error err =
        Stage(staged, folder, SegmentName(name, i), [&](qio::File& out, const auto& written) {
          return qio::Copy(in.value, out, length, [&](std::string_view piece) {
            written(piece);
            whole.Update(piece);
          });
        });
    if (!err.ok()) return err;
    left.value -= length;
    total += length;
  }
  return Vouch{total, whole.HexFinal()};
}

Error StagePage(Staged& staged, const std::string& folder, const Catalogue& catalogue) {
  Result<std::string> html = CatalogueHtml(catalogue);
  if (!html.ok()) return html.err;
  return Stage(staged, folder, std::string(kPage), [&](qio::File& out, const auto& written) {
    written(html.value);
    return qio::Write(out, html.value).err;
  });
}

// Writes the journal of `staged`, then puts its files in place in order.
// From the journal on, a failure or a kill leaves the staged files for the
// next publisher, which completes what the journal names.
Error PutInPlace(const std::string& folder, Staged& staged, const StepHook& after_step) {
  Error err = qio::WriteWhole(folder + std::string(kJournal), WriteJournal(staged.journal));
  if (!err.ok()) return Error("cannot write the journal: " + err.message());
  for (qio::AtomicFile& file : staged.files) file.Release();
  Tell(after_step, "wrote the journal");
  return CompleteJournal(folder, staged.journal, after_step);
}

// Whether `name` is that of a temporary file for the page or a segment.
bool IsPublishersPending(std::string_view name) {
  if (!qio::IsTemporaryName(name)) return false;
  std::string_view destination = qio::DestinationOf(name);
  if (destination == kPage) return true;
  std::string_view number = destination.substr(destination.rfind('.') + 1);
  return !number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos;
}

// Removes the temporary files for the page and segments that a publisher
// killed before it could rename them left in `site`. Only a publisher holding
// the lock calls this, so no other one is writing such files now.
void RemoveLeftovers(const std::string& site) {
  Result<std::vector<qio::FolderEntry>> files = qio::ListFolder(site);
  if (!files.ok()) return;  // leftovers harm nobody: no page names them
  for (const qio::FolderEntry& file : files.value) {
    if (file.kind != qio::FolderEntry::Kind::kFile || !IsPublishersPending(file.name)) continue;
    (void)qio::RemoveFile(site + file.name);  // see above
  }
}

}  // namespace

Result<Published> Publish(const std::string& site, const std::string& package, size_t category,
                          int64_t segment_size, const StepHook& after_step) {
  if (category >= catalogue::kCategories.size()) return Error("no such category");
  if (segment_size <= 0) return Error("the segment size must be at least 1 byte");
  if (!qio::IsFolder(site)) return Error(site + " is not a folder");
  std::string folder = site.ends_with('/') ? site : site + "/";

  // A package that fails its checks would only be refused by everyone who
  // downloads it.
  Result<Report> report = Inspect(package);
  if (!report.ok()) return report.err;
  if (report.value.failures > 0) {
    return Error(package + " fails its checks; qpack inspect shows which");
  }
  Result<Entry> entry = PackageEntry(package);
  if (!entry.ok()) return entry.err;
  Result<std::string> signer = SignerOf(package);
  if (!signer.ok()) return signer.err;
  Error unnamed = CheckSiteName(entry.value.name);
  if (!unnamed.ok()) return unnamed;
  int64_t size = qio::Size(package);
  if (size < 0) return Error("cannot read the size of " + package);
  entry.value.num = size / segment_size + (size % segment_size != 0);

  // From reading the page to the last change of the site no other publisher
  // runs here: one that read the page meanwhile would write it back without
  // this entry.
  Result<qio::File> lock = qio::LockFile(folder + std::string(kLock));
  if (!lock.ok()) return Error("cannot lock the site: " + lock.err.message());
  Published published;
  // A publish that was killed midway is completed before anything else.
  Result<std::vector<std::string>> repairs = FinishUnfinished(folder, after_step);
  if (!repairs.ok()) return repairs.err;
  published.repairs = std::move(repairs.value);
  Result<Catalogue> catalogue = ReadSiteCatalogue(folder);
  if (!catalogue.ok()) return Error(catalogue.err.message() + "; the site is left as it is");
  RemoveLeftovers(folder);

  // Everything new is written whole before the first live file is replaced,
  // so that a full disk or any other failure up to there leaves the site as
  // it was. The segments go in before the page that announces them.
  Staged staged;
  Result<Vouch> whole =
      StageSegments(staged, package, folder, entry.value.name, entry.value.num, segment_size);
  if (!whole.ok()) return whole.err;
  entry.value.size = whole.value.size;
  entry.value.sha256 = whole.value.sha256;
  published.entry = entry.value;
  published.fingerprint = signer.value;
  FindEarlier(catalogue.value, published);
  // The live segments are still the earlier package's.
  if (published.replaced) WarnOfChanges(folder, published);
  Place(catalogue.value, category, entry.value);
  Error err = StagePage(staged, folder, catalogue.value);
  if (err.ok()) err = PutInPlace(folder, staged, after_step);
  if (!err.ok()) return err;
  return published;
}

}  // namespace qpack
