// Bounding the nesting depth of an HTML page before it is parsed. The
// parser's work per tag grows with the number of open elements, so a page of
// a million nested elements would take minutes; browsers cap the depth of
// their trees and put deeper elements beside each other, which keeps the text
// and its order.
#ifndef QCOM_DEPTH_H_
#define QCOM_DEPTH_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qcom {

// The nesting depth beyond which elements are put beside each other. Also
// how many formatting elements (b, i, a and the like) may stand unclosed: the
// parser opens all of those again in front of later text, as deep again.
inline constexpr size_t kMaxDepth = 512;
// The parser compares each attribute of a tag with those before it, so its
// work per tag grows with the square of their number: a start tag with more
// is no page this program reads.
inline constexpr size_t kMaxAttributes = 128;

// `html` as the parser should see it for its open elements never to go
// deeper than `max_depth`. Once they would, start tags that would go deeper
// are left out, with their end tags and with end tags that close nothing:
// their text stays where it was, in order. A start tag that changes how the
// rest is read (p, which carries the ids looked for, table parts, template,
// svg and the like) stays, with an end tag for the innermost open element in
// front of it, so that it goes beside that element. The open elements are
// followed by a light reading of the tags (comments, raw text of script,
// style, textarea and title, the implied ends of p, li, table cells and the
// like) that errs towards counting too many, never too few. Formatting start
// tags beyond `max_depth` unclosed ones are left out the same way.
// Comments, which add no text, are left out too, up to the first tag whose
// contents may be text (xmp, iframe, noembed, noframes, noscript,
// plaintext, script); so are the attributes of end tags, which the parser
// drops. A page without
// comments and end tags with attributes that never nests that deep comes
// back unchanged; one with a start tag of more than kMaxAttributes
// attributes comes back as nothing.
std::optional<std::string> CapDepth(std::string_view html, size_t max_depth = kMaxDepth);

}  // namespace qcom

#endif  // QCOM_DEPTH_H_
