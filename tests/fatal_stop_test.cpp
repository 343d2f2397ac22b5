// The one fatal stop of the library and the programs: its line on standard error and its status.
#include "src/fatal_stop.hpp"

#include <gtest/gtest.h>

namespace kestrin {
namespace {

TEST(FatalStop, OneLineOnStandardErrorAndStatusOne) {
  EXPECT_EXIT(fatal_stop("we tried to pair again :("), testing::ExitedWithCode(1),
              "^we tried to pair again :[(]\n$");
  EXPECT_EXIT(fatal_stop("encryption should not fail", "its debug text"),
              testing::ExitedWithCode(1), "^encryption should not fail: its debug text\n$");
}

}  // namespace
}  // namespace kestrin
