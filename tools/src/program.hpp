// How both programs start and speak: the name they go by, console lines whose failure ends the
// run, and the runtime that runs their one main task.
#pragma once

#include <asio/awaitable.hpp>
#include <string>
#include <string_view>

namespace kestrin::program {

// The name the program was started by: argv[0] after its last slash, for the usage line. Without
// an argv[0], `fallback`.
[[nodiscard]] std::string name(int argc, const char* const* argv, std::string_view fallback);

// Writes the text to standard output whole, with one write where it can; a text that cannot be
// written (the code the user must type among them) is the fatal stop "<step>: <I/O error>".
void say(std::string_view text, std::string_view step = "failed to write to standard output");

// Runs `task` on an io_context with one thread per processor and returns the status it gives,
// once its threads have returned and the blocking pool's work has ended. Threads that cannot be
// started are the fatal stop "Failed building the Runtime".
[[nodiscard]] int run_main_task(asio::awaitable<int> task);

}  // namespace kestrin::program
