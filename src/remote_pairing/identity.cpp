// The identity and proof items, laid out as TLV8 and sealed with ChaCha20-Poly1305.
#include "src/remote_pairing/identity.hpp"

#include <array>
#include <string>
#include <utility>

#include "src/bytes.hpp"

namespace kestrin::remote_pairing {
namespace {

using PairingDataType = PairingDataComponentType;

// One item per value: a value past the item limit would go out with a wrapped length.
Result<void> fits_one_item(PairingDataType type, std::size_t size) {
  // A size equal to kTlvItemMax still fits. Only a larger value is refused, and the error names
  // its component type and byte count.
  if (size <= kTlvItemMax) return {};
  return std::unexpected<KestrinError>(
      kestrin_error::InternalError{std::string(component_type_name(type)) + " of " +
                                   std::to_string(size) + " bytes does not fit in one TLV8 item"});
}

// Every entry is checked before anything is serialized, so one oversized value fails the whole
// message with no partial output. The error reported is for the first oversized entry in order.
Result<std::vector<std::uint8_t>> serialize_single_items(std::span<const TLV8Entry> entries) {
  for (const auto& entry : entries) {
    if (auto fits = fits_one_item(entry.tlv_type, entry.data.size()); !fits) {
      return std::unexpected(fits.error());
    }
  }
  return serialize_tlv8(entries);
}

}  // namespace

Result<std::vector<std::uint8_t>> identity_plaintext(std::string_view identifier,
                                                     const Ed25519PublicKey& public_key,
                                                     const Ed25519Signature& signature,
                                                     std::span<const std::uint8_t> info) {
  // The items are written in this fixed order. The info span is copied as it is, so an empty span
  // still produces its own Info entry.
  const std::array<TLV8Entry, 4> items{
      TLV8Entry{PairingDataType::Identifier, to_vector(bytes_of(identifier))},
      TLV8Entry{PairingDataType::PublicKey, to_vector(public_key)},
      TLV8Entry{PairingDataType::Signature, to_vector(signature)},
      TLV8Entry{PairingDataType::Info, to_vector(info)},
  };
  // A size error comes back as InternalError instead of a plaintext.
  return serialize_single_items(items);
}

Result<std::vector<std::uint8_t>> seal_identity(const ChachaKey& key, const Nonce& nonce,
                                                std::string_view identifier,
                                                const Ed25519PublicKey& public_key,
                                                const Ed25519Signature& signature,
                                                std::span<const std::uint8_t> info) {
  // A plaintext error is returned unchanged, so the cipher never sees bytes that failed to
  // serialize.
  auto plaintext = identity_plaintext(identifier, public_key, signature, info);
  if (!plaintext) return std::unexpected(plaintext.error());
  return chacha_seal(key, nonce, *plaintext);
}

Result<std::vector<TLV8Entry>> open_identity(const ChachaKey& key, const Nonce& nonce,
                                             std::span<const std::uint8_t> sealed) {
  // The seal is checked before any parsing, so a wrong key, wrong nonce or altered byte is
  // reported as a cipher error, not as a TLV8 error.
  auto plaintext = chacha_open(key, nonce, sealed);
  if (!plaintext) return std::unexpected(plaintext.error());
  auto entries = deserialize_tlv8(*plaintext);
  // The TLV8 reader's error is wrapped as RemotePairing so that callers get a KestrinError, like
  // the one from chacha_open.
  if (!entries) return std::unexpected(KestrinError(kestrin_error::RemotePairing{entries.error()}));
  return std::move(*entries);
}

Result<std::vector<TLV8Entry>> open_identity_items(const ChachaKey& key, const Nonce& nonce,
                                                   std::span<const TLV8Entry> message) {
  // The EncryptedData pieces are joined in message order before the tag is checked, so a value
  // split over several items opens as one sealed buffer.
  return open_identity(key, nonce, collect_component_data(message, PairingDataType::EncryptedData));
}

Result<std::vector<std::uint8_t>> seal_pair_verify_proof(const ChachaKey& key,
                                                         std::string_view identifier,
                                                         const Ed25519Signature& signature) {
  // The proof has only Identifier and Signature, with no PublicKey or Info, and is always sealed
  // with kPairVerifyProofNonce.
  const std::array<TLV8Entry, 2> items{
      TLV8Entry{PairingDataType::Identifier, to_vector(bytes_of(identifier))},
      TLV8Entry{PairingDataType::Signature, to_vector(signature)},
  };
  auto plaintext = serialize_single_items(items);
  if (!plaintext) return std::unexpected(plaintext.error());
  return chacha_seal(key, kPairVerifyProofNonce, *plaintext);
}

}  // namespace kestrin::remote_pairing
