// A program's command line as plain data, parsed in one translation unit: the parser is a large
// header-only library, compiled there once for both programs instead of inside each.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrin::console {

// A required argument taken by its position; `value_name` stands for it in the help.
struct Positional {
  std::string_view name;
  std::string_view value_name;
  std::string_view help;
  std::string* value;
};

// "--name VALUE", given at most once; the help shows what `value` holds before the parse as its
// default.
struct ValueOption {
  std::string_view name;
  std::string_view value_name;
  std::string_view help;
  std::string* value;
};

// "--name", which sets `value`; given twice it is a usage error unless `repeatable`.
struct Flag {
  std::string_view name;
  std::string_view help;
  bool* value;
  bool repeatable = false;
};

// A program's command line. The help lists the positionals, then "-h,--help", the options and
// the flags, each kind in the order given here.
struct CommandLine {
  std::string_view description;
  std::string program_name;
  std::span<const Positional> positionals = {};
  std::span<const ValueOption> options = {};
  std::span<const Flag> flags = {};
};

// Parses the arguments (program name first) into the values, after shape_arguments. When the
// command line ends the run, the exit status: 0 once the help is on standard output, 2 once a
// usage error is on standard error.
[[nodiscard]] std::optional<int> parse_command_line(const CommandLine& command_line, int argc,
                                                    const char* const* argv);

}  // namespace kestrin::console
