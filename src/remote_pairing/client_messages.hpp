// The pairing client's messages: what it writes, how it reads the device's answers, and the
// cryptographic steps of its pair-verify and pair-setup, apart from the socket that carries
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plist_helpers/value.hpp"
#include "src/error.hpp"
#include "src/remote_pairing/crypto.hpp"
#include "src/remote_pairing/tlv.hpp"
#include "srp/srp.hpp"

namespace kestrin::remote_pairing {

// The code the client proves when the device waits for its user's consent instead of showing
// a PIN.
inline constexpr std::string_view kConsentCode = "000000";
// The SRP password is the first six bytes of the PIN.
inline constexpr std::size_t kPinPasswordSize = 6;

// --- Messages the client writes ----------------------------------------------------------

// {"request":{"_0":{"handshake":{"_0":{"hostOptions":{"attemptPairVerify":<value>},
//   "wireProtocolVersion":19}}}}}. The client always asks for pair-verify (true); the other
// values are how the host's tests play a device.
[[nodiscard]] plist_helpers::Value handshake_request(plist_helpers::Value attempt_pair_verify);
// {"event":{"_0":{"pairVerifyFailed":{}}}}
[[nodiscard]] plist_helpers::Value pair_verify_failed_event();
// The items as the Base64 text of a pairing-data body; decode_pairing_items reads it back.
[[nodiscard]] std::string encode_pairing_items(std::span<const TLV8Entry> items);

// The items of the client's messages.
// pair-verify M1: State 1, PublicKey (own X25519 key)
[[nodiscard]] std::vector<TLV8Entry> pair_verify_m1(const X25519PublicKey& own_public_key);
// pair-verify M3: State 3, EncryptedData (the sealed proof, one item)
[[nodiscard]] std::vector<TLV8Entry> pair_verify_m3(std::vector<std::uint8_t> sealed_proof);
// pair-setup M1: Method 0, State 1
[[nodiscard]] std::vector<TLV8Entry> pair_setup_m1();
// pair-setup M3: State 3, PublicKey A as 254 bytes and the rest, Proof
[[nodiscard]] std::vector<TLV8Entry> pair_setup_m3(std::span<const std::uint8_t> a_pub,
                                                   std::span<const std::uint8_t> client_proof);
// pair-setup M5: EncryptedData as 254 bytes and the rest, then State 5
[[nodiscard]] std::vector<TLV8Entry> pair_setup_m5(std::span<const std::uint8_t> sealed_identity);

// --- Readers of the device's messages ----------------------------------------------------

// A copy of response._1.handshake._0, of any kind.
[[nodiscard]] Result<plist_helpers::Value> read_handshake_reply(const plist_helpers::Value& reply);
// A copy of event._0.pairingData._0.data, of any kind, or the device's refusal.
[[nodiscard]] Result<plist_helpers::Value> read_pairing_data(const plist_helpers::Value& message);
// wrappedError.userInfo.NSLocalizedDescription of a refusal when it is text, else empty.
[[nodiscard]] std::string refusal_text(const plist_helpers::Value& rejection);

// The first answer to pair-setup M1: the pairing data, or a wait for the user's consent (the
// data then follows in a message of its own).
struct PairConsentAnswer {
  bool awaiting_consent = false;
  plist_helpers::Value data;  // meaningful only without a consent wait
};
[[nodiscard]] Result<PairConsentAnswer> read_pair_consent_answer(
    const plist_helpers::Value& message);

// The pairing data value as TLV8 items; a value that is not canonical Base64 text is
// UnexpectedResponse with `not_base64_text`.
[[nodiscard]] Result<std::vector<TLV8Entry>> decode_pairing_items(plist_helpers::Value data,
                                                                  std::string_view not_base64_text);

[[nodiscard]] bool has_error_response(std::span<const TLV8Entry> items);

// --- Pair-verify -------------------------------------------------------------------------

// The device's ephemeral key: the first PublicKey item, which must hold 32 bytes.
[[nodiscard]] Result<X25519PublicKey> read_pair_verify_device_key(std::span<const TLV8Entry> items);

// Sealing the pair-verify proof fails only when libcrypto itself fails; there is no error
// result for it, so the run stops the way the tools stop on any fatal failure.
[[noreturn]] void fatal_encryption_failure(const KestrinError& error);

// --- Pair-setup --------------------------------------------------------------------------

// The device's salt (the last Salt item) and public value B (every PublicKey item joined).
struct SrpChallenge {
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> b_pub;
};
// Refuses an ErrorResponse item; leaves the emptiness checks to the caller, which asks for
// the PIN first.
[[nodiscard]] Result<SrpChallenge> read_srp_challenge(std::span<const TLV8Entry> items);

// The client's side of SRP for one pair-setup: A as sent, and the session.
struct SrpClientStep {
  std::vector<std::uint8_t> a_pub;
  srp::SrpClientSession session;
};
// Draws a until A is exactly as long as N (384 bytes), so that peers that pad A where it is
// hashed agree with those that do not. A PIN of fewer than six bytes is refused, as is a B the SRP
// client refuses (SrpAuthFailed).
[[nodiscard]] Result<SrpClientStep> run_srp_client(std::span<const std::uint8_t> salt,
                                                   std::span<const std::uint8_t> b_pub,
                                                   std::string_view pin);

// The sealed identity of M6: every EncryptedData item joined; an ErrorResponse refuses it.
[[nodiscard]] Result<std::vector<std::uint8_t>> join_accessory_identity(
    std::span<const TLV8Entry> items);

}  // namespace kestrin::remote_pairing
