// The programs' shared start: the name a program goes by in its usage line.
#include "tools/src/program.hpp"

#include <gtest/gtest.h>

namespace kestrin::program {
namespace {

// What follows the last slash of argv[0], as it was given; the fallback only without an argv[0].
TEST(ProgramName, LastPathElementOfArgvZeroOrTheFallback) {
  struct Row {
    const char* name;
    const char* argv0;  // nullptr: argc is 0
    const char* expected;
  };
  const Row rows[] = {
      {"bare name", "lurvane", "lurvane"},
      {"absolute path", "/usr/local/bin/lurvane", "lurvane"},
      {"relative path", "./build/lurvane", "lurvane"},
      {"renamed", "build/pair-host", "pair-host"},
      {"trailing slash", "build/", ""},
      {"empty", "", ""},
      {"no argv[0]", nullptr, "fallback"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const char* argv[] = {row.argv0, nullptr};
    EXPECT_EQ(name(row.argv0 != nullptr ? 1 : 0, argv, "fallback"), row.expected);
  }
}

}  // namespace
}  // namespace kestrin::program
