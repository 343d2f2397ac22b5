// Child processes for the tests that run the built programs.
#include "tests/support/process.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

// The test's own environment, read by child_environment before fork.
extern char** environ;

namespace kestrin::test {
namespace {

// Resets to -1 so that a second call, or the destructor, never closes a descriptor number that has
// since been reused; pump and wait treat -1 as already at its end.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A child that neither exited nor died by a signal, such as a stopped one, decodes to the defaults
// {false, -1}.
ExitStatus decode(int status) {
  if (WIFEXITED(status)) return {true, WEXITSTATUS(status)};
  if (WIFSIGNALED(status)) return {false, WTERMSIG(status)};
  return {};
}

// The file that exec would run for `program`, found before fork: between fork and exec the
// child of a threaded test may only make async-signal-safe calls.
std::string resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  // With PATH unset the search falls back to /usr/bin then /bin.
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (true) {
    const std::size_t colon = dirs.find(':');
    const std::string dir(dirs.substr(0, colon));
    // An empty element means the current directory: with PATH "::/bin" the first candidate is
    // "./prog".
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // Nothing executable was found: the bare name is returned, execve then fails and the child
    // exits 127.
    if (colon == std::string_view::npos) return program;
    dirs.remove_prefix(colon + 1);
  }
}

// The test's environment with the options' changes, built before fork for the same reason.
std::vector<std::string> child_environment(const SpawnOptions& options) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // An entry with no '=' is matched by its whole text.
    const std::string_view name = text.substr(0, text.find('='));
    const auto overridden = [&](std::string_view other) { return other == name; };
    // A name that is unset or set is dropped from the inherited environment; set values are
    // appended afterwards, so set_env wins even over unset_env for the same name.
    if (std::ranges::any_of(options.unset_env, overridden) ||
        std::ranges::any_of(options.set_env, overridden,
                            &std::pair<std::string, std::string>::first))
      continue;
    env.emplace_back(text);
  }
  for (const auto& [name, value] : options.set_env) env.push_back(name + "=" + value);
  return env;
}

// The pointers aim into `strings`, which must stay alive and unresized until execve; spawn keeps
// both vectors as locals for that reason.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

ChildProcess ChildProcess::spawn(const std::vector<std::string>& argv,
                                 const SpawnOptions& options) {
  // A child that stops reading its input must not kill the test when the test writes to it.
  ::signal(SIGPIPE, SIG_IGN);
  // Without a piped input, in_pipe stays {-1, -1}, so in_fd_ ends up -1 and write_stdin and pump
  // never write.
  const bool pipe_stdin = options.stdin_from == SpawnOptions::Input::Piped;
  int in_pipe[2] = {-1, -1};
  int out_pipe[2];
  int err_pipe[2];
  if ((pipe_stdin && ::pipe2(in_pipe, O_CLOEXEC) != 0) || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Throws std::out_of_range when argv is empty, before any process is forked.
  const std::string program = resolve_program(argv.at(0));
  std::vector<std::string> arg_strings = argv;
  std::vector<char*> args = pointers(arg_strings);
  std::vector<std::string> env_strings = child_environment(options);
  std::vector<char*> env = pointers(env_strings);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls from here on: the test process has other threads.
    if (options.stdin_from == SpawnOptions::Input::Closed) {
      ::close(STDIN_FILENO);
    } else {
      ::dup2(pipe_stdin ? in_pipe[0] : ::open("/dev/null", O_RDONLY | O_CLOEXEC), STDIN_FILENO);
    }
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    // The output pipe's write end then closes at exec, and the test reads end of output.
    if (options.stdout_to == SpawnOptions::Output::DevFull) {
      ::dup2(::open("/dev/full", O_WRONLY | O_CLOEXEC), STDOUT_FILENO);
    } else if (options.stdout_to == SpawnOptions::Output::Closed) {
      ::close(STDOUT_FILENO);
    }
    // The program meets a closed pipe as it would under a shell, not as the test does.
    ::signal(SIGPIPE, SIG_DFL);
    // Exit 126 for an unreachable working directory keeps it apart from an exec failure.
    if (!options.working_directory.empty() && ::chdir(options.working_directory.c_str()) != 0)
      _exit(126);
    ::execve(program.c_str(), args.data(), env.data());
    // Reached only when execve failed, for instance when the program was not found on PATH.
    _exit(127);
  }
  // The parent drops the child's ends, so end of output arrives once every process holding the
  // write ends has closed them.
  if (pipe_stdin) ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ChildProcess child;
  child.program_ = argv.at(0);
  child.pid_ = pid;
  child.in_fd_ = in_pipe[1];
  child.out_fd_ = out_pipe[0];
  child.err_fd_ = err_pipe[0];
  return child;
}

// The moved-from object is left with pid and descriptors at -1, so its destructor kills and closes
// nothing.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : program_(std::move(other.program_)),
      pid_(std::exchange(other.pid_, -1)),
      in_fd_(std::exchange(other.in_fd_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      pending_in_(std::move(other.pending_in_)),
      line_start_(other.line_start_),
      status_(other.status_),
      timed_out_(other.timed_out_) {}

ChildProcess::~ChildProcess() {
  kill_now();
  close_fd(in_fd_);
  close_fd(out_fd_);
  close_fd(err_fd_);
}

// Only a child not yet reaped is killed; the blocking waitpid after SIGKILL records its status, so
// a later wait returns it at once.
void ChildProcess::kill_now() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    if (::waitpid(pid_, &status, 0) == pid_) status_ = decode(status);
  }
}

// Retries partial writes and EINTR; a write of zero, any other error, or an input that is not
// piped or already closed gives false while text remains. Empty text gives true.
bool ChildProcess::write_stdin(std::string_view text) {
  while (!text.empty() && in_fd_ >= 0) {
    const ssize_t n = ::write(in_fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return text.empty();
}

// Pump writes the text piece by piece while output is read; empty text ends the input at once, so
// the child reads end of file.
void ChildProcess::feed_stdin(std::string text) {
  pending_in_ = std::move(text);
  if (pending_in_.empty()) close_stdin();
}

void ChildProcess::close_stdin() { close_fd(in_fd_); }

void ChildProcess::close_stdout() { close_fd(out_fd_); }

void ChildProcess::pump(std::chrono::milliseconds timeout) {
  // poll ignores a negative descriptor, so with nothing left to send the input slot takes no part.
  const int in_fd = pending_in_.empty() ? -1 : in_fd_;
  pollfd fds[3] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}, {in_fd, POLLOUT, 0}};
  const int ready = ::poll(fds, 3, static_cast<int>(timeout.count()));
  // A timeout or a poll error leaves everything as it was; the callers recompute time left and
  // call again.
  if (ready <= 0) return;
  // One read of at most 4096 bytes per ready stream; end of file or any error other than EINTR
  // closes that stream for good.
  const auto drain = [](int& fd, short revents, std::string& into) {
    if (fd < 0 || revents == 0) return;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      close_fd(fd);
    }
  };
  drain(out_fd_, fds[0].revents, out_);
  drain(err_fd_, fds[1].revents, err_);
  if (in_fd >= 0 && fds[2].revents != 0) {
    // No more than the pipe takes at once, so that the write cannot block.
    const ssize_t n =
        ::write(in_fd_, pending_in_.data(), std::min<std::size_t>(pending_in_.size(), PIPE_BUF));
    if (n > 0) pending_in_.erase(0, static_cast<std::size_t>(n));
    // EINTR and EAGAIN keep the rest for the next pump; any other error, such as EPIPE with
    // SIGPIPE ignored, discards it and ends the input.
    if ((n < 0 && errno != EINTR && errno != EAGAIN) || pending_in_.empty()) {
      pending_in_.clear();
      close_stdin();
    }
  }
}

// line_start_ is the offset in out_ of the first byte not yet returned. With out_ "ab\ncd" it
// returns "ab" and moves to 3; "cd" comes only once its line feed arrives, and at end of output it
// stays in out() but is never returned.
std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (const auto end = out_.find('\n', line_start_); end != std::string::npos) {
      std::string line = out_.substr(line_start_, end - line_start_);
      line_start_ = end + 1;
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_fd_ < 0) return std::nullopt;
    pump(left);
  }
}

// First drains both outputs until they end, then polls waitpid every 10 ms, both against the same
// deadline.
ExitStatus ChildProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Marks and reports a timeout only for a child not yet reaped; kill_now then reaps it, so the
  // reap loop below ends.
  const auto kill_at_deadline = [&] {
    if (!status_) {
      timed_out_ = true;
      std::fprintf(stderr, "%s (pid %d) still ran after %lld ms: killed it\n", program_.c_str(),
                   static_cast<int>(pid_), static_cast<long long>(timeout.count()));
    }
    kill_now();
  };
  // Output can end before the child exits (it closed its streams) or the child may exit while
  // another process still holds the pipes; either way the deadline bounds this loop.
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill_at_deadline();
      break;
    }
    pump(left);
  }
  if (!status_) {
    int status = 0;
    while (!status_) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        status_ = decode(status);
      } else if (std::chrono::steady_clock::now() >= deadline) {
        kill_at_deadline();
      } else {
        ::usleep(10'000);
      }
    }
  }
  return *status_;
}

ProgramRun run_program(const std::vector<std::string>& argv, std::string input,
                       SpawnOptions options, std::chrono::milliseconds deadline) {
  // DevNull becomes Piped so that `input` can be delivered; only Closed is kept.
  if (options.stdin_from != SpawnOptions::Input::Closed) {
    options.stdin_from = SpawnOptions::Input::Piped;
  }
  ChildProcess child = ChildProcess::spawn(argv, options);
  // Handing the input to feed_stdin before wait lets pump write it while draining output, so a
  // child blocked on a full output pipe cannot stall the test.
  child.feed_stdin(std::move(input));
  const ExitStatus status = child.wait(deadline);
  // A killed child, including one killed at the deadline, reports -1.
  return {status.exited ? status.code : -1, child.out(), child.err()};
}

}  // namespace kestrin::test
