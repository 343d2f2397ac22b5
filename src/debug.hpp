// Debug texts: the quoted, byte-list and float forms that every error and value text is built of.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kestrin {

// The debug text of a text payload: quoted, with \" \\ \t \r \n \0 and \u{..} escapes.
[[nodiscard]] std::string debug_quote(std::string_view text);
// The debug text of a byte vector: [1, 2, 3].
[[nodiscard]] std::string debug_bytes(std::span<const std::uint8_t> bytes);
// The debug text of a 64-bit float: shortest round-trip form, 1.0, 0.1, 1e16, 1e-5, inf, NaN.
[[nodiscard]] std::string debug_float(double value);

}  // namespace kestrin
