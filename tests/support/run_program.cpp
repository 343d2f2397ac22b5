// The program runner: fork, exec, and one poll loop over the three pipes.
#include "support/run_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace kestrin::testing {
namespace {

// O_CLOEXEC keeps these ends out of the program after exec; only the copies made by dup2 survive
// it.
void make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

}  // namespace

ProgramRun run_program(const std::string& path, const std::vector<std::string>& args,
                       const std::string& input, const std::string& working_directory,
                       const ChildStreams& streams) {
  int in[2];
  int out[2];
  int err[2];
  make_pipe(in);
  make_pipe(out);
  make_pipe(err);

  // execv takes non-const pointers; path and args outlive the exec, so the pointers stay valid.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls from here on: the test process has other threads.
    if (::chdir(working_directory.c_str()) != 0) ::_exit(127);
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    // A pipe end left out here closes at exec, which the loop below reads as its end.
    if (streams.stdout_path != nullptr) {
      // An unopenable path or a failed dup2 also exits 127, the same code as a failed exec.
      const int fd = ::open(streams.stdout_path, O_WRONLY | O_CLOEXEC);
      if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(127);
    }
    if (streams.close_stdout) ::close(STDOUT_FILENO);
    if (streams.close_stdin) ::close(STDIN_FILENO);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);

  // A program that stops before reading its input must not kill the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  std::size_t written = 0;
  int in_fd = in[1];
  // Empty input is closed at once, so the program reads end of file immediately.
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  ProgramRun run;
  int out_fd = out[0];
  int err_fd = err[0];
  // The loop ends only when both outputs have ended; input not fully written by then is closed
  // below.
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3] = {{in_fd, POLLOUT, 0}, {out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    // A timeout of -1 waits without limit, so only the program closing its outputs ends the loop.
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (in_fd >= 0 && fds[0].revents != 0) {
      const ssize_t n = ::write(in_fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // A write error (EPIPE, with SIGPIPE ignored) closes the input and drops the unwritten rest.
      if (n < 0 || written == input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
    for (int i = 1; i < 3; ++i) {
      int& fd = i == 1 ? out_fd : err_fd;
      std::string& sink = i == 1 ? run.out : run.err;
      if (fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        sink.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fd);
        fd = -1;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  int status = 0;
  // Retries waitpid while it is interrupted, so the status belongs to the reaped child.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program killed by a signal reports -1.
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::string make_temp_directory() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kestrin-test-XXXXXX";
  // mkdtemp replaces the XXXXXX in place and creates the directory, so `pattern` is its path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

TempDirectory::~TempDirectory() {
  // Removal errors are ignored so that the destructor cannot throw.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace kestrin::testing
