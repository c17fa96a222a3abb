#include "qpack/info.h"

#include <string>
#include <string_view>

namespace qpack {
namespace {

struct Field {
  const char* key;
  std::string_view kind;  // as qdb names it
  const char* shape;      // what a right value looks like
};

constexpr Field kFields[] = {
    {"name", "str", "a str such as \"hello\""},
    {"version", "float", "a float such as 1.0"},
    {"release", "str", "a str such as \"2024-06-01\""},
    {"text", "str", "a str such as \"a small example package\""},
};

}  // namespace

std::string KindInWords(std::string_view kind) {
  if (kind == "int") return "an int";
  if (kind == "None") return "None";
  if (kind == "bytes") return "bytes";
  return "a " + std::string(kind);
}

qio::Result<Entry> InfoEntry(const qdb::toolbox& info) {
  for (const Field& field : kFields) {
    std::string found = info.Get(field.key).first.Dtype;
    if (found == field.kind) continue;
    std::string what = std::string(field.key) + " must be " + field.shape;
    return qio::Error(found.empty() ? what + "; there is none"
                                    : what + ", not " + KindInWords(found));
  }
  Entry entry;
  entry.name = info.Get("name").first.Dstr;
  entry.version = info.Get("version").first.Dfloat;
  entry.release = info.Get("release").first.Dstr;
  entry.text = info.Get("text").first.Dstr;
  if (entry.name.empty()) return qio::Error("name must not be empty");
  return entry;
}

}  // namespace qpack
