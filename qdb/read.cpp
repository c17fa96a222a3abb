// The text reader: one pass over the text, line by line, through a small state
// machine per line, registering each complete key = value piece with add.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "qdb/internal.h"
#include "qio/qio.h"

namespace qdb {

namespace {

constexpr const char* kInvalidKey = "invalid key : ";
constexpr const char* kInvalidValue = "invalid value : ";
constexpr const char* kInvalidEscaping = "invalid escaping : ";

// What a byte that begins no valid UTF-8 sequence stands for (U+FFFD).
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Room for full keys per byte of text read, and in any case.
constexpr size_t kKeyRoomPerByte = 16;
constexpr size_t kKeyRoomBase = 65536;

enum class State { kPass, kId, kSetter, kNonstr, kStr, kSharp, kEnd };

// Per collecting state, the bytes it appends unchanged: ASCII characters that
// have no meaning in that state. They are copied a run at a time.
struct PlainBytes {
  std::array<bool, 256> id{}, nonstr{}, str{};
};

constexpr PlainBytes MakePlainBytes() {
  PlainBytes p;
  for (int c = 0; c < 128; ++c) {
    bool blank = c == ' ' || c == '\r';
    bool ends = c == '\n' || c == ';';
    p.id[c] = !blank && !ends && c != '=';
    p.nonstr[c] = !blank && !ends;
    p.str[c] = c != '\n' && c != '#' && c != '"';
  }
  return p;
}

constexpr PlainBytes kPlain = MakePlainBytes();

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence at t[i] (a byte of 0x80 or more), or 0
// when that byte begins none: overlong forms, surrogates and code points above
// U+10FFFF are refused.
size_t Utf8Length(std::string_view t, size_t i) {
  auto at = [&](size_t k) -> unsigned char { return i + k < t.size() ? t[i + k] : 0; };
  unsigned char c = at(0);
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  size_t n;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (at(1) < lo || at(1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (!IsContinuation(at(k))) return 0;
  }
  return n;
}

// The state machine for one line at a time. Failures are returned as the
// message without its line; the caller adds the line.
class LineReader {
 public:
  LineReader(toolbox& db, size_t key_room) : db_(db), key_room_(key_room) {}

  // Reads `line` (without its line feed) followed by a line feed.
  const char* Feed(std::string_view line) {
    state_ = State::kPass;
    buf_.clear();
    key_.clear();
    size_t i = 0;
    while (i < line.size()) {
      if (state_ == State::kEnd) {
        // After a closing quote everything up to the next ";" is ignored.
        i = line.find(';', i);
        if (i == std::string_view::npos) break;
      }
      unsigned char c = line[i];
      if (const std::array<bool, 256>* plain = PlainFor(state_); plain && (*plain)[c]) {
        size_t j = i + 1;
        while (j < line.size() && (*plain)[static_cast<unsigned char>(line[j])]) ++j;
        buf_.append(line, i, j - i);
        i = j;
        continue;
      }
      const char* failure;
      if (c < 0x80) {
        failure = Step(static_cast<char>(c));
        ++i;
      } else {
        size_t n = Utf8Length(line, i);
        failure = Other(n > 0 ? line.substr(i, n) : kReplacement);
        i += n > 0 ? n : 1;
      }
      if (failure) return failure;
    }
    return Step('\n');
  }

 private:
  static const std::array<bool, 256>* PlainFor(State s) {
    switch (s) {
      case State::kId: return &kPlain.id;
      case State::kNonstr: return &kPlain.nonstr;
      case State::kStr: return &kPlain.str;
      default: return nullptr;
    }
  }

  // One ASCII character.
  const char* Step(char c) {
    bool blank = c == ' ' || c == '\r';
    bool ends = c == '\n' || c == ';';
    switch (state_) {
      case State::kPass:
        if (blank || ends) return nullptr;
        if (c == '=') return kInvalidKey;
        break;
      case State::kId:
        if (blank) return nullptr;
        if (ends) {  // a piece without "=": no entry
          buf_.clear();
          state_ = State::kPass;
          return nullptr;
        }
        if (c == '=') {
          key_.swap(buf_);
          buf_.clear();
          state_ = State::kSetter;
          return nullptr;
        }
        break;
      case State::kSetter:
        if (blank) return nullptr;
        if (ends) return kInvalidValue;
        if (c == '"') {
          buf_.assign(1, '"');
          state_ = State::kStr;
          return nullptr;
        }
        break;
      case State::kNonstr:
        if (blank) return nullptr;
        if (ends) return Add(c);
        break;
      case State::kStr:
        if (c == '\n') return kInvalidValue;
        if (c == '#') {
          state_ = State::kSharp;
          return nullptr;
        }
        if (c == '"') {
          buf_ += '"';
          state_ = State::kEnd;
          return nullptr;
        }
        break;
      case State::kSharp:
        return Unescape(c);
      case State::kEnd:
        if (ends) return Add(c);
        return nullptr;
    }
    return Other(std::string_view(&c, 1));
  }

  // A character with no meaning in the current state.
  const char* Other(std::string_view ch) {
    switch (state_) {
      case State::kPass:
        buf_.assign(ch);
        state_ = State::kId;
        break;
      case State::kSetter:
        buf_.assign(ch);
        state_ = State::kNonstr;
        break;
      case State::kId:
      case State::kNonstr:
      case State::kStr:
        buf_.append(ch);
        break;
      case State::kSharp:
        return kInvalidEscaping;
      case State::kEnd:
        break;
    }
    return nullptr;
  }

  // The character after a "#" inside quotes.
  const char* Unescape(char c) {
    switch (c) {
      case '"': buf_ += '"'; break;
      case '#': buf_ += '#'; break;
      case 'n': buf_ += '\n'; break;
      case 's': buf_ += ' '; break;
      default: return kInvalidEscaping;
    }
    state_ = State::kStr;
    return nullptr;
  }

  // The end of a piece: the buffer holds its value.
  const char* Add(char end) {
    if (!add(db_, key_, buf_, end, key_room_)) return kInvalidKey;
    buf_.clear();
    key_.clear();
    state_ = State::kPass;
    return nullptr;
  }

  toolbox& db_;
  size_t key_room_;
  State state_ = State::kPass;
  std::string buf_;  // the key or value being collected
  std::string key_;
};

// The text between the first and the last character of a quoted value.
std::string_view Inner(std::string_view value) {
  return value.size() >= 2 ? value.substr(1, value.size() - 2) : std::string_view();
}

// Stores the value and returns its kind code and its integer for Ints.
std::pair<uint8_t, int64_t> Classify(toolbox& db, std::string_view value) {
  auto stored = [](auto& store, auto&& v) {
    store.push_back(std::forward<decltype(v)>(v));
    return static_cast<int64_t>(store.size() - 1);
  };
  if (value == "None") return {kNone, 0};
  if (value == "True") return {kBool, 1};
  if (value == "False") return {kBool, 0};
  if (value.empty()) return {kInt, 0};
  if (value.front() == '"') return {kStr, stored(db.Bytes, std::string(Inner(value)))};
  if (value.front() == '\'') {
    // Malformed hex still makes the entry, with no bytes.
    qio::Result<std::string> bytes = qio::Bread(Inner(value));
    return {kBytes, stored(db.Bytes, bytes.ok() ? std::move(bytes.value) : std::string())};
  }
  if (value.back() == 'i') return {kComplex, stored(db.Complexes, ParseComplex(value))};
  if (value.find('.') != std::string_view::npos) return {kFloat, stored(db.Floats, ParseFloat(value))};
  return {kInt, ParseInt(value)};
}

}  // namespace

bool add(toolbox& db, std::string_view key, std::string_view value, char end, size_t& key_room) {
  // "/" stands for "."; the leading dots give the depth under the last key.
  size_t depth = key.find_first_not_of("./");
  if (depth == std::string_view::npos || depth > db.Layers.size()) return false;
  size_t length = key.size();  // the dots become the separators
  for (size_t i = 0; i < depth; ++i) length += db.Layers[i].size();
  if (length > key_room) return false;
  key_room -= length;

  db.Layers.resize(depth + 1);
  std::string& segment = db.Layers[depth];
  segment.assign(key, depth);
  std::replace(segment.begin(), segment.end(), '/', '.');

  std::string full;
  full.reserve(length);
  for (const std::string& layer : db.Layers) {
    if (&layer != &db.Layers.front()) full += '.';
    full += layer;
  }
  db.Keys.insert_or_assign(std::move(full), static_cast<int64_t>(db.Types.size()));

  auto [code, integer] = Classify(db, value);
  db.Types.push_back(static_cast<uint8_t>(code | (end == ';' ? kSameLine : 0)));
  db.Ints.push_back(integer);
  return true;
}

qio::Error toolbox::Read(std::string_view text) {
  Layers.clear();
  if (Types.empty()) {
    // Room for the entries of a typical document saves rehashing the key
    // map while reading; entries usually take 24 characters or more.
    // Documents read in several parts grow as usual.
    size_t entries = text.size() / 24;
    Keys.max_load_factor(0.5);
    Keys.reserve(entries);
    Types.reserve(entries);
    Ints.reserve(entries);
  }
  // Nested keys repeat the keys above them, so a short text could make a huge
  // number of long keys. Their total length is held to a multiple of the text.
  size_t key_room = text.size() * kKeyRoomPerByte + kKeyRoomBase;
  LineReader reader(*this, key_room);
  size_t start = 0;
  for (;;) {
    size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? lf : lf - start);
    if (const char* failure = reader.Feed(line)) {
      std::string message(failure);
      message.append(line);
      message += '\n';
      return qio::Error(std::move(message));
    }
    if (lf == std::string_view::npos) return {};
    start = lf + 1;
  }
}

}  // namespace qdb
