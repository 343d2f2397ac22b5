// Runs a built program as the user would: arguments, standard input, a working directory;
// gives back its exit status and everything it wrote.
#pragma once

#include <string>
#include <vector>

namespace kestrin::testing {

struct ProgramRun {
  int exit_status = -1;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// The program's standard streams where they are not the test's pipes.
struct ChildStreams {
  bool close_stdin = false;
  const char* stdout_path = nullptr;  // opened for writing, e.g. "/dev/full"
  bool close_stdout = false;
};

// `input` is written to the program's standard input, which is then closed.
[[nodiscard]] ProgramRun run_program(const std::string& path, const std::vector<std::string>& args,
                                     const std::string& input, const std::string& working_directory,
                                     const ChildStreams& streams = {});

// A fresh empty directory under the system's temporary directory.
[[nodiscard]] std::string make_temp_directory();

// A fresh directory that is removed with everything in it at the end of its scope.
class TempDirectory {
 public:
  TempDirectory() : path_(make_temp_directory()) {}
  ~TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;
  [[nodiscard]] std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace kestrin::testing
