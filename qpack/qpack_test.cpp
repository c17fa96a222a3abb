// qpack run as the real program: a folder goes through build and publish to a
// local web site, and `dev` downloads and unpacks it again; tampered packages
// fail inspection; publishing keeps the catalogue whole; wrong calls fail.
#include "qpack/qpack.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "qcom/testserver.h"
#include "qcom/text.h"
#include "qio/qio.h"
#include "qsc/qsc.h"
#include "testutil/testutil.h"

namespace qpack {
namespace {

namespace fs = std::filesystem;

// Every file and folder under `root` by relative path: a file's contents, or
// "<folder>" for a folder.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    std::string relative = entry.path().lexically_relative(root).string();
    tree[relative] = entry.is_directory() ? "<folder>" : testutil::ReadFile(entry.path());
  }
  return tree;
}

// The info document of a package named `name`.
std::string Info(const std::string& name, const std::string& version = "1.0") {
  return "name = \"" + name + "\"\nversion = " + version +
         "\nrelease = \"2024-06\"\ntext = \"two#swords#s&#s<tags>\"\n";
}

// One key pair for the suite, and a scratch folder per test with the sample
// tree "hello" and its info document in it.
class Publisher : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Proxy settings of the machine must not reach dev.
    testutil::ClearProxies();
    keys_ = new testutil::TempDir();
    testutil::ProgramRun run = testutil::RunProgram(
        {QPACK_PROGRAM, "keygen", "signer.pem", "--bits", "2048"}, "", keys_->path());
    ASSERT_EQ(run.status, 0);
  }
  static void TearDownTestSuite() { delete keys_; }

  void SetUp() override {
    fs::create_directories(Path("hello/sub/deep"));
    fs::create_directories(Path("hello/empty"));
    testutil::WriteFile(Path("hello/readme.txt"), "hello\n");
    testutil::WriteFile(Path("hello/sub/data.bin"), std::string("\x00\xff\r\n\x01", 5));
    testutil::WriteFile(Path("hello/sub/deep/nothing"), "");
    testutil::WriteFile(Path("hello.qdb"), Info("hello", "2.25"));
    fs::create_directory(Path("site"));
  }

  fs::path Path(const std::string& name) const { return work_.path() / name; }
  static std::string Key() { return (keys_->path() / "signer.pem").string(); }
  static std::string PublicKey() { return testutil::ReadFile(keys_->path() / "signer.pub.pem"); }

  testutil::ProgramRun Qpack(std::vector<std::string> args) const {
    args.insert(args.begin(), QPACK_PROGRAM);
    return testutil::RunProgram(args, "", work_.path());
  }

  // Builds the package `out` from hello/ with `info`, signed unless told.
  void Build(const std::string& out, const std::string& info = "hello.qdb", bool sign = true) {
    std::vector<std::string> args = {"build", "--info", info, "--payload", "0=hello", out};
    if (sign) args.insert(args.begin() + 1, {"--key", Key()});
    ASSERT_EQ(Qpack(args).status, 0);
  }

  Catalogue SiteCatalogue() const {
    qio::Result<Catalogue> catalogue = ReadCatalogue(testutil::ReadFile(Path("site/list.html")));
    EXPECT_TRUE(catalogue.ok()) << catalogue.err.message();
    return catalogue.value;
  }

  static testutil::TempDir* keys_;
  testutil::TempDir work_;
};

testutil::TempDir* Publisher::keys_ = nullptr;

TEST_F(Publisher, AFolderComesBackByteForByteThroughTheSiteAndDev) {
  Build("hello.webp");
  // Small segments, so that the download joins several.
  ASSERT_EQ(
      Qpack({"publish", "site", "hello.webp", "--category", "common", "--segment-size", "100"})
          .status,
      0);
  int64_t segments = (qio::Size(Path("hello.webp").string()) + 99) / 100;
  EXPECT_TRUE(fs::exists(Path("site/hello." + std::to_string(segments - 1))));
  EXPECT_FALSE(fs::exists(Path("site/hello." + std::to_string(segments))));

  qcom::TestServer server(Path("site").string());
  fs::create_directory(Path("program"));
  testutil::PlaceProgram(DEV_PROGRAM, Path("program/dev"));
  testutil::ProgramRun download = testutil::RunProgram(
      {Path("program/dev").string(), "download", server.Url()}, "0\n-1\n", work_.path());
  EXPECT_NE(download.output.find(" 0           hello  com@2.2500 2024-06  two words & <tags>\n"),
            std::string::npos)
      << download.output;
  EXPECT_NE(download.output.find("download : ./hello_dwn.webp\n"), std::string::npos);

  testutil::ProgramRun unpack = testutil::RunProgram(
      {Path("program/dev").string(), "unpack", "hello_dwn.webp"}, "\n", work_.path());
  std::string hash = qio::Bprint(qsc::Crc32hash(PublicKey()));
  EXPECT_NE(unpack.output.find("hello : phash=" + hash + "\n"), std::string::npos) << unpack.output;

  std::map<std::string, std::string> landed = Tree(Path("program/hello"));
  std::string version = landed["_VRN_VERSION.txt"];
  landed.erase("_VRN_VERSION.txt");
  EXPECT_EQ(landed, Tree(Path("hello")));
  // The last line holds the date of the unpacking, YYYYMMDD.
  const std::string lines =
      "name = \"hello\"\nversion = 2.25\ntext = \"two#swords#s&#s<tags>\"\n"
      "release = \"2024-06\"\ndownload = \"";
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
  qsc::toolbox box = qsc::Initqsc();
  box.Path = Path("signed.webp").string();
  box.Chunked = true;
  ASSERT_TRUE(box.Readf().ok());
  ASSERT_EQ(box.Sizes.size(), 3u);
  auto inside = [&](size_t chunk) { return box.Positions[chunk] + qsc::kLengthField; };
  std::string hash = qio::Bprint(qsc::Crc32hash(PublicKey()));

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
        "key hash   " + hash + "\n", "result     all checks pass"}},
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
  };
  for (const Case& c : cases) {
    std::string data = testutil::ReadFile(Path(c.package));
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
  testutil::WriteFile(Path("alpha.qdb"), Info("alpha", "1.0"));
  testutil::WriteFile(Path("beta.qdb"), Info("beta", "3.5"));
  Build("alpha1.webp", "alpha.qdb");
  Build("beta.webp", "beta.qdb");
  ASSERT_EQ(
      Qpack({"publish", "site", "alpha1.webp", "--category", "extension", "--segment-size", "500"})
          .status,
      0);
  ASSERT_EQ(Qpack({"publish", "site", "beta.webp", "--category", "common"}).status, 0);
  ASSERT_TRUE(fs::exists(Path("site/alpha.2")));

  // A new version in one segment: the entry changes in place and the old
  // segments beyond the first go.
  testutil::WriteFile(Path("alpha.qdb"), Info("alpha", "2.0"));
  Build("alpha2.webp", "alpha.qdb");
  ASSERT_EQ(Qpack({"publish", "site", "alpha2.webp", "--category", "extension"}).status, 0);
  Catalogue catalogue = SiteCatalogue();
  ASSERT_EQ(catalogue[0].size(), 1u);
  EXPECT_EQ(catalogue[0][0].name, "alpha");
  EXPECT_EQ(catalogue[0][0].version, 2.0);
  EXPECT_EQ(catalogue[0][0].num, 1);
  EXPECT_EQ(catalogue[0][0].text, "two words & <tags>");
  ASSERT_EQ(catalogue[1].size(), 1u);
  EXPECT_EQ(catalogue[1][0].name, "beta");
  EXPECT_EQ(catalogue[1][0].version, 3.5);
  EXPECT_EQ(testutil::ReadFile(Path("site/alpha.0")), testutil::ReadFile(Path("alpha2.webp")));
  EXPECT_FALSE(fs::exists(Path("site/alpha.1")));
  EXPECT_FALSE(fs::exists(Path("site/alpha.2")));
  EXPECT_EQ(testutil::ReadFile(Path("site/beta.0")), testutil::ReadFile(Path("beta.webp")));

  // Moving to another category takes it out of the first.
  ASSERT_EQ(Qpack({"publish", "site", "alpha2.webp", "--category", "independent"}).status, 0);
  catalogue = SiteCatalogue();
  EXPECT_TRUE(catalogue[0].empty());
  EXPECT_EQ(catalogue[1].size(), 1u);
  ASSERT_EQ(catalogue[2].size(), 1u);
  EXPECT_EQ(catalogue[2][0].name, "alpha");

  // Nothing but segments, the page and no temporary files remain.
  std::vector<std::string> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(Path("site"))) {
    files.push_back(entry.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"alpha.0", "beta.0", "list.html"}));
}

TEST_F(Publisher, PublishRefusesBadPackagesAndLeavesTheSiteAlone) {
  testutil::WriteFile(Path("evil.qdb"), Info("../evil"));
  Build("evil.webp", "evil.qdb");
  Build("hello.webp");
  std::string data = testutil::ReadFile(Path("hello.webp"));
  data[data.size() - 20] ^= 1;
  testutil::WriteFile(Path("broken.webp"), data);
  testutil::WriteFile(Path("site/list.html"), "<p id=\"common\">= 5</p>");

  for (const char* package : {"evil.webp", "broken.webp", "hello.qdb", "missing.webp"}) {
    EXPECT_EQ(Qpack({"publish", "site", package, "--category", "common"}).status, 1) << package;
  }
  // An unreadable catalogue is not replaced.
  EXPECT_EQ(Qpack({"publish", "site", "hello.webp", "--category", "common"}).status, 1);
  EXPECT_EQ(testutil::ReadFile(Path("site/list.html")), "<p id=\"common\">= 5</p>");
  EXPECT_EQ(std::distance(fs::directory_iterator(Path("site")), fs::directory_iterator()), 1);
}

TEST_F(Publisher, KeygenKeepsExistingKeysAndTheSecretToItsOwner) {
#if !defined(_WIN32)
  struct stat info {};
  ASSERT_EQ(stat((keys_->path() / "signer.pem").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif

  std::string before = testutil::ReadFile(keys_->path() / "signer.pem");
  EXPECT_EQ(Qpack({"keygen", Key(), "--bits", "2048"}).status, 1);
  EXPECT_EQ(testutil::ReadFile(keys_->path() / "signer.pem"), before);
  // Only the public half there: still refused, and no private key appears.
  testutil::WriteFile(Path("lonely.pub.pem"), "x");
  EXPECT_EQ(Qpack({"keygen", "lonely.pem", "--bits", "2048"}).status, 1);
  EXPECT_FALSE(fs::exists(Path("lonely.pem")));

  struct Case {
    std::string key, public_key;
  } cases[] = {{"key.pem", "key.pub.pem"},
               {"keys/signer", "keys/signer.pub.pem"},
               {"key.PEM", "key.PEM.pub.pem"}};
  for (const Case& c : cases) EXPECT_EQ(PublicKeyPath(c.key), c.public_key);
  if (testutil::kWindows) GTEST_SKIP() << "the key's owner-only permission bits: Windows has none";
}

TEST_F(Publisher, WrongCallsAndFailuresExitNonZeroAndWriteNothing) {
  testutil::WriteFile(Path("noname.qdb"), "version = 1.0\n");
  testutil::WriteFile(Path("bad.qdb"), "name = \"x\"\n= 5\n");
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{}, 2},
      {{"unknown"}, 2},
      {{"keygen"}, 2},
      {{"keygen", "k.pem", "--bits"}, 2},
      {{"keygen", "k.pem", "--bits", "many"}, 2},
      {{"keygen", "k.pem", "--bits", "1024"}, 1},
      {{"zip", "hello"}, 2},
      {{"zip", "missing", "out.qzip"}, 1},
      {{"zip", "hello", "hello/out.qzip"}, 1},
      {{"build", "out.webp"}, 2},
      {{"build", "--info", "hello.qdb", "out.webp"}, 2},
      {{"build", "--info", "hello.qdb", "--payload", "hello", "out.webp"}, 2},
      {{"build", "--info", "hello.qdb", "--payload", "x=hello", "out.webp"}, 2},
      {{"build", "--info", "hello.qdb", "--payload", "0=hello", "--sign", "k", "out.webp"}, 2},
      {{"build", "--info", "noname.qdb", "--payload", "0=hello", "out.webp"}, 1},
      {{"build", "--info", "bad.qdb", "--payload", "0=hello", "out.webp"}, 1},
      {{"build", "--info", "hello.qdb", "--payload", "0=hello.qdb", "out.webp"}, 1},
      {{"build", "--info", "hello.qdb", "--payload", "0=hello", "--payload", "0=hello", "out.webp"},
       1},
      {{"build", "--info", "hello.qdb", "--key", "hello.qdb", "--payload", "0=hello", "out.webp"},
       1},
      {{"inspect"}, 2},
      {{"inspect", "hello.qdb"}, 1},
      {{"publish", "site", "hello.webp"}, 2},
      {{"publish", "site", "hello.webp", "--category", "other"}, 2},
      {{"publish", "site", "hello.webp", "--category", "common", "--segment-size", "0"}, 2},
      {{"publish", "missing", "hello.webp", "--category", "common"}, 1},
  };
  for (const Case& c : cases) {
    std::string call;
    for (const std::string& arg : c.args) call += " " + arg;
    EXPECT_EQ(Qpack(c.args).status, c.status) << "qpack" << call;
  }
  for (const char* name : {"out.webp", "out.qzip", "hello/out.qzip", "k.pem"}) {
    EXPECT_FALSE(fs::exists(Path(name))) << name;
  }
  // No temporary file or scratch folder is left behind either.
  EXPECT_EQ(std::distance(fs::directory_iterator(Path("")), fs::directory_iterator()), 5);
}

TEST(Catalogue, TextsSurviveThePageAsDevReadsIt) {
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
    catalogue[1].push_back({"pkg" + std::to_string(catalogue[1].size()), 1.5, text, text, 3});
  }
  qio::Result<std::string> html = CatalogueHtml(catalogue);
  ASSERT_TRUE(html.ok());
  qio::Result<Catalogue> back = ReadCatalogue(html.value);
  ASSERT_TRUE(back.ok()) << back.err.message();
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
  for (std::string_view id : kCategories) {
    EXPECT_FALSE(qcom::paragraphtext(html.value, id).empty()) << id;
  }
}

TEST(Catalogue, PlainNamesOnly) {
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
  for (const Case& c : cases) EXPECT_EQ(PlainName(c.name), c.plain) << c.name;
}

}  // namespace
}  // namespace qpack
