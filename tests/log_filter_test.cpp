// The "RUST_LOG" filter: directive syntax, which directive decides, and the console line.
#include "tools/src/log_filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kestrin::log {
namespace {

// Both targets share the prefix "kestrin::remote_pairing::", so prefix and longer-target rules can
// be told apart.
constexpr std::string_view kResponder = "kestrin::remote_pairing::responder";
constexpr std::string_view kSocket = "kestrin::remote_pairing::socket";

// Collects each rejected directive with its reason, in the order EnvFilter::parse reports them
// through the callback.
struct Reported {
  std::vector<std::pair<std::string, std::string>> items;
  EnvFilter parse(std::string_view directives) {
    return EnvFilter::parse(directives, [this](std::string_view d, std::string_view r) {
      items.emplace_back(std::string(d), std::string(r));
    });
  }
};

// One query against a parsed filter: the directive string, the target and level asked about, and
// whether it must be enabled.
struct FilterRow {
  const char* name;
  const char* directives;
  std::string_view target;
  Level level;
  bool enabled;
};

// An empty string enables errors only, and "4" means debug. A target matches as a plain text
// prefix, so "kestrin::remote" covers "kestrin::remote_pairing". The longest matching target
// decides whatever the order, and between equal targets the later one wins. With only target
// directives, other targets get nothing. Span directives never match. If every directive is
// invalid, the filter falls back to errors only.
TEST(EnvFilter, MostSpecificMatchingDirectiveDecides) {
  const FilterRow rows[] = {
      {"unset means errors only", "", kResponder, Level::Error, true},
      {"unset hides warnings", "", kResponder, Level::Warn, false},
      {"global debug", "debug", kResponder, Level::Debug, true},
      {"global debug hides trace", "debug", kSocket, Level::Trace, false},
      {"level names ignore case", "DeBuG", kResponder, Level::Debug, true},
      {"numeric level", "4", kResponder, Level::Debug, true},
      {"off", "off", kResponder, Level::Error, false},
      {"target prefix", "kestrin=debug", kResponder, Level::Debug, true},
      {"target prefix is textual", "kestrin::remote=info", kResponder, Level::Info, true},
      {"target without level means trace", "kestrin::remote_pairing::socket", kSocket, Level::Trace,
       true},
      {"other target not matched, no default", "kestrin=debug", "avahi", Level::Error, false},
      {"longer target wins", "kestrin=debug,kestrin::remote_pairing::socket=warn", kSocket,
       Level::Debug, false},
      {"longer target wins in any order", "kestrin::remote_pairing::socket=warn,kestrin=debug",
       kSocket, Level::Warn, true},
      {"shorter target still applies elsewhere",
       "kestrin=debug,kestrin::remote_pairing::socket=warn", kResponder, Level::Debug, true},
      {"target beats global", "trace,kestrin=error", kResponder, Level::Warn, false},
      {"global applies to other targets", "warn,kestrin=trace", "avahi", Level::Warn, true},
      {"later of equal directives wins", "kestrin=debug,kestrin=error", kResponder, Level::Debug,
       false},
      {"span directives never match", "kestrin[pair]=trace", kResponder, Level::Error, false},
      {"only invalid directives: errors only", "kestrin=loud", kResponder, Level::Error, true},
      {"empty directives are skipped", ",,debug,", kResponder, Level::Debug, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh collector per row keeps reports from piling up across rows.
    Reported reported;
    EXPECT_EQ(reported.parse(row.directives).enabled(row.target, row.level), row.enabled);
  }
}

// Each invalid directive is reported with its own text and reason, in input order, and then
// skipped. The valid "debug" between them still takes effect, enabling debug but not trace.
TEST(EnvFilter, InvalidDirectivesAreReportedAndSkipped) {
  Reported reported;
  const auto filter = reported.parse("kestrin=loud,debug,bad target,=info");
  const std::string level_reason =
      "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
      "\"debug\", \"trace\", or a number 0-5";
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"kestrin=loud", level_reason},
      {"bad target", "invalid filter directive"},
      {"=info", "invalid filter directive"},
  };
  EXPECT_EQ(reported.items, expected);
  EXPECT_TRUE(filter.enabled(kResponder, Level::Debug));
  EXPECT_FALSE(filter.enabled(kResponder, Level::Trace));
}

// The time is written in UTC with microseconds and a trailing Z. The level is right-aligned to
// five characters, as in " WARN", and followed by the target, a colon, the message and a newline.
// With colour, the time, target and colon are dimmed, WARN is yellow, and each is reset right
// after.
TEST(FormatLine, PlainAndColoured) {
  using namespace std::chrono;
  const auto time = sys_days{2026y / 12 / 12} + 13h + 5min + 9s + 123456us;
  EXPECT_EQ(format_line(time, Level::Debug, kResponder, "Waiting for pair-setup M1", false),
            "2026-12-12T13:05:09.123456Z DEBUG kestrin::remote_pairing::responder: "
            "Waiting for pair-setup M1\n");
  EXPECT_EQ(format_line(time, Level::Warn, "avahi", "x", false),
            "2026-12-12T13:05:09.123456Z  WARN avahi: x\n");
  EXPECT_EQ(format_line(time, Level::Warn, "avahi", "x", true),
            "\x1b[2m2026-12-12T13:05:09.123456Z\x1b[0m \x1b[33m WARN\x1b[0m "
            "\x1b[2mavahi\x1b[0m\x1b[2m:\x1b[0m x\n");
}

}  // namespace
}  // namespace kestrin::log
