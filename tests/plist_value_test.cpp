// The property-list value model: ordered dictionaries, integer range, lookups.
#include <gtest/gtest.h>

#include "plist_helpers/value.hpp"

namespace kestrin::plist_helpers {
namespace {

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

TEST(Integer, CoversSignedAndUnsignedRange) {
  EXPECT_EQ(Integer(-5).as_signed(), -5);
  EXPECT_FALSE(Integer(-5).as_unsigned());
  const Integer big = Integer::from_unsigned(1ULL << 63);
  EXPECT_FALSE(big.as_signed());
  EXPECT_EQ(big.as_unsigned(), 1ULL << 63);
  EXPECT_EQ(Integer(7), Integer::from_unsigned(7));
}

TEST(GetBy, AbsentOnOtherKindsAndOtherCase) {
  Dictionary d;
  d.insert("data", Value(1));
  EXPECT_EQ(get_by(Value(Array{}), "pairingData"), nullptr);
  EXPECT_EQ(get_by(Value("text"), "pairingData"), nullptr);
  EXPECT_EQ(get_by(Value(3), "pairingData"), nullptr);
  EXPECT_EQ(get_by(d, "Data"), nullptr);
  ASSERT_NE(get_by(Value(d), "data"), nullptr);
  EXPECT_EQ(plist_to_value(""), Value(std::string()));
}

}  // namespace
}  // namespace kestrin::plist_helpers
