// Writes that are whole or fail: what the console and the fatal stop put out through a
// descriptor.
#pragma once

#include <expected>
#include <string_view>

#include "src/io_error.hpp"

namespace kestrin {

// Writes every byte of `text`, retrying after interruptions and short writes.
[[nodiscard]] std::expected<void, IoError> write_all(int fd, std::string_view text);

}  // namespace kestrin
