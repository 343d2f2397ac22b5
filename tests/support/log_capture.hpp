// Captures the library's log events in tests. The log output can be installed once per
// process, so every test that looks at log events shares this one capture.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "src/log.hpp"

namespace kestrin::test {

struct CapturedEvent {
  std::string target;
  log::Level level;
  std::string message;
  friend bool operator==(const CapturedEvent&, const CapturedEvent&) = default;
  // For test failure output.
  friend std::ostream& operator<<(std::ostream& out, const CapturedEvent& event) {
    return out << event.target << " [" << static_cast<int>(event.level) << "] " << event.message;
  }
};

// Installs the capture on first use (all targets, all levels). False when another output was
// installed first, in which case nothing is captured.
bool log_capture_installed();
// Drops what was captured so far.
void clear_captured_events();
[[nodiscard]] std::vector<CapturedEvent> captured_events();

}  // namespace kestrin::test
