#include "qcom/depth.h"

#include <algorithm>
#include <initializer_list>
#include <unordered_map>
#include <vector>

namespace qcom {
namespace {

// What the tree construction does with an element of a given name, as far as
// the depth of the open elements goes.
enum Trait : unsigned {
  kVoid = 1 << 0,         // holds nothing: never open
  kRoot = 1 << 1,         // html, head and body: open once, at the root
  kRawText = 1 << 2,      // its contents are text up to its own end tag
  kScope = 1 << 3,        // ends the search for an open element in scope
  kButtonScope = 1 << 4,  // the same, for p
  kListScope = 1 << 5,    // the same, for li
  kTableScope = 1 << 6,   // the same, for table parts
  kSpecial = 1 << 7,      // ends the search for an end tag of another name
  kEndsP = 1 << 8,        // its start tag ends an open p first
  kHeading = 1 << 9,
  kTablePart = 1 << 10,
  kFormatting = 1 << 11,
  kHtmlInside = 1 << 12,  // inside svg or math, holds HTML again
  kBreakout = 1 << 13,    // its start tag leaves svg and math for HTML
  kKeep = 1 << 14,        // never left out: it changes how what follows is read
  kTextInside = 1 << 15,  // its contents may be read as text, comment marks and all
};

void Mark(std::unordered_map<std::string_view, unsigned>& traits, unsigned trait,
          std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) traits[name] |= trait;
}

std::unordered_map<std::string_view, unsigned> MakeTraits() {
  std::unordered_map<std::string_view, unsigned> t;
  Mark(t, kVoid,
       {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "image", "img",
        "input", "keygen", "link", "meta", "param", "source", "track", "wbr"});
  Mark(t, kRoot, {"html", "head", "body"});
  Mark(t, kRawText, {"script", "style", "textarea", "title"});
  Mark(t, kScope | kListScope,
       {"applet", "caption", "html", "table", "td", "th", "marquee", "object", "template", "mi",
        "mo", "mn", "ms", "mtext", "annotation-xml", "foreignobject", "desc", "title"});
  Mark(t, kButtonScope,
       {"button", "applet", "caption", "html", "table", "td", "th", "marquee", "object",
        "template"});
  Mark(t, kListScope, {"ol", "ul"});
  Mark(t, kTableScope, {"html", "table", "template"});
  Mark(t, kSpecial,
       {"address",
        "applet",
        "area",
        "article",
        "aside",
        "base",
        "basefont",
        "bgsound",
        "blockquote",
        "body",
        "br",
        "button",
        "caption",
        "center",
        "col",
        "colgroup",
        "dd",
        "details",
        "dir",
        "div",
        "dl",
        "dt",
        "embed",
        "fieldset",
        "figcaption",
        "figure",
        "footer",
        "form",
        "frame",
        "frameset",
        "h1",
        "h2",
        "h3",
        "h4",
        "h5",
        "h6",
        "head",
        "header",
        "hgroup",
        "hr",
        "html",
        "iframe",
        "img",
        "input",
        "keygen",
        "li",
        "link",
        "listing",
        "main",
        "marquee",
        "menu",
        "meta",
        "nav",
        "noembed",
        "noframes",
        "noscript",
        "object",
        "ol",
        "p",
        "param",
        "plaintext",
        "pre",
        "script",
        "section",
        "select",
        "source",
        "style",
        "summary",
        "table",
        "tbody",
        "td",
        "template",
        "textarea",
        "tfoot",
        "th",
        "thead",
        "title",
        "tr",
        "track",
        "ul",
        "wbr",
        "xmp",
        "mi",
        "mo",
        "mn",
        "ms",
        "mtext",
        "annotation-xml",
        "foreignobject",
        "desc"});
  Mark(t, kEndsP,
       {"address", "article", "aside",    "blockquote", "center", "details", "dialog",   "dir",
        "div",     "dl",      "fieldset", "figcaption", "figure", "footer",  "header",   "hgroup",
        "main",    "menu",    "nav",      "ol",         "p",      "section", "summary",  "ul",
        "h1",      "h2",      "h3",       "h4",         "h5",     "h6",      "pre",      "listing",
        "form",    "hr",      "xmp",      "li",         "dd",     "dt",      "plaintext"});
  Mark(t, kHeading, {"h1", "h2", "h3", "h4", "h5", "h6"});
  Mark(t, kTablePart, {"tbody", "thead", "tfoot", "tr", "td", "th", "caption", "colgroup"});
  Mark(t, kFormatting,
       {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt",
        "u"});
  Mark(t, kHtmlInside, {"foreignobject", "desc", "title", "mi", "mo", "mn", "ms", "mtext"});
  Mark(t, kBreakout,
       {"b",      "big",  "blockquote", "body",  "br",   "center", "code",    "dd",   "div",
        "dl",     "dt",   "em",         "embed", "h1",   "h2",     "h3",      "h4",   "h5",
        "h6",     "head", "hr",         "i",     "img",  "li",     "listing", "menu", "meta",
        "nobr",   "ol",   "p",          "pre",   "ruby", "s",      "small",   "span", "strong",
        "strike", "sub",  "sup",        "table", "tt",   "u",      "ul",      "var"});
  // p carries the ids that are looked for; the others change how the
  // tokenizer reads what follows or what counts as a child.
  // Script text may hide its own end tag from this light reading.
  Mark(t, kTextInside, {"xmp", "iframe", "noembed", "noframes", "noscript", "plaintext", "script"});
  Mark(t, kKeep,
       {"p", "template", "plaintext", "xmp", "iframe", "noembed", "noframes", "noscript",
        "textarea", "script", "style"});
  return t;
}

unsigned TraitsOf(const std::string& name) {
  static const std::unordered_map<std::string_view, unsigned> traits = MakeTraits();
  auto found = traits.find(name);
  return found == traits.end() ? 0 : found->second;
}

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

struct Open {
  std::string name;
  unsigned traits;
  bool foreign;  // an svg or math element, or one inside them
};

// The open elements as the parser will have them, give or take: where it is
// unsure, it keeps an element open rather than closing it.
class Elements {
 public:
  size_t size() const { return open_.size(); }
  const Open& top() const { return open_.back(); }
  bool foreign() const {
    return !open_.empty() && open_.back().foreign && !(open_.back().traits & kHtmlInside);
  }
  void Push(const std::string& name, unsigned traits, bool foreign) {
    open_.push_back({name, traits, foreign});
    ++counts_[name];
  }
  void Pop() { PopTo(open_.size() - 1); }
  bool Inside(const std::string& name) const { return Count(name) > 0; }

  // Closes the innermost open element whose name has all of `target` traits
  // (or is `name`), with everything inside it, unless an element with one of
  // the `stops` traits comes first. Whether it closed one.
  bool Close(const std::string& name, unsigned stops, unsigned target = 0) {
    if (target == 0 && Count(name) == 0) return false;  // most end tags: no walk
    for (size_t i = open_.size(); i > 0; --i) {
      const Open& open = open_[i - 1];
      if (target != 0 ? (open.traits & target) == target : open.name == name) {
        PopTo(i - 1);
        return true;
      }
      if (open.traits & stops) return false;
    }
    return false;
  }

  // What a start tag closes before it opens.
  void StartTag(const std::string& name, unsigned traits) {
    if (foreign()) return;
    if (traits & kEndsP) Close("p", kButtonScope);
    if ((traits & kHeading) && !open_.empty() && (top().traits & kHeading)) Pop();
    if (name == "li") Close("li", kListScope);
    if (name == "dd" || name == "dt") {
      if (!Close("dd", kScope)) Close("dt", kScope);
    }
    if ((name == "option" || name == "optgroup") && !open_.empty() && top().name == "option") {
      Pop();
    }
    if (name == "td" || name == "th") {
      if (!Close("td", kTableScope)) Close("th", kTableScope);
    }
    if (name == "tr") Close("tr", kTableScope);
  }

  // Whether the end tag closed an element.
  bool EndTag(const std::string& name, unsigned traits) {
    if (name == "p") return Close("p", kButtonScope);
    if (name == "li") return Close("li", kListScope);
    if (traits & kHeading) return Close(name, kScope, kHeading);
    if (name == "table") return Close("table", kTableScope);
    if (traits & kTablePart) return Close(name, kTableScope);
    // With an element like a div inside, the parser moves formatting
    // elements about rather than closing them.
    if (traits & kFormatting) return Close(name, kSpecial | kScope);
    if (traits & kSpecial) return Close(name, kScope);
    return Close(name, kSpecial);
  }

 private:
  size_t Count(const std::string& name) const {
    auto found = counts_.find(name);
    return found == counts_.end() ? 0 : found->second;
  }
  void PopTo(size_t size) {
    while (open_.size() > size) {
      --counts_[open_.back().name];
      open_.pop_back();
    }
  }

  std::vector<Open> open_;
  std::unordered_map<std::string, size_t> counts_;  // open elements by name
};

// Reads a page once, from tag to tag, following the open elements. Once they
// reach the limit, start tags that would go deeper are left out (their text
// stays where it is, in order), together with their end tags and with end
// tags that close nothing; a start tag that must stay gets an end tag for
// the innermost open element in front of it. The copy is made only once
// something changes.
class Reader {
 public:
  Reader(std::string_view html, size_t max_depth) : html_(html), max_depth_(max_depth) {}

  std::optional<std::string> Run() {
    while (at_ < html_.size() && !refused_) {
      size_t lt = html_.find('<', at_);
      if (lt == std::string_view::npos) break;
      at_ = lt;
      Markup();
    }
    if (refused_) return std::nullopt;
    if (!changed_) return std::string(html_);
    out_.append(html_.substr(copied_));
    return std::move(out_);
  }

 private:
  bool StartsWith(size_t i, std::string_view s) const { return html_.substr(i, s.size()) == s; }
  // The position after the first `end` at or after `i`, or the end of the page.
  size_t After(size_t i, std::string_view end) const {
    size_t found = html_.find(end, i);
    return found == std::string_view::npos ? html_.size() : found + end.size();
  }
  char At(size_t i) const { return i < html_.size() ? html_[i] : '\0'; }

  // At a "<": skips what the tokenizer makes of it and follows the elements.
  void Markup() {
    size_t i = at_ + 1;
    if (StartsWith(i, "!--")) {
      // A comment adds nothing to any text, but the parser would make a node
      // of it: a page of comments would take a hundred times its size.
      size_t start = at_;
      at_ = CommentEnd(i + 3);
      if (!keep_comments_) LeaveOut(start);
    } else if (StartsWith(i, "![CDATA[") && elements_.foreign()) {
      at_ = After(i, "]]>");
    } else if (At(i) == '!' || At(i) == '?') {
      at_ = After(i, ">");
    } else if (At(i) == '/' && IsLetter(At(i + 1))) {
      Tag(i + 1, false);
    } else if (At(i) == '/') {
      at_ = At(i + 1) == '>' ? i + 2 : After(i, ">");
    } else if (IsLetter(At(i))) {
      Tag(i, true);
    } else {
      at_ = i;  // a "<" in the text
    }
  }

  // Where the comment whose text starts at `i` ends: after "-->", "--!>" or
  // a run of more dashes before ">". Each "--" is looked at once, so a page
  // of comments without ends takes one pass, not one per comment.
  size_t CommentEnd(size_t i) const {
    if (At(i) == '>') return i + 1;
    if (At(i) == '-' && At(i + 1) == '>') return i + 2;
    for (size_t dashes = html_.find("--", i); dashes != std::string_view::npos;
         dashes = html_.find("--", i)) {
      i = dashes + 2;
      while (At(i) == '-') ++i;
      if (At(i) == '>') return i + 1;
      if (At(i) == '!' && At(i + 1) == '>') return i + 2;
    }
    return html_.size();
  }

  // A start or end tag whose name starts at `i`.
  void Tag(size_t i, bool start) {
    name_.clear();
    while (i < html_.size() && !IsSpace(html_[i]) && html_[i] != '/' && html_[i] != '>') {
      name_ += Lower(html_[i++]);
    }
    Attributes attributes = ReadAttributes(i);
    if (start && attributes.names > kMaxAttributes) {
      refused_ = true;
      return;
    }
    if (attributes.end >= html_.size()) {  // a tag cut off by the end of the page is dropped
      at_ = html_.size();
      return;
    }
    size_t tag = at_;
    at_ = attributes.end + 1;
    unsigned traits = TraitsOf(name_);
    if (start) {
      StartTag(tag, traits, attributes.self_closing);
    } else {
      EndTag(tag, traits, attributes.names > 0);
    }
  }

  // What follows the name of a tag.
  struct Attributes {
    size_t end;  // the position of the tag's ">", or the end of the page
    size_t names;
    bool self_closing;
  };

  // Reads the attributes from `i` on: a ">" inside a quoted value does not
  // end the tag. Every run of characters outside values counts as a name.
  Attributes ReadAttributes(size_t i) const {
    Attributes attributes{0, 0, false};
    bool in_name = false;
    while (i < html_.size() && html_[i] != '>') {
      char c = html_[i];
      if (c == '=') {
        ++i;
        while (i < html_.size() && IsSpace(html_[i])) ++i;
        if (At(i) == '"' || At(i) == '\'') {
          i = After(i + 1, std::string_view(&html_[i], 1));
        } else {
          while (i < html_.size() && !IsSpace(html_[i]) && html_[i] != '>') ++i;
        }
        in_name = false;
        continue;
      }
      bool name_char = !IsSpace(c) && c != '/';
      if (name_char && !in_name) ++attributes.names;
      in_name = name_char;
      attributes.self_closing = c == '/' && At(i + 1) == '>';
      ++i;
    }
    attributes.end = i;
    return attributes;
  }

  void StartTag(size_t tag, unsigned traits, bool self_closing) {
    bool foreign =
        name_ == "svg" || name_ == "math" || (elements_.foreign() && !(traits & kBreakout));
    bool opens = !(traits & kRoot) && !(!foreign && (traits & kVoid)) && !(foreign && self_closing);
    bool raw = !foreign && (traits & kRawText);
    // Entering svg or math, or leaving them for HTML, changes how the rest is
    // read as well. Inside a template, whose contents are no text of the
    // page, a further one changes nothing.
    bool keep = (traits & kKeep) || (foreign && !elements_.foreign()) ||
                (elements_.foreign() && (traits & kHtmlInside));
    if (name_ == "template" && elements_.Inside("template")) keep = false;
    bool formatting = !foreign && (traits & kFormatting);
    if (!foreign && (traits & kTextInside)) keep_comments_ = true;
    // Judged before the tag ends anything: a tag left out ends nothing.
    if (opens && !raw && !keep &&
        (elements_.size() >= max_depth_ || (formatting && unclosed_formatting_ >= max_depth_))) {
      ++left_out_[name_];
      deep_ = true;
      LeaveOut(tag);
      return;
    }
    if (formatting) {
      ++unclosed_[name_];
      ++unclosed_formatting_;
    }
    elements_.StartTag(name_, traits);
    if (!opens) return;
    if (raw) {
      SkipRawText();  // as if it were never open
      return;
    }
    if (elements_.size() >= max_depth_) {
      // The new element goes beside the innermost open one.
      deep_ = true;
      Keep(tag);
      out_ += "</" + elements_.top().name + ">";
      elements_.Pop();
    }
    elements_.Push(name_, traits, foreign);
  }

  void EndTag(size_t tag, unsigned traits, bool attributes) {
    if (deep_) {
      auto left_out = left_out_.find(name_);
      if (left_out != left_out_.end() && left_out->second > 0) {
        --left_out->second;
        LeaveOut(tag);
        return;
      }
    }
    if (!elements_.EndTag(name_, traits) && deep_) {
      LeaveOut(tag);
      return;
    }
    // The end tag ends the parser's memory of one formatting element of its
    // name, whether that is still open or not.
    auto unclosed = unclosed_.find(name_);
    if (unclosed != unclosed_.end() && unclosed->second > 0) {
      --unclosed->second;
      --unclosed_formatting_;
    }
    if (attributes) Bare(tag);
  }

  // Puts the end tag at `tag` without its attributes. The parser drops them,
  // but only after comparing each with all before it.
  void Bare(size_t tag) {
    LeaveOut(tag);
    out_ += "</" + name_ + ">";
  }

  // Copies the page up to `tag`, which stays.
  void Keep(size_t tag) {
    changed_ = true;
    out_.append(html_.substr(copied_, tag - copied_));
    copied_ = tag;
  }
  // Copies the page up to `tag`, which is left out.
  void LeaveOut(size_t tag) {
    Keep(tag);
    copied_ = at_;
  }

  // Past the text of a raw-text element and its end tag.
  void SkipRawText() {
    size_t i = at_;
    while ((i = html_.find("</", i)) != std::string_view::npos) {
      size_t j = i + 2;
      size_t k = 0;
      while (k < name_.size() && Lower(At(j + k)) == name_[k]) ++k;
      char after = At(j + k);
      if (k == name_.size() && (IsSpace(after) || after == '/' || after == '>')) break;
      i = j;
    }
    if (i == std::string_view::npos) {
      at_ = html_.size();
      return;
    }
    Attributes attributes = ReadAttributes(i + 2 + name_.size());
    at_ = std::min(attributes.end + 1, html_.size());
    if (attributes.names > 0 && attributes.end < html_.size()) Bare(i);
  }

  std::string_view html_;
  size_t max_depth_;
  size_t at_ = 0;
  std::string name_;  // of the current tag, in lower case
  Elements elements_;
  bool deep_ = false;     // the limit was reached
  bool changed_ = false;  // out_ holds the page up to copied_
  // Comments are left out until a tag whose contents may be text, comment
  // marks and all, was seen.
  bool keep_comments_ = false;
  std::string out_;
  size_t copied_ = 0;
  std::unordered_map<std::string, size_t> left_out_;  // start tags left out, by name
  // Formatting start tags kept, less the end tags of their names: what the
  // parser may open again in front of later text.
  std::unordered_map<std::string, size_t> unclosed_;
  size_t unclosed_formatting_ = 0;
  bool refused_ = false;  // a tag had too many attributes
};

}  // namespace

std::optional<std::string> CapDepth(std::string_view html, size_t max_depth) {
  return Reader(html, max_depth).Run();
}

}  // namespace qcom
