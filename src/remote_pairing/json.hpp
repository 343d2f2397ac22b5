// JSON for RPPairing bodies: the property-list <-> JSON value conversions, the compact
// writer and a bounded parser whose errors carry a message, line and column.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "plist_helpers/value.hpp"
#include "src/error.hpp"

namespace kestrin::remote_pairing {

// Deepest nesting of arrays and objects that a received body may have.
inline constexpr std::size_t kJsonMaxDepth = 128;

// Sending direction. Objects come out in ascending key order; non-negative integers are
// unsigned; NaN and infinities become null; data becomes an array of byte values.
[[nodiscard]] nlohmann::json plist_to_json(const plist_helpers::Value& value);

// Receiving direction. null becomes an empty string; integers that fit 64 bits stay integers;
// every other number is a real; objects become dictionaries in ascending key order.
[[nodiscard]] plist_helpers::Value json_to_plist(const nlohmann::json& json);

// Compact JSON text: no white space; only '"', '\\' and control characters escaped. Fails
// when a string or key is not valid UTF-8, since the peer could not read it back.
[[nodiscard]] std::expected<std::string, JsonError> write_json(const nlohmann::json& json);

// Parses exactly one JSON text, white space around it allowed. Nesting deeper than
// kJsonMaxDepth, trailing bytes, and strings that are not UTF-8 are errors. Duplicate keys:
// the last one wins.
[[nodiscard]] std::expected<nlohmann::json, JsonError> parse_json(std::string_view text);

}  // namespace kestrin::remote_pairing
