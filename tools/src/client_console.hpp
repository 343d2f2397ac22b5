// What brevick reads from its user: the address text of its command line and the PIN line typed
// on the console, with the error texts its fatal stops show.
#pragma once

#include <asio/ip/address.hpp>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "src/io_error.hpp"

namespace kestrin::client_console {

// A text that is neither an IPv4 nor an IPv6 address literal.
struct AddrParseError {
  friend bool operator==(const AddrParseError&, const AddrParseError&) = default;
};

// AddrParseError(Ip)
[[nodiscard]] std::string debug_text(const AddrParseError& error);

// Dotted-decimal IPv4 or textual IPv6, nothing else: no name is ever resolved, no brackets,
// no zone.
[[nodiscard]] std::expected<asio::ip::address, AddrParseError> parse_ip(std::string_view text);

// Drops every trailing character that Unicode counts as white space; the text must be UTF-8.
[[nodiscard]] std::string trim_end_whitespace(std::string_view text);

// The most that read_line takes from its descriptor: a PIN is six digits.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// Reads one line from the file descriptor: every byte up to and including the first line
// feed, up to the end of input, or the first kMaxLineBytes bytes, whichever comes first; no
// byte after those is read. A descriptor that is not open reads as end of input. Bytes that
// are not UTF-8 (a sequence cut by the bound included) are refused as InvalidData "stream did
// not contain valid UTF-8".
[[nodiscard]] std::expected<std::string, IoError> read_line(int fd);

// The PIN as typed: one line with its trailing white space (line feed included) removed.
[[nodiscard]] std::expected<std::string, IoError> read_pin(int fd);

}  // namespace kestrin::client_console
