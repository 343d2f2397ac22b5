// The cryptography of pair-setup and pair-verify, shared by the host and the client: key
// derivations, authenticated encryption, signatures, key agreement and the signed values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "src/error.hpp"
#include "src/secret.hpp"

namespace kestrin::remote_pairing {

// --- Sizes -------------------------------------------------------------------------------

inline constexpr std::size_t kChachaKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;
inline constexpr std::size_t kX25519KeySize = 32;
inline constexpr std::size_t kSigningValueSize = 32;

using ChachaKey = SecretArray<kChachaKeySize>;
using Nonce = std::array<std::uint8_t, kNonceSize>;
using Ed25519Seed = SecretArray<kEd25519SeedSize>;
using Ed25519PublicKey = std::array<std::uint8_t, kEd25519PublicKeySize>;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureSize>;
using X25519Secret = SecretArray<kX25519KeySize>;
using X25519PublicKey = std::array<std::uint8_t, kX25519KeySize>;
using X25519SharedSecret = SecretArray<kX25519KeySize>;
using SigningValue = SecretArray<kSigningValueSize>;

// --- Key derivation (HKDF-SHA-512) -------------------------------------------------------

// One derivation's labels; a missing salt is HKDF's default of hash-length zero bytes.
struct KeyDerivation {
  std::optional<std::string_view> salt;
  std::string_view info;
};

inline constexpr KeyDerivation kPairSetupEncrypt{"Pair-Setup-Encrypt-Salt",
                                                 "Pair-Setup-Encrypt-Info"};
inline constexpr KeyDerivation kControllerSign{"Pair-Setup-Controller-Sign-Salt",
                                               "Pair-Setup-Controller-Sign-Info"};
inline constexpr KeyDerivation kAccessorySign{"Pair-Setup-Accessory-Sign-Salt",
                                              "Pair-Setup-Accessory-Sign-Info"};
inline constexpr KeyDerivation kPairVerifyEncrypt{"Pair-Verify-Encrypt-Salt",
                                                  "Pair-Verify-Encrypt-Info"};
inline constexpr KeyDerivation kMainClient{std::nullopt, "ClientEncrypt-main"};
inline constexpr KeyDerivation kMainServer{std::nullopt, "ServerEncrypt-main"};

// HKDF-SHA-512, extract then expand, into `out` (any length HKDF allows).
void hkdf_sha512(const KeyDerivation& labels, std::span<const std::uint8_t> input_key,
                 std::span<std::uint8_t> out);
[[nodiscard]] SecretArray<32> hkdf_sha512_32(const KeyDerivation& labels,
                                             std::span<const std::uint8_t> input_key);

// From the SRP session key K: the key that seals both identities of pair-setup.
[[nodiscard]] ChachaKey derive_pair_setup_key(std::span<const std::uint8_t> srp_key);
[[nodiscard]] SigningValue derive_controller_signing_value(std::span<const std::uint8_t> srp_key);
[[nodiscard]] SigningValue derive_accessory_signing_value(std::span<const std::uint8_t> srp_key);
// From the X25519 shared secret: the key that seals the client's pair-verify proof.
[[nodiscard]] ChachaKey derive_pair_verify_key(std::span<const std::uint8_t> shared_secret);

// The client's two main cipher keys, each its own derivation from the same shared key.
struct MainKeys {
  ChachaKey client;
  ChachaKey server;
};
[[nodiscard]] MainKeys derive_main_keys(std::span<const std::uint8_t> shared_key);

// --- Authenticated encryption (ChaCha20-Poly1305) ----------------------------------------

// A nonce is four zero bytes followed by an eight-byte label.
[[nodiscard]] consteval Nonce nonce_from_label(std::string_view label) {
  if (label.size() != kNonceSize - 4) throw "a nonce label has eight bytes";
  Nonce nonce{};
  for (std::size_t i = 0; i < label.size(); ++i) {
    nonce[4 + i] = static_cast<std::uint8_t>(label[i]);
  }
  return nonce;
}

inline constexpr Nonce kControllerIdentityNonce = nonce_from_label("PS-Msg05");
inline constexpr Nonce kAccessoryIdentityNonce = nonce_from_label("PS-Msg06");
inline constexpr Nonce kPairVerifyProofNonce = nonce_from_label("PV-Msg03");

// Ciphertext followed by the 16-byte tag. The pairing messages use no associated data.
[[nodiscard]] Result<std::vector<std::uint8_t>> chacha_seal(const ChachaKey& key,
                                                            const Nonce& nonce,
                                                            std::span<const std::uint8_t> plaintext,
                                                            std::span<const std::uint8_t> aad = {});
// The plaintext, or RemotePairing(ChachaEncryption(Error)) when `sealed` is shorter than a tag
// or the tag does not match; no unauthenticated byte ever leaves this function.
[[nodiscard]] Result<std::vector<std::uint8_t>> chacha_open(const ChachaKey& key,
                                                            const Nonce& nonce,
                                                            std::span<const std::uint8_t> sealed,
                                                            std::span<const std::uint8_t> aad = {});

// --- Random bytes --------------------------------------------------------------------------

// Bytes from the cryptographic random generator, for salts, SRP secrets, codes and keys. A
// generator that fails ends the process: nothing drawn from it could be trusted.
void fill_random(std::span<std::uint8_t> out);

// --- Signatures (Ed25519) and key agreement (X25519) -------------------------------------

// 32 bytes from the operating system's random source.
[[nodiscard]] Ed25519Seed generate_ed25519_seed();
[[nodiscard]] Ed25519PublicKey ed25519_public_key(const Ed25519Seed& seed);
// Pure Ed25519: no prehash, no context.
[[nodiscard]] Ed25519Signature ed25519_sign(const Ed25519Seed& seed,
                                            std::span<const std::uint8_t> message);

// 32 bytes from the operating system's random source, clamped as X25519 requires.
[[nodiscard]] X25519Secret generate_x25519_secret();
[[nodiscard]] X25519PublicKey x25519_public_key(const X25519Secret& secret);
// Whatever the peer sends is used: a small-order key gives the all-zero secret, not an error.
[[nodiscard]] X25519SharedSecret x25519_shared_secret(
    const X25519Secret& secret, std::span<const std::uint8_t, kX25519KeySize> peer_public_key);

// --- Signed values -----------------------------------------------------------------------

// signing value (32) || identifier || Ed25519 public key (32): the bytes behind the client's
// and the accessory's pair-setup signatures. It holds a value derived from K, so it wipes.
[[nodiscard]] SecretBuffer controller_signed_value(std::span<const std::uint8_t> srp_key,
                                                   std::string_view identifier,
                                                   const Ed25519PublicKey& public_key);
[[nodiscard]] SecretBuffer accessory_signed_value(std::span<const std::uint8_t> srp_key,
                                                  std::string_view identifier,
                                                  const Ed25519PublicKey& public_key);
// own X25519 public key (32) || identifier || device X25519 public key (32).
[[nodiscard]] std::vector<std::uint8_t> pair_verify_signed_value(
    const X25519PublicKey& own_public_key, std::string_view identifier,
    const X25519PublicKey& device_public_key);

}  // namespace kestrin::remote_pairing
