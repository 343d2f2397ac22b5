// Runs a program under test as a child process with piped output, waits with deadlines, and
// kills only that child, by its pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrin::test {

// How long a whole run of a program under test may take before it is killed as hung.
inline constexpr std::chrono::seconds kProgramDeadline{20};

struct SpawnOptions {
  std::vector<std::pair<std::string, std::string>> set_env = {};
  std::vector<std::string> unset_env = {};
  std::string working_directory = {};  // empty: the test's own
  // Where standard input comes from: /dev/null, a pipe that write_stdin feeds, or nowhere.
  enum class Input : std::uint8_t { DevNull, Piped, Closed };
  Input stdin_from = Input::DevNull;
  // Where standard output goes instead of the pipe that read_line and out() read.
  enum class Output : std::uint8_t { Piped, DevFull, Closed };
  Output stdout_to = Output::Piped;
};

struct ExitStatus {
  bool exited = false;  // false: killed by a signal (or never reaped)
  int code = -1;        // exit status, or the signal number
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
  friend std::ostream& operator<<(std::ostream& os, const ExitStatus& status) {
    return os << (status.exited ? "exit status " : "killed by signal ") << status.code;
  }
};

class ChildProcess {
 public:
  // Starts argv[0] (searched on PATH when it holds no slash).
  static ChildProcess spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess();  // kills the child if it still runs

  [[nodiscard]] pid_t pid() const { return pid_; }

  // The next line of standard output without its line feed; none at end of output or when
  // the deadline passes first.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);

  // Waits for the end, collecting the rest of both outputs; kills the child at the deadline
  // and says so on the test's standard error, so that a hung program fails its test at once.
  ExitStatus wait(std::chrono::milliseconds timeout);
  // True once wait has had to kill the child at its deadline.
  [[nodiscard]] bool timed_out() const { return timed_out_; }

  void kill_now();
  // Writes all of `text` to the child's standard input (when piped); false if it could not.
  bool write_stdin(std::string_view text);
  // Hands `text` to the child's standard input (when piped) while the waits read its output,
  // then ends that input; a child that never reads it cannot block the test.
  void feed_stdin(std::string text);
  // Ends the child's standard input (when piped).
  void close_stdin();
  // Stops reading the child's standard output: its next write there meets a closed pipe.
  void close_stdout();

  // Everything read so far (read_line's lines included, with their line feeds).
  [[nodiscard]] const std::string& out() const { return out_; }
  [[nodiscard]] const std::string& err() const { return err_; }

 private:
  ChildProcess() = default;
  void pump(std::chrono::milliseconds timeout);

  std::string program_;
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::string pending_in_;
  std::size_t line_start_ = 0;
  std::optional<ExitStatus> status_;
  bool timed_out_ = false;
};

// One whole run of a program, as the user would start it from a shell.
struct ProgramRun {
  int exit_status = -1;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Runs `argv` to its end with `input` on a piped standard input (unless `options` closes it),
// killing it if it outlives `deadline`.
[[nodiscard]] ProgramRun run_program(const std::vector<std::string>& argv, std::string input,
                                     SpawnOptions options = {},
                                     std::chrono::milliseconds deadline = kProgramDeadline);

}  // namespace kestrin::test
