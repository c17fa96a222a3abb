// `qpack publish`: a package as numbered segments on a static site, and its
// entry in the site's catalogue page.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "catalogue/catalogue.h"
#include "qdb/qdb.h"
#include "qio/atomic.h"
#include "qio/folders.h"
#include "qio/qio.h"
#include "qpack/files.h"
#include "qpack/info.h"
#include "qpack/qpack.h"
#include "qsc/qsc.h"
#include "qsign/qsign.h"

namespace qpack {
namespace {

using qio::Error;
using qio::Result;

constexpr std::string_view kPage = "list.html";
// Every publisher holds the lock on this file from reading the page to its
// last change of the site. The file stays: removing it while one publisher
// waits on it would let the next one in beside it.
constexpr std::string_view kLock = "list.html.lock";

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

// The fingerprint of the key that signed `package`, empty for an unsigned
// one. Inspect has checked the signatures before.
Result<std::string> SignerOf(const std::string& package) {
  Result<Container> package_file = OpenContainer(package);
  if (!package_file.ok()) return package_file.err;
  Result<std::string> chunk = qsc::ReadChunk(package_file.value.file, package_file.value.box, 1);
  if (!chunk.ok()) return Error(package + ": the signature document: " + chunk.err.message());
  if (chunk.value.empty()) return std::string();
  qdb::toolbox sign = qdb::Initqdb();
  Error err = sign.Read(chunk.value);
  if (!err.ok()) return Error(package + ": the signature document: " + err.message());
  Result<std::string> fingerprint = qsign::Fingerprint(sign.Get("public").first.Dstr);
  if (!fingerprint.ok()) return Error(package + ": the signer's key: " + fingerprint.err.message());
  return fingerprint;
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

// The catalogue as the site lists it now; empty when it has no page yet.
Result<Catalogue> SiteCatalogue(const std::string& page) {
  if (!Exists(page)) return Catalogue();
  Result<std::string> html = ReadWhole(page);
  if (!html.ok()) return html.err;
  Result<Catalogue> catalogue = ReadSitePage(html.value);
  if (!catalogue.ok()) {
    return Error(page + ": " + catalogue.err.message() + "; the site is left as it is");
  }
  return catalogue;
}

// New files of the site under temporary names, each written whole and
// flushed before any of them replaces a live file. Those not put in place
// are removed when this goes away.
using Staged = std::vector<qio::AtomicFile>;

// Stages a file for `destination` with what `write` puts into it.
Error Stage(Staged& staged, const std::string& destination,
            const std::function<Error(qio::File&)>& write) {
  Result<qio::AtomicFile> file = qio::AtomicFile::Create(destination);
  if (!file.ok()) return file.err;
  staged.push_back(std::move(file.value));
  qio::File& out = staged.back().file();
  Error err = write(out);
  // Flushed now, so that every staged file is on the disk before the first
  // one is put in place.
  if (err.ok()) err = qio::Sync(out);
  if (!err.ok()) return Error("cannot write " + destination + ": " + err.message());
  return Error();
}

// Stages `count` segments of `size` bytes (the last one shorter) of the file
// `package`, each for its own file "<stem>.<i>".
Error StageSegments(Staged& staged, const std::string& package, const std::string& stem,
                    int64_t count, int64_t size) {
  Result<qio::File> in = qio::Open(package, "r");
  if (!in.ok()) return in.err;
  Result<int64_t> left = in.value.FileSize();
  if (!left.ok()) return left.err;
  for (int64_t i = 0; i < count; ++i) {
    Error err =
        Stage(staged, stem + qio::Format(".%lld", static_cast<long long>(i)),
              [&](qio::File& out) { return qio::Copy(in.value, out, std::min(left.value, size)); });
    if (!err.ok()) return err;
    left.value -= size;
  }
  return Error();
}

Error StagePage(Staged& staged, const std::string& page, const Catalogue& catalogue) {
  Result<std::string> html = CatalogueHtml(catalogue);
  if (!html.ok()) return html.err;
  return Stage(staged, page, [&](qio::File& out) { return qio::Write(out, html.value).err; });
}

// Removes the segments "<name>.<i>" in `site` with i >= `count`: what is left
// of an earlier, longer version. `site` ends with "/".
void RemoveStale(const std::string& site, const std::string& name, int64_t count) {
  Result<std::vector<qio::FolderEntry>> files = qio::ListFolder(site);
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
      (void)qio::RemoveFile(site + file_name);  // see above
    }
  }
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
                          int64_t segment_size) {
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
  if (!IsSiteName(entry.value.name)) {
    return Error("the package name \"" + qio::Cut(entry.value.name) +
                 "\" cannot name files on a site: use letters, digits and - _ + ~ .");
  }
  int64_t size = qio::Size(package);
  if (size < 0) return Error("cannot read the size of " + package);
  entry.value.num = size / segment_size + (size % segment_size != 0);

  // From reading the page to the last change of the site no other publisher
  // runs here: one that read the page meanwhile would write it back without
  // this entry.
  Result<qio::File> lock = qio::LockFile(folder + std::string(kLock));
  if (!lock.ok()) return Error("cannot lock the site: " + lock.err.message());
  std::string page = folder + std::string(kPage);
  Result<Catalogue> catalogue = SiteCatalogue(page);
  if (!catalogue.ok()) return catalogue.err;
  Published published;
  published.entry = entry.value;
  published.fingerprint = signer.value;
  FindEarlier(catalogue.value, published);
  Place(catalogue.value, category, entry.value);
  RemoveLeftovers(folder);

  // Everything new is written whole before the first live file is replaced,
  // so that a full disk or any other failure up to there leaves the site as
  // it was. The segments go in before the page that announces them.
  Staged staged;
  Error err =
      StageSegments(staged, package, folder + entry.value.name, entry.value.num, segment_size);
  if (err.ok()) err = StagePage(staged, page, catalogue.value);
  for (size_t i = 0; err.ok() && i < staged.size(); ++i) err = staged[i].Commit();
  if (!err.ok()) return err;
  RemoveStale(folder, entry.value.name, entry.value.num);
  return published;
}

}  // namespace qpack
