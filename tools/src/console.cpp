// The programs' console edge: standard descriptors and the shaped command line.
#include "tools/src/console.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kestrin::console {
namespace {

bool contains(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Never a separate value: a long option (or the "--" mark) and the help flag's short form. Any
// other argument may be one, "-1" as much as "x".
bool is_option(std::string_view arg) { return arg.starts_with("--") || arg == "-h"; }

}  // namespace

void open_missing_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is taken, and every lower standard one is open by now.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

std::expected<std::vector<std::string>, RefusedOption> shape_arguments(int argc,
                                                                       const char* const* argv,
                                                                       const LongOptions& options) {
  std::vector<std::string> shaped;
  if (argc > 0) shaped.emplace_back(argv[0]);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      shaped.insert(shaped.end(), argv + i, argv + argc);
      break;
    }
    shaped.emplace_back(arg);
    if (contains(options.with_value, arg)) {
      if (i + 1 == argc || is_option(argv[i + 1])) {
        return std::unexpected(RefusedOption{RefusedOption::Why::MissingValue, std::string(arg)});
      }
      shaped.emplace_back(argv[++i]);
      continue;
    }
    const auto equals = arg.find('=');
    if (!arg.starts_with("--") || equals == std::string_view::npos) continue;
    const std::string_view name = arg.substr(0, equals);
    if (contains(options.flags, name)) {
      return std::unexpected(RefusedOption{RefusedOption::Why::FlagWithValue, std::string(name)});
    }
    if (equals + 1 == arg.size() && contains(options.with_value, name)) {
      shaped.back() = std::string(name);
      shaped.emplace_back();
    }
  }
  return shaped;
}

}  // namespace kestrin::console
