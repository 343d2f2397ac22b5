// The programs' shared start: name, checked console lines and the runtime.
#include "tools/src/program.hpp"

#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "src/blocking.hpp"
#include "src/error.hpp"
#include "src/fatal_stop.hpp"
#include "src/io_error.hpp"
#include "src/write_all.hpp"

namespace kestrin::program {

std::string name(int argc, const char* const* argv, std::string_view fallback) {
  if (argc <= 0 || argv[0] == nullptr) return std::string(fallback);
  const std::string_view path = argv[0];
  const auto slash = path.rfind('/');
  // Takes what follows the last slash, so "./bin/tool" gives "tool", a path without a slash is
  // kept whole, and one ending in a slash gives an empty name.
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

void say(std::string_view text, std::string_view step) {
  if (auto written = write_all(STDOUT_FILENO, text); !written) {
    fatal_stop(step, debug_text(written.error()));
  }
}

int run_main_task(asio::awaitable<int> task) {
  asio::io_context runtime;
  auto done = asio::co_spawn(runtime, std::move(task), asio::use_future);
  std::vector<std::thread> workers;
  try {
    // hardware_concurrency may report 0, so at least one worker always runs the io_context.
    const unsigned count = std::max(1U, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) workers.emplace_back([&runtime] { runtime.run(); });
  } catch (const std::system_error& error) {
    fatal_stop("Failed building the Runtime", debug_text(IoError::from_error_code(error.code())));
  }
  // Blocks the calling thread, which is not a worker, until the task ends; an exception the task
  // throws is rethrown here.
  const int status = done.get();
  // The main task's end is the run's end, whatever else is still queued.
  runtime.stop();
  // Workers are joined before the blocking pool is finished, so no handler can still hand it work.
  for (std::thread& worker : workers) worker.join();
  finish_blocking_work();
  return status;
}

}  // namespace kestrin::program
