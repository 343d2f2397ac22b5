// The process-wide log output.
#include "src/log.hpp"

#include <atomic>

namespace kestrin::log {
namespace {

Output g_output;
std::atomic<bool> g_installed{false};

}  // namespace

bool install(Output output) {
  bool expected = false;
  if (!g_installed.compare_exchange_strong(expected, true)) return false;
  g_output = std::move(output);
  return true;
}

bool enabled(std::string_view target, Level level) {
  return g_installed.load(std::memory_order_acquire) && g_output.enabled &&
         g_output.enabled(target, level);
}

void write(std::string_view target, Level level, std::string_view message) {
  if (g_installed.load(std::memory_order_acquire) && g_output.write) g_output.write(target, level, message);
}

}  // namespace kestrin::log
