// Finding the text of the paragraphs with a given id in an HTML page. Pure
// functions of their input, so that tests and fuzzers can call them directly.
#ifndef QCOM_TEXT_H_
#define QCOM_TEXT_H_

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

// The text content, as a browser's document gives it, of every p element
// whose id attribute equals the value selected by "p#" + `id`, joined in
// document order. The empty text when nothing matches or the id is refused.
std::string ParagraphText(std::string_view html, std::string_view id);

// ParagraphText for each of `ids`, in order, from one parse of the page.
std::vector<std::string> ParagraphTexts(std::string_view html, const std::vector<std::string>& ids);

}  // namespace qcom

#endif  // QCOM_TEXT_H_
