// The sealed identities of pair-setup and the client's pair-verify proof: TLV8 items sealed
// and opened with the crypto module's cipher.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "src/error.hpp"
#include "src/remote_pairing/crypto.hpp"
#include "src/remote_pairing/tlv.hpp"

namespace kestrin::remote_pairing {

// Identifier, PublicKey, Signature, Info as one item each. A value longer than one item can
// carry is refused with InternalError naming the item and its size: every reader expects
// exactly one item of each, and a longer value would be written with a corrupt length.
[[nodiscard]] Result<std::vector<std::uint8_t>> identity_plaintext(
    std::string_view identifier, const Ed25519PublicKey& public_key,
    const Ed25519Signature& signature, std::span<const std::uint8_t> info);
// The plaintext above, sealed under `key` with the sender's nonce.
[[nodiscard]] Result<std::vector<std::uint8_t>> seal_identity(const ChachaKey& key,
                                                              const Nonce& nonce,
                                                              std::string_view identifier,
                                                              const Ed25519PublicKey& public_key,
                                                              const Ed25519Signature& signature,
                                                              std::span<const std::uint8_t> info);
// Opens joined sealed bytes and parses the plaintext: ChachaEncryption on a bad seal, the
// TLV8 reader's error on a bad plaintext.
[[nodiscard]] Result<std::vector<TLV8Entry>> open_identity(const ChachaKey& key, const Nonce& nonce,
                                                           std::span<const std::uint8_t> sealed);
// The same after joining every EncryptedData item of a received message, in order.
[[nodiscard]] Result<std::vector<TLV8Entry>> open_identity_items(
    const ChachaKey& key, const Nonce& nonce, std::span<const TLV8Entry> message);

// The client's pair-verify proof: Identifier and Signature, sealed with the proof nonce.
[[nodiscard]] Result<std::vector<std::uint8_t>> seal_pair_verify_proof(
    const ChachaKey& key, std::string_view identifier, const Ed25519Signature& signature);

}  // namespace kestrin::remote_pairing
