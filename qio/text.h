// UTF-8 text: lengths, characters, the one rule for showing control
// characters (and the line forms built on it), quoting, the one UTF-8
// encoder, and on Windows the conversion to and from UTF-16.
#ifndef QIO_TEXT_H_
#define QIO_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace qio {

// The length of the well-formed UTF-8 sequence of two to four bytes at the
// start of `s`, or 0 when none starts there.
size_t Utf8Length(std::string_view s);
// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF).
bool IsUtf8(std::string_view text);
// Outside text quoted in a message is cut to this many bytes.
inline constexpr size_t kQuoteLimit = 200;
// `text` as a message quotes it: whole when it has at most `limit` bytes,
// else its first `limit` bytes at most (never half a UTF-8 character)
// followed by "...".
std::string Cut(std::string_view text, size_t limit = kQuoteLimit);

// How many characters (code points) `text` holds: the bytes that begin one,
// so that a byte that is not UTF-8 counts as one character.
size_t CodePoints(std::string_view text);
// The first `count` characters of `text`, all of it when it holds fewer.
std::string_view FirstCodePoints(std::string_view text, size_t count);

// `text` with every control character but line feed and tab written out:
// C0 controls and DEL as "\x" and two lower-case hex digits ("\x1b"), C1
// controls (U+0080 to U+009F) as "\u" and four ("\u009b"), and each byte
// that is not part of well-formed UTF-8 as "\x" and two. Everything else,
// backslashes included, stays as it is.
std::string Visible(std::string_view text);
// Visible, and line feeds and tabs written out as well ("\x0a", "\x09"): a
// line that holds no control character at all, whatever `text` holds.
std::string VisibleLine(std::string_view text);
// `text` with its line feeds and carriage returns written out as "\x0a" and
// "\x0d", as Visible writes them, and every other byte as it is: a field that
// never breaks the line it is printed on, nor makes it look broken.
std::string OnOneLine(std::string_view text);

// The UTF-8 form of the code point `cp` (at most U+10FFFF), appended to
// `out`.
void AppendUtf8(std::string& out, char32_t cp);

#if defined(_WIN32)
// UTF-8 text to UTF-16 and back, through the system's own conversion.
std::wstring Utf16(std::string_view utf8);
std::string Utf8(std::wstring_view utf16);
#endif

}  // namespace qio

#endif  // QIO_TEXT_H_
