// Whole writes to a descriptor.
#include "src/write_all.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "src/bytes.hpp"

namespace kestrin {

std::expected<void, IoError> write_all(int fd, std::string_view text) {
  // Built once on the first call and shared by every later call.
  static const IoError kTookNothing =
      IoError::simple_message(IoErrorKind::WriteZero, "failed to write whole buffer");
  return write_all(fd, bytes_of(text), kTookNothing);
}

std::expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> bytes,
                                       const IoError& took_nothing) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // An interrupted write took no bytes, so the same span is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_os(errno));
    }
    // A write that takes no bytes would otherwise repeat forever.
    if (n == 0) return std::unexpected(took_nothing);
    // After a short write only the rest is retried. For example, if 60 of 100 bytes are written,
    // the next call gets 40.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace kestrin
