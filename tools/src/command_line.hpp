// Hands a program's command line to its parser in the shape that the console module gives it.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "tools/src/console.hpp"

namespace kestrin::console {

// Parses as CLI::App::parse does, after shape_arguments; a flag given a value is the parser's
// usage error, thrown as such.
inline void parse_shaped(CLI::App& app, int argc, const char* const* argv,
                         const LongOptions& options) {
  const auto shaped = shape_arguments(argc, argv, options);
  if (!shaped) throw CLI::ArgumentMismatch(shaped.error().flag + " takes no value");
  std::vector<const char*> args;
  for (const std::string& arg : *shaped) args.push_back(arg.c_str());
  app.parse(static_cast<int>(args.size()), args.data());
}

}  // namespace kestrin::console
