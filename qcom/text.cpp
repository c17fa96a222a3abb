#include "qcom/text.h"

#include <gumbo.h>

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "qcom/controls.h"
#include "qcom/depth.h"
#include "qio/qio.h"

namespace qcom {
namespace {

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsWhitespace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n'; }
// Any byte of a non-ASCII character counts: such characters may all appear
// in an identifier.
bool IsIdentStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
bool IsIdentChar(unsigned char c) { return IsIdentStart(c) || IsDigit(c) || c == '-'; }

// A backslash starts an escape unless a line break follows it.
bool IsEscape(std::string_view s, size_t i) {
  return i < s.size() && s[i] == '\\' && (i + 1 == s.size() || s[i + 1] != '\n');
}

using qio::AppendUtf8;

constexpr uint32_t kReplacement = 0xFFFD;

// Selector text reaches the tokenizer with CR, FF and CR LF turned into LF and
// NUL into U+FFFD.
std::string Preprocess(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '\r' && i + 1 < in.size() && in[i + 1] == '\n') continue;
    if (c == '\r' || c == '\f') {
      out += '\n';
    } else if (c == '\0') {
      AppendUtf8(out, kReplacement);
    } else {
      out += c;
    }
  }
  return out;
}

// Decodes the escape whose backslash is at s[i]; returns the position after it.
size_t DecodeEscape(std::string_view s, size_t i, std::string& out) {
  ++i;
  if (i == s.size()) {
    AppendUtf8(out, kReplacement);
    return i;
  }
  if (!IsHex(s[i])) {
    out += s[i];  // the bytes after a non-ASCII lead byte follow as identifier bytes
    return i + 1;
  }
  uint32_t cp = 0;
  for (int n = 0; n < 6 && i < s.size() && IsHex(s[i]); ++n, ++i) {
    cp = cp * 16 + static_cast<uint32_t>(IsDigit(s[i]) ? s[i] - '0' : (s[i] | 0x20) - 'a' + 10);
  }
  if (i < s.size() && IsWhitespace(s[i])) ++i;
  if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
  AppendUtf8(out, cp);
  return i;
}

// Whether `s` begins an identifier. After a leading "-" comes a name start,
// an escape or a second "-" ("--x" is an identifier like any other).
bool StartsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  if (s[0] == '-') return s.size() > 1 && (IsIdentStart(s[1]) || s[1] == '-' || IsEscape(s, 1));
  return IsIdentStart(s[0]) || IsEscape(s, 0);
}

// The parser's memory, all released at once. The parser's own release of a
// document recurses once per nesting level, which a hostile page can make
// deep enough to overflow the stack; this way it never runs. Each block
// carries a header with its size and links so that live blocks form one
// list.
//
// The memory is bounded: the parser has no limit of its own on the size of
// the tree, which a page of a few MiB of tags makes a hundred times larger.
// An allocation past the limit jumps out of the parser (see ParseWithin);
// every block it held is released here all the same.
class ParseMemory {
 public:
  explicit ParseMemory(size_t limit) : limit_(limit) {}
  ParseMemory(const ParseMemory&) = delete;
  ParseMemory& operator=(const ParseMemory&) = delete;
  ~ParseMemory() {
    while (head_.next != &head_) Unlink(head_.next);
  }

  void Attach(GumboOptions& options) {
    options.allocator = &Allocate;
    options.deallocator = &Release;
    options.userdata = this;
  }
  // Where an allocation past the limit jumps to; none while it is null.
  void JumpWhenFull(std::jmp_buf* full) { full_ = full; }

 private:
  struct alignas(std::max_align_t) Link {
    Link* prev;
    Link* next;
    size_t size;
  };

  static void* Allocate(void* self, size_t size) {
    ParseMemory& memory = *static_cast<ParseMemory*>(self);
    size_t taken = sizeof(Link) + size;  // the header counts: most blocks are small
    if (memory.full_ != nullptr && taken > memory.limit_ - memory.used_) {
      std::longjmp(*memory.full_, 1);
    }
    Link* block = static_cast<Link*>(std::malloc(sizeof(Link) + size));
    // gumbo cannot go on without the memory, and no exception may unwind
    // through its C frames: running out of memory here ends the process.
    if (block == nullptr) std::abort();
    memory.used_ += taken;
    Link& head = memory.head_;
    *block = Link{&head, head.next, size};
    head.next->prev = block;
    head.next = block;
    return block + 1;
  }
  static void Release(void* self, void* data) {
    if (data == nullptr) return;
    Link* block = static_cast<Link*>(data) - 1;
    static_cast<ParseMemory*>(self)->used_ -= sizeof(Link) + block->size;
    Unlink(block);
  }
  static void Unlink(Link* block) {
    block->prev->next = block->next;
    block->next->prev = block->prev;
    std::free(block);
  }

  Link head_{&head_, &head_, 0};
  size_t limit_;
  size_t used_ = 0;
  std::jmp_buf* full_ = nullptr;
};

// The parser's document of `page`, in `memory`; null when the tree would
// pass the memory's limit. The jump out of the parser passes only through
// the parser's C frames and ParseMemory::Allocate, none of which holds
// anything to release: the memory is released with `memory`.
GumboOutput* ParseWithin(ParseMemory& memory, const GumboOptions& options, std::string_view page) {
  std::jmp_buf full;
  if (setjmp(full) != 0) {
    memory.JumpWhenFull(nullptr);
    return nullptr;
  }
  memory.JumpWhenFull(&full);
  GumboOutput* output = gumbo_parse_with_options(&options, page.data(), page.size());
  memory.JumpWhenFull(nullptr);
  return output;
}

bool IsElement(const GumboNode* node, GumboTag tag) {
  return node->type == GUMBO_NODE_ELEMENT && node->v.element.tag == tag;
}

bool HasId(const GumboNode* node, const std::string& id, const ControlStandIns& controls) {
  const GumboAttribute* attr = gumbo_get_attribute(&node->v.element.attributes, "id");
  if (attr == nullptr) return false;
  std::string value;
  controls.AppendShown(attr->value, value);
  return id == value;
}

// Children of a document or element node, to be pushed on a stack so that
// they come off it first child first.
void PushChildren(const GumboNode* node, std::vector<const GumboNode*>& stack) {
  const GumboVector& children =
      node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
  for (unsigned i = children.length; i > 0; --i) {
    stack.push_back(static_cast<const GumboNode*>(children.data[i - 1]));
  }
}

// The text nodes below `element` in document order. CDATA sections of svg
// and math are text; comments add nothing; a template's contents are no
// children of it. Walks with its own stack: pages may nest deeply. Control
// characters come back from their stand-ins on the way.
void AppendTextContent(const GumboNode* element, const ControlStandIns& controls,
                       std::string& out) {
  std::vector<const GumboNode*> stack;
  PushChildren(element, stack);
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        controls.AppendShown(node->v.text.text, out);
        break;
      case GUMBO_NODE_ELEMENT:
        PushChildren(node, stack);
        break;
      default:
        break;
    }
  }
}

// `text` with each byte that is no part of well-formed UTF-8 put as U+FFFD.
// The parser writes a numeric character reference past the int range as
// such bytes; a browser makes U+FFFD of it.
std::string WellFormed(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t length =
        static_cast<unsigned char>(text[i]) < 0x80 ? 1 : qio::Utf8Length(text.substr(i));
    if (length == 0) {
      AppendUtf8(out, kReplacement);
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> SelectorId(std::string_view id) {
  std::string s = Preprocess(id);
  if (!StartsIdentifier(s)) return std::nullopt;
  std::string value;
  size_t i = 0;
  while (i < s.size()) {
    if (IsIdentChar(s[i])) {
      value += s[i++];
    } else if (IsEscape(s, i)) {
      i = DecodeEscape(s, i, value);
    } else {
      break;
    }
  }
  while (i < s.size() && IsWhitespace(s[i])) ++i;  // a selector may end in spaces
  if (i != s.size()) return std::nullopt;
  return value;
}

std::string ParagraphText(std::string_view html, std::string_view id) {
  std::optional<std::vector<std::string>> texts = ParseParagraphs(html, {std::string(id)});
  return texts ? std::move(texts->front()) : std::string();
}

std::optional<std::vector<std::string>> ParseParagraphs(std::string_view html,
                                                        const std::vector<std::string>& ids) {
  std::vector<std::string> texts(ids.size());
  std::vector<std::optional<std::string>> wants;
  bool any = false;
  for (const std::string& id : ids) {
    wants.push_back(SelectorId(id));
    any = any || wants.back().has_value();
  }
  if (!any) return texts;
  // The parser's work per tag grows with the depth of the open elements:
  // the page reaches it with its depth bounded.
  std::optional<std::string> capped = CapDepth(html);
  if (!capped) return std::nullopt;
  ControlStandIns controls(*capped);
  std::string page = controls.Hide(*capped);
  capped.reset();
  ParseMemory memory(kParseMemory);
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;  // the errors are never looked at
  memory.Attach(options);
  GumboOutput* output = ParseWithin(memory, options, page);
  // The document holds copies of all it needs from the page.
  std::string().swap(page);
  if (output == nullptr) return std::nullopt;
  // Matches in document order; a match inside a match counts again, as a
  // selector query returns both.
  std::vector<const GumboNode*> stack{output->document};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    if (node->type != GUMBO_NODE_DOCUMENT && node->type != GUMBO_NODE_ELEMENT) continue;
    if (IsElement(node, GUMBO_TAG_P)) {
      for (size_t i = 0; i < wants.size(); ++i) {
        if (wants[i] && HasId(node, *wants[i], controls)) {
          AppendTextContent(node, controls, texts[i]);
        }
      }
    }
    PushChildren(node, stack);
  }
  for (std::string& text : texts) text = WellFormed(text);
  return texts;
}

}  // namespace qcom
