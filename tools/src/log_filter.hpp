// The log filter that "RUST_LOG" describes, and the one-line form of an event on the console.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/log.hpp"

namespace kestrin::log {

// The most verbose level a directive lets through; Off lets nothing through.
enum class LevelFilter : std::uint8_t { Off = 0, Error, Warn, Info, Debug, Trace };

struct Directive {
  // Matches every target that starts with it; none matches every target.
  std::optional<std::string> target;
  // A directive naming a span can never match here: nothing in this system opens spans.
  bool names_span = false;
  LevelFilter level = LevelFilter::Trace;
  friend bool operator==(const Directive&, const Directive&) = default;
};

[[nodiscard]] std::optional<LevelFilter> parse_level_filter(std::string_view text);

// Comma-separated directives: "level", "target" or "target=level". An invalid one is skipped
// and reported through `report` with its text and the reason; with no valid directive at all
// only errors pass.
class EnvFilter {
 public:
  using Report = std::function<void(std::string_view directive, std::string_view reason)>;

  [[nodiscard]] static EnvFilter parse(std::string_view directives, const Report& report);

  // The most specific matching directive decides: one with a target over one without, a
  // longer target over a shorter one. No matching directive means disabled.
  [[nodiscard]] bool enabled(std::string_view target, Level level) const;

  [[nodiscard]] const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;  // most specific first
};

// "2026-12-12T13:00:00.123456Z DEBUG kestrin::remote_pairing::responder: message", with ANSI
// colours when asked.
[[nodiscard]] std::string format_line(std::chrono::system_clock::time_point time, Level level,
                                      std::string_view target, std::string_view message,
                                      bool colour);

// Installs the console output: the filter from "RUST_LOG" (invalid directives reported on
// standard error), lines on standard output, coloured unless "NO_COLOR" is non-empty.
// False when an output is already installed.
[[nodiscard]] bool install_console_output_from_env();

}  // namespace kestrin::log
