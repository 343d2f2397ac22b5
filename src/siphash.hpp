// SipHash-2-4 through OpenSSL: lurvane's authTag, and the index a decoder keeps of a peer's keys.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>

namespace kestrin {

inline constexpr std::size_t kSipHashKeySize = 16;
// k0 from bytes 0-7, k1 from 8-15, both little-endian.
using SipHashKey = std::array<std::uint8_t, kSipHashKeySize>;

// One key's context, set up once and reset for each message: a decoder hashes every key a peer
// sends, and fetching the algorithm and setting the key each time would cost more than the hash.
class SipHasher {
 public:
  explicit SipHasher(const SipHashKey& key);

  // SipHash-2-4 of the parts taken one after the other as one message, as a 64-bit number.
  [[nodiscard]] std::uint64_t operator()(
      std::initializer_list<std::span<const std::uint8_t>> parts);

 private:
  struct ContextDeleter {
    void operator()(EVP_MAC_CTX* ctx) const noexcept;
  };
  std::unique_ptr<EVP_MAC_CTX, ContextDeleter> ctx_;
};

// SipHash-2-4 of `message` under `key`, for a single use of the key.
[[nodiscard]] std::uint64_t siphash24(const SipHashKey& key, std::string_view message);

}  // namespace kestrin
