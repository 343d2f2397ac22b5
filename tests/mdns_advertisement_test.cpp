// What lurvane announces: the service with its TXT properties, the authTag among them.
#include "tools/src/mdns_advertisement.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/siphash.hpp"

namespace kestrin::mdns {
namespace {

constexpr std::string_view kIdentifier = "3f2c8a4e-9b1d-3c57-8e2a-6d4f0b9a7c15";

// The key bytes are 0, 1, ..., 15, so the tag is computed under a known key whose bytes all
// differ.
std::array<std::uint8_t, 16> sequential_key() {
  std::array<std::uint8_t, 16> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

// The expected tag is built here without auth_tag: take the 64-bit SipHash-2-4 of the identifier,
// keep its low 48 bits as six bytes with the most significant first, and Base64-encode them.
TEST(AuthTag, IsBase64OfTheLow48BitsBigEndian) {
  const auto key = sequential_key();
  const std::uint64_t h = siphash24(key, kIdentifier);
  std::string expected_bytes;
  // The shifts 40, 32, ..., 0 pick bytes 5 down to 0 of h, and the cast to char keeps only each
  // shift's low 8 bits.
  for (int shift = 40; shift >= 0; shift -= 8)
    expected_bytes.push_back(static_cast<char>(h >> shift));
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string expected;
  // Six bytes form exactly two 3-byte groups, so no '=' padding is needed and the result is 4 + 4
  // = 8 characters.
  for (std::size_t i = 0; i < 6; i += 3) {
    const auto b = [&](std::size_t j) { return static_cast<std::uint8_t>(expected_bytes[i + j]); };
    // Three bytes are packed into 24 bits, and each 6-bit slice, from bit 18 down to bit 0,
    // indexes the alphabet.
    const std::uint32_t group = (b(0) << 16) | (b(1) << 8) | b(2);
    for (int s = 18; s >= 0; s -= 6) expected.push_back(kAlphabet[(group >> s) & 63]);
  }
  const std::string tag = auth_tag(key, kIdentifier);
  EXPECT_EQ(tag, expected);
  EXPECT_EQ(tag.size(), 8u);
  // Changing the key alone must change the tag.
  EXPECT_NE(auth_tag({}, kIdentifier), tag);
}

// The arguments map, by the TXT values expected below, to identifier, name, model, key, version 26
// and port 49152.
TEST(PairableHostService, NamesPortAndTxtInOrder) {
  const auto info = pairable_host_service(
      {std::string(kIdentifier), "kestrin-rs", "Mac17,7", sequential_key(), 26, 49152});
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->service_type(), "_remotepairing-pairable-host._tcp.local.");
  EXPECT_EQ(info->instance_name(), kIdentifier);
  // The host name carries the identifier's first group, 3f2c8a4e, between "kestrin-" and
  // ".local.".
  EXPECT_EQ(info->host_name(), "kestrin-3f2c8a4e.local.");
  EXPECT_EQ(info->port(), 49152);
  EXPECT_TRUE(info->addr_auto());
  // The properties are copied into pairs so that the comparison below checks their order as well
  // as their contents.
  std::vector<std::pair<std::string, std::string>> txt;
  for (const auto& [key, value] : info->properties()) txt.emplace_back(key, value);
  // The flags and minVer values come from no argument, so they stay the same for every host; ver
  // comes from the version 26.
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
