#include <filesystem>
#include <string>

#include "dev/dev.h"
#include "gtest/gtest.h"
#include "testutil/testutil.h"

namespace dev {
namespace {

const std::string kBanner = "URL : https://" DEV_URL_HOST "/Vantor_Sub0/data/, OSnum : 2\n";
const std::string kUsage =
    "invalid argument : use following commands\n./~ unpack [path]\n./~ download [url]\n";
const std::string kPrompt = "press ENTER to exit... ";

testutil::ProgramRun RunDev(std::vector<std::string> args, const std::string& cwd = ".") {
  args.insert(args.begin(), DEV_PROGRAM);
  return testutil::RunProgram(args, "", cwd);
}

TEST(Dispatch, UsageForAnythingButTheTwoCommands) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {""}, {"UNPACK"}, {"Download"}, {"help", "x"}}) {
    testutil::ProgramRun run = RunDev(args);
    EXPECT_EQ(run.output, kBanner + kUsage + kPrompt);
    EXPECT_EQ(run.status, 0);
  }
}

TEST(Dispatch, FaultsEndInTheCriticalLine) {
  testutil::TempDir dir;
  // Without an operand the path is the program's folder, which has no name.
  testutil::ProgramRun run = RunDev({"unpack"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output.rfind(kBanner + "critical : ", 0), 0u) << run.output;
  EXPECT_TRUE(run.output.ends_with("\n" + kPrompt)) << run.output;

  run = RunDev({"unpack", dir / "missing_dwn.webp"});
  EXPECT_EQ(run.output.rfind(kBanner + "critical : ", 0), 0u) << run.output;
}

TEST(Dispatch, WorksInTheProgramsFolder) {
  testutil::TempDir program_dir, elsewhere;
  std::filesystem::path program = program_dir.path() / "dev";
  std::filesystem::create_symlink(std::filesystem::absolute(DEV_PROGRAM), program);
  testutil::WriteFile(program_dir.path() / "tool_dwn.webp", "");
  // The relative operand is found beside the program, not in the caller's folder.
  testutil::ProgramRun run =
      testutil::RunProgram({program.string(), "unpack", "tool_dwn.webp"}, "", elsewhere.path());
  EXPECT_EQ(run.output.find("critical"), std::string::npos) << run.output;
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
