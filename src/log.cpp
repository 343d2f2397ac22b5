// The process-wide log output.
#include "src/log.hpp"

#include <atomic>
#include <cstdint>

#include "src/utf8.hpp"

namespace kestrin::log {
namespace {

// Installing claims the slot first, so a second installer is turned away, and publishes it
// only once the output is whole: a thread that logs meanwhile sees no output rather than
// half-assigned functions.
enum class Slot : std::uint8_t { Empty, Claimed, Published };

Output g_output;
std::atomic<Slot> g_slot{Slot::Empty};

bool published() { return g_slot.load(std::memory_order_acquire) == Slot::Published; }

}  // namespace

bool install(Output output) {
  Slot expected = Slot::Empty;
  if (!g_slot.compare_exchange_strong(expected, Slot::Claimed, std::memory_order_relaxed)) {
    return false;
  }
  g_output = std::move(output);
  g_slot.store(Slot::Published, std::memory_order_release);
  return true;
}

bool enabled(std::string_view target, Level level) {
  return published() && g_output.enabled && g_output.enabled(target, level);
}

// Messages carry what peers sent (the first frame of a connection is logged before anything is
// authenticated): no byte of theirs reaches the output as a control.
void write(std::string_view target, Level level, std::string_view message) {
  if (published() && g_output.write) g_output.write(target, level, escape_controls(message));
}

}  // namespace kestrin::log
