// SRP secrets chosen for the length of their public value, for tests of short A and B.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "srp/srp.hpp"

namespace kestrin::test {

using SrpSecret = std::array<std::uint8_t, srp::kSecretSize>;

// The first secret, counting up in its first two bytes from a pattern of `fill`, whose public
// value (from `public_of`) is shorter than the group's N, or, with `short_public` false, takes
// all of N's bytes. About one secret in 256 gives a short value, so the search is quick and the
// same on every run; none when the 8192 secrets tried hold no such one.
template <typename PublicOf>
[[nodiscard]] std::optional<SrpSecret> find_secret(PublicOf public_of, bool short_public,
                                                   std::uint8_t fill) {
  const std::size_t full = srp::G_3072().n_len();
  SrpSecret secret{};
  secret.fill(fill);
  for (unsigned i = 0; i < 8192; ++i) {
    secret[0] = static_cast<std::uint8_t>(i >> 8);
    secret[1] = static_cast<std::uint8_t>(i);
    if ((public_of(secret).size() < full) == short_public) return secret;
  }
  return std::nullopt;
}

}  // namespace kestrin::test
