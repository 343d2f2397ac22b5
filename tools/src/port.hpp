// The port text of both programs' command lines, and the error text their fatal stops show.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kestrin::console {

// Why a port text is not a number from 0 to 65535.
struct ParseIntError {
  enum class Kind : std::uint8_t { Empty, InvalidDigit, PosOverflow };
  Kind kind;
  friend bool operator==(const ParseIntError&, const ParseIntError&) = default;
};

// ParseIntError { kind: InvalidDigit }
[[nodiscard]] std::string debug_text(const ParseIntError& error);

// An optional "+", then one or more decimal digits (leading zeros allowed), 0 to 65535. The
// digits are taken left to right and the first fault found is the one reported.
[[nodiscard]] std::expected<std::uint16_t, ParseIntError> parse_port(std::string_view text);

}  // namespace kestrin::console
