// `qpack publish`: a package as numbered segments on a static site, and its
// entry in the site's catalogue page.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "catalogue/catalogue.h"
#include "qdb/qdb.h"
#include "qio/folders.h"
#include "qio/qio.h"
#include "qpack/files.h"
#include "qpack/info.h"
#include "qpack/qpack.h"
#include "qsc/qsc.h"
#include "qsign/qsign.h"

namespace qpack {
namespace {

namespace fs = std::filesystem;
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
  Result<Catalogue> catalogue = ReadCatalogue(html.value);
  if (!catalogue.ok()) {
    return Error(page + ": " + catalogue.err.message() + "; the site is left as it is");
  }
  return catalogue;
}

// New files of the site under temporary names, each written whole and
// flushed before any of them replaces a live file. Those not put in place
// are removed when this goes away.
using Staged = std::vector<std::unique_ptr<PendingFile>>;

// Stages a file for `destination` with what `write` puts into it.
Error Stage(Staged& staged, const std::string& destination,
            const std::function<Error(qio::File&)>& write) {
  staged.push_back(std::make_unique<PendingFile>(destination));
  PendingFile& file = *staged.back();
  Error err = file.Reserve();
  if (!err.ok()) return err;
  Result<qio::File> out = qio::Open(file.path(), "w");
  if (!out.ok()) return out.err;
  err = write(out.value);
  if (err.ok()) err = qio::Sync(out.value);
  if (!err.ok()) return Error("cannot write " + destination + ": " + err.message());
  return Error();
}

// Stages `count` segments of `size` bytes (the last one shorter) of the file
// `package`, each for its own file "<stem>.<i>".
Error StageSegments(Staged& staged, const std::string& package, const std::string& stem,
                    int64_t count, int64_t size) {
  Result<qio::File> in = qio::Open(package, "r");
  if (!in.ok()) return in.err;
  int64_t left = qio::Size(package);
  for (int64_t i = 0; i < count; ++i) {
    Error err =
        Stage(staged, stem + qio::Format(".%lld", static_cast<long long>(i)),
              [&](qio::File& out) { return qio::Copy(in.value, out, std::min(left, size)); });
    if (!err.ok()) return err;
    left -= size;
  }
  return Error();
}

Error StagePage(Staged& staged, const std::string& page, const Catalogue& catalogue) {
  Result<std::string> html = CatalogueHtml(catalogue);
  if (!html.ok()) return html.err;
  return Stage(staged, page, [&](qio::File& out) { return qio::Write(out, html.value).err; });
}

// Removes the segments "<name>.<i>" in `site` with i >= `count`: what is left
// of an earlier, longer version.
void RemoveStale(const std::string& site, const std::string& name, int64_t count) {
  std::error_code ec;
  std::string prefix = name + ".";
  for (const fs::directory_entry& file : fs::directory_iterator(qio::NativePath(site), ec)) {
    std::string file_name = qio::PathText(file.path().filename());
    if (!file_name.starts_with(prefix) || file_name.size() == prefix.size()) continue;
    std::string_view digits = std::string_view(file_name).substr(prefix.size());
    int64_t i = 0;
    auto [end, result] = std::from_chars(digits.data(), digits.data() + digits.size(), i);
    if (end != digits.data() + digits.size() || digits[0] == '-' || digits[0] == '+') continue;
    if (result == std::errc::result_out_of_range || i >= count) {
      std::error_code ignored;
      fs::remove(file.path(), ignored);
    }
  }
}

// Whether `name` is that of a temporary file for the page or a segment.
bool IsPublishersPending(std::string_view name) {
  if (!IsPendingName(name)) return false;
  std::string_view destination = name.substr(0, name.rfind(".tmp-"));
  if (destination == kPage) return true;
  std::string_view number = destination.substr(destination.rfind('.') + 1);
  return !number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos;
}

// Removes the temporary files for the page and segments that a publisher
// killed before it could rename them left in `site`. Only a publisher holding
// the lock calls this, so no other one is writing such files now.
void RemoveLeftovers(const std::string& site) {
  std::error_code ec;
  for (const fs::directory_entry& file : fs::directory_iterator(qio::NativePath(site), ec)) {
    if (!IsPublishersPending(qio::PathText(file.path().filename()))) continue;
    std::error_code ignored;
    if (file.is_regular_file(ignored)) fs::remove(file.path(), ignored);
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
  if (!PlainName(entry.value.name)) {
    return Error("the package name \"" + qio::Cut(entry.value.name) +
                 "\" cannot name files on a site: use letters, digits and - _ + ~ .");
  }
  int64_t size = qio::Size(package);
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
  for (size_t i = 0; err.ok() && i < staged.size(); ++i) err = staged[i]->Commit();
  if (!err.ok()) return err;
  RemoveStale(folder, entry.value.name, entry.value.num);
  return published;
}

}  // namespace qpack
