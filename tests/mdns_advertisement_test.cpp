// What lurvane announces: the service with its TXT properties, the authTag among them, and the
// SipHash the authTag is made from.
#include "tools/src/mdns_advertisement.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrin::mdns {
namespace {

constexpr std::string_view kIdentifier = "3f2c8a4e-9b1d-3c57-8e2a-6d4f0b9a7c15";

std::array<std::uint8_t, 16> sequential_key() {
  std::array<std::uint8_t, 16> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

TEST(SipHash, PublishedVectors) {
  // The reference vectors: key 00..0f, message 00..(n-1).
  struct Row {
    std::size_t length;
    std::uint64_t hash;
  };
  const Row rows[] = {{0, 0x726fdb47dd0e0e31},
                      {1, 0x74f839c593dc67fd},
                      {15, 0xa129ca6149be45e5},
                      {63, 0x958a324ceb064572}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.length);
    std::string message;
    for (std::size_t i = 0; i < row.length; ++i) message.push_back(static_cast<char>(i));
    EXPECT_EQ(siphash24(sequential_key(), message), row.hash);
  }
}

TEST(SipHash, ALibcryptoWithoutItEndsTheRunWithTheFatalStop) {
  EXPECT_EXIT(
      {
        // No provider has this property, so every later fetch fails.
        EVP_set_default_properties(nullptr, "provider=none");
        static_cast<void>(siphash24(sequential_key(), kIdentifier));
      },
      testing::ExitedWithCode(1), "^libcrypto failed in SipHash-2-4\n$");
}

TEST(AuthTag, IsBase64OfTheLow48BitsBigEndian) {
  const auto key = sequential_key();
  const std::uint64_t h = siphash24(key, kIdentifier);
  std::string expected_bytes;
  for (int shift = 40; shift >= 0; shift -= 8)
    expected_bytes.push_back(static_cast<char>(h >> shift));
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string expected;
  for (std::size_t i = 0; i < 6; i += 3) {
    const auto b = [&](std::size_t j) { return static_cast<std::uint8_t>(expected_bytes[i + j]); };
    const std::uint32_t group = (b(0) << 16) | (b(1) << 8) | b(2);
    for (int s = 18; s >= 0; s -= 6) expected.push_back(kAlphabet[(group >> s) & 63]);
  }
  const std::string tag = auth_tag(key, kIdentifier);
  EXPECT_EQ(tag, expected);
  EXPECT_EQ(tag.size(), 8u);
  EXPECT_NE(auth_tag({}, kIdentifier), tag);
}

TEST(PairableHostService, NamesPortAndTxtInOrder) {
  const auto info = pairable_host_service(
      {std::string(kIdentifier), "kestrin-rs", "Mac17,7", sequential_key(), 26, 49152});
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->service_type(), "_remotepairing-pairable-host._tcp.local.");
  EXPECT_EQ(info->instance_name(), kIdentifier);
  EXPECT_EQ(info->host_name(), "kestrin-3f2c8a4e.local.");
  EXPECT_EQ(info->port(), 49152);
  EXPECT_TRUE(info->addr_auto());
  std::vector<std::pair<std::string, std::string>> txt;
  for (const auto& [key, value] : info->properties()) txt.emplace_back(key, value);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"name", "kestrin-rs"},
      {"identifier", std::string(kIdentifier)},
      {"authTag", auth_tag(sequential_key(), kIdentifier)},
      {"model", "Mac17,7"},
      {"flags", "1"},
      {"ver", "26"},
      {"minVer", "17"}};
  EXPECT_EQ(txt, expected);
}

}  // namespace
}  // namespace kestrin::mdns
