// Whole writes to a descriptor.
#include "src/write_all.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace kestrin {

std::expected<void, IoError> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_os(errno));
    }
    if (n == 0) {
      return std::unexpected(
          IoError::simple_message(IoErrorKind::WriteZero, "failed to write whole buffer"));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace kestrin
