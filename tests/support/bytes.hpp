// Text as the bytes that the protocol code takes, in the two forms tests want: in place, or
// copied into a buffer of its own. Both come from the library's one text-to-bytes view.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "src/bytes.hpp"

namespace kestrin::testing {

// The bytes of `text` where they lie: valid only as long as the text is.
inline std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return kestrin::bytes_of(text);
}

// The bytes of `text`, copied.
inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return to_vector(kestrin::bytes_of(text));
}

}  // namespace kestrin::testing
