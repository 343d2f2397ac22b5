// RemotePairingClient: the controller side of remote pairing towards an Apple TV, from the
// handshake request through pair-verify and, when that fails, pair-setup on one connection.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plist_helpers/value.hpp"
#include "src/error.hpp"
#include "src/remote_pairing/client_messages.hpp"
#include "src/remote_pairing/crypto.hpp"
#include "src/remote_pairing/identity.hpp"
#include "src/remote_pairing/messages.hpp"
#include "src/remote_pairing/opack.hpp"
#include "src/remote_pairing/peer_device.hpp"
#include "src/remote_pairing/rp_pairing_file.hpp"
#include "src/remote_pairing/tlv.hpp"

namespace kestrin::remote_pairing {

// Supplies the PIN when pair-setup needs one. It is awaited in the caller's task and has no
// way to fail; a caller that cannot give a PIN ends the run itself. The exchanges keep their
// own copy, so a temporary callback is safe to pass.
using PinCallback = std::function<asio::awaitable<std::string>()>;

// What the first answer to pair-setup M1 settles: the SRP inputs and the code to prove.
struct PairConsent {
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> b_pub;
  std::string pin;
};

// GCC 12 misreads the frame allocation of larger coroutines: it pairs the global operator new
// inside Asio's frame allocator with the frame's own operator delete and warns, although the
// two belong together.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

template <typename Socket>
class RemotePairingClient {
 public:
  // `new`: fresh state over 32 zero bytes, sequence number 0, no peer.
  RemotePairingClient(Socket socket, std::string_view host_name)
      : socket_(std::move(socket)), sending_host_(host_name), client_cipher_(), server_cipher_() {
    shared_key_.resize(32);
    auto ciphers = derive_main_ciphers(shared_key_.span());
    client_cipher_ = std::move(ciphers.client);
    server_cipher_ = std::move(ciphers.server);
  }

  // The client cipher's key, then the server cipher's, both from one key of any length.
  [[nodiscard]] static MainKeys derive_main_ciphers(std::span<const std::uint8_t> key) {
    return derive_main_keys(key);
  }

  // --- Messages --------------------------------------------------------------------------

  [[nodiscard]] asio::awaitable<Result<void>> send_pairing_data(plist_helpers::Dictionary body) {
    co_return co_await send(plist_helpers::Value(pairing_data_event(std::move(body))));
  }

  [[nodiscard]] asio::awaitable<Result<plist_helpers::Value>> receive_pairing_data() {
    auto message = co_await socket_.recv_plain();
    if (!message) co_return std::unexpected(std::move(message.error()));
    co_return read_pairing_data(*message);
  }

  [[nodiscard]] asio::awaitable<Result<void>> send_pair_verified_failed() {
    co_return co_await send(pair_verify_failed_event());
  }

  // The handshake request; returns the device's handshake body, which nobody reads.
  [[nodiscard]] asio::awaitable<Result<plist_helpers::Value>> attempt_pair_verify() {
    if (auto sent = co_await send(handshake_request(true)); !sent) {
      co_return std::unexpected(std::move(sent.error()));
    }
    auto reply = co_await socket_.recv_plain();
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return read_handshake_reply(*reply);
  }

  // --- Connect sequence ------------------------------------------------------------------

  // Handshake, then pair-verify with `record`; only when that fails, for whatever reason,
  // pair-setup on the same connection. Pair-verify's error is dropped: the device's refusal
  // of an unknown record is the normal way into pair-setup.
  [[nodiscard]] asio::awaitable<Result<void>> connect(RpPairingFile& record,
                                                      PinCallback pin_callback) {
    if (auto handshake = co_await attempt_pair_verify(); !handshake) {
      co_return std::unexpected(std::move(handshake.error()));
    }
    if (co_await validate_pairing(record)) co_return Result<void>{};
    co_return co_await pair(record, std::move(pin_callback));
  }

  // --- Pair-verify -----------------------------------------------------------------------
  //
  //   M1  client -> device  State 1, PublicKey (own X25519 key)
  //   M2  device -> client  PublicKey (device X25519 key), ...
  //   M3  client -> device  State 3, EncryptedData (Identifier, Signature)
  //   M4  device -> client  no ErrorResponse
  //
  // The secrets of one run are locals that wipe when it ends, on every path.
  [[nodiscard]] asio::awaitable<Result<void>> validate_pairing(const RpPairingFile& record) {
    X25519Secret ephemeral = generate_x25519_secret();
    const X25519PublicKey own_public_key = x25519_public_key(ephemeral);

    // M1
    if (auto sent = co_await send_pairing_data(client_pairing_data_body(
            encode_pairing_items(pair_verify_m1(own_public_key)), kVerifyManualPairing, true, {}));
        !sent) {
      co_return sent;
    }

    // M2
    auto m2 = co_await receive_items("failed to deserialize pair-verify response bytes");
    if (!m2) co_return std::unexpected(std::move(m2.error()));
    if (has_error_response(*m2)) co_return co_await give_up_pair_verify();
    const auto device_public_key = read_pair_verify_device_key(*m2);
    if (!device_public_key) co_return std::unexpected(device_public_key.error());

    const X25519SharedSecret shared_secret = x25519_shared_secret(ephemeral, *device_public_key);
    ephemeral.wipe();
    replace_shared_key(shared_secret.span());
    const ChachaKey verify_key = derive_pair_verify_key(shared_secret.span());

    // M3
    const auto signature = ed25519_sign(
        record.private_key(),
        pair_verify_signed_value(own_public_key, record.identifier(), *device_public_key));
    auto proof = seal_pair_verify_proof(verify_key, record.identifier(), signature);
    if (!proof) fatal_encryption_failure(proof.error());
    if (auto sent = co_await send_pairing_data(
            client_pairing_data_body(encode_pairing_items(pair_verify_m3(std::move(*proof))),
                                     kVerifyManualPairing, false, {}));
        !sent) {
      co_return sent;
    }

    // M4
    auto m4 = co_await receive_items("failed to deserialize pair-verify signature response bytes");
    if (!m4) co_return std::unexpected(std::move(m4.error()));
    if (has_error_response(*m4)) co_return co_await give_up_pair_verify();

    replace_main_ciphers(shared_key_.span());
    co_return Result<void>{};
  }

  // --- Pair-setup ------------------------------------------------------------------------
  //
  //   M1  client -> device  Method 0, State 1
  //       device -> client  (optionally awaitingUserConsent first, then) M2
  //   M2  device -> client  Salt, PublicKey B (split)
  //   M3  client -> device  State 3, PublicKey A (254 + rest), Proof
  //   M4  device -> client  Proof
  //   M5  client -> device  EncryptedData (254 + rest), State 5
  //   M6  device -> client  EncryptedData (split), with the device's Info inside

  [[nodiscard]] asio::awaitable<Result<void>> pair(RpPairingFile& record,
                                                   PinCallback pin_callback) {
    auto consent = co_await request_pair_consent(std::move(pin_callback));
    if (!consent) co_return std::unexpected(std::move(consent.error()));
    auto key = co_await init_srp_context(consent->salt, consent->b_pub, consent->pin);
    if (!key) co_return std::unexpected(std::move(key.error()));
    auto identity = co_await save_pair_record_on_peer(record, key->span());
    if (!identity) co_return std::unexpected(std::move(identity.error()));
    auto peer = parse_peer_device_from_tlv(*identity);
    if (!peer) co_return std::unexpected(std::move(peer.error()));
    record.set_alt_irk(peer->alt_irk);
    peer_device_ = std::move(*peer);
    co_return Result<void>{};
  }

  // M1, the device's answer, and the code to prove: the PIN from the callback, or the
  // consent code when the device waits for its user's consent instead.
  [[nodiscard]] asio::awaitable<Result<PairConsent>> request_pair_consent(
      PinCallback pin_callback) {
    // M1
    if (auto sent = co_await send_setup_items(pair_setup_m1(), true); !sent) {
      co_return std::unexpected(std::move(sent.error()));
    }

    // M2, perhaps after a consent wait
    auto first = co_await socket_.recv_plain();
    if (!first) co_return std::unexpected(std::move(first.error()));
    auto answer = read_pair_consent_answer(*first);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    std::optional<std::string> pin;
    plist_helpers::Value data = std::move(answer->data);
    if (answer->awaiting_consent) {
      pin = std::string(kConsentCode);
      auto after_consent = co_await receive_pairing_data();
      if (!after_consent) co_return std::unexpected(std::move(after_consent.error()));
      data = std::move(*after_consent);
    }
    auto m2 = decode_pairing_items(std::move(data),
                                   "failed to deserialize pairing data bytes in pair consent");
    if (!m2) co_return std::unexpected(std::move(m2.error()));
    auto challenge = read_srp_challenge(*m2);
    if (!challenge) co_return std::unexpected(std::move(challenge.error()));

    if (!pin) pin = co_await pin_callback();
    if (challenge->salt.empty() || challenge->b_pub.empty()) {
      co_return unexpected_response("pairing data missing salt or public key");
    }
    co_return PairConsent{.salt = std::move(challenge->salt),
                          .b_pub = std::move(challenge->b_pub),
                          .pin = std::move(*pin)};
  }

  // SRP over the device's salt and B, M3 and M4; the session key K once the device has
  // proved it knows the code.
  [[nodiscard]] asio::awaitable<Result<srp::SessionKey>> init_srp_context(
      std::span<const std::uint8_t> salt, std::span<const std::uint8_t> b_pub,
      std::string_view pin) {
    auto srp = run_srp_client(salt, b_pub, pin);
    if (!srp) co_return std::unexpected(std::move(srp.error()));

    // M3
    if (auto sent =
            co_await send_setup_items(pair_setup_m3(srp->a_pub, srp->session.client_proof), false);
        !sent) {
      co_return std::unexpected(std::move(sent.error()));
    }

    // M4: only the first Proof counts.
    auto m4 = co_await receive_items("failed to deserialize SRP proof response bytes");
    if (!m4) co_return std::unexpected(std::move(m4.error()));
    const TLV8Entry* proof = find_tlv_item(*m4, PairingDataComponentType::Proof);
    if (proof == nullptr) co_return unexpected_response("missing server proof in SRP response");
    if (!srp->session.check_server_proof(proof->data)) {
      co_return std::unexpected<KestrinError>(
          RemotePairingError(remote_pairing_error::SrpAuthFailed{}));
    }
    co_return std::move(srp->session.key);
  }

  // A new identity for this computer, sealed under K and sent as M5; the device's sealed
  // identity from M6, opened. The record and the client's keys change before M5 goes out
  // and stay changed whatever follows.
  [[nodiscard]] asio::awaitable<Result<std::vector<TLV8Entry>>> save_pair_record_on_peer(
      RpPairingFile& record, std::span<const std::uint8_t> srp_key) {
    const ChachaKey setup_key = derive_pair_setup_key(srp_key);
    replace_shared_key(srp_key);
    record.replace_key_pair(generate_ed25519_seed());
    record.set_alt_irk(std::nullopt);
    replace_main_ciphers(srp_key);

    // M5
    const auto signature = ed25519_sign(
        record.private_key(),
        controller_signed_value(srp_key, record.identifier(), record.public_key()).span());
    std::vector<std::uint8_t> info;
    plist_to_opack_inner(
        plist_helpers::Value(client_device_info(record.identifier(), sending_host_)), info);
    auto sealed = seal_identity(setup_key, kControllerIdentityNonce, record.identifier(),
                                record.public_key(), signature, info);
    if (!sealed) co_return std::unexpected(std::move(sealed.error()));
    if (auto sent = co_await send_setup_items(pair_setup_m5(*sealed), false); !sent) {
      co_return std::unexpected(std::move(sent.error()));
    }

    // M6
    auto m6 = co_await receive_items("failed to deserialize pair record response bytes");
    if (!m6) co_return std::unexpected(std::move(m6.error()));
    auto joined = join_accessory_identity(*m6);
    if (!joined) co_return std::unexpected(std::move(joined.error()));
    co_return open_identity(setup_key, kAccessoryIdentityNonce, *joined);
  }

  // --- State -----------------------------------------------------------------------------

  [[nodiscard]] Socket& socket() { return socket_; }
  [[nodiscard]] const std::string& sending_host() const { return sending_host_; }
  [[nodiscard]] const SecretBuffer& shared_key() const { return shared_key_; }
  [[nodiscard]] const ChachaKey& client_cipher() const { return client_cipher_; }
  [[nodiscard]] const ChachaKey& server_cipher() const { return server_cipher_; }
  [[nodiscard]] const std::optional<PeerDevice>& peer_device() const { return peer_device_; }
  [[nodiscard]] std::uint64_t sequence_number() const { return sequence_number_; }

 private:
  // Every message goes out with the current number, which moves on only once it is sent.
  asio::awaitable<Result<void>> send(plist_helpers::Value message) {
    auto sent = co_await socket_.send_plain(std::move(message), sequence_number_);
    if (sent) ++sequence_number_;
    co_return sent;
  }

  asio::awaitable<Result<void>> send_setup_items(std::span<const TLV8Entry> items,
                                                 bool start_new_session) {
    co_return co_await send_pairing_data(client_pairing_data_body(
        encode_pairing_items(items), kSetupManualPairing, start_new_session, sending_host_));
  }

  asio::awaitable<Result<std::vector<TLV8Entry>>> receive_items(std::string_view not_base64_text) {
    auto data = co_await receive_pairing_data();
    if (!data) co_return std::unexpected(std::move(data.error()));
    co_return decode_pairing_items(std::move(*data), not_base64_text);
  }

  // The device answered pair-verify with an error item: tell it, then fail.
  asio::awaitable<Result<void>> give_up_pair_verify() {
    if (auto sent = co_await send_pair_verified_failed(); !sent) co_return sent;
    co_return std::unexpected<KestrinError>(
        RemotePairingError(remote_pairing_error::PairVerifyFailed{}));
  }

  // A copy of `key` takes the place of the shared key, which is wiped as it goes.
  void replace_shared_key(std::span<const std::uint8_t> key) {
    SecretBuffer next(key.size());
    next.append(key);
    shared_key_ = std::move(next);
  }

  void replace_main_ciphers(std::span<const std::uint8_t> key) {
    auto ciphers = derive_main_ciphers(key);
    client_cipher_ = std::move(ciphers.client);  // overwrites the key it replaces
    server_cipher_ = std::move(ciphers.server);
  }

  Socket socket_;
  std::string sending_host_;
  SecretBuffer shared_key_;
  ChachaKey client_cipher_;
  ChachaKey server_cipher_;
  std::optional<PeerDevice> peer_device_;
  std::uint64_t sequence_number_ = 0;
};

#pragma GCC diagnostic pop

}  // namespace kestrin::remote_pairing
