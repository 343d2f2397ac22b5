// The programs' command line as data: what each kind of argument accepts, and the exit status
// when the command line ends the run. The exact texts are the programs' own tests'.
#include "tools/src/command_line.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrin::console {
namespace {

// Each row lists the arguments after the program name and the expected status. nullopt means the
// run goes on, and the four bound values are then checked. 0 is the help exit, and 2 is the
// usage-error exit.
TEST(CommandLine, ValuesAndExitStatuses) {
  struct Row {
    std::vector<std::string> args;  // after the program name
    std::optional<int> status;
    std::string address = {};
    // This default matches the initial port below, so a row without --port expects the port
    // unchanged.
    std::string port = "7";  // the default
    bool once = false;
    bool again = false;
  };
  // "--port=" gives an empty port, and --again may repeat. A second --once or --port, a --port
  // with no value or followed by an option, a value on a flag, an extra positional, or an unknown
  // option all end with 2.
  const Row rows[] = {
      {{"a"}, std::nullopt, "a"},
      {{"a", "--port", "9"}, std::nullopt, "a", "9"},
      {{"--port=9", "a"}, std::nullopt, "a", "9"},
      {{"a", "--port="}, std::nullopt, "a", ""},
      {{"a", "--once"}, std::nullopt, "a", "7", true},
      {{"a", "--again", "--again"}, std::nullopt, "a", "7", false, true},
      {{"--help"}, 0},
      {{"a", "-h"}, 0},
      {{}, 2},
      {{"a", "b"}, 2},
      {{"a", "--once", "--once"}, 2},
      {{"a", "--port", "1", "--port", "2"}, 2},
      {{"a", "--port"}, 2},
      {{"a", "--port", "--once"}, 2},
      {{"a", "--once=true"}, 2},
      {{"a", "--bogus"}, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    std::string address;
    std::string port = "7";
    bool once = false;
    bool again = false;
    // The descriptors point at fresh locals, which parse_command_line fills in. Declaring them per
    // row keeps the rows independent.
    const Positional positionals[] = {{"address", "ADDRESS", "Where to go", &address}};
    const ValueOption options[] = {{"--port", "PORT", "Which port", &port}};
    const Flag flags[] = {
        {.name = "--once", .help = "Given at most once", .value = &once},
        {.name = "--again",
         .help = "Given any number of times",
         .value = &again,
         .repeatable = true},
    };
    std::vector<const char*> argv = {"program"};
    for (const std::string& arg : row.args) argv.push_back(arg.c_str());
    const auto status = parse_command_line({.description = "A program",
                                            .program_name = "program",
                                            .positionals = positionals,
                                            .options = options,
                                            .flags = flags},
                                           static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(status, row.status);
    // When the command line ends the run, the bound values are not checked.
    if (row.status) continue;
    EXPECT_EQ(address, row.address);
    EXPECT_EQ(port, row.port);
    EXPECT_EQ(once, row.once);
    EXPECT_EQ(again, row.again);
  }
}

}  // namespace
}  // namespace kestrin::console
