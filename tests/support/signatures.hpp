// Checks a peer's Ed25519 signature the way the scripted peers judge what the programs send.
#pragma once

#include <cstdint>
#include <span>

#include "src/remote_pairing/crypto.hpp"

namespace kestrin::test {

// True when `signature` is `key`'s signature over `message`.
[[nodiscard]] bool ed25519_verify(const remote_pairing::Ed25519PublicKey& key,
                                  std::span<const std::uint8_t> message,
                                  std::span<const std::uint8_t> signature);

}  // namespace kestrin::test
