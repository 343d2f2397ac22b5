// OPACK: exact bytes both ways, the decoder's back-references and keys, and every error text.
#include "src/remote_pairing/opack.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <latch>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "plist_helpers/value.hpp"
#include "src/bytes.hpp"
#include "tests/support/hex.hpp"

namespace kestrin::remote_pairing {
namespace {

using plist_helpers::Array;
using plist_helpers::Data;
using plist_helpers::Date;
using plist_helpers::Dictionary;
using plist_helpers::Integer;
using plist_helpers::Uid;
using plist_helpers::Value;
using Bytes = std::vector<std::uint8_t>;

// The tables spell bytes as hex("e1 41 61 01").
constexpr auto hex = test::from_hex;

// Appends each part in the order given. Tables use it to build an expected encoding from a header,
// then the payload, then sometimes a trailing terminator.
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// plist_to_opack_inner appends to the buffer it is given; the 300-text test builds one array by
// repeated calls on the same buffer. Starting from an empty vector therefore yields just this
// value's bytes.
Bytes encode(const Value& value) {
  Bytes out;
  plist_to_opack_inner(value, out);
  return out;
}

// Entries are inserted in the listed order, and the wire-order test shows that order reaching the
// encoding unchanged, so tables can spell keys in the order they expect to see them.
Dictionary dictionary(std::initializer_list<std::pair<std::string, Value>> entries) {
  Dictionary d;
  for (const auto& [key, value] : entries) d.insert(key, value);
  return d;
}

// Items 0, 1, 2, ... as small integers, and their encodings back to back.
Array small_integers(std::size_t count) {
  // Each item is an Integer of its own index, so the array's Nth item is N.
  Array items;
  for (std::size_t i = 0; i < count; ++i) items.emplace_back(Integer(static_cast<std::int64_t>(i)));
  return items;
}
// 0x08 + i is the one-byte form of integer i, which the canonical rows bear out only up to 39
// (0x2f); 40 already needs 0x30 plus a byte. Callers must stay below 40, and they use 14 and 15.
Bytes small_integer_bytes(std::size_t count) {
  Bytes out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(static_cast<std::uint8_t>(0x08 + i));
  return out;
}

// Keys "a", "b", ... each holding true.
Dictionary flag_dictionary(std::size_t count) {
  // Keys are single letters from 'a', so the count must stay within the alphabet for the keys to
  // be distinct; callers use 14 and 15.
  Dictionary d;
  for (std::size_t i = 0; i < count; ++i)
    d.insert(std::string(1, static_cast<char>('a' + i)), true);
  return d;
}
// Each entry is 0x41 (text of one byte), the key letter, then 0x01 for true, matching the
// "dictionary a=true" row after its e1 header.
Bytes flag_dictionary_bytes(std::size_t count) {
  Bytes out;
  for (std::size_t i = 0; i < count; ++i) {
    // Key, letter and value are three bytes per entry, so 14 entries give 42 bytes after the
    // header.
    out.insert(out.end(), {0x41, static_cast<std::uint8_t>('a' + i), 0x01});
  }
  return out;
}

// One table entry: the name labels failures through SCOPED_TRACE, and value and bytes are the pair
// being checked against each other.
struct Row {
  std::string name;
  Value value;
  Bytes bytes;
};

// The lengths sit on either side of the short-length limit. 32 bytes fit the tag alone as 0x60, 33
// need 0x61 plus one length byte, and 256 need 0x62 plus two length bytes, low byte first (00 01).
const std::string text32(32, 'x');
const std::string text33(33, 'y');
const std::string text256(256, 'z');
// Data follows the same scheme from 0x70: 16 bytes give tag 0x80, and 300 bytes give 0x92 with
// length 2c 01, that is 0x012c = 300.
const Bytes data16(16, 0xab);
const Bytes data300(300, 0xcd);

// The encoder writes exactly these bytes and the decoder reads them back to the same value.
std::vector<Row> canonical_rows() {
  // The rows walk the encoder's size steps. Integers: 39 is one byte (2f); 40 through 255 use 0x30
  // plus a byte; 256 jumps to four bytes low byte first (0x32); 2^32 needs eight (0x33). Reals:
  // 1.5 and infinity fit a four-byte float (0x35); 0.1 and 1e300 need eight (0x36). Containers: 14
  // items are counted in the tag (0xde), while 15 switch to 0xdf with a closing 0x03.
  return {
      {"dictionary a=true", dictionary({{"a", true}}), hex("e1 41 61 01")},
      {"true", true, hex("01")},
      {"false", false, hex("02")},
      {"integer 0", 0, hex("08")},
      {"integer 39", 39, hex("2f")},
      {"integer 40", 40, hex("30 28")},
      {"integer 255", 255, hex("30 ff")},
      {"integer 256", 256, hex("32 00 01 00 00")},
      {"integer 65536", 65536, hex("32 00 00 01 00")},
      {"integer 2^32 - 1", 0xffffffffU, hex("32 ff ff ff ff")},
      {"integer 2^32", std::uint64_t{1} << 32, hex("33 00 00 00 00 01 00 00 00")},
      {"integer 2^64 - 1", std::numeric_limits<std::uint64_t>::max(),
       hex("33 ff ff ff ff ff ff ff ff")},
      {"real 1.5", 1.5, hex("35 3f c0 00 00")},
      {"real 0.1", 0.1, hex("36 3f b9 99 99 99 99 99 9a")},
      {"real infinity", std::numeric_limits<double>::infinity(), hex("35 7f 80 00 00")},
      {"real beyond float range", 1e300, hex("36 7e 37 e4 3c 88 00 75 9c")},
      {"empty text", "", hex("40")},
      {"text of 32 bytes", text32, join({hex("60"), to_vector(bytes_of(text32))})},
      {"text of 33 bytes", text33, join({hex("61 21"), to_vector(bytes_of(text33))})},
      {"text of 256 bytes", text256, join({hex("62 00 01"), to_vector(bytes_of(text256))})},
      {"text in two-byte UTF-8", "\xc3\xa9", hex("42 c3 a9")},
      {"text in four-byte UTF-8", "\xf0\x9f\x98\x80", hex("44 f0 9f 98 80")},
      {"empty data", Data{}, hex("70")},
      {"data of 16 bytes", Data{data16}, join({hex("80"), data16})},
      {"data of 300 bytes", Data{data300}, join({hex("92 2c 01"), data300})},
      {"empty array", Array{}, hex("d0")},
      {"array of 14 items", small_integers(14), join({hex("de"), small_integer_bytes(14)})},
      {"array of 15 items", small_integers(15),
       join({hex("df"), small_integer_bytes(15), hex("03")})},
      {"empty dictionary", Dictionary{}, hex("e0")},
      {"dictionary of 14 entries", flag_dictionary(14),
       join({hex("ee"), flag_dictionary_bytes(14)})},
      {"dictionary of 15 entries", flag_dictionary(15),
       join({hex("ef"), flag_dictionary_bytes(15), hex("03")})},
      {"nested containers", Array{dictionary({{"k", Array{1, "v"}}})},
       hex("d1 e1 41 6b d2 09 41 76")},
  };
}

// Every row must encode to exactly its bytes and decode back to an equal value, so these rows pin
// both directions at once.
TEST(Opack, CanonicalRowsEncodeAndDecode) {
  for (const Row& row : canonical_rows()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(encode(row.value), row.bytes);
    auto decoded = opack_to_plist(row.bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, row.value);
  }
}

// Keys z then a are written and read in insertion order, not sorted. The first decoded key must
// still be z.
TEST(Opack, DictionaryKeepsEntryOrderOnTheWire) {
  const Dictionary d = dictionary({{"z", 1}, {"a", 2}});
  EXPECT_EQ(encode(d), hex("e2 41 7a 09 41 61 0a"));
  auto decoded = opack_to_plist(hex("e2 41 7a 09 41 61 0a"));
  ASSERT_TRUE(decoded.has_value());
  ASSERT_NE(decoded->as_dictionary(), nullptr);
  EXPECT_EQ(decoded->as_dictionary()->begin()->key, "z");
}

// These values do not survive a round trip, so only the encoder side is checked. Negative integers
// come out as zero, and Date or Uid produce no bytes. Inside a container the count shrinks to
// match: the three-item array with a date is written with header d2, for two items.
TEST(Opack, EncoderOnlyRows) {
  const std::vector<Row> rows = {
      {"negative integer is written as 0", -1, hex("08")},
      {"most negative integer is written as 0", std::numeric_limits<std::int64_t>::min(),
       hex("08")},
      {"NaN keeps 64 bits", std::numeric_limits<double>::quiet_NaN(),
       hex("36 7f f8 00 00 00 00 00 00")},
      {"date writes nothing", Date{1.0}, {}},
      {"uid writes nothing", Uid{7}, {}},
      {"date item is left out of an array", Array{1, Date{2.0}, 2}, hex("d2 09 0a")},
      {"uid entry is left out of a dictionary", dictionary({{"u", Uid{1}}, {"a", true}}),
       hex("e1 41 61 01")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(encode(row.value), row.bytes);
  }
}

// Forms the encoder never writes but peers may.
std::vector<Row> decoder_rows() {
  // Back-references use 0xa0 plus an index, or 0xc1/0xc4 followed by a one- or eight-byte index.
  // In "repeated text takes no index" the second "a" matches the first and is given no index, so
  // "b" gets index 1 and a1 names it. In "key named by back-reference", a0 reuses "k" as a key,
  // and the later false replaces the earlier true.
  return {
      {"two-byte integer", 4660, hex("31 34 12")},
      {"eight-byte small integer", 5, hex("33 05 00 00 00 00 00 00 00")},
      {"long-form short text", "A", hex("61 01 41")},
      {"eight-byte length data", Data{{0x01}}, hex("94 01 00 00 00 00 00 00 00 01")},
      {"64-bit real that fits 32 bits", 1.5, hex("36 3f f8 00 00 00 00 00 00")},
      {"terminated empty array", Array{}, hex("df 03")},
      {"terminated empty dictionary", Dictionary{}, hex("ef 03")},
      {"terminated array of one", Array{true}, hex("df 01 03")},
      {"repeated text takes no index", Array{"a", "a", "b", "b"}, hex("d4 41 61 41 61 41 62 a1")},
      {"back-reference to an integer", Array{5, 5}, hex("d2 30 05 a0")},
      {"long-form back-reference", Array{"a", "a"}, hex("d2 41 61 c1 00")},
      {"eight-byte back-reference", Array{"a", "a"}, hex("d2 41 61 c4 00 00 00 00 00 00 00 00")},
      {"key named by back-reference replaces in place", dictionary({{"k", false}}),
       hex("e2 41 6b 01 a0 02")},
      {"value back-reference to a key", dictionary({{"k", "k"}}), hex("e1 41 6b a0")},
      {"duplicate key keeps its first position", dictionary({{"a", 3}, {"b", 2}}),
       hex("e3 41 61 09 41 62 0a 41 61 0b")},
  };
}

// Only decoding is checked, since the encoder would write these values in their shorter canonical
// forms.
TEST(Opack, DecoderOnlyRows) {
  for (const Row& row : decoder_rows()) {
    SCOPED_TRACE(row.name);
    auto decoded = opack_to_plist(row.bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, row.value);
  }
}

// The index hashes through a context that each thread prepares for itself. Were one context
// shared, a thread's hash would take in bytes of another thread's value: an equal value would be
// missed and take an index of its own, a back-reference would then name the wrong value and a
// repeated key would stand twice. Every thread decodes both tables many times over, all at once,
// and must get each row's value, as one thread alone does.
TEST(Opack, TablesDecodeAlikeOnEightThreads) {
  constexpr std::size_t threads = 8;
  constexpr std::size_t rounds = 1000;
  // Both tables together give the threads every back-reference and repeated-key row as well as the
  // plain ones.
  std::vector<Row> rows = canonical_rows();
  std::ranges::move(decoder_rows(), std::back_inserter(rows));
  // Each thread keeps the first row it got wrong, so that a fault shows once per thread.
  std::vector<std::string> first_wrong(threads);
  // Every worker waits here until all eight have arrived, so their decodes overlap instead of
  // running one after another.
  std::latch start(threads);
  {
    // The jthreads join as this block ends, so first_wrong is read below only after every worker
    // has stopped.
    std::vector<std::jthread> workers;
    for (std::size_t t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        start.arrive_and_wait();
        // A thread stops after its first mismatch, both by the break and by this loop condition.
        for (std::size_t round = 0; round < rounds && first_wrong[t].empty(); ++round) {
          for (const Row& row : rows) {
            const auto decoded = opack_to_plist(row.bytes);
            // The comparison is false for any error, which then records the decoder's own message
            // rather than "another value".
            if (decoded != row.value) {
              first_wrong[t] = fmt::format("{} in round {}: {}", row.name, round,
                                           decoded ? "another value" : decoded.error());
              break;
            }
          }
        }
      });
    }
  }
  for (std::size_t t = 0; t < threads; ++t) {
    EXPECT_EQ(first_wrong[t], "") << "thread " << t;
  }
}

TEST(Opack, DuplicateKeyDoesNotMoveOrGrow) {
  // Key a is written with 1, b with 2, then a again with 3; expected outcome is two entries, a
  // still first, now holding 3.
  auto decoded = opack_to_plist(hex("e3 41 61 09 41 62 0a 41 61 0b"));
  ASSERT_TRUE(decoded.has_value());
  const Dictionary* d = decoded->as_dictionary();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->size(), 2U);
  EXPECT_EQ(d->begin()->key, "a");
  EXPECT_EQ(d->begin()->value, Value(3));
}

// Equal values share one index: integers whatever their width, 0.0 and -0.0, a value seen by
// an earlier call; a NaN never matches, and small integers and booleans are never offered.
TEST(Opack, RememberedListFollowsValueEquality) {
  // remembered is the expected length of the list after one decode; earlier seeds the list as if a
  // previous call had left those values in it.
  struct RememberRow {
    std::string name;
    Bytes bytes;
    std::size_t remembered;
    std::vector<Value> earlier = {};
  };
  // Worked cases: 30 05 and 31 05 00 are both 5 and share one index. The two NaNs never match each
  // other, so they take two. 01 02 09 (true, false, small 1) takes none. Text "a" and data "a" are
  // different kinds and take two.
  const std::vector<RememberRow> rows = {
      {"same integer at two widths", hex("d2 30 05 31 05 00"), 1},
      {"zero and negative zero", hex("d2 35 00 00 00 00 35 80 00 00 00"), 1},
      {"NaN twice", hex("d2 36 7f f8 00 00 00 00 00 00 36 7f f8 00 00 00 00 00 00"), 2},
      {"text and equal data stay apart", hex("d2 41 61 71 61"), 2},
      {"booleans and small integers", hex("d3 01 02 09"), 0},
      {"key and equal value", hex("e1 41 6b 41 6b"), 1},
      {"back-reference is not offered again", hex("d2 41 61 a0"), 1},
      {"same real at two widths", hex("d2 35 3f c0 00 00 36 3f f8 00 00 00 00 00 00"), 1},
      {"integer and equal real stay apart", hex("d2 30 01 35 3f 80 00 00"), 2},
      {"value seen by an earlier call", hex("41 61"), 1, {Value("a")}},
      {"earlier value of another kind", hex("30 01"), 2, {Value(1.0)}},
  };
  for (const RememberRow& row : rows) {
    SCOPED_TRACE(row.name);
    std::size_t position = 0;
    std::vector<Value> remembered = row.earlier;
    // The inner decoder reads one value from position, moves position past it, and adds newly seen
    // values to the caller's list. Checking position against the input size shows each row is read
    // in full.
    auto decoded = opack_to_plist_inner(row.bytes, position, remembered);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(position, row.bytes.size());
    EXPECT_EQ(remembered.size(), row.remembered);
  }
}

// Past the first few values: each keeps its index in order, an equal one takes none, and a
// repeated key still replaces the value where the key first stood.
TEST(Opack, ManyValuesKeepTheirIndicesAndKeysTheirPlaces) {
  // Three hundred values push indices past one byte. The second round repeats the first round's
  // texts, so it adds no indices. c2 2b 01 is a two-byte index, 0x012b = 299, which names "v299";
  // 03 then ends the 0xdf array.
  constexpr std::size_t count = 300;
  Array texts;
  Bytes array_bytes = hex("df");
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < count; ++i) {
      texts.emplace_back("v" + std::to_string(i));
      plist_to_opack_inner(texts.back(), array_bytes);
    }
  }
  texts.emplace_back("v299");
  array_bytes = join({array_bytes, hex("c2 2b 01 03")});
  std::size_t position = 0;
  std::vector<Value> remembered;
  auto decoded = opack_to_plist_inner(array_bytes, position, remembered);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(*decoded, Value(texts));
  // Only the first round's texts were given indices, in the order they were first seen.
  EXPECT_EQ(remembered, std::vector<Value>(texts.begin(), texts.begin() + count));

  // Keys k0 to k299 each hold true. The appended 42 6b 30 is the key "k0" again with false, then
  // 03 ends the dictionary. The expected outcome is that the entry count stays 300 and k0 keeps
  // first place, now holding false, which is what Value(i != 0) expects.
  Bytes dictionary_bytes = hex("ef");
  for (std::size_t i = 0; i < count; ++i) {
    dictionary_bytes = join({dictionary_bytes, encode(Value("k" + std::to_string(i))), hex("01")});
  }
  decoded = opack_to_plist(join({dictionary_bytes, hex("42 6b 30 02 03")}));
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  const Dictionary* d = decoded->as_dictionary();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->size(), count);
  std::size_t i = 0;
  for (const auto& entry : *d) {
    EXPECT_EQ(entry.key, "k" + std::to_string(i));
    EXPECT_EQ(entry.value, Value(i != 0));
    ++i;
  }
}

TEST(Opack, InnerDecodeStopsAfterOneValue) {
  // The bytes are text "a", a back-reference to index 0, and a trailing false that neither call
  // reaches.
  const Bytes bytes = hex("41 61 a0 02");
  std::size_t position = 0;
  std::vector<Value> remembered;
  ASSERT_EQ(opack_to_plist_inner(bytes, position, remembered), Value("a"));
  EXPECT_EQ(position, 2U);
  // The second call continues at position 2 with the same list, so a0 resolves to the "a" the
  // first call remembered.
  ASSERT_EQ(opack_to_plist_inner(bytes, position, remembered), Value("a"));
  EXPECT_EQ(position, 3U);
}

struct ErrorRow {
  std::string name;
  Bytes bytes;
  std::string error;
};

// Reading one missing byte reports the tag text, while multi-byte reads name their width. A length
// of 2^64 - 1 is reported as a short read. UTF-8 errors give an index counted within the text, not
// the whole input. In "zero and negative zero share an index", the two reals take a single index,
// so a1 is out of range with 1 seen.
TEST(Opack, MalformedInputGivesExactError) {
  const std::string eof_tag = "unexpected EOF while reading OPACK tag";
  const std::string utf8 = "invalid UTF-8 string in OPACK payload: ";
  const std::vector<ErrorRow> rows = {
      {"empty input", {}, eof_tag},
      {"terminator as a value", hex("03"), "unexpected OPACK terminator"},
      {"unsupported tag 0x34", hex("34"), "unsupported OPACK tag: 0x34"},
      {"unsupported tag 0x00", hex("00"), "unsupported OPACK tag: 0x00"},
      {"unsupported tag 0xff", hex("ff"), "unsupported OPACK tag: 0xff"},
      {"unsupported tag 0x06", hex("06"), "unsupported OPACK tag: 0x06"},
      {"unsupported tag 0x65", hex("65"), "unsupported OPACK tag: 0x65"},
      {"unsupported tag 0xc5", hex("c5"), "unsupported OPACK tag: 0xc5"},
      {"one-byte integer missing", hex("30"), eof_tag},
      {"two-byte integer short", hex("31 01"), "unexpected EOF while reading 2 bytes"},
      {"eight-byte integer short", hex("33 01 02"), "unexpected EOF while reading 8 bytes"},
      {"32-bit real short", hex("35 3f c0"), "unexpected EOF while reading 4 bytes"},
      {"text shorter than declared", hex("42 61"), "unexpected EOF while reading 2 bytes"},
      {"text length byte missing", hex("61"), eof_tag},
      {"counted array short", hex("df 01"), eof_tag},
      {"counted dictionary without value", hex("e1 41 61"), eof_tag},
      {"terminated dictionary without end", hex("ef 41 61 01"), eof_tag},
      {"huge data length", hex("94 ff ff ff ff ff ff ff ff"),
       "unexpected EOF while reading 18446744073709551615 bytes"},
      {"huge text length", hex("64 ff ff ff ff ff ff ff ff 41"),
       "unexpected EOF while reading 18446744073709551615 bytes"},
      {"text not UTF-8", hex("42 c3 28"), utf8 + "invalid utf-8 sequence of 1 bytes from index 0"},
      {"text ends inside a sequence", hex("42 61 c3"),
       utf8 + "incomplete utf-8 byte sequence from index 1"},
      {"overlong two-byte form", hex("42 c0 80"),
       utf8 + "invalid utf-8 sequence of 1 bytes from index 0"},
      {"overlong three-byte form", hex("43 e0 80 80"),
       utf8 + "invalid utf-8 sequence of 1 bytes from index 0"},
      {"surrogate", hex("44 61 ed a0 80"), utf8 + "invalid utf-8 sequence of 1 bytes from index 1"},
      {"above U+10FFFF", hex("44 f4 90 80 80"),
       utf8 + "invalid utf-8 sequence of 1 bytes from index 0"},
      {"bad third byte", hex("43 e2 82 41"),
       utf8 + "invalid utf-8 sequence of 2 bytes from index 0"},
      {"bad fourth byte", hex("44 f0 9f 98 41"),
       utf8 + "invalid utf-8 sequence of 3 bytes from index 0"},
      {"lone continuation byte", hex("41 80"),
       utf8 + "invalid utf-8 sequence of 1 bytes from index 0"},
      {"small integers are not remembered", hex("d2 09 a0"),
       "OPACK back-reference 0 out of range, only 0 objects seen"},
      {"back-reference past the seen values", hex("d2 41 61 a1"),
       "OPACK back-reference 1 out of range, only 1 objects seen"},
      {"zero and negative zero share an index", hex("d3 35 00 00 00 00 35 80 00 00 00 a1"),
       "OPACK back-reference 1 out of range, only 1 objects seen"},
      {"huge back-reference index", hex("c4 ff ff ff ff ff ff ff ff"),
       "OPACK back-reference 18446744073709551615 out of range, only 0 objects seen"},
      {"back-reference index missing", hex("c1"), eof_tag},
      {"integer key", hex("e1 09 01"), "dictionary key is not a string"},
      {"data key", hex("e1 70 01"), "dictionary key is not a string"},
      {"trailing byte", hex("01 01"), "unexpected trailing bytes after OPACK payload: 1"},
      {"trailing bytes after a dictionary", hex("e0 02 02 02"),
       "unexpected trailing bytes after OPACK payload: 3"},
  };
  for (const ErrorRow& row : rows) {
    SCOPED_TRACE(row.name);
    auto decoded = opack_to_plist(row.bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), row.error);
  }
}

TEST(Opack, NestingIsBounded) {
  const std::string depth_error = "OPACK nesting deeper than 32 levels";
  // Each 0xd1 opens a one-item array, so 10,000 of them would nest 10,000 deep.
  const Bytes bomb(10'000, 0xd1);
  auto decoded = opack_to_plist(bomb);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error(), depth_error);

  // Each e1 41 6b opens a one-entry dictionary keyed "k" whose value is the next dictionary,
  // nesting through values instead of array items.
  const Bytes dictionary_bomb = [] {
    Bytes out;
    for (int i = 0; i < 10'000; ++i) out.insert(out.end(), {0xe1, 0x41, 0x6b});
    return out;
  }();
  decoded = opack_to_plist(dictionary_bomb);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error(), depth_error);

  // opack_max_depth one-item arrays around a zero must decode, and one more level must fail, so
  // the limit is exact on both sides.
  Bytes deepest(opack_max_depth, 0xd1);
  deepest.push_back(0x08);
  EXPECT_TRUE(opack_to_plist(deepest).has_value());

  Bytes one_deeper(opack_max_depth + 1, 0xd1);
  one_deeper.push_back(0x08);
  decoded = opack_to_plist(one_deeper);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error(), depth_error);
}

// A kilobyte of data named again and again: the copies may reach the budget but not pass it.
TEST(Opack, BackReferenceCopiesAreBounded) {
  // The payload opens a terminated array with one kilobyte of data (92 00 04, length 0x0400 =
  // 1024), repeats a0 the given number of times, then closes with 03.
  const auto payload = [](std::size_t references) {
    Bytes out = join({hex("df 92 00 04"), Bytes(1024, 0x5a)});
    out.insert(out.end(), references, 0xa0);
    out.push_back(0x03);
    return out;
  };
  // 1024 references copy 1024 × 1024 = 1048576 bytes, exactly the budget, so decoding succeeds:
  // the original plus 1024 copies make 1025 items.
  auto decoded = opack_to_plist(payload(1024));
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  ASSERT_NE(decoded->as_array(), nullptr);
  EXPECT_EQ(decoded->as_array()->size(), 1025U);

  // One more reference makes 1025 copies, which passes the budget and must fail with its message.
  decoded = opack_to_plist(payload(1025));
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error(), "OPACK back-references copy more than 1048576 bytes");
}

}  // namespace
}  // namespace kestrin::remote_pairing
