// qpkg: Unpack of arbitrary bytes for operating system 2, in a work folder of
// its own. Nothing outside ./temp675 of the work folder may appear, change or
// go away, and no symbolic link appears anywhere. A success only ever comes
// for a "QPKG" container whose reserve holds the checksums of its two
// documents, whose payload is the one the info document selects, and which is
// either unsigned or carries a signature of that payload that verifies with
// the public key it names; the payload extracted is the payload checked, and
// the returned folder lies in ./temp675/temp/. The seed packages are signed
// with one fixed key pair.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include "fuzz/fuzzutil.h"
#include "qdb/qdb.h"
#include "qio/qio.h"
#include "qpkg/qpkg.h"
#include "qsc/qsc.h"
#include "qsign/qsign.h"
#include "testutil/testutil.h"

namespace {

namespace fs = std::filesystem;
using fuzzutil::Require;

constexpr int64_t kOsnum = 2;

// The folder Unpack works in, made on the first call.
const fs::path& WorkFolder() {
  static const fs::path folder = [] {
    fs::path work = fuzzutil::Scratch() / "work";
    fs::create_directory(work);
    fuzzutil::WriteFile(work / "bystander", "left alone");
    return work;
  }();
  return folder;
}

// Runs `action` with the work folder as the working directory, and returns
// to the folder before: libFuzzer's own paths may be relative to it.
template <class F>
void InWorkFolder(F action) {
  fs::path before = fs::current_path();
  Require(chdir(WorkFolder().c_str()) == 0, "the work folder can be entered");
  action();
  Require(chdir(before.c_str()) == 0, "the folder before can be entered again");
}

// The payload number that the info document selects for kOsnum, or -1.
int64_t Selected(const qdb::toolbox& info) {
  for (int64_t want : {int64_t{0}, kOsnum}) {
    for (int64_t j = 0;; ++j) {
      auto [data, found] = info.Get("pkg" + std::to_string(j));
      if (found.empty()) break;
      if (data.Dint == want) return j;
    }
  }
  return -1;
}

// Checks a success against the package file itself.
void CheckSuccess(const std::string& package, const qpkg::toolbox& record,
                  const std::string& result) {
  qsc::toolbox box = qsc::Initqsc();
  box.Path = package;
  box.Chunked = true;
  qio::Result<qio::File> file = box.OpenIndexed();
  Require(file.ok() && box.Subtype == "QPKG", "success only for a QPKG container");
  qio::Result<std::string> info_read = qsc::ReadChunk(file.value, box, 0);
  qio::Result<std::string> sign_read = qsc::ReadChunk(file.value, box, 1);
  Require(info_read.ok() && sign_read.ok(), "both documents read");
  const std::string& info_chunk = info_read.value;
  const std::string& sign_chunk = sign_read.value;
  Require(box.Reserve == qsc::Crc32hash(info_chunk) + qsc::Crc32hash(sign_chunk),
          "success only with the checksums of both documents");

  qdb::toolbox info = qdb::Initqdb();
  (void)info.Read(info_chunk);  // unpacking takes what reads of it, as here
  int64_t d = Selected(info);
  Require(d >= 0 && box.Positions.size() > static_cast<size_t>(d) + 2,
          "success only with a selected payload that is there");
  qio::Result<std::string> payload = qsc::ReadChunk(file.value, box, static_cast<size_t>(d) + 2);
  Require(payload.ok(), "the selected payload reads");

  if (sign_chunk.empty()) {
    Require(record.Public.empty(), "an unsigned package names no key");
  } else {
    qdb::toolbox signs = qdb::Initqdb();
    (void)signs.Read(sign_chunk);  // unpacking takes what reads of it, as here
    std::string key = signs.Get("public").first.Dstr;
    std::string signature = signs.Get("pkg" + std::to_string(d)).first.Dbytes;
    Require(record.Public == key, "Public is the key the package names");
    std::string digest = qsign::Sha3_512Sum(info_chunk + payload.value);
    qio::Result<bool> verified = qsign::Verify(key, signature, digest);
    Require(verified.ok() && verified.value, "a signed success verified its payload");
  }

  qio::Result<qio::File> copy = qio::Open("./temp675/temp.webp", "r");
  Require(copy.ok(), "the payload copy opens");
  qio::Result<std::string> copied = qio::Read(copy.value, -1);
  Require(copied.ok() && copied.value == payload.value,
          "the payload extracted is the payload checked");
  std::string tree = qio::Abs("./temp675/temp");
  Require(result.compare(0, tree.size(), tree) == 0 && result.size() > tree.size(),
          "the package folder lies in the extracted tree");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& base = fuzzutil::Scratch();
  WorkFolder();  // made before the first snapshot
  std::string package = qio::PathText(base / "package.webp");
  fuzzutil::WriteFile(package, fuzzutil::Bytes(data, size));
  std::map<std::string, std::string> before = testutil::Snapshot(base, "work/temp675");

  InWorkFolder([&] {
    qpkg::toolbox record;
    record.Osnum = kOsnum;
    qio::Result<std::string> result;
    bool thrown = false;
    try {
      result = record.Unpack(package);
    } catch (const std::out_of_range&) {
      thrown = true;  // too few chunks, a missing payload chunk, or an empty payload, by design
    }
    std::map<std::string, std::string> after = testutil::Snapshot(base, "work/temp675");
    before.erase("work/temp675");
    Require(after == before, "nothing outside ./temp675 changes");
    Require(!fuzzutil::HasLink(base), "no symbolic link anywhere");
    if (!thrown && result.err.message() == "invalid sign") {
      Require(!fs::exists("temp675/temp"), "a failed signature leaves no extracted tree");
    }
    if (!thrown && result.ok()) CheckSuccess(package, record, result.value);
  });
  return 0;
}
