// Hands a program's command line to its parser in the shape that the console module gives it.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "tools/src/console.hpp"

namespace kestrin::console {

// Parses as CLI::App::parse does, after shape_arguments; a refused option is the parser's usage
// error, thrown as such, with the parser's own text for a missing value.
inline void parse_shaped(CLI::App& app, int argc, const char* const* argv,
                         const LongOptions& options) {
  const auto shaped = shape_arguments(argc, argv, options);
  if (!shaped) {
    const RefusedOption& refused = shaped.error();
    if (refused.why == RefusedOption::Why::FlagWithValue) {
      throw CLI::ArgumentMismatch(refused.option + " takes no value");
    }
    const CLI::Option* option = app.get_option(refused.option);
    throw CLI::ArgumentMismatch::TypedAtLeast(option->get_name(), 1, option->get_type_name());
  }
  std::vector<const char*> args;
  for (const std::string& arg : *shaped) args.push_back(arg.c_str());
  app.parse(static_cast<int>(args.size()), args.data());
}

}  // namespace kestrin::console
