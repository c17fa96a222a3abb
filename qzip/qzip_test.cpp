/*
 * Tests the archive reader and writer from outside: archives are written chunk by chunk or byte by
 * byte, extracted into a temporary folder, and judged by the error text and by a snapshot of what
 * lies on disk afterwards. Most tests are tables of cases run through one loop, sharing a target
 * that each extraction empties first. The streaming Unzipper has no expected texts of its own; it
 * must match what Unzip gave for the same bytes. PathCheck is also run directly under all three
 * rule sets, so that Windows and case-folding refusals are tested on any host. Zip is tested by
 * round trips, by its layout, and by what it refuses.
 */
#include "qzip/qzip.h"

#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "qio/qio.h"
#include "qsc/qsc.h"
#include "qzip/entry.h"
#include "testutil/testutil.h"

namespace qzip {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::Snapshot;
using testutil::TempDir;
using testutil::WriteFile;

// Writes a container with the given chunks; the reserve holds the checksum
// of chunk 0 unless `crc_right` is false.
void WriteArchive(const std::string& path, const std::vector<std::string>& chunks,
                  const std::string& subtype = "qzip", bool crc_right = true) {
  // The ASSERT macros return from this helper only, so after a failure here the calling test still
  // goes on, with whatever archive is at `path`.
  qio::Result<qsc::Writer> writer = qsc::Writer::Create(path, subtype);
  ASSERT_TRUE(writer.ok()) << writer.err.message();
  for (const std::string& chunk : chunks) ASSERT_TRUE(writer.value.Add(chunk).ok());
  std::string crc = chunks.empty() ? "" : qsc::Crc32hash(chunks[0]);
  if (!crc_right) crc = "bad!";
  // The reserve is filled up to 8 bytes: a 4-byte checksum gets 4 zeros, and an archive without
  // chunks, which has no checksum, gets 8.
  ASSERT_TRUE(writer.value.SetReserve(crc + std::string(8 - crc.size(), '\0')).ok());
  ASSERT_TRUE(writer.value.Finish().ok());
}

using Tree = std::map<std::string, std::string>;

// Several cases break more than one rule, so that the message shows which check came first: a
// wrong subtype with a wrong checksum must answer "InvalidQZIP", and a wrong checksum with an even
// count "InvalidCRC". Without the check, four chunks make (4 - 1) / 2 = 1 file, so the lone path
// "g" is left out.
TEST(Unzip, ChecksInTheirOrder) {
  struct Case {
    const char* name;
    std::string subtype;
    bool crc_right;
    std::vector<std::string> chunks;
    bool check;
    std::string error;
    Tree tree;
  } cases[] = {
      {"wrong subtype and checksum", "QPKG", false, {"d", "d/f", "x"}, true, "InvalidQZIP", {}},
      {"wrong checksum, even count", "qzip", false, {"d", "d/f"}, true, "InvalidCRC", {}},
      {"even count", "qzip", true, {"d", "d/f"}, true, "InvalidChunk", {}},
      {"all right", "qzip", true, {"d", "d/f", "x"}, true, "", {{"d", "<folder>"}, {"d/f", "x"}}},
      {"unchecked, last chunk ignored", "QPKG", false, {"", "f", "x", "g"}, false, "", {{"f", "x"}}},
      {"folder list only", "qzip", true, {""}, true, "", {}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One archive name and one target serve all cases. A refused case expects an empty tree, which
    // also shows that the files of the case before were cleared.
    WriteArchive(dir / "a.webp", c.chunks, c.subtype, c.crc_right);
    EXPECT_EQ(Unzip(dir / "a.webp", dir / "t", c.check).message(), c.error);
    EXPECT_EQ(Snapshot(dir.path() / "t"), c.tree);
  }
}

TEST(Unzip, UnreadableArchives) {
  TempDir dir;
  WriteFile(dir / "plain", "no container here");
  // The header is 8 bytes of marks and 8 of reserve, so the chunk's length stands at offset 16, as
  // the message says. It promises 100 bytes where 3 follow.
  WriteFile(dir / "overlong", "QSC5qzip" + std::string(8, '\0') + qsc::Encode(100, 8) + "abc");
  struct Case {
    const char* name;
    std::string archive, error;
  } cases[] = {
      {"missing", dir / "missing", "NoSuchFile"},
      {"no container", dir / "plain", "InvalidQSC5"},
      {"overlong chunk", dir / "overlong", "chunk at offset 16 runs past the end of the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Unzip(c.archive, dir / "t", true).message(), c.error);
    // The target is made before the archive is judged, so even a missing archive leaves an empty
    // folder rather than none.
    EXPECT_TRUE(fs::is_directory(dir.path() / "t"));
    EXPECT_TRUE(Snapshot(dir.path() / "t").empty());
  }

  WriteArchive(dir / "empty.webp", {});
  // An archive without chunks has a readable container but no folder list to look at; callers get
  // an exception here, not an Error.
  EXPECT_THROW((void)Unzip(dir / "empty.webp", dir / "t", true), std::out_of_range);
}

// Shows which refusals come before extraction and which during it. "a\na" fails in PathCheck, so
// nothing is made. In "a\n\nb" the empty line has a form of its own and passes PathCheck; then "a"
// is made, and the empty line names the target itself, which exists already, so "a" is left
// behind. Folders are made one level at a time, hence the platform's message for a missing parent.
TEST(Unzip, FolderListForms) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string error;  // with "T" for the target folder
    Tree tree;
  } cases[] = {
      {"parent first", {"a\na/b"}, "", {{"a", "<folder>"}, {"a/b", "<folder>"}}},
      {"backslash separates",
       {"a\na\\b", "a\\b\\f", "x"},
       "",
       {{"a", "<folder>"}, {"a/b", "<folder>"}, {"a/b/f", "x"}}},
      {"parent missing", {"a/b"}, "mkdir Ta/b: No such file or directory", {}},
      {"empty line names the target", {"a\n\nb"}, "invalid package", {{"a", "<folder>"}}},
      {"newline at the end", {"a\n"}, "invalid package", {{"a", "<folder>"}}},
      {"listed twice", {"a\na"}, "invalid package", {}},
      {"file without its folder", {"", "x/f", "data"}, "open Tx/f: No such file or directory", {}},
      {"a climb that stays inside",
       {"a\na/../c", "a/../c/f", "x"},
       "",
       {{"a", "<folder>"}, {"c", "<folder>"}, {"c/f", "x"}}},
      {"one path twice", {"", "f", "one", "f", "two"}, "invalid package", {}},
      {"one path in two forms", {"a", "a/f", "one", "a/./f", "two"}, "invalid package", {}},
  };
  TempDir dir;
  std::string target = dir / "t/";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteArchive(dir / "a.webp", c.chunks);
    std::string error = c.error;
    // Only the first "T" is replaced, so an expected text must not hold another capital T before
    // the placeholder. The target is given with its "/" because the messages quote it with one.
    if (size_t at = error.find('T'); at != std::string::npos) error.replace(at, 1, target);
    EXPECT_EQ(Unzip(dir / "a.webp", target, true).message(), error);
    EXPECT_EQ(Snapshot(target), c.tree);
  }
}

TEST(Unzip, RefusesPathsOutOfTheTarget) {
  // The last entry needs its length of 3 spelled out, since a plain literal would end at the NUL.
  // "a/.. /x" holds a part of two dots and a blank, which is not ".." but is refused as dots and
  // blanks only.
  const std::string bad[] = {
      "/abs",      "\\abs",      "//host/share", "\\\\host\\share", "C:", "C:x", "C:/x",
      "c:\\x",     "..",         "../x",         "a/../../x",       "a\\..\\..\\x",
      "./..",      "a/./../..",  "...",          ". .",             "a/.. /x",
      std::string("a\0b", 3),
  };
  TempDir dir;
  // The target lies one folder down, so a path that climbed one level would land in "deep", inside
  // the tree that the last snapshot of the loop counts.
  fs::create_directory(dir.path() / "deep");
  std::string target = dir / "deep/t";
  for (const std::string& path : bad) {
    SCOPED_TRACE(path);
    // The expected text quotes the path whole, which holds as long as the entries above stay too
    // short for qio::Cut to shorten.
    std::string refused = "invalid path : " + path;
    // As a folder of the list, behind one that is fine: the list is checked
    // whole before any folder is made.
    WriteArchive(dir / "a.webp", {"ok\n" + path});
    EXPECT_EQ(Unzip(dir / "a.webp", target, true).message(), refused);
    EXPECT_EQ(Snapshot(target), Tree());
    // As a file path, behind a file that is fine: every path is checked
    // before any file is made.
    WriteArchive(dir / "a.webp", {"", "f", "1", path, "2"});
    EXPECT_EQ(Unzip(dir / "a.webp", target, true).message(), refused);
    EXPECT_EQ(Snapshot(target), Tree());
    // Nothing appeared beside the target or above it.
    EXPECT_EQ(Snapshot(dir.path()).size(), 3u) << "a.webp, deep, deep/t and no more";
  }
}

TEST(Unzip, TargetForms) {
  TempDir dir;
  WriteArchive(dir / "a.webp", {"d", "d/f", "x"});
  Tree want = {{"d", "<folder>"}, {"d/f", "x"}};

  // "\" separators and no trailing "/"; whatever was there goes first.
  fs::create_directories(dir.path() / "t/old");
  // The backslash must act as a separator on Linux too; taken as part of a name it would make a
  // sibling of the temporary folder and leave "t/old" in place.
  EXPECT_TRUE(Unzip(dir / "a.webp", dir.path().string() + "\\t", true).ok());
  EXPECT_EQ(Snapshot(dir.path() / "t"), want);

  // Only the last level of a target is created, so a missing parent is an error, and the parent
  // must not appear as a side effect.
  EXPECT_EQ(Unzip(dir / "a.webp", dir / "no/t", true).message(),
            "mkdir " + (dir / "no/t/") + ": No such file or directory");
  EXPECT_FALSE(fs::exists(dir.path() / "no"));

  // An empty target is ./temp570/ beside the caller.
  fs::path before = fs::current_path();
  fs::current_path(dir.path());
  qio::Error err = Unzip("a.webp", "", true);
  // The working folder is put back before anything is tested, because it belongs to the whole
  // process and later tests would otherwise run inside a temporary folder.
  fs::current_path(before);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(Snapshot(dir.path() / "temp570"), want);

  // A link in the target's place is removed, not followed.
  if (testutil::kWindows) GTEST_SKIP() << "a link in the way: a plain Windows user cannot make one";
  fs::create_directories(dir.path() / "keep/inner");
  fs::create_directory_symlink(dir.path() / "keep", dir.path() / "link");
  // The trailing "/" makes this the harder form, as many systems follow a link written that way.
  // Both halves count: "keep/inner" must survive, and "link" must hold the new tree.
  EXPECT_TRUE(Unzip(dir / "a.webp", dir / "link/", true).ok());
  EXPECT_TRUE(fs::exists(dir.path() / "keep/inner"));
  EXPECT_EQ(Snapshot(dir.path() / "link"), want);
}

// A file size limit makes the platform refuse writes past 1 MiB, as a full
// disk would; the failure must come back rather than a truncated success.
TEST(Unzip, ReportsFailedWrites) {
#if defined(_WIN32)
  GTEST_SKIP() << "a file size limit: Windows has none";
#else
  TempDir dir;
  // Written before the limit is lowered, since the archive itself is larger than 1 MiB and could
  // not be made afterwards.
  WriteArchive(dir / "a.webp", {"", "f", std::string(2 << 20, 'x')});
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit low = old;
  // Only the soft limit goes down. A process may raise it again up to the hard limit, which is
  // what lets the old value come back below.
  low.rlim_cur = 1 << 20;
  // By default SIGXFSZ ends the process. Once it is ignored, the write fails with EFBIG instead,
  // whose text is the "File too large" expected below.
  sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
  qio::Error err = Unzip(dir / "a.webp", dir / "t", true);
  // Limit and handler are restored before the expectation, so that reporting a failure is not
  // itself held to 1 MiB per file.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);
  // The error names the file it could not write.
  EXPECT_EQ(err.message(), "write " + (dir / "t/f") + ": File too large");
#endif
}

// What an extraction answers and leaves: the error text (or "fault") and the
// target's tree.
struct Outcome {
  std::string error;
  Tree tree;
  bool operator==(const Outcome&) const = default;
};

// Turns the exception for an archive without chunks into the text "fault", so that it can be
// compared like any message. The snapshot is taken in both cases.
Outcome UnzipOutcome(const std::string& archive, const std::string& target) {
  Outcome out;
  try {
    out.error = Unzip(archive, target, true).message();
  } catch (const std::out_of_range&) {
    out.error = "fault";
  }
  out.tree = Snapshot(target);
  return out;
}

// The archive fed to an Unzipper in pieces of `piece` bytes.
Outcome StreamOutcome(const std::string& archive, const std::string& target, size_t piece) {
  std::string bytes = ReadFile(archive);
  Outcome out;
  Unzipper unzip;
  qio::Error started = unzip.Start(target, static_cast<int64_t>(bytes.size()), true);
  EXPECT_TRUE(started.ok()) << started.message();
  // substr shortens the last piece by itself. Feeding goes on after a failure inside the Unzipper,
  // because Feed reports nothing and the verdict comes from Finish.
  for (size_t at = 0; at < bytes.size(); at += piece) {
    unzip.Feed(std::string_view(bytes).substr(at, piece));
  }
  // Only Finish may answer with the fault; the same exception out of Start or Feed is not caught
  // and fails the test.
  try {
    out.error = unzip.Finish().message();
  } catch (const std::out_of_range&) {
    out.error = "fault";
  }
  out.tree = Snapshot(target);
  return out;
}

// Archives whose chunk list is written by hand after a header.
std::string RawArchive(const std::string& chunks) {
  // The reserve is written as zeros whatever `chunks` holds, and no end mark is added, so the
  // caller decides how the chunk list ends. The cases below begin it with an empty folder list.
  return qsc::Webpbase() + "QSC5qzip" + std::string(8, '\0') + chunks;
}

// One chunk as it lies in the container: its length, encoded in 8 bytes, then its data.
std::string Chunk(const std::string& data) { return qsc::Encode(static_cast<int64_t>(data.size()), 8) + data; }

// A folder list of `count` folders f0, f1, ...
std::string FolderList(int count) {
  std::string list;
  // The newline goes in front of every name but the first: 3 gives "f0\nf1\nf2". A newline at the
  // end would add an empty folder to the count.
  for (int i = 0; i < count; ++i) list += (i ? "\n" : "") + ("f" + std::to_string(i));
  return list;
}

// Paths, folder lists and folder counts beyond their limits are refused, the
// folder list before any folder is made, a path before it is read.
TEST(Unzip, Limits) {
  TempDir dir;
  std::string target = dir / "t";
  WriteArchive(dir / "a.webp", {"", std::string(4097, 'p'), "x"});
  EXPECT_EQ(Unzip(dir / "a.webp", target, true).message(),
            "invalid path : 4097 bytes long, more than 4096");
  // One of 4096 bytes is taken: what the file system then says of it is
  // another matter.
  WriteArchive(dir / "a.webp", {"", std::string(4096, 'p'), "x"});
  // Asks only that the refusal for length is absent, so the test does not depend on how long a
  // name the file system takes.
  EXPECT_EQ(Unzip(dir / "a.webp", target, true).message().find("bytes long"), std::string::npos);

  // The good folder "ok" comes first, so the empty tree below proves that the list was judged
  // whole before a folder was made.
  WriteArchive(dir / "a.webp", {"ok\n" + std::string(4097, 'p')});
  EXPECT_EQ(Unzip(dir / "a.webp", target, true).message(),
            "invalid path : 4097 bytes long, more than 4096");
  EXPECT_EQ(Snapshot(target), Tree());
  WriteArchive(dir / "a.webp", {FolderList(100001)});
  EXPECT_EQ(Unzip(dir / "a.webp", target, true).message(), "too many folders : more than 100000");
  EXPECT_EQ(Snapshot(target), Tree());
  // One byte over the limit, 16777217, and all of it a single name. That name is far above
  // kPathLimit too, so the message also shows that the list's length is looked at first.
  WriteArchive(dir / "a.webp", {std::string((16 << 20) + 1, 'f')});
  EXPECT_EQ(Unzip(dir / "a.webp", target, true).message(),
            "folder list too long : 16777217 bytes, more than 16777216");
  EXPECT_EQ(Snapshot(target), Tree());

  // A quoted path is cut short.
  std::string climb = "../" + std::string(300, 'c');
  // The path has 303 bytes, of which the message keeps the first 200 and adds "...".
  WriteArchive(dir / "a.webp", {"", climb, "x"});
  EXPECT_EQ(Unzip(dir / "a.webp", target, true).message(),
            "invalid path : " + climb.substr(0, 200) + "...");
}

// "d/" `levels` times.
std::string Deep(int levels) {
  // Ends in "/", so that a file name can be put straight behind it: Deep(2) + "f" is "d/d/f",
  // three levels.
  std::string path;
  for (int i = 0; i < levels; ++i) path += "d/";
  return path;
}

// The folder list of every folder of Deep(levels), parents first.
std::string DeepList(int levels) {
  std::string list, path;
  for (int i = 0; i < levels; ++i) {
    // Each round makes the path one level longer and lists it, so a parent stands before its
    // child: 3 gives "d", "d/d" and "d/d/d".
    path += i == 0 ? "d" : "/d";
    list += (i == 0 ? "" : "\n") + path;
  }
  return list;
}

// The rules of each system for the paths of one archive, as readers and
// writers apply them: "" when the paths pass, else the start of the refusal.
TEST(PathCheck, RulesOfEachSystem) {
  // Each case gives its paths in order and one expected text per rule set. The accented names are
  // two-byte UTF-8 letters, so folding has to reach past ASCII. The short name passes everywhere
  // because PathCheck sees only text; such an alias is caught when the file is made. The level
  // cases sit on both sides of the limit: 255 folders and a name make 256.
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::string exact, case_folds, windows;
  } cases[] = {
      {"case only", {"dup.txt", "DUP.TXT"}, "", "invalid package", "invalid package"},
      {"accented case", {"\xc3\xa9.txt", "\xc3\x89.txt"}, "", "invalid package", "invalid package"},
      {"trailing dot and space",
       {"a.txt", "a.txt.", "a.txt "},
       "",
       "",
       "invalid path : a.txt. (\"a.txt.\": a dot or a space at its end"},
      {"devices",
       {"plain.txt", "sub/NUL"},
       "",
       "",
       "invalid path : sub/NUL (\"NUL\": a name Windows keeps for a device)"},
      {"device with an extension",
       {"aux.txt"},
       "",
       "",
       "invalid path : aux.txt (\"aux.txt\": a name"},
      {"console", {"con"}, "", "", "invalid path : con ("},
      {"printer", {"lpt9"}, "", "", "invalid path : lpt9 ("},
      {"stream name", {"a.txt", "a.txt::$DATA"}, "", "", "invalid path : a.txt::$DATA ("},
      {"hidden stream", {"a.txt:hidden"}, "", "", "invalid path : a.txt:hidden ("},
      {"refused characters", {"a<b>.txt"}, "", "", "invalid path : a<b>.txt ("},
      {"a control", {"a\x07.txt"}, "", "", "invalid path : a\x07.txt ("},
      {"no UTF-8",
       {"a\xff.txt", "a\xfe.txt"},
       "invalid path : a\xff.txt (not UTF-8)",
       "invalid path : a\xff.txt (not UTF-8)",
       "invalid path : a\xff.txt (not UTF-8)"},
      {"a bad byte beside U+FFFD",
       {"a\xef\xbf\xbd.txt", "a\xff.txt"},
       "invalid path : a\xff.txt (not UTF-8)",
       "invalid path : a\xff.txt (not UTF-8)",
       "invalid path : a\xff.txt (not UTF-8)"},
      {"one path twice", {"f", "f"}, "invalid package", "invalid package", "invalid package"},
      {"one path in two forms",
       {"a/b", "a/x/../b"},
       "invalid package",
       "invalid package",
       "invalid package"},
      {"a folder and a file of one name", {"a", "A"}, "", "invalid package", "invalid package"},
      {"a short name is no other name here", {"longfilename.txt", "LONGFI~1.TXT"}, "", "", ""},
      {"256 levels", {Deep(255) + "f"}, "", "", ""},
      {"257 levels",
       {Deep(256) + "f"},
       "invalid path : " + qio::Cut(Deep(256) + "f") + " (more than 256 levels deep)",
       "invalid path : ",
       "invalid path : "},
  };
  for (const Case& c : cases) {
    for (auto [rules, want] :
         {std::pair{NameRules::kExact, c.exact}, std::pair{NameRules::kCaseFolds, c.case_folds},
          std::pair{NameRules::kWindows, c.windows}}) {
      SCOPED_TRACE(std::string(c.name) + ", rules " + std::to_string(static_cast<int>(rules)));
      // A new PathCheck for each rule set, because it remembers the paths it was given and a
      // second run on the same one would clash with the first.
      PathCheck check(rules);
      qio::Error err;
      for (const std::string& path : c.paths) {
        // Stops adding after the first refusal, so `err` keeps that one and a later path cannot
        // replace it.
        if (err.ok()) err = check.Add(path);
      }
      if (want.empty()) {
        EXPECT_TRUE(err.ok()) << err.message();
        continue;
      }
      // Compares only the start, so a case may leave out the end of the wording that follows the
      // path.
      EXPECT_TRUE(err.message().starts_with(want)) << qio::Visible(err.message());
      if (want == "invalid package") {
        // The cause names both paths.
        EXPECT_NE(err.cause().find("\"" + c.paths[0] + "\""), std::string::npos) << err.cause();
        // Works because in the cases that clash, the last path is the one refused and the first is
        // the one it clashes with; a new case must keep that shape.
        EXPECT_NE(err.cause().find("\"" + c.paths.back() + "\""), std::string::npos) << err.cause();
      }
    }
  }
}

// What lands is what the archive holds, or nothing: on Windows the names it
// cannot hold or keep apart are refused before anything is made; elsewhere
// they land as they are, each its own file.
TEST(Unzip, NamesOfThisSystem) {
  // The chunks serve twice: they are written as the archive, and outside Windows the expected tree
  // is built from them. A case therefore has to be one that a case-sensitive file system can hold
  // in full.
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string windows;  // the refusal on Windows; elsewhere the tree lands
  } cases[] = {
      {"case only", {"", "dup.txt", "1", "DUP.TXT", "2"}, "invalid package"},
      {"trailing dot and space",
       {"", "a.txt", "1", "a.txt.", "2", "a.txt ", "3"},
       "invalid path : a.txt."},
      {"devices",
       {"sub", "aux.txt", "1", "sub/NUL", "2", "plain.txt", "3"},
       "invalid path : aux.txt"},
      {"console and printer", {"", "con", "1", "lpt9", "2"}, "invalid path : con"},
      {"streams", {"", "a.txt", "1", "a.txt::$DATA", "2"}, "invalid path : a.txt::$DATA"},
      {"folders of one name", {"d\nD", "d/f", "1"}, "invalid package"},
  };
  TempDir dir;
  std::string target = dir / "t";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteArchive(dir / "a.webp", c.chunks);
    Tree tree;
    if (!c.chunks[0].empty()) {
      // Only these three folder names are looked for, so a case with another folder needs its name
      // added here. The newlines put around the list make a name match a whole line and not a
      // piece of a longer one.
      for (const std::string& folder : {std::string("sub"), std::string("d"), std::string("D")}) {
        if (("\n" + c.chunks[0] + "\n").find("\n" + folder + "\n") != std::string::npos) {
          tree[folder] = "<folder>";
        }
      }
    }
    // Pairs each path with the contents behind it, starting after the folder list: indexes 1 and
    // 2, then 3 and 4.
    for (size_t i = 1; i + 1 < c.chunks.size(); i += 2) tree[c.chunks[i]] = c.chunks[i + 1];
    qio::Error err = Unzip(dir / "a.webp", target, true);
    if (testutil::kWindows) {
      EXPECT_TRUE(err.message().starts_with(c.windows)) << err.message();
      // On Windows even the harmless entries, such as "plain.txt", must be absent, because the
      // paths are checked before the first file is made.
      EXPECT_EQ(Snapshot(target), Tree());
    } else {
      EXPECT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(Snapshot(target), tree);
    }
  }
  // Paths that are not UTF-8 are refused everywhere, before anything lands.
  WriteArchive(dir / "a.webp", {"", "f", "1", "a\xff.txt", "2", "a\xfe.txt", "3"});
  EXPECT_EQ(Unzip(dir / "a.webp", target, true).message(), "invalid path : a\xff.txt (not UTF-8)");
  EXPECT_EQ(Snapshot(target), Tree());
  // Deeper than the limit: refused, as a folder and as a file.
  WriteArchive(dir / "a.webp", {DeepList(257)});
  EXPECT_TRUE(
      Unzip(dir / "a.webp", target, true).message().ends_with("(more than 256 levels deep)"));
  EXPECT_EQ(Snapshot(target), Tree());
  // All 256 folders are within the limit, and only the file, at level 257, is not. Still no folder
  // may be made. At 513 bytes the path is well below kPathLimit, so the depth alone refuses it.
  WriteArchive(dir / "a.webp", {DeepList(256), Deep(256) + "f", "x"});
  EXPECT_TRUE(
      Unzip(dir / "a.webp", target, true).message().ends_with("(more than 256 levels deep)"));
  EXPECT_EQ(Snapshot(target), Tree());
}

// A file that is there already, as another path named it, is never
// replaced: the second path fails the extraction, naming both where the
// system tells the first. On Windows a short name is such a path.
TEST(Unzip, AFileIsNeverMadeTwice) {
  TempDir dir;
  std::string target = dir / "t/";
  fs::create_directory(target);
  WriteFile(target + "f", "first");
  // Calls MakeFile directly, since PathCheck would refuse a repeated path before an extraction got
  // this far. The target must end in "/", because MakeFile only joins the two texts.
  qio::Result<qio::File> again = MakeFile(target, "f");
  EXPECT_EQ(again.err.message(), "invalid package");
  EXPECT_EQ(ReadFile(target + "f"), "first");

  if (!testutil::kWindows) GTEST_SKIP() << "short names of long ones: Windows only";
  WriteArchive(dir / "a.webp", {"", "longfilename.txt", "long"});
  ASSERT_TRUE(Unzip(dir / "a.webp", target, true).ok());
  // The alias is chosen by the file system, so the long name is extracted once just to ask for it.
  // The next archive then holds both names, and the target is emptied in between.
  std::string alias = testutil::ShortName(target + "longfilename.txt");
  ASSERT_FALSE(alias.empty()) << "the file system gives no short name";
  WriteArchive(dir / "a.webp", {"", "longfilename.txt", "long", alias, "short"});
  qio::Error err = Unzip(dir / "a.webp", target, true);
  EXPECT_EQ(err.message(), "invalid package");
  // The archive's text does not show that the two are one file; the long name in the cause comes
  // from asking the disk for the name of the file found there.
  EXPECT_NE(err.cause().find("\"longfilename.txt\" and \"" + alias + "\""), std::string::npos)
      << err.cause();
  EXPECT_EQ(ReadFile(target + "longfilename.txt"), "long");
}

// Compares the two readers with each other instead of with fixed texts, so the same cases hold on
// every system, whether "DUP.TXT" lands beside "dup.txt" or is refused. Many cases put a good file
// before the fault, because a streaming reader meets that file before it can know of the fault,
// and must still leave what Unzip leaves.
TEST(Unzipper, AnswersAndLeavesWhatUnzipDoes) {
  TempDir dir;
  std::string big(70000, 'b');
  // The last byte differs from the rest, so contents that lost their end or took it twice would
  // not compare equal.
  big.back() = 'e';
  struct Case {
    const char* name;
    std::vector<std::string> chunks;  // written as an archive with its checksum
    std::string subtype = "qzip";
    bool crc_right = true;
  } cases[] = {
      {"files and folders", {"a\na/b", "a/b/f", "x", "a/g", big, "zero", ""}},
      {"folder list only", {""}},
      {"no chunk", {}},
      {"wrong subtype", {"a", "a/f", "x"}, "QPKG"},
      {"wrong checksum", {"a", "a/f", "x"}, "qzip", false},
      {"even count after files", {"a", "a/f", "x", "a/g"}},
      {"refused path after a file", {"", "f", "x", "../g", "y", "h", "z"}},
      {"file without its folder", {"", "f", "x", "no/g", "y"}},
      {"one path twice", {"", "f", "one", "f", "two"}},
      {"two paths of one file on Windows", {"", "f", "x", "dup.txt", "1", "DUP.TXT", "2"}},
      {"a Windows device after a file", {"", "f", "x", "aux.txt", "y"}},
      {"no UTF-8 after a file", {"", "f", "x", "a\xff.txt", "y"}},
      {"too deep after a file", {"", "f", "x", Deep(257) + "f", "y"}},
      {"parent missing", {"a/b"}},
      {"longest path", {"", std::string(4096, 'p'), "x"}},
      {"path too long after a file", {"", "f", "x", std::string(4097, 'p'), "y"}},
      {"folder too long", {"a\n" + std::string(4097, 'p')}},
      {"too many folders", {FolderList(100001)}},
  };
  for (const Case& c : cases) {
    WriteArchive(dir / (std::string(c.name) + ".webp"), c.chunks, c.subtype, c.crc_right);
  }
  // A complete start, an empty folder list and the file "f" holding "x", so that the damage in the
  // raw cases comes after something that could be extracted.
  std::string first = Chunk("") + Chunk("f") + Chunk("x");
  struct Raw {
    const char* name;
    std::string bytes;
  } raws[] = {
      {"no container", "no container here"},
      {"header cut short", qsc::Webpbase() + "QSC5qz"},
      {"length runs past the end after a file", RawArchive(first + qsc::Encode(100, 8) + "abc")},
      {"negative length after a file", RawArchive(first + qsc::Encode(-1, 8))},
      {"end mark, then anything", RawArchive(first + std::string(qsc::kEndMark) + "junk")},
      {"a few bytes after the last chunk", RawArchive(first + "abc")},
      {"a prefix of 16 MiB",
       std::string(16 << 20, '\0') + "QSC5qzip" + std::string(8, '\0') + first},
      {"a prefix past 16 MiB",
       std::string((16 << 20) + 512, '\0') + "QSC5qzip" + std::string(8, '\0') + first},
  };
  for (const Raw& r : raws) WriteFile(dir / (std::string(r.name) + ".webp"), r.bytes);

  std::vector<std::string> names;
  for (const Case& c : cases) names.push_back(c.name);
  for (const Raw& r : raws) names.push_back(r.name);
  for (const std::string& name : names) {
    std::string archive = dir / (name + ".webp");
    // Taken once per archive and kept in memory, so the streaming runs can use the same target
    // folder, which their Start empties.
    Outcome want = UnzipOutcome(archive, dir / "t");
    // Single bytes cut every field of the container apart, 7 drifts against its 8-byte lengths,
    // 512 ends just where the header begins after the usual prefix, and 1 MiB hands over a small
    // archive in one call.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{512}, size_t{1} << 20}) {
      SCOPED_TRACE(name + ", pieces of " + std::to_string(piece));
      Outcome got = StreamOutcome(archive, dir / "t", piece);
      EXPECT_EQ(got.error, want.error);
      EXPECT_EQ(got.tree, want.tree);
    }
  }
}

// Builds a tree that exercises the piece boundaries and the sort order.
void MakeTree(const fs::path& root) {
  // "a-b" is there for the order: "-" sorts before "/", so sorting whole paths would put "a-b"
  // ahead of "a/b", while Zip finishes everything in "a" first. "B" tests that capitals come
  // before small letters.
  for (const char* folder : {"a", "a/b", "a-b", "B", "empty", "\xc3\xa9t\xc3\xa9", "a/b/c"}) {
    fs::create_directories(root / qio::NativePath(folder));
  }
  WriteFile(root / "zero", "");
  WriteFile(root / "a/one piece", std::string(qio::kPiece, '1'));
  // One byte more than a piece, with a last byte of its own, so a lost or repeated second piece
  // changes the contents.
  std::string over(qio::kPiece + 1, '2');
  over.back() = '3';
  WriteFile(root / "a/b/c/piece and a byte", over);
  WriteFile(root / "B/x", "x");
  WriteFile(root / qio::NativePath("\xc3\xa9t\xc3\xa9/f\xc3\xaate"), "summer");
  WriteFile(root / "a-b/y", "y\n");
}

TEST(Zip, RoundTripByteForByte) {
  TempDir dir;
  MakeTree(dir.path() / "src");
  ASSERT_TRUE(Zip(dir / "src", dir / "one.webp").ok());
  ASSERT_TRUE(Zip(dir / "src/", dir / "two.webp").ok());
  // Compared inside EXPECT_TRUE, so that a mismatch does not print archives of many megabytes; the
  // snapshots below are compared in the same way.
  EXPECT_TRUE(ReadFile(dir / "one.webp") == ReadFile(dir / "two.webp")) << "same tree, same bytes";

  ASSERT_TRUE(Unzip(dir / "one.webp", dir / "out", true).ok());
  EXPECT_TRUE(Snapshot(dir.path() / "src") == Snapshot(dir.path() / "out"));

  // The layout: folders parents first in bytewise order, the checksum of the
  // list in reserve bytes 0 to 3 and zeros in 4 to 7, two chunks per file.
  qsc::toolbox box = qsc::Initqsc();
  box.Path = dir / "one.webp";
  box.Chunked = true;
  qio::Result<qio::File> file = box.OpenIndexed();
  ASSERT_TRUE(file.ok());
  std::string list = qsc::ReadChunk(file.value, box, 0).value;
  EXPECT_EQ(list, "B\na\na/b\na/b/c\na-b\nempty\n\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(box.Subtype, "qzip");
  EXPECT_EQ(box.Reserve, qsc::Crc32hash(list) + std::string(4, '\0'));
  std::vector<std::string> paths;
  // Paths are the odd chunks, so the loop starts behind the folder list and steps over the
  // contents.
  for (size_t i = 1; i < box.Positions.size(); i += 2) {
    paths.push_back(qsc::ReadChunk(file.value, box, i).value);
  }
  // Inside "a" the folder "b" comes before the file "one piece", as names are sorted together
  // whatever they are, and "a-b/y" follows only when "a" is finished.
  EXPECT_EQ(paths, (std::vector<std::string>{"B/x", "a/b/c/piece and a byte", "a/one piece",
                                             "a-b/y", "zero", "\xc3\xa9t\xc3\xa9/f\xc3\xaate"}));
}

TEST(Zip, UnderOneTopFolder) {
  TempDir dir;
  MakeTree(dir.path() / "src");
  ASSERT_TRUE(Zip(dir / "src", dir / "a.webp", "tool").ok());
  ASSERT_TRUE(Unzip(dir / "a.webp", dir / "out", true).ok());
  EXPECT_TRUE(Snapshot(dir.path() / "src") == Snapshot(dir.path() / "out/tool"));
  // Counts the entries beside the top folder: "tool" must be the only one in the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "out"), fs::directory_iterator()), 1);

  fs::create_directory(dir.path() / "empty");
  ASSERT_TRUE(Zip(dir / "empty", dir / "b.webp", "tool").ok());
  ASSERT_TRUE(Unzip(dir / "b.webp", dir / "out", true).ok());
  // The folder must exist although the source had nothing in it, so the top name has to be in the
  // folder list. Being empty, it also shows that the files of the extraction before are gone.
  EXPECT_TRUE(fs::is_empty(dir.path() / "out/tool"));

  // A top name has to be one plain part: no step up, no separator of either kind, no drive prefix.
  // Only the refusal is tested, not its text.
  for (const char* top : {"..", ".", "a/b", "C:", "x\\y"}) {
    EXPECT_FALSE(Zip(dir / "src", dir / "c.webp", top).ok()) << top;
  }
}

TEST(Zip, EmptyFolder) {
  TempDir dir;
  fs::create_directory(dir.path() / "src");
  ASSERT_TRUE(Zip(dir / "src", dir / "a.webp").ok());
  std::string file = ReadFile(dir / "a.webp");
  // After the 512-byte prefix come the marks, then 16 zero bytes: 8 of reserve and the 8-byte
  // length of an empty folder list.
  EXPECT_EQ(file.substr(512), "QSC5qzip" + std::string(16, '\0') + std::string(8, '\xff'));
}

TEST(Zip, RefusesWhatCannotComeBack) {
  struct Case {
    const char* name;
    // Adds the one bad entry to a source that already holds the folder "d" and the file "f". The
    // link "d/up" points back to the source itself, so following it would never end.
    void (*make)(const fs::path& src);
    std::string error;  // with "S" for the source folder
    bool on_windows;    // whether Windows can make such an entry at all
  } cases[] = {
      {"link to a file",
       [](const fs::path& s) { fs::create_symlink(s / "f", s / "link"); },
       "cannot archive Slink: not a regular file or folder", false},
      {"link to a folder",
       [](const fs::path& s) { fs::create_directory_symlink(s, s / "d/up"); },
       "cannot archive Sd/up: not a regular file or folder", false},
#if !defined(_WIN32)
      {"named pipe", [](const fs::path& s) { mkfifo((s / "pipe").c_str(), 0600); },
       "cannot archive Spipe: not a regular file or folder", false},
#endif
      {"backslash in a name", [](const fs::path& s) { WriteFile(s / "a\\b", ""); },
       "cannot archive Sa\\b: unsupported character in its name", false},
      {"newline in a folder name", [](const fs::path& s) { fs::create_directory(s / "n\nl"); },
       "cannot archive Sn\nl: unsupported character in its name", false},
      {"drive-like name", [](const fs::path& s) { WriteFile(s / "C:x", ""); },
       "invalid path : C:x", false},
  };
  // Collects the cases left out and reports them at the end, because GTEST_SKIP returns from the
  // test at once and would drop the check of a missing source folder.
  std::string skipped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (testutil::kWindows && !c.on_windows) {
      skipped += skipped.empty() ? c.name : std::string(", ") + c.name;
      continue;
    }
    TempDir dir;
    fs::path src = dir.path() / "src";
    fs::create_directories(src / "d");
    WriteFile(src / "f", "data");
    c.make(src);
    std::string error = c.error;
    // Replaces the first "S" only, by the source with its "/", so "Slink" becomes the full path of
    // "link". The expected texts must have no other capital S before it.
    if (size_t at = error.find('S'); at != std::string::npos) error.replace(at, 1, dir / "src/");
    EXPECT_EQ(Zip(src.string(), dir / "a.webp").message(), error);
  }
  TempDir dir;
  EXPECT_EQ(Zip(dir / "missing", dir / "a.webp").message(),
            "list " + (dir / "missing/") + ": No such file or directory");
  if (!skipped.empty()) GTEST_SKIP() << "entries Windows cannot make: " << skipped;
}

}  // namespace
}  // namespace qzip
