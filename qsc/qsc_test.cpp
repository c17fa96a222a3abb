/*
 * Checks the container format from both sides. The reader tests build files byte by byte with the
 * small helpers at the top, write them to a temporary directory and compare the fields that Readf
 * or OpenIndexed fills with offsets worked out by hand. The Writer tests then produce files and
 * read them back, through the index or as raw bytes. The codec and picture tests pin exact bytes,
 * because containers store lengths and checksums in that form.
 */
#include "qsc/qsc.h"

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testutil/testutil.h"

namespace qsc {
namespace {

using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// Container pieces written by hand, so that the reader is tested apart from
// the writer.
std::string Head(std::string subtype = "qzip", std::string reserve = "RESERVE8") {
  // With the default arguments this is 4 + 4 + 8 = 16 bytes, which is why the first chunk of a
  // container without a prefix is expected at offset 16.
  return "QSC5" + subtype + reserve;
}
// A chunk takes 8 bytes more than its data: Chunk("a") is 9 bytes, so a chunk placed behind it at
// offset 16 starts at 25.
std::string Chunk(const std::string& data) { return Encode(int64_t(data.size()), 8) + data; }
// Two's complement, unlike Encode, so that negative lengths can be written.
std::string Length(int64_t n) {
  std::string out;
  // The shift works on the unsigned value, so -2 comes out as 0xFE and seven 0xFF bytes. -1 would
  // give eight 0xFF bytes, which is the end mark and not a negative length.
  for (int i = 0; i < 8; ++i) out += static_cast<char>(static_cast<uint64_t>(n) >> (8 * i));
  return out;
}
std::string Block(char fill) { return std::string(512, fill); }
// Held as a std::string so that it joins the other pieces with +.
const std::string kEnd(kEndMark);

// Each row is one whole file with the outcome of reading it. In the "overlong chunk" row the
// second chunk starts at 16 + 9 = 25 and its length field ends at 33; it claims 6 bytes where 5
// are left. Seven stray bytes are too few for a length field and end the list without an error,
// and whatever follows an end mark is ignored.
TEST(Readf, LayoutsAndRefusals) {
  struct Case {
    const char* name;
    std::string file;
    std::string error;  // empty: success
    // On "InvalidQSC5" this counts the blocks scanned: a magic 100 bytes into the second block
    // gives 1024. A magic exactly at kPrefixLimit is still found, one block later it is not.
    int64_t headsize;
    std::vector<int64_t> positions, sizes;
    // The rows that turn this off expect an empty index, and even an overlong chunk passes there,
    // since the read stops after the header.
    bool chunked = true;
  } cases[] = {
      {"no prefix", Head() + Chunk("ab"), "", 0, {16}, {2}},
      {"webp prefix", Webpbase() + Head() + Chunk("ab") + kEnd, "", 512, {528}, {2}},
      {"two prefix blocks", Block('a') + Block('b') + Head() + Chunk("xyz"), "", 1024, {1040}, {3}},
      {"magic off the grid", std::string(100, 'x') + Head() + Chunk("a"), "InvalidQSC5", 512, {}, {}},
      {"magic off the grid, later block", Block('a') + std::string(100, 'x') + Head(), "InvalidQSC5",
       1024, {}, {}},
      {"longest prefix", std::string(kPrefixLimit, 'p') + Head() + Chunk("a"), "", kPrefixLimit,
       {kPrefixLimit + 16}, {1}},
      {"prefix past the limit", std::string(kPrefixLimit + kBlock, 'p') + Head() + Chunk("a"),
       "InvalidQSC5", kPrefixLimit + kBlock, {}, {}},
      {"empty file", "", "InvalidQSC5", 0, {}, {}},
      {"header only", Head(), "", 0, {}, {}},
      {"header cut short", Head().substr(0, 15), "InvalidQSC5", 0, {}, {}},
      {"end mark behind the reserve", Head() + kEnd + Chunk("zz"), "", 0, {}, {}},
      {"no end mark, last chunk at the end", Head() + Chunk("a") + Chunk("bc"), "", 0, {16, 25}, {1, 2}},
      {"zero-length chunk", Head() + Chunk("") + Chunk("q"), "", 0, {16, 24}, {0, 1}},
      {"stray bytes at the end", Head() + Chunk("a") + "1234567", "", 0, {16}, {1}},
      {"bytes after the end mark", Head() + Chunk("a") + kEnd + Length(99) + "x", "", 0, {16}, {1}},
      {"not chunked", Head() + Chunk("a"), "", 0, {}, {}, false},
      {"not chunked, overlong chunk", Head() + Length(100), "", 0, {}, {}, false},
      {"overlong chunk", Head() + Chunk("a") + Length(6) + "short",
       "chunk at offset 25 runs past the end of the file", 0, {}, {}},
      {"length near 2^63", Head() + Length(std::numeric_limits<int64_t>::max()) + "x",
       "chunk at offset 16 runs past the end of the file", 0, {}, {}},
      {"length -8 would stand still", Head() + Length(-8) + "12345678",
       "chunk at offset 16 has a negative length", 0, {}, {}},
      {"all 0xFF but the first byte", Head() + Length(-2) + "x",
       "chunk at offset 16 has a negative length", 0, {}, {}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir / "c.webp", c.file);
    toolbox box = Initqsc();
    box.Path = dir / "c.webp";
    box.Chunked = c.chunked;
    qio::Error err = box.Readf();
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(box.Headsize, c.headsize);
    // Headsize can lie past the end of the file. The first off-grid row is 100 + 16 + 9 = 125
    // bytes long but reports 512, and Prehead is then the whole file.
    EXPECT_EQ(box.Prehead, c.file.substr(0, std::min<size_t>(c.headsize, c.file.size())));
    // For a refused file the index must be empty even when good chunks came before the bad one, as
    // in the "overlong chunk" row: positions and sizes are stored only once the walk has reached
    // its end.
    EXPECT_EQ(box.Positions, c.positions);
    EXPECT_EQ(box.Sizes, c.sizes);
    // After a refusal these fields still hold what Initqsc put there, so they are compared on
    // success only.
    if (err.ok()) {
      EXPECT_EQ(box.Subtype, "qzip");
      EXPECT_EQ(box.Reserve, "RESERVE8");
      // Everything from the magic on counts, end mark and stray bytes included. The "webp prefix"
      // row has 16 + 10 + 8 = 34 such bytes.
      EXPECT_EQ(box.Datasize, int64_t(c.file.size()) - c.headsize);
    }
  }
}

// Callers that ignore Readf's result rely on a failed read leaving the
// subtype, reserve and index as they were.
TEST(Readf, FailureKeepsEarlierState) {
  TempDir dir;
  // The header and the first chunk are valid, so the walk has already met "QPKG" and a chunk of 11
  // bytes when it refuses the one at 16 + 11 = 27. None of that may show in the box.
  WriteFile(dir / "overlong", Head("QPKG") + Chunk("abc") + Length(1000));
  struct Case {
    const char* name;
    std::string path;
    std::string error;
  } cases[] = {
      {"empty path", "", "NoSuchFile"},
      {"missing file", dir / "missing", "NoSuchFile"},
      {"overlong chunk", dir / "overlong", "chunk at offset 27 runs past the end of the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    toolbox box = Initqsc();
    box.Path = c.path;
    box.Chunked = true;
    EXPECT_EQ(box.Readf().message(), c.error);
    // Prehead and Headsize are not compared with their earlier values, because a failed read
    // changes them too.
    EXPECT_EQ(box.Subtype, std::string(4, '\0'));
    EXPECT_EQ(box.Reserve, std::string(8, '\0'));
    EXPECT_EQ(box.Datasize, 0);
    EXPECT_TRUE(box.Positions.empty());
    EXPECT_TRUE(box.Sizes.empty());
  }
}

// OpenIndexed refuses what Readf refuses and fills the fields as Readf does;
// the file it hands back holds the indexed chunks even once another file has
// taken its path.
TEST(OpenIndexed, KeepsTheFileItIndexed) {
  TempDir dir;
  // The chunks start at 512 + 16 = 528 and 528 + 8 + 5 = 541, so their data lies at 536 and 549.
  std::string container = Webpbase() + Head() + Chunk("first") + Chunk("second") + kEnd;
  WriteFile(dir / "c.webp", container);
  WriteFile(dir / "plain", "no container here");
  WriteFile(dir / "overlong", Head() + Length(100));
  struct Case {
    const char* name;
    std::string path;
    std::string error;
  } cases[] = {
      {"empty path", "", "NoSuchFile"},
      {"missing file", dir / "missing", "NoSuchFile"},
      {"no magic", dir / "plain", "InvalidQSC5"},
      {"overlong chunk", dir / "overlong", "chunk at offset 16 runs past the end of the file"},
      {"container", dir / "c.webp", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    toolbox box = Initqsc();
    box.Path = c.path;
    box.Chunked = true;
    qio::Result<qio::File> opened = box.OpenIndexed();
    // A second state read through Readf serves as the reference, so each field is compared for
    // failures as well as for the success.
    toolbox read = Initqsc();
    read.Path = c.path;
    read.Chunked = true;
    EXPECT_EQ(read.Readf().message(), c.error);
    EXPECT_EQ(opened.err.message(), c.error);
    // A refusal must not hand out an open file.
    EXPECT_EQ(opened.value.is_open(), c.error.empty());
    EXPECT_EQ(box.Prehead, read.Prehead);
    EXPECT_EQ(box.Headsize, read.Headsize);
    EXPECT_EQ(box.Subtype, read.Subtype);
    EXPECT_EQ(box.Reserve, read.Reserve);
    EXPECT_EQ(box.Datasize, read.Datasize);
    EXPECT_EQ(box.Positions, read.Positions);
    EXPECT_EQ(box.Sizes, read.Sizes);
  }

  toolbox box = Initqsc();
  box.Path = dir / "c.webp";
  box.Chunked = true;
  qio::Result<qio::File> opened = box.OpenIndexed();
  ASSERT_TRUE(opened.ok());
  // Moved aside rather than removed: Windows keeps the name of an open file
  // that is removed until the file is closed.
  std::filesystem::rename(dir / "c.webp", dir / "aside.webp");
  // The replacement is only 16 + 13 + 14 = 43 bytes long, so the indexed offsets 536 and 549 lie
  // past its end. The reads below can succeed only on the file opened earlier.
  WriteFile(dir / "c.webp", Head() + Chunk("other") + Chunk("chunks"));
  EXPECT_EQ(ReadChunk(opened.value, box, 0).value, "first");
  EXPECT_EQ(ReadChunk(opened.value, box, 1).value, "second");
}

// A new state describes no container, and a read that fails keeps it so: the
// unpacker relies on the all-zero subtype it then sees. The read looks for
// the state's magic, and indexes nothing unless asked to.
TEST(Initqsc, AFailedReadKeepsTheStateUnread) {
  TempDir dir;
  WriteFile(dir / "not", "no container here");
  toolbox box = Initqsc();
  box.Path = dir / "not";
  box.Chunked = true;
  EXPECT_EQ(box.Readf().message(), "InvalidQSC5");
  EXPECT_EQ(box.Subtype, std::string(4, '\0'));
  EXPECT_EQ(box.Reserve, std::string(8, '\0'));
  EXPECT_TRUE(box.Positions.empty() && box.Sizes.empty());

  // Dropping the first four bytes of Head leaves subtype and reserve in place, so the file differs
  // from a readable container in its magic alone.
  WriteFile(dir / "other", Block('p') + "QSC6" + Head().substr(4) + Chunk("a"));
  toolbox other = Initqsc();
  other.Path = dir / "other";
  EXPECT_EQ(other.Readf().message(), "InvalidQSC5");
  other.Magic = "QSC6";
  // The same state is read again after a refusal: a read starts by clearing Prehead and Headsize,
  // so nothing of the failed scan is left in the way.
  ASSERT_TRUE(other.Readf().ok());
  EXPECT_EQ(other.Headsize, 512);
  EXPECT_EQ(other.Subtype, "qzip");
  // Chunked was left false, so the chunk that the file does hold is not indexed.
  EXPECT_TRUE(other.Positions.empty());
}

TEST(Codecs, DecodeEncodeCrc) {
  // 1 + 2 * 256 = 513. The explicit length keeps the zero bytes, at which a plain literal would be
  // cut off.
  EXPECT_EQ(Decode(std::string("\x01\x02\0\0\0\0\0\0", 8)), 513);
  EXPECT_EQ(Decode(""), 0);
  EXPECT_EQ(Decode(std::string(8, '\xff')), -1);
  // Byte 7 counts 256^7, and 0x80 times that is 2^63, which wraps to the smallest int64_t.
  EXPECT_EQ(Decode(std::string("\0\0\0\0\0\0\0\x80", 8)), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(Decode(std::string("\x05\0\0\0\0\0\0\0\x07", 9)), 5);  // 256^8 wraps to 0

  EXPECT_EQ(Encode(513, 4), std::string("\x01\x02\0\0", 4));
  EXPECT_EQ(Encode((int64_t{1} << 32) + 1, 4), std::string("\x01\0\0\0", 4));
  // -1 % 256 is -1, stored as 0xFF, and -1 / 256 is 0, so the second byte is zero. Decode
  // therefore does not undo Encode for negative numbers.
  EXPECT_EQ(Encode(-1, 2), std::string("\xff\0", 2));  // remainders, not two's complement
  EXPECT_EQ(Decode(Encode(int64_t{1} << 40, 8)), int64_t{1} << 40);

  EXPECT_EQ(Crc32hash(""), std::string(4, '\0'));
  EXPECT_EQ(Crc32hash("123456789"), "\x26\x39\xf4\xcb");  // 0xcbf43926
}

TEST(Webpbase, PictureLayout) {
  std::string base = Webpbase();
  ASSERT_EQ(base.size(), 512u);
  EXPECT_EQ(base.substr(0, 4), "RIFF");
  // A RIFF size counts the bytes behind its own field: 452 - 8 = 444. The VP8 size below likewise
  // leaves out the 20 bytes up to its data: 452 - 20 = 432.
  EXPECT_EQ(Decode(base.substr(4, 4)), 444);
  EXPECT_EQ(base.substr(8, 8), "WEBPVP8 ");
  EXPECT_EQ(Decode(base.substr(16, 4)), 432);
  // VP8 frame tag: key frame, version 0, shown; then the start code and 64 x 64.
  unsigned char tag = static_cast<unsigned char>(base[20]);
  EXPECT_EQ(tag & 0x1f, 0x10);
  EXPECT_EQ(base.substr(23, 3), "\x9d\x01\x2a");
  // The low 14 bits hold the dimension; the two bits above them are a scaling hint and are masked
  // off.
  EXPECT_EQ(Decode(base.substr(26, 2)) & 0x3fff, 64);
  EXPECT_EQ(Decode(base.substr(28, 2)) & 0x3fff, 64);
  EXPECT_EQ(base.substr(452), std::string(60, '\0'));
}

TEST(Webpbase, DecoderShowsTheContainerPrefix) {
  std::string dwebp = DWEBP;
  if (dwebp.empty() || dwebp.find("NOTFOUND") != std::string::npos) {
    GTEST_SKIP() << "no dwebp program for this build";
  }
  TempDir dir;
  qio::Result<Writer> writer = Writer::Create(dir / "c.webp", "qzip");
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(writer.value.Add("payload").ok());
  ASSERT_TRUE(writer.value.Finish().ok());
  // The decoder gets the prefix block alone, with the 60 zero bytes behind the picture still
  // attached.
  WriteFile(dir / "prefix.webp", ReadFile(dir / "c.webp").substr(0, 512));

  testutil::ProgramRun run =
      testutil::RunProgram({dwebp, "-quiet", "prefix.webp", "-ppm", "-o", "out.ppm"}, "", dir.path());
  ASSERT_EQ(run.status, 0);
  std::string ppm = ReadFile(dir / "out.ppm");
  std::string header = "P6\n64 64\n255\n";
  EXPECT_EQ(ppm.substr(0, header.size()), header);
  // A binary PPM stores three bytes per pixel, so 64 * 64 * 3 = 12288 bytes follow the header.
  EXPECT_EQ(ppm.size(), header.size() + 64 * 64 * 3);
}

TEST(Writer, WritesWhatTheReaderIndexes) {
  TempDir dir;
  // One byte more than a piece, so that streaming it takes a second, very short piece. The
  // distinct first and last bytes expose a piece that is lost or out of place.
  std::string big(qio::kPiece + 1, 'b');
  big.front() = 'B';
  big.back() = 'E';
  WriteFile(dir / "source", "0123456789" + big);

  qio::Result<Writer> created = Writer::Create(dir / "c.webp", "QPKG");
  ASSERT_TRUE(created.ok()) << created.err.message();
  Writer& writer = created.value;
  ASSERT_TRUE(writer.Add("info").ok());
  ASSERT_TRUE(writer.Add("").ok());
  qio::Result<qio::File> source = qio::Open(dir / "source", "r");
  ASSERT_TRUE(source.ok());
  // Starts inside the ten digits: offset 3 and length 4 select "3456". The big chunk begins right
  // behind the digits, at offset 10.
  ASSERT_TRUE(writer.AddFrom(source.value, 3, 4).ok());
  uLong crc = crc32(0, nullptr, 0);
  auto each_piece = [&crc](std::string_view piece) {
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(piece.data()), piece.size());
  };
  ASSERT_TRUE(writer.AddFrom(source.value, 10, int64_t(big.size()), each_piece).ok());
  EXPECT_EQ(writer.chunks(), 4);
  ASSERT_TRUE(writer.SetReserve(Crc32hash("info") + Crc32hash(big)).ok());
  ASSERT_TRUE(writer.Finish().ok());
  // The running CRC matches the one over the whole chunk only if the callback saw every piece once
  // and in order.
  EXPECT_EQ(Encode(int64_t(crc), 4), Crc32hash(big));

  std::string file = ReadFile(dir / "c.webp");
  // SetReserve wrote near the front of the file just before Finish, so this also shows that the
  // end mark still goes behind the last chunk.
  EXPECT_EQ(file.substr(file.size() - 8), kEnd);
  toolbox box = Initqsc();
  box.Path = dir / "c.webp";
  box.Chunked = true;
  qio::Result<qio::File> in = box.OpenIndexed();
  ASSERT_TRUE(in.ok());
  EXPECT_EQ(box.Prehead, Webpbase());
  EXPECT_EQ(box.Subtype, "QPKG");
  EXPECT_EQ(box.Reserve, Crc32hash("info") + Crc32hash(big));
  EXPECT_EQ(box.Sizes, (std::vector<int64_t>{4, 0, 4, int64_t(big.size())}));

  std::vector<std::string> want = {"info", "", "3456", big};
  for (size_t i = 0; i < want.size(); ++i) {
    qio::Result<std::string> chunk = ReadChunk(in.value, box, i);
    ASSERT_TRUE(chunk.ok());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing the whole big chunk.
    EXPECT_TRUE(chunk.value == want[i]) << "chunk " << i;
  }
  // The four chunks have indexes 0 to 3. The bounds check on Sizes throws before the file is
  // touched.
  EXPECT_THROW((void)ReadChunk(in.value, box, 4), std::out_of_range);

  qio::Result<qio::File> out = qio::Open(dir / "copy", "w");
  ASSERT_TRUE(out.ok());
  ASSERT_TRUE(CopyChunk(in.value, box, 3, out.value).ok());
  out.value.Close();
  EXPECT_TRUE(ReadFile(dir / "copy") == big);
}

TEST(Writer, NoPrefix) {
  TempDir dir;
  qio::Result<Writer> writer = Writer::Create(dir / "c", "qzip", "");
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(writer.value.Add("x").ok());
  ASSERT_TRUE(writer.value.Finish().ok());
  // Without a SetReserve call the reserve stays eight zero bytes.
  EXPECT_EQ(ReadFile(dir / "c"), Head("qzip", std::string(8, '\0')) + Chunk("x") + kEnd);
}

// A prefix block that begins with the magic has to be refused, because a reader tries each block
// start in turn and would take that block for the header.
TEST(Writer, Refusals) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string subtype, prefix, error;
  } cases[] = {
      {"short subtype", "qzi", Webpbase(), "invalid subtype"},
      {"prefix not whole blocks", "qzip", std::string(100, 'p'), "invalid prefix"},
      {"prefix block starting with the magic", "qzip", Block('a') + "QSC5" + Block('b').substr(4),
       "invalid prefix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Writer::Create(dir / "c", c.subtype, c.prefix).err.message(), c.error);
  }
  EXPECT_FALSE(Writer::Create(dir / "missing/c", "qzip").ok());

  // A source that ends early breaks the container for good.
  qio::Result<Writer> writer = Writer::Create(dir / "c", "qzip");
  ASSERT_TRUE(writer.ok());
  // The calls below report other errors, so a refused argument does not become the writer's
  // lasting error.
  EXPECT_EQ(writer.value.SetReserve("short").message(), "invalid reserve");
  WriteFile(dir / "source", "abc");
  qio::Result<qio::File> source = qio::Open(dir / "source", "r");
  ASSERT_TRUE(source.ok());
  EXPECT_EQ(writer.value.AddFrom(source.value, 0, -1).message(), "invalid chunk length");
  // From offset 1 only "bc" is left of the three bytes asked for. This failure does last: the
  // valid Add and the Finish after it return the same message.
  EXPECT_EQ(writer.value.AddFrom(source.value, 1, 3).message(), "unexpected end of file");
  EXPECT_EQ(writer.value.Add("x").message(), "unexpected end of file");
  EXPECT_EQ(writer.value.Finish().message(), "unexpected end of file");
}

}  // namespace
}  // namespace qsc
