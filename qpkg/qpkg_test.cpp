/*
 * Checks Pack and Unpack against each other and against packages put together by hand, each test
 * in a temporary folder that is its working directory. Package zips trees and packs them, signed
 * with Key(0) unless told otherwise. WriteRaw and WriteContainer store chosen chunks directly,
 * which allows contents that Pack would refuse or not produce, and Chunks takes a container apart
 * so that its parts can be moved into another. Outcomes are judged by the error text, by the
 * fields of record_ and by what is left in temp675.
 */
#include "qpkg/qpkg.h"

#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "qdb/qdb.h"
#include "qio/qio.h"
#include "qsc/qsc.h"
#include "qsign/qsign.h"
#include "qzip/qzip.h"
#include "testutil/testutil.h"

namespace qpkg {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::Snapshot;
using testutil::WriteFile;

// Relative path -> contents, "<folder>" for a folder (as testutil::Snapshot).
using Tree = std::map<std::string, std::string>;

// Sets no pkg key: Pack adds those itself, while tests that build raw chunks append their own.
const char kInfo[] = "name = \"tool\"\nversion = 1.5\ntext = \"a small tool\"\nrelease = \"beta\"\n";

// Test keys, made once per run: a signer and somebody else.
const std::pair<std::string, std::string>& Key(int which) {
  // Made on the first call and kept for the whole process, so a package signed in one place
  // verifies against the same key in another. In each pair the private PEM comes first and the
  // public PEM second.
  static const std::pair<std::string, std::string> keys[2] = {qsign::GenerateKey(2048).value,
                                                               qsign::GenerateKey(2048).value};
  return keys[which];
}

void MakeTree(const fs::path& root, const Tree& tree) {
  fs::create_directories(root);
  for (const auto& [path, contents] : tree) {
    if (contents == "<folder>") {
      fs::create_directories(root / path);
    } else {
      // Parents are made as needed, so a tree may list "alpha/x" without an entry for "alpha".
      fs::create_directories((root / path).parent_path());
      WriteFile(root / path, contents);
    }
  }
}

// Every chunk of the container at `path`.
std::vector<std::string> Chunks(const std::string& path) {
  qsc::toolbox box = qsc::Initqsc();
  box.Path = path;
  box.Chunked = true;
  qio::Result<qio::File> file = box.OpenIndexed();
  EXPECT_TRUE(file.ok()) << file.err.message();
  std::vector<std::string> chunks;
  // EXPECT_TRUE does not end the function, so the loop condition itself keeps a container that
  // failed to open from being read; the result is then an empty list.
  for (size_t i = 0; file.ok() && i < box.Sizes.size(); ++i) {
    qio::Result<std::string> chunk = qsc::ReadChunk(file.value, box, i);
    EXPECT_TRUE(chunk.ok()) << chunk.err.message();
    chunks.push_back(chunk.value);
  }
  return chunks;
}

// A container of `subtype` at `path` that holds `chunks` and `reserve`.
void WriteContainer(const std::string& path, std::string_view subtype,
                    const std::vector<std::string>& chunks, const std::string& reserve) {
  qio::Result<qsc::Writer> writer = qsc::Writer::Create(path, subtype);
  // A failing ASSERT leaves only this helper; the calling test is marked as failed but goes on.
  ASSERT_TRUE(writer.ok()) << writer.err.message();
  for (const std::string& chunk : chunks) ASSERT_TRUE(writer.value.Add(chunk).ok());
  ASSERT_TRUE(writer.value.SetReserve(reserve).ok());
  ASSERT_TRUE(writer.value.Finish().ok());
}

// A package from its chunks, with the right checksums in the reserve.
void WriteRaw(const std::string& path, const std::vector<std::string>& chunks) {
  // A missing chunk is treated as an empty one, so the reserve has its eight bytes even for a
  // package of one chunk or none. Such a package then fails for its chunk count and not for its
  // checksums.
  std::string reserve = qsc::Crc32hash(chunks.size() > 0 ? chunks[0] : "") +
                        qsc::Crc32hash(chunks.size() > 1 ? chunks[1] : "");
  WriteContainer(path, "QPKG", chunks, reserve);
}

std::string Today() {
  std::time_t now = std::time(nullptr);
  char text[16];
  std::strftime(text, sizeof text, "%Y%m%d", std::localtime(&now));
  return text;
}

// Each test works in a fresh folder, as Unpack's work folder is relative.
class Qpkg : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  // Runs before the members are destroyed, so the process has left the temporary folder by the
  // time dir_ goes away.
  void TearDown() override { fs::current_path(saved_); }

  // The folder archive of `tree`.
  std::string Archive(const Tree& tree) {
    // The counter keeps the archives of one test apart: archive0, archive1 and so on, each with
    // its source tree beside it.
    std::string name = "archive" + std::to_string(archives_++);
    MakeTree(dir_.path() / (name + ".src"), tree);
    std::string path = dir_ / (name + ".webp");
    EXPECT_TRUE(qzip::Zip(dir_ / (name + ".src"), path).ok());
    return path;
  }

  // A package of one archive per tree for the given operating systems.
  std::string Package(const std::vector<std::pair<int64_t, Tree>>& trees, bool sign = true,
                      const std::string& info = kInfo, const std::string& name = "pkg.webp") {
    Payloads payloads;
    for (const auto& [os, tree] : trees) payloads.emplace_back(os, Archive(tree));
    // Two calls with the same name write to the same path, so a test that needs two packages at
    // once has to pass different names.
    std::string path = dir_ / name;
    qio::Error err = sign ? Pack(path, info, payloads, Key(0).first, Key(0).second)
                          : Pack(path, info, payloads);
    EXPECT_TRUE(err.ok()) << err.message();
    return path;
  }

  // The default osnum of 1 accepts a payload for system 1 as well as one for any system (0). The
  // record is made anew on each call, so its fields afterwards come from this unpacking alone.
  qio::Result<std::string> Unpack(const std::string& path, int64_t osnum = 1,
                                  const toolbox::KeyCheck& check = {}) {
    record_ = toolbox();
    record_.Osnum = osnum;
    return record_.Unpack(path, check);
  }

  testutil::TempDir dir_;
  fs::path saved_;
  int archives_ = 0;
  toolbox record_;
};

// The length 10 is spelled out because the contents of tool/bin/data begin with a NUL byte, where
// a plain C string would end: three raw bytes and the seven of " binary". The folder tool/empty is
// there to show that a folder without files survives the round trip.
const Tree kTool = {{"tool", "<folder>"},
                    {"tool/readme.txt", "hello\n"},
                    {"tool/bin", "<folder>"},
                    {"tool/bin/data", std::string("\0\x01\xff binary", 10)},
                    {"tool/empty", "<folder>"}};

TEST_F(Qpkg, SignedRoundTrip) {
  // The payload spans two 10 MiB pieces, so the digest runs over both.
  Tree tree = kTool;
  tree["tool/big"] = std::string(qio::kPiece + 1, 'b');
  std::string path = Package({{0, tree}});

  qio::Result<std::string> result = Unpack(path);
  ASSERT_TRUE(result.ok()) << result.err.message();
  // The path given to Abs has no slash at its end, yet the next check asks for one: the slash
  // tells a folder from a file.
  EXPECT_EQ(result.value, qio::Abs("./temp675/temp/tool"));
  EXPECT_TRUE(result.value.ends_with("/temp675/temp/tool/"));
  EXPECT_EQ(record_.Public, Key(0).second);
  EXPECT_EQ(record_.Name, "tool");
  // 1.5 has an exact binary form, so comparing for equality holds after the trip through text.
  EXPECT_EQ(record_.Version, 1.5);
  EXPECT_EQ(record_.Text, "a small tool");
  EXPECT_EQ(record_.Release, "beta");
  EXPECT_EQ(record_.Downdate, Today());

  Tree unpacked = Snapshot("temp675/temp");
  // The version file is not part of the archive, so it is taken out before the trees are compared.
  // Were it missing, the lookup would give an empty text and the checks of its keys below would
  // fail.
  std::string version = unpacked["tool/_VRN_VERSION.txt"];
  unpacked.erase("tool/_VRN_VERSION.txt");
  EXPECT_EQ(unpacked, tree);
  qdb::toolbox doc = qdb::Initqdb();
  ASSERT_TRUE(doc.Read(version).ok()) << version;
  EXPECT_EQ(doc.Get("name").first.Dstr, "tool");
  EXPECT_EQ(doc.Get("version").first.Dfloat, 1.5);
  EXPECT_EQ(doc.Get("text").first.Dstr, "a small tool");
  EXPECT_EQ(doc.Get("release").first.Dstr, "beta");
  EXPECT_EQ(doc.Get("download").first.Dstr, Today());

  // The signature is over SHA3-512(info chunk || payload), checked here
  // without the streaming code of either side.
  std::vector<std::string> chunks = Chunks(path);
  ASSERT_EQ(chunks.size(), 3u);
  qdb::toolbox signs = qdb::Initqdb();
  ASSERT_TRUE(signs.Read(chunks[1]).ok());
  EXPECT_EQ(signs.Get("public").first.Dstr, Key(0).second);
  EXPECT_TRUE(qsign::Verify(Key(0).second, signs.Get("pkg0").first.Dbytes,
                            qsign::Sha3_512Sum(chunks[0] + chunks[2]))
                  .value);
}

TEST_F(Qpkg, UnsignedRoundTrip) {
  std::string path = Package({{1, kTool}}, false);
  std::vector<std::string> chunks = Chunks(path);
  ASSERT_EQ(chunks.size(), 3u);
  // The chunk is empty but still present, which keeps payload 0 at chunk 2.
  EXPECT_EQ(chunks[1], "");
  qsc::toolbox box = qsc::Initqsc();
  box.Path = path;
  ASSERT_TRUE(box.Readf().ok());
  // The CRC-32 of nothing is 0. Since substr(4) runs to the end, the comparison also fixes the
  // length of the reserve at eight bytes.
  EXPECT_EQ(box.Reserve.substr(4), std::string(4, '\0'));

  record_.Public = "left over";
  qio::Result<std::string> result = Unpack(path);
  ASSERT_TRUE(result.ok()) << result.err.message();
  EXPECT_EQ(record_.Public, "");
  EXPECT_TRUE(fs::is_regular_file("temp675/temp/tool/_VRN_VERSION.txt"));
  EXPECT_EQ(ReadFile("temp675/temp/tool/readme.txt"), "hello\n");
}

TEST_F(Qpkg, WriterSetsThePayloadNumbers) {
  // The caller's pkg0 gives way; other keys keep their values.
  std::string path = Package({{7, kTool}, {0, kTool}}, false, std::string(kInfo) + "pkg0 = 9\n");
  qdb::toolbox info = qdb::Initqdb();
  ASSERT_TRUE(info.Read(Chunks(path)[0]).ok());
  EXPECT_EQ(info.Get("name").first.Dstr, "tool");
  // The text came in with pkg0 = 9 and the first payload is for system 7, so the payload list
  // wins.
  EXPECT_EQ(info.Get("pkg0").first.Dint, 7);
  EXPECT_EQ(info.Get("pkg1").first.Dint, 0);
  // A missing key reads back with an empty type. This gap is what ends the list for a reader, here
  // after two payloads.
  EXPECT_EQ(info.Get("pkg2").first.Dtype, "");
}

TEST_F(Qpkg, WriterRefusals) {
  std::string archive = Archive(kTool);
  WriteFile("plain", "not an archive");
  std::string pkg = dir_ / "pkg.webp";
  // The rows follow the way through Pack. InfoText refuses the first two, the second because with
  // one payload pkg1 lies right behind the list. The next two fail when the archive is opened, and
  // the three with keys get as far as SignText, where a signature is made and then verified
  // against the public key.
  struct Case {
    const char* name;
    std::string info;
    Payloads payloads;
    std::string private_pem, public_pem;
    std::string error;  // the start of the message
  } cases[] = {
      {"malformed info", "name = \"x\nversion = 1", {{0, archive}}, "", "", "invalid value : "},
      {"pkg key beyond the list", "pkg1 = 3", {{0, archive}}, "", "", "the info document sets pkg1"},
      {"missing archive", kInfo, {{0, dir_ / "none"}}, "", "", dir_ / "none: NoSuchFile"},
      {"not an archive", kInfo, {{0, "plain"}}, "", "", "plain: InvalidQSC5"},
      {"keys of two signers", kInfo, {{0, archive}}, Key(0).first, Key(1).second,
       "the public key does not belong to the private key"},
      {"no public key", kInfo, {{0, archive}}, Key(0).first, "", "no PEM block"},
      {"bad private key", kInfo, {{0, archive}}, "junk", Key(0).second, "private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qio::Error err = Pack(pkg, c.info, c.payloads, c.private_pem, c.public_pem);
    EXPECT_FALSE(err.ok());
    // Only the start is compared, as a message may go on with quoted input or the words of a
    // library.
    EXPECT_TRUE(err.message().starts_with(c.error)) << err.message();
  }
}

// What Unpack reports, and what it leaves in the work folder.
TEST_F(Qpkg, FailureRows) {
  std::string good = Package({{0, kTool}});
  std::vector<std::string> chunks = Chunks(good);
  std::string bytes = ReadFile(good);
  auto write = [](const std::string& name, const std::string& data) {
    WriteFile(name, data);
    return name;
  };
  auto flipped = [&](const std::string& name, const std::string& chunk_data) {
    std::string copy = bytes;
    // Flips a single bit in the middle of the given bytes and leaves every length alone. The frame
    // therefore stays valid, and only a checksum or the signature can notice the change. The bytes
    // must occur in the file.
    size_t at = copy.rfind(chunk_data);
    copy[at + chunk_data.size() / 2] ^= 1;
    return write(name, copy);
  };
  auto raw = [&](const std::string& name, std::vector<std::string> parts) {
    WriteRaw(name, parts);
    return name;
  };
  // A container of another subtype with an empty first chunk.
  std::string not_qzip = "QSC5abcd" + std::string(8, '\0') + qsc::Encode(0, 8);
  // What is left shows how far Unpack came. Refusals of the frame, the documents or the system
  // leave nothing; a wrong signature leaves the copy of the payload but no tree; an archive that
  // cannot be read under an accepted package leaves the copy and an empty temp folder. In "other
  // systems only" the numbers are 5 and 2, while Unpack is asked for 1.
  struct Case {
    const char* name;
    std::string path;
    std::string error;
    Tree left;  // in temp675 afterwards, temp.webp by its size only
  } cases[] = {
      {"missing file", "nothing_here.webp", "invalid package", {}},
      {"empty file", write("empty", ""), "invalid package", {}},
      {"no container", write("text", std::string(2000, 'x')), "invalid package", {}},
      {"archive, not a package", Archive(kTool), "invalid package", {}},
      {"info changed", flipped("info", chunks[0]), "invalid package", {}},
      {"signatures changed", flipped("signs", chunks[1]), "invalid package", {}},
      {"payload changed", flipped("payload", chunks[2].substr(600, 20)), "invalid sign",
       {{"temp.webp", ""}}},
      {"no pkg0", raw("nopkg", {kInfo, "", chunks[2]}), "OSnotsupportPKG", {}},
      {"other systems only", raw("other", {std::string(kInfo) + "pkg0 = 5\npkg1 = 2", "",
                                           chunks[2], chunks[2]}),
       "OSnotsupportPKG", {}},
      {"payload no folder archive",
       raw("badzip", {"pkg0 = 0", "", not_qzip}), "InvalidQZIP",
       {{"temp.webp", ""}, {"temp", "<folder>"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qio::Result<std::string> result = Unpack(c.path);
    EXPECT_EQ(result.err.message(), c.error);
    EXPECT_EQ(result.value, "");
    Tree left = Snapshot("temp675");
    // Blanks the contents of the copy, so that its presence is compared and neither its bytes nor
    // its length. The count comes first because the assignment alone would add the entry.
    if (left.count("temp.webp")) left["temp.webp"] = "";
    EXPECT_EQ(left, c.left);
  }
}

// Declared lengths that run past the end of the file, or backwards. The
// checksums are right, so only the lengths are wrong.
TEST_F(Qpkg, HostileLengths) {
  struct Chunk {
    int64_t declared;
    std::string data;
  };
  // Needs at least two chunks, as it takes the checksums of the first two for the reserve.
  auto container = [](const std::vector<Chunk>& chunks) {
    // Written by hand because the declared length has to differ from the data: a mark and a
    // subtype of four bytes each, eight bytes of reserve, then each chunk behind its length in
    // eight bytes.
    std::string data = "QSC5QPKG" + qsc::Crc32hash(chunks[0].data) + qsc::Crc32hash(chunks[1].data);
    for (const Chunk& chunk : chunks) data += qsc::Encode(chunk.declared, 8) + chunk.data;
    return data;
  };
  const std::string info = "pkg0 = 0", payload = "QSC5";
  // 2^62 runs past the end of the file yet leaves room in int64_t for an offset to be added.
  int64_t huge = int64_t{1} << 62;
  // The first row is the control: with true lengths the same container passes the package checks
  // and fails only because four bytes are no archive. In the last row, chunk 1 would start at byte
  // 40, so a reader that simply added -16 would go back to byte 24, where the info document
  // starts, and take its text for a length.
  struct Case {
    const char* name;
    std::string data;
    std::string error;
  } cases[] = {
      {"lengths as they are", container({{8, info}, {0, ""}, {4, payload}}), "InvalidQSC5"},
      {"chunk 0", container({{huge, info}, {0, ""}, {4, payload}}), "invalid package"},
      {"chunk 1", container({{8, info}, {huge, ""}, {4, payload}}), "invalid package"},
      {"payload", container({{8, info}, {0, ""}, {huge, payload}}), "invalid package"},
      {"payload by one byte", container({{8, info}, {0, ""}, {5, payload}}), "invalid package"},
      {"negative", container({{8, info}, {-16, ""}, {4, payload + payload}}), "invalid package"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile("hostile", c.data);
    EXPECT_EQ(Unpack("hostile").err.message(), c.error);
  }
}

TEST_F(Qpkg, FaultsOfMalformedPackages) {
  std::string archive = ReadFile(Archive(kTool));
  // MakeTree creates the root folder even for an empty tree, so there is a folder to zip.
  std::string empty_archive = ReadFile(Archive({}));
  const std::string kNoDocuments = "the package lacks its info and signature documents";
  // In the third row pkg1 = 0 is preferred to pkg0 = 1, since a payload for any system goes first.
  // Payload 1 would be chunk 3, but the package ends with chunk 2.
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string message;  // of the fault, when it is checked
  } cases[] = {
      {"one chunk", {"pkg0 = 0"}, kNoDocuments},
      {"no chunk", {}, kNoDocuments},
      {"selected payload missing", {"pkg0 = 1\npkg1 = 0", "", archive}, ""},
      {"payload holds nothing", {"pkg0 = 0", "", empty_archive}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteRaw("malformed", c.chunks);
    // These packages make Unpack throw std::out_of_range instead of returning an error, so the
    // line after the call is reached only when nothing was thrown. An exception of another type is
    // not caught here and fails the test.
    try {
      qio::Result<std::string> result = Unpack("malformed");
      ADD_FAILURE() << "no fault but " << (result.ok() ? "success" : result.err.message());
    } catch (const std::out_of_range& fault) {
      if (!c.message.empty()) {
        EXPECT_EQ(fault.what(), c.message);
      }
    }
  }
}

TEST_F(Qpkg, OperatingSystemSelection) {
  // Payload j holds the file "p/j"; Osnum is 1.
  std::vector<std::string> payloads;
  for (int j = 0; j < 3; ++j) {
    payloads.push_back(ReadFile(Archive({{"p/" + std::to_string(j), "x"}})));
  }
  // A payload for any system wins wherever it stands: in the second row pkg1 = 0 beats the exact
  // matches before and after it. In the third row the missing pkg1 ends the list, so pkg2 = 0 is
  // not seen and payload 0 is taken. A float such as 1.0 reads as 0, just as text does.
  struct Case {
    std::string info;
    std::string chosen;
  } cases[] = {
      {"pkg0 = 2\npkg1 = 1\npkg2 = 3", "p/1"},
      {"pkg0 = 1\npkg1 = 0\npkg2 = 1", "p/1"},
      {"pkg0 = 1\npkg2 = 0", "p/0"},
      {"pkg0 = 3\npkg1 = \"1\"\npkg2 = 1", "p/1"},  // text reads as 0: any system
      {"pkg0 = 3\npkg1 = 1.0\npkg2 = 0", "p/1"},
      {"pkg0 = 3\npkg1 = 3\npkg2 = 1", "p/2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    WriteRaw("choice", {c.info, "", payloads[0], payloads[1], payloads[2]});
    qio::Result<std::string> result = Unpack("choice");
    ASSERT_TRUE(result.ok()) << result.err.message();
    EXPECT_TRUE(fs::exists("temp675/temp/" + c.chosen));
    EXPECT_EQ(Snapshot("temp675/temp").size(), 3u);  // p, the file, the version file
  }
}

TEST_F(Qpkg, SignaturesBindInfoAndKey) {
  std::string first = Package({{0, kTool}}, true, kInfo, "first.webp");
  std::string second = Package({{0, kTool}}, true, "name = \"other\"", "second.webp");
  std::vector<std::string> a = Chunks(first), b = Chunks(second);
  // Both packages hold the same tree, so their payloads must be equal byte for byte. Only then
  // does the first row below differ from a good package in nothing but its info document.
  ASSERT_EQ(a[2], b[2]);

  qdb::toolbox signs = qdb::Initqdb();
  ASSERT_TRUE(signs.Read(a[1]).ok());
  std::string signature = signs.Get("pkg0").first.Dbytes;
  qdb::toolbox without_public = qdb::Initqdb();
  // Reading the text makes the entry; Fix then replaces its number with the signature bytes.
  ASSERT_TRUE(without_public.Read("pkg0 = 0").ok());
  ASSERT_TRUE(without_public.Fix("pkg0", qdb::ByteString{signature}).ok());
  qdb::toolbox other_key = qdb::Initqdb();
  ASSERT_TRUE(other_key.Read("public = 0\npkg0 = 0").ok());
  ASSERT_TRUE(other_key.Fix("public", Key(1).second).ok());
  ASSERT_TRUE(other_key.Fix("pkg0", qdb::ByteString{signature}).ok());
  // A copy of the real signature document in which only the key changes, to a PEM block too short
  // to hold one.
  qdb::toolbox junk_key = signs;
  ASSERT_TRUE(junk_key
                  .Fix("public",
                       std::string("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"))
                  .ok());

  struct Case {
    const char* name;
    std::vector<std::string> chunks;
  } cases[] = {
      {"another info document", {b[0], a[1], a[2]}},
      {"no public key", {a[0], without_public.Write().value, a[2]}},
      {"another signer's key", {a[0], other_key.Write().value, a[2]}},
      {"unusable key", {a[0], junk_key.Write().value, a[2]}},
      {"no signature", {a[0], "public = \"x\"", a[2]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteRaw("tampered", c.chunks);
    // A key that cannot be parsed and an entry that is missing give the same answer as a signature
    // that does not match. The checksums are right in each row, so the refusal comes from the
    // signature step.
    EXPECT_EQ(Unpack("tampered").err.message(), "invalid sign");
    EXPECT_TRUE(fs::exists("temp675/temp.webp"));
    EXPECT_FALSE(fs::exists("temp675/temp"));
  }
}

// The key check sees the signer's key, or nothing for an unsigned package,
// and its refusal comes before anything is extracted.
TEST_F(Qpkg, TheKeyCheckComesBeforeTheExtraction) {
  std::string signed_path = Package({{0, kTool}}, true, kInfo, "signed.webp");
  std::string unsigned_path = Package({{0, kTool}}, false, kInfo, "unsigned.webp");
  struct Case {
    const char* name;
    std::string path;
    std::string key;  // that the check is given
    bool accept;
  } cases[] = {
      {"signed, accepted", signed_path, Key(0).second, true},
      {"signed, refused", signed_path, Key(0).second, false},
      {"unsigned, accepted", unsigned_path, "", true},
      {"unsigned, refused", unsigned_path, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> seen;
    qio::Result<std::string> result =
        Unpack(c.path, 1, [&](const std::string& key) {
          seen.push_back(key);
          return c.accept ? qio::Error() : qio::Error("refused");
        });
    // Comparing the whole list also shows that the check was called exactly once.
    EXPECT_EQ(seen, std::vector<std::string>{c.key});
    EXPECT_EQ(result.err.message(), c.accept ? "" : "refused");
    EXPECT_EQ(fs::exists("temp675/temp"), c.accept);
  }
  // A signature that does not verify never reaches the check.
  std::vector<std::string> chunks = Chunks(signed_path);
  // A line feed at the end leaves the document readable, and WriteRaw computes its checksum anew,
  // so the signature is the only thing that no longer fits.
  chunks[0] += "\n";
  WriteRaw("changed", chunks);
  bool asked = false;
  qio::Result<std::string> result = Unpack("changed", 1, [&](const std::string&) {
    asked = true;
    return qio::Error();
  });
  EXPECT_EQ(result.err.message(), "invalid sign");
  EXPECT_FALSE(asked);
}

// Whatever lands at the payload copy's path after the check, the tree comes
// from the bytes that were checked.
TEST_F(Qpkg, TheCheckedCopyIsWhatIsExtracted) {
  // Uses the same folder and file name as kTool with other contents, so extracting from the
  // swapped file would show in the comparison. The swap happens inside the key check, after the
  // payload was copied and hashed.
  Tree other = {{"tool", "<folder>"}, {"tool/readme.txt", "not signed by anybody\n"}};
  std::string swapped = Archive(other);
  for (bool is_signed : {true, false}) {
    SCOPED_TRACE(is_signed ? "signed" : "unsigned");
    std::string path = Package({{0, kTool}}, is_signed);
    qio::Result<std::string> result = Unpack(path, 1, [&](const std::string&) {
      // Moved aside rather than removed: Windows keeps the name of an open
      // file that is removed until the file is closed.
      fs::rename("temp675/temp.webp", "temp675/checked.webp");
      fs::copy_file(swapped, "temp675/temp.webp");
      return qio::Error();
    });
    ASSERT_TRUE(result.ok()) << result.err.message();
    Tree unpacked = Snapshot("temp675/temp");
    unpacked.erase("tool/_VRN_VERSION.txt");
    EXPECT_EQ(unpacked, kTool);
  }
}

TEST_F(Qpkg, HostileArchivePathsInASignedPayload) {
  // Hand-made archives that Zip would never write, signed by the publisher.
  struct Case {
    const char* name;
    // The first chunk lists the folders, one a line; after it come a path and its contents in
    // turn.
    std::vector<std::string> chunks;
  } cases[] = {
      {"climbing file", {"pkg", "pkg/../../escaped", "x"}},
      {"absolute file", {"pkg", (dir_.path() / "escaped").string(), "x"}},
      {"climbing folder", {"pkg\n../escaped", "pkg/f", "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteContainer("evil.webp", "qzip", c.chunks,
                   qsc::Crc32hash(c.chunks[0]) + std::string(4, '\0'));
    // Pack looks at the container and its subtype but not at the paths inside, so the package is
    // properly signed and the refusal has to come from the extraction.
    ASSERT_TRUE(Pack("pkg.webp", kInfo, {{0, "evil.webp"}}, Key(0).first, Key(0).second).ok());
    qio::Result<std::string> result = Unpack("pkg.webp");
    EXPECT_TRUE(result.err.message().starts_with("invalid path : ")) << result.err.message();
    // Two places are looked at because the rows aim at different ones. From temp675/temp,
    // "pkg/../../escaped" and "../escaped" both lead to temp675/escaped, while the absolute path
    // names "escaped" in the test's own folder.
    EXPECT_FALSE(fs::exists("escaped"));
    EXPECT_FALSE(fs::exists("temp675/escaped"));
  }
}

// The tree is extracted while the payload is hashed, yet the answers keep
// their order: a signature that fails wins over an archive that fails, and
// leaves no tree; an archive that fails under a good signature leaves what
// Unzip leaves: nothing of one whose paths are refused.
TEST_F(Qpkg, SignatureWinsOverTheArchive) {
  auto archive = [](const std::string& name, const std::vector<std::string>& chunks) {
    WriteContainer(name, "qzip", chunks, qsc::Crc32hash(chunks[0]) + std::string(4, '\0'));
    return name;
  };
  std::string good = archive("good.webp", {"pkg", "pkg/f", "x"});
  // The good file comes before the refused path, so an empty tree afterwards shows that pkg/f was
  // not left behind either.
  std::string bad_path = archive("bad_path.webp", {"pkg", "pkg/f", "x", "../g", "y"});
  // A complete archive has an odd number of chunks, the folder list and two for each file. This
  // one has four: pkg/g lacks its contents.
  std::string even = archive("even.webp", {"pkg", "pkg/f", "x", "pkg/g"});
  struct Case {
    const char* name;
    std::string payload;
    bool tampered;  // the signature is of another payload
    std::string error;
    Tree tree;  // temp675/temp afterwards; "none" when it must not exist
  } cases[] = {
      {"good", good, false, "",
       {{"pkg", "<folder>"}, {"pkg/f", "x"}, {"pkg/_VRN_VERSION.txt", ""}}},
      {"good archive, bad signature", good, true, "invalid sign", {{"none", ""}}},
      {"refused path, bad signature", bad_path, true, "invalid sign", {{"none", ""}}},
      {"refused path", bad_path, false, "invalid path : ../g", {}},
      {"even count, bad signature", even, true, "invalid sign", {{"none", ""}}},
      {"even count", even, false, "InvalidChunk", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Pack("pkg.webp", kInfo, {{0, c.payload}}, Key(0).first, Key(0).second).ok());
    // Takes over the signature document of a package with the same info and key but another
    // payload: the even archive for the good one, the good one for the others. The signature is
    // genuine, only not for this payload, and WriteRaw sets matching checksums so that Unpack gets
    // as far as verifying it.
    if (c.tampered) {
      ASSERT_TRUE(Pack("other.webp", kInfo, {{0, c.payload == good ? even : good}}, Key(0).first,
                       Key(0).second).ok());
      std::vector<std::string> chunks = Chunks("pkg.webp");
      chunks[1] = Chunks("other.webp")[1];
      WriteRaw("pkg.webp", chunks);
    }
    qio::Result<std::string> result = Unpack("pkg.webp");
    EXPECT_EQ(result.err.message(), c.error);
    EXPECT_TRUE(fs::exists("temp675/temp.webp"));
    // Tells a missing folder from an empty one: a bad signature removes temp altogether, while a
    // refused archive under a good signature leaves it without entries.
    Tree left = fs::exists("temp675/temp") ? Snapshot("temp675/temp") : Tree{{"none", ""}};
    // The version file holds the date of the unpacking, so only its presence is compared.
    if (left.count("pkg/_VRN_VERSION.txt")) left["pkg/_VRN_VERSION.txt"] = "";
    EXPECT_EQ(left, c.tree);
  }
}

TEST_F(Qpkg, FirstEntryByteOrder) {
  // A file first: the version file goes beside it, named after it.
  std::string path = Package({{0, {{"a.txt", "a"}, {"b", "<folder>"}}}}, false);
  qio::Result<std::string> result = Unpack(path);
  ASSERT_TRUE(result.ok()) << result.err.message();
  EXPECT_EQ(result.value, qio::Abs("temp675/temp/a.txt"));
  EXPECT_FALSE(result.value.ends_with("/"));
  // The file's name is appended to the returned path as it is. A folder's path ends with "/" and
  // so gets the file inside; "a.txt" does not and gets it as a neighbour.
  EXPECT_TRUE(fs::is_regular_file("temp675/temp/a.txt_VRN_VERSION.txt"));

  // Capital letters sort before small ones.
  path = Package({{0, {{"alpha/x", "1"}, {"Zed/y", "2"}}}}, false);
  result = Unpack(path);
  ASSERT_TRUE(result.ok()) << result.err.message();
  // "Z" is byte 0x5A and "a" is 0x61, so Zed comes first, although a sort that ignores case would
  // start with alpha.
  EXPECT_TRUE(result.value.ends_with("/temp675/temp/Zed/"));
  EXPECT_TRUE(fs::exists("temp675/temp/Zed/_VRN_VERSION.txt"));
  EXPECT_FALSE(fs::exists("temp675/temp/alpha/_VRN_VERSION.txt"));
}

TEST_F(Qpkg, FileFailuresAreReported) {
  // A version file whose name the platform refuses as too long.
  std::string long_name(250, 'n');
  // The 250 letters are a valid file name by themselves, but with the 16 of "_VRN_VERSION.txt" the
  // name has 266, more than the 255 that common file systems allow. Extraction succeeds and only
  // the version file fails.
  std::string path = Package({{0, {{long_name, "x"}}}}, false);
  qio::Result<std::string> result = Unpack(path);
  EXPECT_FALSE(result.ok());
  // The message names the file, its path cut as quotes are.
  EXPECT_TRUE(result.err.message().starts_with("open ")) << result.err.message();
  EXPECT_NE(result.err.message().find("nnnnnnnnnn..."), std::string::npos) << result.err.message();
  EXPECT_LT(result.err.message().size(), 400u) << result.err.message();
  EXPECT_EQ(result.value, "");

  // A working folder that is gone: the step that fails is making the work
  // folder, and nothing is tried after it.
  if (testutil::kWindows) GTEST_SKIP() << "a removed working folder: Windows keeps it while in use";
  path = Package({{0, kTool}});
  fs::create_directory("gone");
  fs::current_path("gone");
  // POSIX allows an empty folder to be removed while it is a process's working directory. The
  // process stays in it, but nothing can be created there any more, which gives the error expected
  // below.
  fs::remove(dir_.path() / "gone");
  result = Unpack(path);
  EXPECT_EQ(result.err.message(), "mkdir ./temp675: No such file or directory");
}

}  // namespace
}  // namespace qpkg
