#include "dev/dev.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "gtest/gtest.h"
#include "qdb/qdb.h"
#include "qio/qio.h"
#include "qobj/qobj.h"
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
           {}, {""}, {"UNPACK"}, {"Download"}, {"HELP"}, {"-help"}, {"--Version"}}) {
    testutil::ProgramRun run = RunDev(args);
    EXPECT_EQ(run.output, kBanner + kUsage + kPrompt);
    EXPECT_EQ(run.status, 2);
  }
}

TEST(Dispatch, FaultsEndInTheCriticalLine) {
  ProgramFolder folder;
  // Without an operand the path is the program's folder, which has no name.
  testutil::ProgramRun run = folder.Run({"unpack"}, folder.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output.rfind(kBanner + "critical : ", 0), 0u) << run.output;
  EXPECT_TRUE(run.output.ends_with("\n" + kPrompt)) << run.output;

  run = folder.Run({"unpack", (folder.path() / "missing_dwn.webp").string()}, folder.path());
  EXPECT_EQ(run.output.rfind(kBanner + "critical : ", 0), 0u) << run.output;
}

// A program folder that cannot be entered is an error, and the working
// directory stays where it was.
TEST(Dispatch, RepathReportsAFolderItCannotEnter) {
  if (testutil::kWindows) GTEST_SKIP() << "argument 0 comes from the process's command line";
  testutil::TempDir dir;
  std::string program = dir / "gone/dev";
  const char* argv[] = {program.c_str(), "unpack"};
  fs::path before = fs::current_path();
  qio::Result<std::vector<std::string>> args = qobj::Repath(2, argv);
  ASSERT_FALSE(args.ok());
  EXPECT_EQ(args.err.message(),
            "change to folder " + (dir / "gone") + ": No such file or directory");
  EXPECT_EQ(fs::current_path(), before);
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
    qio::Error err =
        qpkg::Pack((folder_.path() / "tool_dwn.webp").string(), "name = \"tool\"\nversion = 2.0\n",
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

// Started under an argument 0 whose folder is gone, the program may not fall
// back to the caller's folder: the work folder and the package would land
// there. It names the folder and runs no command.
TEST_F(UnpackCommand, StopsWhenItCannotEnterItsFolder) {
  if (testutil::kWindows) GTEST_SKIP() << "another argument 0 needs a POSIX shell";
  std::string gone = scratch_ / "gone";
  std::string program = (folder_.path() / fs::path(DEV_PROGRAM).filename()).string();
  testutil::ProgramRun run =
      testutil::RunProgram({"bash", "-c", "exec -a \"$0\" \"$@\"", gone + "/dev", program, "unpack",
                            (folder_.path() / "tool_dwn.webp").string()},
                           "", elsewhere_.path());
  EXPECT_EQ(run.output, "change to folder " + gone + ": No such file or directory\n" + kPrompt);
  EXPECT_TRUE(Snapshot(elsewhere_.path()).empty());
  EXPECT_FALSE(Exists("temp675"));
  EXPECT_FALSE(Exists("tool"));
}

TEST_F(UnpackCommand, NeverReplacesAnExistingFolder) {
  ASSERT_NE(Unpack("tool_dwn.webp").output.find("tool : phash="), std::string::npos);
  testutil::WriteFile(folder_.path() / "tool" / "readme.txt", "changed by the user");
  std::map<std::string, std::string> before = Snapshot(folder_.path() / "tool");

  testutil::ProgramRun run = Unpack("tool_dwn.webp");
  EXPECT_EQ(run.output, kBanner + "move to ./tool/: File exists\n" + kPrompt);
  EXPECT_EQ(Snapshot(folder_.path() / "tool"), before);
  EXPECT_TRUE(Exists("temp675/temp/tool/_VRN_VERSION.txt"));

  // An empty name would name the program's folder itself: no package name,
  // refused before anything is unpacked.
  fs::copy_file(folder_.path() / "tool_dwn.webp", folder_.path() / "_dwn.webp");
  run = Unpack("_dwn.webp");
  EXPECT_EQ(run.output, kBanner + " : not a package name (no folder name)\n" + kPrompt);
  EXPECT_TRUE(Exists("temp675/temp/tool/_VRN_VERSION.txt"));
}

// A work folder left thousands of levels deep (by a package of an older
// dev, or by hand) is emptied without an open file per level: the next
// unpack of a good package succeeds under the usual limit of open files.
TEST_F(UnpackCommand, ADeepWorkFolderStopsNoUnpack) {
  fs::create_directories(folder_.path() / "temp675" / "temp");
  testutil::MakeDeepTree(folder_.path() / "temp675" / "temp", testutil::kWindows ? 300 : 2100);
  testutil::RunOptions options;
  if (!testutil::kWindows) options.open_file_limit = 1024;
  testutil::ProgramRun run =
      folder_.Run({"unpack", "tool_dwn.webp"}, elsewhere_.path(), "", options);
  EXPECT_NE(run.output.find("tool : phash="), std::string::npos) << run.output << run.errors;
  std::map<std::string, std::string> unpacked = Snapshot(folder_.path() / "tool");
  unpacked.erase("_VRN_VERSION.txt");
  EXPECT_EQ(unpacked, tree_);
  EXPECT_FALSE(Exists("temp675"));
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

// Writes a folder archive of these chunks (folder list, then path and
// contents of each file), whatever names they hold.
void WriteArchive(const std::string& path, const std::vector<std::string>& chunks) {
  qio::Result<qsc::Writer> writer = qsc::Writer::Create(path, "qzip");
  ASSERT_TRUE(writer.ok()) << writer.err.message();
  for (const std::string& chunk : chunks) ASSERT_TRUE(writer.value.Add(chunk).ok());
  ASSERT_TRUE(writer.value.SetReserve(qsc::Crc32hash(chunks[0]) + std::string(4, '\0')).ok());
  ASSERT_TRUE(writer.value.Finish().ok());
}

// What lands in ./NAME/ is what the archive holds, or nothing: on Windows a
// package whose paths Windows merges, sends to a device or cannot hold is
// refused before anything is written, and nothing outside the program
// folder changes; elsewhere every file lands as itself. Paths that are not
// UTF-8 are refused everywhere.
TEST_F(UnpackCommand, WhatLandsIsWhatTheArchiveHolds) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string windows;          // the line on Windows; elsewhere the tree lands
    std::string everywhere = "";  // the line on every system, when refused everywhere
  } cases[] = {
      {"case", {"pkg", "pkg/dup.txt", "1", "pkg/DUP.TXT", "2"}, "invalid package"},
      {"dots",
       {"pkg", "pkg/a.txt", "1", "pkg/a.txt.", "2", "pkg/a.txt ", "3"},
       "invalid path : pkg/a.txt. (\"a.txt.\": a dot or a space at its end, which Windows drops)"},
      {"devices",
       {"pkg\npkg/sub", "pkg/aux.txt", "1", "pkg/sub/NUL", "2", "pkg/plain.txt", "3"},
       "invalid path : pkg/aux.txt (\"aux.txt\": a name Windows keeps for a device)"},
      {"console",
       {"pkg", "pkg/con", "1", "pkg/lpt9", "2"},
       "invalid path : pkg/con (\"con\": a name Windows keeps for a device)"},
      {"streams",
       {"pkg", "pkg/a.txt", "1", "pkg/a.txt::$DATA", "2", "pkg/b.txt:hidden", "3"},
       "invalid path : pkg/a.txt::$DATA (\"a.txt::$DATA\": a character Windows refuses in names)"},
      {"bytes",
       {"pkg", "pkg/a\xff.txt", "1", "pkg/a\xfe.txt", "2"},
       "",
       "invalid path : pkg/a\xff.txt (not UTF-8)"},
      {"replacement",
       {"pkg", "pkg/a\xef\xbf\xbd.txt", "1", "pkg/a\xff.txt", "2"},
       "",
       "invalid path : pkg/a\xff.txt (not UTF-8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteArchive(scratch_ / "odd.webp", c.chunks);
    std::string package = std::string(c.name) + "_dwn.webp";
    ASSERT_TRUE(qpkg::Pack((folder_.path() / package).string(), "name = \"odd\"\n",
                           {{OSnum, scratch_ / "odd.webp"}}, "", "")
                    .ok());
    std::map<std::string, std::string> outside = Snapshot(scratch_.path());
    testutil::ProgramRun run = Unpack(package);
    std::string refusal = c.everywhere.empty() && testutil::kWindows ? c.windows : c.everywhere;
    EXPECT_EQ(Snapshot(scratch_.path()), outside);
    if (!refusal.empty()) {
      EXPECT_EQ(run.output, kBanner + refusal + "\n" + kPrompt);
      EXPECT_FALSE(Exists(c.name));
      EXPECT_EQ(Snapshot(folder_.path() / "temp675/temp"), (std::map<std::string, std::string>{}));
      continue;
    }
    // ./NAME/ is the archive's top folder "pkg".
    std::map<std::string, std::string> want;
    if (c.chunks[0].find("pkg/sub") != std::string::npos) want["sub"] = "<folder>";
    for (size_t i = 1; i + 1 < c.chunks.size(); i += 2)
      want[c.chunks[i].substr(4)] = c.chunks[i + 1];
    std::map<std::string, std::string> landed = Snapshot(folder_.path() / c.name);
    landed.erase("_VRN_VERSION.txt");
    EXPECT_EQ(landed, want) << run.output;
  }
}

// A network, device or long-form operand is never taken for a file of this
// computer, even when a local file has the name it would collapse to.
TEST_F(UnpackCommand, NetworkAndDevicePathsAreRefused) {
  fs::create_directories(folder_.path() / "SERVER/SHARE/dir");
  fs::copy_file(folder_.path() / "tool_dwn.webp",
                folder_.path() / "SERVER/SHARE/dir/tool_dwn.webp");
  std::string local = qio::LexicalAbsolute((folder_.path() / "tool_dwn.webp").string());
  std::string backslashed = local;
  for (char& c : backslashed) {
    if (c == '/') c = '\\';
  }
  const std::string operands[] = {
      "\\\\SERVER\\SHARE\\dir\\tool_dwn.webp",
      "//SERVER/SHARE/dir/tool_dwn.webp",
      "\\/SERVER/SHARE/dir/tool_dwn.webp",
      "\\\\?\\" + backslashed,
      "\\\\.\\" + backslashed,
  };
  for (const std::string& operand : operands) {
    SCOPED_TRACE(operand);
    testutil::ProgramRun run = Unpack(operand);
    EXPECT_EQ(run.output, kBanner + "invalid path : " + operand + "\n" + kPrompt);
    EXPECT_NE(run.errors.find("network, device or long-form path"), std::string::npos)
        << run.errors;
    EXPECT_FALSE(Exists("tool"));
    EXPECT_FALSE(Exists("temp675"));
  }
}

// A link planted where dev removes things (the work folder, the files in
// it) is removed itself; what it points to outside stays as it was.
TEST_F(UnpackCommand, PlantedLinksKeepTheirTargets) {
  if (testutil::kWindows) GTEST_SKIP() << "planting a link: a Windows test process cannot make one";
  fs::create_directories(scratch_.path() / "outside/inner");
  testutil::WriteFile(scratch_.path() / "outside/inner/kept", "kept");
  testutil::WriteFile(scratch_.path() / "outside-file", "kept too");
  std::map<std::string, std::string> outside = Snapshot(scratch_.path());
  fs::create_directory_symlink(scratch_.path() / "outside", folder_.path() / "temp675");
  testutil::ProgramRun run = Unpack("tool_dwn.webp");
  EXPECT_EQ(Snapshot(scratch_.path()), outside) << run.output;
  EXPECT_TRUE(Exists("tool/readme.txt")) << run.output;

  fs::remove_all(folder_.path() / "tool");
  fs::create_directory(folder_.path() / "temp675");
  fs::create_directory_symlink(scratch_.path() / "outside", folder_.path() / "temp675/temp");
  fs::create_symlink(scratch_.path() / "outside-file", folder_.path() / "temp675/temp.webp");
  run = Unpack("tool_dwn.webp");
  EXPECT_EQ(Snapshot(scratch_.path()), outside) << run.output;
}

// A file of `size` bytes whose bytes `pieces` name, zero bytes between
// them, made sparse so that gigabytes cost no disk.
void SparseFile(const fs::path& path, int64_t size, const std::map<int64_t, std::string>& pieces) {
  testutil::WriteFile(path, "");
  fs::resize_file(path, static_cast<uintmax_t>(size));
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  for (const auto& [at, bytes] : pieces) {
    out.seekp(at);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  ASSERT_TRUE(out.good()) << path;
}

// A package whose chunk `big` (0: info, 1: signature) really holds `size`
// zero bytes; the checksums are of the documents it would have otherwise.
void PackageWithLargeDocument(const fs::path& path, int big, int64_t size) {
  std::string info = "pkg0 = 0";
  std::string head = "QSC5QPKG" + qsc::Crc32hash(info) + qsc::Crc32hash("");
  int64_t sizes[2] = {static_cast<int64_t>(info.size()), 0};
  sizes[big] = size;
  int64_t second = 16 + 8 + sizes[0];
  std::map<int64_t, std::string> pieces = {{0, head + qsc::Encode(sizes[0], 8)},
                                           {second, qsc::Encode(sizes[1], 8)}};
  if (big != 0) pieces[24] = info;
  SparseFile(path, second + 8 + sizes[1], pieces);
}

// Under AddressSanitizer the sanitizer's own memory dwarfs the program's,
// so the bound is checked in plain builds only.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryMeasured = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kMemoryMeasured = false;
#else
constexpr bool kMemoryMeasured = true;
#endif
#else
constexpr bool kMemoryMeasured = true;
#endif

// Whatever the file, the program's memory stays small: nothing is held or
// sized by what the file declares or by how long it is.
TEST(Memory, HostileFilesStayWithinBounds) {
  constexpr long kLimitKiB = 64 * 1024;
  constexpr int64_t kGiB = int64_t{1} << 30;
  ProgramFolder folder;
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"2 GiB of zero bytes", [](const fs::path& p) { SparseFile(p, 2 * kGiB, {}); }},
      {"an info document of 512 MiB",
       [](const fs::path& p) { PackageWithLargeDocument(p, 0, kGiB / 2); }},
      {"a signature document of 512 MiB",
       [](const fs::path& p) { PackageWithLargeDocument(p, 1, kGiB / 2); }},
      {"a document just past the limit",
       [](const fs::path& p) { PackageWithLargeDocument(p, 1, qpkg::kDocumentLimit + 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path file = folder.path() / "big_dwn.webp";
    c.make(file);
    testutil::ProgramRun run = folder.Run({"unpack", file.string()}, folder.path());
    EXPECT_EQ(run.output, kBanner + "invalid package\n" + kPrompt);
    if (kMemoryMeasured) {
      EXPECT_LE(run.peak_kib, kLimitKiB);
    }
    fs::remove(file);
  }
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
