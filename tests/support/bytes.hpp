// Text as the bytes that the protocol code takes: in place, or copied into a buffer of its own.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kestrin::testing {

// The bytes of `text` where they lie: valid only as long as the text is.
inline std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The bytes of `text`, copied.
inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  const auto bytes = text_bytes(text);
  return {bytes.begin(), bytes.end()};
}

}  // namespace kestrin::testing
