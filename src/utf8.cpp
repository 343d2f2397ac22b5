// Well-formed UTF-8 by the Unicode table of valid byte sequences.
#include "src/utf8.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include "src/unicode_escape_table.hpp"

namespace kestrin {
namespace {

// Covers the C0 controls, DEL and the C1 controls, matching the ranges escape_controls documents.
bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

static_assert(std::ranges::is_sorted(kInvisibleRunStarts) && kInvisibleRunStarts.front() == 0);
bool is_invisible(char32_t c) {
  const auto after = std::upper_bound(kInvisibleRunStarts.begin(), kInvisibleRunStarts.end(), c);
  // upper_bound's index is the number of run starts at or below c. Starts at even indices open
  // invisible runs, so an odd count means invisible. For example, c at or past the third start but
  // before the fourth gives a count of 3, so c is escaped.
  return (after - kInvisibleRunStarts.begin()) % 2 == 1;
}

template <typename Escaped>
std::string escape_where(std::string_view text, Escaped escaped) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Sequence sequence = next_utf8_sequence(text, at);
    at += sequence.length;
    // Each maximal invalid prefix becomes one U+FFFD. Its length is at least 1, so the loop always
    // advances, and the predicate then judges U+FFFD like any other character.
    const char32_t c = sequence.valid ? sequence.code_point : char32_t{0xfffd};
    if (escaped(c)) {
      append_unicode_escape(out, c);
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

}  // namespace

Utf8Sequence next_utf8_sequence(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  // Requires at < bytes.size(), because the lead byte is read without a check.
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) return {true, false, 1, lead};

  std::size_t needed = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  char32_t c = 0;
  // Leads C0 and C1 could only form overlong forms, so they fall to the else branch together with
  // stray continuations (80 to BF) and F5 to FF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1, c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2, c = lead & 0x0F;
    // After E0, the second byte must be at least A0, which excludes overlong forms. After ED, it
    // must be at most 9F, which excludes the surrogates D800 to DFFF.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3, c = lead & 0x07;
    // After F0, the second byte must be at least 90, which excludes forms below U+10000. After F4,
    // it must be at most 8F, which caps the code point at U+10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {false, false, 1, 0};
  }

  for (std::size_t k = 1; k <= needed; ++k) {
    // Running out returns a truncated result of length k. For example, E2 82 at the end of the
    // input returns length 2.
    if (at + k >= bytes.size()) return {false, true, k, 0};
    const std::uint8_t b = byte(at + k);
    const std::uint8_t lo = k == 1 ? low : 0x80;
    const std::uint8_t hi = k == 1 ? high : 0xBF;
    // The offending byte is not counted, so it is read again as a new lead. For example, E2 41
    // returns length 1, and 0x41 then decodes as ASCII.
    if (b < lo || b > hi) return {false, false, k, 0};
    c = (c << 6) | (b & 0x3F);
  }
  return {true, false, needed + 1, c};
}

std::optional<Utf8Failure> find_utf8_failure(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const Utf8Sequence s = next_utf8_sequence(bytes, at);
    if (!s.valid) {
      // A truncated sequence leaves error_len absent, so callers can tell that more input might
      // complete it.
      return Utf8Failure{at, s.truncated ? std::nullopt : std::optional<std::size_t>(s.length)};
    }
    at += s.length;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const Utf8Sequence s = next_utf8_sequence(bytes, at);
    if (s.valid) {
      out.append(bytes.substr(at, s.length));
    } else {
      // These bytes are the UTF-8 encoding of U+FFFD, written once per maximal invalid sequence.
      out += "\xEF\xBF\xBD";
    }
    at += s.length;
  }
  return out;
}

// Assumes a valid scalar value; escape_where passes only decoded code points or U+FFFD.
void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

void append_unicode_escape(std::string& out, char32_t code_point) {
  std::array<char, 8> hex{};
  const auto result = std::to_chars(hex.data(), hex.data() + hex.size(),
                                    static_cast<std::uint32_t>(code_point), 16);
  out += "\\u{";
  out.append(hex.data(), result.ptr);
  out += '}';
}

std::string escape_controls(std::string_view text) { return escape_where(text, is_control); }

std::string escape_invisible(std::string_view text) { return escape_where(text, is_invisible); }

}  // namespace kestrin
