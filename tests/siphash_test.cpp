// SipHash-2-4: the reference vectors, one message at a time and through one reused context.
#include "src/siphash.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <span>
#include <vector>

namespace kestrin {
namespace {

SipHashKey sequential_key() {
  SipHashKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

std::vector<std::uint8_t> sequential_message(std::size_t length) {
  std::vector<std::uint8_t> message(length);
  for (std::size_t i = 0; i < length; ++i) message[i] = static_cast<std::uint8_t>(i);
  return message;
}

// The reference vectors: key 00..0f, message 00..(n-1).
struct VectorRow {
  std::size_t length;
  std::uint64_t hash;
};
constexpr VectorRow kVectors[] = {{0, 0x726fdb47dd0e0e31},
                                  {1, 0x74f839c593dc67fd},
                                  {15, 0xa129ca6149be45e5},
                                  {63, 0x958a324ceb064572}};

TEST(SipHash, PublishedVectors) {
  for (const VectorRow& row : kVectors) {
    SCOPED_TRACE(row.length);
    const auto message = sequential_message(row.length);
    const std::string_view text(reinterpret_cast<const char*>(message.data()), message.size());
    EXPECT_EQ(siphash24(sequential_key(), text), row.hash);
  }
}

// The prepared context starts each message afresh under the same key and digest size, and
// parts hash as the message they join into.
TEST(SipHash, ReusedContextHashesEachMessageAlone) {
  SipHasher hasher(sequential_key());
  for (int round = 0; round < 2; ++round) {
    for (const VectorRow& row : kVectors) {
      SCOPED_TRACE(row.length);
      const auto message = sequential_message(row.length);
      const std::span<const std::uint8_t> bytes(message);
      EXPECT_EQ(hasher({bytes}), row.hash);
      const std::size_t cut = row.length / 3;
      EXPECT_EQ(hasher({bytes.first(cut), {}, bytes.subspan(cut)}), row.hash);
    }
  }
}

TEST(SipHash, ALibcryptoWithoutItEndsTheRunWithTheFatalStop) {
  EXPECT_EXIT(
      {
        // No provider has this property, so every later fetch fails.
        EVP_set_default_properties(nullptr, "provider=none");
        static_cast<void>(siphash24(sequential_key(), "kestrin"));
      },
      testing::ExitedWithCode(1), "^libcrypto failed in SipHash-2-4\n$");
}

}  // namespace
}  // namespace kestrin
