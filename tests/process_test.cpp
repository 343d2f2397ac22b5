// The test runner for child programs: what the end-to-end tests rely on when a program hangs,
// reads a long input or needs its environment changed.
#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrin::test {
namespace {

using namespace std::chrono_literals;

TEST(RunProgram, KillsAProgramThatOutlivesItsDeadline) {
  const auto started = std::chrono::steady_clock::now();
  const ProgramRun run = run_program({"sleep", "30"}, "", {}, 200ms);
  EXPECT_EQ(run.exit_status, -1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(RunProgram, FeedsAnInputLongerThanAPipeHoldsWhileReadingTheOutput) {
  // cat echoes as it reads: writing all of it before reading would fill both pipes and hang.
  std::string input;
  for (int i = 0; input.size() < 1 << 20; ++i) input += std::to_string(i) + "\n";
  const ProgramRun run = run_program({"cat"}, input);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, input);
}

TEST(RunProgram, SetsAndUnsetsEnvironment) {
  SpawnOptions options;
  options.set_env = {{"KESTRIN_SET", "yes"}, {"HOME", "/nowhere"}};
  options.unset_env = {"KESTRIN_SET", "PATH"};  // a set name wins over its unset
  const ProgramRun run = run_program({"/usr/bin/env"}, "", options);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_NE(run.out.find("\nKESTRIN_SET=yes\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\nHOME=/nowhere\n"), std::string::npos) << run.out;
  EXPECT_FALSE(run.out.starts_with("PATH=")) << run.out;
  EXPECT_EQ(run.out.find("\nPATH="), std::string::npos) << run.out;
}

TEST(ChildProcess, WaitReportsTheDeadlineAndTheSignal) {
  auto child = ChildProcess::spawn({"sleep", "30"});
  EXPECT_EQ(child.wait(100ms), (ExitStatus{false, 9}));
  EXPECT_TRUE(child.timed_out());
}

TEST(ChildProcess, ClosedStandardInputIsNoFileAtAll) {
  SpawnOptions options;
  options.stdin_from = SpawnOptions::Input::Closed;
  const ProgramRun run = run_program(
      {"/bin/sh", "-c", "if read -r line; then echo read; else echo none; fi"}, "", options);
  EXPECT_EQ(run.out, "none\n");
}

}  // namespace
}  // namespace kestrin::test
