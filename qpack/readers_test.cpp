// Every reader of containers gives one verdict for the same bytes: the index
// (qsc::toolbox), Unzip, the streaming extractor that `dev unpack` runs, and
// `qpack inspect`. They all drive the one container walk, so a limit or a
// length check cannot hold for one of them and not for another.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "gtest/gtest.h"
#include "qio/qio.h"
#include "qpack/qpack.h"
#include "qsc/qsc.h"
#include "qzip/qzip.h"
#include "testutil/testutil.h"

namespace qpack {
namespace {

using testutil::TempDir;
using testutil::WriteFile;

// Containers written by hand, so that every reader is tested apart from the
// writers.
std::string Field(uint64_t n) {
  std::string out;
  for (int i = 0; i < 8; ++i) out += static_cast<char>(n >> (8 * i));
  return out;
}
std::string Chunk(std::string_view data) { return Field(data.size()) + std::string(data); }

// A folder archive behind `prefix` bytes: the folder list "d" and the file
// d/f; its reserve holds the checksum of the list unless `crc` is given.
std::string Archive(int64_t prefix, std::string tail = "", std::string crc = "") {
  if (crc.empty()) crc = qsc::Crc32hash("d");
  return std::string(static_cast<size_t>(prefix), 'p') + "QSC5qzip" + crc + std::string(4, '\0') +
         Chunk("d") + Chunk("d/f") + Chunk("contents") + tail;
}

// Where the chunk behind Archive(prefix) starts.
int64_t Behind(int64_t prefix) { return prefix + 16 + 3 * 8 + 1 + 3 + 8; }

std::string Refused(int64_t at, const char* what) {
  return "chunk at offset " + std::to_string(at) + " " + what;
}

// An archive of one chunk more than a container may hold: the folder list and
// empty paths and contents.
std::string TooManyChunks() {
  std::string bytes = "QSC5qzip" + qsc::Crc32hash("") + std::string(4, '\0');
  bytes.reserve(bytes.size() + 8 * (qsc::kChunkLimit + 1));
  for (int64_t i = 0; i <= qsc::kChunkLimit; ++i) bytes += Field(0);
  return bytes;
}

std::string IndexVerdict(const std::string& path) {
  qsc::toolbox box = qsc::Initqsc();
  box.Path = path;
  box.Chunked = true;
  return box.Readf().message();
}

std::string UnzipVerdict(const std::string& path, const std::string& target) {
  try {
    return qzip::Unzip(path, target, true).message();
  } catch (const std::out_of_range&) {
    return "fault";
  }
}

// The bytes fed to the streaming extractor in pieces of `piece` bytes.
std::string StreamVerdict(std::string_view bytes, const std::string& target, size_t piece) {
  qzip::Unzipper unzip;
  qio::Error started = unzip.Start(target, static_cast<int64_t>(bytes.size()), true);
  if (!started.ok()) return "start: " + started.message();
  for (size_t at = 0; at < bytes.size(); at += piece) unzip.Feed(bytes.substr(at, piece));
  try {
    return unzip.Finish().message();
  } catch (const std::out_of_range&) {
    return "fault";
  }
}

TEST(Readers, OneVerdictForEveryReader) {
  TempDir dir;
  const int64_t kLimit = qsc::kPrefixLimit;
  struct Case {
    const char* name;
    std::string bytes;
    std::string container;  // the walk's verdict: empty when it passes
    std::string archive;    // the archive's verdict behind a sound container
  } cases[] = {
      {"a sound archive", Archive(512), "", ""},
      {"a prefix of 16 MiB", Archive(kLimit), "", ""},
      {"a prefix of 16 MiB + 512", Archive(kLimit + 512), "InvalidQSC5", ""},
      {"no magic at a block start", std::string(100, 'p') + Archive(0), "InvalidQSC5", ""},
      {"a header cut short", Archive(512).substr(0, 512 + 15), "InvalidQSC5", ""},
      {"a chunk past the end", Archive(512, Field(100) + "abc"),
       Refused(Behind(512), "runs past the end of the file"), ""},
      {"a length with its top bit set", Archive(512, Field(uint64_t{1} << 63 | 5) + "abcde"),
       Refused(Behind(512), "has a negative length"), ""},
      {"one chunk too many", TooManyChunks(),
       Refused(16 + 8 * qsc::kChunkLimit,
               "is one too many: a container holds at most 1048576 chunks"),
       ""},
      {"a wrong checksum", Archive(512, "", "bad!"), "", "InvalidCRC"},
      {"an even number of chunks", Archive(512, Chunk("d/g")), "", "InvalidChunk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / "c.webp";
    WriteFile(path, c.bytes);
    std::string archive = c.container.empty() ? c.archive : c.container;

    EXPECT_EQ(IndexVerdict(path), c.container);
    EXPECT_EQ(UnzipVerdict(path, dir / "t"), archive);
    for (size_t piece : {size_t{4093}, size_t{1} << 20}) {
      EXPECT_EQ(StreamVerdict(c.bytes, dir / "t", piece), archive) << "pieces of " << piece;
    }

    qio::Result<Report> inspected = Inspect(path);
    if (c.container.empty()) {
      ASSERT_TRUE(inspected.ok()) << inspected.err.message();
      EXPECT_EQ(inspected.value.failures == 0, c.archive.empty()) << inspected.value.text;
    } else if (c.container == "InvalidQSC5") {
      EXPECT_NE(inspected.err.message().find("no container header"), std::string::npos)
          << inspected.err.message();
    } else {
      EXPECT_TRUE(inspected.err.message().ends_with(c.container)) << inspected.err.message();
    }
  }
}

}  // namespace
}  // namespace qpack
