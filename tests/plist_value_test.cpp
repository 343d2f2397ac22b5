// The property-list value model: ordered dictionaries, integer range, lookups.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "plist_helpers/value.hpp"

namespace kestrin::plist_helpers {
namespace {

// Inserting a key already present replaces its value where it stands: b keeps first place, now
// holding false, and the size stays 2.
TEST(Dictionary, InsertKeepsOrderAndReplacesInPlace) {
  Dictionary d;
  d.insert("b", Value(1));
  d.insert("a", Value(true));
  d.insert("b", Value(false));
  ASSERT_EQ(d.size(), 2U);
  auto it = d.begin();
  EXPECT_EQ(it->key, "b");
  EXPECT_EQ(it->value, Value(false));
  ++it;
  EXPECT_EQ(it->key, "a");
}

// One type carries both ranges. -5 has no unsigned reading, and 2^63, one past the largest signed
// value, has no signed one. The value 7 built either way compares equal.
TEST(Integer, CoversSignedAndUnsignedRange) {
  EXPECT_EQ(Integer(-5).as_signed(), -5);
  EXPECT_FALSE(Integer(-5).as_unsigned());
  const Integer big = Integer::from_unsigned(1ULL << 63);
  EXPECT_FALSE(big.as_signed());
  EXPECT_EQ(big.as_unsigned(), 1ULL << 63);
  EXPECT_EQ(Integer(7), Integer::from_unsigned(7));
}

// Only a dictionary holding exactly that key gives an entry; both overloads agree.
TEST(GetBy, OnlyADictionaryHoldingTheExactKey) {
  Dictionary d;
  d.insert("pairingData", Value("x"));
  d.insert("data", Value(1));
  // Each row's value comes by implicit conversion from its kind. nullopt marks a row where no
  // entry may be found.
  const struct {
    const char* name;
    Value value;
    std::string_view key;
    std::optional<Value> expected;
  } rows[] = {
      {"present", d, "pairingData", Value("x")},
      {"second entry", d, "data", Value(1)},
      {"other case", d, "pairingdata", std::nullopt},
      {"other case of the first letter", d, "Data", std::nullopt},
      {"empty key", d, "", std::nullopt},
      {"empty dictionary", Dictionary{}, "pairingData", std::nullopt},
      {"data", Data{{1}}, "pairingData", std::nullopt},
      {"boolean", true, "pairingData", std::nullopt},
      {"array", Array{}, "pairingData", std::nullopt},
      {"string", "text", "pairingData", std::nullopt},
      {"integer", 3, "pairingData", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Value* found = get_by(row.value, row.key);
    ASSERT_EQ(found != nullptr, row.expected.has_value());
    if (found != nullptr) {
      EXPECT_EQ(*found, *row.expected);
    }
    // For a dictionary, both overloads must return the very same address, so the Value overload
    // points into the dictionary held by row.value, not into a copy.
    if (const Dictionary* dictionary = row.value.as_dictionary()) {
      EXPECT_EQ(get_by(*dictionary, row.key), found);
    }
  }
}

// Both conversions turn text, empty or not, into a String value. Empty text gives an empty string,
// not some other kind.
TEST(TextValues, BothConversionsGiveAString) {
  EXPECT_EQ(plist_to_value(""), Value(std::string()));
  EXPECT_EQ(to_plist_value(std::string()), Value(std::string()));
  EXPECT_EQ(plist_to_value("Pair"), Value(std::string("Pair")));
  EXPECT_EQ(to_plist_value("Pair"), Value(std::string("Pair")));
}

}  // namespace
}  // namespace kestrin::plist_helpers
