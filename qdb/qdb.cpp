// The document: lookup, update and the writer.
#include <algorithm>
#include <string>
#include <string_view>
#include <variant>

#include "qdb/internal.h"
#include "qdb/qdb.h"
#include "qio/qio.h"

namespace qdb {

namespace {

// Keys may be given with "/" in place of ".".
std::string Dotted(std::string_view key) {
  std::string dotted(key);
  std::replace(dotted.begin(), dotted.end(), '/', '.');
  return dotted;
}

size_t Index(int64_t i) { return static_cast<size_t>(i); }

}  // namespace

toolbox Initqdb() { return toolbox(); }

// Looks the key up in Keys to get an entry index, then reads that entry's kind from Types and its
// payload from Ints. Bools and ints sit in Ints directly; for other kinds except None, Ints holds
// a position in Floats, Complexes or Bytes. The vector returned is entry index, kind and raw
// payload. An unknown key and an unknown kind both give an empty pair.
std::pair<Data, std::vector<int64_t>> toolbox::Get(std::string_view key) const {
  auto found = Keys.find(Dotted(key));
  if (found == Keys.end()) return {};
  int64_t i = found->second;
  int64_t code = Types.at(Index(i)) & kKindMask;
  int64_t v = Ints.at(Index(i));
  Value value;
  switch (code) {
    case kNone: break;
    case kBool: value = v != 0; break;
    case kInt: value = v; break;
    case kFloat: value = Floats.at(Index(v)); break;
    case kComplex: value = Complexes.at(Index(v)); break;
    case kBytes: value = ByteString{Bytes.at(Index(v))}; break;
    case kStr: value = Bytes.at(Index(v)); break;
    default: return {};
  }
  return {Set(value), {i, code, v}};
}

// Replaces the value of an existing entry and never creates one. A float, complex, bytes or text
// value is appended to its store, and the earlier one stays there unreferenced, so positions held
// by other entries remain valid.
qio::Error toolbox::Fix(std::string_view key, const Value& value) {
  auto found = Keys.find(Dotted(key));
  if (found == Keys.end()) return qio::Error("KeyError : " + std::string(key));
  size_t i = Index(found->second);
  auto stored = [](auto& store, const auto& v) {
    store.push_back(v);
    return static_cast<int64_t>(store.size() - 1);
  };
  // What goes into Ints: the value itself for bools and ints, otherwise its position in the store.
  // With two floats already held, a third gives 2.
  int64_t integer = std::visit(Overloaded{
                                   [&](std::monostate) -> int64_t { return 0; },
                                   [&](bool b) -> int64_t { return b ? 1 : 0; },
                                   [&](int64_t n) { return n; },
                                   [&](double f) { return stored(Floats, f); },
                                   [&](Complex c) { return stored(Complexes, c); },
                                   [&](const ByteString& b) { return stored(Bytes, b.data); },
                                   [&](const std::string& s) { return stored(Bytes, s); },
                               },
                               value);
  // Using index() as the kind requires the alternatives of Value to stand in the same order as the
  // kind constants.
  uint8_t& type = Types.at(i);
  // The kind changes; the same-line flag stays.
  type = static_cast<uint8_t>((type & ~kKindMask) | value.index());
  Ints.at(i) = integer;
  return {};
}

qio::Error toolbox::Put(std::string_view key, const Value& value, bool same_line) {
  std::string dotted = Dotted(key);
  // The key's rules are the reader's: it must read back as this one key.
  toolbox probe;
  // A key such as "a = 1\nb" would read as more than one entry, so it is refused.
  bool readable = probe.Read(std::string(key) + " = 0\n").ok() && probe.Keys.size() == 1 &&
                  probe.Keys.begin()->first == dotted;
  if (!readable) return qio::Error("invalid key : " + std::string(key));
  if (Keys.contains(dotted)) return qio::Error("KeyError : " + std::string(key) + " exists");
  // The new index is the size of Types before the push, so Types and Ints must grow together, one
  // element each.
  Keys.emplace(dotted, static_cast<int64_t>(Types.size()));
  // The entry starts as None with its flag; Fix then fills in kind and payload and keeps the flag.
  Types.push_back(same_line ? kSameLine : uint8_t{kNone});
  Ints.push_back(0);
  return Fix(key, value);
}

qio::Result<std::string> toolbox::Write() const {
  // The key of each entry that a key still reaches; orphaned entries have none.
  std::vector<const std::string*> entry_keys(Types.size(), nullptr);
  size_t size = 0;
  // Inverts Keys so that entries come out in index order, not in the order of the map.
  for (const auto& [key, i] : Keys) {
    entry_keys.at(Index(i)) = &key;
    size += key.size() + 8;
  }
  // Room for about all of the text at once: growing a large text step by
  // step costs more than writing it.
  for (const std::string& b : Bytes) size += b.size() + b.size() / 8 + 2;
  size += Floats.size() * 16 + Complexes.size() * 32 + Types.size() * 8;
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < entry_keys.size(); ++i) {
    if (entry_keys[i] == nullptr) continue;
    int code = Types[i] & kKindMask;
    int64_t v = Ints.at(i);
    out += *entry_keys[i];
    out += " = ";
    switch (code) {
      case kNone: out += "None"; break;
      case kBool: AppendBool(out, v != 0); break;
      case kInt: AppendInt(out, v); break;
      case kFloat: AppendFloat(out, Floats.at(Index(v))); break;
      case kComplex: AppendComplex(out, Complexes.at(Index(v))); break;
      case kBytes: AppendBytes(out, Bytes.at(Index(v))); break;
      case kStr: AppendText(out, Bytes.at(Index(v))); break;
      // One unknown kind fails the whole write, and the text built so far is dropped.
      default: return qio::Error(qio::Format("invalid type : %d", code));
    }
    // The flag joins an entry to the one after it: "a = 1; b = 2" when a carries it.
    out += Types[i] >= kSameLine ? "; " : "\n";
  }
  return out;
}

}  // namespace qdb
