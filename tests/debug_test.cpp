// Debug texts: quoted text escaped as the tools escape it, and the shortest float form.
#include "src/debug.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>
#include <string>

#include "src/utf8.hpp"

namespace kestrin {
namespace {

// One named case for debug_quote. text is a std::string rather than a C string so that it can hold
// the embedded NUL of the named-controls row.
struct QuoteRow {
  const char* name;
  std::string text;
  std::string expected;
};

// SCOPED_TRACE adds the row's name to any failure raised in the loop body, and EXPECT_EQ does not
// stop the loop, so one run reports every row that fails.
void expect_quoted(std::span<const QuoteRow> rows) {
  for (const QuoteRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(debug_quote(row.text), row.expected);
  }
}

TEST(DebugQuote, EscapesLikeTheTools) {
  const QuoteRow rows[] = {
      {"plain", "abc", R"("abc")"},
      {"backslash and quote", R"(a\b"c)", R"("a\\b\"c")"},
      {"named controls", std::string("\t\r\n\0", 4), R"("\t\r\n\0")"},
      {"other control", "\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"single quote stays", "it's", R"("it's")"},
      {"printable non-ASCII stays", "caf\u00e9 \u6771\u4eac \U0001F600",
       "\"caf\u00e9 \u6771\u4eac \U0001F600\""},
      {"C1 control", "\u0085", R"("\u{85}")"},
      {"no-break space", "\u00a0", R"("\u{a0}")"},
      {"zero-width space", "\u200b", R"("\u{200b}")"},
      {"combining mark", "e\u0301", R"("e\u{301}")"},
      {"invalid UTF-8 becomes a replacement",
       "a\xff"
       "b",
       "\"a\uFFFDb\""},
      {"truncated sequence is one replacement", "\xe6\x9d", "\"\uFFFD\""},
      {"encoded surrogate is invalid UTF-8", "\xed\xa0\x80", "\"\uFFFD\uFFFD\uFFFD\""},
  };
  // The array converts to a span over all its rows, so adding a row needs no count anywhere else.
  expect_quoted(rows);
}

// The text of one code point, so that a row names the code point it is about.
std::string text_of(char32_t code_point) {
  std::string text;
  // append_utf8 encodes the code point onto the empty string, so each row is built from the number
  // its name refers to.
  append_utf8(text, code_point);
  return text;
}

// A few code points of each class that the escape table covers, with neighbours that stay raw:
// letters of other planes and scripts, an emoji and its skin-tone modifier.
TEST(DebugQuote, EscapesByUnicodeClass) {
  const QuoteRow rows[] = {
      {"Grapheme_Extend, acute accent", text_of(0x0300), R"("\u{300}")"},
      {"Grapheme_Extend, Thai vowel mark", text_of(0x0e31), R"("\u{e31}")"},
      {"Grapheme_Extend, Devanagari vowel sign", text_of(0x0941), R"("\u{941}")"},
      {"Grapheme_Extend, enclosing circle", text_of(0x20dd), R"("\u{20dd}")"},
      {"Grapheme_Extend, a letter modifier", text_of(0xff9e), R"("\u{ff9e}")"},
      {"Cc, DEL", text_of(0x7f), R"("\u{7f}")"},
      {"Cc, C1 next line", text_of(0x85), R"("\u{85}")"},
      {"Cf, soft hyphen", text_of(0x00ad), R"("\u{ad}")"},
      {"Cf, zero-width space", text_of(0x200b), R"("\u{200b}")"},
      {"Cf, language tag", text_of(0xe0001), R"("\u{e0001}")"},
      {"Co, private use", text_of(0xe000), R"("\u{e000}")"},
      {"Co, plane 16 private use", text_of(0x10fffd), R"("\u{10fffd}")"},
      {"Cn, unassigned Greek", text_of(0x0378), R"("\u{378}")"},
      {"Cn, noncharacter", text_of(0xfffe), R"("\u{fffe}")"},
      {"Cn, past the last plane-3 ideograph", text_of(0x323b0), R"("\u{323b0}")"},
      {"Cn, plane 4", text_of(0x40000), R"("\u{40000}")"},
      {"Cn, plane 14 start", text_of(0xe0000), R"("\u{e0000}")"},
      {"Cn, last code point", text_of(0x10ffff), R"("\u{10ffff}")"},
      {"Zl", text_of(0x2028), R"("\u{2028}")"},
      {"Zp", text_of(0x2029), R"("\u{2029}")"},
      {"Zs, no-break space", text_of(0x00a0), R"("\u{a0}")"},
      {"Zs, em space", text_of(0x2003), R"("\u{2003}")"},
      {"Zs, ideographic space", text_of(0x3000), R"("\u{3000}")"},
      {"the plain space stays", text_of(0x20), R"(" ")"},
      {"tilde stays", text_of(0x7e), R"("~")"},
      {"Latin letter stays", text_of(0x00e9), "\"\u00e9\""},
      {"Thai letter stays", text_of(0x0e01), "\"\u0e01\""},
      {"ideograph stays", text_of(0x65e5), "\"\u65e5\""},
      {"plane-3 ideograph stays", text_of(0x30000), "\"\U00030000\""},
      {"emoji stays", text_of(0x1f600), "\"\U0001F600\""},
      {"skin-tone modifier stays", text_of(0x1f3fb), "\"\U0001F3FB\""},
      {"replacement character stays", text_of(0xfffd), "\"\uFFFD\""},
  };
  expect_quoted(rows);
}

// expected also serves as the failure label, so a failing row shows the text it wanted.
struct FloatRow {
  double value;
  const char* expected;
};

// Whole numbers keep a fraction (1.0, not 1), and the exponent form depends on size. 1e15 still
// prints in full as 1000000000000000.0, while 1e16 prints as 1e16. At the small end, 0.0001 prints
// plainly and 0.00001 prints as 1e-5. Negative zero keeps its sign, and infinities and NaN print
// as words.
TEST(DebugFloat, ShortestRoundTripWithFraction) {
  const FloatRow rows[] = {
      {1.0, "1.0"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {-2.0, "-2.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e20, "1e20"},
      {1.5e300, "1.5e300"},
      {0.0001, "0.0001"},
      {0.00001, "1e-5"},
      {1.25e-7, "1.25e-7"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "NaN"},
  };
  for (const FloatRow& row : rows) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(debug_float(row.value), row.expected);
  }
}

}  // namespace
}  // namespace kestrin
