// Writes the seed corpora of the fuzz targets with the project's own writers:
// qdb texts and what Write makes of them, containers from qsc::Writer and
// folder archives from qzip::Zip, packages from qpkg::Pack (signed with a key
// pair made for the occasion, or unsigned) and catalogue pages around
// documents from qdb's writer, download state files from qcom's writer, and
// publish journals from qpack's. Usage: make_fuzz_corpus FOLDER, normally
// fuzz/corpus; the files there are committed.
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzzutil.h"
#include "qcom/partial.h"
#include "qdb/qdb.h"
#include "qio/qio.h"
#include "qpack/journal.h"
#include "qpkg/qpkg.h"
#include "qsc/qsc.h"
#include "qsign/qsign.h"
#include "qzip/qzip.h"

namespace {

namespace fs = std::filesystem;
using fuzzutil::Require;

// One qdb text and the stem of the files made from it. The text is a plain C string, so a zero
// byte inside a sample would cut it short.
struct Sample {
  const char* name;
  const char* text;
};

// WriteGettxt picks the catalogue sample by its index 2 and requires that it reads without error,
// so a new sample goes after it, or that index changes too.
const Sample kQdbSamples[] = {
    {"nested", "name = \"demo tool\"\n.version = 1.5; .build = 12\n.flags = True\n"
               "/hash = 'C0FFEE'\nnote = None\nz = 3-4i\njust a remark\nname = \"second\"\n"},
    {"template", "name = 0\nversion = 0\ntext = 0\nrelease = 0\ndownload = 0"},
    {"catalogue", "0.name = \"tool\"\n.version = 1.25\n.release = \"2024#s01\"\n"
                  ".text = \"a#stool#nwith#s#\"quotes#\"\"\n.num = 3\n"
                  "1.name = \"other\"; .version = 2.0; .num = 12\n"},
    {"package", "name = \"pkg\"\r\nversion = 0.5\r\ntext = \"x\"\r\nrelease = \"r1\"\r\n"
                "pkg0 = 0; pkg1 = 1\r\npublic = \"-----BEGIN#sPUBLIC#sKEY-----#nAAAA\"\r\n"},
    {"numbers", "a = -0.0000004\nb = 1e+06+1e-05i\nc = +Inf\nd = -Inf-NaNi\ne = NaN\n"
                "f = 9223372036854775808\ng = 1 000\nh = 2i\ni = .5\nj = 5.\nk = 1e400.\n"
                "l = ''\nm = 'ab cd'\nn = 'zz'\n"},
    {"layers", "a = 1\n.b = 2\n..c = 3\n...d = 4\na/b = 5\n.c = 6\n/e/f = 7\n"},
    {"unclosed", "k = 1\nk = \"open\n"},
    {"escape", "k = 1; l = \"#t\"\n"},
};

// Each sample leaves two seeds, the text as typed (nested.txt) and what Write makes of the entries
// read from it (nested.written). A new toolbox per sample keeps entries of one out of the next.
void WriteQdb(const fs::path& folder) {
  for (const Sample& s : kQdbSamples) {
    fuzzutil::WriteFile(folder / (std::string(s.name) + ".txt"), s.text);
    qdb::toolbox db = qdb::Initqdb();
    // Some samples fail on purpose; the entries before the fault are written.
    (void)db.Read(s.text);
    qio::Result<std::string> written = db.Write();
    Require(written.ok(), "a sample writes");
    fuzzutil::WriteFile(folder / (std::string(s.name) + ".written"), written.value);
  }
}

// Runs the writer through its whole sequence: create, add the chunks in the order given, set the
// reserve, finish. The callers pass a subtype of 4 characters and a reserve of 8 bytes, the widths
// that fuzz_qsc compares in the header.
void WriteContainer(const fs::path& path, const std::string& subtype, const std::string& prefix,
                    const std::vector<std::string>& chunks, const std::string& reserve) {
  qio::Result<qsc::Writer> writer = qsc::Writer::Create(qio::PathText(path), subtype, prefix);
  Require(writer.ok(), "a container can be created");
  for (const std::string& chunk : chunks) Require(writer.value.Add(chunk).ok(), "a chunk adds");
  Require(writer.value.SetReserve(reserve).ok(), "the reserve is set");
  Require(writer.value.Finish().ok(), "a container finishes");
}

void WriteQsc(const fs::path& folder) {
  // Built by count, because a literal of zero bytes would convert to an empty string.
  std::string zeros(8, '\0');
  WriteContainer(folder / "empty.webp", "QPKG", qsc::Webpbase(), {}, zeros);
  // With no prefix the header starts at offset 0. The chunk lengths are 0, 1 and 300, so an empty
  // chunk, a tiny one and one longer than 255 bytes follow each other.
  WriteContainer(folder / "bare", "qzip", "", {"", "a", std::string(300, 'x')}, zeros);
  WriteContainer(folder / "two-blocks.webp", "QPKG", std::string(1024, 'p'),
                 {"name = \"x\"\n", "", "payload"}, "\x01\x02\x03\x04\x05\x06\x07\x08");
  // Empty chunks are bare length fields, so each position lies just kLengthField beyond the one
  // before.
  WriteContainer(folder / "empty-chunks", "QSC5", "", {"", "", ""}, zeros);
}

// The source trees live in the scratch folder, so they go away at exit and only the archives reach
// the corpus.
fs::path Trees() { return fuzzutil::Scratch() / "trees"; }

void WriteQzip(const fs::path& folder) {
  fs::path trees = Trees();
  fs::create_directories(trees / "empty");
  fs::create_directories(trees / "files" / "a" / "b");
  // Folder c gets no file, so this tree has a folder that no file's path implies.
  fs::create_directories(trees / "files" / "c");
  fuzzutil::WriteFile(trees / "files" / "top.txt", "top\n");
  fuzzutil::WriteFile(trees / "files" / "a" / "empty", "");
  // The explicit length 4 keeps the leading zero byte, at which a plain literal would end.
  fuzzutil::WriteFile(trees / "files" / "a" / "b" / "deep.bin", std::string("\0\1\2\3", 4));
  fs::create_directories(trees / "one");
  fuzzutil::WriteFile(trees / "one" / "readme", "one file, no folder");
  for (const char* name : {"empty", "files", "one"}) {
    // The extension is added to the finished path text, giving empty.webp, files.webp and
    // one.webp. WriteQpkg opens the last two by these names.
    qio::Error err = qzip::Zip(qio::PathText(trees / name), qio::PathText(folder / name) + ".webp");
    Require(err.ok(), "a tree zips: " + err.message());
  }
}

// Packages over the archives that WriteQzip made in `archives`.
void WriteQpkg(const fs::path& folder, const fs::path& archives) {
  // One pair serves both signed packages. It is new in every run, so their bytes change each time
  // the corpus is made.
  qio::Result<std::pair<std::string, std::string>> key = qsign::GenerateKey(2048);
  Require(key.ok(), "a key pair is made");
  const auto& [private_pem, public_pem] = key.value;
  std::string one = qio::PathText(archives / "one.webp");
  std::string files = qio::PathText(archives / "files.webp");
  std::string info = "name = \"demo\"\nversion = 1.5\ntext = \"two#swords\"\nrelease = \"r1\"\n";
  // Each payload pairs a number with an archive's path: signed-os.webp carries files.webp under 1
  // and one.webp under 2, while signed-any.webp has a single payload under 0.
  struct Package {
    const char* name;
    qpkg::Payloads payloads;
    bool sign;
  } packages[] = {
      {"signed-any.webp", {{0, one}}, true},
      {"signed-os.webp", {{1, files}, {2, one}}, true},
      {"unsigned.webp", {{2, one}}, false},
      {"unsigned-none.webp", {{1, one}}, false},
  };
  for (const Package& p : packages) {
    // The two keys go together: a signed package gets both, an unsigned one gets two empty
    // strings.
    qio::Error err = qpkg::Pack(qio::PathText(folder / p.name), info, p.payloads,
                                p.sign ? private_pem : "", p.sign ? public_pem : "");
    Require(err.ok(), "a package packs: " + err.message());
  }
}

// The catalogue goes through Read and Write first, so the pages hold the writer's form of it and
// not the sample as typed.
void WriteGettxt(const fs::path& folder) {
  qdb::toolbox db = qdb::Initqdb();
  Require(db.Read(kQdbSamples[2].text).ok(), "the catalogue sample reads");
  qio::Result<std::string> catalogue_text = db.Write();
  Require(catalogue_text.ok(), "the catalogue sample writes");
  const std::string& catalogue = catalogue_text.value;
  // The catalogue is pasted in twice as it is, without HTML escaping, around an empty "common"
  // paragraph. The second copy is followed by a child element inside the same paragraph.
  std::string page = "<!DOCTYPE html>\n<html><head><title>list</title></head><body>\n"
                     "<p id=\"extension\">" + catalogue + "</p>\n<p id=\"common\"></p>\n"
                     "<p id=\"independent\">" + catalogue + "<b>x</b></p>\n</body></html>\n";
  fuzzutil::WriteFile(folder / "page.html", page);
  fuzzutil::WriteFile(folder / "common", "common\n" + page);
  // The first line is a CSS escape: hex 65 is the letter e and the space ends the escape, so it
  // spells "extension".
  fuzzutil::WriteFile(folder / "escaped-id", "\\65 xtension\n" + page);
  // Four paragraphs share the id a, in places where HTML parsing has its own rules: table content
  // that is moved out before the table, an svg that a p tag breaks out of, and a template, whose
  // content is a separate fragment.
  fuzzutil::WriteFile(folder / "nested", "a\n<table><p id=a>1<p id=a>2</table><svg><p id=a>"
                                          "<![CDATA[c]]></svg><template><p id=a>t</template>");
  // What the reader bounds: comments, formatting opened again, many
  // attributes, raw control characters.
  fuzzutil::WriteFile(folder / "bounds",
                      "<p id=extension>a<!-- c --!>b<!--->c<p><b x=1></p>d<b a b c d e>"
                      "\x1b[2J\xc2\x9b\x7f<iframe><!-- t --></iframe>");
}

// State files as a download that broke off writes them.
void WritePartial(const fs::path& folder) {
  qcom::Partial partial{"http://127.0.0.1:8000/site/", 1.5, 4, {}};
  fuzzutil::WriteFile(folder / "empty", qcom::WritePartial(partial));
  // The second number is equal to the first, zero, or in between (4096 of 1048576). The last field
  // takes both forms that the client's Validator can return, a quoted ETag and a Last-Modified
  // date.
  partial.segments = {{1048576, 1048576, "\"5f-100000\""},
                      {1048576, 0, "Mon, 01 Jan 2024 00:00:00 GMT"},
                      {1048576, 4096, "\"60-100000\""}};
  fuzzutil::WriteFile(folder / "segments", qcom::WritePartial(partial));
}

// Journals as a publish writes them before its first rename.
void WriteJournals(const fs::path& folder) {
  const std::string digest(64, 'a');
  // An entry holds the temporary name, the final name, and the size with the digest. The temporary
  // name is the final one plus ".tmp-" and eight hex digits.
  qpack::Journal journal{"demo", {{"list.html.tmp-0123abcd", "list.html", {2048, digest}}}};
  fuzzutil::WriteFile(folder / "page-only", qpack::WriteJournal(journal));
  // Inserted at the front, so the page stays the last entry: demo.0, demo.1, list.html.
  journal.files.insert(journal.files.begin(), {{"demo.0.tmp-89abcdef", "demo.0", {1048576, digest}},
                                               {"demo.1.tmp-00000000", "demo.1", {17, digest}}});
  fuzzutil::WriteFile(folder / "segments", qpack::WriteJournal(journal));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    qio::Print("usage: make_fuzz_corpus FOLDER\n");
    return 2;
  }
  fs::path corpus = argv[1];
  // All target folders are made before any writer runs, since the writers put files straight into
  // them. Folders that exist already are no error, so the tool can run again over an old corpus.
  for (const char* target : {"fuzz_qdb", "fuzz_qsc", "fuzz_qzip", "fuzz_qpkg", "fuzz_gettxt",
                             "fuzz_partial", "fuzz_journal"}) {
    fs::create_directories(corpus / target);
  }
  WriteQdb(corpus / "fuzz_qdb");
  WriteQsc(corpus / "fuzz_qsc");
  WriteQzip(corpus / "fuzz_qzip");
  // Must follow WriteQzip, whose one.webp and files.webp it packs. Run earlier, it would find no
  // archives in a new corpus and old ones in an existing corpus.
  WriteQpkg(corpus / "fuzz_qpkg", corpus / "fuzz_qzip");
  WriteGettxt(corpus / "fuzz_gettxt");
  WritePartial(corpus / "fuzz_partial");
  WriteJournals(corpus / "fuzz_journal");
  // Reached only when every Require held, since a failed one aborts. Returning normally also lets
  // the exit handler remove the source trees.
  return 0;
}
