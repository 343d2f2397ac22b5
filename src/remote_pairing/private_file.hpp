// Writing a file that holds a secret so that no one else may read it and no failure leaves it
// half written.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "src/error.hpp"

namespace kestrin::remote_pairing {

enum class TemporaryKind : std::uint8_t {
  kUnnamed,  // an O_TMPFILE file, falling back to a named one where the file system has none
  kNamed,    // always a named one: how file systems without unnamed files are written
};

// Writes `bytes` as the file at `path`:
// - "/dev/stdout", "/dev/stderr", "/dev/fd/1", "/dev/fd/2", "/proc/self/fd/1" and
//   "/proc/self/fd/2", these texts only, put the bytes through descriptor 1 or 2 itself, at its
//   position, after stdio's buffered output: nothing is opened, truncated or renamed, and a
//   closed descriptor is an error;
// - any other name is opened once as a plain create opens it (no truncation): the kernel follows
//   the links, creates a dangling link's target and applies the system's protections for shared
//   directories. Then, by what the descriptor is:
//   - a FIFO or socket of the effective user's own, a terminal of that user's or root's, or
//     another device is written through as it is: no mode change, no rename; a FIFO without a
//     reader is an error at once; another user's FIFO, socket or terminal gets nothing
//     (permission denied);
//   - a regular file is replaced in the directory where the kernel found it by a temporary of
//     mode 0600, written, flushed and renamed over it once the path as given and the name there
//     are checked to still lead to the opened file, and afterwards checked to lead to the new
//     one. The old file stays whole where no temporary can be made, and a failure leaves nothing
//     new behind.
[[nodiscard]] Result<void> write_private_file(
    const std::string& path, std::span<const std::uint8_t> bytes,
    TemporaryKind temporary_kind = TemporaryKind::kUnnamed);

}  // namespace kestrin::remote_pairing
