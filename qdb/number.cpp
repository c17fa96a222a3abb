// Number text for qdb values. Everything goes through std::from_chars and
// std::to_chars, so no locale can change a digit, a point or a sign.
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "qdb/internal.h"

namespace qdb {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsSign(char c) { return c == '+' || c == '-'; }

// Length of the decimal number at the start of `t` (sign, digits, optional "."
// and fraction, optional exponent), or 0 when there is none. An "e" that no
// digits follow is not part of the number.
size_t ScanDecimal(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && IsSign(t[i])) ++i;
  size_t digits = 0;
  for (; i < t.size() && IsDigit(t[i]); ++i) ++digits;
  if (i < t.size() && t[i] == '.') {
    for (++i; i < t.size() && IsDigit(t[i]); ++i) ++digits;
  }
  if (digits == 0) return 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    size_t j = i + 1;
    if (j < t.size() && IsSign(t[j])) ++j;
    size_t k = j;
    while (k < t.size() && IsDigit(t[k])) ++k;
    if (k > j) i = k;
  }
  return i;
}

// Whether an unsigned decimal number too far out for a double lies above the
// range rather than below it. Only its order of magnitude matters here: the
// power of ten of its first significant digit plus its exponent.
bool AboveRange(std::string_view body) {
  int64_t magnitude = 0;
  size_t i = 0;
  while (i < body.size() && body[i] == '0') ++i;
  size_t first = i;
  while (i < body.size() && IsDigit(body[i])) ++i;
  if (i > first) {
    magnitude = static_cast<int64_t>(i - first) - 1;
  } else if (i < body.size() && body[i] == '.') {
    size_t zeros = 0;
    for (++i; i < body.size() && body[i] == '0'; ++i) ++zeros;
    magnitude = -static_cast<int64_t>(zeros) - 1;
  }
  size_t e = body.find_first_of("eE");
  if (e != std::string_view::npos) {
    // Past a million either way the answer is settled, so stop counting there.
    constexpr int64_t kEnough = 1000000;
    int64_t exponent = 0;
    size_t j = e + 1;
    bool negative = j < body.size() && body[j] == '-';
    if (j < body.size() && IsSign(body[j])) ++j;
    for (; j < body.size() && exponent < kEnough; ++j) exponent = exponent * 10 + (body[j] - '0');
    magnitude += negative ? -exponent : exponent;
  }
  return magnitude > 0;
}

// The value of a text that ScanDecimal took whole.
double DecimalValue(std::string_view t) {
  bool negative = t[0] == '-';
  std::string_view body = IsSign(t[0]) ? t.substr(1) : t;
  double v = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec == std::errc::result_out_of_range) v = AboveRange(body) ? kInf : 0.0;
  return negative ? -v : v;
}

// Length and value of the complex part at the start of `t`: a decimal number,
// or Inf or NaN with an optional sign; 0 when there is none.
size_t ScanPart(std::string_view t, double& v) {
  size_t sign = !t.empty() && IsSign(t[0]) ? 1 : 0;
  std::string_view rest = t.substr(sign);
  if (rest.starts_with("Inf")) {
    v = t[0] == '-' ? -kInf : kInf;
    return sign + 3;
  }
  if (rest.starts_with("NaN")) {
    v = std::numeric_limits<double>::quiet_NaN();
    return sign + 3;
  }
  size_t n = ScanDecimal(t);
  if (n > 0) v = DecimalValue(t.substr(0, n));
  return n;
}

// "NaN", "+Inf" or "-Inf".
void AppendNonFinite(std::string& out, double v) {
  out += std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf";
}

// The shortest form of `v` that reads back: plain for decimal exponents -4 to
// 5, else the exponent form with a signed exponent of at least two digits
// ("1e+06", "1.5e-07").
void AppendShortest(std::string& out, double v) {
  if (!std::isfinite(v)) return AppendNonFinite(out, v);
  char buf[32];
  char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  size_t e = sci.find('e');
  int exponent = 0;
  std::from_chars(sci.data() + e + 2, end, exponent);
  if (sci[e + 1] == '-') exponent = -exponent;
  if (exponent < -4 || exponent > 5) {
    out += sci;
    return;
  }
  // Plain notation from the significant digits.
  if (sci[0] == '-') out += '-';
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (IsDigit(c)) digits += c;
  }
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
    return;
  }
  size_t whole = static_cast<size_t>(exponent) + 1;
  if (digits.size() <= whole) {
    out += digits;
    out.append(whole - digits.size(), '0');
  } else {
    out.append(digits, 0, whole);
    out += '.';
    out.append(digits, whole);
  }
}

}  // namespace

int64_t ParseInt(std::string_view text) {
  bool negative = !text.empty() && text[0] == '-';
  std::string_view digits = !text.empty() && IsSign(text[0]) ? text.substr(1) : text;
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (!IsDigit(c)) return 0;
  }
  // from_chars reads the "-" itself but refuses a "+".
  std::string_view number = negative ? text : digits;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return v;
}

double ParseFloat(std::string_view text) {
  size_t n = ScanDecimal(text);
  if (n == 0 || n != text.size()) return 0;
  return DecimalValue(text);
}

Complex ParseComplex(std::string_view text) {
  double re = 0;
  double im = 0;
  size_t n = ScanPart(text, re);
  if (n == 0) return 0;
  std::string_view rest = text.substr(n);
  if (rest.empty()) return {re, 0};
  if (rest == "i") return {0, re};
  if (!IsSign(rest[0])) return 0;
  size_t m = ScanPart(rest, im);
  if (m == 0 || rest.substr(m) != "i") return 0;
  return {re, im};
}

void AppendFloat(std::string& out, double v) {
  if (!std::isfinite(v)) return AppendNonFinite(out, v);
  // The largest double has 309 integer digits.
  char buf[400];
  char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6).ptr;
  while (end[-1] == '0') --end;
  if (end[-1] == '.') *end++ = '0';
  out.append(buf, end);
}

void AppendComplex(std::string& out, Complex v) {
  AppendShortest(out, v.real());
  size_t imag = out.size();
  AppendShortest(out, v.imag());
  if (!IsSign(out[imag])) out.insert(imag, 1, '+');
  out += 'i';
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

}  // namespace qdb
