// Debug texts: quoting with escapes, byte lists and the shortest float form.
#include "src/debug.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "src/unicode_escape_table.hpp"
#include "src/utf8.hpp"

namespace kestrin {
namespace {

// Controls, separators other than the plain space, format characters, private use, unassigned
// code points and everything that extends a grapheme (it would fuse with the quote or backslash
// before it) show as \u{..}; the run table is generated from the Unicode data.
static_assert(std::ranges::is_sorted(kEscapedRunStarts) && kEscapedRunStarts.front() == 0);
bool needs_unicode_escape(char32_t c) {
  const auto after = std::upper_bound(kEscapedRunStarts.begin(), kEscapedRunStarts.end(), c);
  return (after - kEscapedRunStarts.begin()) % 2 == 1;
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    // A malformed sequence shows as U+FFFD, so the debug text stays valid UTF-8.
    const Utf8Sequence sequence = next_utf8_sequence(text, 0);
    const char32_t c = sequence.valid ? sequence.code_point : char32_t{0xfffd};
    text.remove_prefix(sequence.length);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (needs_unicode_escape(c)) {
      append_unicode_escape(out, c);
    } else {
      append_utf8(out, c);
    }
  }
  out += '"';
  return out;
}

std::string debug_bytes(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(bytes[i]);
  }
  out += ']';
  return out;
}

// The shortest text that reads back as `value`: plain decimal with at least one fraction digit,
// switching to an exponent below 1e-4 and from 1e16 on (1.0, 0.1, 1e16, 1.5e-5, inf, NaN).
std::string debug_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out = std::signbit(value) ? "-" : "";
  const double magnitude = std::fabs(value);
  if (magnitude == 0.0) return out + "0.0";

  // Shortest scientific form, such as "1.2345e+02", split into its digits and exponent.
  std::array<char, 64> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), magnitude,
                                    std::chars_format::scientific);
  const std::string_view scientific(buffer.data(), result.ptr);
  const std::size_t e = scientific.find('e');
  std::string digits;
  for (const char c : scientific.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exponent_text = scientific.substr(e + 1);
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  if (magnitude < 1e-4 || magnitude >= 1e16) {
    out += digits.front();
    if (digits.size() > 1) out += "." + digits.substr(1);
    return out + "e" + std::to_string(exponent);
  }
  if (exponent < 0) {
    return out + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= integer_digits) {
    return out + digits + std::string(integer_digits - digits.size(), '0') + ".0";
  }
  return out + digits.substr(0, integer_digits) + "." + digits.substr(integer_digits);
}

}  // namespace kestrin
