// Well-formed UTF-8 by the Unicode table of valid byte sequences.
#include "src/utf8.hpp"

#include <cstdint>

namespace kestrin {
namespace {

struct Sequence {
  bool valid;
  std::size_t length;  // of the valid sequence, or of the maximal invalid prefix (at least 1)
};

// Classifies the sequence that starts at `at`; an invalid one covers the bytes that could
// still have begun a valid sequence, so each is replaced by one U+FFFD.
Sequence next_sequence(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) return {true, 1};

  std::size_t needed = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {false, 1};
  }

  for (std::size_t k = 1; k <= needed; ++k) {
    if (at + k >= bytes.size()) return {false, k};
    const std::uint8_t b = byte(at + k);
    const std::uint8_t lo = k == 1 ? low : 0x80;
    const std::uint8_t hi = k == 1 ? high : 0xBF;
    if (b < lo || b > hi) return {false, k};
  }
  return {true, needed + 1};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const Sequence s = next_sequence(bytes, at);
    if (!s.valid) return false;
    at += s.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const Sequence s = next_sequence(bytes, at);
    if (s.valid) {
      out.append(bytes.substr(at, s.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    at += s.length;
  }
  return out;
}

}  // namespace kestrin
