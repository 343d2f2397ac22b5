// Leveled log events with a module-path target. A program installs the one output; without
// it every event is dropped, which is how brevick stays silent.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

namespace kestrin::log {

enum class Level : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };

struct Output {
  // Whether an event of this target and level is wanted; asked before formatting.
  std::function<bool(std::string_view target, Level level)> enabled;
  // Writes one event as one line; the message comes with its controls escaped.
  std::function<void(std::string_view target, Level level, std::string_view message)> write;
};

// Installs the process-wide output. Returns false, changing nothing, when one is already
// installed. Other threads may log meanwhile: their events are dropped until it is in place.
bool install(Output output);

[[nodiscard]] bool enabled(std::string_view target, Level level);
void write(std::string_view target, Level level, std::string_view message);

template <typename... Args>
void event(Level level, std::string_view target, fmt::format_string<Args...> format,
           Args&&... args) {
  if (enabled(target, level))
    write(target, level, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace kestrin::log
