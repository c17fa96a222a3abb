// Typed key-value documents: flat lists of entries, each a full dotted key
// ("name", "0.version") with one typed value. A document is filled from text by
// Read, queried with Get, updated with Fix, extended with Put and turned back
// into text by Write.
//
// Text form of one entry: key = value, ended by a line feed or ";". A key that
// begins with dots is nested under the key read before it. Values are None,
// True, False, "text" with # escapes, 'hex bytes', or a number whose form picks
// int, float or complex.
#ifndef QDB_QDB_H_
#define QDB_QDB_H_

#include <complex>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tsl/ordered_map.h>

#include "qio/error.h"

namespace qdb {

// A "bytes" value, kept apart from text.
struct ByteString {
  std::string data;
};

using Complex = std::complex<double>;

// A native value: absent, or one of six kinds. The index of the alternative is
// the kind code stored in the document (0 None ... 6 str). A string literal
// becomes text, never a boolean.
using Value = std::variant<std::monostate, bool, int64_t, double, Complex, ByteString, std::string>;

// Kind codes and the bits of a type byte.
enum Kind : uint8_t { kNone = 0, kBool, kInt, kFloat, kComplex, kBytes, kStr };
inline constexpr uint8_t kKindMask = 15;
inline constexpr uint8_t kSameLine = 16;  // the entry was ended by ";"

// One value with its type name; only the field that belongs to Dtype is set.
// Dtype is empty when there is no value (a missing key).
struct Data {
  std::string Dtype;
  bool Dbool = false;
  int64_t Dint = 0;
  double Dfloat = 0;
  Complex Dcomplex;
  std::string Dbytes;
  std::string Dstr;
};

// The record for a native value. Never fails.
Data Set(const Value& v);

// Full key to entry index, in the order the keys were first read. The table
// that finds a key holds 8-byte slots probed in place, and the keys sit in
// blocks beside it: an insert makes no allocation of its own (short keys sit
// inline in their strings), and walking the map walks memory in order.
using KeyMap = tsl::ordered_map<std::string, int64_t>;

class toolbox {
 public:
  // Which entry holds each full key. An entry whose key was read again later
  // is reached by no key and is left out of lookups and of the written text.
  KeyMap Keys;
  // One type byte per entry: kind code, plus kSameLine.
  std::vector<uint8_t> Types;
  // One integer per entry: the value of None/bool/int, else the position of
  // the value in its store below.
  std::vector<int64_t> Ints;
  std::vector<double> Floats;
  std::vector<Complex> Complexes;
  std::vector<std::string> Bytes;  // byte strings and texts
  // Key segments of the last key read, for resolving nested keys.
  std::vector<std::string> Layers;

  // Adds the entries of `text`. Stops at the first malformed piece with
  // "invalid key : %s", "invalid value : %s" or "invalid escaping : %s", the
  // placeholder holding the whole line and a line feed; entries before it stay.
  qio::Error Read(std::string_view text);
  // The value of `key` ("/" counts as ".") and the list (index, kind code,
  // integer); an empty record and list when the key is missing.
  std::pair<Data, std::vector<int64_t>> Get(std::string_view key) const;
  // Replaces the value of an existing key, keeping the entry's place and its
  // same-line flag. "KeyError : %s" when the key is missing.
  qio::Error Fix(std::string_view key, const Value& value);
  // Appends the entry `key` = `value`, ended by a line feed, or with
  // `same_line` by ";" so that the next entry shares its line. The key must
  // be one that Read takes whole as that key ("invalid key : KEY"
  // otherwise) and must not be in the document yet ("KeyError : KEY exists").
  qio::Error Put(std::string_view key, const Value& value, bool same_line = false);
  // The document as text, one entry per piece in entry order.
  qio::Result<std::string> Write() const;
};

// A new, empty document.
toolbox Initqdb();

// An integer as the text format reads it: an optional "+" or "-" and one or
// more decimal digits, saturating at the int64 limits; any other text is 0.
int64_t ParseInt(std::string_view text);

}  // namespace qdb

#endif  // QDB_QDB_H_
