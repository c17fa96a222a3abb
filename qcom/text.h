// Finding the text of the paragraphs with a given id in an HTML page. Pure
// functions of their input, so that tests and fuzzers can call them directly.
#ifndef QCOM_TEXT_H_
#define QCOM_TEXT_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qcom {

// The id value that the selector "p#" + `id` picks, or nothing when that text
// is no selector of the form type-plus-one-id (an empty id, one that starts
// with a digit or with "-" and a digit, or one that holds characters an
// identifier cannot hold unescaped). Escapes are decoded: "a\62" gives "ab".
std::optional<std::string> SelectorId(std::string_view id);

// How much memory the parser's document of one page may take. A page's
// tree takes some fifty to a hundred times the bytes of its tags; this
// holds a catalogue of ten thousand entries with a few elements around
// each (one as qpack writes it, without markup, of any size), and keeps
// the whole reading of a 4 MiB page below 50 MiB.
inline constexpr size_t kParseMemory = size_t{24} << 20;

// The text content, as a browser's document gives it, of every p element
// whose id attribute equals the value selected by "p#" + `id`, joined in
// document order. The empty text when nothing matches, the id is refused,
// or ParseParagraphs finds the page beyond its bounds.
std::string ParagraphText(std::string_view html, std::string_view id);

// ParagraphText for each of `ids`, in order, from one parse of the page; or
// nothing when the page is beyond what this reads: its document would take
// more than kParseMemory, or a start tag holds more than kMaxAttributes
// attributes.
std::optional<std::vector<std::string>> ParseParagraphs(std::string_view html,
                                                        const std::vector<std::string>& ids);

}  // namespace qcom

#endif  // QCOM_TEXT_H_
