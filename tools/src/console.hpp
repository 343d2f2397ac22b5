// What both programs need at the console's edge: standard descriptors that are always open and
// a command line shaped for the parser.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::console {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed (standard input read-only,
// the outputs write-only), so that no descriptor opened later takes a standard stream's number.
void open_missing_standard_descriptors();

// The long options of a program, each with its two dashes ("--name").
struct LongOptions {
  std::span<const std::string_view> with_value;
  std::span<const std::string_view> flags;
};

// An option the parser must not see as written: a flag given a value with "=", or a value
// option whose value is missing.
struct RefusedOption {
  enum class Why : std::uint8_t { FlagWithValue, MissingValue };
  Why why;
  std::string option;
  friend bool operator==(const RefusedOption&, const RefusedOption&) = default;
};

// The arguments (program name first) as the parser should see them: an option joined to an
// empty value ("--port=") becomes the option and an empty argument, as "--port ''" is, since
// the parser would otherwise take the next argument as its value. A flag joined to a value
// ("--pinless=false") is refused. A value option followed by an option ("--name --pinless",
// "--name -h") or by nothing is refused for its missing value: the parser would take the option
// as the value, and a value that starts with "--" can still be given joined ("--name=--x").
// Every other separate value, and all after "--", are left alone.
[[nodiscard]] std::expected<std::vector<std::string>, RefusedOption> shape_arguments(
    int argc, const char* const* argv, const LongOptions& options);

}  // namespace kestrin::console
