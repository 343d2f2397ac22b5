// Plain byte views and copies that every encoder in the library shares.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kestrin {

// A text's code units as the bytes that go on the wire; the view borrows the text's storage.
[[nodiscard]] inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// An owned copy, for values that outlive the view they came from (TLV items, data entries).
[[nodiscard]] inline std::vector<std::uint8_t> to_vector(std::span<const std::uint8_t> bytes) {
  return {bytes.begin(), bytes.end()};
}

}  // namespace kestrin
