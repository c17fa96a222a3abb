// The real program put through faults: a full disk, a kill in the middle of
// its work, and a web server that breaks off, lies about a length, redirects
// for ever or goes silent. Each ends in an error line and never in a success
// line; an earlier package folder or download stays as it was, nothing
// half-written takes their place, and the next run starts afresh.
#if !defined(_WIN32)
#include <sys/mount.h>
#endif

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dev/dev.h"
#include "gtest/gtest.h"
#include "qcom/client.h"
#include "qcom/partial.h"
#include "qio/qio.h"
#include "qio/status.h"
#include "qpkg/qpkg.h"
#include "qsc/qsc.h"
#include "qsign/qsign.h"
#include "qzip/qzip.h"
#include "testutil/testserver.h"
#include "testutil/testutil.h"

namespace dev {
namespace {

namespace fs = std::filesystem;
using testutil::Snapshot;
using Tree = std::map<std::string, std::string>;

constexpr uint64_t kMiB = 1 << 20;
// The file-size limit of a "full disk"; the payload of "mid" and segment 1
// of "pkg" are larger.
constexpr uint64_t kFileLimit = 1 * kMiB;
// A real filesystem that holds the payload of "mid" but not its extraction
// as well, nor segment 1 of "pkg".
constexpr uint64_t kSmallDisk = 2 * kMiB;
constexpr uint64_t kMidFile = 3 * kMiB / 2;
// Large enough that the copy and the extraction take a while, so that a kill
// lands in the middle of them.
constexpr uint64_t kBigFile = 32 * kMiB;

const std::string kAsk = "Download Num [-1, N] : ";
const std::string kExit = "press ENTER to exit... ";
const std::string kListing = " 0             pkg  ext@0.0000   \n";
const std::string kEarlierDownload = "an earlier download";

std::string Banner() { return "URL : " + URL + ", OSnum : " + std::to_string(OSnum) + "\n"; }

// A signed package file whose payload holds one folder, `name`, with a file
// data.bin of `size` bytes.
struct Package {
  std::string name;
  fs::path file;
  uintmax_t payload_size = 0;
  Tree tree;  // the folder as extracted, without the version file
};

// A package folder as an earlier unpack left it; any change to it shows.
void WriteEarlierFolder(const fs::path& folder) {
  fs::create_directories(folder / "bin");
  testutil::WriteFile(folder / "data.bin", "unpacked earlier");
  testutil::WriteFile(folder / qpkg::kVersionFile, "name = \"earlier\"\n");
}

testutil::RunOptions FileLimit(uint64_t bytes) {
  testutil::RunOptions options;
  options.file_size_limit = bytes;
  return options;
}

// Kills the program once `file` holds at least `from` and fewer than `to`
// bytes: it is being written.
testutil::RunOptions KillWhileGrowing(const fs::path& file, uintmax_t from, uintmax_t to) {
  testutil::RunOptions options;
  options.kill_when = [=] {
    std::error_code missing;
    uintmax_t size = fs::file_size(file, missing);
    return !missing && size >= from && size < to;
  };
  return options;
}

// A tmpfs of `bytes` mounted over `folder` for the object's lifetime, where
// the machine allows it.
class SmallDisk {
 public:
#if defined(_WIN32)
  SmallDisk(const fs::path&, uint64_t) {}
#else
  SmallDisk(const fs::path& folder, uint64_t bytes) : folder_(folder) {
    std::string size = "size=" + std::to_string(bytes);
    mounted_ = mount("tmpfs", folder.c_str(), "tmpfs", 0, size.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
  }
#endif
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }

 private:
  fs::path folder_;
  bool mounted_ = false;
};

// One web server and the packages for the suite. The site "site" lists one
// entry, pkg, in two segments; the behaviours of the test server in front of
// it make the faults.
class Faults : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    testutil::ClearProxies();
    shared_ = new Shared();
    fs::path site = shared_->root.path() / "site";
    fs::create_directory(site);
    testutil::WriteFile(site / "list.html",
                        "<p id=\"extension\">0.name = \"pkg\"\n0.num = 2\n</p>"
                        "<p id=\"common\">-</p><p id=\"independent\">-</p>");
    testutil::WriteFile(site / "pkg.0", Segment(0));
    testutil::WriteFile(site / "pkg.1", Segment(1));
    // The same segments under an entry that vouches for their size and digest.
    fs::path vouched = shared_->root.path() / "vouched";
    fs::create_directory(vouched);
    qsign::Sha256 hasher;
    hasher.Update(Segment(0) + Segment(1));
    testutil::WriteFile(vouched / "list.html",
                        "<p id=\"extension\">0.name = \"pkg\"\n0.num = 2\n0.size = " +
                            std::to_string(Segment(0).size() + Segment(1).size()) +
                            "\n0.sha256 = \"" + hasher.HexFinal() +
                            "\"\n</p><p id=\"common\">-</p><p id=\"independent\">-</p>");
    testutil::WriteFile(vouched / "pkg.0", Segment(0));
    testutil::WriteFile(vouched / "pkg.1", Segment(1));
    shared_->server = std::make_unique<testutil::TestServer>(shared_->root.path().string());

    std::pair<std::string, std::string> key = qsign::GenerateKey(2048).value;
    shared_->phash = qio::Bprint(qsc::Crc32hash(key.second));
    shared_->mid = MakePackage("mid", kMidFile, key);
    shared_->big = MakePackage("big", kBigFile, key);
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }
  static std::string Segment(int i) { return i == 0 ? "segment 0\n" : std::string(3 * kMiB, 's'); }
  // The site's address behind the behaviour `behaviour` of the test server
  // ("" for none).
  static std::string Base(const std::string& behaviour) {
    return shared_->server->Url() + behaviour + "site/";
  }
  // The site that vouches for pkg's size and digest.
  static std::string VouchedBase() { return shared_->server->Url() + "vouched/"; }
  // The test server's answer to a GET of `path`.
  static std::string Ask(const std::string& path) {
    std::string body;
    qcom::Fetch(shared_->server->Url() + path, [&](std::string_view piece) {
      body += piece;
      return true;
    });
    return body;
  }
  static const Package& Mid() { return shared_->mid; }
  static const Package& Big() { return shared_->big; }

  // Unpacks `package` in `folder` under `options`: the error line `message`,
  // or no line at all when the program is to be killed ("").
  static void ExpectUnpackFault(const testutil::ProgramFolder& folder, const Package& package,
                                const testutil::RunOptions& options, const std::string& message) {
    fs::path target = folder.path() / package.name;
    bool earlier = fs::exists(target);
    Tree before = earlier ? Snapshot(target) : Tree();
    testutil::ProgramRun run =
        folder.Run({"unpack", package.file.string()}, folder.path(), "", options);
    if (message.empty()) {
      EXPECT_EQ(run.signal, testutil::kKilled) << "the program ended before the kill";
      EXPECT_EQ(run.output, Banner());
    } else {
      EXPECT_EQ(run.output, Banner() + message + "\n" + kExit);
    }
    if (earlier) {
      EXPECT_EQ(Snapshot(target), before);
    } else {
      EXPECT_FALSE(fs::exists(target));
    }
  }

  // Whatever an earlier fault left in the work folder, the next unpack
  // starts afresh and completes.
  static void ExpectUnpackWhole(const testutil::ProgramFolder& folder, const Package& package) {
    testutil::ProgramRun run = folder.Run({"unpack", package.file.string()}, folder.path());
    EXPECT_EQ(run.output, Banner() + package.name + " : phash=" + shared_->phash + "\n" + kExit);
    Tree unpacked = Snapshot(folder.path() / package.name);
    EXPECT_EQ(unpacked.erase(std::string(qpkg::kVersionFile)), 1u);
    EXPECT_TRUE(unpacked == package.tree) << "the unpacked folder differs from the package's";
    EXPECT_FALSE(fs::exists(folder.path() / "temp675"));
  }

  // Downloads pkg from `base` in `folder` under `options`: the error line
  // `message`, or no line at all when the program is to be killed ("").
  static void ExpectDownloadFault(const testutil::ProgramFolder& folder, const std::string& base,
                                  const testutil::RunOptions& options, const std::string& message) {
    fs::path file = folder.path() / "pkg_dwn.webp";
    bool earlier = fs::exists(file);
    testutil::ProgramRun run = folder.Run({"download", base}, folder.path(), "0\n", options);
    if (message.empty()) {
      EXPECT_EQ(run.signal, testutil::kKilled) << "the program ended before the kill";
      EXPECT_EQ(run.output, Banner() + kListing + kAsk);
    } else {
      EXPECT_EQ(run.output, Banner() + kListing + kAsk + message + "\n" + kAsk + kExit);
      // What arrived may stay for the next download, with its state beside
      // it; every byte the state vouches for is that of its segment. Several
      // segments arrive at once, so the file may hold gaps between them.
      fs::path part = folder.path() / "pkg_dwn.webp.part";
      if (fs::exists(part)) {
        std::optional<qcom::Partial> state =
            qcom::ReadPartial(testutil::ReadFile(folder.path() / "pkg_dwn.webp.part.state"));
        ASSERT_TRUE(state.has_value()) << "a partial file without its state";
        std::string held = testutil::ReadFile(part);
        size_t start = 0;
        for (size_t i = 0; i < state->segments.size(); ++i) {
          size_t count = static_cast<size_t>(state->segments[i].held);
          ASSERT_GE(held.size(), start + count) << "segment " << i;
          EXPECT_EQ(held.substr(start, count), Segment(static_cast<int>(i)).substr(0, count))
              << "segment " << i;
          start += static_cast<size_t>(state->segments[i].length);
        }
      }
    }
    if (earlier) {
      EXPECT_EQ(testutil::ReadFile(file), kEarlierDownload);
    } else {
      EXPECT_FALSE(fs::exists(file));
    }
  }

  // The next download replaces whatever a fault left, going on from a
  // killed run's partial file where it can.
  static void ExpectDownloadWhole(const testutil::ProgramFolder& folder) {
    testutil::ProgramRun run = folder.Run({"download", Base("")}, folder.path(), "0\n");
    EXPECT_EQ(run.output,
              Banner() + kListing + kAsk + "download : ./pkg_dwn.webp\n" + kAsk + kExit);
    EXPECT_TRUE(testutil::ReadFile(folder.path() / "pkg_dwn.webp") == Segment(0) + Segment(1));
    EXPECT_FALSE(fs::exists(folder.path() / "pkg_dwn.webp.part"));
  }

 private:
  struct Shared {
    testutil::TempDir root;      // served
    testutil::TempDir packages;  // the package files and their sources
    std::unique_ptr<testutil::TestServer> server;
    std::string phash;  // of the signing key, as the result line shows it
    Package mid, big;
  };

  static Package MakePackage(const std::string& name, uint64_t size,
                             const std::pair<std::string, std::string>& key) {
    fs::path source = shared_->packages.path() / (name + "-src");
    fs::create_directories(source / name);
    testutil::WriteFile(source / name / "data.bin", std::string(size, 'd'));
    testutil::WriteFile(source / name / "readme.txt", name + "\n");
    Package package;
    package.name = name;
    package.file = shared_->packages.path() / (name + "_dwn.webp");
    package.tree = Snapshot(source / name);
    fs::path payload = shared_->packages.path() / (name + ".qzip");
    qio::Error err = qzip::Zip(source.string(), payload.string());
    if (err.ok()) {
      err = qpkg::Pack(package.file.string(), "name = \"" + name + "\"\n",
                       {{OSnum, payload.string()}}, key.first, key.second);
    }
    if (!err.ok()) throw std::runtime_error("package " + name + ": " + err.message());
    package.payload_size = fs::file_size(payload);
    return package;
  }

  static Shared* shared_;
};

Faults::Shared* Faults::shared_ = nullptr;

TEST_F(Faults, UnpackBreaksOffAndLeavesThePackageFolderAlone) {
  struct Case {
    const char* what;
    const Package& package;
    std::function<testutil::RunOptions(const fs::path& folder)> fault;
    std::string message;  // "" when the program is killed
  } cases[] = {
      {"full disk while copying the payload", Mid(),
       [](const fs::path&) { return FileLimit(kFileLimit); },
       "write ./temp675/temp.webp: File too large"},
      {"killed while copying the payload", Big(),
       [](const fs::path& folder) {
         return KillWhileGrowing(folder / "temp675/temp.webp", 1, Big().payload_size);
       },
       ""},
      {"killed while extracting", Big(),
       [](const fs::path& folder) {
         return KillWhileGrowing(folder / "temp675/temp/big/data.bin", 1, kBigFile);
       },
       ""},
  };
  std::string skipped;
  for (const Case& c : cases) {
    if (testutil::kWindows && c.fault({}).file_size_limit != 0) {
      skipped = c.what;
      continue;
    }
    for (bool earlier : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (earlier ? ", over an earlier folder" : ""));
      testutil::ProgramFolder folder(DEV_PROGRAM);
      if (earlier) WriteEarlierFolder(folder.path() / c.package.name);
      ExpectUnpackFault(folder, c.package, c.fault(folder.path()), c.message);
      if (!earlier) ExpectUnpackWhole(folder, c.package);
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped << ": Windows has no file size limit";
}

TEST_F(Faults, DownloadBreaksOffAndLeavesTheEarlierFileAlone) {
  struct Case {
    const char* what;
    std::string behaviour;  // of the test server, for segment 1
    std::function<testutil::RunOptions(const fs::path& folder)> fault;
    std::string message;  // "" when the program is killed
  } cases[] = {
      {"full disk", "", [](const fs::path&) { return FileLimit(kFileLimit); }, "writing fail"},
      {"connection cut in the segment", "segment/1/cut/", nullptr, "writing fail"},
      {"Content-Length larger than the segment", "segment/1/badlength/", nullptr, "writing fail"},
      {"redirect loop", "segment/1/loop/", nullptr, "download fail"},
      {"killed while the segment stalls", "segment/1/stall/",
       [](const fs::path& folder) {
         uintmax_t waiting = Segment(0).size() + Segment(1).size() / 2;
         return KillWhileGrowing(folder / "pkg_dwn.webp.part", waiting, UINTMAX_MAX);
       },
       ""},
  };
  std::string skipped;
  for (const Case& c : cases) {
    if (testutil::kWindows && c.fault && c.fault({}).file_size_limit != 0) {
      skipped = c.what;
      continue;
    }
    for (bool earlier : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (earlier ? ", over an earlier download" : ""));
      testutil::ProgramFolder folder(DEV_PROGRAM);
      if (earlier) testutil::WriteFile(folder.path() / "pkg_dwn.webp", kEarlierDownload);
      testutil::RunOptions options = c.fault ? c.fault(folder.path()) : testutil::RunOptions();
      ExpectDownloadFault(folder, Base(c.behaviour), options, c.message);
      ExpectDownloadWhole(folder);
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped << ": Windows has no file size limit";
}

// A run killed halfway through segment 1 leaves segment 0 whole; the next
// run asks whether the server still has it (HEAD) instead of fetching it.
TEST_F(Faults, AKilledDownloadGoesOnInTheNextRun) {
  testutil::ProgramFolder folder(DEV_PROGRAM);
  Ask("_once/stall?/site/pkg.1");
  uintmax_t waiting = Segment(0).size() + Segment(1).size() / 2;
  testutil::RunOptions options =
      KillWhileGrowing(folder.path() / "pkg_dwn.webp.part", waiting, UINTMAX_MAX);
  // The partial file reaches that size as soon as segment 1's half is in,
  // which may come before the end of segment 0: the kill waits for the state
  // that segment 0's end saves at once.
  options.kill_when = [grown = options.kill_when,
                       state = folder.path() / "pkg_dwn.webp.part.state"] {
    return grown() && fs::exists(state);
  };
  testutil::ProgramRun run = folder.Run({"download", Base("")}, folder.path(), "0\n", options);
  EXPECT_EQ(run.signal, testutil::kKilled) << "the program ended before the kill";
  EXPECT_TRUE(fs::exists(folder.path() / "pkg_dwn.webp.part.state"));
  std::string before = Ask("_log?/site/pkg.0");
  ExpectDownloadWhole(folder);
  // Asked about at the start, and once more at the end: still the same file,
  // so no segment came from another version.
  EXPECT_EQ(Ask("_log?/site/pkg.0").substr(before.size()), "HEAD -\nHEAD -\n");
  EXPECT_FALSE(fs::exists(folder.path() / "pkg_dwn.webp.part.state"));
}

TEST_F(Faults, AFullFilesystem) {
  // An earlier folder and download on the small disk stay as they were; the
  // payload copy fits, its extraction does not.
  for (bool unpack : {true, false}) {
    SCOPED_TRACE(unpack ? "unpack" : "download");
    testutil::ProgramFolder folder(DEV_PROGRAM);
    SmallDisk disk(folder.path(), kSmallDisk);
    if (testutil::kWindows) GTEST_SKIP() << "a small file system: Windows mounts no tmpfs";
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is refused here";
    fs::create_symlink(fs::absolute(DEV_PROGRAM), folder.path() / "dev");
    WriteEarlierFolder(folder.path() / "mid");
    testutil::WriteFile(folder.path() / "pkg_dwn.webp", kEarlierDownload);
    if (unpack) {
      ExpectUnpackFault(folder, Mid(), {}, "write ./temp675/temp.webp: No space left on device");
    } else {
      ExpectDownloadFault(folder, Base(""), {}, "writing fail");
    }
  }
}

// A disk without room for the file the catalogue vouches for fails before
// any segment is asked for, saying why; the earlier download stays.
TEST_F(Faults, ADiskWithoutRoomForTheVouchedFileFailsBeforeAnyRequest) {
  testutil::ProgramFolder folder(DEV_PROGRAM);
  SmallDisk disk(folder.path(), kSmallDisk);
  if (testutil::kWindows) GTEST_SKIP() << "a small file system: Windows mounts no tmpfs";
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is refused here";
  fs::create_symlink(fs::absolute(DEV_PROGRAM), folder.path() / "dev");
  testutil::WriteFile(folder.path() / "pkg_dwn.webp", kEarlierDownload);
  testutil::ProgramRun run = folder.Run({"download", VouchedBase()}, folder.path(), "0\n");
  EXPECT_EQ(run.output, Banner() + kListing + kAsk + "writing fail\n" + kAsk + kExit);
  EXPECT_NE(run.errors.find("/pkg_dwn.webp: it needs 3.0 MiB and its disk has "), std::string::npos)
      << run.errors;
  EXPECT_NE(run.errors.find(" free; make room and run the download again\n"), std::string::npos)
      << run.errors;
  EXPECT_EQ(Ask("_count?/vouched/pkg.0"), "0");
  EXPECT_EQ(Ask("_count?/vouched/pkg.1"), "0");
  EXPECT_EQ(testutil::ReadFile(folder.path() / "pkg_dwn.webp"), kEarlierDownload);
  EXPECT_FALSE(fs::exists(folder.path() / "pkg_dwn.webp.part"));
}

TEST_F(Faults, ASegmentThatNeverAnswersIsGivenUpAfterAMinute) {
  testutil::ProgramFolder folder(DEV_PROGRAM);
  testutil::WriteFile(folder.path() / "pkg_dwn.webp", kEarlierDownload);
  ExpectDownloadFault(folder, Base("segment/1/stallhead/"), {}, "download fail");
}

TEST_F(Faults, TwoDownloadsOfOneNameTakeTurns) {
  testutil::ProgramFolder folder(DEV_PROGRAM);
  fs::path part = folder.path() / "pkg_dwn.webp.part";
  uintmax_t stalled = Segment(0).size() + Segment(1).size() / 2;
  auto stalled_there = [&] {
    std::error_code missing;
    return fs::file_size(part, missing) == stalled && !missing;
  };
  // The first download stalls in segment 1 until it is killed.
  std::atomic<bool> kill_first = false;
  testutil::RunOptions first_options;
  first_options.kill_when = [&] { return kill_first.load(); };
  std::thread first([&] {
    folder.Run({"download", Base("segment/1/stall/")}, folder.path(), "0\n", first_options);
  });
  for (int i = 0; i < 3000 && !stalled_there(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(stalled_there()) << "the first download never reached its stall";

  std::atomic<bool> second_done = false;
  testutil::ProgramRun second_run;
  std::thread second([&] {
    second_run = folder.Run({"download", Base("")}, folder.path(), "0\n");
    second_done = true;
  });
  // While the first runs, the second leaves its file alone and waits.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_FALSE(second_done.load());
  EXPECT_TRUE(stalled_there());
  EXPECT_FALSE(fs::exists(folder.path() / "pkg_dwn.webp"));
  kill_first = true;
  first.join();
  second.join();
  EXPECT_EQ(second_run.output,
            Banner() + kListing + kAsk + "download : ./pkg_dwn.webp\n" + kAsk + kExit);
  EXPECT_TRUE(testutil::ReadFile(folder.path() / "pkg_dwn.webp") == Segment(0) + Segment(1));
  EXPECT_FALSE(fs::exists(part));
}

// Under a low limit on open files the download takes fewer transfers; where
// not even one fits, the cause names the limit, not the server. A test
// runner may hand the program open files of its own, so the limits run from
// where the program cannot start to where it has plenty.
TEST_F(Faults, ALowOpenFileLimitGivesFewerTransfers) {
  if (testutil::kWindows) GTEST_SKIP() << "Windows has no open-file limit";
  testutil::SetEnv("DEV_TRANSFERS", "32");
  bool told = false;
  for (uint64_t limit : {8, 10, 12, 14, 16, 20, 24, 32, 64, 256}) {
    SCOPED_TRACE(limit);
    testutil::ProgramFolder folder(DEV_PROGRAM);
    testutil::RunOptions options;
    options.open_file_limit = limit;
    testutil::ProgramRun run = folder.Run({"download", Base("")}, folder.path(), "0\n", options);
    if (run.output.empty()) continue;  // too few to start at all
    std::string done = Banner() + kListing + kAsk + "download : ./pkg_dwn.webp\n" + kAsk + kExit;
    if (run.output == done) {
      EXPECT_TRUE(testutil::ReadFile(folder.path() / "pkg_dwn.webp") == Segment(0) + Segment(1));
      continue;
    }
    EXPECT_LT(limit, 256u) << "plenty of files, and still " << run.output << run.errors;
    // The catalogue itself may find no room either.
    if (run.output.find("web error") != std::string::npos) continue;
    // Its own files may find no room first ("Too many open files").
    EXPECT_TRUE(run.output.ends_with(kAsk + std::string("download fail\n") + kAsk + kExit) ||
                run.output.ends_with(kAsk + std::string("file creation fail\n") + kAsk + kExit))
        << run.output;
    EXPECT_NE(run.errors.find("open files"), std::string::npos) << run.errors;
    EXPECT_EQ(run.errors.find("refused"), std::string::npos) << run.errors;
    told = told || run.errors.find("leaves no room for a connection") != std::string::npos;
  }
  testutil::UnsetEnv("DEV_TRANSFERS");
  EXPECT_TRUE(told) << "no limit was low enough to be told about";
}

// Ctrl-C, a termination request or a hang-up while the download waits for
// another of the same name: it stops at once, without waiting its turn.
TEST_F(Faults, AStopSignalEndsTheWaitForAnotherDownload) {
  if (testutil::kWindows) GTEST_SKIP() << "no POSIX signals to send";
  std::vector<int> signals = {SIGINT, SIGTERM};
#ifdef SIGHUP
  signals.push_back(SIGHUP);  // where the system has it
#endif
  for (int signal : signals) {
    SCOPED_TRACE(signal);
    testutil::ProgramFolder folder(DEV_PROGRAM);
    // This test holds the lock as another download would.
    qio::Result<qio::File> held = qio::LockFile((folder.path() / "pkg_dwn.webp.lock").string());
    ASSERT_TRUE(held.ok());
    testutil::RunOptions options;
    options.kill_once_errors_hold = "waiting for another download";
    options.signal = signal;
    std::atomic<bool> ended = false;
    testutil::ProgramRun run;
    std::thread waiting([&] {
      run = folder.Run({"download", Base("")}, folder.path(), "0\n", options);
      ended = true;
    });
    for (int i = 0; i < 1000 && !ended; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bool ended_while_held = ended;
    held.value.Close();  // lets a download that did not stop go on
    waiting.join();
    EXPECT_TRUE(ended_while_held) << "the signal did not end the wait";
    EXPECT_EQ(run.signal, 0) << "the program did not end by itself";
    EXPECT_EQ(run.output, Banner() + kListing + kAsk);
    EXPECT_NE(run.errors.find("dev: stopped"), std::string::npos) << run.errors;
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(fs::exists(folder.path() / "pkg_dwn.webp"));
  }
}

// Ctrl-C or a termination request while half of segment 1 is in: the
// program ends by itself, keeping that half with its state, and the next run
// asks for segment 1 from where it stopped.
TEST_F(Faults, AStopSignalKeepsTheHalfFetchedSegment) {
  if (testutil::kWindows) GTEST_SKIP() << "no POSIX signals to send";
  const uintmax_t half = Segment(1).size() / 2;
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    testutil::ProgramFolder folder(DEV_PROGRAM);
    fs::path part = folder.path() / "pkg_dwn.webp.part";
    testutil::RunOptions options = KillWhileGrowing(part, Segment(0).size() + half, UINTMAX_MAX);
    options.signal = signal;
    Ask("_once/stall?/site/pkg.1");
    testutil::ProgramRun run = folder.Run({"download", Base("")}, folder.path(), "0\n", options);
    EXPECT_EQ(run.signal, 0) << "the program did not end by itself";
    // Stopped, it prints no result line and leaves without the exit prompt.
    EXPECT_EQ(run.output, Banner() + kListing + kAsk);
    EXPECT_NE(run.errors.find("dev: stopped; run the download again to continue\n"),
              std::string::npos)
        << run.errors;
    EXPECT_EQ(run.status, 1);
    std::optional<qcom::Partial> state =
        qcom::ReadPartial(testutil::ReadFile(folder.path() / "pkg_dwn.webp.part.state"));
    ASSERT_TRUE(state.has_value());
    ASSERT_EQ(state->segments.size(), 2u);
    EXPECT_EQ(state->segments[1].held, static_cast<int64_t>(half));
    std::string before = Ask("_log?/site/pkg.1");
    ExpectDownloadWhole(folder);
    EXPECT_EQ(Ask("_log?/site/pkg.1").substr(before.size()),
              "GET bytes=" + std::to_string(half) + "-\n");
  }
}

// On a terminal the stop is told on a line of its own, not behind what is
// left of the status line (and of the ^C the terminal showed there); a
// continued download tells its total.
TEST_F(Faults, AStopOnATerminalIsToldOnALineOfItsOwn) {
  if (testutil::kWindows) GTEST_SKIP() << "no POSIX signals to send";
  testutil::ProgramFolder folder(DEV_PROGRAM);
  fs::path part = folder.path() / "pkg_dwn.webp.part";
  testutil::RunOptions options =
      KillWhileGrowing(part, Segment(0).size() + Segment(1).size() / 2, UINTMAX_MAX);
  options.signal = SIGINT;
  options.errors_terminal = true;
  Ask("_once/stall?/site/pkg.1");
  testutil::ProgramRun run = folder.Run({"download", Base("")}, folder.path(), "0\n", options);
  EXPECT_EQ(run.output, Banner() + kListing + kAsk);
  size_t said = run.errors.find("dev: stopped; run the download again to continue\n");
  ASSERT_NE(said, std::string::npos) << run.errors;
  EXPECT_GT(said, 0u);
  EXPECT_EQ(run.errors[said - 1], '\n') << run.errors;
  EXPECT_NE(run.errors.find("segments"), std::string::npos) << "no status line: " << run.errors;

  run = folder.Run({"download", Base(""), "pkg"}, folder.path());
  EXPECT_NE(run.errors.find("dev: continuing pkg: kept "), std::string::npos) << run.errors;
  EXPECT_NE(run.errors.find(
                " of " + qio::Amount(static_cast<int64_t>(Segment(0).size() + Segment(1).size()))),
            std::string::npos)
      << run.errors;
}

}  // namespace
}  // namespace dev
