#include "catalogue/catalogue.h"

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "qdb/qdb.h"

namespace catalogue {

void PrintTo(const pkg_db& entry, std::ostream* out) {
  *out << "{\"" << entry.name << "\", " << entry.version << ", \"" << entry.release << "\", \""
       << entry.text << "\", " << entry.num << "}";
}

namespace {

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
  };
  for (const Case& c : cases) {
    qio::Result<std::vector<pkg_db>> read = ReadCatalogue(c.text);
    ASSERT_TRUE(read.ok()) << c.what << ": " << read.err.message();
    EXPECT_EQ(read.value, c.entries) << c.what;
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
  std::string message = doc.Read(broken).message();
  ASSERT_FALSE(message.empty());
  read = ReadCatalogue(broken);
  EXPECT_EQ(read.err.message(), message);
  EXPECT_TRUE(read.value.empty());
}

TEST(Read, AnEntryWithoutNumberFromItsBareKeys) {
  qdb::toolbox doc = qdb::Initqdb();
  ASSERT_TRUE(doc.Read("name = \"hello\"\nversion = 1.25\nrelease = \"r\"\ntext = \"t\"\n"
                       "num = 4\n0.name = \"other\"\n")
                  .ok());
  EXPECT_EQ(ReadEntry(doc, ""), (pkg_db{"hello", 1.25, "r", "t", 4}));
  EXPECT_EQ(ReadEntry(doc, "0."), (pkg_db{"other", 0, "", "", 0}));
}

TEST(Write, ReadsBackAsWritten) {
  const std::vector<std::vector<pkg_db>> catalogues = {
      {{"tool", 1.5, "2024-01", "a tool", 3}},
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

    // Each field in its own kind, so a whole version stays a float.
    qdb::toolbox doc = qdb::Initqdb();
    ASSERT_TRUE(doc.Read(text.value).ok());
    for (size_t n = 0; n < entries.size(); ++n) {
      for (size_t field = 0; field < kFields.size(); ++field) {
        std::string key = EntryKey(n, static_cast<Field>(field));
        EXPECT_EQ(doc.Get(key).first.Dtype, kFields[field].kind) << key;
      }
    }
  }
}

TEST(Write, AnEmptyCategoryIsTextThatReadsAsNoEntries) {
  // An empty paragraph would read as a failed page.
  qio::Result<std::string> text = WriteCatalogue({});
  ASSERT_TRUE(text.ok());
  EXPECT_FALSE(text.value.empty());
  qio::Result<std::vector<pkg_db>> read = ReadCatalogue(text.value);
  ASSERT_TRUE(read.ok()) << read.err.message();
  EXPECT_TRUE(read.value.empty());
}

TEST(Keys, EntryKeysParseBack) {
  struct Case {
    std::string key;
    size_t entry;
    Field field;
  } cases[] = {
      {"0.name", 0, kName},   {"0.version", 0, kVersion}, {"1.release", 1, kRelease},
      {"10.text", 10, kText}, {"123.num", 123, kNum},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EntryKey(c.entry, c.field), c.key);
    std::optional<KeyPlace> place = ParseEntryKey(c.key);
    ASSERT_TRUE(place.has_value()) << c.key;
    EXPECT_EQ(place->entry, c.entry) << c.key;
    EXPECT_EQ(place->field, c.field) << c.key;
  }
}

TEST(Keys, OtherKeysAreNoEntryKeys) {
  const std::string keys[] = {
      "01.name", "00.name",  "+1.name", "-1.name", " 1.name",
      ".name",   "name",     "0.",      "0",       "0.homepage",
      "0.Name",  "0.name.x", "0/name",  "x.name",  "99999999999999999999999.name",
  };
  for (const std::string& key : keys) EXPECT_FALSE(ParseEntryKey(key).has_value()) << key;
}

}  // namespace
}  // namespace catalogue
