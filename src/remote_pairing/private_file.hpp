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

// Writes `bytes` as the file at `path`, opened once as a plain create opens it (no truncation):
// the kernel follows the links, creates a dangling link's target and applies the system's
// protections for shared directories. Then, by what the descriptor is:
// - the caller's standard output or error (open before this call) takes the bytes through its
//   own descriptor at its own position, after stdio's buffered output: nothing is truncated or
//   renamed;
// - a device or FIFO is written through it as it is: no mode change, no rename; a FIFO without
//   a reader is an error at once;
// - any other file is replaced in the directory where the kernel found it by a temporary of
//   mode 0600, written, flushed and renamed over it once the path as given and the name there
//   are checked to still lead to the opened file, so the old file stays whole and a failure
//   leaves nothing new behind;
// - only where that directory takes no temporary for lack of permission, and the file is the
//   effective user's own with no permission bits for group or others, is it rewritten in place.
[[nodiscard]] Result<void> write_private_file(
    const std::string& path, std::span<const std::uint8_t> bytes,
    TemporaryKind temporary_kind = TemporaryKind::kUnnamed);

}  // namespace kestrin::remote_pairing
