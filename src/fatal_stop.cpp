// The fatal stop of the programs and of the library's unrecoverable cases.
#include "src/fatal_stop.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "src/write_all.hpp"

namespace kestrin {

void fatal_stop(std::string_view message) {
  std::fflush(stdout);
  std::string line(message);
  line += '\n';
  // Nothing is left to report a failing standard error to.
  static_cast<void>(write_all(STDERR_FILENO, line));
  std::_Exit(1);
}

void fatal_stop(std::string_view step, std::string_view debug) {
  std::string message(step);
  message += ": ";
  message += debug;
  fatal_stop(message);
}

}  // namespace kestrin
