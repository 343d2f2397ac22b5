// Writes that are whole or fail: what the console, the fatal stop and the private-file writer
// put out through a descriptor.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "src/io_error.hpp"

namespace kestrin {

// Writes every byte of `text`, retrying after interruptions and short writes.
[[nodiscard]] std::expected<void, IoError> write_all(int fd, std::string_view text);

// The same loop, where a write that takes nothing ends it with `took_nothing`: the private-file
// writer's users have always seen that as Kind(WriteZero), the console's as a message.
[[nodiscard]] std::expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> bytes,
                                                     const IoError& took_nothing);

}  // namespace kestrin
