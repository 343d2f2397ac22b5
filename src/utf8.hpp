// UTF-8 checks for text that crosses the wire: strict validation and lossy decoding.
#pragma once

#include <string>
#include <string_view>

namespace kestrin {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or code points
// beyond U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// The bytes with each maximal invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

}  // namespace kestrin
