// The catalogue page: three paragraphs whose texts are qdb documents listing
// entries N.name, N.version, N.release, N.text and N.num.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "qcom/text.h"
#include "qdb/qdb.h"
#include "qio/qio.h"
#include "qpack/info.h"
#include "qpack/qpack.h"

namespace qpack {
namespace {

using qio::Error;
using qio::Result;

// An empty paragraph reads as a failed page, so an empty category gets a
// remark, which the reader takes as no entry at all.
constexpr std::string_view kNoEntries = "no entries";

constexpr const char* kFields[] = {"name", "version", "release", "text", "num"};
// The kind that each of kFields is written as.
constexpr std::string_view kKinds[] = {"str", "float", "str", "str", "int"};
constexpr size_t kNotAnEntry = SIZE_MAX;

std::string Key(size_t n, const char* field) { return qio::Format("%zu.%s", n, field); }

// The document of one category, written by qdb so that its escaping is the
// reader's own: a layout of placeholders is read, then every value fixed.
Result<std::string> CategoryText(const std::vector<Entry>& entries) {
  if (entries.empty()) return std::string(kNoEntries);
  std::string layout;
  for (size_t n = 0; n < entries.size(); ++n) {
    for (const char* field : kFields) layout += Key(n, field) + " = 0\n";
  }
  qdb::toolbox doc = qdb::Initqdb();
  Error err = doc.Read(layout);
  for (size_t n = 0; err.ok() && n < entries.size(); ++n) {
    const Entry& entry = entries[n];
    err = doc.Fix(Key(n, "name"), entry.name);
    if (err.ok()) err = doc.Fix(Key(n, "version"), entry.version);
    if (err.ok()) err = doc.Fix(Key(n, "release"), entry.release);
    if (err.ok()) err = doc.Fix(Key(n, "text"), entry.text);
    if (err.ok()) err = doc.Fix(Key(n, "num"), entry.num);
  }
  if (!err.ok()) return err;
  return doc.Write();
}

// The entry number of a key "N.field" with N in plain decimal and field one
// of kFields, and the field's index; kNotAnEntry for any other key.
std::pair<size_t, size_t> EntryField(std::string_view key) {
  size_t dot = key.find('.');
  std::string_view number = key.substr(0, dot);
  if (dot == std::string_view::npos || number.empty() || (number[0] == '0' && number.size() > 1)) {
    return {kNotAnEntry, 0};
  }
  size_t n = 0;
  auto [end, result] = std::from_chars(number.data(), number.data() + number.size(), n);
  if (result != std::errc() || end != number.data() + number.size()) return {kNotAnEntry, 0};
  for (size_t field = 0; field < std::size(kFields); ++field) {
    if (key.substr(dot + 1) == kFields[field]) return {n, field};
  }
  return {kNotAnEntry, 0};
}

// What a rewrite of a category's document would lose, when it holds more
// than its `count` entries: a key that is no field of those entries (such as
// an entry after a gap in the numbering) or a field of another kind.
Error CheckNothingLost(const qdb::toolbox& doc, size_t count) {
  std::vector<std::pair<std::pair<size_t, size_t>, std::string>> keys;
  for (const auto& [key, at] : doc.Keys) keys.emplace_back(EntryField(key), key);
  std::sort(keys.begin(), keys.end());  // entries in order, then the other keys by name
  for (const auto& [place, key] : keys) {
    auto [n, field] = place;
    if (n == kNotAnEntry) return Error("holds " + key + ", a key that qpack does not write");
    if (n >= count) {
      return Error("holds " + key + " after a gap in the numbering (there is no " +
                   std::to_string(count) + ".name)");
    }
    std::string kind = doc.Get(key).first.Dtype;
    if (kind != kKinds[field]) {
      return Error("holds " + key + " as " + KindInWords(kind) + " where qpack writes " +
                   KindInWords(kKinds[field]));
    }
  }
  return Error();
}

}  // namespace

bool PlainName(std::string_view name) {
  // Segment names add "." and a number and must stay within 255 bytes.
  if (name.empty() || name.size() > 200 || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_+~.").find(c) != std::string_view::npos;
  });
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Result<Catalogue> ReadCatalogue(std::string_view html) {
  Catalogue catalogue;
  for (size_t c = 0; c < kCategories.size(); ++c) {
    qdb::toolbox doc = qdb::Initqdb();
    Error err = doc.Read(qcom::ParagraphText(html, kCategories[c]));
    if (!err.ok()) {
      return Error("the " + std::string(kCategories[c]) + " paragraph: " + err.message());
    }
    catalogue[c] = dev::CatalogueEntries(doc);
    err = CheckNothingLost(doc, catalogue[c].size());
    if (!err.ok()) {
      return Error("the " + std::string(kCategories[c]) + " paragraph " + err.message() +
                   ", which a rewrite would drop");
    }
  }
  return catalogue;
}

Result<std::string> CatalogueHtml(const Catalogue& catalogue) {
  std::string html =
      "<!DOCTYPE html>\n"
      "<html lang=\"en\">\n"
      "<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<title>Packages</title>\n"
      "<style>p { white-space: pre-wrap; font-family: monospace; }</style>\n"
      "</head>\n"
      "<body>\n"
      "<h1>Packages</h1>\n";
  for (size_t c = 0; c < kCategories.size(); ++c) {
    Result<std::string> text = CategoryText(catalogue[c]);
    if (!text.ok()) return text.err;
    std::string id(kCategories[c]);
    html += "<h2>" + id + "</h2>\n<p id=\"" + id + "\">" + HtmlEscape(text.value) + "</p>\n";
  }
  return html + "</body>\n</html>\n";
}

void Place(Catalogue& catalogue, size_t category, const Entry& entry) {
  bool placed = false;
  for (size_t c = 0; c < catalogue.size(); ++c) {
    std::vector<Entry>& list = catalogue[c];
    for (auto it = list.begin(); it != list.end();) {
      if (it->name != entry.name) {
        ++it;
      } else if (c == category && !placed) {
        *it++ = entry;
        placed = true;
      } else {
        it = list.erase(it);
      }
    }
  }
  if (!placed) catalogue[category].push_back(entry);
}

}  // namespace qpack
