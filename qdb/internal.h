// Pieces of qdb shared by its source files and its tests; not for callers.
#ifndef QDB_INTERNAL_H_
#define QDB_INTERNAL_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qdb/qdb.h"

namespace qdb {

// One visitor out of several lambdas, for std::visit over a Value.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang 14).
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Number text, both ways, independent of any locale.

// A decimal float (sign, digits, ".", digits, exponent), correctly rounded;
// an infinity of its sign beyond the double range; 0 when it does not parse.
double ParseFloat(std::string_view text);
// a, bi, a+bi or a-bi with decimal or Inf/NaN parts; 0 when it does not parse.
Complex ParseComplex(std::string_view text);
// The correctly rounded "%f" form with trailing zeros removed, keeping one
// digit after the point; "NaN", "+Inf", "-Inf".
void AppendFloat(std::string& out, double v);
// Each part in its shortest form that reads back, the imaginary part always
// signed, then "i".
void AppendComplex(std::string& out, Complex v);

// Value text.

// "True" or "False".
void AppendBool(std::string& out, bool v);
// Plain decimal.
void AppendInt(std::string& out, int64_t v);
// Hex between single quotes.
void AppendBytes(std::string& out, std::string_view bytes);
// The text between double quotes with "#", space, line feed and double quote
// escaped as "##", "#s", "#n" and "#\"".
void AppendText(std::string& out, std::string_view text);
// The qdb text of one value.
qio::Result<std::string> conv(const Value& v);

// Full keys with their entry index, registered but not yet in the key table.
using PendingKeys = std::vector<std::pair<std::string, int64_t>>;

// Registers one piece read from text: `key` as collected, `value` as collected
// (quoted values with their quotes, escapes undone), `end` "\n" or ";".
// `key_room` is how many bytes of full keys may still be made; it shrinks by
// the full key's length. The entry is added to the document and its full key
// to `keys`, for the caller to put into the key table in order. Returns false,
// registering nothing, when the key's nesting has no parent or its full key
// does not fit in `key_room`.
bool add(toolbox& db, std::string_view key, std::string_view value, char end, size_t& key_room,
         PendingKeys& keys);

}  // namespace qdb

#endif  // QDB_INTERNAL_H_
