// The one way a run ends on a failure nothing can recover from: a line on standard error and
// exit status 1, at once.
#pragma once

#include <string_view>

namespace kestrin {

// Writes "<message>\n" to standard error and ends the process on the spot: nothing is withdrawn,
// cleaned up or written, and no other thread gets to run on. Standard output's pending text goes
// out first, so a log line never follows the line that ends the run.
[[noreturn]] void fatal_stop(std::string_view message);

// The usual form: "<step>: <debug>", the step that failed and its error's debug text.
[[noreturn]] void fatal_stop(std::string_view step, std::string_view debug);

}  // namespace kestrin
