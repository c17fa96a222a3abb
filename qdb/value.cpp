// Native values: the Data record made from one, and its qdb text.
#include <string>
#include <string_view>
#include <variant>

#include "qdb/internal.h"
#include "qio/qio.h"

namespace qdb {

// Fills only Dtype and the one field that belongs to the held kind; the other fields keep what
// Data's own initialization gave them. Dtype therefore says which field to read.
Data Set(const Value& v) {
  Data d;
  std::visit(Overloaded{
                 [&](std::monostate) { d.Dtype = "None"; },
                 [&](bool b) { d.Dtype = "bool", d.Dbool = b; },
                 [&](int64_t i) { d.Dtype = "int", d.Dint = i; },
                 [&](double f) { d.Dtype = "float", d.Dfloat = f; },
                 [&](Complex c) { d.Dtype = "complex", d.Dcomplex = c; },
                 [&](const ByteString& b) { d.Dtype = "bytes", d.Dbytes = b.data; },
                 [&](const std::string& s) { d.Dtype = "str", d.Dstr = s; },
             },
             v);
  return d;
}

// The spelling is fixed by Classify, which compares the whole value with these two words.
void AppendBool(std::string& out, bool v) { out += v ? "True" : "False"; }

// The single quote in front is what makes Classify take the value for bytes and decode the inside
// with Bread.
void AppendBytes(std::string& out, std::string_view bytes) {
  out += '\'';
  out += qio::Bprint(bytes);
  out += '\'';
}

// Undone by ReadQuoted. A raw line feed would end the line there, a raw quote the value, and a raw
// "#" would start an escape.
void AppendText(std::string& out, std::string_view text) {
  out += '"';
  size_t run = 0;  // start of the characters not yet written
  for (size_t i = 0; i < text.size(); ++i) {
    const char* escape = nullptr;
    switch (text[i]) {
      case '#': escape = "##"; break;
      case ' ': escape = "#s"; break;
      case '\n': escape = "#n"; break;
      case '"': escape = "#\""; break;
      default: continue;
    }
    // For "a b" this writes "a" at i = 1, then "#s", and the last append adds "b". Two escapes in
    // a row make an empty run.
    out.append(text, run, i - run);
    out.append(escape, 2);
    run = i + 1;
  }
  out.append(text, run);
  out += '"';
}

// A Value holds only the six kinds qdb knows, so no value is ever refused.
qio::Result<std::string> conv(const Value& v) {
  std::string out;
  std::visit(Overloaded{
                 [&](std::monostate) { out = "None"; },
                 [&](bool b) { AppendBool(out, b); },
                 [&](int64_t i) { AppendInt(out, i); },
                 [&](double f) { AppendFloat(out, f); },
                 [&](Complex c) { AppendComplex(out, c); },
                 [&](const ByteString& b) { AppendBytes(out, b.data); },
                 [&](const std::string& s) { AppendText(out, s); },
             },
             v);
  return out;
}

}  // namespace qdb
