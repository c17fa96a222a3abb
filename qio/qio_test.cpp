#include "qio/qio.h"

#include <sys/stat.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "qio/atomic.h"
#include "qio/folders.h"
#include "qio/names.h"
#include "qio/platform.h"
#include "qio/status.h"
#include "testutil/testutil.h"

namespace qio {
namespace {

using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// The brackets keep an empty line visible: it becomes "[]", which differs from no line at all.
std::string Hex(const std::string& s) { return "[" + Bprint(s) + "]"; }

// The expected text holds one ">" for each prompt, then the line in hex, and END once the input is
// over. Only one "\r" belongs to the line ending, so "abc\r\r\n" keeps its first "\r", while a
// lone "\r" at the end of the input counts as an empty line. Empty input gives ">END", but "\n"
// gives one empty line first.
TEST(Input, LinesFromOnePipeAllArrive) {
  struct Case {
    std::string input, expected;
  } cases[] = {
      {"abc\r\n", ">" + Hex("abc") + ">END"},
      {"abc\r\r\n", ">" + Hex("abc\r") + ">END"},
      {"\n", ">" + Hex("") + ">END"},
      {"", ">END"},
      {"last", ">" + Hex("last") + ">END"},
      {"0\n1\n-1\n", ">" + Hex("0") + ">" + Hex("1") + ">" + Hex("-1") + ">END"},
      {"\r", ">" + Hex("") + ">END"},
      {std::string(10000, 'x') + "\nz\n",
       ">" + Hex(std::string(10000, 'x')) + ">" + Hex("z") + ">END"},
  };
  for (const Case& c : cases) {
    // A fresh process per case is needed because one reader serves a whole run: within a single
    // process, input left over from one case would reach the next.
    testutil::ProgramRun run = testutil::RunProgram({INPUT_PROBE}, c.input, ".");
    EXPECT_EQ(run.output, c.expected) << Bprint(c.input);
  }
}

TEST(Console, VisibleWritesControlsOut) {
  struct Case {
    std::string text, shown;
  } cases[] = {
      {"plain text, tab\tand line\n", "plain text, tab\tand line\n"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {"\x1b[2J", "\\x1b[2J"},
      {"over\rwrite\b", "over\\x0dwrite\\x08"},
      {std::string("nul\0", 4), "nul\\x00"},
      {"\x7f", "\\x7f"},
      {"\x1f \x20", "\\x1f  "},
      {"\xc2\x80\xc2\x9b\xc2\x9f", "\\u0080\\u009b\\u009f"},
      {"\xc2\xa0"
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6",
       "\xc2\xa0"
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6"},
      {"\x9b"
       "2J",
       "\\x9b2J"},                                   // a lone C1 byte, no UTF-8
      {"\xc3", "\\xc3"},                             // cut short
      {"\xc0\xaf", "\\xc0\\xaf"},                    // overlong
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // a surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
      {"C:\\dir\\x1b", "C:\\dir\\x1b"},              // backslashes stay
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Visible(c.text), c.shown) << Bprint(c.text);
}

// The line forms: a dev line holds no control character at all, a listed
// field keeps every byte but the two that would end its line.
TEST(Console, LinesKeepTheirOneLine) {
  struct Case {
    std::string text, visible_line, on_one_line;
  } cases[] = {
      {"plain", "plain", "plain"},
      {"a\nb", "a\\x0ab", "a\\x0ab"},
      {"a\rb\r\n", "a\\x0db\\x0d\\x0a", "a\\x0db\\x0d\\x0a"},
      {"tab\there", "tab\\x09here", "tab\there"},
      {"\x1b[2J\x7f", "\\x1b[2J\\x7f", "\x1b[2J\x7f"},
      {"\xc2\x9b\xff", "\\u009b\\xff", "\xc2\x9b\xff"},
      {"caf\xc3\xa9 C:\\x0a", "caf\xc3\xa9 C:\\x0a", "caf\xc3\xa9 C:\\x0a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VisibleLine(c.text), c.visible_line) << Bprint(c.text);
    EXPECT_EQ(OnOneLine(c.text), c.on_one_line) << Bprint(c.text);
  }
}

TEST(Console, QuotesAreCutWholeCharacters) {
  const std::string euro = "\xe2\x82\xac";
  struct Case {
    std::string text;
    size_t limit;
    std::string cut;
  } cases[] = {
      {std::string(200, 'x'), kQuoteLimit, std::string(200, 'x')},
      {std::string(60000, 'x'), kQuoteLimit, std::string(200, 'x') + "..."},
      {"x" + euro + euro, 3, "x..."},
      {"xx" + euro, 4, "xx..."},
      {"xxx" + euro, 6, "xxx" + euro},
      {euro + euro, 1, "..."},
      {"", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Cut(c.text, c.limit), c.cut) << c.text.size();
}

TEST(Console, Utf8OfEachLength) {
  struct Case {
    char32_t cp;
    std::string utf8;
  } cases[] = {
      {U'A', "A"},
      {0x7f, "\x7f"},
      {0xe9, "\xc3\xa9"},
      {0x7ff, "\xdf\xbf"},
      {0x20ac, "\xe2\x82\xac"},
      {0xfffd, "\xef\xbf\xbd"},
      {0x1f4e6, "\xf0\x9f\x93\xa6"},
      {0x10ffff, "\xf4\x8f\xbf\xbf"},
  };
  for (const Case& c : cases) {
    std::string out = "<";
    AppendUtf8(out, c.cp);
    EXPECT_EQ(out, "<" + c.utf8) << static_cast<uint32_t>(c.cp);
    EXPECT_TRUE(IsUtf8(out));
  }
}

// A link where a folder is expected is removed itself, with or without a
// final "/"; whatever it points to stays, and so does what links inside a
// removed folder point to.
TEST(Folders, RemoveTreeNeverFollowsLinks) {
  for (const char* suffix : {"", "/"}) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "target");
    WriteFile(dir.path() / "target" / "kept", "kept");
    if (testutil::kWindows)
      GTEST_SKIP() << "links in the tree: a plain Windows user cannot make one";
    std::filesystem::create_directory_symlink(dir.path() / "target", dir.path() / "link");
    std::filesystem::create_directory(dir.path() / "tree");
    std::filesystem::create_directory_symlink(dir.path() / "target", dir.path() / "tree" / "in");

    for (const char* name : {"link", "tree"}) {
      EXPECT_TRUE(RemoveTree(dir / name + suffix).ok()) << name << suffix;
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir.path() / name)));
    }
    EXPECT_EQ(ReadFile(dir.path() / "target" / "kept"), "kept") << suffix;
  }
}

// A tree deeper than any archive may make, and far deeper than the open
// files a process may hold, goes whole: one folder is open at a time.
TEST(Folders, RemoveTreeAtAnyDepthWithFewOpenFiles) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "tree");
  // Under Windows no limit on open files needs the depth, and a path of
  // thousands of levels outgrows what some Windows layers hold.
  testutil::MakeDeepTree(dir.path() / "tree", testutil::kWindows ? 300 : 2100);
  Error removed;
  {
    testutil::OpenFileLimit few(64);
    removed = RemoveTree(dir / "tree");
  }
  EXPECT_TRUE(removed.ok()) << removed.message();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "tree"));
}

TEST(Names, WhatWindowsCannotHold) {
  struct Case {
    std::string name;
    const char* fault;  // the start of the reason, or nullptr
  } cases[] = {
      {"plain.txt", nullptr},
      {"con", "a name Windows keeps for a device"},
      {"CON", "a name Windows keeps for a device"},
      {"Aux.tar.gz", "a name Windows keeps for a device"},
      {"nul .txt", "a name Windows keeps for a device"},
      {"com1", "a name Windows keeps for a device"},
      {"LPT9.log", "a name Windows keeps for a device"},
      {"COM\xc2\xb9", "a name Windows keeps for a device"},
      {"conin$", "a name Windows keeps for a device"},
      {"com0", nullptr},
      {"lpt10", nullptr},
      {"console", nullptr},
      {"prn_", nullptr},
      {"a.txt.", "a dot or a space at its end"},
      {"a.txt ", "a dot or a space at its end"},
      {"aux.", "a dot or a space at its end"},
      {".", nullptr},
      {"..", nullptr},
      {"a.txt:hidden", "a character Windows refuses"},
      {"a.txt::$DATA", "a character Windows refuses"},
      {"a<b", "a character Windows refuses"},
      {"a>b", "a character Windows refuses"},
      {"a\"b", "a character Windows refuses"},
      {"a|b", "a character Windows refuses"},
      {"a?b", "a character Windows refuses"},
      {"a*b", "a character Windows refuses"},
      {"a\x01b", "a character Windows refuses"},
      {"a\x1f", "a character Windows refuses"},
      {"LONGFI~1.TXT", nullptr},
      {"\xc3\xa9t\xc3\xa9", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Visible(c.name));
    const char* fault = WindowsNameFault(c.name);
    if (c.fault == nullptr) {
      EXPECT_EQ(fault, nullptr) << fault;
    } else {
      ASSERT_NE(fault, nullptr);
      EXPECT_TRUE(std::string(fault).starts_with(c.fault)) << fault;
    }
  }
}

TEST(Names, OneFormPerWindowsFile) {
  const std::pair<std::string, std::string> cases[] = {
      {"dup.txt", "DUP.TXT"},
      {"DUP.TXT", "DUP.TXT"},
      {"a.txt.", "A.TXT"},
      {"a.txt . .", "A.TXT"},
      {"\xc3\xa9", "\xc3\x89"},                  // e acute
      {"\xc4\xb1", "I"},                         // dotless i
      {"\xc5\xbf", "S"},                         // long s
      {"\xcf\x89", "\xce\xa9"},                  // omega
      {"\xc3\x9f", "\xc3\x9f"},                  // sharp s has no one-character upper case
      {"\xf0\x90\x90\xa8", "\xf0\x90\x90\xa8"},  // beyond U+FFFF: kept
      {"a\xff.txt", "a\xff.txt"},                // no UTF-8: kept as it is
      {"...", ""},
  };
  for (const auto& [name, form] : cases) {
    EXPECT_EQ(Visible(WindowsFold(name)), Visible(form)) << Visible(name);
  }
}

TEST(Names, OneFileName) {
  const std::pair<std::string, bool> cases[] = {
      {"a", true},     {"...", true},  {" ", true},   {"a~1", true},
      {"", false},     {".", false},   {"..", false}, {"a/b", false},
      {"a\\b", false}, {"a:b", false}, {"C:", false}, {std::string("a\0b", 3), false},
  };
  for (const auto& [name, one] : cases) EXPECT_EQ(IsOneFileName(name), one) << Visible(name);
}

TEST(Names, ShortNameMark) {
  const std::pair<std::string, bool> cases[] = {
      {"KNOWN_~1.QDB", true}, {"~9", true},  {"a~12b", true},  {"a~b", false},
      {"x~", false},          {"~~", false}, {"plain", false},
  };
  for (const auto& [name, mark] : cases) EXPECT_EQ(MayBeShortName(name), mark) << name;
}

// The length is judged before the characters: "ab\xff" has three bytes and is reported as "not
// even length" although its last byte is no hex digit. The two bytes of "\xc3\xa9" pass the length
// check and fail on the characters. "0g" and "g0" put the bad digit in either half of a byte.
TEST(Hex, Bread) {
  struct Case {
    std::string hex;
    std::string bytes;  // expected bytes when error is empty
    std::string error;
  } cases[] = {
      {"", "", ""},
      {"0A", "\n", ""},
      {"00abFF", std::string("\0\xab\xff", 3), ""},
      {"0a1", "", "not even length"},
      {"0g", "", "invalid character"},
      {"g0", "", "invalid character"},
      {"\xc3\xa9", "", "invalid character"},
      {"ab\xff", "", "not even length"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = Bread(c.hex);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.hex;
      EXPECT_EQ(got.value, c.bytes) << c.hex;
    } else {
      EXPECT_EQ(got.err.message(), c.error) << c.hex;
    }
  }
}

TEST(Hex, BprintAndBequal) {
  EXPECT_EQ(Bprint(std::string("\0\xab\xff", 3)), "00abff");
  EXPECT_EQ(Bprint(""), "");
  // Byte strings, not C strings: a NUL byte or a high byte is compared like
  // any other, and a NUL byte does not end either string.
  EXPECT_TRUE(Bequal(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(Bequal(std::string("a\0b", 3), std::string("a\0c", 3)));
  // The lengths are 2 and 1, so a comparison that stopped at the NUL would wrongly find them
  // equal.
  EXPECT_FALSE(Bequal(std::string("a\0", 2), "a"));
  EXPECT_FALSE(Bequal("\xff", "\x7f"));
  EXPECT_FALSE(Bequal("", std::string(1, '\0')));
}

TEST(Paths, Abs) {
  TempDir dir;
  WriteFile(dir.path() / "file", "x");
  std::filesystem::create_directory(dir.path() / "sub");
  std::string base = PathText(dir.path());
  EXPECT_EQ(Abs(base), base + "/");
  EXPECT_EQ(Abs(base + "/sub/"), base + "/sub/");
  // The "." drops out and ".." cancels the first "sub", leaving base/sub, and the final "/" is
  // there because that is a folder.
  EXPECT_EQ(Abs(base + "/sub/./../sub"), base + "/sub/");
  EXPECT_EQ(Abs(base + "//file"), base + "/file");
  // The root of the working folder's drive on Windows.
  EXPECT_EQ(Abs("/"), PathText(std::filesystem::current_path().root_path()));
  EXPECT_THROW(Abs(base + "/missing"), std::runtime_error);
}

// Unlike Abs, the path is worked out from its text alone: it need not exist
// and a folder gets no final "/".
TEST(Paths, LexicalAbsolute) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "sub");
  std::string base = PathText(dir.path());
  std::string cwd = PathText(std::filesystem::current_path());
  // In the third case ".." cancels "sub" and the doubled separator counts as one, so
  // base/sub/./..//x becomes base/x.
  struct Case {
    const char* name;
    std::string path, expected;
  } cases[] = {
      {"missing file", base + "/missing", base + "/missing"},
      {"folder", base + "/sub", base + "/sub"},
      {"dots and double separators", base + "/sub/./..//x", base + "/x"},
      {"relative", "a/b", cwd + "/a/b"},
      {"empty", "", cwd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LexicalAbsolute(c.path), c.expected);
  }
}

TEST(Paths, Size) {
  TempDir dir;
  WriteFile(dir.path() / "empty", "");
  WriteFile(dir.path() / "five", "12345");
  // -1 keeps a missing file apart from an empty one, whose size is 0.
  EXPECT_EQ(Size(dir / "missing"), -1);
  EXPECT_EQ(Size(dir / "empty"), 0);
  EXPECT_EQ(Size(dir / "five"), 5);
}

TEST(Files, OpenRefusesOtherModes) {
  TempDir dir;
  // The mode must match as a whole: "rw" and "ww" begin with a valid letter and are still refused,
  // as are the empty text and the upper-case "R".
  for (const char* mode : {"rw", "R", "", "ww", "b", "r+"}) {
    Result<File> f = Open(dir / "m", mode);
    EXPECT_EQ(f.err.message(), "invalid mode") << mode;
    EXPECT_FALSE(f.value.is_open());
  }
  // A refused mode must not leave a file behind, even where its first letter alone would have
  // created one.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "m"));
}

TEST(Files, OpenModes) {
  TempDir dir;
  struct Case {
    const char* mode;
    std::string after_writing_x;
    // The permission bits asked for at creation, before the process's umask takes some away.
    unsigned bits;
  } cases[] = {{"w", "x", 0644}, {"a", "oldx", 0644}, {"x", "x", 0755}};
  for (const Case& c : cases) {
    std::filesystem::path existing = dir.path() / (std::string("old-") + c.mode);
    WriteFile(existing, "old");
    {
      Result<File> f = Open(existing.string(), c.mode);
      ASSERT_TRUE(f.ok()) << c.mode;
      ASSERT_TRUE(Write(f.value, "x").ok());
    }
    EXPECT_EQ(ReadFile(existing), c.after_writing_x) << c.mode;

    std::filesystem::path created = dir.path() / (std::string("new-") + c.mode);
    // The Result is a temporary, so the new file is closed again at the end of this statement.
    ASSERT_TRUE(Open(created.string(), c.mode).ok());
#if !defined(_WIN32)
    struct stat st;
    ASSERT_EQ(stat(created.c_str(), &st), 0);
    // umask can only be read by setting it, so it is set to 0 and put back at once.
    mode_t mask = umask(0);
    umask(mask);
    // With a umask of 077, for example, 0644 becomes 0600 and 0755 becomes 0700.
    EXPECT_EQ(st.st_mode & 0777, c.bits & ~mask) << c.mode;
#endif
  }
  Result<File> missing = Open(dir / "missing", "r");
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.err.message(), "open " + (dir / "missing") + ": No such file or directory");
  // The skip comes last so that the checks above still run on Windows, while the report shows that
  // the permission bits were not covered.
  if (testutil::kWindows) GTEST_SKIP() << "the permission bits of new files: Windows has none";
}

TEST(Files, Read) {
  TempDir dir;
  std::string content;
  // Each byte's value is its own offset, so a read from the wrong place gives different bytes. The
  // range also takes in NUL, line ends and bytes above 127, which must come back unchanged.
  for (int i = 0; i < 200; ++i) content += static_cast<char>(i);
  WriteFile(dir.path() / "f", content);
  struct Case {
    int64_t at, size;
    std::string expected;
  } cases[] = {
      {0, 0, ""},
      {0, 10, content.substr(0, 10)},
      {150, 100, content.substr(150)},  // only the bytes that exist
      {200, 100, ""},
      {30, -1, content.substr(30)},
      {0, int64_t{1} << 50, content},  // a hostile size allocates nothing extra
  };
  for (const Case& c : cases) {
    Result<File> f = Open(dir / "f", "r");
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f.value.Seek(c.at).ok());
    Result<std::string> got = Read(f.value, c.size);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value, c.expected) << c.at << " " << c.size;
    // The position moves by the bytes received, not by those asked for: reading 100 bytes at 150
    // gives 50 and leaves it at 200.
    EXPECT_EQ(f.value.Tell().value, c.at + static_cast<int64_t>(c.expected.size()));
  }
}

// A folder opens for reading, but reading it fails: the failure must come
// back as an error, never as a short or empty read that a caller would take
// for the end of the file.
TEST(Files, ReadReportsAFailedRead) {
  TempDir dir;
  WriteFile(dir.path() / "entry", "x");  // some file systems size a folder by its entries
  Result<File> folder = Open(dir / "", "r");
  ASSERT_TRUE(folder.ok()) << folder.err.message();
  Result<int64_t> size = folder.value.FileSize();
  ASSERT_TRUE(size.ok());
  if (size.value == 0) GTEST_SKIP() << "this file system gives a folder no size to read";
  // 1 asks for a counted read and -1 for the rest of the file; neither may hide the failure.
  for (int64_t want : {int64_t{1}, int64_t{-1}}) {
    Result<std::string> got = Read(folder.value, want);
    EXPECT_FALSE(got.ok()) << want << ": read " << got.value.size() << " bytes";
  }
}

TEST(Files, ReadAtLeavesThePositionAlone) {
  TempDir dir;
  WriteFile(dir.path() / "f", "0123456789");
  Result<File> f = Open(dir / "f", "r");
  ASSERT_TRUE(f.ok());
  // A position other than 0 and other than the offsets read below, so that a ReadAt that moved it
  // would be noticed at the end.
  ASSERT_TRUE(f.value.Seek(2).ok());
  struct Case {
    int64_t offset, size;
    std::string expected;
  } cases[] = {{0, 4, "0123"}, {8, 4, "89"}, {10, 4, ""}, {3, 0, ""}};
  for (const Case& c : cases) {
    Result<std::string> got = ReadAt(f.value, c.offset, c.size);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value, c.expected) << c.offset;
  }
  EXPECT_EQ(f.value.Tell().value, 2);
  // A negative offset is an error; it does not count back from the end of the file.
  EXPECT_FALSE(ReadAt(f.value, -1, 4).ok());
}

TEST(Files, Write) {
  TempDir dir;
  Result<File> f = Open(dir / "f", "w");
  ASSERT_TRUE(f.ok());
  Result<std::string> none = Write(f.value, "");
  EXPECT_TRUE(none.ok());
  EXPECT_TRUE(Write(f.value, "hello").ok());
  f.value.Close();
  EXPECT_EQ(ReadFile(dir.path() / "f"), "hello");

  Result<File> read_only = Open(dir / "f", "r");
  ASSERT_TRUE(read_only.ok());
  Result<std::string> refused = Write(read_only.value, "abc");
  EXPECT_FALSE(refused.ok());
  // On failure the value is the part still unwritten. Nothing went out here, so it is the whole
  // "abc".
  EXPECT_EQ(refused.value, "abc");
}

TEST(Files, ClosedHandleIsAFault) {
  // A default File holds kNone. Using it is a programming error and therefore throws, while
  // failures of the platform come back in the Result.
  File none;
  EXPECT_THROW((void)Read(none, 1), std::logic_error);
  EXPECT_THROW((void)Write(none, "x"), std::logic_error);
}

TEST(Files, CopyInPieces) {
  TempDir dir;
  std::string content(kPiece + 3, 'a');
  // The marker is the first byte of the second piece, so a copy that repeated the first piece or
  // lost its place at the boundary would not match.
  content[kPiece] = 'b';
  WriteFile(dir.path() / "in", content);
  // The file has kPiece + 3 bytes. Asking for kPiece + 4 copies one full piece and then finds 3
  // bytes where 4 are due: the copy fails and the short piece is never handed to the callback, so
  // only one size is recorded.
  struct Case {
    int64_t length;
    std::vector<size_t> pieces;
    std::string error;
  } cases[] = {
      {0, {}, ""},
      {kPiece, {size_t(kPiece)}, ""},
      {kPiece + 3, {size_t(kPiece), 3}, ""},
      {kPiece + 4, {size_t(kPiece)}, "unexpected end of file"},
  };
  for (const Case& c : cases) {
    Result<File> in = Open(dir / "in", "r");
    Result<File> out = Open(dir / "out", "w");
    ASSERT_TRUE(in.ok() && out.ok());
    std::vector<size_t> pieces;
    Error err = Copy(in.value, out.value, c.length,
                     [&](std::string_view piece) { pieces.push_back(piece.size()); });
    EXPECT_EQ(err.message(), c.error) << c.length;
    EXPECT_EQ(pieces, c.pieces) << c.length;
    if (c.error.empty()) {
      EXPECT_EQ(ReadFile(dir.path() / "out"), content.substr(0, size_t(c.length)));
    }
  }
}

TEST(Files, CopyWithoutLookingAtTheBytes) {
  TempDir dir;
  std::string content(kPiece + 3, 'c');
  content[7] = 'd';
  WriteFile(dir.path() / "in", content);
  struct Case {
    const char* out_mode;
    int64_t length;
    std::string error;
  } cases[] = {{"w", kPiece + 3, ""},
               {"w", 5, ""},
               {"a", kPiece + 3, ""},
               {"w", kPiece + 4, "unexpected end of file"}};
  for (const Case& c : cases) {
    std::filesystem::remove(dir.path() / "out");
    Result<File> in = Open(dir / "in", "r");
    Result<File> out = Open(dir / "out", c.out_mode);
    ASSERT_TRUE(in.ok() && out.ok());
    ASSERT_TRUE(in.value.Seek(0).ok());
    EXPECT_EQ(Copy(in.value, out.value, c.length).message(), c.error) << c.length;
    if (c.error.empty()) {
      EXPECT_EQ(ReadFile(dir.path() / "out"), content.substr(0, size_t(c.length)));
      EXPECT_EQ(in.value.Tell().value, c.length);
    }
  }
}

TEST(Console, Format) {
  EXPECT_EQ(Format("%2d|%s|%.4f", 3, "ab", 1.5), " 3|ab|1.5000");
  EXPECT_EQ(Format("%s", ""), "");
}

TEST(Files, NewFileModeNeverReusesAnEntry) {
  TempDir dir;
  WriteFile(dir / "target", "kept");
  if (!testutil::kWindows) std::filesystem::create_symlink(dir / "target", dir.path() / "link");
  WriteFile(dir / "existing", "kept");
  for (const char* name : {"link", "existing"}) {
    // The comparison needs a std::string, since two const char* values would be compared by
    // address.
    if (testutil::kWindows && name == std::string("link")) continue;
    Result<File> opened = CreateNew(dir / name);
    EXPECT_FALSE(opened.ok()) << name;
  }
  // This is the file behind "link": creating through the link would have emptied or changed it.
  EXPECT_EQ(ReadFile(dir.path() / "target"), "kept");
  EXPECT_EQ(ReadFile(dir.path() / "existing"), "kept");
  Result<File> fresh = CreateNew(dir / "fresh");
  ASSERT_TRUE(fresh.ok()) << fresh.err.message();
  EXPECT_TRUE(Write(fresh.value, "new").ok());
  EXPECT_EQ(ReadFile(dir.path() / "fresh"), "new");
  if (testutil::kWindows) GTEST_SKIP() << "a link in the way: a plain Windows user cannot make one";
}

// "e" goes on with a file this program made: a plain file with one name.
// Anything planted in its place is refused and left as it is.
TEST(Files, ExistingFileModeTakesOnlyAPlainFileWithOneName) {
  TempDir dir;
  WriteFile(dir / "target", "kept");
  std::filesystem::create_directory(dir.path() / "folder");
  struct Case {
    std::string name;
    bool opens;
    bool posix_only;  // links and FIFOs: a plain Windows user cannot make them
  } cases[] = {
      {"plain", true, false},   {"missing", false, false}, {"folder", false, false},
      {"symlink", false, true}, {"hardlink", false, true}, {"fifo", false, true},
  };
  WriteFile(dir / "plain", "0123456789");
#if !defined(_WIN32)
  std::filesystem::create_symlink(dir / "target", dir.path() / "symlink");
  std::filesystem::create_hard_link(dir / "target", dir.path() / "hardlink");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
#endif
  for (const Case& c : cases) {
    if (c.posix_only && testutil::kWindows) continue;
    Result<File> opened = OpenExisting(dir / c.name);
    EXPECT_EQ(opened.ok(), c.opens) << c.name << ": " << opened.err.message();
    if (!c.opens) {
      EXPECT_EQ(opened.err.message().find("open " + (dir / c.name)), 0u) << c.name;
    }
  }
  EXPECT_EQ(ReadFile(dir.path() / "target"), "kept");

  // Cut short, it goes on where it was cut.
  Result<File> plain = OpenExisting(dir / "plain");
  ASSERT_TRUE(plain.ok());
  ASSERT_TRUE(Truncate(plain.value, 4).ok());
  ASSERT_TRUE(Write(plain.value, "ab").ok());
  plain.value.Close();
  EXPECT_EQ(ReadFile(dir.path() / "plain"), "0123ab");
  if (testutil::kWindows) GTEST_SKIP() << "links and FIFOs: a plain Windows user cannot make them";
}

TEST(Console, AmountsAndDurationsForAPerson) {
  struct Case {
    int64_t bytes;
    std::string text;
  } amounts[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {10 << 20, "10.0 MiB"},
      {int64_t{3} << 30, "3.0 GiB"},
      {INT64_MAX, "8.0 EiB"},
  };
  for (const Case& c : amounts) EXPECT_EQ(Amount(c.bytes), c.text) << c.bytes;
  struct Span {
    int64_t seconds;
    std::string text;
  } spans[] = {{-5, "0:00"}, {7, "0:07"}, {754, "12:34"}, {3723, "1:02:03"}, {360000, "100:00:00"}};
  for (const Span& c : spans) EXPECT_EQ(Duration(c.seconds), c.text) << c.seconds;
}

TEST(Files, WriteWholeReplacesOrLeavesAlone) {
  TempDir dir;
  std::string path = dir / "doc";
  WriteFile(path, "old");
  ASSERT_TRUE(WriteWhole(path, "new").ok());
  EXPECT_EQ(ReadFile(path), "new");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // A stale temporary file planted as a link is removed, never written through.
  WriteFile(dir / "elsewhere", "untouched");
  if (testutil::kWindows) {
    WriteFile(path + ".tmp", "stale");
  } else {
    std::filesystem::create_symlink(dir / "elsewhere", path + ".tmp");
  }
  ASSERT_TRUE(WriteWhole(path, "newer").ok());
  EXPECT_EQ(ReadFile(path), "newer");
  EXPECT_EQ(ReadFile(dir.path() / "elsewhere"), "untouched");

  // A target that cannot be replaced keeps its bytes and leaves no temporary file.
  std::filesystem::create_directory(dir.path() / "folder");
  // A file cannot replace a folder, so the failure comes only after there was new data to put in
  // place, and the temporary file has to be cleaned up.
  EXPECT_FALSE(WriteWhole(dir / "folder", "x").ok());
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "folder"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "folder.tmp"));
  // The parent folder is not created on the way; a missing one makes the write fail.
  EXPECT_FALSE(WriteWhole(dir / "missing/doc", "x").ok());
}

// The names in `dir` other than `keep`: what a writer left behind.
std::vector<std::string> Leftovers(const TempDir& dir, const std::string& keep) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    std::string name = entry.path().filename().string();
    if (name != keep) names.push_back(name);
  }
  return names;
}

TEST(Files, AtomicFileAppearsWholeOrNotAtAll) {
  enum class Ending { kCommit, kDrop };
  struct Case {
    const char* what;
    bool existing;
    // Makes Commit refuse a destination that already exists instead of replacing it.
    bool keep_existing;
    Ending ending;
    bool committed;        // whether Commit succeeds
    const char* expected;  // the destination's bytes afterwards; nullptr: no file
  } cases[] = {
      {"a new file", false, false, Ending::kCommit, true, "new"},
      {"a replaced file", true, false, Ending::kCommit, true, "new"},
      {"a file that must be new finds one there", true, true, Ending::kCommit, false, "old"},
      {"a file that must be new", false, true, Ending::kCommit, true, "new"},
      {"dropped before its commit", true, false, Ending::kDrop, false, "old"},
      {"dropped, nothing there", false, false, Ending::kDrop, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string path = dir / "doc";
    if (c.existing) WriteFile(path, "old");
    {
      // The block ends the AtomicFile's life before the results are checked: in the kDrop cases
      // its destructor is what discards the temporary file.
      AtomicFile::Options options;
      options.keep_existing = c.keep_existing;
      Result<AtomicFile> file = AtomicFile::Create(path, options);
      ASSERT_TRUE(file.ok()) << file.err.message();
      ASSERT_TRUE(file.value.Write("new").ok());
      // Until the commit the destination is as it was.
      EXPECT_EQ(std::filesystem::exists(path), c.existing);
      if (c.ending == Ending::kCommit) {
        Error err = file.value.Commit();
        EXPECT_EQ(err.ok(), c.committed) << err.message();
        if (!c.committed) {
          // The separate kind lets a caller tell "already there" from other failures without
          // reading the message.
          EXPECT_EQ(err.kind(), Error::Kind::kExists);
        }
      }
    }
    if (c.expected == nullptr) {
      EXPECT_FALSE(std::filesystem::exists(path));
    } else {
      EXPECT_EQ(ReadFile(path), c.expected);
    }
    // Whatever the ending, a refused commit included, no temporary file may remain beside the
    // destination.
    EXPECT_EQ(Leftovers(dir, "doc"), std::vector<std::string>{});
  }
}

TEST(Files, AReleasedAtomicFileStaysUnderItsTemporaryName) {
  TempDir dir;
  std::string path = dir / "doc";
  WriteFile(path, "old");
  std::string temp;
  {
    Result<AtomicFile> file = AtomicFile::Create(path);
    ASSERT_TRUE(file.ok()) << file.err.message();
    ASSERT_TRUE(file.value.Write("new").ok());
    // The name is copied out because the object is gone by the time the file is read below.
    temp = file.value.temp_path();
    // Release gives up the cleanup: without it, leaving the block uncommitted would remove the
    // temporary file, as the dropped cases above show. The destination is not touched either way.
    file.value.Release();
  }
  EXPECT_EQ(ReadFile(temp), "new");
  EXPECT_EQ(ReadFile(path), "old");
}

TEST(Files, AtomicFileForItsOwnerAlone) {
  TempDir dir;
  AtomicFile::Options options;
  options.owner_only = true;
  Result<AtomicFile> file = AtomicFile::Create(dir / "secret", options);
  ASSERT_TRUE(file.ok()) << file.err.message();
  ASSERT_TRUE(file.value.Write("key").ok());
  ASSERT_TRUE(file.value.Commit().ok());
  // Stays true outside Windows, where the finished file itself is always checked.
  bool kept = true;
#if defined(_WIN32)
  // Wine keeps no access list on its files: there the one given is read instead.
  kept = testutil::KeepsAccessLists(dir.path());
  if (!kept) {
    EXPECT_TRUE(testutil::OwnerOnlySddl(platform::OwnerOnlySddl()));
  }
#endif
  if (kept) {
    EXPECT_TRUE(testutil::OwnerOnly(dir.path() / "secret"));
  }
}

TEST(Files, ErrorsOfAnOpenFileNameIt) {
  TempDir dir;
  std::string path = dir / "doc";
  WriteFile(path, "text");
  // Opening read-only is a simple way to make the later write fail on an open file.
  Result<File> file = Open(path, "r");
  ASSERT_TRUE(file.ok());
  Result<std::string> written = Write(file.value, "more");
  ASSERT_FALSE(written.ok());
  // Only the beginning is compared, because the rest of the message is the platform's own text.
  EXPECT_TRUE(written.err.message().starts_with("write " + path + ": ")) << written.err.message();
  EXPECT_EQ(written.err.kind(), Error::Kind::kIo);
}

// A folder moves only to a name that is free: an empty folder or a file
// there stays, and so does the folder that was to move.
TEST(Folders, MoveFolderNeverReplaces) {
  TempDir dir;
  struct Case {
    const char* what;
    const char* at_target;  // "", "folder" or "file"
    const char* end;        // of the name it moves to
    bool moves;
  } cases[] = {
      {"a free name", "", "/", true},
      {"an empty folder there", "folder", "/", false},
      {"a file there", "file", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir.path() / "from");
    std::filesystem::remove_all(dir.path() / "to");
    std::filesystem::create_directory(dir.path() / "from");
    WriteFile(dir.path() / "from" / "inside", "kept");
    if (std::string(c.at_target) == "folder") std::filesystem::create_directory(dir.path() / "to");
    if (std::string(c.at_target) == "file") WriteFile(dir.path() / "to", "there");
    std::string to = dir / "to";
    Error err = MoveFolder(dir / "from", to + c.end);
    EXPECT_EQ(err.ok(), c.moves) << err.message();
    if (c.moves) {
      EXPECT_EQ(ReadFile(dir.path() / "to" / "inside"), "kept");
      EXPECT_FALSE(std::filesystem::exists(dir.path() / "from"));
    } else {
      EXPECT_EQ(err.kind(), Error::Kind::kExists);
      EXPECT_TRUE(err.message().starts_with("move to " + to + c.end + ": ")) << err.message();
      EXPECT_EQ(ReadFile(dir.path() / "from" / "inside"), "kept");
    }
  }
}

TEST(Files, ReadWholeTakesAPlainFileUpToItsLimit) {
  TempDir dir;
  WriteFile(dir / "doc", "0123456789");
  WriteFile(dir / "empty", "");
  std::filesystem::create_directory(dir.path() / "folder");
  struct Case {
    const char* name;
    int64_t limit;
    bool read;
    std::string error;  // the start of the message
  } cases[] = {
      {"doc", -1, true, ""},
      {"doc", 10, true, ""},
      {"doc", 9, false, "read " + (dir / "doc") + ": 10 bytes, more than the 9 it may hold"},
      {"empty", 0, true, ""},
      {"folder", -1, false, "read " + (dir / "folder") + ": it is a folder"},
      {"missing", -1, false, "open " + (dir / "missing") + ": "},
  };
  for (const Case& c : cases) {
    Result<std::string> text = ReadWhole(dir / c.name, c.limit);
    EXPECT_EQ(text.ok(), c.read) << c.name;
    if (c.read) {
      EXPECT_EQ(text.value, ReadFile(dir.path() / c.name)) << c.name;
    } else {
      EXPECT_TRUE(text.err.message().starts_with(c.error)) << text.err.message();
    }
  }
}

// A path from outside is cut in the error that names it.
TEST(Files, ErrorsCutTheirPath) {
  TempDir dir;
  std::string path = dir / (std::string(300, 'd') + "/" + std::string(4000, 'f'));
  Result<File> file = Open(path, "r");
  ASSERT_FALSE(file.ok());
  EXPECT_TRUE(file.err.message().starts_with("open " + Cut(path) + ": ")) << file.err.message();
  EXPECT_LT(file.err.message().size(), 400u);
}

// Both locks are taken within one process, so this holds only if the lock belongs to the open
// file: a lock owned by the process as a whole would be granted to the second thread at once.
TEST(Files, LockFileWaitsForTheHolder) {
  TempDir dir;
  std::string path = dir / "lock";
  Result<File> first = LockFile(path);
  ASSERT_TRUE(first.ok()) << first.err.message();
  // Atomic because the second thread and this one use them at the same time.
  std::atomic<bool> released = false, second_locked = false, locked_early = false;
  std::thread second([&] {
    Result<File> lock = LockFile(path);
    locked_early = !released;
    second_locked = lock.ok();
  });
  // Gives the second thread time to reach LockFile while the lock is held; a lock that did not
  // wait would be granted during this pause and set locked_early.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Set before Close: in the other order the second thread could get the lock properly and still
  // read false, which would look like an early grant.
  released = true;
  first.value.Close();
  // The flags are final only after the join, and the thread refers to local variables that must
  // outlive it.
  second.join();
  EXPECT_TRUE(second_locked);
  EXPECT_FALSE(locked_early);
}

}  // namespace
}  // namespace qio
