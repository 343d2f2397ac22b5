// Bytes and secrets written as hexadecimal text in test tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/remote_pairing/secret.hpp"

namespace kestrin::test {

// Two digits a byte, either case, with spaces anywhere for the reader's sake; a trailing odd
// digit is ignored.
inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits.push_back(c);
  }
  std::vector<std::uint8_t> out;
  auto nibble = [](char c) {
    return static_cast<std::uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  };
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nibble(digits[i]) << 4 | nibble(digits[i + 1])));
  }
  return out;
}

// A secret of N bytes from exactly 2N digits.
template <std::size_t N>
remote_pairing::SecretArray<N> secret_from_hex(std::string_view hex) {
  const std::vector<std::uint8_t> bytes = from_hex(hex);
  return remote_pairing::SecretArray<N>(std::span<const std::uint8_t, N>(bytes.data(), N));
}

}  // namespace kestrin::test
