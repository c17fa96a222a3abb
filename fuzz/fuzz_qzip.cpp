// qzip: the streaming extractor (Unzipper, what `dev unpack` runs) and Unzip
// on arbitrary bytes, each into a fresh target folder inside a fresh scratch
// folder. The streaming extractor is fed in pieces of changing sizes, so that
// every field may be cut anywhere; it must give Unzip's verdict and leave
// Unzip's tree. Nothing outside the target may appear, change or go away (the
// scratch folder's parent holds the archive and a bystander file), and no
// symbolic link appears anywhere. A checked success needs subtype "qzip", the
// folder-list checksum and an odd number of chunks; the unchecked run then
// gives the same result and tree. The look at the paths before extraction
// (CheckPaths) refuses only what the checked extraction refuses.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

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

// Feeds `bytes` to a streaming extractor in pieces of 1, 2, 3, ... 64 bytes
// and then of 64 KiB, so that small fields are cut at every place.
qio::Error Stream(const std::string& bytes, const std::string& target, bool check) {
  qzip::Unzipper unzip;
  qio::Error err = unzip.Start(target, static_cast<int64_t>(bytes.size()), check);
  if (!err.ok()) return err;
  size_t at = 0;
  for (size_t piece = 1; at < bytes.size(); piece = piece < 64 ? piece + 1 : 64 << 10) {
    unzip.Feed(std::string_view(bytes).substr(at, piece));
    at += std::min(piece, bytes.size() - at);
  }
  return unzip.Finish();
}

// Unzip, or with `streamed` the streaming extractor, into base/scratch/target,
// next to a bystander file.
Outcome Extract(const fs::path& base, const std::string& archive, const std::string& bytes,
                bool check, bool streamed) {
  fs::path scratch = base / "scratch";
  fs::remove_all(scratch);
  fs::create_directory(scratch);
  fuzzutil::WriteFile(scratch / "bystander", "left alone");
  Tree before = Snapshot(base);

  Outcome out;
  try {
    std::string target = qio::PathText(scratch / "target");
    out.err = streamed ? Stream(bytes, target, check) : qzip::Unzip(archive, target, check);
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
  std::string bytes = fuzzutil::Bytes(data, size);
  fuzzutil::WriteFile(archive, bytes);

  for (bool check : {true, false}) {
    Outcome whole = Extract(base, archive, bytes, check, false);
    Outcome streamed = Extract(base, archive, bytes, check, true);
    Require(streamed.thrown == whole.thrown, "a chunkless archive is a fault for both");
    Require(streamed.err.message() == whole.err.message(),
            "the streaming extractor gives Unzip's verdict: " + streamed.err.message() + " / " +
                whole.err.message());
    Require(streamed.target == whole.target, "the streaming extractor leaves Unzip's tree");
  }

  // The look at the paths before extraction refuses only what the checked
  // extraction refuses, with its words, and leaves nothing behind.
  {
    qio::Result<qio::File> file = qio::Open(archive, "r");
    Require(file.ok(), "the archive opens");
    qio::Error paths = qzip::CheckPaths(file.value, 0, static_cast<int64_t>(bytes.size()),
                                        qzip::HostRules());
    if (!paths.ok()) {
      Outcome whole = Extract(base, archive, bytes, true, false);
      Require(whole.err.message() == paths.message(),
              "a refusal of the paths is the extraction's: " + paths.message() + " / " +
                  whole.err.message());
      Require(whole.target.empty(), "an archive refused for its paths leaves nothing");
    }
  }

  Outcome checked = Extract(base, archive, bytes, true, true);
  Outcome unchecked = Extract(base, archive, bytes, false, true);
  Require(checked.thrown == unchecked.thrown, "a chunkless archive is a fault either way");
  if (!checked.thrown && checked.err.ok()) {
    Require(PassesChecks(archive), "a checked success passed the checks");
    Require(unchecked.err.ok() && unchecked.target == checked.target,
            "the checks change nothing about an archive that passes them");
  }
  return 0;
}
