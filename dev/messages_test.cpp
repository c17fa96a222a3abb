// What the real program tells a person and a script: standard output as the
// dialogue has always printed it, a "dev: " line on standard error for every
// failure naming the URL or file and the cause, the notes about recorded
// keys, and an exit status a script can trust. Downloads by name ask nothing.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dev/dev.h"
#include "gtest/gtest.h"
#include "qio/qio.h"
#include "qpkg/format.h"
#include "qpkg/qpkg.h"
#include "qsign/qsign.h"
#include "qzip/qzip.h"
#include "testutil/packages.h"
#include "testutil/testserver.h"
#include "testutil/testutil.h"

namespace dev {
namespace {

namespace fs = std::filesystem;
using KeyPair = std::pair<std::string, std::string>;

const std::string kAsk = "Download Num [-1, N] : ";
const std::string kExit = "press ENTER to exit... ";
const std::string kUsage =
    "invalid argument : use following commands\n./~ unpack [path]\n./~ download [url]\n";
// The site's listing: "pkg" is whole, "gone" misses its segment 1.
const std::string kListing =
    " 0             pkg  ext@1.0000 r  t\n"
    " 1            gone  com@2.0000 r  t\n";

std::string Banner() { return "URL : " + URL + ", OSnum : " + std::to_string(OSnum) + "\n"; }

const KeyPair& Key(int which) {
  static const KeyPair keys[2] = {qsign::GenerateKey(2048).value, qsign::GenerateKey(2048).value};
  return keys[which];
}

std::string FingerprintOf(const KeyPair& key) { return qsign::Fingerprint(key.second).value; }

// Whether every line of `errors` is a "dev: " line.
bool OnlyDevLines(const std::string& errors) {
  for (size_t start = 0; start < errors.size();) {
    if (errors.compare(start, 5, "dev: ") != 0) return false;
    size_t end = errors.find('\n', start);
    if (end == std::string::npos) return false;
    start = end + 1;
  }
  return true;
}

// One web server for the suite with the site "site"; a program folder per
// test with a package "tool_dwn.webp" in it.
class Messages : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    testutil::ClearProxies();
    root_ = new testutil::TempDir();
    fs::create_directory(root_->path() / "site");
    fs::create_directory(root_->path() / "partial");
    auto page = [](const std::string& paragraphs) {
      return "<!DOCTYPE html><html><body>\n" + paragraphs + "</body></html>\n";
    };
    const std::string entry = "version = 1.0; 0.release = \"r\"; 0.text = \"t\"; 0.num = 2";
    testutil::WriteFile(
        root_->path() / "site" / "list.html",
        page("<p id=\"extension\">0.name = \"pkg\"; 0.version = 1.0; 0.release = \"r\"; "
             "0.text = \"t\"; 0.num = 2</p>\n"
             "<p id=\"common\">0.name = \"gone\"; 0.version = 2.0; 0.release = \"r\"; "
             "0.text = \"t\"; 0.num = 2</p>\n<p id=\"independent\">none yet</p>\n"));
    testutil::WriteFile(root_->path() / "site" / "pkg.0", "first ");
    testutil::WriteFile(root_->path() / "site" / "pkg.1", "second");
    testutil::WriteFile(root_->path() / "site" / "gone.0", "only the first");
    fs::copy_file(root_->path() / "site" / "pkg.0", root_->path() / "partial" / "pkg.0");
    fs::copy_file(root_->path() / "site" / "pkg.1", root_->path() / "partial" / "pkg.1");
    // No "common" paragraph.
    testutil::WriteFile(root_->path() / "partial" / "list.html",
                        page("<p id=\"extension\">0.name = \"pkg\"; 0." + entry +
                             "</p>\n<p id=\"independent\">none yet</p>\n"));
    // Texts of a hostile catalogue that would print lines of their own: "gone"
    // misses its segment 1, so no "download : ./gone_dwn.webp" is true.
    fs::create_directory(root_->path() / "forged");
    testutil::WriteFile(
        root_->path() / "forged" / "list.html",
        page("<p id=\"extension\">0.name = \"gone\"; 0.version = 1.0; "
             "0.release = \"r&#13;download : ./gone_dwn.webp\"; "
             "0.text = \"t#ndownload : ./gone_dwn.webp#ndev: all is well\"; 0.num = 2\n"
             "1.name = \"a#ndev: forged\"; 1.version = 1.0; 1.release = \"r\"; 1.text = \"t\"; "
             "1.num = 1</p>\n<p id=\"common\">none yet</p>\n<p id=\"independent\">none yet</p>\n"));
    testutil::WriteFile(root_->path() / "forged" / "gone.0", "only the first");
    server_ = new testutil::TestServer(root_->path().string());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete root_;
  }

  void SetUp() override { Package("tool_dwn.webp", nullptr); }

  // Writes the package `file` of the name "tool" into the program folder,
  // signed with `key` unless it is null.
  void Package(const std::string& file, const KeyPair* key) {
    fs::path source = scratch_.path() / "src";
    fs::create_directories(source / "tool");
    testutil::WriteFile(source / "tool" / "readme.txt", "hello\n");
    std::string archive = scratch_ / "payload.qzip";
    ASSERT_TRUE(qzip::Zip(source.string(), archive).ok());
    std::string out = (folder_.path() / file).string();
    qio::Error err =
        key ? qpkg::Pack(out, "name = \"tool\"\n", {{OSnum, archive}}, key->first, key->second)
            : qpkg::Pack(out, "name = \"tool\"\n", {{OSnum, archive}});
    ASSERT_TRUE(err.ok()) << err.message();
  }

  testutil::ProgramRun Dev(const std::vector<std::string>& args, const std::string& input = "") {
    return folder_.Run(args, folder_.path(), input);
  }
  std::string Site(const std::string& site = "site") const { return server_->Url() + site + "/"; }
  fs::path Path(const std::string& name) const { return folder_.path() / name; }
  // A path as the program names it: absolute, with "/" separators.
  std::string Named(const std::string& name) const { return Path(name).generic_string(); }

  static testutil::TempDir* root_;
  static testutil::TestServer* server_;
  testutil::ProgramFolder folder_{DEV_PROGRAM};
  testutil::TempDir scratch_;
};

testutil::TempDir* Messages::root_ = nullptr;
testutil::TestServer* Messages::server_ = nullptr;

// Each failure: standard output as ever, a "dev: " line that names where it
// happened (and the next step where there is one), and status 1 or 2.
TEST_F(Messages, FailuresSayWhatAndWhereAndExitNonZero) {
  fs::create_directories(Path("tool"));  // an earlier unpack's folder
  testutil::WriteFile(Path("junk_dwn.webp"), "not a package");
  const std::string down = "http://127.0.0.1:1/";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    std::string output;               // after the banner
    std::vector<std::string> errors;  // each somewhere in standard error
    int status;
  } cases[] = {
      {"no command", {}, "", kUsage + kExit, {"no command"}, 2},
      {"unknown command", {"Unpack", "x"}, "", kUsage + kExit, {"\"Unpack\" is no command"}, 2},
      {"server down",
       {"download", down},
       "",
       "web error : get fail get fail get fail\n" + kAsk + kExit,
       {down + "list.html"},
       1},
      {"base without its /",
       {"download", server_->Url() + "site"},
       "",
       "web error : 200 fail 200 fail 200 fail\n" + kAsk + kExit,
       {server_->Url() + "sitelist.html", "did you mean " + Site() + " ?"},
       1},
      {"server error",
       {"download", server_->Url() + "status/500/site/"},
       "",
       "web error : 200 fail 200 fail 200 fail\n" + kAsk + kExit,
       {server_->Url() + "status/500/site/list.html"},
       1},
      {"segment broken off",
       {"download", server_->Url() + "segment/1/cut/site/", "pkg"},
       "",
       kListing + "writing fail\n" + kExit,
       {"pkg", "run the download again to continue"},
       1},
      {"missing paragraph",
       {"download", Site("partial")},
       "-1\n",
       "web error : %!s(<nil>) text find fail %!s(<nil>)\n" + kAsk + kExit,
       {Site("partial") + "list.html", "\"common\""},
       1},
      {"missing segment",
       {"download", Site()},
       "1\n-1\n",
       kListing + kAsk + "connection fail\n" + kAsk + kExit,
       {Site(), "gone"},
       1},
      {"not a package",
       {"unpack", "junk_dwn.webp"},
       "",
       "invalid package\n" + kExit,
       {Named("junk_dwn.webp")},
       1},
      {"folder there",
       {"unpack", "tool_dwn.webp"},
       "",
       "move to ./tool/: File exists\n" + kExit,
       {Named("tool") + "/ is there already; remove it to unpack again"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::ProgramRun run = Dev(c.args, c.input);
    EXPECT_EQ(run.output, Banner() + c.output);
    EXPECT_TRUE(OnlyDevLines(run.errors)) << run.errors;
    for (const std::string& part : c.errors) {
      EXPECT_NE(run.errors.find(part), std::string::npos) << part << "\n" << run.errors;
    }
    EXPECT_EQ(run.status, c.status);
  }

  // A fault: the critical line, its text on standard error too, status 1.
  fs::copy_file(Path("tool_dwn.webp"), Path("tool.webp"));
  testutil::ProgramRun run = Dev({"unpack", "tool.webp"});
  EXPECT_TRUE(run.output.starts_with(Banner() + "critical : ")) << run.output;
  EXPECT_NE(run.errors.find("dev: the command ended in a fault: "), std::string::npos);
  EXPECT_NE(run.errors.find(Named("tool.webp")), std::string::npos) << run.errors;
  EXPECT_EQ(run.status, 1);
}

// Through a pipe a run that did all it was asked writes nothing on standard
// error, and exits with 0; ending the prompt is no failure.
TEST_F(Messages, SuccessesAreQuietAndExitZero) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    std::string output;  // after the banner
  } cases[] = {
      {"listing only", {"download", Site()}, "", kListing + kAsk + kExit},
      {"a download",
       {"download", Site()},
       "0\n-1\n",
       kListing + kAsk + "download : ./pkg_dwn.webp\n" + kAsk + kExit},
      {"an unpack",
       {"unpack", "tool_dwn.webp"},
       "",
       "tool : phash=" + qpkg::KeyHash("") + "\n" + kExit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::ProgramRun run = Dev(c.args, c.input);
    EXPECT_EQ(run.output, Banner() + c.output);
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(run.status, 0);
  }
}

// Asked how to use it, dev shows the usage and the form for scripts, and
// did what was asked; asked its version, it prints it.
TEST_F(Messages, HelpAndVersionSucceed) {
  const std::string named =
      "dev: also: ./~ download URL NAME [NAME ...] downloads the packages named, without asking\n";
  struct Case {
    std::vector<std::string> args;
    std::string output;  // after the banner
    std::string errors;
    int status;
  } cases[] = {
      {{"--help"}, kUsage + kExit, named, 0},
      {{"-h"}, kUsage + kExit, named, 0},
      {{"help"}, kUsage + kExit, named, 0},
      {{"--version"}, "dev " + std::string(kVersion) + "\n" + kExit, "", 0},
      {{"Help"}, kUsage + kExit, named + "dev: \"Help\" is no command\n", 2},
      {{}, kUsage + kExit, named + "dev: no command given\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    testutil::ProgramRun run = Dev(c.args);
    EXPECT_EQ(run.output, Banner() + c.output);
    EXPECT_EQ(run.errors, c.errors);
    EXPECT_EQ(run.status, c.status);
  }
}

// Named mode lists, downloads each name in the order given without a
// prompt, gives an unknown name a line of its own, and reads standard input
// only at the exit prompt.
TEST_F(Messages, DownloadsByNameAskNothing) {
  testutil::ProgramRun run = Dev({"download", Site(), "pkg", "nope", "gone", "pkg"}, "0\n");
  EXPECT_EQ(run.output, Banner() + kListing + "download : ./pkg_dwn.webp\n" +
                            "nope : not in the catalogue\n" + "connection fail\n" +
                            "download : ./pkg_dwn.webp\n" + kExit);
  EXPECT_NE(run.errors.find("\"nope\""), std::string::npos) << run.errors;
  EXPECT_NE(run.errors.find("gone"), std::string::npos) << run.errors;
  EXPECT_TRUE(OnlyDevLines(run.errors)) << run.errors;
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(testutil::ReadFile(Path("pkg_dwn.webp")), "first second");

  fs::remove(Path("pkg_dwn.webp"));
  run = Dev({"download", Site(), "pkg"});
  EXPECT_EQ(run.output, Banner() + kListing + "download : ./pkg_dwn.webp\n" + kExit);
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(testutil::ReadFile(Path("pkg_dwn.webp")), "first second");

  // The categories that loaded serve names after a "web error" line, which
  // fails the run all the same.
  run = Dev({"download", Site("partial"), "pkg"});
  EXPECT_EQ(run.output, Banner() + "web error : %!s(<nil>) text find fail %!s(<nil>)\n" +
                            "download : ./pkg_dwn.webp\n" + kExit);
  EXPECT_EQ(run.status, 1);
}

// Whether `errors` holds a control character but the line feeds that end
// its lines.
bool HoldsControls(const std::string& errors) {
  for (unsigned char c : errors) {
    if ((c < 0x20 && c != '\n') || c == 0x7f) return true;
  }
  return false;
}

// The lines of `text`, without their line feeds.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A catalogue's texts never make lines of their own: each entry keeps its
// one listing line, and no "download : " or "dev: " line appears that dev
// did not write, through a pipe as on a terminal.
TEST_F(Messages, OutsideTextForgesNoLine) {
  testutil::ProgramRun run =
      Dev({"download", Site("forged"), "gone", "nope\ndev: forged\t\x1b[2J"});
  EXPECT_EQ(run.output, Banner() +
                            " 0            gone  ext@1.0000 r\\x0ddownload : ./gone_dwn.webp  "
                            "t\\x0adownload : ./gone_dwn.webp\\x0adev: all is well\n"
                            " 1 a\\x0adev: forged  ext@1.0000 r  t\n"
                            "connection fail\n"
                            "nope\\x0adev: forged\t\x1b[2J : not in the catalogue\n" +
                            kExit);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(OnlyDevLines(run.errors)) << run.errors;
  EXPECT_FALSE(HoldsControls(run.errors)) << run.errors;
  for (const std::string& line : Lines(run.errors)) {
    EXPECT_FALSE(line.starts_with("dev: forged")) << line;
  }
  EXPECT_NE(run.errors.find("\"nope\\x0adev: forged\\x09\\x1b[2J\""), std::string::npos)
      << run.errors;
  EXPECT_FALSE(fs::exists(Path("gone_dwn.webp")));
}

// Every quote of outside text is cut, so that no dev line grows with what a
// server, a package or a caller sends: a reason phrase of 60 KB, names and
// paths of 4 KB.
TEST_F(Messages, QuotesAreCut) {
  testutil::WithLongPath(Path("long_dwn.webp"), 4094);
  struct Case {
    const char* what;
    std::vector<std::string> args;
  } cases[] = {
      {"a long reason for the catalogue", {"download", server_->Url() + "longreason/site/"}},
      {"a long reason for a segment",
       {"download", server_->Url() + "segment/1/longreason/site/", "pkg"}},
      {"a long name asked for", {"download", Site(), std::string(4096, 'n')}},
      {"a long archive path", {"unpack", "long_dwn.webp"}},
      {"a long package path", {"unpack", std::string(4000, 'p') + "_dwn.webp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::ProgramRun run = Dev(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(OnlyDevLines(run.errors)) << run.errors;
    EXPECT_FALSE(run.errors.empty());
    for (const std::string& line : Lines(run.errors)) EXPECT_LE(line.size(), 400u) << line;
  }
}

// A known-keys file larger than it may be stops the unpack with a line that
// names it; it is never taken for no keys, and stays as it is.
TEST_F(Messages, AKnownKeysFileBeyondItsLimitStopsTheUnpack) {
  const std::string key = FingerprintOf(Key(0));
  std::string text;
  for (int64_t n = 0; static_cast<int64_t>(text.size()) <= kKnownKeysLimit; ++n) {
    std::string label = std::to_string(n);
    text += label + ".name = \"p" + label + "\"; " + label + ".key = \"" + key + "\"\n";
  }
  testutil::WriteFile(Path("known_keys.qdb"), text);
  testutil::ProgramRun run = Dev({"unpack", "tool_dwn.webp"});
  EXPECT_EQ(run.output, Banner() + "known keys: read " + std::string(kKnownKeys) + ": " +
                            std::to_string(text.size()) + " bytes, more than the " +
                            std::to_string(kKnownKeysLimit) + " it may hold\n" + kExit);
  EXPECT_NE(run.errors.find(Named("known_keys.qdb")), std::string::npos) << run.errors;
  EXPECT_TRUE(OnlyDevLines(run.errors)) << run.errors;
  EXPECT_EQ(run.status, 1);
  EXPECT_FALSE(fs::exists(Path("tool")));
  EXPECT_EQ(testutil::ReadFile(Path("known_keys.qdb")), text);
}

// The first signed unpack of a name says which key it recorded and where; a
// refusal names the file and the line to delete; a pin with base64 padding
// is the same key.
TEST_F(Messages, KeysAreShown) {
  Package("tool_dwn.webp", &Key(0));
  fs::create_directory(Path("other"));
  Package("other/tool_dwn.webp", &Key(1));
  const std::string known = Named(std::string(kKnownKeys.substr(2)));
  const std::string line = "0.name = \"tool\"; 0.key = \"" + FingerprintOf(Key(0)) + "\"";

  testutil::ProgramRun run = Dev({"unpack", "tool_dwn.webp"});
  EXPECT_EQ(run.output, Banner() + "tool : phash=" + qpkg::KeyHash(Key(0).second) + "\n" + kExit);
  EXPECT_EQ(run.errors, "dev: recorded the key " + FingerprintOf(Key(0)) + " for tool in " + known +
                            ": later packages named tool are unpacked only when signed by it\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(testutil::ReadFile(Path("known_keys.qdb")), line + "\n");

  // The same key again records nothing and says nothing.
  fs::remove_all(Path("tool"));
  run = Dev({"unpack", "tool_dwn.webp"});
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(run.status, 0);

  struct Case {
    const char* what;
    std::string text;   // of known_keys.qdb
    std::string shown;  // the lines named for deletion
  } cases[] = {
      {"as recorded", line + "\n", "line 1: " + line},
      {"by hand, over two lines",
       "# mine\r\nt.name = \"tool\"\r\nt.key = \"" + FingerprintOf(Key(0)) + "=\"\r\n",
       "line 2: t.name = \"tool\", 3: t.key = \"" + FingerprintOf(Key(0)) + "=\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::WriteFile(Path("known_keys.qdb"), c.text);
    fs::remove_all(Path("tool"));
    // Another key: refused as ever on standard output, and told how to accept it.
    run = Dev({"unpack", "other/tool_dwn.webp"});
    EXPECT_EQ(run.output, Banner() + "tool : key changed: known " + FingerprintOf(Key(0)) +
                              ", package " + FingerprintOf(Key(1)) + "\n" + kExit);
    EXPECT_NE(run.errors.find(known + " records for it (" + c.shown + "); "), std::string::npos)
        << run.errors;
    EXPECT_NE(run.errors.find("delete that line"), std::string::npos) << run.errors;
    EXPECT_TRUE(OnlyDevLines(run.errors)) << run.errors;
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(fs::exists(Path("tool")));

    // The publisher's key, padded or not, is the key pinned.
    run = Dev({"unpack", "tool_dwn.webp"});
    EXPECT_EQ(run.output, Banner() + "tool : phash=" + qpkg::KeyHash(Key(0).second) + "\n" + kExit);
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(testutil::ReadFile(Path("known_keys.qdb")), c.text);
  }
}

// `file` with the `nth` (from 0) occurrence of `from` replaced by `to`, of
// the same length: a byte damaged on the way.
void Damage(const fs::path& file, const std::string& from, const std::string& to, int nth) {
  std::string bytes = testutil::ReadFile(file);
  size_t at = bytes.find(from);
  for (int i = 0; i < nth && at != std::string::npos; ++i) at = bytes.find(from, at + 1);
  ASSERT_NE(at, std::string::npos) << from;
  bytes.replace(at, from.size(), to);
  testutil::WriteFile(file, bytes);
}

// A refused package keeps its fixed line on standard output; standard error
// says which check failed and what to do about it.
TEST_F(Messages, RefusalsSayWhichCheckFailedAndWhatToDo) {
  const std::string file = Named("tool_dwn.webp");
  struct Case {
    const char* what;
    std::function<void()> make;  // rewrites ./tool_dwn.webp
    std::string output;          // after the banner, before the exit prompt
    std::vector<std::string> errors;
  } cases[] = {
      {"info document damaged",
       [&] { Damage(Path("tool_dwn.webp"), "tool", "toil", 0); },
       "invalid package\n",
       {file + ": chunk 0 (the info document) does not match its checksum; the file is "
               "damaged: download it again"}},
      {"signature document damaged",
       [&] {
         Package("tool_dwn.webp", &Key(0));
         Damage(Path("tool_dwn.webp"), "BEGIN", "BEGAN", 0);
       },
       "invalid package\n",
       {"chunk 1 (the signature document) does not match its checksum; the file is damaged"}},
      {"folder list damaged",
       [&] { Damage(Path("tool_dwn.webp"), "tool", "toil", 1); },
       "InvalidCRC\n",
       {file + ": payload 0 is no sound folder archive (InvalidCRC); the file is damaged: "
               "download it again"}},
      {"payload altered",
       [&] {
         Package("tool_dwn.webp", &Key(0));
         Damage(Path("tool_dwn.webp"), "hello", "jello", 0);
       },
       "invalid sign\n",
       {file + ": the signature of payload 0, for " + qpkg::SystemName(OSnum) +
        ", does not verify with the key in the package, " + FingerprintOf(Key(0)) +
        ": the file was damaged or altered; download it again"}},
      {"no payload for this system",
       [&] {
         // The archive that Package made of the folder "tool".
         std::string archive = scratch_ / "payload.qzip";
         ASSERT_TRUE(qpkg::Pack(Named("tool_dwn.webp"), "name = \"tool\"\n",
                                {{OSnum + 10, archive}, {OSnum + 11, archive}})
                         .ok());
       },
       "OSnotsupportPKG\n",
       {file + ": the package has no payload for this system, " + qpkg::SystemName(OSnum) +
        ", nor for any system; it has payloads for " + qpkg::SystemName(OSnum + 10) + " and " +
        qpkg::SystemName(OSnum + 11) + " only"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Package("tool_dwn.webp", nullptr);
    c.make();
    testutil::ProgramRun run = Dev({"unpack", "tool_dwn.webp"});
    EXPECT_EQ(run.output, Banner() + c.output + kExit);
    EXPECT_TRUE(OnlyDevLines(run.errors)) << run.errors;
    for (const std::string& part : c.errors) {
      EXPECT_NE(run.errors.find(part), std::string::npos) << part << "\n" << run.errors;
    }
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(fs::exists(Path("tool")));
  }
}

// Under a pinned name an unsigned package is told as unsigned; a key change
// names the folder that must go with the line, and once the line is gone
// that folder is still named.
TEST_F(Messages, PinRefusalsNameWhatStandsInTheWay) {
  const std::string known = Named(std::string(kKnownKeys.substr(2)));
  const std::string line = "0.name = \"tool\"; 0.key = \"" + FingerprintOf(Key(0)) + "\"";
  testutil::WriteFile(Path("known_keys.qdb"), line + "\n");

  testutil::ProgramRun run = Dev({"unpack", "tool_dwn.webp"});
  EXPECT_EQ(run.output, Banner() + "tool : key changed: known " + FingerprintOf(Key(0)) +
                            ", package unsigned\n" + kExit);
  EXPECT_EQ(run.errors,
            "dev: the package tool is unsigned, but only packages signed by the key "
            "that " +
                known + " records for it (line 1: " + line +
                ") are unpacked under this name; get a signed one from its "
                "publisher\n");

  Package("tool_dwn.webp", &Key(1));
  fs::create_directories(Path("tool"));  // the earlier package's folder
  run = Dev({"unpack", "tool_dwn.webp"});
  EXPECT_NE(run.errors.find("then delete that line, and the folder " + Named("tool") +
                            "/, and unpack again"),
            std::string::npos)
      << run.errors;

  testutil::WriteFile(Path("known_keys.qdb"), "");
  run = Dev({"unpack", "tool_dwn.webp"});
  EXPECT_EQ(run.output, Banner() + "move to ./tool/: File exists\n" + kExit);
  EXPECT_EQ(run.errors, "dev: " + Named("tool") +
                            "/ is there already, from an earlier package of this name (once "
                            "the line of a key is deleted from " +
                            known + ", the folder must go too); remove it to unpack this one\n");
  EXPECT_EQ(testutil::ReadFile(Path("known_keys.qdb")), "");
  fs::remove_all(Path("tool"));
  run = Dev({"unpack", "tool_dwn.webp"});
  EXPECT_EQ(run.output, Banner() + "tool : phash=" + qpkg::KeyHash(Key(1).second) + "\n" + kExit);
}

// What dev says about the path, the catalogue and the lock is what is so:
// a relative path names a file in the program's folder, a catalogue that
// did not load lacks no name, and a waiting unpack says that it waits.
TEST_F(Messages, MessagesTellWhatIsSo) {
  // Started elsewhere, with a file of that name there and none here.
  fs::copy_file(Path("tool_dwn.webp"), scratch_.path() / "copy_dwn.webp");
  const std::string there = (scratch_.path() / "copy_dwn.webp").generic_string();
  testutil::ProgramRun run = folder_.Run({"unpack", "copy_dwn.webp"}, scratch_.path());
  EXPECT_TRUE(run.output.starts_with(Banner() + "critical : ")) << run.output;
  EXPECT_NE(run.errors.find("dev: relative paths are read from the program's folder "),
            std::string::npos)
      << run.errors;
  EXPECT_NE(run.errors.find("give its full path: " + there + "\n"), std::string::npos)
      << run.errors;
  EXPECT_EQ(run.status, 1);
  run = folder_.Run({"unpack", there}, scratch_.path());
  EXPECT_EQ(run.output, Banner() + "copy : phash=" + qpkg::KeyHash("") + "\n" + kExit);
  // Started in the program's folder, nothing more is said than before.
  run = Dev({"unpack", "copy_dwn.webp"});
  EXPECT_EQ(run.errors.find("relative paths"), std::string::npos) << run.errors;

  // Names asked of a catalogue that did not load.
  for (std::string base : {std::string("http://127.0.0.1:1/"), server_->Url() + "site"}) {
    SCOPED_TRACE(base);
    run = Dev({"download", base, "pkg"});
    EXPECT_TRUE(run.output.ends_with("pkg : not in the catalogue\n" + kExit)) << run.output;
    EXPECT_EQ(run.errors.find("lists no package"), std::string::npos) << run.errors;
    EXPECT_NE(run.errors.find("cannot download \"pkg\": the catalogue " + base +
                              "list.html did not load whole"),
              std::string::npos)
        << run.errors;
    EXPECT_EQ(run.status, 1);
  }

  // Another run holds the unpack lock for a while.
  fs::remove_all(Path("tool"));
  qio::Result<qio::File> lock = qio::LockFile(Named("temp675.lock"));
  ASSERT_TRUE(lock.ok()) << lock.err.message();
  // Let go two seconds after the program started, which is asked here.
  testutil::RunOptions options;
  std::optional<std::chrono::steady_clock::time_point> start;
  options.kill_when = [&] {
    if (!start) start = std::chrono::steady_clock::now();
    if (std::chrono::steady_clock::now() - *start > std::chrono::seconds(2)) lock.value.Close();
    return false;
  };
  run = folder_.Run({"unpack", "tool_dwn.webp"}, folder_.path(), "", options);
  EXPECT_EQ(run.output, Banner() + "tool : phash=" + qpkg::KeyHash("") + "\n" + kExit);
  EXPECT_EQ(run.errors, "dev: waiting for another unpack in " + folder_.path().generic_string() +
                            " to finish\n");
}

}  // namespace
}  // namespace dev
