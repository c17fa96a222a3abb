// qpack run as the real program: a folder goes through build and publish to a
// local web site, and `dev` downloads and unpacks it again; tampered packages
// fail inspection; publishing keeps the catalogue whole; wrong calls fail.
#include "qpack/qpack.h"

#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/mount.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/catalogue.h"
#include "gtest/gtest.h"
#include "qcom/text.h"
#include "qio/platform.h"
#include "qio/qio.h"
#include "qpkg/format.h"
#include "qpkg/qpkg.h"
#include "qsc/qsc.h"
#include "qsign/qsign.h"
#include "testutil/packages.h"
#include "testutil/testserver.h"
#include "testutil/testutil.h"

namespace qpack {
namespace {

namespace fs = std::filesystem;

// The names of the entries that differ between two snapshots of a tree,
// which say more than the whole trees in a failure.
std::vector<std::string> Changed(const std::map<std::string, std::string>& before,
                                 const std::map<std::string, std::string>& after) {
  // Names come out in two groups: first those of `before` that vanished or hold other data, in the
  // map's order, then those that only `after` has. An empty result means that both snapshots hold
  // the same names with the same data.
  std::vector<std::string> changed;
  for (const auto& [name, data] : before) {
    auto it = after.find(name);
    // The end check has to come first: `||` stops there, so `it->second` is not read for a name
    // that is gone.
    if (it == after.end() || it->second != data) changed.push_back(name);
  }
  for (const auto& [name, data] : after) {
    // Only names that `before` lacks are added here. A name with changed data was pushed by the
    // first loop already and would otherwise be listed twice.
    if (!before.contains(name)) changed.push_back(name);
  }
  return changed;
}

// The info document of a package named `name`.
std::string Info(const std::string& name, const std::string& version = "1.0") {
  // `version` is pasted in without quotes, so a caller can pass a malformed number or further
  // statements, such as "1.0; version = 2.x". `name` goes between quotes unescaped. In the text,
  // "#s" stands for a space: "two#swords#s&#s<tags>" is later shown as "two words & <tags>", which
  // also puts & and < through the HTML of the page.
  return "name = \"" + name + "\"\nversion = " + version +
         "\nrelease = \"2024-06\"\ntext = \"two#swords#s&#s<tags>\"\n";
}

// One key pair for the suite, and a scratch folder per test with the sample
// tree "hello" and its info document in it.
class Publisher : public testing::Test {
 protected:
  // FailedPublish inherits these suite hooks, so googletest runs them once for each of the two
  // suites, and the static pointers get new objects each time. The keys are shared because making
  // them is slow; tests may add files to the key folder but must leave signer.* and other.* as
  // they are.
  static void SetUpTestSuite() {
    // Proxy settings of the machine must not reach dev.
    testutil::ClearProxies();
    // Made anew for each suite and deleted in TearDownTestSuite. The folder outlives each test's
    // own `work_`, so key files that a test writes there stay until the suite ends.
    keys_ = new testutil::TempDir();
    testutil::ProgramRun run = testutil::RunProgram(
        {QPACK_PROGRAM, "keygen", "signer.pem", "--bits", "2048"}, "", keys_->path());
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.errors, "");  // a key of this size is made without a word of waiting
    // Kept for KeygenPrintsTheFingerprint, which compares what this run announced with what the
    // openssl tool computes from the same key file.
    keygen_output_ = new std::string(run.output);
    // A second, unrelated pair. Tests need it to show a public key that does not belong to the
    // private one, and a package whose signer changes between two publishes.
    run = testutil::RunProgram({QPACK_PROGRAM, "keygen", "other.pem", "--bits", "2048"}, "",
                               keys_->path());
    ASSERT_EQ(run.status, 0);
  }
  static void TearDownTestSuite() {
    delete keys_;
    delete keygen_output_;
  }

  // Runs before each test, so every test starts from the same tree and an empty site.
  // WrongCallsAndFailuresExitNonZeroSayWhyAndWriteNothing counts what lies in `work_`, so another
  // file or folder made at the top level here changes the number it expects.
  void SetUp() override {
    fs::create_directories(Path("hello/sub/deep"));
    fs::create_directories(Path("hello/empty"));
    testutil::WriteFile(Path("hello/readme.txt"), "hello\n");
    // The length is given because the first byte is NUL: built from the bare literal, the string
    // would end there and be empty. The bytes also hold a CR LF pair and 0xff, which a text
    // conversion on the way would alter.
    testutil::WriteFile(Path("hello/sub/data.bin"), std::string("\x00\xff\r\n\x01", 5));
    testutil::WriteFile(Path("hello/sub/deep/nothing"), "");
    // 2.25 is exact in binary, so it can be compared as it stands: the listing shows it as 2.2500
    // and the unpacked version file as 2.25.
    testutil::WriteFile(Path("hello.qdb"), Info("hello", "2.25"));
    // Publish does not make the site folder itself; given a folder that is not there it fails with
    // "is not a folder".
    fs::create_directory(Path("site"));
  }

  fs::path Path(const std::string& name) const { return work_.path() / name; }
  // Gives the path through the key folder, because Qpack runs in `work_`, where a bare
  // "signer.pem" would not be found.
  static std::string Keys(const std::string& name) { return (keys_->path() / name).string(); }
  static std::string Key() { return Keys("signer.pem"); }
  static std::string PublicKey() { return testutil::ReadFile(keys_->path() / "signer.pub.pem"); }

  // Takes the arguments by value so that it can put the program in front of them. The program runs
  // in `work_`, which lets tests pass relative names and compare them letter for letter in its
  // messages.
  testutil::ProgramRun Qpack(std::vector<std::string> args) const {
    args.insert(args.begin(), QPACK_PROGRAM);
    return testutil::RunProgram(args, "", work_.path());
  }

  // Builds the package `out` from hello/ with `info`, signed unless told.
  void Build(const std::string& out, const std::string& info = "hello.qdb", bool sign = true) {
    // Inside the fixture this member hides the library's qpack::Build, so a test that calls
    // Build(...) runs the program. A failed ASSERT here returns from this helper but not from the
    // calling test, which goes on without the package and fails further down.
    std::vector<std::string> args = {"build", "--info", info, "--payload", "0=hello", out};
    // Inserted behind the command word: the call becomes build --key KEY --info INFO --payload
    // 0=hello OUT. At begin() the option would stand where the command belongs.
    if (sign) args.insert(args.begin() + 1, {"--key", Key()});
    ASSERT_EQ(Qpack(args).status, 0);
  }

  Catalogue SiteCatalogue() const {
    // Indexes of the result follow the category order: 0 is extension, 1 is common, 2 is
    // independent. The check below is an EXPECT because an ASSERT can't be used in a function that
    // returns a value; a page that does not read marks the test as failed and the caller still
    // gets a catalogue.
    qio::Result<Catalogue> catalogue = ReadSitePage(testutil::ReadFile(Path("site/list.html")));
    EXPECT_TRUE(catalogue.ok()) << catalogue.err.message();
    return catalogue.value;
  }

  static testutil::TempDir* keys_;
  static std::string* keygen_output_;
  testutil::TempDir work_;
};

testutil::TempDir* Publisher::keys_ = nullptr;
std::string* Publisher::keygen_output_ = nullptr;

TEST_F(Publisher, AFolderComesBackByteForByteThroughTheSiteAndDev) {
  // Signed, since the unpacking further down must report the hash of the signer's public key.
  Build("hello.webp");
  // Small segments, so that the download joins several.
  ASSERT_EQ(
      Qpack({"publish", "site", "hello.webp", "--category", "common", "--segment-size", "100"})
          .status,
      0);
  // Rounds the division up: a package of 250 bytes gives 349 / 100 = 3 segments, and one of 300
  // gives 399 / 100 = 3 as well. Numbering starts at 0, so the last file is segments - 1 and the
  // name after it must not exist.
  int64_t segments = (qio::Size(Path("hello.webp").string()) + 99) / 100;
  EXPECT_TRUE(fs::exists(Path("site/hello." + std::to_string(segments - 1))));
  EXPECT_FALSE(fs::exists(Path("site/hello." + std::to_string(segments))));

  testutil::TestServer server(Path("site").string());
  fs::create_directory(Path("program"));
  // The program gets a folder of its own because its two outputs land in different places: the
  // download goes to the working folder as ./hello_dwn.webp, while the unpacked tree appears
  // beside the program, in program/hello.
  testutil::PlaceProgram(DEV_PROGRAM, Path("program/dev"));
  // The first line of input, 0, is the number that the listing shows in front of hello.
  testutil::ProgramRun download = testutil::RunProgram(
      {Path("program/dev").string(), "download", server.Url()}, "0\n-1\n", work_.path());
  EXPECT_NE(download.output.find(" 0           hello  com@2.2500 2024-06  two words & <tags>\n"),
            std::string::npos)
      << download.output;
  EXPECT_NE(download.output.find("download : ./hello_dwn.webp\n"), std::string::npos);

  testutil::ProgramRun unpack = testutil::RunProgram(
      {Path("program/dev").string(), "unpack", "hello_dwn.webp"}, "\n", work_.path());
  // The same hash that dev prints as phash, computed here from the key file, so that the test
  // follows the key from the publisher's disk to the user's screen.
  std::string hash = qio::Bprint(qsc::Crc32hash(PublicKey()));
  EXPECT_NE(unpack.output.find("hello : phash=" + hash + "\n"), std::string::npos) << unpack.output;

  std::map<std::string, std::string> landed = testutil::Snapshot(Path("program/hello"));
  // operator[] adds an empty text when the file is missing, so a missing version file shows up at
  // the size check below and not as a crash. The entry is then taken out, because the source tree
  // has no such file and the two snapshots could not be equal with it.
  std::string version = landed["_VRN_VERSION.txt"];
  landed.erase("_VRN_VERSION.txt");
  EXPECT_EQ(landed, testutil::Snapshot(Path("hello")));
  // The last line holds the date of the unpacking, YYYYMMDD.
  const std::string lines =
      "name = \"hello\"\nversion = 2.25\ntext = \"two#swords#s&#s<tags>\"\n"
      "release = \"2024-06\"\ndownload = \"";
  // The tail is 8 date digits, a closing quote and a line feed, 10 characters. This is an ASSERT
  // because the substr calls below throw when they start past the end of a shorter text. The
  // expected lines put text before release, the other way round from Info, so the file is no plain
  // copy of the info document.
  ASSERT_EQ(version.size(), lines.size() + 10) << version;
  EXPECT_EQ(version.substr(0, lines.size()), lines);
  std::string date = version.substr(lines.size(), 8);
  EXPECT_TRUE(std::all_of(date.begin(), date.end(), [](char c) { return c >= '0' && c <= '9'; }))
      << version;
  EXPECT_EQ(version.substr(lines.size() + 8), "\"\n");
}

TEST_F(Publisher, InspectFindsWrongChecksumsAndSignatures) {
  Build("signed.webp");
  Build("unsigned.webp", "hello.qdb", false);
  // The container is opened with the project's own reader just to learn where its chunks lie, so
  // the flips below hit the intended chunk however long the parts turn out to be.
  qsc::toolbox box = qsc::Initqsc();
  box.Path = Path("signed.webp").string();
  box.Chunked = true;
  ASSERT_TRUE(box.Readf().ok());
  // The cases below rely on this layout: chunk 0 is the info document, chunk 1 holds the signature
  // data and chunk 2 is the payload.
  ASSERT_EQ(box.Sizes.size(), 3u);
  // Positions gives the start of a chunk's length field, so the field's size is added to reach the
  // first byte of the data. A flip inside the data leaves the lengths intact, and the file still
  // reads as a container with one wrong chunk.
  auto inside = [&](size_t chunk) { return box.Positions[chunk] + qsc::kLengthField; };
  std::string hash = qio::Bprint(qsc::Crc32hash(PublicKey()));
  std::string fingerprint = qsign::Fingerprint(PublicKey()).value;
  // The signer's key with a line after it, signed by the same key.
  testutil::WithPublicKey(Path("signed.webp"), Path("steered.webp"), PublicKey() + "x\n");

  // Each flip should show at one place: a byte of chunk 0 at crc 0, a byte of chunk 1 at crc 1,
  // and a byte of the payload at its signature while both crcs stay right. Text after the key
  // counts as two failures, the key itself and the payload signature that can't be verified with
  // it. `lines` holds fragments that must occur, not the whole report.
  struct Case {
    std::string what;
    std::string package;
    int64_t flip;  // offset of the byte to change; -1 for none
    int status;
    std::vector<std::string> lines;
  } cases[] = {
      {"untouched",
       "signed.webp",
       -1,
       0,
       {"crc 0      right", "crc 1      right", "payload 0  system 0: signature verifies",
        "key hash   " + hash + "  fingerprint " + fingerprint + "\n",
        "result     all checks pass"}},
      {"unsigned",
       "unsigned.webp",
       -1,
       0,
       {"payload 0  system 0: unsigned", "key hash   00000000 (unsigned)",
        "result     all checks pass"}},
      {"info byte", "signed.webp", inside(0) + 3, 1, {"crc 0      WRONG", "crc 1      right"}},
      {"signature byte",
       "signed.webp",
       inside(1) + box.Sizes[1] / 2,
       1,
       {"crc 0      right", "crc 1      WRONG"}},
      {"payload byte",
       "signed.webp",
       inside(2) + box.Sizes[2] - 20,
       1,
       {"crc 0      right", "crc 1      right", "payload 0  system 0: signature does NOT verify",
        "result     1 check fails"}},
      {"text after the key",
       "steered.webp",
       -1,
       1,
       {"payload 0  system 0: signature does NOT verify (public key: text after the PEM block)",
        "key hash   " + qio::Bprint(qsc::Crc32hash(PublicKey() + "x\n")) +
            "  the key is invalid: public key: text after the PEM block\n",
        "result     2 checks fail"}},
  };
  for (const Case& c : cases) {
    std::string data = testutil::ReadFile(Path(c.package));
    // XOR with 0x20 inverts one bit, so the byte is certain to change whatever it was. The test
    // for a negative offset matters because -1 would be converted to a huge unsigned index.
    if (c.flip >= 0) data[c.flip] ^= 0x20;
    testutil::WriteFile(Path("tampered.webp"), data);
    testutil::ProgramRun run = Qpack({"inspect", "tampered.webp"});
    EXPECT_EQ(run.status, c.status) << c.what << "\n" << run.output;
    for (const std::string& line : c.lines) {
      EXPECT_NE(run.output.find(line), std::string::npos) << c.what << ": " << line << "\n"
                                                          << run.output;
    }
  }
}

TEST_F(Publisher, RepublishingReplacesTheEntryAndKeepsTheOthers) {
  // Two packages in different categories, so that the later steps can show a change to alpha
  // leaving beta's entry and its segment untouched.
  testutil::WriteFile(Path("alpha.qdb"), Info("alpha", "1.0"));
  testutil::WriteFile(Path("beta.qdb"), Info("beta", "3.5"));
  Build("alpha1.webp", "alpha.qdb");
  Build("beta.webp", "beta.qdb");
  ASSERT_EQ(
      Qpack({"publish", "site", "alpha1.webp", "--category", "extension", "--segment-size", "500"})
          .status,
      0);
  ASSERT_EQ(Qpack({"publish", "site", "beta.webp", "--category", "common"}).status, 0);
  // An ASSERT, because the checks below that alpha.1 and alpha.2 are gone prove nothing unless
  // they were there first. With 500-byte segments, alpha.2 exists when the package is larger than
  // 1000 bytes.
  ASSERT_TRUE(fs::exists(Path("site/alpha.2")));

  // A new version in one segment: the entry changes in place and the old
  // segments beyond the first go.
  testutil::WriteFile(Path("alpha.qdb"), Info("alpha", "2.0"));
  Build("alpha2.webp", "alpha.qdb");
  ASSERT_EQ(Qpack({"publish", "site", "alpha2.webp", "--category", "extension"}).status, 0);
  // Reads the page from disk instead of the program's output, so the test sees what a downloader
  // would see.
  Catalogue catalogue = SiteCatalogue();
  ASSERT_EQ(catalogue[0].size(), 1u);
  EXPECT_EQ(catalogue[0][0].name, "alpha");
  EXPECT_EQ(catalogue[0][0].version, 2.0);
  EXPECT_EQ(catalogue[0][0].num, 1);
  EXPECT_EQ(catalogue[0][0].text, "two words & <tags>");
  ASSERT_EQ(catalogue[1].size(), 1u);
  EXPECT_EQ(catalogue[1][0].name, "beta");
  EXPECT_EQ(catalogue[1][0].version, 3.5);
  // Without --segment-size the default of 1 MiB applies and this package fits into one segment, so
  // the segment must equal the package file byte for byte.
  EXPECT_EQ(testutil::ReadFile(Path("site/alpha.0")), testutil::ReadFile(Path("alpha2.webp")));
  EXPECT_FALSE(fs::exists(Path("site/alpha.1")));
  EXPECT_FALSE(fs::exists(Path("site/alpha.2")));
  EXPECT_EQ(testutil::ReadFile(Path("site/beta.0")), testutil::ReadFile(Path("beta.webp")));

  // Moving to another category takes it out of the first. What a killed
  // publisher left goes too, and nothing else (here a build's unfinished
  // output and a file of a hand-picked name).
  for (const char* name :
       {"alpha.0.tmp-0123abcd", "list.html.tmp-deadbeef", "notes.tmp-1", "new.webp.tmp-0123abcd"}) {
    // Two of these names have a segment's name or the page's name before ".tmp-" and must go.
    // new.webp.tmp-0123abcd has the same ending behind a name that is neither, and notes.tmp-1 has
    // another ending, so both must stay: the cleaning must not go by ".tmp-" alone.
    testutil::WriteFile(Path("site") / name, "left");
  }
  ASSERT_EQ(Qpack({"publish", "site", "alpha2.webp", "--category", "independent"}).status, 0);
  catalogue = SiteCatalogue();
  EXPECT_TRUE(catalogue[0].empty());
  EXPECT_EQ(catalogue[1].size(), 1u);
  ASSERT_EQ(catalogue[2].size(), 1u);
  EXPECT_EQ(catalogue[2][0].name, "alpha");

  // Segments, the page and its lock remain, and the files of no publisher.
  std::vector<std::string> files;
  // A directory iterator gives names in no fixed order, hence the sort before the comparison. The
  // list is compared whole, so a leftover journal or temporary file fails the test too.
  for (const fs::directory_entry& entry : fs::directory_iterator(Path("site"))) {
    files.push_back(entry.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"alpha.0", "beta.0", "list.html", "list.html.lock",
                                             "new.webp.tmp-0123abcd", "notes.tmp-1"}));
}

TEST_F(Publisher, PublishRefusesBadPackagesAndLeavesTheSiteAlone) {
  // Made by another tool: build refuses the name itself.
  testutil::WriteFile(Path("evil.qdb"), Info("../evil"));
  EXPECT_EQ(Qpack({"build", "--info", "evil.qdb", "--payload", "0=hello", "evil.webp"}).status, 1);
  fs::create_directory(Path("archive"));
  // The package is put together from library calls, as the program would turn the name down. The
  // name "../evil" would lead out of the site folder if it were used for segment files, so publish
  // has to check it again on its own.
  ASSERT_TRUE(ZipFolder(Path("hello").string(), Path("archive/hello.qzip").string()).ok());
  ASSERT_TRUE(qpkg::Pack(Path("evil.webp").string(), Info("../evil"),
                         {{0, Path("archive/hello.qzip").string()}}, "", "")
                  .ok());
  Build("hello.webp");
  std::string data = testutil::ReadFile(Path("hello.webp"));
  // The package is signed and this byte lies near its end, in the payload, so the file still reads
  // as a container but its signature no longer verifies.
  data[data.size() - 20] ^= 1;
  testutil::WriteFile(Path("broken.webp"), data);
  // A paragraph that does not read as a document, since "= 5" has no key. It stays there for the
  // whole test as the content that must survive.
  testutil::WriteFile(Path("site/list.html"), "<p id=\"common\">= 5</p>");

  for (const char* package : {"evil.webp", "broken.webp", "hello.qdb", "missing.webp"}) {
    EXPECT_EQ(Qpack({"publish", "site", package, "--category", "common"}).status, 1) << package;
  }
  // No list.html.lock here: a bad package is turned down before the site's lock is taken. That is
  // why this loop comes before the good package below, whose publish takes the lock and leaves the
  // lock file behind.
  EXPECT_EQ(testutil::Snapshot(Path("site")),
            (std::map<std::string, std::string>{{"list.html", "<p id=\"common\">= 5</p>"}}));
  // An unreadable catalogue is not replaced; only the lock file appears.
  EXPECT_EQ(Qpack({"publish", "site", "hello.webp", "--category", "common"}).status, 1);
  EXPECT_EQ(testutil::Snapshot(Path("site")),
            (std::map<std::string, std::string>{{"list.html", "<p id=\"common\">= 5</p>"},
                                                {"list.html.lock", ""}}));
}

// The fingerprint keygen announces is the one the openssl tool gives for the
// public key file.
TEST_F(Publisher, KeygenPrintsTheFingerprint) {
  // The file goes into the key folder, and its path is pasted unquoted into the shell command
  // below. The command needs the openssl tool on the PATH; it hashes the DER form of the public
  // key with SHA-256 and writes the digest as one line of base64.
  std::string out = (keys_->path() / "fingerprint.txt").string();
  ASSERT_EQ(
      std::system(("openssl pkey -pubin -in " + (keys_->path() / "signer.pub.pem").string() +
                   " -outform DER | openssl dgst -sha256 -binary | openssl base64 -A > " + out)
                      .c_str()),
      0);
  // A SHA-256 digest is 32 bytes, which base64 writes as 44 characters with one "=" at the end.
  // The fingerprint is printed without that padding, so it is cut off here, along with any line
  // feed, before the comparison.
  std::string expected = testutil::ReadFile(out);
  while (expected.ends_with('\n') || expected.ends_with('=')) expected.pop_back();
  EXPECT_NE(keygen_output_->find("\nfingerprint SHA256:" + expected + "\n"), std::string::npos)
      << *keygen_output_;
}

TEST_F(Publisher, KeygenKeepsExistingKeysAndTheSecretToItsOwner) {
  // Stays true wherever files keep their access rights, and then the two key files themselves are
  // checked below.
  bool kept = true;
#if defined(_WIN32)
  // Wine keeps no access list on its files: there the one qpack gives the
  // private key is read instead.
  kept = testutil::KeepsAccessLists(work_.path());
  if (!kept) {
    EXPECT_TRUE(testutil::OwnerOnlySddl(qio::platform::OwnerOnlySddl()));
  }
#endif
  if (kept) {
    // Both halves are checked: a program that closed every file to others would pass the first
    // line and fail the second, and a public key has to be readable to be handed out.
    EXPECT_TRUE(testutil::OwnerOnly(keys_->path() / "signer.pem"));
    EXPECT_FALSE(testutil::OwnerOnly(keys_->path() / "signer.pub.pem"));
  }

  // The content is compared as well as the exit status, since a run could report the refusal after
  // it had already overwritten the key.
  std::string before = testutil::ReadFile(keys_->path() / "signer.pem");
  EXPECT_EQ(Qpack({"keygen", Key(), "--bits", "2048"}).status, 1);
  EXPECT_EQ(testutil::ReadFile(keys_->path() / "signer.pem"), before);
  // Only the public half there: still refused, and no private key appears.
  testutil::WriteFile(Path("lonely.pub.pem"), "x");
  // The target lonely.pem is free, and its public name lonely.pub.pem is taken. Both names have to
  // be looked at before either file is written, or a private key without its partner would be
  // left.
  EXPECT_EQ(Qpack({"keygen", "lonely.pem", "--bits", "2048"}).status, 1);
  EXPECT_FALSE(fs::exists(Path("lonely.pem")));

  struct Case {
    std::string key, public_key;
  } cases[] = {{"key.pem", "key.pub.pem"},
               {"keys/signer", "keys/signer.pub.pem"},
               {"key.PEM", "key.PEM.pub.pem"}};
  // The folder part is kept, and the ending is matched by case: "key.PEM" does not end in ".pem",
  // so ".pub.pem" is appended whole.
  for (const Case& c : cases) EXPECT_EQ(PublicKeyPath(c.key), c.public_key);
}

// Names outside every ANSI code page reach qpack and come back in its output
// and errors unchanged, on Windows as elsewhere.
TEST_F(Publisher, NamesOutsideTheCodePageReachQpack) {
  // Held as UTF-8 strings and joined to work_.path() directly. The helper Path takes a
  // std::string, which std::filesystem on Windows reads in the system's code page, and these
  // characters do not exist there.
  const std::u8string folder = u8"\u03a9\u03bc\u03ad\u03b3\u03b1\u5305", out = u8"\u5305.qzip",
                      missing = u8"\u4e0d\u5728";
  // Copies the UTF-8 bytes unchanged into a plain string, the form in which arguments are passed
  // and output is captured.
  auto text = [](const std::u8string& name) { return std::string(name.begin(), name.end()); };
  fs::copy(Path("hello"), work_.path() / folder, fs::copy_options::recursive);

  testutil::ProgramRun run = Qpack({"zip", text(folder), text(out)});
  EXPECT_EQ(run.status, 0) << run.errors;
  EXPECT_EQ(run.output, "wrote " + text(out) + "\n");
  EXPECT_TRUE(fs::is_regular_file(work_.path() / out));

  run = Qpack({"zip", text(missing), "other.qzip"});
  EXPECT_EQ(run.status, 1);
  // Compared as a whole and not searched for, so a question mark or a replacement character in
  // place of one letter fails the test.
  EXPECT_EQ(run.errors, "qpack: " + text(missing) + " is not a folder\n");
}

TEST_F(Publisher, WrongCallsAndFailuresExitNonZeroSayWhyAndWriteNothing) {
  testutil::WriteFile(Path("noname.qdb"), "version = 1.0\n");
  testutil::WriteFile(Path("bad.qdb"), "name = \"x\"\n= 5\n");
  testutil::WriteFile(Path("noise.bin"), std::string(3000, '\x5a'));
  std::string usage = "usage: qpack ";
  std::string pub = Keys("signer.pub.pem");
  // Key files that are no keys, or no pair.
  testutil::WriteFile(Keys("noise.pem"), "noise");
  // Each pair has one fault. In "noise" the public file is a real key, so the complaint must come
  // from the private one; in "halves" it is the other way round; in "mixed" both files are real
  // keys of different pairs. They lie in the key folder and not in `work_`, where they would upset
  // the count of files at the end.
  testutil::WriteFile(Keys("noise.pub.pem"), PublicKey());
  testutil::WriteFile(Keys("halves.pem"), testutil::ReadFile(Key()));
  testutil::WriteFile(Keys("halves.pub.pem"), testutil::ReadFile(Key()));
  testutil::WriteFile(Keys("mixed.pem"), testutil::ReadFile(Key()));
  testutil::WriteFile(Keys("mixed.pub.pem"), testutil::ReadFile(Keys("other.pub.pem")));
  // Status 2 means that the command line itself is wrong and a usage line is shown. Status 1 means
  // that the call was understood and the work failed. Where a case expects 2, the usage text must
  // name the command that was tried, if there was one.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;  // a part of what goes to standard error
  } cases[] = {
      {{}, 2, usage},
      {{"unknown"}, 2, usage},
      {{"keygen"}, 2, usage + "keygen"},
      {{"keygen", ""}, 2, usage + "keygen"},
      {{"keygen", "k.pem", "--bits"}, 2, usage + "keygen"},
      {{"keygen", "k.pem", "--bits", "many"}, 2, usage + "keygen"},
      {{"keygen", "k.pem", "--bits", "1024"}, 1, "key size must be 2048 to 16384 bits"},
      {{"keygen", "k.pem", "--bits", "16385"}, 1, "key size must be 2048 to 16384 bits"},
      {{"keygen", "k.pub.pem"},
       1,
       "k.pub.pem is the name of a public key; give the private key's name, such as k.pem"},
      {{"zip", "hello"}, 2, usage + "zip"},
      {{"zip", "missing", "out.qzip"}, 1, "missing is not a folder"},
      {{"zip", "hello", "hello/out.qzip"}, 1, "hello/out.qzip lies inside hello"},
      {{"build", "out.webp"}, 2, usage + "build"},
      {{"build", "--info", "hello.qdb", "out.webp"}, 2, usage + "build"},
      {{"build", "--info", "hello.qdb", "--payload", "hello", "out.webp"}, 2, usage + "build"},
      {{"build", "--info", "hello.qdb", "--payload", "x=hello", "out.webp"}, 2, usage + "build"},
      {{"build", "--info", "hello.qdb", "--payload", "0=hello", "--sign", "k", "out.webp"},
       2,
       usage + "build"},
      {{"build", "--info", "noname.qdb", "--payload", "0=hello", "out.webp"},
       1,
       "noname.qdb: name must be a str such as \"hello\"; there is none"},
      {{"build", "--info", "bad.qdb", "--payload", "0=hello", "out.webp"},
       1,
       "bad.qdb: invalid key : = 5"},
      {{"build", "--info", "hello.qdb", "--payload", "0=hello.qdb", "out.webp"},
       1,
       "hello.qdb is not a folder"},
      {{"build", "--info", "hello.qdb", "--payload", "0=hello", "--payload", "0=hello", "out.webp"},
       1,
       "two payloads for operating system 0"},
      {{"build", "--info", "hello.qdb", "--key", "hello.qdb", "--payload", "0=hello", "out.webp"},
       1,
       "the public key hello.qdb.pub.pem belongs beside hello.qdb"},
      {{"build", "--info", "hello.qdb", "--key", Keys("noise.pem"), "--payload", "0=hello",
        "out.webp"},
       1,
       Keys("noise.pem") + " is not an RSA private key in PEM form"},
      {{"build", "--info", "hello.qdb", "--key", Keys("halves.pem"), "--payload", "0=hello",
        "out.webp"},
       1,
       Keys("halves.pub.pem") + " is not an RSA public key in PEM form"},
      {{"build", "--info", "hello.qdb", "--key", Keys("mixed.pem"), "--payload", "0=hello",
        "out.webp"},
       1,
       Keys("mixed.pub.pem") + " is not the public half of " + Keys("mixed.pem")},
      {{"build", "--info", "hello.qdb", "--key", pub, "--payload", "0=hello", "out.webp"},
       1,
       pub + " is the name of a public key; --key takes the private key, such as " + Key()},
      {{"inspect"}, 2, usage + "inspect"},
      {{"inspect", ""}, 2, usage + "inspect"},
      {{"inspect", "hello.qdb"},
       1,
       "hello.qdb is not a package or folder archive: it has no container header"},
      {{"inspect", "noise.bin"},
       1,
       "noise.bin is not a package or folder archive: it has no container header"},
      {{"inspect", "hello"}, 1, "hello is a folder, not a package or folder archive"},
      {{"inspect", "missing.webp"}, 1, "open missing.webp: No such file or directory"},
      {{"publish", "site", "hello.webp"}, 2, usage + "publish"},
      {{"publish", "site", "hello.webp", "--category", "other"}, 2, usage + "publish"},
      {{"publish", "site", "hello.webp", "--category", "common", "--segment-size", "0"},
       2,
       usage + "publish"},
      {{"publish", "missing", "hello.webp", "--category", "common"}, 1, "missing is not a folder"},
      {{"publish", "site", "hello", "--category", "common"},
       1,
       "hello is a folder, not a package or folder archive"},
      {{"publish", "site", "noise.bin", "--category", "common"},
       1,
       "noise.bin is not a package or folder archive: it has no container header"},
  };
  for (const Case& c : cases) {
    std::string call;
    for (const std::string& arg : c.args) call += " " + arg;
    testutil::ProgramRun run = Qpack(c.args);
    EXPECT_EQ(run.status, c.status) << "qpack" << call;
    // The call is printed with each failure because many of these cases differ in a single
    // argument.
    EXPECT_NE(run.errors.find(c.error), std::string::npos) << "qpack" << call << "\n" << run.errors;
    // A failure is told in one line, with no notice of work that never began.
    if (c.status == 1) {
      // Counting line feeds catches both a second message and a notice such as the one keygen
      // prints before making a large key. A call that is refused must not get as far as that
      // notice.
      EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << call;
    }
  }
  // The outputs that the calls above named. "hello/out.qzip" is among them because an archive
  // written into the folder being archived would become part of its own input.
  for (const char* name : {"out.webp", "out.qzip", "hello/out.qzip", "k.pem", "k.pub.pem"}) {
    EXPECT_FALSE(fs::exists(Path(name))) << name;
  }
  // No temporary file or scratch folder is left behind either, and the site
  // stays empty.
  EXPECT_EQ(std::distance(fs::directory_iterator(Path("")), fs::directory_iterator()), 6);
  EXPECT_TRUE(fs::is_empty(Path("site")));
}

// A wrong call names the argument at fault on a line of its own, then shows
// the command's usage line.
TEST_F(Publisher, WrongCallsNameTheArgument) {
  // These cases look at the text of the message, while the test above looks at exit codes and
  // traces on disk. For an unknown command the second line starts with keygen's usage, the same
  // start that --help has.
  struct Case {
    std::vector<std::string> args;
    std::string error;  // the first line of standard error
    std::string usage;  // the start of the second
  } cases[] = {
      {{"publish", "site", "hello.webp", "--category", "extensions"},
       "--category \"extensions\" is none of extension, common, independent",
       "usage: qpack publish "},
      {{"publish", "site", "hello.webp"}, "--category is wanted", "usage: qpack publish "},
      {{"publish", "site", "hello.webp", "--category", "common", "--segment-size", "1k"},
       "--segment-size \"1k\" is no number of bytes above 0",
       "usage: qpack publish "},
      {{"build", "--info", "hello.qdb", "--payload", "linux=hello", "out.webp"},
       "--payload \"linux=hello\" is not OS=DIR, an operating-system number and a folder",
       "usage: qpack build "},
      {{"build", "--info", "hello.qdb", "out.webp"},
       "--payload OS=DIR is wanted at least once",
       "usage: qpack build "},
      {{"build", "--info", "hello.qdb", "--payload", "0=hello", "--sign", "k", "out.webp"},
       "\"--sign\" is no option of this command",
       "usage: qpack build "},
      {{"build", "--info", "a.qdb", "--info", "b.qdb", "--payload", "0=hello", "out.webp"},
       "--info is given more than once",
       "usage: qpack build "},
      {{"keygen", "k.pem", "--bits"}, "--bits lacks its value", "usage: qpack keygen "},
      {{"keygen", "k.pem", "--bits", "many"},
       "--bits \"many\" is no number of bits",
       "usage: qpack keygen "},
      {{"zip", "hello"}, "2 operands wanted, 1 given: \"hello\"", "usage: qpack zip "},
      {{"inspect", ""}, "argument 1 is empty and names no file", "usage: qpack inspect "},
      {{"unpack", "x"}, "\"unpack\" is no command", "usage: qpack keygen "},
  };
  for (const Case& c : cases) {
    std::string call;
    for (const std::string& arg : c.args) call += " " + arg;
    SCOPED_TRACE("qpack" + call);
    testutil::ProgramRun run = Qpack(c.args);
    EXPECT_EQ(run.status, 2);
    // Joins both expected lines and compares from the first character, so nothing may be printed
    // before the message, and the usage line must follow directly.
    EXPECT_TRUE(run.errors.starts_with("qpack: " + c.error + "\n" + c.usage)) << run.errors;
    EXPECT_EQ(run.output, "");
  }
  // -h is --help: every usage line on standard output, status 0.
  testutil::ProgramRun help = Qpack({"--help"});
  // Asking for help is no error, hence status 0 and standard output, where a wrong call gives
  // status 2 and writes to standard error.
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.output.starts_with("usage: qpack keygen ")) << help.output;
  for (const char* word : {"-h", "help"}) {
    testutil::ProgramRun run = Qpack({word});
    EXPECT_EQ(run.status, 0) << word;
    EXPECT_EQ(run.output, help.output) << word;
    EXPECT_EQ(run.errors, "") << word;
  }
}

// Three processes publish to one site at once. Each has to read the page, add its entry and write
// the page back; without the lock, two that read the same page would each write it with only their
// own addition, and the later one would wipe out the other's entry.
TEST_F(Publisher, ConcurrentPublishesKeepEveryEntry) {
  // beta and gamma share a category and alpha has its own, so the test covers both two additions
  // to one paragraph and additions to different paragraphs of one page.
  struct Package {
    std::string name, category;
  } packages[] = {{"alpha", "extension"}, {"beta", "common"}, {"gamma", "common"}};
  for (const Package& p : packages) {
    testutil::WriteFile(Path(p.name + ".qdb"), Info(p.name));
    Build(p.name + ".webp", p.name + ".qdb");
  }
  // A race shows up in some runs and not in others, so the attempt is repeated. Each trial gets a
  // new site, because on an old one the names would be listed already and a lost entry could go
  // unnoticed.
  for (int trial = 0; trial < 10; ++trial) {
    std::string site = "site" + std::to_string(trial);
    fs::create_directory(Path(site));
    std::vector<std::thread> publishers;
    // Sized before the threads start. Each thread then writes to its own element, and the vector
    // does not grow and move while they run.
    std::vector<testutil::ProgramRun> runs(std::size(packages));
    for (size_t i = 0; i < std::size(packages); ++i) {
      // `i` is captured by value because the loop changes it while the thread runs. The rest is
      // captured by reference and stays alive until the joins below.
      publishers.emplace_back([&, i] {
        runs[i] = Qpack({"publish", site, packages[i].name + ".webp", "--category",
                         packages[i].category, "--segment-size", "1000"});
      });
    }
    // All threads are joined before `runs` is read; until then the elements may still be written.
    for (std::thread& publisher : publishers) publisher.join();
    for (const testutil::ProgramRun& run : runs) EXPECT_EQ(run.status, 0) << run.errors;

    qio::Result<Catalogue> catalogue = ReadSitePage(testutil::ReadFile(Path(site + "/list.html")));
    ASSERT_TRUE(catalogue.ok()) << catalogue.err.message();
    std::vector<std::string> listed;
    for (const std::vector<Entry>& category : catalogue.value) {
      for (const Entry& entry : category) listed.push_back(entry.name);
    }
    // The entries stand in the order in which the publishers got the lock, which differs from run
    // to run, so the names are sorted before they are compared.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"alpha", "beta", "gamma"})) << "trial " << trial;
    EXPECT_EQ(catalogue.value[0].size(), 1u) << "trial " << trial;
  }
}

// Republishes hello over an earlier version while writing fails: a size
// limit on every file the program writes, or a small full file system.
class FailedPublish : public Publisher {
 protected:
  // hello 1.0 in one segment, and beta with a long text that makes the page
  // larger than a segment of hello 2.0.
  void PublishFirstVersions(const std::string& site) {
    // The 3000 letters end up in the page, so the page is larger than 3000 bytes.
    // UnderAFileSizeLimitLeavesTheSiteAsItWas depends on this to set a limit that segments stay
    // under and the page does not.
    testutil::WriteFile(Path("beta.qdb"), "name = \"beta\"\nversion = 1.0\nrelease = \"x\"\n" +
                                              std::string("text = \"") + std::string(3000, 'b') +
                                              "\"\n");
    Build("beta.webp", "beta.qdb");
    // Must be built before more.bin is added below, as the package takes in whatever hello/ holds
    // at that moment. beta.webp carries the small tree for the same reason.
    Build("hello1.webp");
    // hello goes first and so becomes entry 0 of the common paragraph, with beta after it. The
    // test that republishes hello looks it up at that place.
    for (const char* package : {"hello1.webp", "beta.webp"}) {
      ASSERT_EQ(Qpack({"publish", site, package, "--category", "common"}).status, 0);
    }
    // hello 2.0 is larger, so that it takes several segments.
    testutil::WriteFile(Path("hello/more.bin"), RandomBytes(100000));
    testutil::WriteFile(Path("hello.qdb"), Info("hello", "2.0"));
    Build("hello2.webp");
  }

  static std::string RandomBytes(size_t count) {
    // A fixed seed gives the same bytes in every run and on every platform, since the standard
    // lays down the output of mt19937. A failure can therefore be repeated with the same package.
    std::mt19937 random(15);
    std::string bytes(count, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
  }
};

TEST_F(FailedPublish, UnderAFileSizeLimitLeavesTheSiteAsItWas) {
  if (testutil::kWindows) GTEST_SKIP() << "a file size limit: Windows has none";
  PublishFirstVersions("site");
  std::map<std::string, std::string> before = testutil::Snapshot(Path("site"));
  // Makes sure that the earlier version is a single segment, so that any hello.1 found after a
  // failed publish must come from that publish.
  ASSERT_EQ(before.count("hello.1"), 0u);
  struct Case {
    std::string what;
    // The limit applies to each file the program writes, so it picks the point of failure. With
    // limit 10000 and segments of 20000, hello.0 already fails. With limit 2500 and segments of
    // 2000, every segment fits and the page, larger than 3000 bytes, is the first file that does
    // not.
    uint64_t limit;
    std::string segment_size;
    std::string error;
  } cases[] = {
      // The cause names the temporary file the bytes went to.
      {"the first segment", 10000, "20000", "cannot write site/hello.0: write site/hello.0.tmp-"},
      // Every segment is written whole; the page is too large.
      {"the page", 2500, "2000", "cannot write site/list.html: write site/list.html.tmp-"},
  };
  for (const Case& c : cases) {
    testutil::RunOptions limited;
    limited.file_size_limit = c.limit;
    testutil::ProgramRun run =
        testutil::RunProgram({QPACK_PROGRAM, "publish", "site", "hello2.webp", "--category",
                              "common", "--segment-size", c.segment_size},
                             "", work_.path(), limited);
    EXPECT_EQ(run.status, 1) << c.what;
    EXPECT_NE(run.errors.find(c.error), std::string::npos) << c.what << "\n" << run.errors;
    EXPECT_NE(run.errors.find(": File too large\n"), std::string::npos) << c.what;
    // The snapshot was taken after two successful publishes, so it holds the lock file already.
    // Equality also means that the temporary files are gone: in the second case a whole set of new
    // segments had been written before the page failed.
    EXPECT_EQ(Changed(before, testutil::Snapshot(Path("site"))), std::vector<std::string>{})
        << c.what;
  }
  // Without the limit it goes through, and the earlier segment is replaced.
  ASSERT_EQ(
      Qpack({"publish", "site", "hello2.webp", "--category", "common", "--segment-size", "20000"})
          .status,
      0);
  // The first 20000 bytes of the new package, the size asked for in this call. The old hello.0
  // held the whole of hello 1.0 under the same name, so this shows that it was replaced.
  EXPECT_EQ(testutil::ReadFile(Path("site/hello.0")),
            testutil::ReadFile(Path("hello2.webp")).substr(0, 20000));
  EXPECT_EQ(SiteCatalogue()[1][0].version, 2.0);
}

TEST_F(FailedPublish, OnAFullFileSystemLeavesTheSiteAsItWas) {
#if defined(__linux__)
  // mount() is a system call that ordinary users may not make, so the test is skipped and not
  // failed for them.
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  fs::create_directory(Path("small"));
  std::string small = Path("small").string();
  // Some containers refuse mounts even to root, which is a second reason to skip. The file system
  // holds 65536 bytes, enough for the first versions and far too little for hello 2.0 with its
  // 100000 random bytes.
  if (mount("qpack_test", small.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  }
  // Unmounts from a destructor because a failed ASSERT leaves the test by a plain return. It runs
  // before the fixture removes `work_`, which could not be deleted with a file system mounted
  // inside it. MNT_DETACH lets the unmount succeed even while something still uses the folder.
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};
  fs::create_directory(Path("small/site"));
  // The packages are built in `work_`, outside the small file system, so just the site's own files
  // take up its room.
  PublishFirstVersions("small/site");
  std::map<std::string, std::string> before = testutil::Snapshot(Path("small/site"));

  // The first segments fit, a later one does not.
  testutil::ProgramRun run = Qpack(
      {"publish", "small/site", "hello2.webp", "--category", "common", "--segment-size", "16384"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.errors.find("No space left on device"), std::string::npos) << run.errors;
  // The room for a publish is used up by its new files while the old ones still stand. The site
  // can come back unchanged because the old segments are not touched before every new file has
  // been written.
  EXPECT_EQ(Changed(before, testutil::Snapshot(Path("small/site"))), std::vector<std::string>{});
#else
  GTEST_SKIP() << "mounting a small file system is done on Linux only";
#endif
}

TEST_F(Publisher, PublishRefusesAPageWhoseContentItWouldDrop) {
  Build("hello.webp");
  // Lacks num on purpose: each case adds its own, so that a case can give it another kind. Without
  // the "0.num" line the entry is incomplete.
  const std::string entry0 = "0.name = \"a\"\n0.version = 1.0\n0.release = \"r\"\n0.text = \"t\"\n";
  struct Case {
    std::string what;
    std::string common;  // the text of the common paragraph
    std::string error;   // empty when the page is taken
  } cases[] = {
      {"an entry after a gap", entry0 + "0.num = 1\n2.name = \"c\"\n",
       "site/list.html: the common paragraph holds 2.name after a gap in the numbering (there is "
       "no 1.name), which a rewrite would drop; the site is left as it is"},
      {"no entry 0", "1.name = \"b\"\n1.num = 1\n",
       "the common paragraph holds 1.name after a gap in the numbering (there is no 0.name)"},
      {"a field qpack does not write", entry0 + "0.num = 1\n0.homepage = \"x\"\n",
       "the common paragraph holds 0.homepage, a key that qpack does not write"},
      {"a key of no entry", "owner = \"me\"\n" + entry0 + "0.num = 1\n",
       "the common paragraph holds owner, a key that qpack does not write"},
      {"a number with a leading zero", entry0 + "0.num = 1\n01.name = \"b\"\n",
       "the common paragraph holds 01.name, a key that qpack does not write"},
      {"a version of another kind", "0.name = \"a\"\n0.version = 1\n0.num = 1\n",
       "the common paragraph holds 0.version as an int where qpack writes a float"},
      {"a count of another kind", entry0 + "0.num = 1.0\n",
       "the common paragraph holds 0.num as a float where qpack writes an int"},
      {"a size of another kind", entry0 + "0.num = 1\n0.size = \"5\"\n",
       "the common paragraph holds 0.size as a str where qpack writes an int"},
      {"a negative size", entry0 + "0.num = 1\n0.size = -5\n",
       "the common paragraph holds entry 0 (a), where its size -5 is negative, which a rewrite "
       "would drop"},
      {"a digest out of form", entry0 + "0.num = 1\n0.sha256 = \"ABC\"\n",
       "holds entry 0 (a), where its sha256 \"ABC\" is not 64 lower-case hex digits"},
      {"entries in order, one with a size and digest",
       entry0 + "0.num = 1\n0.size = 3\n0.sha256 = \"" + std::string(64, 'e') +
           "\"\n1.name = \"b\"\n1.version = 2.5\n1.num = 3\n",
       ""},
  };
  for (const Case& c : cases) {
    // Holds the common paragraph alone. The two missing ones read as empty categories, so a
    // complaint can come only from the text under test.
    const std::string page = "<html><body><p id=\"common\">" + c.common + "</p></body></html>";
    // Every case starts from a new folder; otherwise the lock file and, after a page that is
    // taken, the segments of hello would carry over into the next snapshot.
    fs::remove_all(Path("site"));
    fs::create_directory(Path("site"));
    testutil::WriteFile(Path("site/list.html"), page);
    testutil::ProgramRun run = Qpack({"publish", "site", "hello.webp", "--category", "common"});
    if (!c.error.empty()) {
      EXPECT_EQ(run.status, 1) << c.what;
      EXPECT_NE(run.errors.find(c.error), std::string::npos) << c.what << "\n" << run.errors;
      // The lock file is there although nothing was published: the page is read while the lock is
      // held, so it can't change between the check and the rewrite.
      EXPECT_EQ(testutil::Snapshot(Path("site")),
                (std::map<std::string, std::string>{{"list.html", page}, {"list.html.lock", ""}}))
          << c.what;
      continue;
    }
    ASSERT_EQ(run.status, 0) << c.what << "\n" << run.errors;
    std::vector<Entry> common = SiteCatalogue()[1];
    // The two entries of the page keep their places and hello is appended after them, which gives
    // three. An ASSERT, as the lines below index up to 2.
    ASSERT_EQ(common.size(), 3u) << c.what;
    EXPECT_EQ(common[0].size, 3);
    EXPECT_EQ(common[0].sha256, std::string(64, 'e'));
    EXPECT_EQ(common[1].name, "b");
    // Entry b gives no size, and -1 is how the catalogue holds that. Zero would not do, as it
    // could be taken for the size of an empty file.
    EXPECT_EQ(common[1].size, -1);
    EXPECT_EQ(common[1].version, 2.5);
    EXPECT_EQ(common[1].num, 3);
    EXPECT_EQ(common[2].name, "hello");
  }
}

TEST_F(Publisher, InfoValuesOfAnotherKindAreRefusedNotPublishedAsZero) {
  // Each document has one value that is missing, empty or of the wrong kind. `error` is the part
  // of the message that build and publish share; what stands before it differs, as the checks
  // below show.
  struct Case {
    std::string info;
    std::string error;
  } cases[] = {
      {"name = \"hello\"\nversion = 1\nrelease = \"r\"\ntext = \"t\"\n",
       "version must be a float such as 1.0, not an int"},
      {"name = \"hello\"\nrelease = \"r\"\ntext = \"t\"\n",
       "version must be a float such as 1.0; there is none"},
      {"name = 'aa'\nversion = 1.0\nrelease = \"r\"\ntext = \"t\"\n",
       "name must be a str such as \"hello\", not bytes"},
      {"name = \"\"\nversion = 1.0\nrelease = \"r\"\ntext = \"t\"\n", "name must not be empty"},
      {"name = \"hello\"\nversion = 1.0\nrelease = 2024\ntext = \"t\"\n",
       "release must be a str such as \"2024-06-01\", not an int"},
      {"name = \"hello\"\nversion = 1.0\nrelease = \"r\"\ntext = None\n",
       "text must be a str such as \"a small example package\", not None"},
      {"name = \"hello\"\nversion = 1.0\nrelease = \"r\"\n",
       "text must be a str such as \"a small example package\"; there is none"},
  };
  // One valid payload archive for all cases, made outside the loop, so that the info document is
  // the one thing wrong with each package.
  fs::create_directory(Path("archive"));
  ASSERT_TRUE(ZipFolder(Path("hello").string(), Path("archive/hello.qzip").string()).ok());
  for (const Case& c : cases) {
    testutil::WriteFile(Path("wrong.qdb"), c.info);
    testutil::ProgramRun run =
        Qpack({"build", "--info", "wrong.qdb", "--payload", "0=hello", "wrong.webp"});
    EXPECT_EQ(run.status, 1) << c.info;
    EXPECT_NE(run.errors.find("wrong.qdb: " + c.error), std::string::npos) << run.errors;
    EXPECT_FALSE(fs::exists(Path("wrong.webp")));

    // A package made by another tool is refused by publish the same way.
    ASSERT_TRUE(qpkg::Pack(Path("other.webp").string(), c.info,
                           {{0, Path("archive/hello.qzip").string()}}, "", "")
                    .ok());
    // qpkg::Pack accepted the same text that build turned down, so publish has to do the check
    // itself. Its message names the package and "the info document", since the publisher of such a
    // package may have no .qdb file to look at.
    run = Qpack({"publish", "site", "other.webp", "--category", "common"});
    EXPECT_EQ(run.status, 1) << c.info;
    EXPECT_NE(run.errors.find("other.webp: the info document: " + c.error), std::string::npos)
        << run.errors;
    // Not even a lock file: the info document is checked before the site is touched.
    EXPECT_TRUE(fs::is_empty(Path("site")));
  }
}

// A version of the float kind by its "." that is no number (1.2.3) would
// read as 0 and be published as 0.0000: build refuses it. Every float form
// the reader takes whole is a version, also beside texts that look like one.
// A payload is refused when a reader on its system would refuse it, naming
// each path or the limit; a Linux payload keeps names Windows cannot hold,
// with a note.
TEST_F(Publisher, BuildRefusesTreesReadersWouldRefuse) {
  // The same tree is judged by the system it is meant for: 0 is any system, 1 Windows, 2 Linux and
  // 3 macOS. Two names that differ in case are refused for 0, 1 and 3 and pass for 2; device names
  // such as aux.txt are refused for 0 and pass for 2 and 3 with a note.
  struct Case {
    const char* name;
    std::vector<std::string> files;  // under the payload folder "tree"
    int64_t os;
    std::vector<std::string> named;  // in the refusal, or in the note when it builds
    bool builds;
  } cases[] = {
      {"case for any system",
       {"dup.txt", "DUP.TXT"},
       0,
       {"\"tree/DUP.TXT\" and \"tree/dup.txt\" name one file"},
       false},
      {"case for Windows", {"dup.txt", "DUP.TXT"}, 1, {"\"tree/DUP.TXT\""}, false},
      {"case for macOS", {"dup.txt", "DUP.TXT"}, 3, {"\"tree/DUP.TXT\""}, false},
      {"case for Linux",
       {"dup.txt", "DUP.TXT"},
       2,
       {"Windows could not hold", "tree/dup.txt"},
       true},
      {"Windows names for any system",
       {"aux.txt", "a.txt.", "sub/NUL", "q?.txt"},
       0,
       {"4 paths", "tree/aux.txt", "tree/a.txt.", "tree/sub/NUL", "tree/q?.txt"},
       false},
      {"Windows names for Linux", {"aux.txt", "con"}, 2, {"tree/aux.txt", "tree/con"}, true},
      {"Windows names for macOS", {"aux.txt"}, 3, {"Windows could not hold", "tree/aux.txt"}, true},
      {"no UTF-8 for Linux", {"a\xff"}, 2, {"invalid path : a\xff (not UTF-8)"}, false},
  };
  std::string skipped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Windows cannot create these files, so the case is recorded and passed over. GTEST_SKIP here
    // would end the whole test and with it the cases that follow.
    if (testutil::kWindows) {
      skipped += skipped.empty() ? c.name : std::string(", ") + c.name;
      continue;
    }
    // Clears the tree of the case before, whose names could cause a refusal of their own, and the
    // old output, which would make the check on out.webp meaningless.
    fs::remove_all(Path("tree"));
    fs::remove(Path("out.webp"));
    for (const std::string& file : c.files) {
      // Needed for names such as "sub/NUL", whose folder is not there yet; for the others this
      // makes "tree" itself.
      fs::create_directories((Path("tree") / file).parent_path());
      testutil::WriteFile(Path("tree") / file, file);
    }
    testutil::ProgramRun run = Qpack(
        {"build", "--info", "hello.qdb", "--payload", std::to_string(c.os) + "=tree", "out.webp"});
    EXPECT_EQ(run.status, c.builds ? 0 : 1) << run.errors;
    EXPECT_EQ(fs::exists(Path("out.webp")), c.builds);
    for (const std::string& named : c.named) {
      EXPECT_NE(run.errors.find(named), std::string::npos) << named << "\n" << run.errors;
    }
    if (c.builds && c.named.empty()) {
      EXPECT_EQ(run.errors, "");
    }
  }

  // The archive's limits, named, whatever the system.
  fs::remove_all(Path("tree"));
  // 256 folders named "d" below tree make 257 levels with tree counted, one more than the limit of
  // 256 that the message names.
  fs::path deep = Path("tree");
  for (int i = 0; i < 256; ++i) deep /= "d";
  if (!testutil::kWindows) {
    // Built for Linux (2), the system with the fewest demands on names, so that a refusal can come
    // from the limit alone.
    fs::create_directories(deep);
    testutil::ProgramRun run =
        Qpack({"build", "--info", "hello.qdb", "--payload", "2=tree", "out.webp"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.errors.find("(more than 256 levels deep)"), std::string::npos) << run.errors;
    fs::remove_all(Path("tree"));
  }
  if (testutil::kWindows) {
    GTEST_SKIP() << "100,001 folders take many minutes under Wine; names Windows cannot make: "
                 << skipped;
  }
  // The folders are made in memory: on a disk, making and removing 100,001
  // of them took most of this test program's time.
  testutil::TempDir memory(testutil::MemoryFolder());
  fs::path many = memory.path() / "tree";
  // The loop includes its upper bound: 0 to 100000 are 100001 folders, just past the limit of
  // 100000. They lie side by side, so the limit on depth plays no part.
  for (int i = 0; i <= 100000; ++i) fs::create_directories(many / std::to_string(i));
  // `many` lies outside `work_`, so it is passed as a path of its own; a relative "tree" would
  // name the folder that was removed above.
  testutil::ProgramRun run =
      Qpack({"build", "--info", "hello.qdb", "--payload", "2=" + many.string(), "out.webp"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.errors.find("too many folders : more than 100000"), std::string::npos)
      << run.errors;
  EXPECT_FALSE(fs::exists(Path("out.webp")));
  if (!skipped.empty()) GTEST_SKIP() << "names Windows cannot make: " << skipped;
}

// A package a reader would refuse, written by hand, fails inspection with
// the reason.
TEST_F(Publisher, InspectFailsPayloadsReadersWouldRefuse) {
  // The layout of a folder archive written out by hand: the name of the top folder, then a path
  // and its content for each file. The two paths are one name to a system that ignores case, and
  // both carry a device name of Windows. Going through ZipFolder and build would not yield such a
  // package for every system.
  std::vector<std::string> chunks = {"tree", "tree/aux.txt", "1", "tree/AUX.TXT", "2"};
  qio::Result<qsc::Writer> writer = qsc::Writer::Create((Path("p.qzip")).string(), "qzip");
  ASSERT_TRUE(writer.ok());
  for (const std::string& chunk : chunks) ASSERT_TRUE(writer.value.Add(chunk).ok());
  // The reserve field gets the hash of the first chunk, the folder's name, followed by four zero
  // bytes. If it did not match, inspection could fail for the wrong checksum and hide the reason
  // under test.
  ASSERT_TRUE(writer.value.SetReserve(qsc::Crc32hash(chunks[0]) + std::string(4, '\0')).ok());
  ASSERT_TRUE(writer.value.Finish().ok());
  // One archive under two system numbers: for any system (0) the device name is a failure, for
  // Linux (2) it is not. The loop checks both directions, so a rule that refused the name
  // everywhere would fail too.
  for (int64_t os : {0, 2}) {
    SCOPED_TRACE(os);
    ASSERT_TRUE(qpkg::Pack(Path("odd.webp").string(), Info("odd", "1.0"),
                           {{os, Path("p.qzip").string()}}, "", "")
                    .ok());
    testutil::ProgramRun run = Qpack({"inspect", "odd.webp"});
    EXPECT_EQ(run.status, os == 0 ? 1 : 0) << run.output;
    EXPECT_EQ(run.output.find("a name Windows keeps for a device") != std::string::npos, os == 0)
        << run.output;
  }
}

TEST_F(Publisher, BuildTakesOnlyVersionsThatAreNumbers) {
  // `version` is pasted unquoted into the info document, which two cases use. "1.0; version = 2.x"
  // sets the key a second time, and the error names 2.x, so the later value counts. The last case
  // has "version = 1.2.3" inside a quoted text, which must not be mistaken for a version.
  struct Case {
    std::string version;
    std::string error;  // empty when it builds
  } cases[] = {
      {"1.2.3", "version = 1.2.3 is no number: the catalogue would show it as 0.0000"},
      {"1.0; version = 2.x", "version = 2.x is no number"},
      {"1.5e", "version = 1.5e is no number"},
      {"1.0", ""},
      {"1.", ""},
      {".5", ""},
      {"+2.25", ""},
      {"1.5e3", ""},
      {"0.0", ""},
      {"1.5; text = \"version = 1.2.3\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    testutil::WriteFile(Path("v.qdb"), Info("hello", c.version));
    // Without this, a package from an earlier good version would still be there and a refused case
    // would look as if it had built.
    fs::remove(Path("v.webp"));
    testutil::ProgramRun run =
        Qpack({"build", "--info", "v.qdb", "--payload", "0=hello", "v.webp"});
    EXPECT_EQ(run.status, c.error.empty() ? 0 : 1);
    EXPECT_EQ(fs::exists(Path("v.webp")), c.error.empty());
    if (!c.error.empty()) {
      EXPECT_NE(run.errors.find("v.qdb: " + c.error), std::string::npos) << run.errors;
    }
  }
}

// Publishing shows who signed the package, which users check a key change
// against, and the entry it replaced.
TEST_F(Publisher, PublishShowsTheSignerAndWhatItReplaced) {
  std::string fingerprint = qsign::Fingerprint(PublicKey()).value;
  std::string other = qsign::Fingerprint(testutil::ReadFile(Keys("other.pub.pem"))).value;
  // One info file is rewritten between the builds, so the three packages share a name and differ
  // in version and signer: 1.0 by the first key, 1.1 unsigned, 1.2 by the other key. The builds
  // must stay in step with the rewrites.
  testutil::WriteFile(Path("alpha.qdb"), Info("alpha", "1.0"));
  Build("alpha1.webp", "alpha.qdb");
  testutil::WriteFile(Path("alpha.qdb"), Info("alpha", "1.1"));
  Build("alpha2.webp", "alpha.qdb", false);
  testutil::WriteFile(Path("alpha.qdb"), Info("alpha", "1.2"));
  // Calls the program directly because the helper Build signs with signer.pem and nothing else.
  ASSERT_EQ(Qpack({"build", "--info", "alpha.qdb", "--key", Keys("other.pem"), "--payload",
                   "0=hello", "alpha3.webp"})
                .status,
            0);
  const std::string refused =
      ": dev refuses it for everyone who has unpacked alpha before, until they delete its line "
      "in their known_keys.qdb\n";
  // The cases form a sequence on one site, each replacing the entry that the case before it left,
  // so they can't be reordered. The third follows an unsigned package: gaining a signer brings no
  // warning, and going from 1.1 down to 1.0 does. The last publishes the same package again, which
  // is reported as a replacement and warns of nothing.
  struct Case {
    std::string package, category, output;
    std::string errors;  // warnings about what users of the name will meet
  } cases[] = {
      {"alpha1.webp", "common",
       "published alpha 1.0000 as common in 1 segment(s)\nsigned by " + fingerprint + "\n", ""},
      {"alpha2.webp", "extension",
       "published alpha 1.1000 as extension in 1 segment(s)\nsigned by nobody (unsigned)\n"
       "replaced alpha 1.0000 -> 1.1000 (moved from common to extension)\n",
       "qpack: warning: alpha was signed by " + fingerprint + " and is now unsigned" + refused},
      {"alpha1.webp", "extension",
       "published alpha 1.0000 as extension in 1 segment(s)\nsigned by " + fingerprint +
           "\nreplaced alpha 1.1000 -> 1.0000\n",
       "qpack: warning: the version of alpha goes down, 1.1000 -> 1.0000: dev users get the older "
       "one\n"},
      {"alpha3.webp", "extension",
       "published alpha 1.2000 as extension in 1 segment(s)\nsigned by " + other +
           "\nreplaced alpha 1.0000 -> 1.2000\n",
       "qpack: warning: alpha was signed by " + fingerprint + " and is now signed by " + other +
           refused},
      {"alpha3.webp", "extension",
       "published alpha 1.2000 as extension in 1 segment(s)\nsigned by " + other +
           "\nreplaced alpha 1.2000 -> 1.2000\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.package);
    testutil::ProgramRun run = Qpack({"publish", "site", c.package, "--category", c.category});
    EXPECT_EQ(run.status, 0) << run.errors;
    // Both streams are compared whole, so a warning that is not expected fails the case just as a
    // missing one does.
    EXPECT_EQ(run.output, c.output);
    EXPECT_EQ(run.errors, c.errors);
  }
}

// Build takes only names that publish takes, warns of payloads that dev
// never picks, and inspect lists each payload's files.
TEST_F(Publisher, BuildWarnsBeforeUsersAreHurtAndInspectListsTheFiles) {
  testutil::WriteFile(Path("spaced.qdb"), Info("my tool"));
  testutil::ProgramRun run =
      Qpack({"build", "--info", "spaced.qdb", "--payload", "0=hello", "spaced.webp"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.errors,
            "qpack: spaced.qdb: the package name \"my tool\" cannot name files on a site: use "
            "letters, digits and - _ + ~ .\n");
  EXPECT_FALSE(fs::exists(Path("spaced.webp")));

  // In the messages, "payload 0" is the position on the command line, counted from 0, and the
  // number in brackets is the system. For "2=hello", "0=hello" the Linux payload is number 0, and
  // it is the one that goes unused, although it was given first.
  struct Case {
    std::vector<std::string> payloads;
    std::string errors;
  } cases[] = {
      {{"0=hello"}, ""},
      {{"1=hello", "2=hello", "3=hello"}, ""},
      {{"2=hello", "0=hello"},
       "qpack: warning: payload 0 (hello) for Linux (2) can never be chosen: dev takes the "
       "payload for any system (0) first, on every system\n"},
      {{"7=hello"},
       "qpack: warning: payload 0 (hello) for system 7 can never be chosen: no build of dev is "
       "for that system\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payloads[0]);
    std::vector<std::string> args = {"build", "--info", "hello.qdb"};
    for (const std::string& payload : c.payloads) args.insert(args.end(), {"--payload", payload});
    args.push_back("out.webp");
    run = Qpack(args);
    // A warning leaves the status at 0 and the package is written, since it works; scripts that
    // look at the status alone will not notice.
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "wrote out.webp (unsigned)\n");
    EXPECT_EQ(run.errors, c.errors);
  }

  // Makes one file executable to show that the listing tells it from the others. Windows has no
  // such permission bit, so there the same file is expected as a plain one.
  if (!testutil::kWindows) fs::permissions(Path("hello/sub/data.bin"), fs::perms(0755));
  ASSERT_EQ(Qpack({"build", "--info", "hello.qdb", "--payload", "2=hello", "out.webp"}).status, 0);
  run = Qpack({"inspect", "out.webp"});
  EXPECT_EQ(run.status, 0);
  // "file" is padded to the ten characters of "executable", so that the size stays in the same
  // column.
  const std::string kind = testutil::kWindows ? "file      " : "executable";
  // The sizes are those from SetUp: "hello" and a line feed are 6 bytes, data.bin has 5 and
  // "nothing" has 0. The folder hello/empty does not count as a file. "key hash" is part of the
  // expected text to show that nothing follows the third file.
  EXPECT_NE(run.output.find("files 0    3 files\n"
                            "  file                    6  hello/readme.txt\n"
                            "  " +
                            kind +
                            "              5  hello/sub/data.bin\n"
                            "  file                    0  hello/sub/deep/nothing\n"
                            "key hash"),
            std::string::npos)
      << run.output;
}

// dev unpack and dev download refuse names of dev's own files and names that
// are not UTF-8; build and publish refuse to make such packages.
TEST_F(Publisher, NamesDevRefusesAreRefused) {
  // Upper and lower case make no difference to a match, as "Known_Keys.QDB.tmp" and "Con" show.
  // "temp675. " also ends in a dot and a space, and is still reported as one of dev's own names:
  // what Windows would drop from the end must not hide it.
  struct Case {
    std::string name;
    std::string why;
  } cases[] = {
      {"known_keys.qdb", "the name of one of dev's own files"},
      {"Known_Keys.QDB.tmp", "the name of one of dev's own files"},
      {"temp675. ", "the name of one of dev's own files"},
      {"TEMP675.LOCK", "the name of one of dev's own files"},
      {"dev.exe", "the name of one of dev's own files"},
      {"tool_dwn.webp.part", "the name of one of dev's own files"},
      {"..", "no folder name"},
      {"a:b", "no folder name"},
      {"KNOWN_~1.QDB", "\"~\" and a digit, the mark of a short name"},
      {"tool\x01", "a control character"},
      {"tool\x7f", "a control character"},
      {"Con", "a name Windows keeps for a device"},
      {"lpt1.txt", "a name Windows keeps for a device"},
      {"to|ol", "a character Windows refuses in names"},
      {"tool.", "a dot or a space at its end, which Windows drops"},
  };
  fs::create_directory(Path("archive"));
  ASSERT_TRUE(ZipFolder(Path("hello").string(), Path("archive/hello.qzip").string()).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string info = Info(c.name);
    testutil::WriteFile(Path("own.qdb"), info);
    testutil::ProgramRun run =
        Qpack({"build", "--info", "own.qdb", "--payload", "0=hello", "own.webp"});
    EXPECT_EQ(run.status, 1);
    // Built once and expected twice: build puts the name of the info file before it, publish the
    // name of the package.
    std::string error = "name " + c.name + " : not a package name (" + c.why;
    EXPECT_NE(run.errors.find("own.qdb: " + error), std::string::npos) << run.errors;
    EXPECT_FALSE(fs::exists(Path("own.webp")));

    ASSERT_TRUE(qpkg::Pack(Path("other.webp").string(), info,
                           {{0, Path("archive/hello.qzip").string()}}, "", "")
                    .ok());
    // This package did not come from build, so it shows that publish refuses the name by itself.
    run = Qpack({"publish", "site", "other.webp", "--category", "common"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.errors.find("other.webp: the info document: " + error), std::string::npos)
        << run.errors;
    // Holds after every case, so a refused name leaves neither segments nor a lock file in the
    // site.
    EXPECT_TRUE(fs::is_empty(Path("site")));
  }

  // The reader would take bytes that are no UTF-8 as U+FFFD, so an info
  // document that is not UTF-8 is refused whole.
  testutil::WriteFile(Path("odd.qdb"), Info("hello\xff"));
  testutil::ProgramRun run =
      Qpack({"build", "--info", "odd.qdb", "--payload", "0=hello", "odd.webp"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.errors.find("odd.qdb: not valid UTF-8 text"), std::string::npos) << run.errors;
  EXPECT_FALSE(fs::exists(Path("odd.webp")));
}

// The package carries the public key in its canonical layout, whatever the
// key file's line ends and the whitespace around its block.
TEST_F(Publisher, BuildWritesTheKeyInItsCanonicalLayout) {
  // Turns each line feed of the key into CR LF, as an editor on Windows might save it.
  std::string crlf;
  for (char c : PublicKey()) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // Build finds the public key by the private key's name, so the private key is copied to
  // spaced.pem to make it read the altered spaced.pub.pem.
  testutil::WriteFile(Keys("spaced.pem"), testutil::ReadFile(Key()));
  testutil::WriteFile(Keys("spaced.pub.pem"), " \t\r\n" + crlf + "\r\n\t \n");
  testutil::ProgramRun run = Qpack({"build", "--info", "hello.qdb", "--key", Keys("spaced.pem"),
                                    "--payload", "0=hello", "spaced.webp"});
  ASSERT_EQ(run.status, 0) << run.errors;
  // The key text as keygen wrote it: its key hash, and a fingerprint.
  run = Qpack({"inspect", "spaced.webp"});
  EXPECT_EQ(run.status, 0) << run.output;
  // The key hash covers the text of the key, so one leftover carriage return or space would change
  // it. That matters to users: the same key in another layout would look like a different signer.
  EXPECT_NE(run.output.find("key hash   " + qpkg::KeyHash(PublicKey()) + "  fingerprint "),
            std::string::npos)
      << run.output;
}

TEST_F(Publisher, KeygenSaysItIsWorkingOnALargeKey) {
  // Killed once it has said so: making the key takes far longer.
  testutil::RunOptions options;
  // The notice ends with a line feed, so the program is stopped as soon as the first full line is
  // on standard error.
  options.kill_once_errors_hold = "\n";
  testutil::ProgramRun run = testutil::RunProgram(
      {QPACK_PROGRAM, "keygen", "large.pem", "--bits", "16384"}, "", work_.path(), options);
  // The exit status is not checked, because the run ends by being killed. SetUpTestSuite holds the
  // other side of this rule: a key of 2048 bits is made without any notice.
  EXPECT_EQ(run.errors, "qpack: making a 16384-bit key; this takes a while...\n");
  EXPECT_EQ(run.output, "");
}

TEST(Catalogue, TextsSurviveThePageAsDevReadsIt) {
  // Each text is dangerous to one step of the way. The third tries to close its paragraph and open
  // another with an entry of its own, the fourth holds line ends that HTML would change, and "#s"
  // must come back as written and not as a space.
  const std::string texts[] = {
      "plain",
      "& < > \" ' &amp;",
      "</p><p id=\"common\">0.name = \"injected\"",
      "line\nbreak and\r\ncarriage return",
      "#s stays #s; a = b",
      "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac",
      "",
  };
  Catalogue catalogue;
  for (const std::string& text : texts) {
    // The size is read before the entry is added, which gives the names pkg0, pkg1 and so on. Each
    // text is used both as release and as text, so both fields go through the escaping.
    catalogue[1].push_back({"pkg" + std::to_string(catalogue[1].size()), 1.5, text, text, 3});
  }
  qio::Result<std::string> html = CatalogueHtml(catalogue);
  ASSERT_TRUE(html.ok());
  qio::Result<Catalogue> back = ReadSitePage(html.value);
  ASSERT_TRUE(back.ok()) << back.err.message();
  // An injected paragraph or entry would show up here or in the count below: the other categories
  // must stay empty and the common one must have as many entries as there are texts.
  EXPECT_TRUE(back.value[0].empty());
  EXPECT_TRUE(back.value[2].empty());
  ASSERT_EQ(back.value[1].size(), std::size(texts));
  for (size_t i = 0; i < std::size(texts); ++i) {
    EXPECT_EQ(back.value[1][i].release, texts[i]);
    EXPECT_EQ(back.value[1][i].text, texts[i]);
    EXPECT_EQ(back.value[1][i].version, 1.5);
    EXPECT_EQ(back.value[1][i].num, 3);
  }
  // An empty category still has text: an empty paragraph is a failed page.
  for (const catalogue::Category& category : catalogue::kCategories) {
    EXPECT_FALSE(qcom::ParagraphText(html.value, category.id).empty()) << category.id;
  }
}

TEST(Catalogue, PlainNamesOnly) {
  // The refused names would mean something else in a path or an address: "/", "\" and ":" in
  // paths, "#", "?" and "%41" in URLs. A leading dot is refused, which covers ".." too. The last
  // one consists of permitted letters and fails by its length of 201.
  struct Case {
    std::string name;
    bool plain;
  } cases[] = {
      {"hello", true},
      {"my_tool-2.0+x~", true},
      {"", false},
      {".hidden", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {"c:x", false},
      {"a b", false},
      {"a#b", false},
      {"a%41", false},
      {"a?b", false},
      {"caf\xc3\xa9", false},
      {std::string(201, 'a'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSiteName(c.name), c.plain) << c.name;
}

}  // namespace
}  // namespace qpack
