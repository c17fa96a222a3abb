// The catalogue page: three paragraphs whose texts are qdb documents listing
// entries N.name, N.version, N.release, N.text and N.num.
#include "catalogue/catalogue.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qcom/text.h"
#include "qdb/qdb.h"
#include "qio/qio.h"
#include "qio/text.h"
#include "qpack/info.h"
#include "qpack/qpack.h"

namespace qpack {
namespace {

using qio::Error;
using qio::Result;

using catalogue::kCategories;

constexpr size_t kNotAnEntry = SIZE_MAX;

// The entry number and field of an entry key; kNotAnEntry, which sorts last,
// for any other key.
std::pair<size_t, size_t> EntryField(std::string_view key) {
  std::optional<catalogue::KeyPlace> place = catalogue::ParseEntryKey(key);
  if (!place) return {kNotAnEntry, 0};
  return {place->entry, place->field};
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
    if (kind != catalogue::kFields[field].kind) {
      return Error("holds " + key + " as " + KindInWords(kind) + " where qpack writes " +
                   KindInWords(catalogue::kFields[field].kind));
    }
  }
  return Error();
}

}  // namespace

bool IsSiteName(std::string_view name) {
  // Segment names add "." and a number and must stay within 255 bytes.
  if (name.empty() || name.size() > 200 || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_+~.").find(c) != std::string_view::npos;
  });
}

qio::Error CheckSiteName(std::string_view name) {
  if (IsSiteName(name)) return qio::Error();
  return qio::Error("the package name \"" + qio::Cut(name) +
                    "\" cannot name files on a site: use letters, digits and - _ + ~ .");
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

Result<Catalogue> ReadSitePage(std::string_view html) {
  Catalogue catalogue;
  for (size_t c = 0; c < kCategories.size(); ++c) {
    qdb::toolbox doc = qdb::Initqdb();
    Error err = doc.Read(qcom::ParagraphText(html, kCategories[c].id));
    if (!err.ok()) {
      return Error("the " + std::string(kCategories[c].id) + " paragraph: " + err.message());
    }
    catalogue[c] = catalogue::CatalogueEntries(doc);
    err = CheckNothingLost(doc, catalogue[c].size());
    for (size_t n = 0; err.ok() && n < catalogue[c].size(); ++n) {
      const Entry& entry = catalogue[c][n];
      if (entry.flaw.empty()) continue;
      err = Error("holds entry " + std::to_string(n) + " (" + qio::Cut(entry.name) + "), where " +
                  entry.flaw);
    }
    if (!err.ok()) {
      return Error("the " + std::string(kCategories[c].id) + " paragraph " + err.message() +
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
    Result<std::string> text = catalogue::WriteCatalogue(catalogue[c]);
    if (!text.ok()) return text.err;
    std::string id(kCategories[c].id);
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
