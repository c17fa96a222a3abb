// qzip: Unzip of arbitrary bytes into a fresh target folder inside a fresh
// scratch folder, once with the checks and once without. Nothing outside the
// target may appear, change or go away (the scratch folder's parent holds the
// archive and a bystander file), and no symbolic link appears anywhere. A
// checked success needs subtype "qzip", the folder-list checksum and an odd
// number of chunks; the unchecked run then gives the same result and tree.
#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include "fuzz/fuzzutil.h"
#include "qio/qio.h"
#include "qsc/qsc.h"
#include "qzip/qzip.h"
#include "testutil/testutil.h"

namespace {

namespace fs = std::filesystem;
using fuzzutil::Require;
using testutil::Snapshot;
using Tree = std::map<std::string, std::string>;

struct Outcome {
  bool thrown = false;
  qio::Error err;
  Tree target;
};

// Unzip into base/scratch/target, next to a bystander file.
Outcome Extract(const fs::path& base, const std::string& archive, bool check) {
  fs::path scratch = base / "scratch";
  fs::remove_all(scratch);
  fs::create_directory(scratch);
  fuzzutil::WriteFile(scratch / "bystander", "left alone");
  Tree before = Snapshot(base);

  Outcome out;
  try {
    out.err = qzip::Unzip(archive, qio::PathText(scratch / "target"), check);
  } catch (const std::out_of_range&) {
    out.thrown = true;  // a container without any chunk is a fault by design
  }
  Tree after = Snapshot(base, "scratch/target");
  before.erase("scratch/target");
  Require(after == before, "nothing outside the target changes");
  if (fs::exists(scratch / "target")) {
    Require(!fuzzutil::HasLink(scratch / "target"), "no symbolic link in the target");
    out.target = Snapshot(scratch / "target");
  }
  return out;
}

// What the checks of Unzip ask of an archive.
bool PassesChecks(const std::string& archive) {
  qsc::toolbox box = qsc::Initqsc();
  box.Path = archive;
  box.Chunked = true;
  qio::Result<qio::File> file = box.OpenIndexed();
  if (!file.ok() || box.Positions.empty()) return false;
  qio::Result<std::string> folders = qsc::ReadChunk(file.value, box, 0);
  return folders.ok() && box.Subtype == "qzip" &&
         box.Reserve.substr(0, 4) == qsc::Crc32hash(folders.value) &&
         box.Positions.size() % 2 == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& base = fuzzutil::Scratch();
  std::string archive = qio::PathText(base / "archive.webp");
  fuzzutil::WriteFile(archive, fuzzutil::Bytes(data, size));

  Outcome checked = Extract(base, archive, true);
  Outcome unchecked = Extract(base, archive, false);
  Require(checked.thrown == unchecked.thrown, "a chunkless archive is a fault either way");
  if (!checked.thrown && checked.err.ok()) {
    Require(PassesChecks(archive), "a checked success passed the checks");
    Require(unchecked.err.ok() && unchecked.target == checked.target,
            "the checks change nothing about an archive that passes them");
  }
  return 0;
}
