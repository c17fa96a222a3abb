// The journal of a publish reads back as written, and a journal that could
// make a publisher rename anything but the files a publish writes is refused.
#include "qpack/journal.h"

#include <string>

#include "gtest/gtest.h"

namespace qpack {
namespace {

// Both are 64 lower-case hex digits, the form of a SHA-256. They differ, so digests swapped
// between files would show up in a comparison.
const std::string kA(64, 'a');
const std::string kB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Two segments in order and then the page. The second segment has size 0, which must survive the
// round trip although a leading zero is refused in longer numbers.
Journal Sample() {
  return {"hello",
          {{"hello.0.tmp-0123abcd", "hello.0", {1000, kA}},
           {"hello.1.tmp-ffffffff", "hello.1", {0, kB}},
           {"list.html.tmp-00000000", "list.html", {4242, kA}}}};
}

TEST(Journal, ReadsBackAsWritten) {
  // The second journal has no segments at all, since the reader insists only on the page, and its
  // name carries the punctuation a site name may hold.
  for (const Journal& journal :
       {Sample(), Journal{"my_tool-2.0+x~", {{"list.html.tmp-12345678", "list.html", {1, kB}}}}}) {
    std::string text = WriteJournal(journal);
    qio::Result<Journal> read = ReadJournal(text);
    // Stops here on a refusal, as there is then no journal worth comparing.
    ASSERT_TRUE(read.ok()) << read.err.message() << "\n" << text;
    EXPECT_EQ(read.value, journal) << text;
  }
  // Three files, of which the page is not counted.
  EXPECT_EQ(Sample().SegmentCount(), 2);
  // Pins the exact text. The round trip above would still pass if writer and reader changed their
  // form together.
  EXPECT_EQ(WriteJournal(Sample()),
            "qpack journal 1\n"
            "entry hello\n"
            "file hello.0.tmp-0123abcd hello.0 1000 " +
                kA + "\n" + "file hello.1.tmp-ffffffff hello.1 0 " + kB + "\n" +
                "file list.html.tmp-00000000 list.html 4242 " + kA + "\n" + "end\n");
}

// head + page + end is a valid journal without segments, so the cases built from these pieces fail
// for the part they add, drop or alter. Two of them rest on how lines are split: a doubled space
// makes five words out of four, and a carriage return stays on its line, spoiling the header or
// making the digest 65 characters long.
TEST(Journal, RefusesWhatItWouldNotWrite) {
  const std::string head = "qpack journal 1\nentry hello\n";
  const std::string page = "file list.html.tmp-00000000 list.html 1 " + kA + "\n";
  const std::string end = "end\n";
  // The defaults are a valid size and digest, so a case spells out only what it is about. The
  // names are not checked here, which lets cases pair a temporary name with a foreign destination.
  auto file = [](const std::string& temp, const std::string& destination,
                 const std::string& size = "1", const std::string& sha256 = kA) {
    return "file " + temp + " " + destination + " " + size + " " + sha256 + "\n";
  };
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "does not end with a line feed"},
      {head + page + "end", "does not end with a line feed"},
      {"qpack journal 2\nentry hello\n" + page + end, "no journal of qpack"},
      {head + end, "it names no new list.html"},
      {"qpack journal 1\n", "line 2 names no package"},
      {"qpack journal 1\nentry ../up\n" + page + end, "line 2 names no package"},
      {"qpack journal 1\nentry a b\n" + page + end, "line 2 names no package"},
      {"qpack journal 1\nname hello\n" + page + end, "line 2 names no package"},
      {head + file("hello.1.tmp-0123abcd", "hello.1") + page + end,
       "line 3: \"hello.1\" is neither hello.0 nor list.html"},
      {head + file("other.0.tmp-0123abcd", "other.0") + page + end, "is neither hello.0"},
      {head + file("../x.tmp-0123abcd", "../x") + page + end, "is neither hello.0"},
      {head + file("list.html.lock.tmp-0123abcd", "list.html.lock") + page + end,
       "is neither hello.0"},
      {head + file("hello.0.tmp-0123abc", "hello.0") + page + end,
       "\"hello.0.tmp-0123abc\" is no temporary name of hello.0"},
      {head + file("hello.0.tmp-0123ABCD", "hello.0") + page + end, "no temporary name"},
      {head + file("other.0.tmp-0123abcd", "hello.0") + page + end, "no temporary name"},
      {head + file("sub/hello.0.tmp-0123abcd", "hello.0") + page + end, "no temporary name"},
      {head + file("list.html.tmp-0123abcd", "hello.0") + page + end, "no temporary name"},
      {head + file("hello.0.tmp-0123abcd", "hello.0", "-1") + page + end, "\"-1\" is no size"},
      {head + file("hello.0.tmp-0123abcd", "hello.0", "+1") + page + end, "is no size"},
      {head + file("hello.0.tmp-0123abcd", "hello.0", "01") + page + end, "is no size"},
      {head + file("hello.0.tmp-0123abcd", "hello.0", "") + page + end, "is no size"},
      {head + file("hello.0.tmp-0123abcd", "hello.0", "9223372036854775808") + page + end,
       "is no size"},
      {head + file("hello.0.tmp-0123abcd", "hello.0", "1", std::string(64, 'A')) + page + end,
       "is no SHA-256 in lower-case hex"},
      {head + file("hello.0.tmp-0123abcd", "hello.0", "1", kA.substr(1)) + page + end,
       "is no SHA-256"},
      {head + "file hello.0.tmp-0123abcd hello.0 1\n" + page + end, "line 3: a file line has four"},
      {head + "file hello.0.tmp-0123abcd hello.0 1 " + kA + " x\n" + page + end, "four words"},
      {head + "file hello.0.tmp-0123abcd  hello.0 1 " + kA + "\n" + page + end, "four words"},
      {head + page + file("hello.0.tmp-0123abcd", "hello.0") + end,
       "line 4: a file after list.html"},
      {head + page + page + end, "a file after list.html"},
      {head + file("hello.0.tmp-0123abcd", "hello.0") + end, "it names no new list.html"},
      {head + page, "it ends before its last line"},
      {head + page + "end\nend\n", "line 4 is not its last line"},
      {head + page + "\nend\n", "line 4 is not its last line"},
      {head + page + "fin\n", "line 4 is not its last line"},
      {"qpack journal 1\r\nentry hello\r\n" + page + end, "no journal of qpack"},
      {head + "file list.html.tmp-00000000 list.html 1 " + kA + "\r\n" + end, "no SHA-256"},
  };
  // Both checks are EXPECT, so one wrong case does not hide those after it.
  for (const Case& c : cases) {
    qio::Result<Journal> read = ReadJournal(c.text);
    EXPECT_FALSE(read.ok()) << c.text;
    // Matching the message shows that the intended rule refused the text. Without it, a case could
    // pass because an earlier check happened to fail, such as the segment name before the
    // temporary name.
    EXPECT_NE(read.err.message().find(c.error), std::string::npos)
        << c.text << "\ngives: " << read.err.message();
  }
}

}  // namespace
}  // namespace qpack
