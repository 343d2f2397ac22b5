// Byte strings inside property-list values: standard Base64 text with "=" padding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "plist_helpers/value.hpp"

namespace kestrin::remote_pairing {

// Carries bytes inside property-list values: standard Base64 with "=" padding.
[[nodiscard]] plist_helpers::Value serialize_bytes(std::span<const std::uint8_t> bytes);
// The bytes of a canonical standard Base64 string value; absent for any other value or text
// (missing or extra padding, white space, non-zero trailing bits).
[[nodiscard]] std::optional<std::vector<std::uint8_t>> deserialize_bytes(
    plist_helpers::Value value);

}  // namespace kestrin::remote_pairing
