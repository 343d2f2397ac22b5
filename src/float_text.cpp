// Both float layouts start from the shortest digits that read back to the same double.
#include "src/float_text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace kestrin {
namespace {

// value = 0.DIGITS x 10^point, DIGITS without leading or trailing zeros.
struct ShortestDecimal {
  // Set for negative values; the sign stays out of digits so both layouts can put "-" in front of
  // any form.
  bool negative = false;
  // Significant digits as to_chars gives them, without the decimal point, never empty: trailing
  // zeros are stripped but one digit always stays.
  std::string digits;
  // Where the decimal point sits relative to digits: 12.34 is digits "1234" with point 2, 0.001 is
  // "1" with point -2.
  int point = 0;
};

// Without a precision argument, to_chars writes the shortest digits that read back to the same
// double, as "d.ddde+XX". For 12.34 that is "1.234e+01", which gives digits "1234", exponent 1 and
// point 2.
ShortestDecimal shortest_decimal(double value) {
  std::array<char, 64> buffer{};
  const auto [end, ec] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
  (void)ec;  // 64 bytes hold any double in scientific form
  const std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));

  ShortestDecimal result;
  std::size_t i = 0;
  if (text[i] == '-') {
    result.negative = true;
    ++i;
  }
  // Callers pass finite values, whose scientific text always contains 'e'; the loop copies the
  // mantissa digits and skips the '.'.
  const std::size_t e = text.find('e');
  for (; i < e; ++i) {
    if (text[i] != '.') result.digits.push_back(text[i]);
  }
  int exponent = 0;
  std::string_view exponent_text = text.substr(e + 1);
  // from_chars does not accept a leading '+' on integers, so it is removed first; "-07" parses as
  // is.
  if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  while (result.digits.size() > 1 && result.digits.back() == '0') result.digits.pop_back();
  // The mantissa has one digit before its point, so 0.DIGITS needs one power of ten more than the
  // written exponent.
  result.point = exponent + 1;
  return result;
}

// Positional form with at least one fractional digit: 1234 x 10^-2 -> "12.34", "100.0", "0.001".
std::string positional(const ShortestDecimal& d) {
  std::string out = d.negative ? "-" : "";
  const int length = static_cast<int>(d.digits.size());
  // For 0.001 (digits "1", point -2) this writes "0.", then two zeros, then "1".
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= length) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.point - length), '0');
    out += ".0";
  } else {
    out += d.digits.substr(0, static_cast<std::size_t>(d.point));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(d.point));
  }
  return out;
}

// Exponent form: "1e16", "1.5e-7".
std::string scientific(const ShortestDecimal& d) {
  std::string out = d.negative ? "-" : "";
  out += d.digits.front();
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += 'e';
  // Undoes the +1 from shortest_decimal: 1.5e-7 is digits "15" with point -6, which is written as
  // "e-7".
  out += std::to_string(d.point - 1);
  return out;
}

}  // namespace

std::string json_float_text(double value) {
  // Zero is handled here, keeping its sign, and never reaches shortest_decimal.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  const ShortestDecimal d = shortest_decimal(value);
  // Point -4 is the 1e-5 decade and point 16 the one just below 1e16; 1e16 itself has point 17 and
  // takes the exponent form.
  return (d.point > -5 && d.point <= 16) ? positional(d) : scientific(d);
}

std::string debug_float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  const double magnitude = std::fabs(value);
  const ShortestDecimal d = shortest_decimal(value);
  // Magnitudes set the bounds here, not point: 1e-5 has point -4, so it is positional in JSON but
  // "1e-5" in debug text.
  return (magnitude < 1e-4 || magnitude >= 1e16) ? scientific(d) : positional(d);
}

}  // namespace kestrin
