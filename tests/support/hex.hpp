// Bytes and secrets written as hexadecimal text in test tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "src/secret.hpp"

namespace kestrin::test {

// Two digits a byte, either case, with spaces anywhere for the reader's sake. Anything else in
// the text, or an odd digit at its end, is a typo in a table of vectors: it throws
// std::invalid_argument naming the text, which fails the test, instead of becoming other bytes.
inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  const auto refuse = [hex](std::string_view why) {
    throw std::invalid_argument(std::string(why) + " in the hex text \"" + std::string(hex) + "\"");
  };
  const auto nibble = [&refuse](char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    refuse(std::string("'") + c + "' is not a hex digit");
    return std::uint8_t{0};
  };
  std::vector<std::uint8_t> out;
  std::optional<std::uint8_t> high;
  for (char c : hex) {
    if (c == ' ') continue;
    const std::uint8_t digit = nibble(c);
    if (high) {
      out.push_back(static_cast<std::uint8_t>(*high << 4 | digit));
      high.reset();
    } else {
      high = digit;
    }
  }
  if (high) refuse("an odd number of digits");
  return out;
}

// A secret of N bytes from exactly 2N digits; any other number throws as from_hex does.
template <std::size_t N>
SecretArray<N> secret_from_hex(std::string_view hex) {
  const std::vector<std::uint8_t> bytes = from_hex(hex);
  if (bytes.size() != N) {
    throw std::invalid_argument("a secret of " + std::to_string(N) + " bytes, but the hex text \"" +
                                std::string(hex) + "\" holds " + std::to_string(bytes.size()));
  }
  return SecretArray<N>(std::span<const std::uint8_t, N>(bytes.data(), N));
}

}  // namespace kestrin::test
