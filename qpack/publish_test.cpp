// Publishing rolls forward: a publish killed at any step leaves a site that
// `qpack check` reads right (every torn entry found, no whole one taken for
// torn), and the next publish makes it whole. Kills come from the library's
// step hook, from the real program killed after a chosen rename, and from a
// seeded simulation of publishes killed at random steps.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "gtest/gtest.h"
#include "qio/qio.h"
#include "qpack/journal.h"
#include "qpack/qpack.h"
#include "qpkg/qpkg.h"
#include "qsign/qsign.h"
#include "testutil/testserver.h"
#include "testutil/testutil.h"

namespace qpack {
namespace {

namespace fs = std::filesystem;

// What the step hook throws to stop a publish where a kill would.
struct Killed {};

std::string RandomBytes(size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(count, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

std::string Sha256Of(const std::string& data) {
  qsign::Sha256 hasher;
  hasher.Update(data);
  return hasher.HexFinal();
}

// A scratch folder with a site in it, and unsigned packages made in-process.
class Site : public testing::Test {
 protected:
  static void SetUpTestSuite() { testutil::ClearProxies(); }
  void SetUp() override { fs::create_directory(SitePath()); }

  fs::path Path(const std::string& name) const { return work_.path() / name; }
  fs::path SitePath() const { return Path("site"); }
  std::string SiteText() const { return SitePath().string(); }

  // Makes the package file `file` of `name` and `version` with a payload of
  // `size` random bytes, and remembers what it holds.
  std::string Package(const std::string& file, const std::string& name, const std::string& version,
                      size_t size) {
    fs::path source = Path("source-" + file);
    fs::create_directories(source / name);
    testutil::WriteFile(source / name / "data.bin", RandomBytes(size, static_cast<unsigned>(size)));
    std::string archive = Path(file + ".qzip").string();
    EXPECT_TRUE(ZipFolder((source / name).string(), archive).ok());
    std::string info =
        "name = \"" + name + "\"\nversion = " + version + "\nrelease = \"r\"\ntext = \"t\"\n";
    std::string path = Path(file).string();
    qio::Error err = qpkg::Pack(path, info, {{0, archive}}, "", "");
    EXPECT_TRUE(err.ok()) << err.message();
    published_[{name, std::stod(version)}] = testutil::ReadFile(path);
    return path;
  }

  Catalogue Listed() const {
    qio::Result<Catalogue> catalogue =
        ReadSitePage(testutil::ReadFile(SitePath() / std::string(kPage)));
    EXPECT_TRUE(catalogue.ok()) << catalogue.err.message();
    return catalogue.value;
  }

  // The package file that `entry`'s segments give, or nothing when one is
  // missing.
  std::optional<std::string> Joined(const Entry& entry) const {
    std::string joined;
    for (int64_t i = 0; i < entry.num; ++i) {
      fs::path segment = SitePath() / SegmentName(entry.name, i);
      if (!fs::exists(segment)) return std::nullopt;
      joined += testutil::ReadFile(segment);
    }
    return joined;
  }

  // The entries whose segments are not the package they list, by name: what
  // a download of each would get, against what was published.
  std::set<std::string> ReallyTorn() const {
    std::set<std::string> torn;
    for (const std::vector<Entry>& entries : Listed()) {
      for (const Entry& entry : entries) {
        auto it = published_.find({entry.name, entry.version});
        std::optional<std::string> joined = Joined(entry);
        if (it == published_.end() || !joined || *joined != it->second) torn.insert(entry.name);
      }
    }
    return torn;
  }

  std::set<std::string> CheckedTorn() const {
    qio::Result<SiteCheck> check = CheckSite(SiteText());
    EXPECT_TRUE(check.ok()) << check.err.message();
    return std::set<std::string>(check.value.torn.begin(), check.value.torn.end());
  }

  // Files a publisher would leave behind: its journal and temporary files.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> left;
    for (const fs::directory_entry& file : fs::directory_iterator(SitePath())) {
      std::string name = file.path().filename().string();
      if (name == kJournal || name.find(".tmp") != std::string::npos) left.push_back(name);
    }
    return left;
  }

  // What a killed publisher left under temporary names goes, as by a
  // person cleaning up.
  void LoseTemporaryFiles() const {
    for (const fs::directory_entry& file : fs::directory_iterator(SitePath())) {
      if (file.path().filename().string().find(".tmp-") != std::string::npos) fs::remove(file);
    }
  }

  // Publishes through the library, stopped as by a kill after step `kill_at`
  // (counted from 0) when the publish gets that far. Whether it was.
  bool PublishKilled(const std::string& package, size_t category, int64_t segment_size, int kill_at,
                     std::vector<std::string>* steps = nullptr) {
    int step = 0;
    try {
      qio::Result<Published> published =
          Publish(SiteText(), package, category, segment_size, [&](const std::string& what) {
            if (steps != nullptr) steps->push_back(what);
            if (step++ == kill_at) throw Killed();
          });
      EXPECT_TRUE(published.ok()) << published.err.message();
      return false;
    } catch (const Killed&) {
      return true;
    }
  }

  testutil::ProgramRun Qpack(std::vector<std::string> args) const {
    args.insert(args.begin(), QPACK_PROGRAM);
    return testutil::RunProgram(args, "", work_.path());
  }

  // Publishes flush every file they write, which memory makes quick.
  testutil::TempDir work_{testutil::MemoryFolder()};
  std::map<std::pair<std::string, double>, std::string> published_;
};

TEST_F(Site, TheCatalogueGivesEachPackagesSizeAndDigest) {
  std::string hello = Package("hello.webp", "hello", "1.0", 3000);
  ASSERT_EQ(
      Qpack({"publish", "site", "hello.webp", "--category", "common", "--segment-size", "1000"})
          .status,
      0);
  std::string bytes = testutil::ReadFile(hello);
  Entry entry = Listed()[1].at(0);
  EXPECT_EQ(entry.size, static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(entry.sha256, Sha256Of(bytes));
  EXPECT_EQ(entry.flaw, "");
  EXPECT_EQ(entry.num, static_cast<int64_t>((bytes.size() + 999) / 1000));
  // The page holds them under their keys, as a reader of the bare text finds them.
  std::string page = testutil::ReadFile(SitePath() / "list.html");
  EXPECT_NE(page.find("0.size = " + std::to_string(bytes.size()) + "\n"), std::string::npos);
  EXPECT_NE(page.find("0.sha256 = &quot;" + Sha256Of(bytes) + "&quot;\n"), std::string::npos);

  testutil::ProgramRun check = Qpack({"check", "site"});
  EXPECT_EQ(check.status, 0) << check.errors;
  EXPECT_EQ(check.output,
            "common hello 1.0000: whole, " + std::to_string(bytes.size()) + " bytes\n");
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// Each staged segment is closed once written: a package in more segments
// than the process may have open files still publishes.
TEST_F(Site, ManySegmentsNeedFewOpenFiles) {
  if (testutil::kWindows) GTEST_SKIP() << "Windows has no limit of open files to lower";
  std::string package = Package("many.webp", "many", "1.0", 3000);
  int64_t size = static_cast<int64_t>(testutil::ReadFile(package).size());
  qio::Result<Published> published;
  {
    testutil::OpenFileLimit limit(64);
    published = Publish(SiteText(), package, 1, 8);
  }
  ASSERT_TRUE(published.ok()) << published.err.message();
  EXPECT_EQ(Listed()[1].at(0).num, (size + 7) / 8);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// Entries published before the size and digest were written, or by other
// tools, stay as they are; dev lists a page with the keys exactly as without.
TEST_F(Site, EntriesWithoutSizeAndDigestKeepWorking) {
  Package("hello.webp", "hello", "1.0", 3000);
  testutil::WriteFile(SitePath() / "old.0", "old package");
  testutil::WriteFile(SitePath() / "list.html",
                      "<p id=\"extension\">0.name = \"old\"\n0.version = 0.5\n0.release = \"r0\"\n"
                      "0.text = \"from before\"\n0.num = 1\n</p>");
  ASSERT_EQ(Qpack({"publish", "site", "hello.webp", "--category", "common"}).status, 0);
  Catalogue listed = Listed();
  ASSERT_EQ(listed[0].size(), 1u);
  EXPECT_EQ(listed[0][0], (Entry{"old", 0.5, "r0", "from before", 1}));
  EXPECT_EQ(listed[1].at(0).name, "hello");

  testutil::ProgramRun check = Qpack({"check", "site"});
  EXPECT_EQ(check.status, 0);
  EXPECT_NE(check.output.find("extension old 0.5000: not checked: the catalogue gives no size and "
                              "SHA-256\n"),
            std::string::npos)
      << check.output;

  // The same catalogue written without the two keys, as qpack did before.
  testutil::TestServer server(SiteText());
  testutil::ProgramFolder dev(DEV_PROGRAM);
  std::string with_keys = dev.Run({"download", server.Url()}, work_.path(), "-1\n").output;
  listed[1][0].size = -1;
  listed[1][0].sha256.clear();
  qio::Result<std::string> without = CatalogueHtml(listed);
  ASSERT_TRUE(without.ok());
  testutil::WriteFile(SitePath() / "list.html", without.value);
  EXPECT_EQ(dev.Run({"download", server.Url()}, work_.path(), "-1\n").output, with_keys);
  EXPECT_NE(with_keys.find(" 1           hello  com@1.0000 r  t\n"), std::string::npos)
      << with_keys;
}

// New segments under the old page, as a killed publisher of another tool
// leaves them: check finds the entry torn, and publishing the package again
// makes the site whole for dev.
TEST_F(Site, ATornSiteIsFoundAndTheNextPublishOfItsPackageMendsIt) {
  Package("hello1.webp", "hello", "1.0", 2000);
  std::string hello2 = testutil::ReadFile(Package("hello2.webp", "hello", "2.0", 5000));
  ASSERT_EQ(
      Qpack({"publish", "site", "hello1.webp", "--category", "common", "--segment-size", "1000"})
          .status,
      0);
  for (size_t at = 0; at < hello2.size(); at += 1000) {
    testutil::WriteFile(SitePath() / SegmentName("hello", at / 1000), hello2.substr(at, 1000));
  }
  testutil::ProgramRun check = Qpack({"check", "site"});
  EXPECT_EQ(check.status, 1);
  EXPECT_TRUE(check.output.starts_with("common hello 1.0000: torn: ")) << check.output;
  testutil::TestServer server(SiteText());
  testutil::ProgramFolder dev(DEV_PROGRAM);
  testutil::WriteFile(dev.path() / "hello_dwn.webp", "an earlier download");
  testutil::ProgramRun torn = dev.Run({"download", server.Url(), "hello"}, work_.path(), "");
  EXPECT_TRUE(torn.output.ends_with("download fail\n" + std::string("press ENTER to exit... ")))
      << torn.output;
  EXPECT_EQ(testutil::ReadFile(dev.path() / "hello_dwn.webp"), "an earlier download");

  ASSERT_EQ(
      Qpack({"publish", "site", "hello2.webp", "--category", "common", "--segment-size", "1000"})
          .status,
      0);
  check = Qpack({"check", "site"});
  EXPECT_EQ(check.status, 0) << check.output;
  testutil::ProgramRun download = dev.Run({"download", server.Url()}, work_.path(), "0\n-1\n");
  EXPECT_NE(download.output.find("download : ./hello_dwn.webp\n"), std::string::npos)
      << download.output;
  EXPECT_EQ(testutil::ReadFile(dev.path() / "hello_dwn.webp"), hello2);
}

TEST_F(Site, CheckTellsEachEntryWhetherItIsWhole) {
  std::string a = testutil::ReadFile(Package("a.webp", "a", "1.0", 2500));
  ASSERT_TRUE(Publish(SiteText(), Path("a.webp").string(), 0, 1000).ok());
  const int64_t last = Listed()[0].at(0).num - 1;
  const fs::path last_segment = SitePath() / SegmentName("a", last);
  struct Case {
    const char* what;
    std::function<void()> damage;  // to the site of entry a
    std::string line;              // what check says of it
  } cases[] = {
      {"whole", [] {}, "whole, " + std::to_string(a.size()) + " bytes"},
      {"a segment missing", [&] { fs::remove(SitePath() / "a.1"); },
       "torn: segment a.1: open site/a.1: "},
      {"a segment longer",
       [&] {
         testutil::WriteFile(SitePath() / "a.1", testutil::ReadFile(SitePath() / "a.1") + "x");
       },
       "torn: segments 0 to " + std::to_string(last) + " hold more than its size of " +
           std::to_string(a.size()) + " bytes"},
      {"the last segment shorter", [&] { testutil::WriteFile(last_segment, "x"); },
       "torn: its segments joined hold " + std::to_string(last * 1000 + 1) + " bytes, not " +
           std::to_string(a.size())},
      {"a byte changed",
       [&] {
         std::string segment = testutil::ReadFile(SitePath() / "a.0");
         segment[500] ^= 1;
         testutil::WriteFile(SitePath() / "a.0", segment);
       },
       "torn: its segments joined have another SHA-256 than the catalogue's"},
  };
  std::map<std::string, std::string> whole = testutil::Snapshot(SitePath());
  for (const Case& c : cases) {
    for (const auto& [name, data] : whole) testutil::WriteFile(SitePath() / name, data);
    c.damage();
    testutil::ProgramRun check = Qpack({"check", "site"});
    EXPECT_EQ(check.status, c.line.starts_with("whole") ? 0 : 1) << c.what;
    EXPECT_TRUE(check.output.starts_with("extension a 1.0000: " + c.line)) << c.what << "\n"
                                                                           << check.output;
  }

  // Names that are no file names on a site are torn, and nothing is opened.
  testutil::WriteFile(Path("outside.0"), a);
  testutil::WriteFile(SitePath() / "list.html",
                      "<p id=\"common\">0.name = \"../outside\"\n0.num = 1\n0.size = " +
                          std::to_string(a.size()) + "\n0.sha256 = \"" + Sha256Of(a) +
                          "\"\n1.name = \"new#nline\"\n1.num = 1\n1.size = 0\n1.sha256 = \"" +
                          Sha256Of("") + "\"\n</p>");
  testutil::ProgramRun check = Qpack({"check", "site"});
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.output,
            "common \"../outside\" 0.0000: torn: its name cannot name files on a site\n"
            "common \"new\\nline\" 0.0000: torn: its name cannot name files on a site\n");

  EXPECT_EQ(Qpack({"check", "nowhere"}).status, 1);
  EXPECT_EQ(Qpack({"check"}).status, 2);
}

// hello 1.0 in three segments and beta are on the site; hello 2.0, in five,
// is published and killed after each step in turn.
class KilledPublish : public Site {
 protected:
  void SetUp() override {
    Site::SetUp();
    Package("hello1.webp", "hello", "1.0", 2000);
    Package("beta.webp", "beta", "3.0", 1000);
    hello2_ = Package("hello2.webp", "hello", "2.0", 4000);
    segments_ = (static_cast<int64_t>(qio::Size(hello2_)) + 999) / 1000;
    ASSERT_TRUE(Publish(SiteText(), Path("hello1.webp").string(), 1, 1200).ok());
    ASSERT_TRUE(Publish(SiteText(), Path("beta.webp").string(), 0, 1200).ok());
    ASSERT_EQ(Listed()[1].at(0).num, 3);
    before_ = testutil::Snapshot(SitePath());
  }

  void Reset() const {
    fs::remove_all(SitePath());
    fs::create_directory(SitePath());
    for (const auto& [name, data] : before_) testutil::WriteFile(SitePath() / name, data);
  }

  // What dev makes of hello on the site as it is: the version listed,
  // whole, or "download fail" and the earlier file unchanged.
  void ExpectDownloadRight(const std::string& what, bool torn) {
    testutil::WriteFile(dev_.path() / "hello_dwn.webp", "an earlier download");
    testutil::ProgramRun run =
        dev_.Run({"download", server_.Url() + "site/", "hello"}, work_.path(), "");
    std::string line = torn ? "download fail\n" : "download : ./hello_dwn.webp\n";
    EXPECT_NE(run.output.find(line), std::string::npos) << what << "\n" << run.output;
    std::string expected = "an earlier download";
    if (!torn) expected = published_.at({"hello", Listed()[1].at(0).version});
    EXPECT_TRUE(testutil::ReadFile(dev_.path() / "hello_dwn.webp") == expected) << what;
  }

  // Everything after the kill: check finds what is torn, dev never
  // announces a torn entry, and the next publish (of another package)
  // completes the killed one.
  void CheckAndRepair(const std::string& what) {
    std::set<std::string> torn = ReallyTorn();
    ExpectDownloadRight(what, torn.contains("hello"));
    testutil::ProgramRun check = Qpack({"check", "site"});
    EXPECT_EQ(check.status, torn.empty() ? 0 : 1) << what << "\n" << check.output;
    EXPECT_EQ(CheckedTorn(), torn) << what;
    bool journal = fs::exists(SitePath() / std::string(kJournal));
    EXPECT_EQ(check.output.find("unfinished publish of hello") != std::string::npos, journal)
        << what << "\n"
        << check.output;
    torn_states_ += !torn.empty();

    testutil::ProgramRun next = Qpack({"publish", "site", "beta.webp", "--category", "extension"});
    EXPECT_EQ(next.status, 0) << what << "\n" << next.errors;
    EXPECT_EQ(next.errors.find("completed a publish of hello") != std::string::npos, journal)
        << what << "\n"
        << next.errors;
    EXPECT_EQ(ReallyTorn(), std::set<std::string>{}) << what;
    EXPECT_EQ(Qpack({"check", "site"}).status, 0) << what;
    EXPECT_EQ(Listed()[1].at(0).version, 2.0) << what << ": the killed publish rolled forward";
    EXPECT_EQ(*Joined(Listed()[1][0]), testutil::ReadFile(hello2_)) << what;
    EXPECT_FALSE(fs::exists(SitePath() / SegmentName("hello", segments_))) << what;
    EXPECT_EQ(Leftovers(), std::vector<std::string>{}) << what;
    ExpectDownloadRight(what, false);
  }

  testutil::TestServer server_{work_.path().string()};
  testutil::ProgramFolder dev_{DEV_PROGRAM};
  std::string hello2_;
  int64_t segments_ = 0;  // of hello 2.0, in segments of 1000 bytes
  std::map<std::string, std::string> before_;
  int torn_states_ = 0;
};

TEST_F(KilledPublish, AfterEachStepTheNextPublishMakesTheSiteWhole) {
  std::vector<std::string> steps;
  Reset();
  ASSERT_FALSE(PublishKilled(hello2_, 1, 1000, -1, &steps));
  std::vector<std::string> expected = {"wrote the journal"};
  for (int64_t i = 0; i < segments_; ++i) expected.push_back("renamed hello." + std::to_string(i));
  expected.insert(expected.end(),
                  {"renamed list.html", "removed stale segments", "removed the journal"});
  EXPECT_EQ(steps, expected);
  for (size_t kill_at = 0; kill_at < steps.size(); ++kill_at) {
    std::string what = "killed after: " + steps[kill_at];
    Reset();
    std::map<std::string, std::string> at_kill;
    try {
      (void)Publish(SiteText(), hello2_, 1, 1000, [&](const std::string& step) {
        if (step != steps[kill_at]) return;
        at_kill = testutil::Snapshot(SitePath());
        throw Killed();
      });
      ADD_FAILURE() << what << ": not killed";
    } catch (const Killed&) {
    }
    // Nothing that goes away with the stopped publish changes the site: it
    // is as a kill leaves it.
    EXPECT_EQ(testutil::Snapshot(SitePath()), at_kill) << what;
    CheckAndRepair(what);
  }
  // Between the first segment and the page, hello's entry is torn.
  EXPECT_EQ(torn_states_, segments_);
}

#if defined(KILL_AFTER_RENAME_LIBRARY)
// The real program, killed right after each of its renames: the journal's,
// each segment's and the page's.
TEST_F(KilledPublish, TheProgramKilledAfterEachRename) {
  std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
  for (int renames = 1; renames <= segments_ + 2; ++renames) {
    std::string what = "killed after rename " + std::to_string(renames);
    Reset();
    testutil::SetEnv("LD_PRELOAD", KILL_AFTER_RENAME_LIBRARY);
    testutil::SetEnv("KILL_AFTER_RENAME", std::to_string(renames));
    // A sanitized program wants its runtime first among the loaded libraries.
    testutil::SetEnv("ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0");
    testutil::ProgramRun run =
        Qpack({"publish", "site", "hello2.webp", "--category", "common", "--segment-size", "1000"});
    testutil::UnsetEnv("LD_PRELOAD");
    testutil::UnsetEnv("KILL_AFTER_RENAME");
    if (asan.empty()) {
      testutil::UnsetEnv("ASAN_OPTIONS");
    } else {
      testutil::SetEnv("ASAN_OPTIONS", asan);
    }
    EXPECT_EQ(run.signal, testutil::kKilled) << what << "\n" << run.errors;
    CheckAndRepair(what);
  }
  EXPECT_EQ(torn_states_, segments_);
}
#endif

// A journal whose temporary files are gone cannot be completed: the site is
// made whole by dropping each entry whose segments do not match.
TEST_F(KilledPublish, WhenTheFilesOfTheJournalAreGoneTornEntriesAreDropped) {
  struct Case {
    int kill_at;
    bool hello_listed;  // afterwards
  } cases[] = {{0, true}, {1, false}, {3, false}};
  for (const Case& c : cases) {
    std::string what = "killed after step " + std::to_string(c.kill_at);
    Reset();
    ASSERT_TRUE(PublishKilled(hello2_, 1, 1000, c.kill_at)) << what;
    LoseTemporaryFiles();
    testutil::ProgramRun next = Qpack({"publish", "site", "beta.webp", "--category", "extension"});
    EXPECT_EQ(next.status, 0) << what << next.errors;
    EXPECT_EQ(next.errors.find("qpack: dropped hello from the catalogue") != std::string::npos,
              !c.hello_listed)
        << what << "\n"
        << next.errors;
    EXPECT_EQ(ReallyTorn(), std::set<std::string>{}) << what;
    EXPECT_EQ(Qpack({"check", "site"}).status, 0) << what;
    EXPECT_EQ(Listed()[1].size(), c.hello_listed ? 1u : 0u) << what;
    EXPECT_EQ(Leftovers(), std::vector<std::string>{}) << what;
  }
}

// Files lost while the publish runs stop it before the page vouches for
// segments that are not there; the next publish repairs the site.
TEST_F(KilledPublish, FilesLostMidwayStopThePublish) {
  Reset();
  qio::Result<Published> published =
      Publish(SiteText(), hello2_, 1, 1000, [&](const std::string& step) {
        if (step == "renamed hello.0") LoseTemporaryFiles();
      });
  ASSERT_FALSE(published.ok());
  EXPECT_NE(published.err.message().find(".tmp-"), std::string::npos);
  EXPECT_NE(published.err.message().find(" is gone before it was put in place; the next qpack "
                                         "publish to "),
            std::string::npos)
      << published.err.message();
  EXPECT_EQ(CheckedTorn(), std::set<std::string>{"hello"});
  testutil::ProgramRun next = Qpack({"publish", "site", "beta.webp", "--category", "extension"});
  EXPECT_EQ(next.status, 0) << next.errors;
  EXPECT_NE(next.errors.find("qpack: dropped hello from the catalogue"), std::string::npos)
      << next.errors;
  EXPECT_EQ(ReallyTorn(), std::set<std::string>{});
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

TEST_F(KilledPublish, AJournalThatDoesNotReadStopsEveryPublish) {
  const std::string journal = "qpack journal 1\nentry hello\nfile ../x.tmp-01234567 ../x 1 " +
                              std::string(64, 'a') + "\nfile list.html.tmp-01234567 list.html 1 " +
                              std::string(64, 'a') + "\nend\n";
  testutil::WriteFile(SitePath() / std::string(kJournal), journal);
  std::map<std::string, std::string> site = testutil::Snapshot(SitePath());
  testutil::ProgramRun run = Qpack({"publish", "site", "beta.webp", "--category", "extension"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.errors.find("qpack: site/list.html.journal: line 3: \"../x\" is neither hello.0 "
                            "nor list.html; it should record a publish that was killed"),
            std::string::npos)
      << run.errors;
  EXPECT_EQ(testutil::Snapshot(SitePath()), site);

  testutil::ProgramRun check = Qpack({"check", "site"});
  EXPECT_EQ(check.status, 1);
  EXPECT_TRUE(check.output.starts_with("list.html.journal: line 3: ")) << check.output;
}

// Publishes of three packages in random versions, categories and segment
// sizes, each stopped at a random step or not at all, the files of its
// journal now and then lost after the stop. After every one, check finds
// exactly the entries whose segments are not what they list, and after every
// publish that ran to its end there are none.
class Simulation : public Site {
 protected:
  void SetUp() override {
    Site::SetUp();
    std::mt19937 sizes(7);
    for (const char* name : {"alpha", "beta", "gamma"}) {
      for (const char* version : {"1.0", "2.0", "3.0"}) {
        packages_.push_back(
            Package(std::string(name) + version + ".webp", name, version, 200 + sizes() % 3000));
      }
    }
  }

  // `rounds` publishes on an empty site, chosen by `seed`.
  void Run(unsigned seed, int rounds) {
    fs::remove_all(SitePath());
    fs::create_directory(SitePath());
    std::mt19937 random(seed);
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round));
      const std::string& package = packages_[random() % packages_.size()];
      size_t category = random() % catalogue::kCategories.size();
      int64_t segment_size = 300 + random() % 1500;
      int kill_at = random() % 2 == 0 ? -1 : static_cast<int>(random() % 12);
      if (!PublishKilled(package, category, segment_size, kill_at)) {
        ASSERT_EQ(ReallyTorn(), std::set<std::string>{});
        ASSERT_EQ(CheckedTorn(), std::set<std::string>{});
        ASSERT_EQ(Leftovers(), std::vector<std::string>{});
        continue;
      }
      ++killed_;
      if (random() % 8 == 0) {
        ++lost_;
        LoseTemporaryFiles();
      }
      std::set<std::string> torn = ReallyTorn();
      torn_seen_ += !torn.empty();
      ASSERT_EQ(CheckedTorn(), torn);
    }
  }

  std::vector<std::string> packages_;
  int killed_ = 0, torn_seen_ = 0, lost_ = 0;
};

TEST_F(Simulation, KillsAreAlwaysFoundAndRepaired) {
  const int kRounds = 500;
  for (unsigned seed : {1u, 2u, 3u}) {
    Run(seed, kRounds);
    if (HasFatalFailure()) return;
  }
  // The orderings that matter came up.
  EXPECT_GT(killed_, kRounds);
  EXPECT_GT(torn_seen_, kRounds / 5);
  EXPECT_GT(lost_, 30);
}

}  // namespace
}  // namespace qpack
