#include "qcom/qcom.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "qcom/client.h"
#include "qcom/depth.h"
#include "qcom/pace.h"
#include "qcom/partial.h"
#include "qcom/text.h"
#include "qcom/vouched.h"
#include "qio/qio.h"
#include "qsign/qsign.h"
#include "testutil/testserver.h"
#include "testutil/testutil.h"

namespace qcom {
namespace {

using testutil::ClearProxies;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::TestServer;
using testutil::WriteFile;

std::string Sha256Hex(const std::string& data) {
  qsign::Sha256 hasher;
  hasher.Update(data);
  return hasher.HexFinal();
}

// A name that the address must escape; Windows allows no "?" in file names.
#if defined(_WIN32)
const std::string kOddName = "a b#c&d%e\xc3\xa9";
#else
const std::string kOddName = "a b#c?d%e\xc3\xa9";
#endif

TEST(Selector, IdOfP) {
  struct Case {
    std::string id;
    bool valid;
    std::string value;  // when valid
  } cases[] = {
      {"extension", true, "extension"},
      {"-a", true, "-a"},
      {"_1", true, "_1"},
      {"caf\xc3\xa9", true, "caf\xc3\xa9"},
      {"a\\62", true, "ab"},
      {"\\31 a", true, "1a"},
      {"a\\.b", true, "a.b"},
      {"\\0", true, "\xef\xbf\xbd"},
      {"\\110000", true, "\xef\xbf\xbd"},
      {"a\\", true, "a\xef\xbf\xbd"},
      {"a ", true, "a"},
      {"", false, ""},
      {"1a", false, ""},
      {"-1", false, ""},
      {"-", false, ""},
      {"--a", true, "--a"},
      {"--", true, "--"},
      {"a b", false, ""},
      {"a.b", false, ""},
      {"a#b", false, ""},
      {"a,p", false, ""},
      {"a:first-child", false, ""},
      {"a\\\nb", false, ""},
      {"#a", false, ""},
  };
  for (const Case& c : cases) {
    std::optional<std::string> got = SelectorId(c.id);
    EXPECT_EQ(got.has_value(), c.valid) << c.id;
    if (got && c.valid) {
      EXPECT_EQ(*got, c.value) << c.id;
    }
  }
}

TEST(Paragraph, TextContentAsADocumentGivesIt) {
  struct Case {
    std::string html, id, text;
  } cases[] = {
      {"<p id=a>hi</p>", "a", "hi"},
      {"<p id=a>x<b>y<i>z</i></b>w</p>", "a", "xyzw"},
      {"<p id=a>x<!-- c -->y</p>", "a", "xy"},
      {"<p id=a>x<template>t<p id=a>in</p></template>y</p>", "a", "xy"},
      {"<p id=a>x<svg><![CDATA[c<d]]></svg>y</p>", "a", "xc<dy"},
      {"<p id=a>x<math><![CDATA[m]]></math></p>", "a", "xm"},
      {"<p id=a>x<![CDATA[c]]>y</p>", "a", "xy"},  // outside svg and math: a comment
      {"<p id=\"&#97;b\">t</p>", "ab", "t"},
      {"<p id=\"caf&eacute;\">t</p>", "caf\xc3\xa9", "t"},
      {"<p id=a>1</p><div><p id=a>2</p></div>", "a", "12"},
      {"<p id=a>x<br>y</p>", "a", "xy"},
      {"<p id=a>x\r\ny\rz</p>", "a", "x\ny\nz"},
      {"<p id=a>a&lt;b&amp;c &notin;</p>", "a", "a<b&c \xe2\x88\x89"},
      {"<p id=a>  x \n y </p>", "a", "  x \n y "},
      {"<p id=a>x<div>y</div>", "a", "x"},  // a div ends the paragraph
      {"<p id=a>x<script>s</script></p>", "a", "xs"},
      {"<p id=\"1a\">x</p>", "\\31 a", "x"},
      {"<p id=A>x</p>", "a", ""},
      {"<div id=a>x</div>", "a", ""},
      {"<p id=a></p>", "a", ""},
      {"<p id=\"1a\">x</p>", "1a", ""},
      {"<p id=\"--a\">x</p>", "--a", "x"},
      {"<p id=\"\">x</p>", "", ""},
      {"<p id=\"a b\">x</p>", "a b", ""},
      {std::string("<p id=a>x\0y</p>", 15), "a", "xy"},
      // Raw control characters stay, as in a browser; bytes that are no
      // UTF-8 become U+FFFD.
      {"<p id=a>\x1b[2J\x01\x7f\xc2\x9b\xc2\x80\x0b</p>", "a",
       "\x1b[2J\x01\x7f\xc2\x9b\xc2\x80\x0b"},
      {"<p id=a>\xc2\x1b\xff</p>", "a", "\xef\xbf\xbd\x1b\xef\xbf\xbd"},
      {"<p id=\"b\x1b\">x</p>", "b\\1b", "x"},
      {"<p id=a><&#x65DDDDDDDDDDDDDDDD;>&#99999999999;</p>", "a", "<\xef\xbf\xbd>\xef\xbf\xbd"},
      // Private use characters, raw or referenced, stay what they are.
      {"<p id=a>\x1b\xee\x80\x9b&#xe01b;&#57371;</p>", "a",
       "\x1b\xee\x80\x9b\xee\x80\x9b\xee\x80\x9b"},
      {"<p id=a><script>\x1b</script><textarea>\xc2\x9b</textarea></p>", "a", "\x1b\xc2\x9b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParagraphText(c.html, c.id), c.text) << c.html << " #" << c.id;
  }
}

// Deep enough that releasing the tree one level per call overflows the stack.
TEST(Paragraph, DeepNestingEndsWell) {
  std::string html = "<p id=a>x";
  for (int i = 0; i < 400000; ++i) html += "<svg>";
  EXPECT_EQ(ParagraphText(html, "a"), "x");
}

std::string Repeat(const std::string& piece, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// Pages that never nest deeper than the limit reach the parser as they are,
// however many elements they hold and whatever their text says.
TEST(Depth, ShallowPagesAreLeftAlone) {
  std::string deep_text = Repeat("<div>", 1000);
  const std::string pages[] = {
      "<!DOCTYPE html><html><head><title>t</title></head><body><p id=a>x</p></body></html>",
      "<ul>" + Repeat("<li>item", 2000) + "</ul>",
      Repeat("<p>paragraph", 2000),
      "<dl>" + Repeat("<dt>term<dd>text", 2000) + "</dl>",
      "<table>" + Repeat("<tr><td>a<td>b", 2000) + "</table>",
      "<select>" + Repeat("<option>o", 2000) + "</select>",
      Repeat("<h1>a<h2>b", 2000),
      Repeat("<span>a</span><b>b</b><br><img src=x>", 2000),
      Repeat("<div a=\"x>y\" b='<div>'>z</div>", 2000),
      "<script>" + deep_text + "</script><style>" + deep_text + "</style>",
      "<textarea>" + deep_text + "</textarea><title>" + deep_text + "</TITLE >",
      "<svg>" + Repeat("<path/>", 2000) + "<![CDATA[" + deep_text + "]]></svg>",
      Repeat("<i><div></div></i>", 2000),
      Repeat("<div><span></div>", 2000),  // the end tag closes the span too
  };
  for (const std::string& page : pages) {
    EXPECT_TRUE(CapDepth(page) == std::optional<std::string>(page)) << page.substr(0, 80);
  }
}

// Deeper elements go beside each other: the paragraphs keep their text and
// its order, as in a browser.
TEST(Depth, DeepPagesKeepTheirText) {
  std::string numbers;
  std::string spans;
  for (int i = 0; i < 20000; ++i) {
    numbers += std::to_string(i) + " ";
    spans += "<span>" + std::to_string(i) + " ";
  }
  struct Case {
    const char* what;
    std::string html, id, text;
  } cases[] = {
      {"nested spans in the paragraph", "<p id=a>" + spans, "a", numbers},
      {"a paragraph below nested divs", Repeat("<div>", 100000) + "<p id=a>deep</p>", "a", "deep"},
      {"paragraphs at every level", Repeat("<div><p id=a>x</p>", 5000), "a", Repeat("x", 5000)},
      {"nested formatting", "<p id=a>" + Repeat("<b>t", 20000), "a", Repeat("t", 20000)},
      {"nested tables", Repeat("<table><tr><td>", 5000) + "<p id=a>cell</p>", "a", "cell"},
      {"nested svg", "<p id=a>x" + Repeat("<svg>", 100000) + "y", "a", "xy"},
      {"nested templates, whose contents are no text", "<p id=a>x" + Repeat("<template>t", 5000),
       "a", "x"},
      {"nested lists", Repeat("<ul><li>", 5000) + "<p id=a>item</p>", "a", "item"},
      {"depth only once the paragraph ended", "<p id=a>x</p>" + Repeat("<div>", 50000), "a", "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParagraphText(c.html, c.id), c.text) << c.what;
  }
}

TEST(Depth, DeeperTagsAreLeftOutOrPutBeside) {
  struct Case {
    std::string html, capped;
  } cases[] = {
      {"<div><span><b>x<i>y</i></b></span></div>", "<div><span>xy</span></div>"},
      {"<div><span><div>x</div></span></div>", "<div><span>x</span></div>"},
      {"<svg><g><g/><g>x</g></g></svg>", "<svg><g><g/>x</g></svg>"},
      // A paragraph stays, beside the innermost element.
      {"<div><span><p id=a>x<b>y</b></p>z", "<div><span></span><p id=a>xy</p>z"},
      // End tags that close nothing go too, once the limit was reached.
      {"<div><div><div></p></div></div></x></div>", "<div><div></div></div>"},
      // Raw text and its end tag stay whole.
      {"<div><div><script>a</script><style>b</style>",
       "<div><div><script>a</script><style>b</style>"},
      {"<div><div><div><script>a</script>", "<div><div><script>a</script>"},
      // End tags lose their attributes, which the parser drops anyway.
      {"<div></div a b='>'><script>x</script c></div d>", "<div></div><script>x</script></div>"},
      // Formatting elements the parser would open again count as well.
      {"<p><b></p><p><b></p><p><b>x</b></p>", "<p><b></p><p><b></p><p>x</p>"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CapDepth(c.html, 2).value_or("refused"), c.capped) << c.html;
}

// Comments add no text, and the parser would make a node of each: they are
// left out, in each of their forms, where they are comments at all.
TEST(Depth, CommentsAreLeftOut) {
  std::string deep_text = Repeat("<div>", 1000);
  struct Case {
    std::string html, read;
  } cases[] = {
      {"a<!--" + deep_text + "-->b", "ab"},
      {"a<!-- <i> --!- <i> --->b<!-- x --!>c<!--->d<!---->e<!-->f", "abcdef"},
      {"a<!-- never ends <p>", "a"},
      {"<textarea><!-- t --></textarea><!-- c -->", "<textarea><!-- t --></textarea>"},
      {"<!-- a --><script><!--<script></script><!-- s --></script>",
       "<script><!--<script></script><!-- s --></script>"},
      {"<!-- a --><xmp><!-- x --></xmp><!-- b -->", "<xmp><!-- x --></xmp><!-- b -->"},
      {"<p a='<!--'>x</p>", "<p a='<!--'>x</p>"},
  };
  for (const Case& c : cases) EXPECT_EQ(CapDepth(c.html).value_or("refused"), c.read) << c.html;
  EXPECT_EQ(ParagraphText("<p id=a>x<!-- c -->y<iframe><!-- z --></iframe></p>", "a"),
            "xy<!-- z -->");
}

// Pages whose document would take too much memory or time to build fail as a
// whole; a catalogue of many entries with markup around each does not.
TEST(Paragraph, PagesBeyondTheBoundsFail) {
  std::string attributes;
  for (size_t i = 0; i <= kMaxAttributes; ++i) attributes += " a" + std::to_string(i);
  struct Case {
    const char* what;
    std::string html;
    bool read;
  } cases[] = {
      {"a tag of many attributes", "<p id=a" + attributes.substr(6) + ">x</p>", true},
      {"a tag of too many attributes", "<p id=a" + attributes + ">x</p>", false},
      {"end tags of too many attributes", "<p id=a>x" + Repeat("</i" + attributes + ">", 5000),
       true},
      {"too many elements", "<p id=a>x" + Repeat("<br>", 2000000), false},
      {"formatting opened again and again", Repeat("<p><b a=1></p>x", 300000) + "<p id=a>x", false},
      {"many comments", "<p id=a>x" + Repeat("<!---->", 600000), true},
  };
  for (const Case& c : cases) {
    std::optional<std::vector<std::string>> texts = ParseParagraphs(c.html, {"a"});
    EXPECT_EQ(texts.has_value(), c.read) << c.what;
    if (texts) {
      EXPECT_EQ(texts->front(), "x") << c.what;
    }
  }
  std::string entries;
  for (int i = 0; i < 10000; ++i) {
    std::string n = std::to_string(i);
    entries += "<b>" + n + ".name</b> = \"n" + n + "\"<br>\n" + n + ".num = 1<br>\n";
  }
  std::optional<std::vector<std::string>> catalogue = ParseParagraphs("<p id=a>" + entries, {"a"});
  ASSERT_TRUE(catalogue.has_value());
  EXPECT_TRUE(catalogue->front().ends_with("9999.name = \"n9999\"\n9999.num = 1\n"));
}

TEST(Paragraph, SeveralIdsFromOneParse) {
  EXPECT_EQ(ParseParagraphs("<p id=b>2</p><p id=a>1</p><p id=b>3</p>", {"a", "b", "c", "1x"}),
            std::vector<std::string>({"1", "23", "", ""}));
}

const char kPage[] =
    "<!DOCTYPE html><html><body>\n"
    "<p id=\"extension\">0.name = \"tool\"</p>\n"
    "<p id=\"common\"></p>\n"
    "</body></html>\n";

// One web server over a folder of pages and segments for all web tests.
class Web : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ClearProxies();
    root_ = new TempDir();
    WriteFile(root_->path() / "list.html", kPage);
    WriteFile(root_->path() / "huge.html", kPage + std::string(4 << 20, ' '));
    for (int i = 0; i < 4; ++i) WriteFile(root_->path() / ("pkg." + std::to_string(i)), Segment(i));
    for (int i : {0, 1, 3, 4}) WriteFile(root_->path() / ("mid." + std::to_string(i)), Segment(i));
    for (int i = 0; i < 2; ++i) {
      WriteFile(root_->path() / qio::NativePath(kOddName + "." + std::to_string(i)), Segment(i));
    }
    for (int i = 0; i < kEven; ++i) WriteFile(root_->path() / Even(i), EvenSegment(i, "v1"));
    server_ = new TestServer(root_->path().string());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete root_;
  }
  void SetUp() override {
    testutil::SetEnv("SSL_CERT_FILE", "/nonexistent");
    // A cut that an earlier test armed and no request used stays there.
    Fetch({Url("_disarm")}, [](std::string_view) { return true; });
  }

  // Distinct contents, one larger than any single read.
  static std::string Segment(int i) {
    return i == 1 ? std::string(3 << 20, 'b') : "segment " + std::to_string(i) + "\n";
  }
  // Segments cut to one size as a publisher cuts them, the last one shorter:
  // "even.0" ... Each byte tells its segment, its version and its place.
  static constexpr int kEven = 6;
  static std::string Even(int i) { return "even." + std::to_string(i); }
  static std::string EvenSegment(int i, const std::string& version) {
    size_t size = i + 1 == kEven ? 100 << 10 : 512 << 10;
    std::string body;
    for (size_t at = 0; body.size() < size; ++at) {
      body += version + ":" + std::to_string(i) + ":" + std::to_string(at) + "\n";
    }
    body.resize(size);
    return body;
  }
  static std::string EvenJoined(const std::string& version) {
    std::string all;
    for (int i = 0; i < kEven; ++i) all += EvenSegment(i, version);
    return all;
  }
  static std::string Joined(int count) {
    std::string all;
    for (int i = 0; i < count; ++i) all += Segment(i);
    return all;
  }
  static std::string Url(const std::string& path = "") { return server_->Url() + path; }
  // How many requests for `target` the server saw.
  static int Count(const std::string& target) {
    std::string body;
    Fetch({Url("_count?" + target)}, [&](std::string_view piece) {
      body += piece;
      return true;
    });
    return std::stoi(body);
  }

  // The GET and HEAD requests for `target` so far, one line each.
  static std::string Log(const std::string& target) {
    std::string body;
    Fetch({Url("_log?" + target)}, [&](std::string_view piece) {
      body += piece;
      return true;
    });
    return body;
  }
  // The next GET that serves the file `file` (below the root) breaks off
  // halfway.
  static void CutNext(const std::string& file) {
    Fetch({Url("_once/cut?/" + file)}, [](std::string_view) { return true; });
  }
  // The same, but the cut waits until a GET for `other` arrived: both are
  // under way at once, however the machine schedules them.
  static void CutNextAfter(const std::string& file, const std::string& other) {
    Fetch({Url("_once/cutafter/" + other + "?/" + file)}, [](std::string_view) { return true; });
  }

  static TempDir* root_;
  static TestServer* server_;
};

TempDir* Web::root_ = nullptr;
TestServer* Web::server_ = nullptr;

TEST_F(Web, Gettxt) {
  struct Case {
    std::string url, id, text, error;
  } cases[] = {
      {Url("list.html"), "extension", "0.name = \"tool\"", ""},
      {Url("gzip/list.html"), "extension", "0.name = \"tool\"", ""},
      {Url("redirect/redirect/list.html"), "extension", "0.name = \"tool\"", ""},
      {Url("list.html"), "common", "", "text find fail"},
      {Url("list.html"), "independent", "", "text find fail"},
      {Url("list.html"), "1a", "", "text find fail"},
      {Url("missing.html"), "extension", "", "200 fail"},
      {Url("status/404/list.html"), "a", "", "200 fail"},
      {Url("status/500/list.html"), "a", "", "200 fail"},
      {Url("loop/list.html"), "extension", "", "get fail"},
      {Url("scheme/list.html"), "extension", "", "get fail"},
      {"ftp://127.0.0.1:" + std::to_string(server_->port()) + "/list.html", "extension", "",
       "get fail"},
      {"http://127.0.0.1:1/list.html", "extension", "", "get fail"},
      {"not a url", "extension", "", "get fail"},
      {Url("cut/list.html"), "extension", "", "parse fail"},
      {Url("huge.html"), "extension", "", "parse fail"},  // no page is that large
  };
  for (const Case& c : cases) {
    qio::Result<std::string> got = Gettxt(c.url, c.id);
    EXPECT_EQ(got.value, c.text) << c.url;
    EXPECT_EQ(got.err.message(), c.error) << c.url;
  }
  EXPECT_EQ(Count("/loop/list.html"), 11);  // the first request and ten redirects
}

TEST_F(Web, OneConnectionServesManyRequests) {
  TestServer own(root_->path().string());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Gettxt(own.Url() + "list.html", "extension").ok());
  std::string connections;
  Fetch({own.Url() + "_connections"}, [&](std::string_view piece) {
    connections += piece;
    return true;
  });
  EXPECT_EQ(connections, "1");
}

TEST_F(Web, DownloadJoinsSegmentsInOrder) {
  struct Case {
    std::string base;
  } cases[] = {
      {Url()}, {server_->Url().substr(0, Url().size() - 1)}, {Url("gzip")}, {Url("redirect/")}};
  for (const Case& c : cases) {
    TempDir out;
    double progress = -1;
    qio::Error err = Download(c.base, "pkg", 4, out / "pkg_dwn.webp", progress);
    ASSERT_TRUE(err.ok()) << c.base << ": " << err.message();
    EXPECT_EQ(ReadFile(out / "pkg_dwn.webp"), Joined(4)) << c.base;
    EXPECT_EQ(progress, 2.0);
    EXPECT_FALSE(std::filesystem::exists(out / "pkg_dwn.webp.part"));
  }
}

TEST_F(Web, NamesStandInTheAddressAsOneSegment) {
  TempDir out;
  double progress = -1;
  qio::Error err = Download(Url(), kOddName, 2, out / "x_dwn.webp", progress);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(ReadFile(out / "x_dwn.webp"), Joined(2));
}

TEST_F(Web, NoSegmentsIsAFailureThatWritesNothing) {
  for (int64_t count : {0, -3}) {
    TempDir out;
    WriteFile(out / "x_dwn.webp", "old");
    double progress = -1;
    EXPECT_EQ(Download(Url(), "none", count, out / "x_dwn.webp", progress).message(),
              "download fail");
    EXPECT_EQ(ReadFile(out / "x_dwn.webp"), "old");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out.path()), {}), 1);
  }
  EXPECT_EQ(Count("/none.0"), 0);
}

// A partial file planted as a link is removed as the link it is; the file it
// points to stays as it was.
TEST_F(Web, APlantedPartialFileIsNeverWrittenThrough) {
  TempDir out, elsewhere;
  WriteFile(elsewhere / "victim", "victim");
  if (testutil::kWindows) GTEST_SKIP() << "a planted link: a plain Windows user cannot make one";
  for (const char* target : {"victim", "missing"}) {
    std::filesystem::create_symlink(elsewhere / target, out / "p.part");
    double progress = -1;
    qio::Error err = Download(Url(), "pkg", 4, out / "p", progress);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(ReadFile(out / "p"), Joined(4));
    EXPECT_FALSE(std::filesystem::is_symlink(out / "p"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(out / "p.part")));
    EXPECT_EQ(ReadFile(elsewhere / "victim"), "victim");
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "missing"));
  }
}

// One after another, nothing after the missing segment is asked for; several
// at once, what comes after it has no place yet and is not kept.
TEST_F(Web, MissingMiddleSegmentStopsTheDownload) {
  for (int at_once : {1, kAtOnce}) {
    SCOPED_TRACE(at_once);
    TempDir out;
    WriteFile(out / "mid_dwn.webp", "old");
    double progress = -1;
    int before[] = {Count("/mid.2"), Count("/mid.3"), Count("/mid.4")};
    DownloadOptions options;
    options.at_once = at_once;
    qio::Error err = Download(Url(), "mid", 5, out / "mid_dwn.webp", progress, options);
    EXPECT_EQ(err.message(), "connection fail");
    EXPECT_EQ(err.kind(), qio::Error::Kind::kNetwork);
    EXPECT_TRUE(err.cause().starts_with(Url("mid.2") + ": the server answered 404 "))
        << err.cause();
    EXPECT_DOUBLE_EQ(progress, 0.4);
    EXPECT_EQ(Count("/mid.2"), before[0] + 1);
    if (at_once == 1) {
      EXPECT_EQ(Count("/mid.3"), before[1]);
      EXPECT_EQ(Count("/mid.4"), before[2]);
    }
    EXPECT_EQ(ReadFile(out / "mid_dwn.webp"), "old");
    // Segments 0 and 1 stay for the next download.
    EXPECT_EQ(ReadFile(out / "mid_dwn.webp.part").substr(0, Joined(2).size()), Joined(2));
    std::optional<Partial> state = ReadPartial(ReadFile(out / "mid_dwn.webp.part.state"));
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->Extent(), static_cast<int64_t>(Joined(2).size()));
  }
}

// A catalogue that claims more segments than the site holds costs what the
// site's answers cost: the first missing one ends the download.
TEST_F(Web, ACountBeyondTheSiteEndsAtItsFirstMissingSegment) {
  for (int64_t count : {int64_t{100000000}, int64_t{1} << 31, INT64_MAX}) {
    SCOPED_TRACE(count);
    TempDir out;
    double progress = -1;
    qio::Error err = Download(Url(), "pkg", count, out / "p", progress);
    EXPECT_EQ(err.message(), "connection fail");
    EXPECT_TRUE(err.cause().starts_with(Url("pkg.4") + ": the server answered 404 "))
        << err.cause();
    EXPECT_EQ(ReadPartial(ReadFile(out / "p.part.state"))->Extent(),
              static_cast<int64_t>(Joined(4).size()));
  }
}

TEST_F(Web, DownloadFailures) {
  std::string port = std::to_string(server_->port());
  struct Case {
    std::string base, name, error;
    bool kept = false;  // what arrived stays for the next download
  } cases[] = {
      {Url("status/500/"), "pkg", "connection fail"},
      {Url("cut/"), "pkg", "writing fail", true},
      {Url("novalidators/cut/"), "pkg", "writing fail"},
      {Url("loop/"), "pkg", "download fail"},
      {Url("scheme/"), "pkg", "download fail"},
      {"ftp://127.0.0.1:" + port + "/", "pkg", "download fail"},
      {"http://127.0.0.1:1/", "pkg", "download fail"},
      {Url(), "a/b", "file creation fail"},
      {Url(), "a\\b", "file creation fail"},
      {Url(), "c:pkg", "file creation fail"},
      {Url(), ".", "file creation fail"},
      {Url(), "..", "file creation fail"},
      {Url(), std::string("pkg\0/x", 6), "file creation fail"},
  };
  for (const Case& c : cases) {
    TempDir out;
    WriteFile(out / "out", "old");
    double progress = -1;
    qio::Error err = Download(c.base, c.name, 2, out / "out", progress);
    EXPECT_EQ(err.message(), c.error) << c.base << " " << c.name;
    EXPECT_EQ(ReadFile(out / "out"), "old") << c.base << " " << c.name;
    EXPECT_EQ(std::filesystem::exists(out / "out.part"), c.kept) << c.base << " " << c.name;
    EXPECT_EQ(std::filesystem::exists(out / "out.part.state"), c.kept) << c.base << " " << c.name;
  }
  for (const char* refused : {"/a/b.0", "/a\\b.0", "/c:pkg.0", "/..0", "/...0"}) {
    EXPECT_EQ(Count(refused), 0) << refused;
  }
}

// The number of transfers through a download's events: each step is a time
// in milliseconds and an event ('c' a segment completed with `bytes` in all
// by then, 's' a connect of `bytes` milliseconds, 't' trouble), and the
// limit after it.
TEST(Answers, RetryAfterInSecondsOrAsADate) {
  const int64_t now = 1790000000;  // 2026-09-21 14:13:20 UTC
  struct Case {
    const char* value;
    int64_t seconds;
  } cases[] = {
      {"", -1},
      {"120", 120},
      {"0", 0},
      {"99999999999999999999", kRetryAfterMost},
      {"Mon, 21 Sep 2026 14:15:20 GMT", 120},
      {"Mon, 21 Sep 2026 14:00:00 GMT", 0},
      {"Fri, 31 Dec 9999 23:59:59 GMT", kRetryAfterMost},
      {"-5", -1},
      {"soon", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(RetryAfterSeconds(c.value, now), c.seconds) << c.value;
}

TEST(Pace, FollowsTheRateAndTheTrouble) {
  struct Step {
    int ms;
    char event;
    int64_t bytes;
    int limit;
    int asked = -1;  // when a connect or trouble was asked for; -1: at ms
  };
  struct Case {
    const char* what;
    int most;
    std::vector<Step> steps;
  } cases[] = {
      {"grows while the rate grows",
       8,
       {{100, 'c', 100, 2},
        {200, 'c', 200, 3},
        {250, 'c', 400, 3},
        {300, 'c', 600, 3},
        {350, 'c', 800, 4}}},
      {"stays once more gave no more",
       8,
       {{100, 'c', 100, 2},
        {200, 'c', 200, 3},
        {300, 'c', 250, 3},
        {400, 'c', 300, 3},
        {500, 'c', 350, 3},
        {600, 'c', 400, 3},
        {700, 'c', 450, 3},
        {800, 'c', 500, 3}}},
      {"one slower round does not stop the growth",
       8,
       {{100, 'c', 100, 2},
        {200, 'c', 200, 3},
        {300, 'c', 250, 3},
        {400, 'c', 300, 3},
        {500, 'c', 350, 3},
        {550, 'c', 1350, 3},
        {600, 'c', 2350, 3},
        {650, 'c', 3350, 4}}},
      {"all at once across a long link", 8, {{10, 's', 40, 8}, {100, 'c', 100, 8}}},
      {"a server near by grows by one, however slow a later connect",
       8,
       {{10, 's', 2, 2},
        {20, 's', 40, 2},
        {100, 'c', 100, 2},
        {200, 'c', 200, 3},
        {250, 'c', 400, 3},
        {300, 'c', 600, 3},
        {350, 'c', 800, 4}}},
      {"a long link after trouble stays few",
       8,
       {{5, 't', 0, 1}, {10, 's', 40, 1}, {100, 'c', 100, 1}}},
      {"never past the most", 2, {{100, 'c', 100, 2}, {150, 'c', 400, 2}, {200, 'c', 900, 2}}},
      {"one at most", 1, {{100, 'c', 100, 1}, {150, 'c', 400, 1}}},
      {"trouble halves", 8, {{100, 'c', 100, 2}, {200, 'c', 200, 3}, {210, 't', 200, 1}}},
      {"a slow connect is trouble",
       8,
       {{10, 's', 2, 2},
        {20, 's', 3, 2},
        {30, 's', 1000, 1},
        {40, 'c', 900, 1},
        {50, 'c', 9000, 1}}},
      {"slow but like the others is no trouble", 8, {{10, 's', 200, 8}, {20, 's', 300, 8}}},
      {"the troubles of requests made before a halving halve no further",
       8,
       {{10, 's', 40, 8},
        {1100, 's', 1000, 4, 50},
        {1101, 's', 1000, 4, 60},
        {1102, 't', 0, 4, 70},
        {1200, 't', 0, 2, 1150}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pace::Clock::time_point start{};
    Pace pace(c.most, start);
    for (const Step& step : c.steps) {
      Pace::Clock::time_point now = start + std::chrono::milliseconds(step.ms);
      if (step.event == 'c') pace.Completed(now, step.bytes);
      Pace::Clock::time_point asked =
          step.asked < 0 ? now : start + std::chrono::milliseconds(step.asked);
      if (step.event == 's') pace.Connected(std::chrono::milliseconds(step.bytes), now, 0, asked);
      if (step.event == 't') pace.Trouble(now, step.bytes, asked);
      EXPECT_EQ(pace.limit(), step.limit) << "at " << step.ms << " ms";
    }
  }
}

TEST(Partial, ReadsBackWhatItWrote) {
  Partial partial{"http://h/a b/\n",
                  1.5,
                  4,
                  {{10, 10, "\"e1\""}, {5, 0, "Tue, 01 Dec 2026 10:00:00 GMT"}, {9, 7, "\"e 2\""}}};
  std::optional<Partial> read = ReadPartial(WritePartial(partial));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->base, partial.base);
  EXPECT_EQ(read->version, 1.5);
  EXPECT_EQ(read->count, 4);
  ASSERT_EQ(read->segments.size(), 3u);
  EXPECT_EQ(read->segments[1].validator, partial.segments[1].validator);
  EXPECT_EQ(read->segments[2].validator, "\"e 2\"");
  EXPECT_EQ(read->segments[2].held, 7);
  EXPECT_EQ(read->Extent(), 22);  // segment 2 starts at 15
  EXPECT_FALSE(read->Empty());
  EXPECT_TRUE(ReadPartial(WritePartial(Partial{"b", 0, 2, {{4, 0, "61"}}}))->Empty());
}

// A record of more segments than fit the limit vouches for the first ones
// only; a larger file, whoever wrote it, is no record.
TEST(Partial, StaysWithinItsLimit) {
  Partial many{"http://h/", 1, 300000, {}};
  for (int i = 0; i < 300000; ++i)
    many.segments.push_back({1000, 1000, "\"etag-" + std::to_string(i) + "\""});
  size_t written = 0;
  std::string text = WritePartial(many, &written);
  EXPECT_LE(text.size(), kPartialLimit);
  std::optional<Partial> read = ReadPartial(text);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->segments.size(), written);
  ASSERT_LT(read->segments.size(), many.segments.size());
  ASSERT_GT(read->segments.size(), 10000u);
  EXPECT_EQ(read->segments.back().validator, many.segments[read->segments.size() - 1].validator);
  EXPECT_EQ(read->HeldBytes(), 1000 * static_cast<int64_t>(read->segments.size()));

  // The same form, written by hand past the limit.
  std::string large = text.substr(0, text.rfind("end\n"));
  std::string line = "segment 1 1 6162\n";
  while (large.size() <= kPartialLimit) large += line;
  large.replace(large.find("count 300000"), 12, "count " + std::to_string(large.size()));
  EXPECT_FALSE(ReadPartial(large + "end\n").has_value());
  EXPECT_TRUE(ReadPartial(large.substr(0, large.size() - 2 * line.size()) + "end\n").has_value());
}

// Lengths a server claimed that add up past what a file can hold: the
// record keeps the segments before them, where a reader would refuse it all.
TEST(Partial, LeavesOutLengthsPastWhatAFileHolds) {
  const int64_t huge = int64_t{1} << 62;
  Partial partial{"http://h/", 1, 3, {{10, 10, "\"a\""}, {huge, 5, "\"b\""}, {huge, 0, "\"c\""}}};
  size_t written = 0;
  std::optional<Partial> read = ReadPartial(WritePartial(partial, &written));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(written, 2u);
  ASSERT_EQ(read->segments.size(), 2u);
  EXPECT_EQ(read->segments[1].length, huge);
}

TEST(Partial, RefusesWhatItDidNotWrite) {
  const std::string head = "partial download 2\nbase 61\nversion 0\ncount 3\n";
  const std::string cases[] = {
      "",
      "partial download 1\nbase 61\nversion 0\ncount 3\nend\n",
      "base 61\nversion 0\ncount 3\nend\n",
      "partial download 2\nbase 6\nversion 0\ncount 3\nend\n",
      "partial download 2\nbase 61\nversion x\ncount 3\nend\n",
      "partial download 2\nbase 61\nversion 0\ncount -3\nend\n",
      head,
      head + "end",
      head + "end\nend\n",
      head + "segment 5 5 -\nend\n",   // no validator
      head + "segment 5 6 61\nend\n",  // more held than its length
      head + "segment -5 0 61\nend\n",
      head + "segment 5  0 61\nend\n",
      head + "segment 5 0\nend\n",
      head + "segment 1 1 61\nsegment 1 1 61\nsegment 1 1 61\nsegment 1 1 61\nend\n",
      head + "segment 9223372036854775807 0 61\nsegment 1 1 61\nend\n",
  };
  for (const std::string& text : cases) EXPECT_FALSE(ReadPartial(text).has_value()) << text;
  EXPECT_TRUE(ReadPartial(head + "segment 5 5 61\nsegment 5 2 61\nend\n").has_value());
}

// A download cut off halfway through segment 1 of 4, then a second one. What
// the first left serves again only where the server still has the same
// files; the result is always the file as the server has it then.
TEST_F(Web, ADownloadCutOffGoesOnWhereItCan) {
  const int64_t half = static_cast<int64_t>(Segment(1).size() / 2);
  const std::string range = "GET bytes=" + std::to_string(half) + "-\n";
  struct Case {
    const char* what;
    std::string behaviour;         // switches in front of the site in the base
    int changed;                   // the segment rewritten on the server in between, or -1
    double version;                // of the second download; the first has 1
    bool kept;                     // the first left its partial file
    std::vector<std::string> log;  // the second's requests for segments 0 and 1
  } cases[] = {
      {"nothing changed", "", -1, 1, true, {"HEAD -\n", range}},
      {"only Last-Modified", "lastmodified/", -1, 1, true, {"HEAD -\n", range}},
      {"segment 0 changed", "", 0, 1, true, {"HEAD -\nGET -\n", "GET -\n"}},
      {"segment 1 changed", "", 1, 1, true, {"HEAD -\n", range}},  // answered with 200
      {"segment 3 changed", "", 3, 1, true, {"HEAD -\n", range}},
      {"another version", "", -1, 2, true, {"GET -\n", "GET -\n"}},
      {"no ranges", "norange/", -1, 1, true, {"HEAD -\n", range}},  // answered with 200
      {"no validators", "novalidators/", -1, 1, false, {"GET -\n", "GET -\n"}},
      {"a weak ETag", "weaketag/", -1, 1, false, {"GET -\n", "GET -\n"}},
      // Range answers that are not the rest of the same file: the segment
      // comes whole again.
      {"a range that ends early", "shortrange/", -1, 1, true, {"HEAD -\n", range + "GET -\n"}},
      {"a range with bytes missing", "shortbody/", -1, 1, true, {"HEAD -\n", range + "GET -\n"}},
      {"If-Range ignored, nothing changed", "ignoreifrange/", -1, 1, true, {"HEAD -\n", range}},
      {"If-Range ignored, segment 1 changed",
       "ignoreifrange/",
       1,
       1,
       true,
       {"HEAD -\n", range + "GET -\n"}},
      // Busy answers to HEAD are asked again, never taken for a change.
      {"HEAD answered 429 twice", "busyhead/", -1, 1, true, {"HEAD -\nHEAD -\nHEAD -\n", range}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string site = "resume" + std::to_string(n++);
    std::filesystem::create_directory(root_->path() / site);
    // A Last-Modified date serves as a validator once it is a second old. A
    // rewritten file gets another date: the server's validators come from the
    // date and the size, and Windows' clock may give two writes the same time.
    auto write = [&](int i, const std::string& body, std::chrono::hours age) {
      std::filesystem::path file = root_->path() / site / ("pkg." + std::to_string(i));
      WriteFile(file, body);
      std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - age);
    };
    std::vector<std::string> bodies;
    for (int i = 0; i < 4; ++i) {
      bodies.push_back(Segment(i));
      write(i, bodies.back(), std::chrono::hours(2));
    }
    std::string base = Url(c.behaviour + site + "/");
    TempDir out;
    double progress = -1;
    CutNext(site + "/pkg.1");
    EXPECT_EQ(Download(base, "pkg", 4, out / "p", progress, {1, {}}).message(), "writing fail");
    EXPECT_EQ(std::filesystem::exists(out / "p.part"), c.kept);
    EXPECT_EQ(std::filesystem::exists(out / "p.part.state"), c.kept);

    if (c.changed >= 0) {
      bodies[c.changed] = std::string(bodies[c.changed].size(), 'c');
      write(c.changed, bodies[c.changed], std::chrono::hours(1));
    }
    std::vector<std::string> before;
    for (int i = 0; i < 2; ++i)
      before.push_back(Log("/" + c.behaviour + site + "/pkg." + std::to_string(i)));
    qio::Error err = Download(base, "pkg", 4, out / "p", progress, {c.version, {}});
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_TRUE(ReadFile(out / "p") == bodies[0] + bodies[1] + bodies[2] + bodies[3]);
    for (int i = 0; i < 2; ++i) {
      std::string log = Log("/" + c.behaviour + site + "/pkg." + std::to_string(i));
      // With validators, the first segment answered is asked about once more
      // at the end: it still being the same file shows that no segment came
      // from an earlier version.
      std::string check = i == 0 && c.kept ? "HEAD -\n" : "";
      EXPECT_EQ(log.substr(before[i].size()), c.log[i] + check) << "segment " << i;
    }
    EXPECT_FALSE(std::filesystem::exists(out / "p.part"));
    EXPECT_FALSE(std::filesystem::exists(out / "p.part.state"));
  }
}

// What a cut-off download left, spoilt before the next one: the next one
// starts over and takes nothing of it, nor writes through it.
TEST_F(Web, APartialFileThatMakesNoSenseIsStartedOver) {
  struct Case {
    const char* what;
    std::function<void(const TempDir& out, const TempDir& elsewhere)> spoil;
    bool links;  // needs links, which a plain Windows user cannot make
  } cases[] = {
      {"state of other text",
       [](const TempDir& out, const TempDir&) {
         WriteFile(out / "p.part.state", "partial download 1\nnonsense\n");
       },
       false},
      {"state of another base",
       [](const TempDir& out, const TempDir&) {
         std::optional<Partial> state = ReadPartial(ReadFile(out / "p.part.state"));
         state->base += "x/";
         WriteFile(out / "p.part.state", WritePartial(*state));
       },
       false},
      {"partial file shorter than its state",
       [](const TempDir& out, const TempDir&) { std::filesystem::resize_file(out / "p.part", 3); },
       false},
      {"partial file replaced by a link",
       [](const TempDir& out, const TempDir& elsewhere) {
         std::filesystem::rename(out / "p.part", elsewhere / "victim");
         std::filesystem::create_symlink(elsewhere / "victim", out / "p.part");
       },
       true},
      {"partial file with a second name",
       [](const TempDir& out, const TempDir& elsewhere) {
         std::filesystem::create_hard_link(out / "p.part", elsewhere / "victim");
       },
       true},
      {"partial file gone",
       [](const TempDir& out, const TempDir&) { std::filesystem::remove(out / "p.part"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.links && testutil::kWindows) continue;
    TempDir out, elsewhere;
    double progress = -1;
    CutNext("pkg.1");
    EXPECT_EQ(Download(Url(), "pkg", 4, out / "p", progress).message(), "writing fail");
    ASSERT_TRUE(std::filesystem::exists(out / "p.part.state"));
    c.spoil(out, elsewhere);
    std::string victim = c.links ? ReadFile(elsewhere / "victim") : "";
    std::string before = Log("/pkg.1");
    ASSERT_TRUE(Download(Url(), "pkg", 4, out / "p", progress).ok());
    EXPECT_EQ(ReadFile(out / "p"), Joined(4));
    EXPECT_EQ(Log("/pkg.1").substr(before.size()), "GET -\n");
    if (c.links) {
      EXPECT_EQ(ReadFile(elsewhere / "victim"), victim);
    }
    EXPECT_FALSE(std::filesystem::exists(out / "p.part"));
  }
}

TEST_F(Web, ProgressTellsWhereTheDownloadIs) {
  TempDir out;
  double progress = -1;
  std::vector<Progress> seen;
  DownloadOptions options{0, [&](const Progress& p) { seen.push_back(p); }};
  ASSERT_TRUE(Download(Url(), "pkg", 4, out / "p", progress, options).ok());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().segment, 0);
  EXPECT_EQ(seen.front().held, 0);
  const Progress& last = seen.back();
  EXPECT_EQ(last.segment, 3);
  EXPECT_EQ(last.count, 4);
  EXPECT_EQ(last.held, static_cast<int64_t>(Segment(3).size()));
  EXPECT_EQ(last.length, last.held);
  EXPECT_EQ(last.fetched, static_cast<int64_t>(Joined(4).size()));
}

TEST_F(Web, NoFileToWriteIsACreationFailure) {
  TempDir out;
  std::filesystem::create_directory(out.path() / "folder");
  double progress = -1;
  for (const std::string& path : {out / "missing/x", out / "folder"}) {
    EXPECT_EQ(Download(Url(), "pkg", 1, path, progress).message(), "file creation fail") << path;
  }
  EXPECT_TRUE(std::filesystem::is_empty(out.path() / "folder"));
}

TEST_F(Web, StalledTransfersAreGivenUp) {
  SetStallLimit(1);
  double progress = -1;
  TempDir out;
  EXPECT_EQ(Gettxt(Url("stallhead/list.html"), "extension").err.message(), "get fail");
  EXPECT_EQ(Gettxt(Url("stall/list.html"), "extension").err.message(), "parse fail");
  EXPECT_EQ(Download(Url("stallhead/"), "pkg", 1, out / "x", progress).message(), "download fail");
  EXPECT_EQ(Download(Url("stall/"), "pkg", 2, out / "x", progress).message(), "writing fail");
  SetStallLimit(60);
}

TEST_F(Web, UpperCaseProxySettingsAreUsed) {
  // The proxy is the test server itself: it serves a request in absolute
  // form from its path, so the host name never needs to resolve.
  testutil::SetEnv("HTTP_PROXY", server_->Url());
  EXPECT_EQ(Gettxt("http://proxied.invalid/list.html", "extension").value, "0.name = \"tool\"");
  EXPECT_EQ(Count("http://proxied.invalid/list.html"), 1);

  testutil::SetEnv("HTTP_PROXY", "http://127.0.0.1:1/");
  testutil::SetEnv("NO_PROXY", "127.0.0.1");
  EXPECT_TRUE(Gettxt(Url("list.html"), "extension").ok());
  ClearProxies();
}

// A certificate authority and a server certificate for 127.0.0.1 made with
// the openssl tool, and a TLS server that uses them.
class Tls : public Web {
 protected:
  static void SetUpTestSuite() {
    Web::SetUpTestSuite();
    keys_ = new TempDir();
    auto file = [](const std::string& name) { return " \"" + (*keys_ / name) + "\""; };
    WriteFile(*keys_ / "ext.cnf", "subjectAltName=IP:127.0.0.1\n");
    for (std::string command :
         {"openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=qcom-test-ca -keyout" +
              file("ca.key") + " -out" + file("ca.pem"),
          "openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout" + file("server.key") +
              " -out" + file("server.csr"),
          "openssl x509 -req -days 2 -CAcreateserial -in" + file("server.csr") + " -CA" +
              file("ca.pem") + " -CAkey" + file("ca.key") + " -out" + file("server.pem") +
              " -extfile" + file("ext.cnf")}) {
      ASSERT_EQ(std::system((command + testutil::kQuiet).c_str()), 0) << command;
    }
    tls_ = new TestServer(root_->path().string(), *keys_ / "server.pem", *keys_ / "server.key");
  }
  static void TearDownTestSuite() {
    delete tls_;
    delete keys_;
    Web::TearDownTestSuite();
  }

  static TempDir* keys_;
  static TestServer* tls_;
};

TempDir* Tls::keys_ = nullptr;
TestServer* Tls::tls_ = nullptr;

TEST_F(Tls, TrustedThroughTheGivenAuthority) {
  testutil::SetEnv("SSL_CERT_FILE", *keys_ / "ca.pem");
  EXPECT_EQ(Gettxt(tls_->Url(true) + "list.html", "extension").value, "0.name = \"tool\"");
  TempDir out;
  double progress = -1;
  ASSERT_TRUE(Download(tls_->Url(true), "pkg", 4, out / "p", progress).ok());
  EXPECT_EQ(ReadFile(out / "p"), Joined(4));
}

TEST_F(Tls, NeverStepsDownToPlainHttp) {
  testutil::SetEnv("SSL_CERT_FILE", *keys_ / "ca.pem");
  std::string down = tls_->Url(true) + "plain/" + std::to_string(server_->port()) + "/";
  EXPECT_EQ(Gettxt(down + "list.html", "extension").err.message(), "get fail");
  TempDir out;
  double progress = -1;
  int before = Count("/pkg.0");
  EXPECT_EQ(Download(down, "pkg", 1, out / "p", progress).message(), "download fail");
  EXPECT_EQ(Count("/pkg.0"), before);
  // Redirects within https are followed.
  std::string up = tls_->Url(true) + "redirect/";
  EXPECT_TRUE(Gettxt(up + "list.html", "extension").ok());
}

TEST_F(Tls, UnknownAuthorityFails) {
  testutil::SetEnv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt");
  EXPECT_EQ(Gettxt(tls_->Url(true) + "list.html", "extension").err.message(), "get fail");
  TempDir out;
  double progress = -1;
  EXPECT_EQ(Download(tls_->Url(true), "pkg", 1, out / "p", progress).message(), "download fail");
}

// Two segments cut at once: what arrived of each is kept, and the next
// download asks for the rest of both. Segments 0 and 1 have places known
// before any of their bytes arrive (the first answer's headers come before
// any other request), and segment 0's cut waits for segment 1's request, so
// both are under way at once.
TEST_F(Web, TwoSegmentsCutAtOnceBothGoOn) {
  TempDir out;
  double progress = -1;
  CutNextAfter(Even(0), Even(1));
  CutNext(Even(1));
  qio::Error err = Download(Url(), "even", kEven, out / "e", progress);
  EXPECT_EQ(err.message(), "writing fail");
  EXPECT_EQ(err.kind(), qio::Error::Kind::kNetwork);
  EXPECT_TRUE(err.cause().ends_with("run the download again to continue")) << err.cause();
  std::optional<Partial> state = ReadPartial(ReadFile(out / "e.part.state"));
  ASSERT_TRUE(state.has_value());
  ASSERT_GE(state->segments.size(), 2u);
  std::string before[2];
  for (int i : {0, 1}) {
    const Held& held = state->segments[static_cast<size_t>(i)];
    EXPECT_GT(held.held, 0) << i;
    EXPECT_LT(held.held, held.length) << i;
    before[i] = Log("/" + Even(i));
  }
  std::vector<std::string> notes;
  DownloadOptions options;
  options.note = [&](const std::string& text) { notes.push_back(text); };
  ASSERT_TRUE(Download(Url(), "even", kEven, out / "e", progress, options).ok());
  EXPECT_TRUE(ReadFile(out / "e") == EvenJoined("v1"));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0].starts_with("continuing even: kept ")) << notes[0];
  for (int i : {0, 1}) {
    // Its rest comes from where it stopped; the final check may ask about
    // it as well, with a HEAD.
    std::string after = Log("/" + Even(i)).substr(before[i].size());
    std::string get =
        "GET bytes=" + std::to_string(state->segments[static_cast<size_t>(i)].held) + "-\n";
    EXPECT_TRUE(after == get || after == get + "HEAD -\n") << i << ": " << after;
  }
}

// A server that serves one request at a time and refuses the others with
// 429 gets fewer transfers, and the file still comes whole; so it does one
// segment at a time, and from a server whose segments differ in size.
TEST_F(Web, TransfersAtOnceGiveTheSameFile) {
  struct Case {
    std::string base, name;
    int count, at_once;
    std::string joined;
  } cases[] = {
      {Url("onlyone/slow/"), "even", kEven, kAtOnce, EvenJoined("v1")},
      {Url(), "even", kEven, 1, EvenJoined("v1")},
      {Url(), "even", kEven, 32, EvenJoined("v1")},
      {Url(), "pkg", 4, kAtOnce, Joined(4)},
      {Url("gzip/"), "even", kEven, kAtOnce, EvenJoined("v1")},  // no lengths ahead
      // Segment 1's length comes while later segments' bytes arrive: those
      // that waited for their place go first.
      {Url("slow/segment/1/latehead/"), "even", kEven, kAtOnce, EvenJoined("v1")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " " + std::to_string(c.at_once));
    TempDir out;
    double progress = -1;
    DownloadOptions options;
    options.at_once = c.at_once;
    qio::Error err = Download(c.base, c.name, c.count, out / "f", progress, options);
    ASSERT_TRUE(err.ok()) << err.cause();
    EXPECT_TRUE(ReadFile(out / "f") == c.joined);
  }
  EXPECT_GT(
      Count("/onlyone/slow/even.1") + Count("/onlyone/slow/even.2") + Count("/onlyone/slow/even.3"),
      3);  // some were refused and asked again
}

// A stop in the middle keeps every byte that arrived; the next download
// asks for the rest of each segment from where it stopped. The stop comes
// once the first segment not yet whole is partly in the file: bytes of later
// ones may lie at places that the lengths before them have not borne out.
TEST_F(Web, AStopKeepsWhatArrived) {
  TempDir out;
  double progress = -1;
  DownloadOptions options;
  options.watch = [](const Progress& p) {
    if (p.segment > 0 && p.held > 0) RequestStop();
  };
  qio::Error err = Download(Url("slow/"), "even", kEven, out / "s", progress, options);
  ClearStop();
  EXPECT_EQ(err.message(), "download fail");
  EXPECT_EQ(err.kind(), qio::Error::Kind::kStopped);
  std::optional<Partial> state = ReadPartial(ReadFile(out / "s.part.state"));
  ASSERT_TRUE(state.has_value());
  std::vector<std::string> before;
  for (int i = 0; i < kEven; ++i) before.push_back(Log("/slow/" + Even(i)));
  ASSERT_TRUE(Download(Url("slow/"), "even", kEven, out / "s", progress).ok());
  EXPECT_TRUE(ReadFile(out / "s") == EvenJoined("v1"));
  int continued = 0;
  for (size_t i = 0; i < state->segments.size(); ++i) {
    const Held& held = state->segments[i];
    if (held.held == 0 || held.whole()) continue;
    ++continued;
    // Its rest comes from where it stopped; the final check may ask about it
    // as well, with a HEAD.
    std::string after = Log("/slow/" + Even(static_cast<int>(i))).substr(before[i].size());
    std::string get = "GET bytes=" + std::to_string(held.held) + "-\n";
    EXPECT_TRUE(after == get || after == get + "HEAD -\n") << after;
  }
  EXPECT_GT(continued, 0);
}

// The publisher replaces the file while it downloads: the segments joined
// would be of two versions, so the download fails, the earlier file stays,
// and nothing is kept; the next download fetches the new version.
TEST_F(Web, ARepublishDuringTheDownloadIsNoSuccess) {
  std::filesystem::create_directory(root_->path() / "republish");
  // Each file is replaced by a rename, as a careful publisher does: an
  // answer under way keeps sending the old one.
  auto publish = [&](const std::string& version) {
    for (int i = 0; i < kEven; ++i) {
      std::filesystem::path file = root_->path() / "republish" / Even(i);
      WriteFile(file.string() + ".new", EvenSegment(i, version));
      std::filesystem::rename(file.string() + ".new", file);
    }
  };
  publish("v1");
  TempDir out;
  WriteFile(out / "r", "earlier");
  double progress = -1;
  bool published = false;
  DownloadOptions options;
  options.watch = [&](const Progress& p) {
    if (!published && p.done > 0) {
      publish("v2");
      published = true;
    }
  };
  qio::Error err = Download(Url("slow/republish/"), "even", kEven, out / "r", progress, options);
  EXPECT_EQ(err.message(), "download fail");
  EXPECT_TRUE(err.cause().find("changed on the server") != std::string::npos) << err.cause();
  EXPECT_EQ(ReadFile(out / "r"), "earlier");
  EXPECT_FALSE(std::filesystem::exists(out / "r.part"));
  EXPECT_FALSE(std::filesystem::exists(out / "r.part.state"));
  ASSERT_TRUE(Download(Url("slow/republish/"), "even", kEven, out / "r", progress).ok());
  EXPECT_TRUE(ReadFile(out / "r") == EvenJoined("v2"));
}

// A download the catalogue vouches for, through several transfers and one:
// the file as published passes; another size or digest fails it, leaves
// the earlier file and keeps nothing.
TEST_F(Web, AVouchedDownloadIsTheFileVouchedFor) {
  const std::string joined = EvenJoined("v1");
  const int64_t size = static_cast<int64_t>(joined.size());
  struct Case {
    int64_t size;
    std::string sha256;
    bool ok;
  } cases[] = {
      {size, Sha256Hex(joined), true},
      {-1, Sha256Hex(joined), true},
      {size, "", true},
      {size, Sha256Hex(joined + "x"), false},
      {size + 1, Sha256Hex(joined), false},
      {size - 1, "", false},
  };
  for (int at_once : {kAtOnce, 1}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(at_once) + " at once, size " + std::to_string(c.size));
      TempDir out;
      WriteFile(out / "v", "earlier");
      DownloadOptions options;
      options.at_once = at_once;
      options.size = c.size;
      options.sha256 = c.sha256;
      double progress = -1;
      qio::Error err = Download(Url(), "even", kEven, out / "v", progress, options);
      EXPECT_EQ(err.ok(), c.ok) << err.cause();
      if (c.ok) {
        EXPECT_TRUE(ReadFile(out / "v") == joined);
        continue;
      }
      EXPECT_EQ(err.message(), "download fail");
      EXPECT_EQ(ReadFile(out / "v"), "earlier");
      EXPECT_FALSE(std::filesystem::exists(out / "v.part"));
      EXPECT_FALSE(std::filesystem::exists(out / "v.part.state"));
    }
  }
}

// A second download of one output waits for the first, and says so.
TEST_F(Web, AWaitingDownloadSaysSo) {
  TempDir out;
  qio::Result<qio::File> held = qio::LockFile(out / "w.lock");
  ASSERT_TRUE(held.ok());
  std::vector<std::string> notes;
  DownloadOptions options;
  options.note = [&](const std::string& text) { notes.push_back(text); };
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    held.value.Close();
  });
  double progress = -1;
  EXPECT_TRUE(Download(Url(), "pkg", 4, out / "w", progress, options).ok());
  release.join();
  EXPECT_EQ(notes, std::vector<std::string>{"waiting for another download of pkg to finish"});
}

// What a person is told beside the fixed messages.
TEST_F(Web, CausesNameTheAddressAndWhatHappened) {
  struct Case {
    std::string url, cause;
  } cases[] = {
      {Url("status/404/list.html"),
       Url("status/404/list.html") + ": the server answered 404 Not Found"},
      {"http://127.0.0.1:1/list.html", "http://127.0.0.1:1/list.html: connection refused"},
      {Url("loop/list.html"), Url("loop/list.html") + ": more than 10 redirects"},
      {Url("cut/list.html"), Url("cut/list.html") + ": the body broke off"},
      {Url("list.html"), Url("list.html") + ": the page has no text in a paragraph with id \"1a\""},
  };
  for (const Case& c : cases) {
    qio::Result<std::string> got = Gettxt(c.url, "1a");
    EXPECT_EQ(got.err.kind(), qio::Error::Kind::kNetwork) << c.url;
    EXPECT_TRUE(got.err.cause().starts_with(c.cause)) << got.err.cause();
  }
}

// The digest that follows a partial file as it fills agrees with the file
// as it ends, however its bytes were written: in order, out of order, or
// written over after they were hashed, as a segment that comes again is.
TEST(JoinedDigest, AgreesWithTheFileAsItEnds) {
  const std::string a(3 << 20, 'a'), b(3 << 20, 'b');
  struct Write {
    int64_t offset;
    std::string bytes;
    int64_t ready;  // the prefix in place afterwards; -1 for no Ready
  };
  struct Case {
    const char* what;
    std::vector<Write> writes;
  } cases[] = {
      {"in order", {{0, a, int64_t{3} << 20}, {3 << 20, b, int64_t{6} << 20}}},
      {"the second half first", {{3 << 20, b, 0}, {0, a, int64_t{6} << 20}}},
      {"the start written over once hashed",
       {{0, a, int64_t{3} << 20},
        {3 << 20, b, int64_t{6} << 20},
        {10, "xyz", 10},
        {10, "xyz", int64_t{6} << 20}}},
      {"never said to be in place", {{0, a, -1}, {3 << 20, b, -1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string path = (dir.path() / "f.part").string();
    qio::Result<qio::File> file = qio::Open(path, "w");
    ASSERT_TRUE(file.ok());
    std::string expected;
    for (const Write& write : c.writes) {
      expected.resize(std::max(expected.size(), write.offset + write.bytes.size()));
      expected.replace(static_cast<size_t>(write.offset), write.bytes.size(), write.bytes);
    }
    JoinedDigest digest(static_cast<int64_t>(expected.size()), Sha256Hex(expected), path);
    for (const Write& write : c.writes) {
      digest.Writing(write.offset);
      ASSERT_TRUE(file.value.Seek(write.offset).ok());
      ASSERT_TRUE(qio::Write(file.value, write.bytes).ok());
      if (write.ready >= 0) digest.Ready(write.ready);
      // Time for the thread to hash what is in place.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(digest.Check(static_cast<int64_t>(expected.size())).ok());
  }
}

TEST(JoinedDigest, TellsWhatDiffers) {
  TempDir dir;
  std::string path = (dir.path() / "f.part").string();
  WriteFile(path, "abcd");
  struct Case {
    int64_t size;
    std::string sha256;
    std::string cause;  // empty: the file is what is vouched for
  } cases[] = {
      {4, Sha256Hex("abcd"), ""},
      {-1, Sha256Hex("abcd"), ""},
      {4, "", ""},
      {5, Sha256Hex("abcd"), "(4 bytes where it vouches for 5)"},
      {4, Sha256Hex("abce"),
       "(SHA-256 " + Sha256Hex("abcd") + " where it vouches for " + Sha256Hex("abce") + ")"},
  };
  for (const Case& c : cases) {
    JoinedDigest digest(c.size, c.sha256, path);
    qio::Error err = digest.Check(4);
    if (c.cause.empty()) {
      EXPECT_TRUE(err.ok()) << err.cause();
      continue;
    }
    EXPECT_EQ(err.message(), "download fail");
    EXPECT_NE(err.cause().find(c.cause), std::string::npos) << err.cause();
  }
  EXPECT_TRUE(IsVouchedFile(path, 4, Sha256Hex("abcd")));
  EXPECT_TRUE(IsVouchedFile(path, -1, Sha256Hex("abcd")));
  EXPECT_FALSE(IsVouchedFile(path, 4, ""));
  EXPECT_FALSE(IsVouchedFile(path, 5, Sha256Hex("abcd")));
  EXPECT_FALSE(IsVouchedFile(path, 4, Sha256Hex("abce")));
  EXPECT_FALSE(IsVouchedFile((dir.path() / "missing").string(), 4, Sha256Hex("abcd")));
}

}  // namespace
}  // namespace qcom
