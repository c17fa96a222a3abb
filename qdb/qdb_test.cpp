/*
 * Exercises typed key-value documents by reading small texts into a fresh toolbox, then comparing
 * its stores, its Get records or its written text with expected values. Small wrappers do the
 * reading, writing and converting and report unexpected errors, while one builder per kind makes
 * the expected record that ExpectData compares field by field. Most checks are tables of cases
 * walked by a loop, so a new case is usually one more row. The tests build their own documents and
 * do not depend on one another's order. The two locale tests are special: they change process-wide
 * settings and set them again at the end.
 */
#include "qdb/qdb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "qdb/internal.h"
#include "testutil/testutil.h"

namespace qdb {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Uses EXPECT because ASSERT can't be used in a function that returns a value. After a failed read
// the caller therefore still gets a document, holding the entries read before the error, and its
// own checks go on.
toolbox ReadOk(std::string_view text) {
  toolbox db = Initqdb();
  qio::Error err = db.Read(text);
  EXPECT_TRUE(err.ok()) << err.message();
  return db;
}

std::string WriteOk(const toolbox& db) {
  qio::Result<std::string> out = db.Write();
  EXPECT_TRUE(out.ok()) << out.err.message();
  return out.value;
}

// Goes straight to the value writer without a document, so a failure here points at the text form
// of one value and not at keys, flags or line ends.
std::string Conv(const Value& v) {
  qio::Result<std::string> out = conv(v);
  EXPECT_TRUE(out.ok());
  return out.value;
}

// Same value, NaN equal to NaN and -0 apart from 0.
bool SameDouble(double a, double b) {
  // Plain == is wrong at both ends here: it is false for NaN against NaN and true for 0.0 against
  // -0.0. NaN is settled first, and the sign bit then tells the two zeros apart.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

// Compares the fields that do not belong to Dtype as well, so a value that strays into a second
// field fails the check. The trace text names the table row, since the failing line is the same
// for all rows.
void ExpectData(const Data& got, const Data& want, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(got.Dtype, want.Dtype);
  EXPECT_EQ(got.Dbool, want.Dbool);
  EXPECT_EQ(got.Dint, want.Dint);
  EXPECT_TRUE(SameDouble(got.Dfloat, want.Dfloat)) << got.Dfloat << " vs " << want.Dfloat;
  EXPECT_TRUE(SameDouble(got.Dcomplex.real(), want.Dcomplex.real())) << got.Dcomplex;
  EXPECT_TRUE(SameDouble(got.Dcomplex.imag(), want.Dcomplex.imag())) << got.Dcomplex;
  EXPECT_EQ(got.Dbytes, want.Dbytes);
  EXPECT_EQ(got.Dstr, want.Dstr);
}

// Builds the string byte by byte, so zero bytes are kept and values above 127 need no cast at the
// call site.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

// The worked example: nesting, all kinds, a remark line and a superseded key.
constexpr std::string_view kExample =
    "name = \"demo tool\"\n"
    ".version = 1.5; .build = 12\n"
    ".flags = True\n"
    "/hash = 'C0FFEE'\n"
    "note = None\n"
    "z = 3-4i\n"
    "just a remark\n"
    "name = \"second\"\n";

// The eight entries include both "name" lines, while the remark has no "=" and adds nothing. The
// map lists "name" first because it was read first, although it now leads to entry 7.
TEST(QdbExample, ReadGivesEveryEntry) {
  toolbox db = ReadOk(kExample);
  KeyMap keys = {
      {"name", 7}, {"name.version", 1}, {"name.build", 2}, {"name.flags", 3},
      {"name.hash", 4}, {"note", 5}, {"z", 6}};
  EXPECT_EQ(db.Keys, keys);
  // The second byte is 19 = 3 + 16: a float whose entry was ended by ";".
  EXPECT_EQ(db.Types, (std::vector<uint8_t>{6, 19, 2, 1, 5, 0, 4, 6}));
  // What a number means depends on the type byte at the same index. 12 and the first 1 are the int
  // and True themselves, while the second 1 is the position of the hash in Bytes and the last 2 is
  // that of "second", since byte strings and texts share one store.
  EXPECT_EQ(db.Ints, (std::vector<int64_t>{0, 0, 12, 1, 1, 0, 0, 2}));
  EXPECT_EQ(db.Bytes, (std::vector<std::string>{"demo tool", Bytes({0xC0, 0xFF, 0xEE}), "second"}));
  EXPECT_EQ(db.Floats, std::vector<double>{1.5});
  EXPECT_EQ(db.Complexes, std::vector<Complex>{Complex(3, -4)});
}

// Nested keys come out in full, hex in lower case, and the first "name" entry is gone because its
// key now leads to entry 7. The flag on the version entry keeps the build entry on its line.
TEST(QdbExample, WriteGivesSixLines) {
  EXPECT_EQ(WriteOk(ReadOk(kExample)),
            "name.version = 1.5; name.build = 12\n"
            "name.flags = True\n"
            "name.hash = 'c0ffee'\n"
            "note = None\n"
            "z = 3-4i\n"
            "name = \"second\"\n");
}

// The last line has no line feed in the input but gets one when written. "20240131" is passed as a
// string literal, so it is stored as text and written in quotes, not as a number.
TEST(QdbExample, VersionFile) {
  toolbox db = ReadOk("name = 0\nversion = 0\ntext = 0\nrelease = 0\ndownload = 0");
  EXPECT_EQ(db.Types, (std::vector<uint8_t>{2, 2, 2, 2, 2}));
  EXPECT_EQ(db.Ints, (std::vector<int64_t>{0, 0, 0, 0, 0}));
  std::vector<std::string> order = {"name", "version", "text", "release", "download"};
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(db.Keys.at(order[i]), static_cast<int64_t>(i));

  EXPECT_TRUE(db.Fix("name", "demo").ok());
  EXPECT_TRUE(db.Fix("version", 1.5).ok());
  EXPECT_TRUE(db.Fix("text", "two words").ok());
  EXPECT_TRUE(db.Fix("release", "r1").ok());
  EXPECT_TRUE(db.Fix("download", "20240131").ok());
  EXPECT_EQ(WriteOk(db),
            "name = \"demo\"\n"
            "version = 1.5\n"
            "text = \"two#swords\"\n"
            "release = \"r1\"\n"
            "download = \"20240131\"\n");
}

TEST(QdbWrite, PutAppendsEntriesThatReadBack) {
  toolbox db = ReadOk("name = \"demo\"\n");
  EXPECT_TRUE(db.Put("0.key", "SHA256:abc").ok());
  EXPECT_TRUE(db.Put("0/version", 1.5).ok());
  // The explicit length 2 is needed because the first byte is zero; without it the string would
  // end before its first character.
  EXPECT_TRUE(db.Put("sig", qdb::ByteString{std::string("\x00\xff", 2)}, true).ok());
  EXPECT_TRUE(db.Put("n", int64_t{-3}).ok());
  std::string text = WriteOk(db);
  EXPECT_EQ(text,
            "name = \"demo\"\n0.key = \"SHA256:abc\"\n0.version = 1.5\nsig = '00ff'; n = -3\n");
  // Written text must be a fixed point: reading it and writing it again gives the same bytes.
  EXPECT_EQ(WriteOk(ReadOk(text)), text);

  struct Refused {
    std::string key;
    // Put takes a key only if Read would give the same key back. "a = 1\nb" would read as two
    // entries, and "a b" would lose its blank and become "ab". An existing key is refused as well,
    // because appending it again would supersede the old entry.
    std::string message;
  } refused[] = {
      {"name", "KeyError : name exists"},
      {"0.key", "KeyError : 0.key exists"},
      {"", "invalid key : "},
      {"a = 1\nb", "invalid key : a = 1\nb"},
      {"a b", "invalid key : a b"},
      {"x # y", "invalid key : x # y"},
  };
  for (const Refused& c : refused) {
    qio::Error err = db.Put(c.key, int64_t{1});
    EXPECT_EQ(err.message(), c.message) << c.key;
  }
  EXPECT_EQ(WriteOk(db), text) << "a refused key leaves the document as it was";
}

// What `k = <value>` gives.
struct ValueCase {
  std::string value;
  Data want;
};

// The fields left at their defaults matter too, since ExpectData compares them with what the
// reader or Set produced.
Data Typed(std::string type) {
  Data d;
  d.Dtype = std::move(type);
  return d;
}
Data None() { return Typed("None"); }
Data Bool(bool b) { Data d = Typed("bool"); d.Dbool = b; return d; }
Data Int(int64_t i) { Data d = Typed("int"); d.Dint = i; return d; }
Data Float(double f) { Data d = Typed("float"); d.Dfloat = f; return d; }
Data Cplx(double re, double im) { Data d = Typed("complex"); d.Dcomplex = {re, im}; return d; }
Data Byt(std::string b) { Data d = Typed("bytes"); d.Dbytes = std::move(b); return d; }
Data Str(std::string s) { Data d = Typed("str"); d.Dstr = std::move(s); return d; }

// The rows pin down how a form picks its kind. A final "i" wins over a ".", so 1.5-0.5i is
// complex; otherwise a "." anywhere makes a float, and what is left is an int. A malformed number
// is no error but the zero of its kind: 1e5 has no "." and gives int 0, 1.2.3 gives float 0, and
// 1+i gives complex 0.
TEST(QdbRead, ValueForms) {
  const std::vector<ValueCase> cases = {
      {"None", None()},
      {"True", Bool(true)},
      {"False", Bool(false)},
      {"true", Int(0)},
      {"none", Int(0)},
      // Texts: escapes undone, anything after the closing quote ignored.
      {"\"a#sb\"", Str("a b")},
      {"\"a b\"", Str("a b")},
      {"\"abc\" junk", Str("abc")},
      {"\"\"", Str("")},
      {"\"#\"#n###s\"", Str("\"\n# ")},
      {"\"##s\"", Str("#s")},
      {"\"a;b=c\r\t'\"", Str("a;b=c\r\t'")},
      // Byte strings: hex in either case; malformed hex gives no bytes.
      {"'C0ffEE'", Byt(Bytes({0xC0, 0xFF, 0xEE}))},
      {"'ab cd'", Byt(Bytes({0xAB, 0xCD}))},
      {"'zz'", Byt("")},
      {"'abc'", Byt("")},
      {"''", Byt("")},
      {"'", Byt("")},
      {"'00abX", Byt(Bytes({0x00, 0xAB}))},  // the last character is dropped whatever it is
      // Integers: blanks dropped, saturating, anything else 0.
      {"12", Int(12)},
      {"1 2 3", Int(123)},
      {"1 000", Int(1000)},
      {"-42", Int(-42)},
      {"+42", Int(42)},
      {"007", Int(7)},
      {"9223372036854775807", Int(kMax)},
      {"9223372036854775808", Int(kMax)},
      {"99999999999999999999999", Int(kMax)},
      {"-9223372036854775808", Int(kMin)},
      {"-9223372036854775809", Int(kMin)},
      {"\t5", Int(0)},
      {"abc", Int(0)},
      {"1e5", Int(0)},
      {"NaN", Int(0)},
      {"+Inf", Int(0)},
      {"+-5", Int(0)},
      {"-", Int(0)},
      {"0x10", Int(0)},
      // Floats: a "." anywhere.
      {"1.5", Float(1.5)},
      {".5", Float(0.5)},
      {"5.", Float(5)},
      {"-0.25", Float(-0.25)},
      {"+2.5", Float(2.5)},
      {"-0.0", Float(-0.0)},
      {"1.5e3", Float(1500)},
      {"1.5E-3", Float(0.0015)},
      {"0.1", Float(0.1)},
      {"2.2250738585072011e-308", Float(2.2250738585072011e-308)},
      {"1.0e400", Float(kInf)},
      {"-1.0e400", Float(-kInf)},
      {"1.0e99999999999999999999", Float(kInf)},
      {"1.0e-400", Float(0)},
      {"-1.0e-400", Float(-0.0)},
      {"1.2.3", Float(0)},
      {".", Float(0)},
      {"1.5e", Float(0)},
      {"0x1.8p1", Float(0)},
      {"Inf.", Float(0)},
      // Complex numbers: a last "i".
      {"3-4i", Cplx(3, -4)},
      {"2i", Cplx(0, 2)},
      {"-2.5i", Cplx(0, -2.5)},
      {"1.5-0.5i", Cplx(1.5, -0.5)},
      {"+1+2i", Cplx(1, 2)},
      {"1e+06+1e-05i", Cplx(1e6, 1e-5)},
      {"1E6-1e-5i", Cplx(1e6, -1e-5)},
      {"0.5+1e-07i", Cplx(0.5, 1e-7)},
      {"NaN+NaNi", Cplx(kNaN, kNaN)},
      {"+Inf-Infi", Cplx(kInf, -kInf)},
      {"-Inf+Infi", Cplx(-kInf, kInf)},
      {"1e400+1e-400i", Cplx(kInf, 0)},
      {"i", Cplx(0, 0)},
      {"1+i", Cplx(0, 0)},
      {"1+2", Int(0)},
      {"1++2i", Cplx(0, 0)},
      {"1+2ii", Cplx(0, 0)},
      {"1e+i", Cplx(0, 0)},
      {"abci", Cplx(0, 0)},
  };
  for (const ValueCase& c : cases) {
    toolbox db = Initqdb();
    // No line feed follows the value, so these rows also cover an entry ended by the end of the
    // text.
    qio::Error err = db.Read("k = " + c.value);
    ASSERT_TRUE(err.ok()) << c.value << ": " << err.message();
    ExpectData(db.Get("k").first, c.want, c.value);
  }
}

// Nesting: each key in turn and the full key it gets.
TEST(QdbRead, Nesting) {
  struct Case {
    std::string key;
    std::string full;
  };
  // The number of leading dots or slashes says how many segments of the previous key are kept.
  // After app, version, major, the key "...x/y" keeps three and adds "x.y" as one segment; ".name"
  // then keeps just app. Separators inside a key do not split it: "a.b" is a single segment, so
  // ".c" after it gives a.b.c.
  const std::vector<Case> cases = {
      {"app", "app"},
      {".version", "app.version"},
      {"..major", "app.version.major"},
      {"...x/y", "app.version.major.x.y"},
      {".name", "app.name"},
      {"/x", "app.x"},
      {"//y", "app.x.y"},
      {"./z", "app.x.z"},
      {"other", "other"},
      {"a.b", "a.b"},
      {".c", "a.b.c"},
      {"a/b/", "a.b."},
      {".d", "a.b..d"},
  };
  std::string text;
  for (const Case& c : cases) text += c.key + " = 1\n";
  toolbox db = ReadOk(text);
  // The full keys in the table are all different, so row i must be entry i. Checking the count
  // first shows that no row was dropped or added.
  ASSERT_EQ(db.Types.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(db.Keys.count(cases[i].full)) << cases[i].key << " -> " << cases[i].full;
    EXPECT_EQ(db.Keys.at(cases[i].full), static_cast<int64_t>(i)) << cases[i].key;
  }
  // Two segments, not four: the last key kept "a.b." whole and added "d".
  EXPECT_EQ(db.Layers, (std::vector<std::string>{"a.b.", "d"}));
}

// The first read leaves app and x in Layers, yet ".y" finds no parent in the next one. A text that
// starts with a nested key is therefore refused, whatever the document already holds.
TEST(QdbRead, NestingStartsAfreshOnEveryRead) {
  toolbox db = ReadOk("app = 1\n.x = 2");
  EXPECT_EQ(db.Read(".y = 3").message(), "invalid key : .y = 3\n");
  EXPECT_TRUE(db.Read("b = 1").ok());
  EXPECT_EQ(db.Layers, std::vector<std::string>{"b"});
}

// Malformed text: the message with its line, and the entries read before it.
TEST(QdbRead, Errors) {
  struct Case {
    std::string text;
    std::string message;
    std::vector<std::string> kept;  // keys registered before the failure
  };
  // The message quotes the whole line, not just the bad piece, so "a = 1; = 2; c = 3" appears in
  // full although a was added. Leading blanks and a carriage return are kept. A quoted text cannot
  // run over a line end, so only its first line is quoted. In the last two rows, a line of 200
  // bytes is quoted whole, while one of 203 bytes is cut before the two-byte character that would
  // begin at the 200th.
  const std::vector<Case> cases = {
      {"= 5", "invalid key : = 5\n", {}},
      {"  =5\r\n", "invalid key :   =5\r\n", {}},
      {"a = 1\nb = 2\n = 3\nc = 4", "invalid key :  = 3\n", {"a", "b"}},
      {"a = 1; = 2; c = 3", "invalid key : a = 1; = 2; c = 3\n", {"a"}},
      {"k =", "invalid value : k =\n", {}},
      {"k =  \r\nx = 1", "invalid value : k =  \r\n", {}},
      {"k = ;", "invalid value : k = ;\n", {}},
      {"a = 1; k = ; b = 2", "invalid value : a = 1; k = ; b = 2\n", {"a"}},
      {"k = \"abc", "invalid value : k = \"abc\n", {}},
      {"k = \"abc\nd\"", "invalid value : k = \"abc\n", {}},
      {"k = \"a#tb\"", "invalid escaping : k = \"a#tb\"\n", {}},
      {"k = \"a#", "invalid escaping : k = \"a#\n", {}},
      {"k = \"#\xC3\xA9\"", "invalid escaping : k = \"#\xC3\xA9\"\n", {}},
      {"k = \"#\xFF\"", "invalid escaping : k = \"#\xFF\"\n", {}},
      {"k = \"#;\"", "invalid escaping : k = \"#;\"\n", {}},
      // Keys whose nesting has no parent.
      {".x = 1", "invalid key : .x = 1\n", {}},
      {"a = 1\n..b = 2", "invalid key : ..b = 2\n", {"a"}},
      {". = 1", "invalid key : . = 1\n", {}},
      {"a = 1\n./ = 1", "invalid key : ./ = 1\n", {"a"}},
      {"a = 1; / = 2", "invalid key : a = 1; / = 2\n", {"a"}},
      // A long line is quoted in part, never cut inside a character.
      {"= " + std::string(197, 'x') + "\xc3\xa9yz", "invalid key : = " + std::string(197, 'x') + "...\n", {}},
      {"= " + std::string(196, 'x') + "\xc3\xa9", "invalid key : = " + std::string(196, 'x') + "\xc3\xa9\n", {}},
  };
  for (const Case& c : cases) {
    toolbox db = Initqdb();
    EXPECT_EQ(db.Read(c.text).message(), c.message) << c.text;
    std::vector<std::string> keys;
    for (const auto& [key, i] : db.Keys) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, c.kept) << c.text;
    // One type byte per kept key means that the failing piece left no half-added entry behind.
    EXPECT_EQ(db.Types.size(), c.kept.size()) << c.text;
  }
}

// Which pieces make entries, and their same-line flags.
TEST(QdbRead, PiecesAndLineEnds) {
  struct Case {
    std::string text;
    std::vector<std::string> keys;  // in entry order
    std::vector<uint8_t> types;
  };
  // Type bytes of 16 and more carry the same-line flag: 18 is an int and 22 a text, each ended by
  // ";". A ";" inside quotes does not end the entry, a piece without "=" is skipped, and only
  // plain blanks are dropped from keys, so a leading tab stays part of the key.
  const std::vector<Case> cases = {
      {"", {}, {}},
      {"\n\n\r\n  ;;", {}, {}},
      {"a = 1", {"a"}, {2}},
      {"a = 1\n", {"a"}, {2}},
      {"a = 1;", {"a"}, {18}},
      {"a = 1; b = 2", {"a", "b"}, {18, 2}},
      {"a = \"x\" ; b = \"y\";\n", {"a", "b"}, {22, 22}},
      {"a = \"x;y\" z; b = 1", {"a", "b"}, {22, 2}},
      {"a = 1\r\nb = 2\r\n", {"a", "b"}, {2, 2}},
      {"this is a note\nk = 1", {"k"}, {2}},
      {"remark; k = 1", {"k"}, {2}},
      {"a remark with = inside", {"aremarkwith"}, {2}},
      {"\tk = 1", {"\tk"}, {2}},
      {"k = a=b", {"k"}, {2}},
      {"k = 1\nk = 2", {"k"}, {2, 2}},
  };
  for (const Case& c : cases) {
    toolbox db = ReadOk(c.text);
    EXPECT_EQ(db.Types, c.types) << c.text;
    for (size_t i = 0; i < c.keys.size(); ++i) {
      ASSERT_TRUE(db.Keys.count(c.keys[i])) << c.text << ": " << c.keys[i];
      // Lines the listed keys up with the last entries. For "k = 1\nk = 2" there are two type
      // bytes and one key, so k must be at 2 - 1 + 0 = 1; in the other rows the difference is
      // zero.
      EXPECT_EQ(db.Keys.at(c.keys[i]), static_cast<int64_t>(c.types.size() - c.keys.size() + i));
    }
  }
  // The first "=" splits the entry, so the value is "a=b", which is no number and reads as int 0.
  EXPECT_EQ(ReadOk("k = a=b").Get("k").first.Dint, 0);
}

// Reading adds entries and never overwrites one in place: both keys move on to entries 2 and 3,
// and the first two are then reached by no key and left out of the output.
TEST(QdbRead, AddsToWhatIsThere) {
  toolbox db = ReadOk("a = 1\nb = 2");
  EXPECT_TRUE(db.Read("a = 1\nb = 2").ok());
  EXPECT_EQ(db.Types.size(), 4u);
  EXPECT_EQ(db.Keys.at("a"), 2);
  EXPECT_EQ(db.Keys.at("b"), 3);
  EXPECT_EQ(WriteOk(db), "a = 1\nb = 2\n");
}

// Characters are taken one code point at a time; a byte that begins no valid
// UTF-8 sequence becomes U+FFFD.
TEST(QdbRead, Utf8) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string raw;
    std::string stored;
  };
  // Replacement goes byte by byte, not once per broken sequence: the surrogate ED A0 80 gives
  // three U+FFFD, because its two trailing bytes cannot begin a sequence either. The last row
  // needs its explicit length to keep the zero byte.
  const std::vector<Case> cases = {
      {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xEF\xBF\xBD", fffd},
      {"\xFF", fffd},
      {"a\x80z", "a" + fffd + "z"},
      {"\xE2\x82", fffd + fffd},             // cut short
      {"\xC0\xAF", fffd + fffd},             // overlong
      {"\xE0\x80\xAF", fffd + fffd + fffd},  // overlong
      {"\xED\xA0\x80", fffd + fffd + fffd},  // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xF5", fffd},
      {"\xC3\xA9\xC3", "\xC3\xA9" + fffd},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    // The same bytes serve as a quoted value and as a key, so both paths through the reader are
    // covered.
    toolbox db = ReadOk("k = \"" + c.raw + "\"\n" + c.raw + " = 1");
    EXPECT_EQ(db.Get("k").first.Dstr, c.stored) << c.raw;
    std::string key = c.stored;
    // Blanks are dropped from keys but kept in quoted text, so the expected key has to lose them.
    key.erase(std::remove(key.begin(), key.end(), ' '), key.end());
    EXPECT_TRUE(db.Keys.count(key)) << c.raw;
  }
}

// An absent value has the type name "None", whereas a missing key gives an empty one; callers tell
// the two apart by Dtype.
TEST(QdbValue, Set) {
  ExpectData(Set(Value()), None(), "absent");
  ExpectData(Set(true), Bool(true), "bool");
  ExpectData(Set(int64_t{-7}), Int(-7), "int");
  ExpectData(Set(2.5), Float(2.5), "float");
  ExpectData(Set(Complex(1, -2)), Cplx(1, -2), "complex");
  ExpectData(Set(ByteString{Bytes({0, 0xAB})}), Byt(Bytes({0, 0xAB})), "bytes");
  ExpectData(Set("abc"), Str("abc"), "str from a literal");
  ExpectData(Set(std::string("abc")), Str("abc"), "str");
}

TEST(QdbValue, Conv) {
  struct Case {
    Value value;
    std::string text;
  };
  // Floats get six decimals and then lose trailing zeros, but keep one digit after the point:
  // 2.000000 becomes 2.0, which still reads as a float. Complex parts use the shortest digits
  // instead, so 123456 stays plain while 1e6 becomes 1e+06. The sign of the imaginary part is
  // always written, as it separates the two parts.
  const std::vector<Case> cases = {
      {Value(), "None"},
      {true, "True"},
      {false, "False"},
      {int64_t{0}, "0"},
      {int64_t{-12}, "-12"},
      {kMax, "9223372036854775807"},
      {kMin, "-9223372036854775808"},
      // Floats: "%f", correctly rounded, then trimmed.
      {1.5, "1.5"},
      {2.0, "2.0"},
      {100.0, "100.0"},
      {-3.0, "-3.0"},
      {0.25, "0.25"},
      {-0.5, "-0.5"},
      {1234.5678901, "1234.56789"},
      {0.0000004, "0.0"},
      {0.0000001, "0.0"},
      {0.0000006, "0.000001"},
      {0.1 + 0.2, "0.3"},
      {2.0000005, "2.000001"},   // the double lies just above the half
      {0.0000005, "0.0"},        // and here just below it
      {1e20, "100000000000000000000.0"},
      {0x1p70, "1180591620717411303424.0"},  // every digit exact
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {kNaN, "NaN"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
      // Complex: shortest parts, plain for exponents -4 to 5.
      {Complex(1, 2), "1+2i"},
      {Complex(1.5, -0.5), "1.5-0.5i"},
      {Complex(0, 0), "0+0i"},
      {Complex(0, -0.0), "0-0i"},
      {Complex(3, -4), "3-4i"},
      {Complex(1e6, 1e-5), "1e+06+1e-05i"},
      {Complex(123456, 0), "123456+0i"},
      {Complex(0.5, 1e-7), "0.5+1e-07i"},
      {Complex(1.5e-7, -1234567), "1.5e-07-1.234567e+06i"},
      {Complex(0.0001, 100000), "0.0001+100000i"},
      {Complex(0.00012345, -123456.5), "0.00012345-123456.5i"},
      {Complex(1e100, 1e-100), "1e+100+1e-100i"},
      {Complex(0.1, 1.0 / 3), "0.1+0.3333333333333333i"},
      {Complex(kNaN, kNaN), "NaN+NaNi"},
      {Complex(kInf, -kInf), "+Inf-Infi"},
      {Complex(-kInf, kInf), "-Inf+Infi"},
      // Byte strings and texts.
      {ByteString{Bytes({0x00, 0xAB})}, "'00ab'"},
      {ByteString{}, "''"},
      {std::string("my tool"), "\"my#stool\""},
      {std::string("a#b \"c\"\nd"), "\"a##b#s#\"c#\"#nd\""},
      {std::string("#s"), "\"##s\""},
      {std::string("\r;=\t'\xC3\xA9"), "\"\r;=\t'\xC3\xA9\""},
      {std::string(), "\"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Conv(c.value), c.text) << "kind " << c.value.index();
}

// Every number form the writer produces reads back as the same number.
TEST(QdbValue, NumbersReadBack) {
  // A fixed seed makes the same numbers come up in each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  // Holds values on both sides of the switch between plain and exponent form, such as 1e-4 and
  // 9.99999e-5, and the smallest and largest magnitudes a double can have.
  std::vector<double> parts = {0, -0.0, 1, -1, 0.1, 1e-4, 9.99999e-5, 99999.9, 1e6, 123456,
                               5e-324, std::numeric_limits<double>::max(), 1.0 / 3, kInf, -kInf};
  for (int i = 0; i < 2000; ++i) {
    // Random bit patterns spread over the whole range of exponents, which a uniform draw from an
    // interval would not do. Patterns that are NaN or infinite are dropped.
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (std::isfinite(d)) parts.push_back(d);
  }
  // Pairing neighbours puts nearly every number in both places, real and imaginary. The match must
  // be exact, because shortest digits still identify one double.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    Complex c(parts[i], parts[i + 1]);
    std::string text = Conv(c);
    Complex back = ParseComplex(text);
    EXPECT_TRUE(SameDouble(back.real(), c.real()) && SameDouble(back.imag(), c.imag())) << text;
  }
  for (double d : parts) {
    if (!std::isfinite(d) || std::fabs(d) > 1e15) continue;
    std::string text = Conv(d);
    // The float form keeps six decimals, so up to half a millionth may be lost: 1/3 comes back as
    // 0.333333. Infinities are left out above, as their difference is not a number.
    EXPECT_NEAR(ParseFloat(text), d, 1e-6) << text;
  }
}

// Covers both directions, since a decimal point taken from the locale could spoil writing (1,5) as
// well as reading, where parsing might stop at the ".".
void ExpectNumbersUnchanged() {
  EXPECT_EQ(Conv(1.5), "1.5");
  EXPECT_EQ(Conv(Complex(1.5, -2.5e-7)), "1.5-2.5e-07i");
  toolbox db = ReadOk("f = 1.5\nc = 0.5+1.5i");
  EXPECT_EQ(db.Get("f").first.Dfloat, 1.5);
  EXPECT_EQ(db.Get("c").first.Dcomplex, Complex(0.5, 1.5));
}

// A decimal comma in the global C++ locale changes nothing.
TEST(QdbValue, CppLocaleChangesNothing) {
  struct Comma : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
  };
  // The locale owns the new facet and deletes it, so there is no delete here. The previous global
  // locale is kept because later tests in the same process would otherwise run with the comma.
  std::locale before = std::locale::global(std::locale(std::locale::classic(), new Comma));
  ExpectNumbersUnchanged();
  std::locale::global(before);
}

// Nor does a decimal comma in the C locale. Such a locale is made with
// localedef when none is installed.
TEST(QdbValue, CLocaleChangesNothing) {
  testutil::TempDir dir;
  // The POSIX name, then the Windows one.
  bool set = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr ||
             std::setlocale(LC_ALL, "German_Germany.1252") != nullptr;
  if (!set) {
    std::string make =
        "localedef -i de_DE -f UTF-8 \"" + (dir / "de_DE.UTF-8") + "\"" + testutil::kQuiet;
    if (std::system(make.c_str()) == 0) {
      // LOCPATH tells the C library where to look for the locale just built, so it must be set
      // before setlocale is tried again.
      testutil::SetEnv("LOCPATH", dir.path().string());
      set = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    }
  }
  if (!set) GTEST_SKIP() << "no locale with a decimal comma could be had";
  // Without a real decimal comma the checks below would pass and prove nothing.
  ASSERT_EQ(*std::localeconv()->decimal_point, ',');
  ExpectNumbersUnchanged();
  std::setlocale(LC_ALL, "C");
  testutil::UnsetEnv("LOCPATH");
}

TEST(QdbGet, Lookups) {
  toolbox db = ReadOk("a.b = 1\nk = 7\nf = 2.5; g = 1\ns = \"x\"");
  struct Case {
    std::string key;
    Data data;
    std::vector<int64_t> list;
  };
  // The list for f is {2, 3, 0}: entry 2, kind 3, position 0 in Floats, although the stored type
  // byte is 19. ".b" finds nothing, because leading dots are resolved while reading and not in
  // lookups.
  const std::vector<Case> cases = {
      {"k", Int(7), {1, 2, 7}},
      {"a/b", Int(1), {0, 2, 1}},
      {"a.b", Int(1), {0, 2, 1}},
      {".b", Data(), {}},
      {"b", Data(), {}},
      {"", Data(), {}},
      {"f", Float(2.5), {2, 3, 0}},  // kind without the same-line flag
      {"s", Str("x"), {4, 6, 0}},
  };
  for (const Case& c : cases) {
    auto [data, list] = db.Get(c.key);
    ExpectData(data, c.data, c.key);
    EXPECT_EQ(list, c.list) << c.key;
  }
}

TEST(QdbFix, EveryKindReplacesAnInt) {
  struct Case {
    Value value;
    Data data;
    std::string written;
  };
  const std::vector<Case> cases = {
      {Value(), None(), "None"},
      {true, Bool(true), "True"},
      {int64_t{-5}, Int(-5), "-5"},
      {0.125, Float(0.125), "0.125"},
      {Complex(1, 2), Cplx(1, 2), "1+2i"},
      {ByteString{Bytes({1, 2})}, Byt(Bytes({1, 2})), "'0102'"},
      {"two words", Str("two words"), "\"two#swords\""},
  };
  for (const Case& c : cases) {
    // The entry being replaced sits between two others and ends with ";", so a lost place or flag
    // shows up in the written text.
    toolbox db = ReadOk("x = 1\nk = 1; y = 2");
    ASSERT_TRUE(db.Fix("k", c.value).ok());
    ExpectData(db.Get("k").first, c.data, c.written);
    // The order of the alternatives in Value is the kind code, so reordering them would change
    // what type bytes mean.
    EXPECT_EQ(db.Get("k").second.at(1), static_cast<int64_t>(c.value.index()));
    EXPECT_EQ(WriteOk(db), "x = 1\nk = " + c.written + "; y = 2\n");
  }
}

TEST(QdbFix, Edges) {
  toolbox db = ReadOk("a.b = \"old\"; c = 2");
  // A missing key names the key as given and changes nothing.
  toolbox before = db;
  EXPECT_EQ(db.Fix("x/y", int64_t{1}).message(), "KeyError : x/y");
  EXPECT_EQ(db.Fix(".b", int64_t{1}).message(), "KeyError : .b");
  EXPECT_EQ(db.Types, before.Types);
  EXPECT_EQ(db.Ints, before.Ints);
  EXPECT_EQ(db.Bytes, before.Bytes);

  // "/" finds the dotted key; the old value stays in its store.
  EXPECT_TRUE(db.Fix("a/b", "new").ok());
  // The new text is appended, so the entry's integer moves from 0 to 1 and the type byte stays 22
  // = 6 + 16.
  EXPECT_EQ(db.Bytes, (std::vector<std::string>{"old", "new"}));
  EXPECT_EQ(db.Get("a.b").second, (std::vector<int64_t>{0, 6, 1}));
  EXPECT_EQ(db.Types[0], 22);
  EXPECT_EQ(WriteOk(db), "a.b = \"new\"; c = 2\n");
}

TEST(QdbWrite, Edges) {
  struct Case {
    std::string text;
    std::string written;
  };
  // The flag records the ";" and not a line feed after it, so "c = 3;\nd = 4" comes back on one
  // line, and a flagged last entry ends in a blank with no line feed. A backslash is an ordinary
  // character: the quote after it closes the text, and the rest of the line is ignored.
  const std::vector<Case> cases = {
      {"", ""},
      {"k = 1\nk = 2", "k = 2\n"},
      {"a = 1;", "a = 1; "},
      {"a = 1; b = 2\nc = 3;\nd = 4", "a = 1; b = 2\nc = 3; d = 4\n"},
      {"app = 1\n  .x = 1 000 ; ..y = 'AB'\r\n", "app = 1\napp.x = 1000; app.x.y = 'ab'\n"},
      {"f = NaN.\ng = 1.0e999", "f = 0.0\ng = +Inf\n"},
      {"k = \"quote\\\" #\"x\"", "k = \"quote\\\"\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(WriteOk(ReadOk(c.text)), c.written) << c.text;
}

TEST(QdbWrite, InvalidType) {
  toolbox db = ReadOk("a = 1\nb = 2");
  // No kind has code 7. The message shows it without the flag bit, and the output is empty
  // although the entry before it could be written.
  db.Types[1] = 16 + 7;
  qio::Result<std::string> out = db.Write();
  EXPECT_EQ(out.err.message(), "invalid type : 7");
  EXPECT_EQ(out.value, "");
}

// What the writer produces reads back with the same keys, kinds, values,
// flags and order, apart from the losses of the float form.
TEST(QdbWrite, RoundTrip) {
  // The text fixes keys, order and flags with simple values, and Fix then puts in values that are
  // awkward to spell in text. The first n is superseded by the last line.
  toolbox db = ReadOk(
      "n = None; t = True; f = False\n"
      "i = 0\nbig = -9223372036854775808\n"
      "x = 0.0\ny = 0.0\nnan = 0.0\ninf = 0.0\n"
      "c = 0i; d = 0i\n"
      "b = ''\ne = 'ff'\n"
      "s = \"\"\nu = \"\"; w = 1\n"
      "n = None\n");
  ASSERT_TRUE(db.Fix("x", 1234.5678901).ok());
  ASSERT_TRUE(db.Fix("y", -1e20).ok());
  ASSERT_TRUE(db.Fix("nan", kNaN).ok());
  ASSERT_TRUE(db.Fix("inf", -kInf).ok());
  ASSERT_TRUE(db.Fix("c", Complex(1.0 / 3, -2.5e-300)).ok());
  ASSERT_TRUE(db.Fix("d", Complex(kInf, kNaN)).ok());
  ASSERT_TRUE(db.Fix("b", ByteString{Bytes({0, 0xFF, 0x10})}).ok());
  ASSERT_TRUE(db.Fix("s", "a#s b\n\"q\";=\r\t # end").ok());
  ASSERT_TRUE(db.Fix("u", "\xC3\xA9 \xE2\x82\xAC").ok());
  std::string text = WriteOk(db);
  toolbox back = ReadOk(text);

  // x is rounded to six decimals. NaN and -Inf are written without a ".", so the reader takes them
  // for ints and gives 0; -1e20 is written with all its digits and returns unchanged.
  std::map<std::string, Data> lossy = {
      {"x", Float(1234.56789)}, {"y", Float(-1e20)}, {"nan", Int(0)}, {"inf", Int(0)}};
  ASSERT_EQ(back.Keys.size(), db.Keys.size());
  // Turns the map round, from entry index to key. A slot that no key fills stays empty and marks a
  // superseded entry, which works because no key here is empty.
  std::vector<std::string> order(db.Types.size());
  for (const auto& [key, i] : db.Keys) order[i] = key;
  int64_t next = 0;
  for (const std::string& key : order) {
    if (key.empty()) continue;  // superseded
    SCOPED_TRACE(key);
    int64_t i = db.Keys.at(key);
    ASSERT_TRUE(back.Keys.count(key));
    // Indices close up over the superseded entry: t is entry 1 in the first document and entry 0
    // in the one read back.
    EXPECT_EQ(back.Keys.at(key), next++);  // same order, superseded entries gone
    EXPECT_EQ(back.Types[back.Keys.at(key)] & kSameLine, db.Types[i] & kSameLine);
    Data want = lossy.count(key) ? lossy[key] : db.Get(key).first;
    ExpectData(back.Get(key).first, want, key);
  }
}

// Any byte sequence ends in entries or one of the three messages.
TEST(QdbRead, HostileInput) {
  const std::string alphabet = "= ;\n\r\"#'.i/ns0123456789eE+-aNI\t\xC3\xA9\xFF\x80";
  std::mt19937 rng(12345);
  for (int round = 0; round < 20000; ++round) {
    std::string text(rng() % 60, '\0');
    for (char& ch : text) {
      // Three of four characters come from those that matter to the reader, so many texts get past
      // the first check; the rest are arbitrary bytes.
      ch = rng() % 4 == 0 ? static_cast<char>(rng()) : alphabet[rng() % alphabet.size()];
    }
    toolbox db = Initqdb();
    qio::Error err = db.Read(text);
    if (!err.ok()) {
      const std::string& m = err.message();
      bool known = m.starts_with("invalid key : ") || m.starts_with("invalid value : ") ||
                   m.starts_with("invalid escaping : ");
      ASSERT_TRUE(known && m.back() == '\n') << m;
    }
    // Holds after a failed read too: the two lists stay the same length and what was kept can
    // still be written.
    ASSERT_EQ(db.Types.size(), db.Ints.size());
    ASSERT_TRUE(db.Write().ok());
  }
}

TEST(QdbRead, LongInput) {
  std::string deep = "a = 1\n";
  // Line i has i dots and so nests under the line before it, which makes one layer for a and 1999
  // for the k lines.
  for (int i = 1; i < 2000; ++i) deep += std::string(i, '.') + "k = 1\n";
  toolbox db = ReadOk(deep);
  EXPECT_EQ(db.Layers.size(), 2000u);
  std::string line(1 << 20, 'x');
  EXPECT_TRUE(ReadOk(line + " = " + line).Get(line).first.Dtype == "int");
  EXPECT_EQ(ReadOk("k = " + std::string(100000, '9') + ".5").Get("k").first.Dfloat, kInf);
  // Nested keys under one long key would repeat it for every line: the full
  // keys a read makes are held to a multiple of its text.
  std::string repeated = line + " = 1\n";
  for (int i = 0; i < 100000; ++i) repeated += ".x = " + std::to_string(i) + "\n";
  toolbox db2 = Initqdb();
  // Each nested line would need a full key of about a million bytes for some ten bytes of text.
  // The read stops with an ordinary key error once the total is too large, keeping the entries
  // made so far, hence the loose bounds on their number.
  qio::Error err = db2.Read(repeated);
  EXPECT_TRUE(err.message().starts_with("invalid key : .x = ")) << err.message().substr(0, 40);
  EXPECT_GT(db2.Types.size(), 10u);
  EXPECT_LT(db2.Types.size(), 100u);
  // The 1 stands at decimal place 100001, and the exponent moves it up by 100000 places, which
  // gives 0.1. Judging the digits or the exponent alone would give 0 or infinity.
  EXPECT_EQ(ReadOk("k = 0." + std::string(100000, '0') + "1e100000").Get("k").first.Dfloat, 0.1);
}

}  // namespace
}  // namespace qdb
