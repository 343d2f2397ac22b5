// What both programs need at the console's edge: standard descriptors that are always open,
// writes whose failure is seen, peer text that cannot steer the terminal, and a command line
// shaped for the parser.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/io_error.hpp"

namespace kestrin::console {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed (standard input read-only,
// the outputs write-only), so that no descriptor opened later takes a standard stream's number.
void open_missing_standard_descriptors();

// Writes every byte of `text`, retrying after interruptions and short writes.
[[nodiscard]] std::expected<void, IoError> write_all(int fd, std::string_view text);

// Text that a peer chose, made fit for the terminal: every control character (U+0000 to
// U+001F, U+007F, U+0080 to U+009F) becomes \u{hex} with lower-case hex, every malformed
// UTF-8 sequence U+FFFD; the rest stays as it is.
[[nodiscard]] std::string escape_controls(std::string_view text);

// The long options of a program, each with its two dashes ("--name").
struct LongOptions {
  std::span<const std::string_view> with_value;
  std::span<const std::string_view> flags;
};

// A flag that was given a value with "=".
struct FlagWithValue {
  std::string flag;
};

// The arguments (program name first) as the parser should see them: an option joined to an
// empty value ("--port=") becomes the option and an empty argument, as "--port ''" is, since
// the parser would otherwise take the next argument as its value. A flag joined to a value
// ("--pinless=false") is refused. Arguments that are an option's separate value, and all after
// "--", are left alone.
[[nodiscard]] std::expected<std::vector<std::string>, FlagWithValue> shape_arguments(
    int argc, const char* const* argv, const LongOptions& options);

}  // namespace kestrin::console
