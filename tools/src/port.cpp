// The command-line port parser.
#include "tools/src/port.hpp"

namespace kestrin::console {
namespace {

using Kind = ParseIntError::Kind;

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Empty:
      return "Empty";
    case Kind::InvalidDigit:
      return "InvalidDigit";
    case Kind::PosOverflow:
      return "PosOverflow";
  }
  return "InvalidDigit";
}

}  // namespace

std::string debug_text(const ParseIntError& error) {
  return "ParseIntError { kind: " + std::string(kind_name(error.kind)) + " }";
}

std::expected<std::uint16_t, ParseIntError> parse_port(std::string_view text) {
  if (text.empty()) return std::unexpected(ParseIntError{Kind::Empty});
  std::string_view digits = text;
  // A minus sign is not taken off: the port has no sign, so it is refused as a digit.
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected(ParseIntError{Kind::InvalidDigit});
  }
  std::uint32_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(ParseIntError{Kind::InvalidDigit});
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 0xffff) return std::unexpected(ParseIntError{Kind::PosOverflow});
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace kestrin::console
