// The shared log capture for tests.
#include "tests/support/log_capture.hpp"

#include <mutex>

namespace kestrin::test {
namespace {

std::mutex g_mutex;
std::vector<CapturedEvent> g_events;

}  // namespace

bool log_capture_installed() {
  // A function-local static, so install is attempted once per process and every later call returns
  // that first result; the filter passes every target and level.
  static const bool installed = log::install(log::Output{
      [](std::string_view, log::Level) { return true; },
      [](std::string_view target, log::Level level, std::string_view message) {
        // Log events may arrive from any thread, so each append takes the same mutex as clearing
        // and reading.
        const std::lock_guard lock(g_mutex);
        g_events.push_back(CapturedEvent{std::string(target), level, std::string(message)});
      }});
  return installed;
}

void clear_captured_events() {
  const std::lock_guard lock(g_mutex);
  g_events.clear();
}

std::vector<CapturedEvent> captured_events() {
  const std::lock_guard lock(g_mutex);
  // Returns a copy made under the lock, so the caller can inspect it while logging goes on.
  return g_events;
}

}  // namespace kestrin::test
