// brevick's address and PIN readers.
#include "tools/src/client_console.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>

#include "src/utf8.hpp"

namespace kestrin::client_console {
namespace {

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

}  // namespace

std::string debug_text(const AddrParseError&) { return "AddrParseError(Ip)"; }

std::expected<asio::ip::address, AddrParseError> parse_ip(std::string_view text) {
  // inet_pton wants a terminated text; an embedded NUL would cut it short, so refuse it.
  if (text.find('\0') != std::string_view::npos) return std::unexpected(AddrParseError{});
  const std::string terminated(text);
  asio::ip::address_v4::bytes_type v4{};
  if (inet_pton(AF_INET, terminated.c_str(), v4.data()) == 1) {
    return asio::ip::address(asio::ip::address_v4(v4));
  }
  asio::ip::address_v6::bytes_type v6{};
  if (inet_pton(AF_INET6, terminated.c_str(), v6.data()) == 1) {
    return asio::ip::address(asio::ip::address_v6(v6));
  }
  return std::unexpected(AddrParseError{});
}

namespace {

// How many bytes remain once trailing white space is dropped.
std::size_t length_without_trailing_whitespace(std::string_view text) {
  std::size_t keep = 0;
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Sequence sequence = next_utf8_sequence(text, at);
    at += sequence.length;
    if (!sequence.valid || !is_unicode_whitespace(sequence.code_point)) keep = at;
  }
  return keep;
}

}  // namespace

std::string trim_end_whitespace(std::string_view text) {
  return std::string(text.substr(0, length_without_trailing_whitespace(text)));
}

std::expected<std::string, IoError> read_line(int fd) {
  std::string line;
  // A byte per system call: whatever follows the line feed stays for the next reader of the
  // descriptor, and the bound keeps a stream without line feeds from taking memory or time.
  while (line.size() < kMaxLineBytes) {
    char byte = 0;
    const ssize_t n = ::read(fd, &byte, 1);
    if (n > 0) {
      line += byte;
      if (byte == '\n') break;
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EBADF) break;
    return std::unexpected(IoError::from_os(errno));
  }
  if (!is_valid_utf8(line)) {
    return std::unexpected(
        IoError::simple_message(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  }
  return line;
}

std::expected<std::string, IoError> read_pin(int fd) {
  auto line = read_line(fd);
  if (!line) return std::unexpected(std::move(line.error()));
  // Cut in place: a long line is not copied a second time.
  line->resize(length_without_trailing_whitespace(*line));
  return std::move(*line);
}

}  // namespace kestrin::client_console
