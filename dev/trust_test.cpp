// The real program on what a hostile user tries against `unpack`: runs
// started together in one folder, a key text steered to the publisher's short
// hash, a package of a known name signed by another key or by nobody, and
// executable files that a package lists.
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "dev/dev.h"
#include "gtest/gtest.h"
#include "qdb/qdb.h"
#include "qio/qio.h"
#include "qpkg/format.h"
#include "qpkg/qpkg.h"
#include "qsign/qsign.h"
#include "qzip/qzip.h"
#include "testutil/packages.h"
#include "testutil/testutil.h"

namespace dev {
namespace {

namespace fs = std::filesystem;
using testutil::Snapshot;
using Tree = std::map<std::string, std::string>;
using KeyPair = std::pair<std::string, std::string>;

const std::string kExit = "press ENTER to exit... ";

std::string Banner() { return "URL : " + URL + ", OSnum : " + std::to_string(OSnum) + "\n"; }

// The line `unpack` ends with on success.
std::string Success(const std::string& name, const std::string& public_pem) {
  return Banner() + name + " : phash=" + qpkg::KeyHash(public_pem) + "\n" + kExit;
}

std::string Refusal(const std::string& name, const std::string& known,
                    const std::string& package) {
  return Banner() + name + " : key changed: known " + known + ", package " + package + "\n" +
         kExit;
}

std::string FingerprintOf(const KeyPair& key) { return qsign::Fingerprint(key.second).value; }

// A package file and the tree it unpacks to (without the version file).
struct Package {
  fs::path file;
  Tree tree;
};

// Makes packages in a scratch folder: each with one folder "pkg" holding a
// file of its own contents, so that trees of two packages mixed show.
class Packages {
 public:
  // The package `name`_dwn.webp in a folder of its own (`variant`), signed
  // with `key` unless it is null.
  Package Make(const std::string& name, const std::string& variant, const KeyPair* key,
               size_t size = 1 << 20) {
    fs::path source = dir_.path() / (variant + "-src");
    fs::create_directories(source / "pkg");
    testutil::WriteFile(source / "pkg" / "data.bin", std::string(size, variant[0]));
    testutil::WriteFile(source / "pkg" / "who.txt", variant + "\n");
    fs::path archive = dir_.path() / (variant + ".qzip");
    fs::create_directories(dir_.path() / variant);
    Package package{dir_.path() / variant / (name + "_dwn.webp"), Snapshot(source / "pkg")};
    qio::Error err = qzip::Zip(source.string(), archive.string());
    if (err.ok()) {
      err = key ? qpkg::Pack(package.file.string(), "name = \"" + name + "\"\n",
                             {{OSnum, archive.string()}}, key->first, key->second)
                : qpkg::Pack(package.file.string(), "name = \"" + name + "\"\n",
                             {{OSnum, archive.string()}});
    }
    if (!err.ok()) throw std::runtime_error("package " + variant + ": " + err.message());
    return package;
  }

 private:
  testutil::TempDir dir_;
};

const KeyPair& Key(int which) {
  static const KeyPair keys[3] = {qsign::GenerateKey(2048).value, qsign::GenerateKey(2048).value,
                                  qsign::GenerateKey(2048).value};
  return keys[which];
}

// Whether `folder` holds exactly `tree` and a version file.
bool HoldsTree(const fs::path& folder, const Tree& tree) {
  if (!fs::is_directory(folder)) return false;
  Tree unpacked = Snapshot(folder);
  return unpacked.erase(std::string(qpkg::kVersionFile)) == 1 && unpacked == tree;
}

// Pairs of unpacks started together in one program folder each give their
// own result line, and each package folder holds its own package's tree.
TEST(Together, PairsOfUnpacksInOneFolderNeverMix) {
  Packages make;
  Package signed_a = make.Make("alpha", "a", &Key(0));
  Package unsigned_b = make.Make("beta", "b", nullptr);
  Package signed_c = make.Make("gamma", "c", &Key(1));
  struct Pair {
    const char* what;
    const Package& first;
    const Package& second;
    std::string first_key, second_key;  // public-key texts, "" for unsigned
  } pairs[] = {
      {"signed and unsigned, different names", signed_a, unsigned_b, Key(0).second, ""},
      {"two signers, different names", signed_a, signed_c, Key(0).second, Key(1).second},
      {"signed, same name", signed_a, signed_a, Key(0).second, Key(0).second},
      {"unsigned, same name", unsigned_b, unsigned_b, "", ""},
  };
  testutil::ProgramFolder folder(DEV_PROGRAM);
  for (int round = 0; round < 20; ++round) {
    const Pair& pair = pairs[round % std::size(pairs)];
    SCOPED_TRACE(std::string(pair.what) + ", round " + std::to_string(round));
    testutil::ProgramRun first, second;
    std::thread other(
        [&] { second = folder.Run({"unpack", pair.second.file.string()}, folder.path()); });
    first = folder.Run({"unpack", pair.first.file.string()}, folder.path());
    other.join();

    // The program reads its argument with "/" separators on every system.
    std::string first_name = PackageName(pair.first.file.generic_string());
    std::string second_name = PackageName(pair.second.file.generic_string());
    if (first_name != second_name) {
      EXPECT_EQ(first.output, Success(first_name, pair.first_key));
      EXPECT_EQ(second.output, Success(second_name, pair.second_key));
      EXPECT_TRUE(HoldsTree(folder.path() / second_name, pair.second.tree));
      EXPECT_FALSE(fs::exists(folder.path() / "temp675"));
    } else {
      // One run unpacks; the other finds the folder there and leaves it.
      std::string success = Success(first_name, pair.first_key);
      std::string refused = Banner() + "move to ./" + first_name + "/: File exists\n" + kExit;
      EXPECT_TRUE((first.output == success && second.output == refused) ||
                  (first.output == refused && second.output == success))
          << first.output << "\n"
          << second.output;
    }
    EXPECT_TRUE(HoldsTree(folder.path() / first_name, pair.first.tree));
    fs::remove_all(folder.path() / first_name);
    fs::remove_all(folder.path() / second_name);
  }
}

// A run waiting at the exit prompt holds no lock: another unpack in the same
// folder goes ahead.
TEST(Together, ARunAtTheExitPromptBlocksNoOther) {
#if defined(_WIN32)
  GTEST_SKIP() << "holding a run at its prompt takes fork and a pipe";
#else
  Packages make;
  Package first = make.Make("alpha", "a", &Key(0));
  Package second = make.Make("beta", "b", nullptr);
  testutil::ProgramFolder folder(DEV_PROGRAM);
  testutil::TempDir io;
  fs::path output = io.path() / "stdout";
  testutil::WriteFile(output, "");  // there before the child gets to open it
  int input[2];
  ASSERT_EQ(pipe(input), 0);
  // Made before the fork: the child only makes system calls until it runs dev.
  std::string program = (folder.path() / fs::path(DEV_PROGRAM).filename()).string();
  pid_t waiting = fork();
  ASSERT_GE(waiting, 0);
  if (waiting == 0) {
    int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || dup2(input[0], 0) < 0 || dup2(out, 1) < 0) _exit(127);
    close(input[1]);
    execl(program.c_str(), program.c_str(), "unpack", first.file.c_str(), nullptr);
    _exit(127);
  }
  close(input[0]);
  // Its standard input stays open, so it waits at the prompt until told.
  for (int i = 0; i < 3000 && !testutil::ReadFile(output).ends_with(kExit); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(testutil::ReadFile(output), Success("alpha", Key(0).second));

  testutil::RunOptions patience;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  patience.kill_when = [deadline] { return std::chrono::steady_clock::now() > deadline; };
  testutil::ProgramRun other =
      folder.Run({"unpack", second.file.string()}, folder.path(), "", patience);
  EXPECT_EQ(other.output, Success("beta", ""));
  EXPECT_EQ(other.signal, 0);

  close(input[1]);
  int status = 0;
  EXPECT_EQ(waitpid(waiting, &status, 0), waiting);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
#endif
}

// The internal CRC-32 table (reflected IEEE polynomial).
uint32_t CrcTable(uint32_t index) {
  uint32_t c = index;
  for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  return c;
}

uint32_t Crc(const std::string& text) {
  uint32_t state = ~0u;
  for (unsigned char c : text) state = (state >> 8) ^ CrcTable((state ^ c) & 0xFF);
  return ~state;
}

// Four bytes that, appended to `text`, give the CRC-32 `target`: the table
// entries they must pick are found from the end, then the bytes that pick
// them from the start.
std::string CrcSuffix(const std::string& text, uint32_t target) {
  std::map<uint32_t, uint32_t> by_top_byte;
  for (uint32_t i = 0; i < 256; ++i) by_top_byte[CrcTable(i) >> 24] = i;
  uint32_t want = ~target;
  uint32_t picks[4];
  for (int k = 3; k >= 0; --k) {
    picks[k] = by_top_byte.at(want >> 24);
    want = (want ^ CrcTable(picks[k])) << 8;
  }
  uint32_t state = ~Crc(text);
  std::string suffix;
  for (uint32_t pick : picks) {
    suffix += static_cast<char>((state ^ pick) & 0xFF);
    state = (state >> 8) ^ CrcTable(pick);
  }
  return suffix;
}

// A path chunk far beyond the path limit is refused without being held, and
// the error line quotes nothing of it; inspection fails it, naming the limit.
TEST(Hostile, APathChunkBeyondTheLimitIsRefusedWithoutBeingHeld) {
  testutil::TempDir dir;
  fs::path file = dir.path() / "long_dwn.webp";
  const int64_t length = (int64_t{16} << 20) + 1;
  testutil::WithLongPath(file, length);
  testutil::ProgramFolder folder(DEV_PROGRAM);
  testutil::ProgramRun run = folder.Run({"unpack", file.string()}, folder.path());
  EXPECT_EQ(run.output, Banner() + "invalid path : " + std::to_string(length) +
                            " bytes long, more than 4096\n" + kExit);
  EXPECT_FALSE(fs::exists(folder.path() / "long"));

  testutil::ProgramRun inspect =
      testutil::RunProgram({QPACK_PROGRAM, "inspect", file.string()}, "", dir.path());
  EXPECT_EQ(inspect.status, 1) << inspect.errors;
  EXPECT_NE(inspect.output.find("bytes long, more than 4096"), std::string::npos) << inspect.output;
  EXPECT_LT(inspect.output.size(), 4096u) << inspect.output;
}

// Empty chunks behind a valid signed payload, more than a container may
// hold: the package is refused, by dev unpack and by qpack inspect, once the
// walk comes to one too many.
TEST(Hostile, MoreChunksThanAContainerHoldsAreRefused) {
  Packages make;
  Package valid = make.Make("tool", "valid", &Key(0), 1024);
  fs::path file = valid.file.parent_path() / "many" / "tool_dwn.webp";
  fs::create_directories(file.parent_path());
  testutil::WithEmptyChunks(valid.file, file, 1100000);
  testutil::ProgramFolder folder(DEV_PROGRAM);
  testutil::ProgramRun run = folder.Run({"unpack", file.string()}, folder.path());
  EXPECT_EQ(run.output, Banner() + "invalid package\n" + kExit);
  EXPECT_FALSE(fs::exists(folder.path() / "tool"));
  EXPECT_FALSE(fs::exists(folder.path() / kKnownKeys));

  testutil::ProgramRun inspect =
      testutil::RunProgram({QPACK_PROGRAM, "inspect", file.string()}, "", folder.path());
  EXPECT_EQ(inspect.status, 1);
  EXPECT_NE(inspect.errors.find("is one too many: a container holds at most 1048576 chunks"),
            std::string::npos)
      << inspect.errors;

  // As many as a container may hold: the payload is the package's, and
  // unpacked; the report lists a bounded number of chunks.
  fs::path most = valid.file.parent_path() / "most" / "tool_dwn.webp";
  fs::create_directories(most.parent_path());
  testutil::WithEmptyChunks(valid.file, most, (int64_t{1} << 20) - 3);
  run = folder.Run({"unpack", most.string()}, folder.path());
  EXPECT_EQ(run.output, Success("tool", Key(0).second));
  EXPECT_TRUE(HoldsTree(folder.path() / "tool", valid.tree));
  inspect = testutil::RunProgram({QPACK_PROGRAM, "inspect", most.string()}, "", folder.path());
  EXPECT_EQ(inspect.status, 0) << inspect.errors;
  EXPECT_NE(inspect.output.find("chunks     1038576 more, from chunk 10000 on, not listed\n"),
            std::string::npos);
}

// The key text travels in one layout only: its lines end all in LF or all
// in CR LF, the last line end optional. Whitespace anywhere else, lines of
// another length or mixed line ends could steer its short hash, so they are
// "invalid sign".
TEST(KeyText, OnlyTheCanonicalLayoutIsAccepted) {
  Packages make;
  Package signer = make.Make("tool", "signer", &Key(1));
  const std::string& lf = Key(1).second;
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::string mixed = crlf;
  mixed.erase(mixed.find('\r'), 1);
  // The base64 wrapped at 76 instead of 64 characters.
  std::string body;
  for (char c : lf.substr(lf.find('\n') + 1, lf.rfind("-----END") - lf.find('\n') - 1)) {
    if (c != '\n') body += c;
  }
  std::string wide = "-----BEGIN PUBLIC KEY-----\n";
  for (size_t at = 0; at < body.size(); at += 76) wide += body.substr(at, 76) + "\n";
  wide += "-----END PUBLIC KEY-----\n";
  struct Case {
    const char* what;
    std::string text;
    bool accepted;
  } cases[] = {
      {"LF", lf, true},
      {"LF, no last line end", lf.substr(0, lf.size() - 1), true},
      {"CR LF", crlf, true},
      {"CR LF, no last line end", crlf.substr(0, crlf.size() - 2), true},
      {"a blank line after", lf + "\n", false},
      {"spaces and tabs after", lf + " \t \t", false},
      {"a space before", " " + lf, false},
      {"a line end before", "\n" + lf, false},
      {"mixed line ends", mixed, false},
      {"lines of 76", wide, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path file =
        signer.file.parent_path() / ("layout" + std::to_string(&c - cases)) / "tool_dwn.webp";
    fs::create_directories(file.parent_path());
    testutil::WithPublicKey(signer.file, file, c.text);
    testutil::ProgramFolder folder(DEV_PROGRAM);
    testutil::ProgramRun run = folder.Run({"unpack", file.string()}, folder.path());
    EXPECT_EQ(run.output,
              c.accepted ? Success("tool", c.text) : Banner() + "invalid sign\n" + kExit);
    EXPECT_EQ(fs::exists(folder.path() / "tool"), c.accepted);
  }
}

// An attacker signs with a key of their own and appends a line to its text
// that gives the publisher's short hash: refused, never shown as the
// publisher's phash.
TEST(KeyText, ASuffixSteeringTheShortHashIsInvalid) {
  Packages make;
  Package attacker = make.Make("tool", "attacker", &Key(1));
  std::string text = Key(1).second + "\n";
  std::string steered = text + CrcSuffix(text, Crc(Key(0).second));
  ASSERT_EQ(qpkg::KeyHash(steered), qpkg::KeyHash(Key(0).second));
  fs::path file = attacker.file.parent_path() / "steered" / "tool_dwn.webp";
  fs::create_directories(file.parent_path());
  testutil::WithPublicKey(attacker.file, file, steered);

  testutil::ProgramFolder folder(DEV_PROGRAM);
  testutil::ProgramRun run = folder.Run({"unpack", file.string()}, folder.path());
  EXPECT_EQ(run.output, Banner() + "invalid sign\n" + kExit);
  EXPECT_FALSE(fs::exists(folder.path() / "tool"));
  EXPECT_FALSE(fs::exists(folder.path() / kKnownKeys));
}

// Packages of the name "tool": signed by the publisher, by another key, and
// unsigned.
class Pinning : public testing::Test {
 protected:
  void SetUp() override {
    publisher_ = make_.Make("tool", "publisher", &Key(0));
    other_ = make_.Make("tool", "other", &Key(1));
    unsigned_ = make_.Make("tool", "unsigned", nullptr);
  }

  testutil::ProgramRun Unpack(const Package& package) {
    return folder_.Run({"unpack", package.file.string()}, folder_.path());
  }
  fs::path Path(std::string_view name) const { return folder_.path() / name; }
  std::string KnownKeysText() const { return testutil::ReadFile(Path(kKnownKeys)); }

  Packages make_;
  Package publisher_, other_, unsigned_;
  testutil::ProgramFolder folder_{DEV_PROGRAM};
};

TEST_F(Pinning, AnotherKeyOrNoneForAKnownNameIsRefusedAndChangesNothing) {
  // An unsigned package of a name never seen is unpacked and pins nothing.
  EXPECT_EQ(Unpack(unsigned_).output, Success("tool", ""));
  EXPECT_FALSE(fs::exists(Path(kKnownKeys)));
  fs::remove_all(Path("tool"));

  EXPECT_EQ(Unpack(publisher_).output, Success("tool", Key(0).second));
  std::string pinned = KnownKeysText();
  EXPECT_EQ(pinned, "0.name = \"tool\"; 0.key = \"" + FingerprintOf(Key(0)) + "\"\n");
  // The same key again: unpacked as ever, once the folder is out of the way.
  fs::rename(Path("tool"), Path("tool-first"));
  EXPECT_EQ(Unpack(publisher_).output, Success("tool", Key(0).second));
  EXPECT_EQ(KnownKeysText(), pinned);

  struct Case {
    const char* what;
    const Package& package;
    std::string shown;  // the package's side of the refusal
  } cases[] = {
      {"another key", other_, FingerprintOf(Key(1))},
      {"unsigned", unsigned_, "unsigned"},
  };
  for (const Case& c : cases) {
    for (bool folder_there : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (folder_there ? ", folder there" : ", no folder"));
      fs::remove_all(Path("tool"));
      if (folder_there) fs::copy(Path("tool-first"), Path("tool"), fs::copy_options::recursive);
      Tree before = folder_there ? Snapshot(Path("tool")) : Tree();
      EXPECT_EQ(Unpack(c.package).output, Refusal("tool", FingerprintOf(Key(0)), c.shown));
      EXPECT_EQ(folder_there ? Snapshot(Path("tool")) : Tree(), before);
      EXPECT_EQ(fs::exists(Path("tool")), folder_there);
      EXPECT_EQ(KnownKeysText(), pinned);
    }
  }
}

TEST_F(Pinning, DeletingTheEntryLetsTheNewKeyIn) {
  // Another name's entry stays as the user wrote it.
  std::string other_entry = "# kept\nx.name = \"other\"\nx.key = \"SHA256:abc\"\n";
  testutil::WriteFile(Path(kKnownKeys), other_entry);
  EXPECT_EQ(Unpack(publisher_).output, Success("tool", Key(0).second));
  fs::remove_all(Path("tool"));
  EXPECT_EQ(Unpack(other_).output, Refusal("tool", FingerprintOf(Key(0)), FingerprintOf(Key(1))));

  testutil::WriteFile(Path(kKnownKeys), other_entry);
  EXPECT_EQ(Unpack(other_).output, Success("tool", Key(1).second));
  EXPECT_EQ(KnownKeysText(),
            other_entry + "0.name = \"tool\"; 0.key = \"" + FingerprintOf(Key(1)) + "\"\n");
  EXPECT_TRUE(HoldsTree(Path("tool"), other_.tree));
}

// A publisher hands out the entry before the first download: the first
// package of another signer is refused already.
TEST_F(Pinning, AnEntryGivenInAdvance) {
  testutil::WriteFile(Path(kKnownKeys),
                      "tool.name = \"tool\"; tool.key = \"" + FingerprintOf(Key(0)) + "\"");
  EXPECT_EQ(Unpack(other_).output, Refusal("tool", FingerprintOf(Key(0)), FingerprintOf(Key(1))));
  EXPECT_FALSE(fs::exists(Path("tool")));
  EXPECT_EQ(Unpack(publisher_).output, Success("tool", Key(0).second));
  EXPECT_TRUE(HoldsTree(Path("tool"), publisher_.tree));
}
// Windows finds the folder ./tool/ under names of other case and with
// trailing dots or spaces: a package named in another case is checked
// against the pin of "tool", one with trailing dots or spaces is no package
// name, and the known keys may hold only one of them.
TEST_F(Pinning, NamesOfThePinnedFolderAreCheckedAgainstItsPin) {
  if (!testutil::kWindows) GTEST_SKIP() << "names of one folder: only Windows folds case and dots";
  EXPECT_EQ(Unpack(publisher_).output, Success("tool", Key(0).second));
  std::string pinned = KnownKeysText();
  Tree before = Snapshot(Path("tool"));
  struct Case {
    std::string name;
    const KeyPair* key;  // null for unsigned
    std::string shown;   // the package's side of the refusal; empty: no package name
  } cases[] = {
      {"TOOL", &Key(1), FingerprintOf(Key(1))},
      {"TOOL", nullptr, "unsigned"},
      {"tool.", &Key(1), ""},
      {"tool.", nullptr, ""},
      {"Tool. .", &Key(2), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ", " + c.shown);
    Package alias = make_.Make(c.name, "alias-" + std::to_string(&c - cases), c.key);
    std::string refusal = c.shown.empty()
                              ? Banner() + c.name +
                                    " : not a package name (a dot or a space at its end, which "
                                    "Windows drops)\n" +
                                    kExit
                              : Refusal(c.name, FingerprintOf(Key(0)), c.shown);
    EXPECT_EQ(Unpack(alias).output, refusal);
    EXPECT_EQ(Snapshot(Path("tool")), before);
    EXPECT_EQ(KnownKeysText(), pinned);
  }

  std::string twice = pinned + "1.name = \"TOOL.\"; 1.key = \"" + FingerprintOf(Key(1)) + "\"\n";
  testutil::WriteFile(Path(kKnownKeys), twice);
  // Either entry may be the one found second.
  std::string output = Unpack(unsigned_).output;
  auto twice_line = [](const std::string& name) {
    return Banner() + "known keys " + std::string(kKnownKeys) + ": the package " + name +
           " has two entries\n" + kExit;
  };
  EXPECT_TRUE(output == twice_line("tool") || output == twice_line("TOOL.")) << output;
  EXPECT_EQ(KnownKeysText(), twice);
}

// A key that cannot be recorded is no success: the error line takes the
// place of the result line, the file stays as it was, and no folder is
// announced without its pin.
TEST_F(Pinning, AKeyThatCannotBeRecordedIsReportedAndLeavesNoFolder) {
  fs::create_directory(Path(std::string(kKnownKeys) + ".tmp"));
  testutil::ProgramRun run = Unpack(publisher_);
  EXPECT_TRUE(run.output.starts_with(Banner() + "known keys: ")) << run.output;
  EXPECT_EQ(run.output.find("phash"), std::string::npos) << run.output;
  EXPECT_FALSE(fs::exists(Path(kKnownKeys)));
  EXPECT_FALSE(fs::exists(Path("tool")));

  // Nor does a pin stay for a folder that was not moved into place.
  fs::remove(Path(std::string(kKnownKeys) + ".tmp"));
  fs::create_directory(Path("tool"));
  run = Unpack(publisher_);
  EXPECT_TRUE(run.output.starts_with(Banner() + "move to ./tool/: ")) << run.output;
  EXPECT_FALSE(fs::exists(Path(kKnownKeys)));
  testutil::WriteFile(Path(kKnownKeys), "# mine\n");
  run = Unpack(publisher_);
  EXPECT_EQ(KnownKeysText(), "# mine\n");
}

// A line added by hand while an unpack runs is kept: the file is read again
// under the lock just before the new pin is written. The edit lands while
// the payload is read, unless the unpack is done by then; either way it is
// never lost.
TEST_F(Pinning, AHandEditMadeDuringAnUnpackIsKept) {
  Package big = make_.Make("big", "big", &Key(0), size_t{64} << 20);
  const std::string edit = "x.name = \"other\"; x.key = \"SHA256:abc\"\n";
  std::atomic<bool> edited = false;
  std::thread editor([&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(Path("temp675/temp.webp")) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // As an editor saves: a whole new file under the name. Windows may
    // refuse the rename while the program renames its own file there.
    testutil::WriteFile(Path("edited.tmp"), edit);
    std::error_code failed;
    for (int i = 0; i < 100; ++i) {
      fs::rename(Path("edited.tmp"), Path(kKnownKeys), failed);
      if (!failed) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    edited = !failed;
  });
  testutil::ProgramRun run = Unpack(big);
  editor.join();
  ASSERT_TRUE(edited);
  EXPECT_EQ(run.output, Success("big", Key(0).second));
  std::string text = KnownKeysText();
  EXPECT_TRUE(text.starts_with(edit)) << text;
  // The pin is there unless the edit replaced the file after it was written.
  EXPECT_TRUE(text == edit ||
              text == edit + "0.name = \"big\"; 0.key = \"" + FingerprintOf(Key(0)) + "\"\n")
      << text;
}

// The names of the program's own files, under every name Windows gives
// their folder, are no package names: refused before anything is unpacked,
// and the pins hold afterwards.
TEST_F(Pinning, OwnFileNamesAreRefusedAndThePinsHold) {
  EXPECT_EQ(Unpack(publisher_).output, Success("tool", Key(0).second));
  std::string pinned = KnownKeysText();
  fs::remove_all(Path("tool"));
  const std::string names[] = {"known_keys.qdb",
                               "known_keys.qdb.tmp",
                               "KNOWN_KEYS.qdb. ",
                               "temp675",
                               "temp675.lock",
                               "TEMP675.",
                               "dev",
                               "dev.exe",
                               "tool_dwn.webp",
                               "tool_dwn.webp.part.state",
                               "tool_dwn.webp.lock"};
  for (const std::string& name : names) {
    if (!testutil::kWindows || name.back() != ' ') {
      SCOPED_TRACE(name);
      for (const KeyPair* key : {&Key(1), static_cast<const KeyPair*>(nullptr)}) {
        Package own =
            make_.Make(name, "own" + std::to_string(&name - names) + (key ? "s" : "u"), key);
        EXPECT_EQ(Unpack(own).output, Banner() + name +
                                          " : not a package name (the name of one of dev's own "
                                          "files)\n" +
                                          kExit);
        EXPECT_EQ(KnownKeysText(), pinned);
      }
    }
  }
  EXPECT_EQ(Unpack(other_).output, Refusal("tool", FingerprintOf(Key(0)), FingerprintOf(Key(1))));
  EXPECT_EQ(KnownKeysText(), pinned);
  EXPECT_EQ(Unpack(publisher_).output, Success("tool", Key(0).second));
  std::vector<std::string> left;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder_.path())) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = {fs::path(DEV_PROGRAM).filename().string(),
                                       std::string(kKnownKeys).substr(2),
                                       std::string(kUnpackLock).substr(2), "tool"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

// A name that is not UTF-8 would be recorded as another name (U+FFFD) and
// its pin dodged: it is refused, signed or not.
TEST_F(Pinning, ANameThatIsNoUtf8IsRefused) {
  if (testutil::kWindows) GTEST_SKIP() << "Windows file names are UTF-16: every name is UTF-8";
  for (const KeyPair* key : {&Key(0), &Key(1), static_cast<const KeyPair*>(nullptr)}) {
    Package odd =
        make_.Make("tool\xff", key ? "odd-" + FingerprintOf(*key).substr(7, 4) : "odd", key);
    EXPECT_EQ(Unpack(odd).output,
              Banner() + "tool\xff : not a package name (not valid UTF-8)\n" + kExit);
    EXPECT_FALSE(fs::exists(Path(kKnownKeys)));
    EXPECT_FALSE(fs::exists(Path("tool\xff")));
  }
}

// A known-keys file that cannot be read never counts as empty: nothing is
// unpacked, not even an unsigned package, and the file stays as it is.
TEST_F(Pinning, AnUnreadableKnownKeysFileStopsTheUnpack) {
  std::string path = std::string(kKnownKeys);
  struct Case {
    const char* what;
    std::string text;  // the file's contents; a folder when empty
    std::string line;
  } cases[] = {
      {"a folder", "", "known keys: read " + path + ": it is a folder"},
      {"not qdb text", "tool.name = \"tool\n",
       "known keys " + path + ": invalid value : tool.name = \"tool"},
      {"a name without its key", "0.name = \"tool\"\n", "known keys " + path + ": entry 0 has no key"},
      {"a key without its name", "0.key = \"SHA256:x\"\n",
       "known keys " + path + ": entry 0 has no name"},
      {"an empty key", "0.name = \"tool\"; 0.key = \"\"\n",
       "known keys " + path + ": entry 0 has no key"},
      {"a name twice", "0.name = \"tool\"; 0.key = \"SHA256:x\"\n1.name = \"tool\"; 1.key = \"SHA256:y\"\n",
       "known keys " + path + ": the package tool has two entries"},
      {"another key", "tool = \"SHA256:x\"\n", "known keys " + path + ": tool is neither a name nor a key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Path(kKnownKeys));
    if (c.text.empty()) {
      fs::create_directory(Path(kKnownKeys));
    } else {
      testutil::WriteFile(Path(kKnownKeys), c.text);
    }
    for (const Package* package : {&unsigned_, &publisher_}) {
      EXPECT_EQ(Unpack(*package).output, Banner() + c.line + "\n" + kExit);
      EXPECT_FALSE(fs::exists(Path("tool")));
      EXPECT_FALSE(fs::exists(Path("temp675")));
    }
    if (!c.text.empty()) {
      EXPECT_EQ(KnownKeysText(), c.text);
    }
  }
}

// The permission bits of `path` (POSIX).
fs::perms Bits(const fs::path& path) {
  return fs::symlink_status(path).permissions() & fs::perms::mask;
}

// A folder with an executable script, built by the real qpack and unpacked
// by the real dev: the script keeps its bit, as far as the umask allows, and
// runs; the other files stay as they were made.
TEST(Executables, AScriptBuiltExecutableRunsOnceUnpacked) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows files have no execute bit";
#else
  testutil::TempDir scratch;
  fs::path tool = scratch.path() / "src" / "tool";
  fs::create_directories(tool / "bin");
  testutil::WriteFile(tool / "bin" / "run.sh", "#!/bin/sh\necho ran\n");
  testutil::WriteFile(tool / "readme.txt", "read me\n");
  testutil::WriteFile(tool / "bin" / "owner-only", "#!/bin/sh\n");
  fs::permissions(tool / "bin" / "run.sh", fs::perms(0755));
  fs::permissions(tool / "readme.txt", fs::perms(0644));
  fs::permissions(tool / "bin" / "owner-only", fs::perms(0700));
  testutil::WriteFile(scratch.path() / "tool.qdb",
                      "name = \"tool\"\nversion = 1.0\nrelease = \"r\"\ntext = \"t\"\n");
  const std::string package = (scratch.path() / "tool_dwn.webp").string();
  testutil::ProgramRun build = testutil::RunProgram(
      {QPACK_PROGRAM, "build", "--info", "tool.qdb", "--payload",
       std::to_string(OSnum) + "=src/tool", package},
      "", scratch.path());
  ASSERT_EQ(build.status, 0) << build.errors;
  testutil::ProgramRun inspect =
      testutil::RunProgram({QPACK_PROGRAM, "inspect", package}, "", scratch.path());
  EXPECT_NE(inspect.output.find("exec0 = \"tool/bin/owner-only#ntool/bin/run.sh\""),
            std::string::npos)
      << inspect.output;

  struct Case {
    mode_t umask;
    fs::perms script, owner_only, readme;
  } cases[] = {
      {022, fs::perms(0755), fs::perms(0711), fs::perms(0644)},
      {077, fs::perms(0700), fs::perms(0700), fs::perms(0600)},
      {002, fs::perms(0775), fs::perms(0711), fs::perms(0664)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.umask);
    testutil::ProgramFolder folder(DEV_PROGRAM);
    mode_t before = ::umask(c.umask);
    testutil::ProgramRun run = folder.Run({"unpack", package}, folder.path());
    ::umask(before);
    ASSERT_EQ(run.output, Success("tool", "")) << run.errors;
    fs::path unpacked = folder.path() / "tool";
    EXPECT_EQ(Bits(unpacked / "bin" / "run.sh"), c.script);
    EXPECT_EQ(Bits(unpacked / "bin" / "owner-only") & fs::perms(0111),
              c.owner_only & fs::perms(0111));
    EXPECT_EQ(Bits(unpacked / "readme.txt"), c.readme);
    EXPECT_EQ(Bits(unpacked / std::string(qpkg::kVersionFile)) & fs::perms(0111), fs::perms(0));
    testutil::ProgramRun script =
        testutil::RunProgram({(unpacked / "bin" / "run.sh").string()}, "", folder.path());
    EXPECT_EQ(script.output, "ran\n");
    EXPECT_EQ(script.status, 0);
  }
#endif
}

// The list is the package's word, covered by its checksum and signature, but
// every path on it must be a regular file of the payload; anything else makes
// the package invalid, says which path, and leaves no folder.
TEST(Executables, AListedPathThatIsNoFileOfThePayloadIsInvalid) {
  testutil::TempDir scratch;
  fs::path source = scratch.path() / "src";
  fs::create_directories(source / "tool" / "sub");
  testutil::WriteFile(source / "tool" / "readme.txt", "read me\n");
  const std::string archive = scratch / "payload.qzip";
  ASSERT_TRUE(qzip::Zip(source.string(), archive).ok());
  struct Case {
    std::string list;  // the text under exec0
    bool valid;
  } cases[] = {
      {"tool/readme.txt", true},
      {"tool/readme.txt\n", true},
      {"tool/missing", false},
      {"tool/sub", false},
      {"tool", false},
      {"tool/readme.txt/", false},
      {"../tool/readme.txt", false},
      {"/etc/passwd", false},
      {"tool/readme.txt\ntool/missing", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    fs::path file = scratch.path() / "tool_dwn.webp";
    qdb::toolbox doc = qdb::Initqdb();
    ASSERT_TRUE(doc.Put("name", std::string("tool")).ok());
    ASSERT_TRUE(doc.Put(qpkg::ExecKey(0), c.list).ok());
    qio::Result<std::string> info = doc.Write();
    ASSERT_TRUE(qpkg::Pack(file.string(), info.value, {{OSnum, archive}}, Key(0).first,
                           Key(0).second)
                    .ok());
    testutil::ProgramFolder folder(DEV_PROGRAM);
    testutil::ProgramRun run = folder.Run({"unpack", file.string()}, folder.path());
    // Windows has no execute bits and ignores the list.
    if (c.valid || testutil::kWindows) {
      EXPECT_EQ(run.output, Success("tool", Key(0).second)) << run.errors;
      if (!testutil::kWindows) {
        EXPECT_NE(Bits(folder.path() / "tool" / "readme.txt") & fs::perms::owner_exec,
                  fs::perms::none);
      }
      continue;
    }
    EXPECT_EQ(run.output, Banner() + "invalid package\n" + kExit);
    EXPECT_NE(run.errors.find("as executable, which is no file of payload 0"), std::string::npos)
        << run.errors;
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(fs::exists(folder.path() / "tool"));
    EXPECT_FALSE(fs::exists(folder.path() / "temp675" / "temp"));
  }
}

}  // namespace
}  // namespace dev
