// The `download` command against a local web server, run as the real program;
// its answer and padding rules as tables.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "dev/dev.h"
#include "gtest/gtest.h"
#include "qcom/client.h"
#include "qdb/qdb.h"
#include "qsign/qsign.h"
#include "testutil/testserver.h"
#include "testutil/testutil.h"

namespace dev {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// An answer selects by its number only when it is one; anything else
// selects nothing, and the prompt asks again.
TEST(Answer, SignAndDigitsOrNothing) {
  struct Case {
    std::string answer;
    std::optional<int64_t> number;
  } cases[] = {
      {"0", 0},
      {"7", 7},
      {"+1", 1},
      {"-0", 0},
      {"-5", -5},
      {"007", 7},
      {"0000000000000000000000000042", 42},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"99999999999999999999", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
      {"-99999999999999999999", kMin},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {" 1", 1},
      {"1 ", 1},
      {" \t-2\t ", -2},
      {"1 2", std::nullopt},
      {"all", std::nullopt},
      {" ", std::nullopt},
      {"1\r", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"--1", std::nullopt},
      {"+-1", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"0x1", std::nullopt},
      {"\xd9\xa1", std::nullopt},  // ARABIC-INDIC DIGIT ONE
  };
  for (const Case& c : cases) EXPECT_EQ(AnswerNumber(c.answer), c.number) << c.answer;
}

TEST(Listing, PadCountsCodePoints) {
  struct Case {
    std::string text;
    size_t fill;  // spaces in front for a width of 15
  } cases[] = {
      {"", 15},
      {"abc", 12},
      {"caf\xc3\xa9", 11},
      {"\xe6\x97\xa5\xe6\x9c\xac", 13},
      {"\xf0\x9f\x93\xa6", 14},
      {"fifteen-letters", 0},
      {"twenty-letters-long!", 0},
      {"\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5", 9},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PadLeft(c.text, 15), std::string(c.fill, ' ') + c.text) << c.text;
  }
}

const std::string kAsk = "Download Num [-1, N] : ";
const std::string kExit = "press ENTER to exit... ";

std::string Banner() { return "URL : " + URL + ", OSnum : " + std::to_string(OSnum) + "\n"; }

// One web server for the suite; each test has its own site folder on it and
// its own program folder, which the downloads land in.
class DownloadCommand : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    testutil::ClearProxies();
    root_ = new testutil::TempDir();
    server_ = new testutil::TestServer(root_->path().string());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete root_;
  }

  void SetUp() override {
    site_ = testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directory(root_->path() / site_);
    fs::create_directory(Folder());
    program_ = testutil::PlaceProgram(DEV_PROGRAM, Folder() / "dev");
  }

  // Where the program sits; `outer_` holds nothing else.
  fs::path Folder() const { return outer_.path() / "program"; }
  // The program in its folder, relative to `outer_`.
  std::string ProgramName() const { return "program/" + program_.filename().string(); }
  std::string Base() const { return server_->Url() + site_ + "/"; }

  // The catalogue page with one paragraph per (id, qdb text), at `page`
  // under the server's root.
  void Page(const std::vector<std::pair<std::string, std::string>>& paragraphs,
            const std::string& page) const {
    std::string html = "<!DOCTYPE html><html><body>\n";
    for (const auto& [id, text] : paragraphs) html += "<p id=\"" + id + "\">" + text + "</p>\n";
    testutil::WriteFile(root_->path() / page, html + "</body></html>\n");
  }
  void Page(const std::vector<std::pair<std::string, std::string>>& paragraphs) const {
    Page(paragraphs, site_ + "/list.html");
  }
  void Segment(const std::string& file, const std::string& body) const {
    testutil::WriteFile(root_->path() / site_ / file, body);
  }

  // Output of `dev download base` with `input`, started from another folder;
  // its exit status, 0 or 1, stays in status_.
  std::string Run(const std::string& input, const std::string& base) {
    testutil::ProgramRun run = testutil::RunProgram({(Folder() / "dev").string(), "download", base},
                                                    input, elsewhere_.path());
    status_ = run.status;
    errors_ = run.errors;
    EXPECT_TRUE(run.status == 0 || run.status == 1) << run.status;
    return run.output;
  }
  std::string Run(const std::string& input) { return Run(input, Base()); }

  std::string Downloaded(const std::string& name) const {
    return testutil::ReadFile(Folder() / (name + "_dwn.webp"));
  }
  bool Exists(const std::string& name) const { return fs::exists(Folder() / (name + "_dwn.webp")); }
  // Everything below the folder around the program folder, by relative path.
  std::vector<std::string> Written() const {
    std::vector<std::string> paths;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(outer_.path())) {
      paths.push_back(entry.path().lexically_relative(outer_.path()).generic_string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  }
  // How many requests for `file` of this test's site the server saw.
  int Requests(const std::string& file) const {
    std::string body;
    qcom::Fetch({server_->Url() + "_count?/" + site_ + "/" + file}, [&](std::string_view piece) {
      body += piece;
      return true;
    });
    return std::stoi(body);
  }

  static testutil::TempDir* root_;
  static testutil::TestServer* server_;
  std::string site_;
  testutil::TempDir outer_, elsewhere_;
  fs::path program_;    // the program in its folder
  int status_ = -1;     // of the last Run
  std::string errors_;  // standard error of the last Run
};

testutil::TempDir* DownloadCommand::root_ = nullptr;
testutil::TestServer* DownloadCommand::server_ = nullptr;

TEST_F(DownloadCommand, ListsTheCategoriesNumberedAcrossThem) {
  Page({{"extension",
         "0.name = \"tool\"\n0.version = 1.5\n0.release = \"2024-01\"\n"
         "0.text = \"the#stool\"\n0.num = 1\n"
         "1.name = \"caf\xc3\xa9\"\n1.version = 1\n"},
        {"common", "note = \"no entries\""},
        {"independent",
         "0.name = \"independent-package\"\n0.version = 12.34567\n0.release = \"r\"\n"
         "0.text = \"x\"\n0.num = 1\n"}});
  Segment("independent-package.0", "ind body");
  const std::string listing =
      " 0            tool  ext@1.5000 2024-01  the tool\n"
      " 1            caf\xc3\xa9  ext@0.0000   \n"
      " 2 independent-package  ind@12.3457 r  x\n";

  // 2 is the independent entry, 3 is past the end; the last line is left to
  // the exit prompt.
  EXPECT_EQ(Run("2\n3\n0\n"), Banner() + listing + kAsk +
                                  "download : ./independent-package_dwn.webp\n" + kAsk + kExit);
  EXPECT_EQ(Downloaded("independent-package"), "ind body");
  EXPECT_FALSE(Exists("tool"));
}

TEST_F(DownloadCommand, EntriesEndAtTheFirstMissingNameAndOtherTypesGiveZero) {
  Page({{"extension",
         "0.name = \"none\"\n0.version = 2\n0.release = 3\n0.text = True\n0.num = \"3\"\n"
         "1.name = 5\n"
         "3.name = \"unreachable\"\n"},
        {"common", "0.name = \"c\"\n0.num = 1.0\n"},
        {"independent", "nothing = None"}});
  Segment("none.0", "never asked for");
  testutil::WriteFile(Folder() / "none_dwn.webp", "an older download");
  const std::string listing =
      " 0            none  ext@0.0000   \n"
      " 1                  ext@0.0000   \n"
      " 2               c  com@0.0000   \n";

  // A num of 0 fails without a request and leaves an earlier file; c's num
  // is no int either.
  EXPECT_EQ(Run("0\n2\n3\n"), Banner() + listing + kAsk + "download fail\n" + kAsk +
                                  "download fail\n" + kAsk + kExit);
  EXPECT_EQ(status_, 1);
  EXPECT_EQ(Downloaded("none"), "an older download");
  EXPECT_FALSE(Exists("c"));
  EXPECT_EQ(Requests("none.0"), 0);
  // One request for the page served all three categories.
  EXPECT_EQ(Requests("list.html"), 1);
}

TEST_F(DownloadCommand, AFailedCategoryGivesTheWebErrorLineAndTheRestStaysReachable) {
  const std::string extension = "0.name = \"e0\"\n0.num = 1\n1.name = \"e1\"\n1.num = 1\n";
  const std::string independent = "0.name = \"i0\"\n0.num = 1\n";
  Segment("e0.0", "e0 body");
  Segment("i0.0", "i0 body");

  Page({{"extension", extension}, {"independent", independent}});
  EXPECT_EQ(Run("0\n2\n3\n"), Banner() + "web error : %!s(<nil>) text find fail %!s(<nil>)\n" +
                                  kAsk + "download : ./e0_dwn.webp\n" + kAsk +
                                  "download : ./i0_dwn.webp\n" + kAsk + kExit);
  // Every download asked for succeeded, but the listing did not.
  EXPECT_EQ(status_, 1);
  EXPECT_EQ(Downloaded("e0"), "e0 body");
  EXPECT_EQ(Downloaded("i0"), "i0 body");

  // The reader's message comes unchanged, line feed and all.
  const std::string broken = "0.name = \"e0\nx";
  Page({{"extension", broken}, {"common", "0.name = \"c0\""}, {"independent", independent}});
  qdb::toolbox db = qdb::Initqdb();
  std::string message = db.Read(broken).message();
  ASSERT_FALSE(message.empty());
  EXPECT_EQ(Run("1\n"), Banner() + "web error : " + message + " %!s(<nil>) %!s(<nil>)\n" + kAsk +
                            "download : ./i0_dwn.webp\n" + kAsk + kExit);

  // No page at all: no entries, so the first answer ends the command.
  fs::remove(root_->path() / site_ / "list.html");
  EXPECT_EQ(Run("0\n"), Banner() + "web error : 200 fail 200 fail 200 fail\n" + kAsk + kExit);
}

class Answers : public DownloadCommand {
 protected:
  void SetUp() override {
    DownloadCommand::SetUp();
    std::string entries;
    for (int i = 0; i < 3; ++i) {
      std::string name = "e" + std::to_string(i);
      entries +=
          std::to_string(i) + ".name = \"" + name + "\"\n" + std::to_string(i) + ".num = 1\n";
      Segment(name + ".0", name + " body");
    }
    Page({{"extension", entries}, {"common", "-"}, {"independent", "-"}});
  }
  const std::string listing_ =
      " 0              e0  ext@0.0000   \n"
      " 1              e1  ext@0.0000   \n"
      " 2              e2  ext@0.0000   \n";
};

TEST_F(Answers, SeveralPipedAtOnceEachPickAnEntry) {
  std::string picks[] = {"e0", "e1", "e2", "e2", "e1"};
  std::string expected = Banner() + listing_;
  for (const std::string& name : picks) expected += kAsk + "download : ./" + name + "_dwn.webp\n";
  // The last answer has no line end; then the input ends, and so does the prompt.
  EXPECT_EQ(Run("-0\n+1\n 2\n2\n\t1 "), expected + kAsk + kExit);
  EXPECT_EQ(Downloaded("e1"), "e1 body");
  EXPECT_EQ(Requests("e0.0"), 1);
  EXPECT_EQ(errors_, "");
}

// An answer that is no number downloads nothing: one line says why, and the
// prompt asks again.
TEST_F(Answers, NoNumberAsksAgain) {
  for (std::string answer : {"", "abc", "1.5", "1 2", "all", "0x1", "1e3", "+", " "}) {
    SCOPED_TRACE(answer);
    EXPECT_EQ(Run(answer + "\n1\n-1\n"),
              Banner() + listing_ + kAsk + kAsk + "download : ./e1_dwn.webp\n" + kAsk + kExit);
    EXPECT_EQ(errors_, "dev: \"" + answer +
                           "\" is no number; answer a number from the list, or -1 to end\n");
    EXPECT_EQ(status_, 0);
  }
  EXPECT_FALSE(Exists("e0"));
  // The end of the input after such an answer still ends the command.
  EXPECT_EQ(Run("abc"), Banner() + listing_ + kAsk + kAsk + kExit);
}

TEST_F(Answers, NegativeOrPastTheEndEndsTheCommand) {
  for (std::string answer :
       {"3", "-1", "-5", "99999999999999999999", "-99999999999999999999", "9223372036854775807"}) {
    EXPECT_EQ(Run(answer + "\n0\n"), Banner() + listing_ + kAsk + kExit) << answer;
  }
  EXPECT_EQ(Run(""), Banner() + listing_ + kAsk + kExit);
  EXPECT_EQ(Written(), std::vector<std::string>({"program", ProgramName()}));
}

class Segments : public DownloadCommand {
 protected:
  // One extension entry `name` with `num` segments.
  void Entry(const std::string& name, int num, const std::string& page) {
    Page({{"extension", "0.name = \"" + name + "\"\n0.num = " + std::to_string(num) + "\n"},
          {"common", "-"},
          {"independent", "-"}},
         page);
  }
  static std::string Body(int i) {
    return i == 1 ? std::string(3 << 20, 'b') : "segment " + std::to_string(i) + "\n";
  }
};

TEST_F(Segments, JoinInOrder) {
  Entry("pkg", 4, site_ + "/list.html");
  std::string joined;
  for (int i = 0; i < 4; ++i) {
    Segment("pkg." + std::to_string(i), Body(i));
    joined += Body(i);
  }
  EXPECT_EQ(Run("0\n-1\n"), Banner() + " 0             pkg  ext@0.0000   \n" + kAsk +
                                "download : ./pkg_dwn.webp\n" + kAsk + kExit);
  EXPECT_EQ(Downloaded("pkg"), joined);
}

// DEV_TRANSFERS outside 1 to 32 is told about with the number used instead;
// the download goes on.
TEST_F(Segments, TransfersOutsideTheirRangeAreTold) {
  Entry("pkg", 2, site_ + "/list.html");
  for (int i = 0; i < 2; ++i) Segment("pkg." + std::to_string(i), Body(i));
  struct Case {
    const char* value;
    std::string note;  // on standard error, or "" for none
  } cases[] = {
      {"1", ""},
      {"32", ""},
      {"33", "dev: DEV_TRANSFERS=33 is no number from 1 to 32; 32 it is\n"},
      {"0", "dev: DEV_TRANSFERS=0 is no number from 1 to 32; 8 it is\n"},
      {"many", "dev: DEV_TRANSFERS=many is no number from 1 to 32; 8 it is\n"},
  };
  for (const Case& c : cases) {
    testutil::SetEnv("DEV_TRANSFERS", c.value);
    testutil::ProgramRun run = testutil::RunProgram(
        {(Folder() / "dev").string(), "download", Base()}, "0\n", elsewhere_.path());
    testutil::UnsetEnv("DEV_TRANSFERS");
    EXPECT_EQ(run.status, 0) << c.value;
    EXPECT_NE(run.output.find("download : ./pkg_dwn.webp\n"), std::string::npos) << c.value;
    EXPECT_EQ(run.errors.find("DEV_TRANSFERS") != std::string::npos, !c.note.empty()) << c.value;
    if (!c.note.empty()) {
      EXPECT_NE(run.errors.find(c.note), std::string::npos) << run.errors;
    }
  }
}

TEST_F(Segments, AMissingOneStopsTheDownloadAndKeepsAnOlderFile) {
  Entry("mid", 5, site_ + "/list.html");
  for (int i : {0, 1, 3, 4}) Segment("mid." + std::to_string(i), Body(i));
  testutil::WriteFile(Folder() / "mid_dwn.webp", "an older download");

  EXPECT_EQ(Run("0\n"), Banner() + " 0             mid  ext@0.0000   \n" + kAsk +
                            "connection fail\n" + kAsk + kExit);
  EXPECT_EQ(status_, 1);
  // Segments after the missing one may have been asked for meanwhile: several
  // go at once.
  EXPECT_EQ(Requests("mid.2"), 1);
  EXPECT_EQ(Downloaded("mid"), "an older download");
}

TEST_F(Segments, ABaseWithoutItsSlashGetsOneOnlyForSegments) {
  // The catalogue is at base + "list.html": beside the site folder, not in it.
  Entry("pkg", 2, site_ + "list.html");
  for (int i = 0; i < 2; ++i) Segment("pkg." + std::to_string(i), Body(i));
  EXPECT_EQ(Run("0\n", server_->Url() + site_), Banner() + " 0             pkg  ext@0.0000   \n" +
                                                    kAsk + "download : ./pkg_dwn.webp\n" + kAsk +
                                                    kExit);
  EXPECT_EQ(Downloaded("pkg"), Body(0) + Body(1));
}

// A download cut off in segment 1, continued through a server whose range
// answers are not the rest of the same file: the segment comes whole again,
// and the file is the one the server has now.
TEST_F(Segments, ARangeThatIsNotTheRestIsFetchedWhole) {
  struct Case {
    const char* switches;
    bool changed;  // segment 1 is rewritten between the two downloads
  } cases[] = {
      {"shortrange/", false},
      {"shortbody/", false},
      {"ignoreifrange/", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.switches);
    Entry("pkg", 2, site_ + "/list.html");
    fs::path one = root_->path() / site_ / "pkg.1";
    Segment("pkg.0", Body(0));
    Segment("pkg.1", Body(1));
    fs::last_write_time(one, fs::file_time_type::clock::now() - std::chrono::hours(2));
    qcom::Fetch({server_->Url() + "_once/cut?/" + site_ + "/pkg.1"}, [](std::string_view) {
      return true;
    });
    const std::string head = Banner() + " 0             pkg  ext@0.0000   \n" + kAsk;
    EXPECT_EQ(Run("0\n"), head + "writing fail\n" + kAsk + kExit);
    ASSERT_TRUE(fs::exists(Folder() / "pkg_dwn.webp.part.state"));

    std::string now = Body(1);
    if (c.changed) {
      now.assign(now.size(), 'c');
      Segment("pkg.1", now);
      fs::last_write_time(one, fs::file_time_type::clock::now() - std::chrono::hours(1));
    }
    std::string base = server_->Url() + c.switches + site_ + "/";
    EXPECT_EQ(Run("0\n", base), head + "download : ./pkg_dwn.webp\n" + kAsk + kExit);
    EXPECT_TRUE(Downloaded("pkg") == Body(0) + now);
    EXPECT_FALSE(fs::exists(Folder() / "pkg_dwn.webp.part.state"));
    fs::remove(Folder() / "pkg_dwn.webp");
  }
}

// A person at a terminal sees a status line on standard error; pipes and
// files get exactly what they got before it existed.
TEST_F(Segments, AStatusLineShowsOnATerminalOnly) {
  Entry("pkg", 2, site_ + "/list.html");
  for (int i = 0; i < 2; ++i) Segment("pkg." + std::to_string(i), Body(i));
  const std::string expected = Banner() + " 0             pkg  ext@0.0000   \n" + kAsk +
                               "download : ./pkg_dwn.webp\n" + kAsk + kExit;
  std::vector<std::string> argv = {(Folder() / "dev").string(), "download", Base()};
  testutil::ProgramRun piped = testutil::RunProgram(argv, "0\n-1\n", elsewhere_.path());
  EXPECT_EQ(piped.output, expected);
  EXPECT_EQ(piped.errors, "");

  if (testutil::kWindows) GTEST_SKIP() << "no pseudo-terminal to run a program on";
  testutil::RunOptions terminal;
  terminal.errors_terminal = true;
  testutil::ProgramRun shown = testutil::RunProgram(argv, "0\n-1\n", elsewhere_.path(), terminal);
  EXPECT_EQ(shown.output, expected);
  // Drawn at once, redrawn in place, and cleared: spaces over the last
  // line and the cursor back at its start, on no new line.
  EXPECT_TRUE(shown.errors.starts_with("\rpkg  0 B  0/2 segments")) << shown.errors;
  EXPECT_TRUE(shown.errors.ends_with(" \r")) << shown.errors;
  EXPECT_EQ(shown.errors.find('\n'), std::string::npos);
  EXPECT_EQ(Downloaded("pkg"), Body(0) + Body(1));
}

// Entries that give the package file's size and SHA-256: the joined file
// is announced only when it is that file, and one already there is kept.
class Vouched : public Segments {
 protected:
  // The entry `name` over `segments`, vouching for `vouched` (the segments
  // joined unless given), through the page at `page` under the site.
  void Publish(const std::string& name, const std::vector<std::string>& segments,
               const std::optional<std::string>& vouched = std::nullopt,
               const std::string& page = "list.html") const {
    std::string joined;
    for (size_t i = 0; i < segments.size(); ++i) {
      // A file replaced by a rename, as a careful publisher does: an answer
      // under way keeps sending the old one.
      fs::path file = root_->path() / site_ / (name + "." + std::to_string(i));
      testutil::WriteFile(file.string() + ".new", segments[i]);
      fs::rename(file.string() + ".new", file);
      joined += segments[i];
    }
    std::string file = vouched.value_or(joined);
    Page({{"extension", "0.name = \"" + name + "\"\n0.num = " + std::to_string(segments.size()) +
                            "\n0.size = " + std::to_string(file.size()) + "\n0.sha256 = \"" +
                            Sha256(file) + "\"\n"},
          {"common", "-"},
          {"independent", "-"}},
         site_ + "/" + page);
  }
  static std::string Sha256(const std::string& data) {
    qsign::Sha256 hasher;
    hasher.Update(data);
    return hasher.HexFinal();
  }
  // The server's log of requests for `target` (below the server's root).
  std::string Log(const std::string& target) const {
    std::string body;
    qcom::Fetch({server_->Url() + "_log?/" + target}, [&](std::string_view piece) {
      body += piece;
      return true;
    });
    return body;
  }
  // What is left beside the program: the files of a download.
  bool KeptPart(const std::string& name) const {
    return fs::exists(Folder() / (name + "_dwn.webp.part")) ||
           fs::exists(Folder() / (name + "_dwn.webp.part.state"));
  }

  const std::string head_ = Banner() + " 0             pkg  ext@0.0000   \n" + kAsk;
};

// The publisher replaces the package while dev fetches it one segment after
// another, on a server whose ETags come from the bytes alone and with the
// same first segment in both versions: the validators all agree, but the
// joined file is neither version. It is refused, the earlier file stays,
// nothing is kept, and the next download gets the new version whole.
TEST_F(Vouched, ARepublishDuringTheDownloadIsNeverAnnounced) {
  const std::string first = "the same first segment\n";
  const std::vector<std::string> v1 = {first, std::string(2 << 20, '1'), "one\n", "one\n"};
  const std::vector<std::string> v2 = {first, std::string(2 << 20, '2'), "two\n", "two\n"};
  Publish("pkg", v1);
  testutil::WriteFile(Folder() / "pkg_dwn.webp", "an earlier download");
  // Segment 1 comes slowly; the republish starts once it was asked for.
  const std::string base = "contentetag/segment/1/slow/" + site_ + "/";
  std::thread publisher([&] {
    for (int waited = 0; waited < 600 && Log(base + "pkg.1").empty(); ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Publish("pkg", v2);
  });
  testutil::SetEnv("DEV_TRANSFERS", "1");
  testutil::ProgramRun run = testutil::RunProgram(
      {(Folder() / "dev").string(), "download", server_->Url() + base}, "0\n", elsewhere_.path());
  testutil::UnsetEnv("DEV_TRANSFERS");
  publisher.join();
  EXPECT_EQ(run.output, head_ + "download fail\n" + kAsk + kExit);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.errors.find("dev: pkg: the file joined from its segments differs from what the "
                            "catalogue vouches for (SHA-256 "),
            std::string::npos)
      << run.errors;
  EXPECT_NE(run.errors.find("the site changed during the download, or a segment is damaged; run "
                            "the download again"),
            std::string::npos)
      << run.errors;
  EXPECT_EQ(Log(base + "pkg.0"), "GET -\nHEAD -\n") << "the validators agreed";
  EXPECT_TRUE(Downloaded("pkg") == "an earlier download");
  EXPECT_FALSE(KeptPart("pkg"));

  EXPECT_EQ(Run("0\n", server_->Url() + base),
            head_ + "download : ./pkg_dwn.webp\n" + kAsk + kExit);
  EXPECT_TRUE(Downloaded("pkg") == v2[0] + v2[1] + v2[2] + v2[3]);
}

// Segments that do not join to the file the entry vouches for: the answer
// is refused as soon as it runs past the size, so that nothing is written
// beyond it (a file-size limit of exactly that size shows it), and whatever
// arrived goes.
TEST_F(Vouched, SegmentsThatAreNotTheVouchedFileAreRefused) {
  const std::string a(4096, 'a'), b(4096, 'b'), big(3 << 20, 'b');
  std::string damaged = b;
  damaged[100] = 'x';
  struct Case {
    const char* what;
    std::vector<std::string> segments;
    std::string cause;
  } cases[] = {
      {"the last segment a byte longer", {a, b + "!"}, "runs past the 8192 bytes"},
      {"a first segment far longer than the file", {big, b}, "runs past the 8192 bytes"},
      {"a segment more than the file holds", {a, b, b}, "runs past the 8192 bytes"},
      {"a segment short", {a, b.substr(1)}, "(8191 bytes where it vouches for 8192)"},
      {"a segment damaged", {a, damaged}, "(SHA-256 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Publish("pkg", c.segments, a + b);
    testutil::WriteFile(Folder() / "pkg_dwn.webp", "an earlier download");
    testutil::RunOptions limit;
    // A write past the size would fail as "writing fail".
    if (!testutil::kWindows) limit.file_size_limit = a.size() + b.size();
    testutil::ProgramRun run = testutil::RunProgram(
        {(Folder() / "dev").string(), "download", Base()}, "0\n", elsewhere_.path(), limit);
    EXPECT_EQ(run.output, head_ + "download fail\n" + kAsk + kExit);
    EXPECT_NE(run.errors.find(c.cause), std::string::npos) << run.errors;
    EXPECT_TRUE(Downloaded("pkg") == "an earlier download");
    EXPECT_FALSE(KeptPart("pkg"));
    for (size_t i = 0; i < 3; ++i) fs::remove(root_->path() / site_ / ("pkg." + std::to_string(i)));
  }
}

// A file already there that is the one vouched for is announced without a
// request for any segment; one that differs in any way is fetched again.
TEST_F(Vouched, AnUnchangedFileIsNotFetchedAgain) {
  const std::vector<std::string> segments = {"first\n", std::string(1 << 20, 's')};
  const std::string joined = segments[0] + segments[1];
  Publish("pkg", segments);
  const std::string done = head_ + "download : ./pkg_dwn.webp\n" + kAsk + kExit;
  ASSERT_EQ(Run("0\n"), done);
  const std::string fetched = Log(site_ + "/pkg.0") + Log(site_ + "/pkg.1");
  EXPECT_EQ(fetched, "GET -\nHEAD -\nGET -\n");

  testutil::ProgramRun again = testutil::RunProgram(
      {(Folder() / "dev").string(), "download", Base()}, "0\n", elsewhere_.path());
  EXPECT_EQ(again.output, done);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.errors,
            "dev: ./pkg_dwn.webp was already there and unchanged: it is the file the catalogue "
            "vouches for, so no segment was fetched\n");
  EXPECT_EQ(Log(site_ + "/pkg.0") + Log(site_ + "/pkg.1"), fetched);

  std::string same_size = joined;
  same_size.back() = 'x';
  for (const std::string& other : {same_size, joined.substr(1), joined + "x"}) {
    testutil::WriteFile(Folder() / "pkg_dwn.webp", other);
    EXPECT_EQ(Run("0\n"), done);
    EXPECT_TRUE(Downloaded("pkg") == joined);
  }
  EXPECT_EQ(Requests("pkg.1"), 4);
}

// The status line gives the vouched size as the total from its first
// drawing on, before any segment answered.
TEST_F(Vouched, TheStatusLineShowsTheTotalFromTheStart) {
  if (testutil::kWindows) GTEST_SKIP() << "no pseudo-terminal to run a program on";
  Publish("pkg", {"first\n", std::string(3 << 20, 's')});
  testutil::RunOptions terminal;
  terminal.errors_terminal = true;
  testutil::ProgramRun shown = testutil::RunProgram(
      {(Folder() / "dev").string(), "download", Base()}, "0\n", elsewhere_.path(), terminal);
  EXPECT_EQ(shown.output, head_ + "download : ./pkg_dwn.webp\n" + kAsk + kExit);
  EXPECT_TRUE(shown.errors.starts_with("\rpkg  0 B of 3.0 MiB  0/2 segments")) << shown.errors;
}

// Pages of up to 4 MiB built to cost the reader time or memory: those whose
// document fits list, the others fail as a page that cannot be read.
TEST_F(DownloadCommand, HostilePagesListOrFailAsUnreadable) {
  const std::string listing = " 0            tool  ext@0.0000   \n";
  const std::string unreadable = "web error : parse fail parse fail parse fail\n";
  struct Case {
    const char* what;
    std::string piece;  // repeated up to 4 MiB
    bool in_paragraph;  // in the extension paragraph, else in front of it
    bool lists;
  } cases[] = {
      {"comments in the body", "<!-- c -->", false, true},
      {"comments in the paragraph", "<!-- c -->", true, true},
      {"unclosed paragraphs", "<p>", true, false},
      {"line breaks", "<br>", true, false},
      {"flat formatting", "<b>x</b>", true, false},
      {"misnested formatting", "<b><i></b></i>", true, false},
      {"nested svg", "<svg>", true, true},
      {"formatting opened again", "<p><b a=1></p>x", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string filler;
    while (filler.size() < (4 << 20) - 256) filler += c.piece;
    std::string page = "<!DOCTYPE html><body>" + (c.in_paragraph ? "" : filler) +
                       "<p id=extension>0.name = \"tool\"\n0.num = 1\n" +
                       (c.in_paragraph ? filler : "") +
                       "</p><p id=common>-</p><p id=independent>-</p>";
    ASSERT_LE(page.size(), size_t{4} << 20);
    testutil::WriteFile(root_->path() / site_ / "list.html", page);
    EXPECT_EQ(Run(""), Banner() + (c.lists ? listing : unreadable) + kAsk + kExit);
  }
}

TEST_F(DownloadCommand, NamesThatAreNoPlainFileNamesAreRefused) {
  // Names Windows cannot hold, or that may be a short name of dev's own
  // files, are no file names either.
  const std::vector<std::string> names = {"a/b",     "..",  ".",   "c:d",         "a\\\\b",
                                          "../up",   "con", "a?b", "KNOWN_~1.QDB", "nul.txt",
                                          "a\tb"};
  std::string entries;
  std::string listing;
  std::string expected;
  std::string answers;
  for (size_t i = 0; i < names.size(); ++i) {
    std::string n = std::to_string(i);
    entries += n + ".name = \"" + names[i] + "\"\n" + n + ".num = 1\n";
    expected += kAsk + "file creation fail\n";
    answers += n + "\n";
  }
  Page({{"extension", entries}, {"common", "-"}, {"independent", "-"}});
  fs::create_directories(root_->path() / site_ / "a");
  Segment("a/b.0", "served if asked for");

  std::string output = Run(answers);
  EXPECT_TRUE(output.ends_with(expected + kAsk + kExit)) << output;
  EXPECT_EQ(Written(), std::vector<std::string>({"program", ProgramName()}));
  EXPECT_EQ(Requests("a/b.0"), 0);
}

// Names of the program's own files, under any name of their folder, are no
// package names: nothing is asked for or written for them. (A page's bytes
// that are no UTF-8 arrive as U+FFFD, so its names always are UTF-8.)
TEST_F(DownloadCommand, OwnFileNamesAreRefused) {
  const std::vector<std::string> names = {"known_keys.qdb",
                                          "KNOWN_KEYS.QDB.",
                                          "known_keys.qdb.tmp",
                                          "temp675",
                                          "Temp675 ",
                                          "temp675.lock",
                                          "dev",
                                          "DEV.EXE",
                                          "x_dwn.webp",
                                          "x_DWN.webp.part"};
  std::string entries;
  std::string expected;
  std::string answers;
  for (size_t i = 0; i < names.size(); ++i) {
    std::string n = std::to_string(i);
    entries += n + ".name = \"" + names[i] + "\"\n" + n + ".num = 1\n";
    expected += kAsk + "file creation fail\n";
    answers += n + "\n";
  }
  Page({{"extension", entries}, {"common", "-"}, {"independent", "-"}});
  std::string output = Run(answers);
  EXPECT_TRUE(output.ends_with(expected + kAsk + kExit)) << output;
  EXPECT_EQ(Written(), std::vector<std::string>({"program", ProgramName()}));
}

// The size and SHA-256 a publisher gives change nothing in the listing; an
// entry whose size or digest cannot be used is listed but never fetched.
TEST_F(DownloadCommand, SizesAndDigestsAreNotListedAndUnusableOnesRefuseTheDownload) {
  const std::string digest(64, 'a');
  const std::string listed =
      "0.name = \"plain\"\n0.version = 1.5\n0.release = \"r\"\n0.text = \"t\"\n0.num = 1\n"
      "1.name = \"short\"\n1.version = 2.0\n1.num = 1\n"
      "2.name = \"negative\"\n2.num = 1\n"
      "3.name = \"text\"\n3.num = 1\n";
  const std::string vouched = listed + "0.size = 4\n0.sha256 = \"" + digest + "\"\n" +
                              "1.sha256 = \"" + digest.substr(1) + "\"\n" +
                              "2.size = -4\n3.size = \"4\"\n";
  Page({{"extension", listed}, {"common", "-"}, {"independent", "-"}});
  std::string before = Run("-1\n");
  Page({{"extension", vouched}, {"common", "-"}, {"independent", "-"}});
  EXPECT_EQ(Run("-1\n"), before);

  for (const char* name : {"short", "negative", "text"}) Segment(std::string(name) + ".0", "body");
  testutil::WriteFile(Folder() / "short_dwn.webp", "an older download");
  testutil::ProgramRun run = testutil::RunProgram({(Folder() / "dev").string(), "download", Base()},
                                                  "1\n2\n3\n-1\n", elsewhere_.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.output.ends_with(kAsk + "download fail\n" + kAsk + "download fail\n" + kAsk +
                                   "download fail\n" + kAsk + kExit))
      << run.output;
  for (const char* cause :
       {"dev: cannot download short: its catalogue entry is damaged (its sha256 \"",
        "(its size -4 is negative)", "(its size is of kind str, not int)"}) {
    EXPECT_NE(run.errors.find(cause), std::string::npos) << run.errors;
  }
  for (const char* name : {"short", "negative", "text"}) {
    EXPECT_EQ(Requests(std::string(name) + ".0"), 0) << name;
  }
  EXPECT_EQ(Downloaded("short"), "an older download");
  EXPECT_FALSE(Exists("negative"));
}

TEST_F(DownloadCommand, TextsArePrintedAsTheyAreRead) {
  // Formatting marks stay as they are; bytes that are no UTF-8 on the page
  // arrive as U+FFFD, as a browser reads the page. Line feeds and carriage
  // returns are written out, so that each entry keeps its one line.
  Page({{"extension",
         "0.name = \"%s\"\n0.version = -0.00004\n0.release = \"100%&#13;\"\n"
         "0.text = \"two#nlines %n \xff\"\n"},
        {"common", "-"},
        {"independent", "-"}});
  EXPECT_EQ(Run(""), Banner() +
                         " 0              %s  ext@-0.0000 100%\\x0d  two\\x0alines %n "
                         "\xef\xbf\xbd\n" +
                         kAsk + kExit);
}

TEST_F(DownloadCommand, ControlCharactersShowEscapedOnATerminalOnly) {
  // A window title, a screen clear, a backspace and C1 controls, written as
  // character references and raw: a browser keeps both. A line feed is
  // written out alike on both.
  Page({{"extension",
         "0.name = \"a&#x1b;]0;owned&#7;\"\n0.release = \"&#x1b;[2J\"\n"
         "0.text = \"y&#8;z&#x81;!\ttab \x1b[1m\xc2\x9b\x7f#nend\"\n"},
        {"common", "-"},
        {"independent", "-"}});
  const std::string raw =
      " 0     a\x1b]0;owned\x07  ext@0.0000 \x1b[2J  y\x08z\xc2\x81!\ttab \x1b[1m\xc2\x9b\x7f"
      "\\x0aend\n";
  const std::string shown =
      " 0     a\\x1b]0;owned\\x07  ext@0.0000 \\x1b[2J  y\\x08z\\u0081!\ttab "
      "\\x1b[1m\\u009b\\x7f\\x0aend\n";
  EXPECT_EQ(Run(""), Banner() + raw + kAsk + kExit);

  if (testutil::kWindows) GTEST_SKIP() << "no pseudo-terminal to run a program on";
  testutil::RunOptions terminal;
  terminal.terminal = true;
  testutil::ProgramRun run = testutil::RunProgram({(Folder() / "dev").string(), "download", Base()},
                                                  "", elsewhere_.path(), terminal);
  EXPECT_EQ(run.output, Banner() + shown + kAsk + kExit);
}

}  // namespace
}  // namespace dev
