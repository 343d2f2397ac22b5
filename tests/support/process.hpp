// Runs a program under test as a child process with piped output, waits with deadlines, and
// kills only that child, by its pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrin::test {

struct SpawnOptions {
  std::vector<std::pair<std::string, std::string>> set_env;
  std::vector<std::string> unset_env;
  std::string working_directory;  // empty: the test's own
  bool pipe_stdin = false;        // false: standard input is /dev/null
  // Where standard output goes instead of the pipe that read_line and out() read.
  enum class Output : std::uint8_t { Piped, DevFull, Closed };
  Output stdout_to = Output::Piped;
};

struct ExitStatus {
  bool exited = false;  // false: killed by a signal (or never reaped)
  int code = -1;        // exit status, or the signal number
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

class ChildProcess {
 public:
  // Starts argv[0] (searched on PATH).
  static ChildProcess spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess();  // kills the child if it still runs

  [[nodiscard]] pid_t pid() const { return pid_; }

  // The next line of standard output without its line feed; none at end of output or when
  // the deadline passes first.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);

  // Waits for the end, collecting the rest of both outputs; kills the child at the deadline.
  ExitStatus wait(std::chrono::milliseconds timeout);

  void kill_now();
  // Writes all of `text` to the child's standard input (when piped); false if it could not.
  bool write_stdin(std::string_view text);
  // Ends the child's standard input (when piped).
  void close_stdin();
  // Stops reading the child's standard output: its next write there meets a closed pipe.
  void close_stdout();

  // Everything read so far (read_line's lines included, with their line feeds).
  [[nodiscard]] const std::string& out() const { return out_; }
  [[nodiscard]] const std::string& err() const { return err_; }

 private:
  ChildProcess() = default;
  bool pump(std::chrono::milliseconds timeout);  // false once both pipes are closed

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::size_t line_start_ = 0;
  std::optional<ExitStatus> status_;
};

}  // namespace kestrin::test
