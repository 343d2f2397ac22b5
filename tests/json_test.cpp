// JSON of RPPairing bodies: both conversion tables, the compact writer, and the parser's
// values, limits and error positions.
#include "src/remote_pairing/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "plist_helpers/value.hpp"

namespace kestrin::remote_pairing {
namespace {

namespace pl = plist_helpers;

// Turns a plist value into JSON, then into compact text. A failed write is flagged by EXPECT_TRUE
// and yields "<error>", so the row's comparison fails readably rather than dereferencing an empty
// result.
std::string sent_text(const pl::Value& value) {
  auto text = write_json(plist_to_json(value));
  EXPECT_TRUE(text.has_value());
  return text.value_or("<error>");
}

// Parses and converts back to a plist value. On failure it reports the input with the parser's
// message and returns a default Value, so the test goes on to its comparison.
pl::Value received(std::string_view text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed.has_value()) << text << ": " << parsed.error().message;
  return parsed ? json_to_plist(*parsed) : pl::Value();
}

// Inserts entries in the given order. The sending table relies on this to show that output order
// does not follow insertion order.
pl::Dictionary dictionary(std::initializer_list<std::pair<std::string, pl::Value>> entries) {
  pl::Dictionary d;
  for (const auto& [key, value] : entries) d.insert(key, value);
  return d;
}

TEST(JsonWrite, SendingTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    const char* name;
    pl::Value value;
    std::string text;
  };
  const Row rows[] = {
      {"keys in ascending byte order", dictionary({{"b", 1}, {"a", true}, {"B", false}}),
       R"({"B":false,"a":true,"b":1})"},
      {"nested",
       dictionary({{"x", pl::Array{pl::Value(pl::Dictionary{}), pl::Value(pl::Array{})}}}),
       R"({"x":[{},[]]})"},
      {"negative integer", -5, "-5"},
      {"2^63", pl::Integer::from_unsigned(std::uint64_t{1} << 63), "9223372036854775808"},
      {"largest", pl::Integer::from_unsigned(UINT64_MAX), "18446744073709551615"},
      {"smallest", pl::Integer(INT64_MIN), "-9223372036854775808"},
      {"NaN", nan, "null"},
      {"infinity", -inf, "null"},
      {"real", 2.5, "2.5"},
      {"whole real", 1.0, "1.0"},
      {"negative zero", -0.0, "-0.0"},
      {"tenth", 0.1, "0.1"},
      // No message carries a real; these pin the writer's form so that a change shows.
      {"positional up to 1e15", 123456789012345.0, "123456789012345.0"},
      {"exponent from 1e15", 1e15, "1e+15"},
      {"positional down to 1e-4", 0.0001, "0.0001"},
      {"exponent below 1e-4", 1.5e-6, "1.5e-06"},
      {"huge", -1.5e300, "-1.5e+300"},
      {"data", pl::Data{{1, 2, 255}}, "[1,2,255]"},
      {"empty data", pl::Data{}, "[]"},
      {"date", pl::Date{0}, R"("2001-01-01T00:00:00Z")"},
      {"uid", pl::Uid{7}, "7"},
      {"booleans", pl::Array{true, false}, "[true,false]"},
      {"escapes", std::string("\"\\/\b\f\n\r\t\x01\x1f\x7f"),
       R"("\"\\/\b\f\n\r\t\u0001\u001f)"
       "\x7f\""},
      {"non-ASCII unchanged", std::string("\xC3\xA9\xF0\x9F\x98\x80"),
       "\"\xC3\xA9\xF0\x9F\x98\x80\""},
  };
  // Names the failing row, since a value's text alone may not identify it.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(sent_text(row.value), row.text);
  }
}

// A write rejects text that is not valid UTF-8, whether a stray 0xFF byte or the overlong two-byte
// NUL in a key. The error carries line and column 0, because writing has no source position.
TEST(JsonWrite, RefusesTextThatIsNotUtf8) {
  const JsonError expected{"string is not valid UTF-8", 0, 0};
  EXPECT_EQ(write_json(plist_to_json(std::string("a\xFF"))).error(), expected);
  EXPECT_EQ(write_json(plist_to_json(dictionary({{"\xC0\x80", 1}}))).error(), expected);
  // A surrogate encoded in UTF-8 is not valid text either.
  EXPECT_EQ(write_json(plist_to_json(std::string("\xED\xA0\x80"))).error(), expected);
}

TEST(JsonParse, ReceivingTable) {
  struct Row {
    const char* name;
    std::string text;
    pl::Value value;
  };
  const Row rows[] = {
      {"null is an empty string", "null", std::string()},
      {"array of integers and a real", "[1,-2,2.5]", pl::Array{1, -2, 2.5}},
      {"negative", "-5", -5},
      {"2^63", "9223372036854775808", pl::Integer::from_unsigned(std::uint64_t{1} << 63)},
      {"largest unsigned", "18446744073709551615", pl::Integer::from_unsigned(UINT64_MAX)},
      {"past 64 bits", "18446744073709551616", 18446744073709551616.0},
      {"smallest signed", "-9223372036854775808", pl::Integer(INT64_MIN)},
      {"below signed range", "-9223372036854775809", -9223372036854775808.0},
      {"exponent makes a real", "1e2", 100.0},
      {"fraction makes a real", "3.0", 3.0},
      {"underflow is zero", "1E-400", 0.0},
      {"subnormal kept", "-5e-324", -5e-324},
      {"huge exponent of zero", "0e99999999999", 0.0},
      {"booleans", "[true,false]", pl::Array{true, false}},
      {"white space around", " \t\r\n{ \"a\" : [ ] }\n ", dictionary({{"a", pl::Array{}}})},
      {"escapes", R"("\"\\\/\b\f\n\r\t\u00e9\u0000")",
       std::string("\"\\/\b\f\n\r\t\xC3\xA9\0", 11)},
      {"surrogate pair", R"("\ud83d\ude00")", std::string("\xF0\x9F\x98\x80")},
      {"raw UTF-8", "\"\xE2\x82\xAC\"", std::string("\xE2\x82\xAC")},
      {"duplicate key: last wins", R"({"b":1,"a":2,"b":3})", dictionary({{"a", 2}, {"b", 3}})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(received(row.text), row.value);
  }
}

// Keys are reordered by byte value at every level, regardless of their order in the text.
TEST(JsonParse, ObjectsBecomeDictionariesInKeyOrder) {
  const pl::Value value = received(R"({"b":1,"a":{"z":1,"y":2},"B":0})");
  EXPECT_EQ(pl::debug_pretty(value),
            "Dictionary({\n"
            "    \"B\": Integer(0),\n"
            "    \"a\": Dictionary({\n"
            "        \"y\": Integer(2),\n"
            "        \"z\": Integer(1),\n"
            "    }),\n"
            "    \"b\": Integer(1),\n"
            "})");
}

// "-0" becomes a real rather than integer zero, which is the only way its sign survives.
TEST(JsonParse, NegativeZeroIsARealWithItsSign) {
  const pl::Value value = received("-0");
  ASSERT_NE(value.as_real(), nullptr);
  EXPECT_TRUE(std::signbit(*value.as_real()));
}

// Data comes back as an array of byte integers. NaN is written as null and so reads back as an
// empty string. 2^63, -5 and 0.1 return equal, so the real's written form reads back to the same
// double.
TEST(JsonParse, ValuesComeBackAsTheirWireKind) {
  // Data and non-finite reals do not survive the trip as what they were.
  EXPECT_EQ(received(sent_text(pl::Data{{1, 2}})), (pl::Array{1, 2}));
  EXPECT_EQ(received(sent_text(std::numeric_limits<double>::quiet_NaN())),
            pl::Value(std::string()));
  const pl::Value big = pl::Integer::from_unsigned(std::uint64_t{1} << 63);
  EXPECT_EQ(received(sent_text(big)), big);
  EXPECT_EQ(received(sent_text(-5)), pl::Value(-5));
  EXPECT_EQ(received(sent_text(0.1)), pl::Value(0.1));
}

TEST(JsonParse, ErrorsCarryMessageLineAndColumn) {
  struct Row {
    std::string text;
    JsonError error;
  };
  // 129 opening brackets, one past the limit. The error points at the 129th.
  const std::string deep(129, '[');
  const Row rows[] = {
      {"", {"EOF while parsing a value", 1, 0}},
      {"   ", {"EOF while parsing a value", 1, 3}},
      {"{}x", {"trailing characters", 1, 3}},
      {"{} \n x", {"trailing characters", 2, 2}},
      {"[1,]", {"trailing comma", 1, 4}},
      {"{\"a\":1,}", {"trailing comma", 1, 8}},
      {"[\n1,\n]", {"trailing comma", 3, 1}},
      {"[1 2]", {"expected `,` or `]`", 1, 4}},
      {"[1x]", {"expected `,` or `]`", 1, 3}},
      // Columns count bytes: the two of "é" are two columns.
      {"[\"\xC3\xA9\" 1]", {"expected `,` or `]`", 1, 7}},
      {"{\"a\" 1}", {"expected `:`", 1, 6}},
      {"{\"a\":1 \"b\":2}", {"expected `,` or `}`", 1, 8}},
      {"{1:2}", {"key must be a string", 1, 2}},
      {"[,1]", {"expected value", 1, 2}},
      {"{\"a\":}", {"expected value", 1, 6}},
      {"x", {"expected value", 1, 1}},
      {"+1", {"expected value", 1, 1}},
      {"[", {"EOF while parsing a list", 1, 1}},
      {"[1,", {"EOF while parsing a value", 1, 3}},
      {"{", {"EOF while parsing an object", 1, 1}},
      {"{\"a\"", {"EOF while parsing an object", 1, 4}},
      {"\"abc", {"EOF while parsing a string", 1, 4}},
      {"\"\\u00", {"EOF while parsing a string", 1, 5}},
      {"tru", {"EOF while parsing a value", 1, 3}},
      {"trux", {"expected ident", 1, 4}},
      {"01", {"invalid number", 1, 2}},
      {"-", {"EOF while parsing a value", 1, 1}},
      {"-a", {"invalid number", 1, 2}},
      {"1.", {"EOF while parsing a value", 1, 2}},
      {"1.e5", {"invalid number", 1, 3}},
      {"1e", {"EOF while parsing a value", 1, 2}},
      {"1e+", {"EOF while parsing a value", 1, 3}},
      {"1ex", {"invalid number", 1, 3}},
      {"1e400", {"number out of range", 1, 5}},
      {"[1e99999999999]", {"number out of range", 1, 13}},
      {"\"\\x\"", {"invalid escape", 1, 3}},
      {"\"\\u12G4\"", {"invalid escape", 1, 7}},
      {"\"\\uDC00\"", {"lone leading surrogate in hex escape", 1, 7}},
      {"\"\\uD800\"", {"unexpected end of hex escape", 1, 8}},
      {"\"\\uD800\\u0041\"", {"lone leading surrogate in hex escape", 1, 13}},
      {"\"a\x01\"", {"control character (\\u0000-\\u001F) found while parsing a string", 1, 3}},
      {"\"a\nb\"", {"control character (\\u0000-\\u001F) found while parsing a string", 2, 0}},
      {"\"\xFF\"", {"invalid unicode code point", 1, 3}},
      {"{\"\xC3\":1}", {"invalid unicode code point", 1, 4}},
      {deep, {"recursion limit exceeded", 1, 129}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // Every row must fail, so ASSERT stops before error() is taken from a successful result.
    const auto parsed = parse_json(row.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), row.error);
  }
}

// 128 nested arrays parse and 129 do not. Objects count toward the same depth, so 128 nested
// objects inside one array exceed it.
TEST(JsonParse, NestingIsBoundedAt128Levels) {
  // Builds `depth` openers, then `inner`, then as many closers.
  const auto nested = [](std::size_t depth, char open, std::string_view inner, char close) {
    return std::string(depth, open) + std::string(inner) + std::string(depth, close);
  };
  EXPECT_TRUE(parse_json(nested(128, '[', "", ']')).has_value());
  EXPECT_EQ(parse_json(nested(129, '[', "", ']')).error(),
            (JsonError{"recursion limit exceeded", 1, 129}));

  // Builds 128 levels of {"k": around a final 1, then closes all 128.
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"k\":";
  objects += "1" + std::string(128, '}');
  EXPECT_TRUE(parse_json(objects).has_value());
  EXPECT_EQ(parse_json("[" + objects + "]").error().message, "recursion limit exceeded");

  // Depth is released on the way out: siblings may each go deep.
  EXPECT_TRUE(parse_json("[" + nested(127, '[', "", ']') + "," + nested(127, '[', "", ']') + "]")
                  .has_value());
}

}  // namespace
}  // namespace kestrin::remote_pairing
