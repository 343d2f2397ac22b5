// Base64 of data values: exact texts both ways, and the texts that are refused.
#include "src/remote_pairing/base64.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "plist_helpers/value.hpp"

namespace kestrin::remote_pairing {
namespace {

namespace pl = plist_helpers;

TEST(Base64, SerializeThenDeserialize) {
  struct Row {
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  const Row rows[] = {
      {{}, ""},
      {{0x41}, "QQ=="},
      {{0x41, 0x42}, "QUI="},
      {{0x41, 0x42, 0x43}, "QUJD"},
      {{0xFB, 0xFF, 0x00, 0x01}, "+/8AAQ=="},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(serialize_bytes(row.bytes), pl::Value(row.text));
    EXPECT_EQ(deserialize_bytes(pl::Value(row.text)), row.bytes);
  }
  std::vector<std::uint8_t> all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  for (std::size_t length : {0, 1, 2, 3, 4, 5, 255, 256}) {
    const std::vector<std::uint8_t> bytes(all.begin(),
                                          all.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_EQ(deserialize_bytes(serialize_bytes(bytes)), bytes) << length;
  }
}

TEST(Base64, NonCanonicalOrNonTextIsAbsent) {
  const pl::Value rows[] = {
      pl::Value("QQ"),        // padding left off
      pl::Value("QUI"),       // padding left off
      pl::Value("QR=="),      // non-zero trailing bits
      pl::Value("QUJ="),      // non-zero trailing bits
      pl::Value("QUJD\n"),    // line break
      pl::Value("QU JD"),     // space
      pl::Value("Q=QD"),      // misplaced "="
      pl::Value("QUJD===="),  // padding without data
      pl::Value("Q==="),      // three "="
      pl::Value("QUJ-"),      // URL-safe alphabet
      pl::Value(pl::Data{{1, 2}}),
      pl::Value(5),
  };
  for (const pl::Value& row : rows) {
    EXPECT_FALSE(deserialize_bytes(row).has_value()) << pl::debug_pretty(row);
  }
}

}  // namespace
}  // namespace kestrin::remote_pairing
