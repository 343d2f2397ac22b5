// The console edge both programs share: escaped peer text and the shaped command line.
#include "tools/src/console.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "src/error.hpp"
#include "src/utf8.hpp"

namespace kestrin::console {
namespace {

// Peer text as a log line shows it (controls only) and as the console shows a device's name,
// model and udid (also what is invisible or reorders what follows).
TEST(PeerText, EscapedForTheLogAndForTheConsole) {
  // Each row holds the raw peer text and its two escaped forms. escape_controls is for log lines
  // and escape_invisible is for the console.
  struct Row {
    const char* name;
    std::string in;
    std::string log;
    std::string console = {};  // empty: as for the log
  };
  const Row rows[] = {
      {"plain", "Test iPhone", "Test iPhone"},
      {"empty", "", ""},
      {"window title", "Evil\x1b]0;owned\x07 TV", "Evil\\u{1b}]0;owned\\u{7} TV"},
      {"clear screen", "\x1b[2J\x1b[H", "\\u{1b}[2J\\u{1b}[H"},
      {"line feed, return and tab", "a\nb\rc\td", "a\\u{a}b\\u{d}c\\u{9}d"},
      {"nul and unit separator", std::string("\0\x1f", 2), "\\u{0}\\u{1f}"},
      {"delete", "x\x7f", "x\\u{7f}"},
      {"C1 controls", "\u0080\u009b2J\u009f", "\\u{80}\\u{9b}2J\\u{9f}"},
      {"printable neighbours stay", " ~\u00a0\u00ff", " ~\u00a0\u00ff"},
      {"other scripts stay", "Wohnzimmer \u00e4 \u6771\u4eac \U0001f4f1",
       "Wohnzimmer \u00e4 \u6771\u4eac \U0001f4f1"},
      {"backslash and quote stay", "a\\u{1b}\"", "a\\u{1b}\""},
      // A lone byte 0x9b is a control introducer on terminals that read bytes as Latin-1.
      {"malformed bytes",
       "a\x9b"
       "b\xc2",
       "a\ufffdb\ufffd"},
      {"bidi override", "TV\u202egnp.exe", "TV\u202egnp.exe", "TV\\u{202e}gnp.exe"},
      {"bidi isolates and marks", "\u2066\u2067\u2068\u2069\u061c\u200e\u200f",
       "\u2066\u2067\u2068\u2069\u061c\u200e\u200f",
       "\\u{2066}\\u{2067}\\u{2068}\\u{2069}\\u{61c}\\u{200e}\\u{200f}"},
      {"zero-width characters", "a\u200b\u200c\u200d\u2060\ufeffb",
       "a\u200b\u200c\u200d\u2060\ufeffb", "a\\u{200b}\\u{200c}\\u{200d}\\u{2060}\\u{feff}b"},
      {"soft hyphen", "Wohn\u00adzimmer", "Wohn\u00adzimmer", "Wohn\\u{ad}zimmer"},
      {"line and paragraph separators", "a\u2028b\u2029", "a\u2028b\u2029", "a\\u{2028}b\\u{2029}"},
      {"tag characters", "\U000e0001\U000e0041", "\U000e0001\U000e0041", "\\u{e0001}\\u{e0041}"},
      {"combining marks and private use stay", "e\u0301\u20dd\ue000\U000f0000",
       "e\u0301\u20dd\ue000\U000f0000"},
      {"other spaces stay", "a\u2003b\u3000", "a\u2003b\u3000"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(escape_controls(row.in), row.log);
    // An empty console field stands for the log form. For the "empty" row both forms are empty
    // anyway.
    EXPECT_EQ(escape_invisible(row.in), row.console.empty() ? row.log : row.console);
  }
}

// shape_arguments takes the options that need a value and the flags that must not have one. It
// either returns the arguments in a shape the parser reads unambiguously, or names the first
// option it refuses.
TEST(ShapeArguments, EmptyJoinedValuesMissingValuesAndFlagsWithValues) {
  constexpr std::string_view kWithValue[] = {"--name", "--model", "--port", "--out"};
  constexpr std::string_view kFlags[] = {"--pinless", "--help"};
  struct Row {
    const char* name;
    std::vector<const char*> args;  // after the program name
    std::vector<std::string> shaped;
    std::optional<RefusedOption> refused = {};
  };
  const auto missing = [](const char* option) {
    return RefusedOption{RefusedOption::Why::MissingValue, option};
  };
  const auto flag_with_value = [](const char* option) {
    return RefusedOption{RefusedOption::Why::FlagWithValue, option};
  };
  // "--opt=" with an empty value is split into "--opt" and "", while other joined values stay
  // whole. A separate value may start with one dash, or be "-", except "-h". A value option
  // followed by a known flag, "-h", a joined option, "--" or nothing is MissingValue. A flag given
  // any "=value", even empty or false, is FlagWithValue. Unknown options and everything after "--"
  // pass unchanged.
  const Row rows[] = {
      {"untouched",
       {"--name", "x", "--pinless", "--port=80"},
       {"--name", "x", "--pinless", "--port=80"}},
      {"empty joined value", {"--port=", "--pinless"}, {"--port", "", "--pinless"}},
      {"empty joined value last", {"--name="}, {"--name", ""}},
      {"joined value with an equals sign", {"--name=a=b"}, {"--name=a=b"}},
      {"separate values that look like short options",
       {"--port", "-1", "--name", "-", "--model", "-x"},
       {"--port", "-1", "--name", "-", "--model", "-x"}},
      {"value that starts with dashes, joined", {"--name=--pinless"}, {"--name=--pinless"}},
      {"value option before a flag", {"--name", "--pinless"}, {}, missing("--name")},
      {"value option before the short help", {"--name", "-h"}, {}, missing("--name")},
      {"value option before a joined value", {"--out", "--port="}, {}, missing("--out")},
      {"value option before a flag with a value", {"--port", "--pinless=1"}, {}, missing("--port")},
      {"value option before the positional mark", {"--name", "--", "x"}, {}, missing("--name")},
      {"value option at the end", {"--port"}, {}, missing("--port")},
      {"unknown option left to the parser", {"--bogus=", "-h"}, {"--bogus=", "-h"}},
      {"after the positional mark",
       {"--", "--port=", "--pinless=no"},
       {"--", "--port=", "--pinless=no"}},
      {"flag with false", {"--pinless=false"}, {}, flag_with_value("--pinless")},
      {"flag with true", {"--port", "1", "--pinless=true"}, {}, flag_with_value("--pinless")},
      {"flag with an empty value", {"--pinless="}, {}, flag_with_value("--pinless")},
      {"help with a value", {"--help=x"}, {}, flag_with_value("--help")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<const char*> argv = {"prog"};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    // On success the result still starts with the program name, as the expected vector below does.
    const auto shaped =
        shape_arguments(static_cast<int>(argv.size()), argv.data(), {kWithValue, kFlags});
    if (row.refused) {
      ASSERT_FALSE(shaped.has_value());
      EXPECT_EQ(shaped.error(), *row.refused);
    } else {
      // If shaping fails unexpectedly, the refused option is printed to show where.
      ASSERT_TRUE(shaped.has_value()) << shaped.error().option;
      std::vector<std::string> expected = {"prog"};
      expected.insert(expected.end(), row.shaped.begin(), row.shaped.end());
      EXPECT_EQ(*shaped, expected);
    }
  }
}

}  // namespace
}  // namespace kestrin::console
