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

// Full keys are put into the key table a batch at a time. Each insert into a
// large table waits on a cache miss; in a tight loop of inserts the processor
// overlaps those misses, where reading text in between would serialize them.
constexpr size_t kKeyBatch = 1024;

// Per collecting state, the ASCII bytes it appends unchanged: those that have
// no meaning in that state. They are taken a run at a time.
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

bool IsBlank(char c) { return c == ' ' || c == '\r'; }

// A key or value being collected. Most are one unbroken run of the line and
// stay a view of it; a dropped blank, an escape or a replaced byte makes it a
// copy from then on.
class Piece {
 public:
  void Clear() {
    view_ = {};
    copied_ = false;
  }

  // Appends the bytes from `from` to `to` of the line.
  void Take(const char* from, const char* to) {
    if (!copied_) {
      if (view_.empty()) {
        view_ = std::string_view(from, static_cast<size_t>(to - from));
        return;
      }
      if (view_.data() + view_.size() == from) {
        view_ = std::string_view(view_.data(), view_.size() + static_cast<size_t>(to - from));
        return;
      }
      StartCopy();
    }
    copy_.append(from, static_cast<size_t>(to - from));
  }

  // Appends bytes that are not where the line has them.
  void Put(std::string_view bytes) {
    if (!copied_) StartCopy();
    copy_.append(bytes);
  }
  void Put(char c) {
    if (!copied_) StartCopy();
    copy_ += c;
  }

  std::string_view View() const { return copied_ ? std::string_view(copy_) : view_; }

 private:
  void StartCopy() {
    copy_.assign(view_);
    copied_ = true;
  }

  std::string_view view_;
  std::string copy_;  // kept between pieces for its capacity
  bool copied_ = false;
};

// The state machine for one line at a time, each state a loop that takes
// what it can at once. Failures are returned as the message without its
// line; the caller adds the line.
class LineReader {
 public:
  LineReader(toolbox& db, size_t key_room) : db_(db), key_room_(key_room) {
    keys_.reserve(kKeyBatch);
  }

  // Puts the full keys read so far into the key table, in the order read.
  void PutKeys() {
    for (auto& [key, entry] : keys_) db_.Keys.insert_or_assign(std::move(key), entry);
    keys_.clear();
  }

  // Reads `line` (without its line feed) followed by a line feed.
  const char* Feed(std::string_view line) {
    line_ = line;
    i_ = 0;
    for (;;) {
      // Between pieces: blanks and empty pieces are skipped.
      while (i_ < line_.size() && (IsBlank(line_[i_]) || line_[i_] == ';')) ++i_;
      if (AtEnd()) return nullptr;
      if (line_[i_] == '=') return kInvalidKey;
      if (!ReadKey()) continue;
      if (const char* failure = ReadValue()) return failure;
    }
  }

 private:
  bool AtEnd() const { return i_ == line_.size(); }

  // Collects the key up to its "=", blanks dropped, and steps past the "=".
  // False when the piece ends first: a piece without "=" makes no entry.
  bool ReadKey() {
    key_.Clear();
    for (;;) {
      Collect(kPlain.id, key_);
      if (AtEnd()) return false;
      char c = line_[i_++];
      if (c == '=') return true;
      if (c == ';') return false;
    }
  }

  // The value after "=", up to and including the end of its piece.
  const char* ReadValue() {
    while (i_ < line_.size() && IsBlank(line_[i_])) ++i_;
    if (AtEnd() || line_[i_] == ';') return kInvalidValue;
    value_.Clear();
    return line_[i_] == '"' ? ReadQuoted() : ReadUnquoted();
  }

  // An unquoted value: blanks inside are dropped.
  const char* ReadUnquoted() {
    for (;;) {
      Collect(kPlain.nonstr, value_);
      if (AtEnd()) return Add('\n');
      if (line_[i_++] == ';') return Add(';');
    }
  }

  // A quoted value, kept with its quotes and with its escapes undone; after
  // the closing quote everything up to the next ";" is ignored.
  const char* ReadQuoted() {
    const char* at = line_.data();
    value_.Take(at + i_, at + i_ + 1);
    ++i_;
    for (;;) {
      Collect(kPlain.str, value_);
      if (AtEnd()) return kInvalidValue;
      if (line_[i_] == '"') break;
      // A "#": the next character says what it stands for.
      if (++i_ == line_.size()) return kInvalidEscaping;
      switch (line_[i_++]) {
        case '"': value_.Put('"'); break;
        case '#': value_.Put('#'); break;
        case 'n': value_.Put('\n'); break;
        case 's': value_.Put(' '); break;
        default: return kInvalidEscaping;
      }
    }
    value_.Take(at + i_, at + i_ + 1);
    size_t semicolon = line_.find(';', i_ + 1);
    if (semicolon == std::string_view::npos) {
      i_ = line_.size();
      return Add('\n');
    }
    i_ = semicolon + 1;
    return Add(';');
  }

  // Appends to `piece` the bytes from i_ that `plain` takes unchanged, with
  // valid UTF-8 sequences, and U+FFFD for each byte that begins none. Stops
  // at the line's end or at an ASCII byte that means something here.
  void Collect(const std::array<bool, 256>& plain, Piece& piece) {
    const char* at = line_.data();
    const size_t size = line_.size();
    for (;;) {
      size_t end = i_;
      for (;;) {
        // The table takes no byte of 0x80 or more, so this loop is all ASCII.
        while (end < size && plain[static_cast<unsigned char>(at[end])]) ++end;
        if (end == size || static_cast<unsigned char>(at[end]) < 0x80) break;
        size_t n = qio::Utf8Length(line_.substr(end));
        if (n == 0) break;
        end += n;
      }
      piece.Take(at + i_, at + end);
      i_ = end;
      if (end == size || static_cast<unsigned char>(at[end]) < 0x80) return;
      piece.Put(kReplacement);
      ++i_;
    }
  }

  // The end of a piece: key_ and value_ hold it.
  const char* Add(char end) {
    if (!add(db_, key_.View(), value_.View(), end, key_room_, keys_)) return kInvalidKey;
    if (keys_.size() == kKeyBatch) PutKeys();
    return nullptr;
  }

  toolbox& db_;
  size_t key_room_;
  std::string_view line_;
  size_t i_ = 0;  // the next byte of line_ to read
  Piece key_, value_;
  PendingKeys keys_;
};

// The text between the first and the last character of a quoted value.
std::string_view Inner(std::string_view value) {
  return value.size() >= 2 ? value.substr(1, value.size() - 2) : std::string_view();
}

// Stores the value and returns its kind code and its integer for Ints.
std::pair<uint8_t, int64_t> Classify(toolbox& db, std::string_view value) {
  auto stored = [](auto& store, auto&& v) {
    store.emplace_back(std::forward<decltype(v)>(v));
    return static_cast<int64_t>(store.size() - 1);
  };
  if (value == "None") return {kNone, 0};
  if (value == "True") return {kBool, 1};
  if (value == "False") return {kBool, 0};
  if (value.empty()) return {kInt, 0};
  if (value.front() == '"') return {kStr, stored(db.Bytes, Inner(value))};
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

bool add(toolbox& db, std::string_view key, std::string_view value, char end, size_t& key_room,
         PendingKeys& keys) {
  // "/" stands for "."; the leading dots give the depth under the last key.
  size_t depth = key.find_first_not_of("./");
  if (depth == std::string_view::npos || depth > db.Layers.size()) return false;
  size_t length = key.size();  // the dots become the separators
  for (size_t i = 0; i < depth; ++i) length += db.Layers[i].size();
  if (length > key_room) return false;
  key_room -= length;

  db.Layers.resize(depth + 1);
  std::string& segment = db.Layers[depth];
  segment.assign(key.data() + depth, key.size() - depth);
  if (segment.find('/') != std::string::npos) std::replace(segment.begin(), segment.end(), '/', '.');

  std::string full;
  if (depth == 0) {
    full = segment;
  } else {
    full.reserve(length);
    for (const std::string& layer : db.Layers) {
      if (&layer != &db.Layers.front()) full += '.';
      full += layer;
    }
  }
  keys.emplace_back(std::move(full), static_cast<int64_t>(db.Types.size()));

  auto [code, integer] = Classify(db, value);
  db.Types.push_back(static_cast<uint8_t>(code | (end == ';' ? kSameLine : 0)));
  db.Ints.push_back(integer);
  return true;
}

qio::Error toolbox::Read(std::string_view text) {
  Layers.clear();
  if (Types.empty()) {
    // Every entry has its own "=" and takes at least 4 characters ("a=1;"),
    // which bounds the number of entries: room made once for all of them
    // saves growing the key table and the lists step by step, which costs
    // more than this count. Documents read in several parts grow as usual.
    size_t entries = std::min<size_t>(std::count(text.begin(), text.end(), '='), text.size() / 4 + 1);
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
    const char* failure = reader.Feed(line);
    if (failure != nullptr || lf == std::string_view::npos) reader.PutKeys();
    if (failure != nullptr) {
      std::string message(failure);
      message.append(qio::Cut(line));
      message += '\n';
      return qio::Error(std::move(message));
    }
    if (lf == std::string_view::npos) return {};
    start = lf + 1;
  }
}

}  // namespace qdb
