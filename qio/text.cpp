/*
 * Measures, checks, escapes, shortens and encodes UTF-8 text byte by byte. Utf8Length is the
 * single judge of what is well formed: IsUtf8 steps through a text by its results, and Shown,
 * which does the work of Visible and VisibleLine, uses them to tell characters to copy from bytes
 * to escape. CodePoints, FirstCodePoints and Cut look only at whether a byte is a continuation
 * byte, so they also accept malformed text. No state is kept between calls.
 */
#include "qio/text.h"

#include "qio/qio.h"

namespace qio {
namespace {

bool IsContinuation(unsigned char c) { return (c & 0xc0) == 0x80; }

}  // namespace

size_t Utf8Length(std::string_view s) {
  // Reads past the end give 0, which lies in no accepted range, so a sequence cut short by the end
  // of the text is refused without a separate length check.
  auto byte = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
  auto in = [](unsigned char b, unsigned char low, unsigned char high) {
    return b >= low && b <= high;
  };
  unsigned char lead = byte(0);
  // The range of the second byte depends on the first; later bytes are any
  // continuation byte.
  unsigned char low = 0x80, high = 0xbf;
  size_t length;
  if (in(lead, 0xc2, 0xdf)) {
    length = 2;
  } else if (in(lead, 0xe0, 0xef)) {
    length = 3;
    // The narrowed second byte shuts out overlong forms (e0 80 80), surrogates (ed a0 80) and, for
    // f4, code points above U+10FFFF.
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (in(lead, 0xf0, 0xf4)) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (!in(byte(1), low, high)) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (!in(byte(i), 0x80, 0xbf)) return 0;
  }
  return length;
}

bool IsUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    // ASCII is handled here because Utf8Length returns 0 for it, which would read as malformed.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t length = Utf8Length(text.substr(i));
    if (length == 0) return false;
    i += length;
  }
  return true;
}

size_t CodePoints(std::string_view text) {
  size_t count = 0;
  for (unsigned char c : text) count += !IsContinuation(c);
  return count;
}

std::string_view FirstCodePoints(std::string_view text, size_t count) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (IsContinuation(static_cast<unsigned char>(text[i]))) continue;
    // Stops at the byte that begins the next character, so the last one keeps its continuation
    // bytes: for 61 c3 a9 62 and a count of 2, the cut falls at index 3.
    if (seen == count) return text.substr(0, i);
    ++seen;
  }
  return text;
}

namespace {

// Which control characters a writer leaves as they are.
enum class Keep { kLineFeedAndTab, kNone };

std::string Shown(std::string_view text, Keep keep) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      bool kept = keep == Keep::kLineFeedAndTab && (c == '\n' || c == '\t');
      bool shown = kept || (c >= 0x20 && c != 0x7f);
      out += shown ? std::string(1, static_cast<char>(c)) : Format("\\x%02x", c);
      ++i;
      continue;
    }
    size_t length = Utf8Length(text.substr(i));
    if (length == 0) {
      // Only one byte is consumed, so a valid character right after a bad byte is still
      // recognised.
      out += Format("\\x%02x", c);
      ++i;
    } else if (c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      out += Format("\\u%04x", static_cast<unsigned char>(text[i + 1]));
      i += 2;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

}  // namespace

std::string Visible(std::string_view text) { return Shown(text, Keep::kLineFeedAndTab); }

std::string VisibleLine(std::string_view text) { return Shown(text, Keep::kNone); }

std::string OnOneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      out += Format("\\x%02x", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

// The lead byte carries the top bits and each later byte six more: U+20AC becomes e2 82 ac.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

std::string Cut(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // text[end] is the first byte dropped. With a limit of 200 and a three-byte character at 199 to
  // 201, end moves back to 199 and the character goes whole.
  size_t end = limit;
  // Back to the start of the character the cut would split.
  // A character has at most three continuation bytes.
  while (end > 0 && end + 3 > limit && IsContinuation(static_cast<unsigned char>(text[end]))) --end;
  return std::string(text.substr(0, end)) + "...";
}

}  // namespace qio
