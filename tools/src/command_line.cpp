// The one translation unit that compiles the command-line parser.
#include "tools/src/command_line.hpp"

#include <CLI/CLI.hpp>
#include <vector>

#include "tools/src/console.hpp"

namespace kestrin::console {
namespace {

// Parses as CLI::App::parse does, after shape_arguments; a refused option is the parser's usage
// error, thrown as such, with the parser's own text for a missing value.
void parse_shaped(CLI::App& app, int argc, const char* const* argv, const LongOptions& options) {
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

}  // namespace

std::optional<int> parse_command_line(const CommandLine& command_line, int argc,
                                      const char* const* argv) {
  CLI::App app(std::string(command_line.description), command_line.program_name);
  std::vector<std::string_view> with_value;
  std::vector<std::string_view> flags;
  for (const Positional& positional : command_line.positionals) {
    app.add_option(std::string(positional.name), *positional.value, std::string(positional.help))
        ->required()
        ->option_text(std::string(positional.value_name));
  }
  for (const ValueOption& option : command_line.options) {
    app.add_option(std::string(option.name), *option.value, std::string(option.help))
        ->type_name(std::string(option.value_name))
        ->capture_default_str()
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    with_value.push_back(option.name);
  }
  for (const Flag& flag : command_line.flags) {
    CLI::Option* added = app.add_flag(std::string(flag.name), *flag.value, std::string(flag.help));
    if (!flag.repeatable) added->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    flags.push_back(flag.name);
  }
  flags.push_back("--help");
  try {
    parse_shaped(app, argc, argv, {with_value, flags});
  } catch (const CLI::ParseError& error) {
    // The help is the one parse "error" whose exit code is success.
    return app.exit(error) == 0 ? 0 : 2;
  }
  return std::nullopt;
}

}  // namespace kestrin::console
