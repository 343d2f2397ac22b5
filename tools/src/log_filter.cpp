// The "RUST_LOG" filter and the console line format.
#include "tools/src/log_filter.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "src/write_all.hpp"

namespace kestrin::log {
namespace {

// Reported when the text after the last '=' is not a level. parse_level_filter accepts the names
// in any letter case, or a single digit.
constexpr std::string_view kLevelError =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
    "\"debug\", \"trace\", or a number 0-5";
constexpr std::string_view kInvalidDirective = "invalid filter directive";

// True only when both strings have the same length and each byte matches after tolower. For
// example, "Warn" matches "warn" but "warning" does not.
bool equals_ignore_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// A target may hold letters, digits, '_', ':' and '-'. So "kestrin::remote_pairing" passes, while
// a space or '.' makes the directive invalid.
bool is_target_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-';
}

struct ParseFailure {
  std::string_view reason;
};

// target[span]=level, every part optional but at least one of target and span.
std::optional<Directive> parse_directive(std::string_view text, ParseFailure& failure) {
  Directive directive;
  std::string_view selector = text;
  // The split is at the last '=', so "a=b=info" leaves selector "a=b", which then fails the target
  // check. Without an '=', the level keeps its Trace default, so a bare target enables everything
  // under it.
  if (const auto eq = text.rfind('='); eq != std::string_view::npos) {
    selector = text.substr(0, eq);
    const auto level = parse_level_filter(text.substr(eq + 1));
    if (!level) {
      failure.reason = kLevelError;
      return std::nullopt;
    }
    directive.level = *level;
  }

  std::string_view target = selector;
  if (const auto open = selector.find('['); open != std::string_view::npos) {
    // A selector with a span needs exactly one '[' and must end in ']'. "net[conn]" gives target
    // "net", while "net[a[b]]" and "net[x]y" are refused. The span's name is not kept.
    if (selector.back() != ']' || selector.find('[', open + 1) != std::string_view::npos) {
      failure.reason = kInvalidDirective;
      return std::nullopt;
    }
    target = selector.substr(0, open);
    directive.names_span = true;
  }
  // An empty target is allowed only together with a span, so "[conn]=debug" parses but "=debug"
  // does not.
  if (!std::ranges::all_of(target, is_target_char) || (target.empty() && !directive.names_span)) {
    failure.reason = kInvalidDirective;
    return std::nullopt;
  }
  if (!target.empty()) directive.target = std::string(target);
  return directive;
}

// Rank for "most specific first": a target beats no target, a longer target a shorter one.
std::size_t specificity(const Directive& d) { return d.target ? d.target->size() + 1 : 0; }

// Every name is padded to five characters, so the targets line up in one column.
std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return " WARN";
    case Level::Info:
      return " INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "?????";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Trace:
      return "\x1b[35m";
  }
  return "";
}

}  // namespace

std::optional<LevelFilter> parse_level_filter(std::string_view text) {
  static constexpr std::pair<std::string_view, LevelFilter> kNames[] = {
      {"off", LevelFilter::Off},   {"error", LevelFilter::Error}, {"warn", LevelFilter::Warn},
      {"info", LevelFilter::Info}, {"debug", LevelFilter::Debug}, {"trace", LevelFilter::Trace},
  };
  // A digit maps straight to the enumerator, from Off as 0 to Trace as 5. "6" or "05" fall through
  // to the name lookup and fail.
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') {
    return static_cast<LevelFilter>(text[0] - '0');
  }
  for (const auto& [name, level] : kNames) {
    if (equals_ignore_case(text, name)) return level;
  }
  return std::nullopt;
}

EnvFilter EnvFilter::parse(std::string_view directives, const Report& report) {
  EnvFilter filter;
  // An empty piece, as in "info,,net" or after a trailing comma, is skipped without a report.
  while (!directives.empty()) {
    const auto comma = directives.find(',');
    const std::string_view text = directives.substr(0, comma);
    directives =
        comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (text.empty()) continue;

    // A bare level is tried first, so "debug" becomes a target-less level rather than a target
    // named debug.
    if (const auto level = parse_level_filter(text)) {
      filter.directives_.push_back(Directive{std::nullopt, false, *level});
      continue;
    }
    ParseFailure failure;
    if (auto directive = parse_directive(text, failure)) {
      filter.directives_.push_back(std::move(*directive));
    } else if (report) {
      report(text, failure.reason);
    }
  }
  if (filter.directives_.empty())
    filter.directives_.push_back(Directive{std::nullopt, false, LevelFilter::Error});
  // Among equally specific directives the later one wins, as a later setting overrides.
  std::ranges::reverse(filter.directives_);
  // For "info,net=debug,net::x=trace,warn", the reversal gives [warn, net::x, net, info]. Sorting
  // by specificity (7, 4, 0) then gives [net::x=trace, net=debug, warn, info], so warn beats the
  // earlier info.
  std::ranges::stable_sort(filter.directives_, std::ranges::greater{}, specificity);
  return filter;
}

bool EnvFilter::enabled(std::string_view target, Level level) const {
  for (const auto& directive : directives_) {
    // A span directive is skipped here, so "[conn]=trace" enables nothing.
    if (directive.names_span) continue;
    // This is a plain prefix test: target "net" also matches "network", not only "net::…".
    if (directive.target && !target.starts_with(*directive.target)) continue;
    // The first match decides. The comparison uses the underlying numbers of Level and
    // LevelFilter, so the two enumerations must stay numbered alike.
    return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(directive.level);
  }
  // parse always leaves at least one directive, so this is reached only when every directive names
  // a span or has a target that does not match.
  return false;
}

std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message, bool colour) {
  using namespace std::chrono;
  // For 1'700'000'000'123'456 µs, gmtime_r receives 1'700'000'000 seconds and the fraction prints
  // as 123456.
  const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
  std::tm utc{};
  // The reentrant form is used because lines are formatted outside the lock, on several threads.
  gmtime_r(&seconds, &utc);
  const std::string stamp =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros % 1'000'000);
  if (!colour) return fmt::format("{} {} {}: {}\n", stamp, level_name(level), target, message);
  // The timestamp, target and colon are dimmed and the level takes its colour. Each part is reset
  // with \x1b[0m, and the message stays uncoloured.
  return fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}\x1b[0m\x1b[2m:\x1b[0m {}\n", stamp,
                     level_colour(level), level_name(level), target, message);
}

bool install_console_output_from_env() {
  const char* directives = std::getenv("RUST_LOG");
  const char* no_color = std::getenv("NO_COLOR");
  // An empty NO_COLOR still leaves colour on.
  const bool colour = no_color == nullptr || *no_color == '\0';
  auto filter = EnvFilter::parse(
      directives ? directives : "", [](std::string_view directive, std::string_view reason) {
        // Best effort, as every log output is: a failing standard error must not end the run.
        static_cast<void>(
            write_all(STDERR_FILENO, fmt::format("ignoring `{}`: {}\n", directive, reason)));
      });
  // Events come from the main task's threads and from the mDNS thread; one line at a time.
  static std::mutex write_mutex;
  // The parsed filter is moved into the first callback, which answers every enabled check from
  // then on.
  return install(Output{
      [filter = std::move(filter)](std::string_view target, Level level) {
        return filter.enabled(target, level);
      },
      [colour](std::string_view target, Level level, std::string_view message) {
        const std::string line =
            format_line(std::chrono::system_clock::now(), level, target, message, colour);
        // Formatting happens before the lock is taken, so only the write and the flush wait for
        // other threads.
        const std::lock_guard lock(write_mutex);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
      },
  });
}

}  // namespace kestrin::log
