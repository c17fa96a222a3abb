#include <ctime>
#include <filesystem>
#include <map>
#include <string>

#include "dev/dev.h"
#include "gtest/gtest.h"
#include "qdb/qdb.h"
#include "qio/qio.h"
#include "qpkg/qpkg.h"
#include "qsc/qsc.h"
#include "qsign/qsign.h"
#include "qzip/qzip.h"
#include "testutil/testutil.h"

namespace dev {
namespace {

const std::string kBanner =
    "URL : https://" DEV_URL_HOST "/Vantor_Sub0/data/, OSnum : " + std::to_string(OSnum) + "\n";
const std::string kUsage =
    "invalid argument : use following commands\n./~ unpack [path]\n./~ download [url]\n";
const std::string kPrompt = "press ENTER to exit... ";

namespace fs = std::filesystem;

testutil::ProgramRun RunDev(std::vector<std::string> args, const std::string& cwd = ".") {
  args.insert(args.begin(), DEV_PROGRAM);
  return testutil::RunProgram(args, "", cwd);
}

// Runs the program linked into a scratch folder, so that everything it writes
// next to itself lands there.
class ProgramFolder : public testutil::ProgramFolder {
 public:
  ProgramFolder() : testutil::ProgramFolder(DEV_PROGRAM) {}
};

TEST(Dispatch, UsageForAnythingButTheTwoCommands) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {""}, {"UNPACK"}, {"Download"}, {"help", "x"}}) {
    testutil::ProgramRun run = RunDev(args);
    EXPECT_EQ(run.output, kBanner + kUsage + kPrompt);
    EXPECT_EQ(run.status, 0);
  }
}

TEST(Dispatch, FaultsEndInTheCriticalLine) {
  ProgramFolder folder;
  // Without an operand the path is the program's folder, which has no name.
  testutil::ProgramRun run = folder.Run({"unpack"}, folder.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output.rfind(kBanner + "critical : ", 0), 0u) << run.output;
  EXPECT_TRUE(run.output.ends_with("\n" + kPrompt)) << run.output;

  run = folder.Run({"unpack", (folder.path() / "missing_dwn.webp").string()}, folder.path());
  EXPECT_EQ(run.output.rfind(kBanner + "critical : ", 0), 0u) << run.output;
}

std::string Today() {
  std::time_t now = std::time(nullptr);
  char text[16];
  std::strftime(text, sizeof text, "%Y%m%d", std::localtime(&now));
  return text;
}

using testutil::Snapshot;

// A signed package "tool_dwn.webp" in the program folder, for this system.
class UnpackCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path source = scratch_.path() / "src";
    fs::create_directories(source / "tool" / "bin");
    testutil::WriteFile(source / "tool" / "readme.txt", "hello\n");
    testutil::WriteFile(source / "tool" / "bin" / "run", std::string("\0\x7f\xff run", 8));
    tree_ = Snapshot(source / "tool");
    ASSERT_TRUE(qzip::Zip(source.string(), scratch_ / "payload.webp").ok());
    key_ = qsign::GenerateKey(2048).value;
    qio::Error err = qpkg::Pack((folder_.path() / "tool_dwn.webp").string(),
                                "name = \"tool\"\nversion = 2.0\n",
                                {{OSnum, scratch_ / "payload.webp"}}, key_.first, key_.second);
    ASSERT_TRUE(err.ok()) << err.message();
  }

  testutil::ProgramRun Unpack(const std::string& file) {
    return folder_.Run({"unpack", file}, elsewhere_.path());
  }
  bool Exists(const std::string& name) const { return fs::exists(folder_.path() / name); }

  ProgramFolder folder_;
  testutil::TempDir scratch_, elsewhere_;
  std::map<std::string, std::string> tree_;
  std::pair<std::string, std::string> key_;
};

TEST_F(UnpackCommand, PutsThePackageBesideTheProgram) {
  // The relative operand is found beside the program, not in the caller's folder.
  testutil::ProgramRun run = Unpack("tool_dwn.webp");
  EXPECT_EQ(run.output,
            kBanner + "tool : phash=" + qio::Bprint(qsc::Crc32hash(key_.second)) + "\n" + kPrompt);
  EXPECT_FALSE(Exists("temp675"));

  std::map<std::string, std::string> unpacked = Snapshot(folder_.path() / "tool");
  qdb::toolbox version = qdb::Initqdb();
  ASSERT_TRUE(version.Read(unpacked["_VRN_VERSION.txt"]).ok());
  EXPECT_EQ(version.Get("download").first.Dstr, Today());
  EXPECT_EQ(version.Get("name").first.Dstr, "tool");
  EXPECT_EQ(version.Get("version").first.Dfloat, 2.0);
  unpacked.erase("_VRN_VERSION.txt");
  EXPECT_EQ(unpacked, tree_);
}

TEST_F(UnpackCommand, NeverReplacesAnExistingFolder) {
  ASSERT_NE(Unpack("tool_dwn.webp").output.find("tool : phash="), std::string::npos);
  testutil::WriteFile(folder_.path() / "tool" / "readme.txt", "changed by the user");
  std::map<std::string, std::string> before = Snapshot(folder_.path() / "tool");

  testutil::ProgramRun run = Unpack("tool_dwn.webp");
  EXPECT_EQ(run.output, kBanner + "move to ./tool/: File exists\n" + kPrompt);
  EXPECT_EQ(Snapshot(folder_.path() / "tool"), before);
  EXPECT_TRUE(Exists("temp675/temp/tool/_VRN_VERSION.txt"));

  // An empty name names the program's folder itself.
  fs::copy_file(folder_.path() / "tool_dwn.webp", folder_.path() / "_dwn.webp");
  run = Unpack("_dwn.webp");
  EXPECT_EQ(run.output.rfind(kBanner + "move to .//: ", 0), 0u) << run.output;
  EXPECT_EQ(run.output.find("phash"), std::string::npos) << run.output;
  EXPECT_TRUE(Exists("temp675/temp/tool/_VRN_VERSION.txt"));
}

TEST_F(UnpackCommand, ErrorsAndFaults) {
  // A name-less file is unpacked, then the missing name is a fault.
  fs::copy_file(folder_.path() / "tool_dwn.webp", folder_.path() / "tool.webp");
  testutil::ProgramRun run = Unpack("tool.webp");
  EXPECT_EQ(run.output.rfind(kBanner + "critical : ", 0), 0u) << run.output;
  EXPECT_TRUE(run.output.ends_with("\n" + kPrompt)) << run.output;
  EXPECT_TRUE(Exists("temp675/temp/tool/readme.txt"));
  EXPECT_FALSE(Exists("tool"));

  // The unpacker's errors are printed bare.
  testutil::WriteFile(folder_.path() / "junk_dwn.webp", "not a package");
  run = Unpack("junk_dwn.webp");
  EXPECT_EQ(run.output, kBanner + "invalid package\n" + kPrompt);
  EXPECT_FALSE(Exists("junk"));
}

TEST(PackageName, CutFromTheFileName) {
  struct Case {
    std::string path, name;
  } cases[] = {
      {"/a/tool_dwn.webp", "tool"},
      {"/a/my_tool_dwn.webp", "my_tool"},
      {"/a/_dwn.webp", ""},
      {"tool_x", "tool"},
  };
  for (const Case& c : cases) EXPECT_EQ(PackageName(c.path), c.name) << c.path;
  for (const char* path : {"/my_files/tool.webp", "/a/b/", "tool"}) {
    EXPECT_THROW(PackageName(path), std::out_of_range) << path;
  }
}

}  // namespace
}  // namespace dev
