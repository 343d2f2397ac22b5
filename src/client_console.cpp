// brevick's command-line and console readers.
#include "src/client_console.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace kestrin::client_console {
namespace {

using Kind = ParseIntError::Kind;

// Each kind maps to the name that debug_text prints. The return after the switch covers a value
// outside the enumerators.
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

// Length of the well-formed UTF-8 sequence starting at `pos`, or nothing: overlong forms,
// surrogates and code points above U+10FFFF are refused.
std::optional<std::size_t> utf8_sequence_length(std::string_view s, std::size_t pos) {
  // Bytes are read as unsigned char, so comparisons against 0x80 and above work whatever the
  // signedness of char.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xbf;
  // C0 and C1 are refused because any two-byte form built on them would be overlong.
  if (lead >= 0xc2 && lead <= 0xdf) {
    len = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    len = 3;
    // After E0 the second byte must be at least A0, which refuses overlong forms. After ED it must
    // be at most 9F, which refuses the surrogates U+D800 to U+DFFF.
    if (lead == 0xe0) lo = 0xa0;
    if (lead == 0xed) hi = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    len = 4;
    // After F0 the second byte must be at least 90 (not overlong). After F4 it must be at most 8F,
    // which caps the code point at U+10FFFF.
    if (lead == 0xf0) lo = 0x90;
    if (lead == 0xf4) hi = 0x8f;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text is refused. For example, a trailing E2 82 needs
  // three bytes but only two remain.
  if (pos + len > s.size()) return std::nullopt;
  if (byte(pos + 1) < lo || byte(pos + 1) > hi) return std::nullopt;
  // The third and fourth bytes must be plain continuation bytes, 80 to BF.
  for (std::size_t i = 2; i < len; ++i) {
    if (byte(pos + i) < 0x80 || byte(pos + i) > 0xbf) return std::nullopt;
  }
  return len;
}

// Steps from one sequence to the next and fails on the first bad one. An empty text counts as
// valid.
bool is_utf8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const auto len = utf8_sequence_length(s, pos);
    if (!len) return false;
    pos += *len;
  }
  return true;
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

}  // namespace

std::string debug_text(const ParseIntError& error) {
  return "ParseIntError { kind: " + std::string(kind_name(error.kind)) + " }";
}

std::string debug_text(const AddrParseError&) { return "AddrParseError(Ip)"; }

// Empty text gives Empty, and a lone sign gives InvalidDigit. A leading "+" is dropped and leading
// zeros are accepted, so "+0080" gives 80. "65536" fails on its fifth digit with PosOverflow.
std::expected<std::uint16_t, ParseIntError> parse_port(std::string_view text) {
  if (text.empty()) return std::unexpected(ParseIntError{Kind::Empty});
  std::string_view digits = text;
  if (text.front() == '+' || text.front() == '-') {
    if (text.size() == 1) return std::unexpected(ParseIntError{Kind::InvalidDigit});
    // A minus sign stays in place and is then refused as a digit: the port has no sign.
    if (text.front() == '+') digits.remove_prefix(1);
  }
  // The value is 32-bit so that 65535 * 10 + 9 = 655359 still fits before the overflow check runs.
  std::uint32_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(ParseIntError{Kind::InvalidDigit});
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 0xffff) return std::unexpected(ParseIntError{Kind::PosOverflow});
  }
  return static_cast<std::uint16_t>(value);
}

std::expected<asio::ip::address, AddrParseError> parse_ip(std::string_view text) {
  // inet_pton wants a terminated text; an embedded NUL would cut it short, so refuse it.
  if (text.find('\0') != std::string_view::npos) return std::unexpected(AddrParseError{});
  // Copied so that c_str() supplies the terminator inet_pton reads up to.
  const std::string terminated(text);
  asio::ip::address_v4::bytes_type v4{};
  // IPv4 text is tried first and IPv6 second. inet_pton returns 1 only on a full parse.
  if (inet_pton(AF_INET, terminated.c_str(), v4.data()) == 1) {
    return asio::ip::address(asio::ip::address_v4(v4));
  }
  asio::ip::address_v6::bytes_type v6{};
  if (inet_pton(AF_INET6, terminated.c_str(), v6.data()) == 1) {
    return asio::ip::address(asio::ip::address_v6(v6));
  }
  return std::unexpected(AddrParseError{});
}

std::string trim_end_whitespace(std::string_view text) {
  std::size_t end = text.size();
  // Walks backward one character at a time and stops at the first character that is not
  // whitespace. Only whole characters are removed.
  while (end > 0) {
    // Step back over continuation bytes to the start of the last character.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    const auto lead = static_cast<unsigned char>(text[start]);
    char32_t c = 0;
    if (lead < 0x80) {
      c = lead;
    } else {
      const std::size_t len = end - start;
      // The mask keeps the lead byte's payload bits: 0x1f for two bytes, 0x0f for three, 0x07 for
      // four. For example, E3 80 80 gives 0x03, then 0xC0, then U+3000, which is trimmed. This
      // assumes valid UTF-8, which read_line has already checked.
      c = lead & (0xff >> (len + 1));
      for (std::size_t i = start + 1; i < end; ++i) {
        c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3f);
      }
    }
    if (!is_unicode_whitespace(c)) break;
    end = start;
  }
  // Text made up only of whitespace becomes empty.
  return std::string(text.substr(0, end));
}

// The line feed stays in the result. End of input before a line feed returns whatever was read,
// possibly nothing. UTF-8 is checked only once the whole line is in, so a character split across
// reads is fine.
std::expected<std::string, IoError> read_line(int fd) {
  std::string line;
  // One byte at a time, so that nothing after the line feed is taken from the input.
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n == 1) {
      line.push_back(c);
      if (c == '\n') break;
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    // EBADF ends the line like end of input, so a closed descriptor yields the text read so far
    // instead of an error.
    if (errno == EBADF) break;
    return std::unexpected(IoError::from_os(errno));
  }
  if (!is_utf8(line)) {
    return std::unexpected(
        IoError::simple_message(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  }
  return line;
}

// Trailing whitespace, including the line feed and any carriage return, is removed. Leading
// whitespace is kept.
std::expected<std::string, IoError> read_pin(int fd) {
  auto line = read_line(fd);
  if (!line) return std::unexpected(std::move(line.error()));
  return trim_end_whitespace(*line);
}

}  // namespace kestrin::client_console
