// qdb: reads arbitrary text, writes the document and reads the written text
// into a fresh document. The second read must succeed and give every key back
// with its kind, its value, its place among the entries and its same-line
// flag, apart from what the written form cannot carry: a float keeps six
// decimals, a NaN or infinite float comes back as the "int" 0, and entries
// whose key was read again later are gone.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzzutil.h"
#include "qdb/qdb.h"

namespace {

using fuzzutil::Require;

// The float that the six-decimal text of `v` reads back as.
double SixDecimals(double v) {
  char text[512];  // "%f" of the largest double has 309 integer digits
  std::snprintf(text, sizeof text, "%.6f", v);
  return std::strtod(text, nullptr);
}

bool SameDouble(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

void CheckValue(const std::string& key, const qdb::Data& was, const qdb::Data& now) {
  std::string where = " of key \"" + key + "\"";
  if (was.Dtype == "float" && !std::isfinite(was.Dfloat)) {
    Require(now.Dtype == "int" && now.Dint == 0, "a non-finite float comes back as int 0" + where);
    return;
  }
  Require(now.Dtype == was.Dtype, "kind" + where + ": " + was.Dtype + " became " + now.Dtype);
  bool same = false;
  if (was.Dtype == "None") same = true;
  if (was.Dtype == "bool") same = now.Dbool == was.Dbool;
  if (was.Dtype == "int") same = now.Dint == was.Dint;
  if (was.Dtype == "float") same = now.Dfloat == SixDecimals(was.Dfloat);
  if (was.Dtype == "complex") {
    same = SameDouble(now.Dcomplex.real(), was.Dcomplex.real()) &&
           SameDouble(now.Dcomplex.imag(), was.Dcomplex.imag());
  }
  if (was.Dtype == "bytes") same = now.Dbytes == was.Dbytes;
  if (was.Dtype == "str") same = now.Dstr == was.Dstr;
  Require(same, "value" + where);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qdb::toolbox first = qdb::Initqdb();
  // Most inputs fail somewhere; a failure keeps the entries read before it,
  // and those are what the round trip checks.
  (void)first.Read(fuzzutil::Bytes(data, size));
  qio::Result<std::string> text = first.Write();
  Require(text.ok(), "Write of a document that Read made");

  qdb::toolbox second = qdb::Initqdb();
  qio::Error err = second.Read(text.value);
  Require(err.ok(), "the written text reads back: " + err.message());
  Require(second.Keys.size() == first.Keys.size(), "as many keys after the round trip");
  Require(second.Types.size() == second.Keys.size(), "no superseded entries in written text");

  // The live entries of the first document in their order: the i-th of them
  // must be entry i of the second.
  std::vector<int64_t> live;
  for (const auto& [key, index] : first.Keys) live.push_back(index);
  std::sort(live.begin(), live.end());

  for (const auto& [key, index] : first.Keys) {
    auto found = second.Keys.find(key);
    Require(found != second.Keys.end(), "key \"" + key + "\" comes back");
    int64_t place = std::lower_bound(live.begin(), live.end(), index) - live.begin();
    Require(found->second == place, "place of key \"" + key + "\"");
    bool flag_was = first.Types[index] & qdb::kSameLine;
    bool flag_now = second.Types[found->second] & qdb::kSameLine;
    Require(flag_was == flag_now, "same-line flag of key \"" + key + "\"");
    CheckValue(key, first.Get(key).first, second.Get(key).first);
  }
  return 0;
}
