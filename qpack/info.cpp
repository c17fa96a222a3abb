#include "qpack/info.h"

#include <string>
#include <string_view>

#include "catalogue/catalogue.h"
#include "qio/qio.h"
#include "qpkg/format.h"

namespace qpack {
namespace {

// A field that the info document must give, and what a right value of it
// looks like. num is left out: publishing counts the segments.
struct InfoField {
  catalogue::Field field;
  const char* shape;
};

constexpr InfoField kInfoFields[] = {
    {catalogue::kName, "a str such as \"hello\""},
    {catalogue::kVersion, "a float such as 1.0"},
    {catalogue::kRelease, "a str such as \"2024-06-01\""},
    {catalogue::kText, "a str such as \"a small example package\""},
};

}  // namespace

std::string KindInWords(std::string_view kind) {
  if (kind == "int") return "an int";
  if (kind == "None") return "None";
  if (kind == "bytes") return "bytes";
  return "a " + std::string(kind);
}

qio::Error CheckInfoText(std::string_view text) {
  return qio::IsUtf8(text) ? qio::Error() : qio::Error("not valid UTF-8 text");
}

qio::Result<Entry> InfoEntry(const qdb::toolbox& info) {
  for (const InfoField& field : kInfoFields) {
    const catalogue::FieldForm& form = catalogue::kFields[field.field];
    std::string found = info.Get(form.name).first.Dtype;
    if (found == form.kind) continue;
    std::string what = std::string(form.name) + " must be " + field.shape;
    return qio::Error(found.empty() ? what + "; there is none"
                                    : what + ", not " + KindInWords(found));
  }
  // The info document holds the entry's keys without a number.
  Entry entry = catalogue::ReadEntry(info, "");
  entry.num = 0;
  if (entry.name.empty()) return qio::Error("name must not be empty");
  // The rule dev unpack and dev download hold names to: a package they would
  // refuse is never built or published.
  qio::Error refused = qpkg::CheckName(entry.name);
  if (!refused.ok()) return qio::Error("name " + refused.message());
  return entry;
}

}  // namespace qpack
