/*
 * Tests the catalogue's reader, writer and key functions on small documents held in strings. Most
 * tests walk a table of cases and print the case's text or key on failure, so that a failing row
 * can be found. The reading tests pin which entries are listed and how unusable values are
 * reported; the writing tests send entries through WriteCatalogue and read them back, once with a
 * stand-alone reader that knows just five keys. The last two check that EntryKey and ParseEntryKey
 * are inverses and that near misses are refused.
 */
#include "catalogue/catalogue.h"

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "qdb/qdb.h"

namespace catalogue {

// Lets GoogleTest print entries in failure messages. It is found by argument-dependent lookup, so
// it has to stand in pkg_db's own namespace and not in the unnamed one below.
void PrintTo(const pkg_db& entry, std::ostream* out) {
  *out << "{\"" << entry.name << "\", " << entry.version << ", \"" << entry.release << "\", \""
       << entry.text << "\", " << entry.num << ", " << entry.size << ", \"" << entry.sha256
       << "\", \"" << entry.flaw << "\"}";
}

namespace {

// Sixteen digits four times over make the 64 that IsSha256Hex asks for, with every allowed digit
// present.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Adds size and digest to an entry written with its five listed fields, so that the tables need
// not spell out the later members.
pkg_db Vouched(pkg_db entry, int64_t size, std::string sha256) {
  entry.size = size;
  entry.sha256 = std::move(sha256);
  return entry;
}

// The count stops at the first number without a name key: names at 0, 1 and 3 give two entries,
// and a document starting at 1 gives none. A name of the wrong kind still counts, with an empty
// name, because the count looks at the key and not at its value.
TEST(Read, EntriesRunFromZeroToTheFirstMissingName) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<pkg_db> entries;
  } cases[] = {
      {"every field",
       "0.name = \"tool\"\n0.version = 1.5\n0.release = \"2024-01\"\n0.text = \"a tool\"\n"
       "0.num = 3\n",
       {{"tool", 1.5, "2024-01", "a tool", 3}}},
      {"missing fields are zero",
       "0.name = \"a\"\n1.name = \"b\"\n1.num = 2\n",
       {{"a", 0, "", "", 0}, {"b", 0, "", "", 2}}},
      {"fields of another kind are zero",
       "0.name = \"a\"\n0.version = 2\n0.release = 3\n0.text = True\n0.num = \"3\"\n",
       {{"a", 0, "", "", 0}}},
      {"a num written as a float is zero", "0.name = \"a\"\n0.num = 1.0\n", {{"a", 0, "", "", 0}}},
      {"a name of another kind still counts",
       "0.name = 5\n1.name = \"b\"\n",
       {{"", 0, "", "", 0}, {"b", 0, "", "", 0}}},
      {"entries after a gap are left out",
       "0.name = \"a\"\n1.name = \"b\"\n3.name = \"c\"\n",
       {{"a", 0, "", "", 0}, {"b", 0, "", "", 0}}},
      {"numbering starts at 0", "1.name = \"b\"\n", {}},
      {"a leading zero is another key", "00.name = \"a\"\n", {}},
      {"keys of no entry are left out",
       "owner = \"x\"\n0.name = \"a\"\n0.homepage = \"h\"\n",
       {{"a", 0, "", "", 0}}},
      {"no entries", "no entries", {}},
      {"a size and digest",
       "0.name = \"a\"\n0.size = 1234\n0.sha256 = \"" + kDigest + "\"\n",
       {Vouched({"a", 0, "", "", 0}, 1234, kDigest)}},
      {"an empty file", "0.name = \"a\"\n0.size = 0\n", {Vouched({"a", 0, "", "", 0}, 0, "")}},
      {"a digest alone",
       "0.name = \"a\"\n0.sha256 = \"" + kDigest + "\"\n",
       {Vouched({"a", 0, "", "", 0}, -1, kDigest)}},
  };
  for (const Case& c : cases) {
    qio::Result<std::vector<pkg_db>> read = ReadCatalogue(c.text);
    // ASSERT ends the test here, since after a failed read the entries would say nothing about the
    // case.
    ASSERT_TRUE(read.ok()) << c.what << ": " << read.err.message();
    EXPECT_EQ(read.value, c.entries) << c.what;
  }
}

// Covers each way a value can be present but unusable: negative, of another kind, one digit short,
// one digit long, upper case, a letter outside hex, and empty. The last row has both values wrong
// and expects the two reasons joined by " and ".
TEST(Read, AnUnusableSizeOrDigestIsTheEntrysFlaw) {
  struct Case {
    std::string keys;  // of entry 0, named "a"
    // Looked for as a part of the entry's flaw, so some rows give just the end of the message.
    std::string flaw;
  } cases[] = {
      {"0.size = -1\n", "its size -1 is negative"},
      {"0.size = 12.0\n", "its size is of kind float, not int"},
      {"0.size = \"12\"\n", "its size is of kind str, not int"},
      {"0.sha256 = \"" + kDigest.substr(1) + "\"\n",
       "its sha256 \"" + kDigest.substr(1) + "\" is not 64 lower-case hex digits"},
      {"0.sha256 = \"" + kDigest + "0\"\n", "is not 64 lower-case hex digits"},
      {"0.sha256 = \"" + std::string(64, 'A') + "\"\n", "is not 64 lower-case hex digits"},
      {"0.sha256 = \"" + std::string(63, 'a') + "g\"\n", "is not 64 lower-case hex digits"},
      {"0.sha256 = \"\"\n", "its sha256 \"\" is not 64 lower-case hex digits"},
      {"0.sha256 = 5\n", "its sha256 is of kind int, not str"},
      {"0.size = None\n0.sha256 = 1.5\n",
       "its size is of kind None, not int and its sha256 is of kind float, not str"},
  };
  for (const Case& c : cases) {
    // The name makes entry 0 count, and the num gives the test a sound field to find intact beside
    // the bad one.
    qio::Result<std::vector<pkg_db>> read = ReadCatalogue("0.name = \"a\"\n0.num = 2\n" + c.keys);
    ASSERT_TRUE(read.ok()) << c.keys << read.err.message();
    ASSERT_EQ(read.value.size(), 1u) << c.keys;
    const pkg_db& entry = read.value[0];
    EXPECT_NE(entry.flaw.find(c.flaw), std::string::npos) << c.keys << entry.flaw;
    // The listed fields stand; an unusable value vouches for nothing.
    EXPECT_EQ(entry.name, "a");
    EXPECT_EQ(entry.num, 2);
    // Both members keep their defaults, the same as when the keys are absent; the flaw alone tells
    // the two situations apart.
    EXPECT_EQ(entry.size, -1) << c.keys;
    EXPECT_EQ(entry.sha256, "") << c.keys;
  }
}

// What a reader that knows only the five listed keys makes of a page: it
// counts entries by name and reads those five by name, as dev did before the
// size and digest were written.
std::vector<pkg_db> FiveKeyReader(const std::string& text) {
  qdb::toolbox doc = qdb::Initqdb();
  // EXPECT and not ASSERT: the ASSERT macros return without a value, which does not compile in a
  // function that returns a vector.
  EXPECT_TRUE(doc.Read(text).ok());
  std::vector<pkg_db> entries;
  // Keys are spelled out here instead of coming from EntryKey, so a changed field name in kFields
  // would show up as a difference and not be followed silently.
  for (size_t n = 0; doc.Keys.contains(std::to_string(n) + ".name"); ++n) {
    std::string prefix = std::to_string(n) + ".";
    // Five initialisers leave size at -1 and the digest and flaw empty, which is what the caller
    // expects of this reader.
    entries.push_back({doc.Get(prefix + "name").first.Dstr,
                       doc.Get(prefix + "version").first.Dfloat,
                       doc.Get(prefix + "release").first.Dstr, doc.Get(prefix + "text").first.Dstr,
                       doc.Get(prefix + "num").first.Dint});
  }
  return entries;
}

// Mixes entries with and without size and digest, so the extra keys are shown not to disturb the
// numbering or the five listed values of their neighbours.
TEST(Read, AReaderOfTheFiveKeysSeesTheSameEntries) {
  const std::vector<pkg_db> entries = {
      Vouched({"tool", 1.5, "2024-01", "a tool", 3}, 3000000, kDigest),
      {"old", 1.0, "r", "published before", 1},
      Vouched({"empty", 0.25, "", "", 1}, 0, kDigest),
  };
  qio::Result<std::string> text = WriteCatalogue(entries);
  ASSERT_TRUE(text.ok());
  std::vector<pkg_db> listed = FiveKeyReader(text.value);
  ASSERT_EQ(listed.size(), entries.size()) << text.value;
  for (size_t n = 0; n < entries.size(); ++n) {
    // What was written, less the two values the five-key reader does not know.
    pkg_db expected = entries[n];
    expected.size = -1;
    expected.sha256.clear();
    EXPECT_EQ(listed[n], expected) << text.value;
  }
}

TEST(Read, ErrorsComeUnchanged) {
  // The error of the text itself, as a failed page fetch gives it.
  qio::Result<std::vector<pkg_db>> read = ReadCatalogue(qio::Error("text find fail"));
  EXPECT_EQ(read.err.message(), "text find fail");
  EXPECT_TRUE(read.value.empty());

  // The reader's message, line feed and all.
  const std::string broken = "0.name = \"a\"\n1.name = \"b\nx";
  qdb::toolbox doc = qdb::Initqdb();
  // The expected text is taken from qdb itself, so the test holds whatever the wording is and
  // checks just that ReadCatalogue passes it on.
  std::string message = doc.Read(broken).message();
  ASSERT_FALSE(message.empty());
  read = ReadCatalogue(broken);
  EXPECT_EQ(read.err.message(), message);
  EXPECT_TRUE(read.value.empty());
}

// The prefix is used as given: an empty one reads the bare keys. With "0." the missing fields are
// zero and are not filled from the bare keys of the same name.
TEST(Read, AnEntryWithoutNumberFromItsBareKeys) {
  qdb::toolbox doc = qdb::Initqdb();
  ASSERT_TRUE(doc.Read("name = \"hello\"\nversion = 1.25\nrelease = \"r\"\ntext = \"t\"\n"
                       "num = 4\n0.name = \"other\"\n")
                  .ok());
  EXPECT_EQ(ReadEntry(doc, ""), (pkg_db{"hello", 1.25, "r", "t", 4}));
  EXPECT_EQ(ReadEntry(doc, "0."), (pkg_db{"other", 0, "", "", 0}));
}

// Equality covers every member, flaw included, so whatever is written must also read back as
// sound. The rows reach for the edges: size 0, a digest without a size and the reverse, negative
// numbers, INT64_MAX, 0.1 and 1e300, and text with quotes, comment signs, line breaks, control
// characters and UTF-8.
TEST(Write, ReadsBackAsWritten) {
  const std::vector<std::vector<pkg_db>> catalogues = {
      {{"tool", 1.5, "2024-01", "a tool", 3}},
      {Vouched({"tool", 1.5, "2024-01", "a tool", 3}, 1048577, kDigest),
       Vouched({"empty", 1.0, "", "", 1}, 0, std::string(64, 'f')),
       Vouched({"no digest", 1.0, "", "", 1}, 7, ""),
       Vouched({"no size", 1.0, "", "", 1}, -1, kDigest)},
      {{"whole", 2.0, "", "", 0}, {"negative", -1.0, "r", "t", -7}},
      {{"escapes", 0.1, "#s \" ' = ; \\", "line\nbreak and\r\ncarriage return", 1},
       {"caf\xc3\xa9", 1e300, "\xe6\x97\xa5", "\t\x01", INT64_MAX}},
  };
  for (const std::vector<pkg_db>& entries : catalogues) {
    qio::Result<std::string> text = WriteCatalogue(entries);
    ASSERT_TRUE(text.ok()) << text.err.message();
    qio::Result<std::vector<pkg_db>> read = ReadCatalogue(text.value);
    ASSERT_TRUE(read.ok()) << read.err.message() << "\n" << text.value;
    EXPECT_EQ(read.value, entries) << text.value;

    // Each field in its own kind, so a whole version stays a float; a size
    // or digest the entry lacks is left out.
    qdb::toolbox doc = qdb::Initqdb();
    ASSERT_TRUE(doc.Read(text.value).ok());
    for (size_t n = 0; n < entries.size(); ++n) {
      for (size_t field = 0; field < kFields.size(); ++field) {
        std::string key = EntryKey(n, static_cast<Field>(field));
        // Mirrors the two conditions in WriteCatalogue. Get gives an empty kind for a key that is
        // not there, so a size of -1 written by mistake would show as "int".
        bool absent = (field == kSize && entries[n].size < 0) ||
                      (field == kSha256 && entries[n].sha256.empty());
        EXPECT_EQ(doc.Get(key).first.Dtype, absent ? "" : kFields[field].kind) << key;
      }
    }
  }
}

TEST(Write, AnEmptyCategoryIsTextThatReadsAsNoEntries) {
  // An empty paragraph would read as a failed page.
  qio::Result<std::string> text = WriteCatalogue({});
  ASSERT_TRUE(text.ok());
  // Checked apart from the reading below, because the text itself must not be empty.
  EXPECT_FALSE(text.value.empty());
  qio::Result<std::vector<pkg_db>> read = ReadCatalogue(text.value);
  ASSERT_TRUE(read.ok()) << read.err.message();
  EXPECT_TRUE(read.value.empty());
}

// Each row is checked in both directions, so the key format and its parser cannot change
// separately.
TEST(Keys, EntryKeysParseBack) {
  struct Case {
    std::string key;
    size_t entry;
    Field field;
  } cases[] = {
      {"0.name", 0, kName},     {"0.version", 0, kVersion}, {"1.release", 1, kRelease},
      {"10.text", 10, kText},   {"123.num", 123, kNum},     {"0.size", 0, kSize},
      {"4.sha256", 4, kSha256},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EntryKey(c.entry, c.field), c.key);
    std::optional<KeyPlace> place = ParseEntryKey(c.key);
    ASSERT_TRUE(place.has_value()) << c.key;
    EXPECT_EQ(place->entry, c.entry) << c.key;
    EXPECT_EQ(place->field, c.field) << c.key;
  }
}

// Each key breaks one rule of the form: a leading zero, a sign or space, no number, no dot, an
// unknown or differently cased field, or something after the field. The number of 23 digits is too
// large for a 64-bit size_t and must be refused, not wrapped round to some other entry.
TEST(Keys, OtherKeysAreNoEntryKeys) {
  const std::string keys[] = {
      "01.name",  "00.name",  "+1.name",  "-1.name", " 1.name",
      ".name",    "name",     "0.",       "0",       "0.homepage",
      "0.Name",   "0.name.x", "0/name",   "x.name",  "99999999999999999999999.name",
      "0.SHA256", "0.sha",    "0.size.x",
  };
  for (const std::string& key : keys) EXPECT_FALSE(ParseEntryKey(key).has_value()) << key;
}

}  // namespace
}  // namespace catalogue
