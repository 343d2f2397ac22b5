// PairableHost: the accessory side of a device-initiated pairing on one connection, from the
// handshake answer to the exchanged identities.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plist_helpers/value.hpp"
#include "src/error.hpp"
#include "src/log.hpp"
#include "src/remote_pairing/crypto.hpp"
#include "src/remote_pairing/identity.hpp"
#include "src/remote_pairing/peer_device.hpp"
#include "src/remote_pairing/rp_pairing_file.hpp"
#include "src/remote_pairing/tlv.hpp"
#include "src/secret.hpp"
#include "srp/srp.hpp"

namespace kestrin::remote_pairing {

inline constexpr std::string_view kResponderLogTarget = "kestrin::remote_pairing::responder";

// The identity and options the host shows to devices.
struct PairableHostInfo {
  std::string name = "kestrin-rs";
  std::string model = "Mac17,7";
  std::string udid;
  std::string identifier;
  AltIrk alt_irk{};
  bool pinless = false;
  std::uint8_t wire_protocol_version = 26;
};

// Takes the six-digit setup code; pair-setup awaits it before sending M2.
using DisplayCode = std::function<asio::awaitable<void>(std::string code)>;

// The code the device maker uses for pinless pairing.
inline constexpr std::string_view kPinlessSetupCode = "417306";

// Fails with "unexpected pair-setup state: expected {}, got {:?}" unless the first State item
// starts with `expected`.
[[nodiscard]] Result<void> expect_state(std::span<const TLV8Entry> entries, PairingState expected);
// Fails with "device returned pairing error: [..]" when any ErrorResponse item is present.
[[nodiscard]] Result<void> ensure_no_error(std::span<const TLV8Entry> entries);

// The handshake reply, with the host's versions, options and identity.
[[nodiscard]] plist_helpers::Dictionary handshake_reply(const PairableHostInfo& info);
// Finds request._0.handshake._0 and refuses a request for pair-verify.
[[nodiscard]] Result<void> check_handshake_request(const plist_helpers::Value& request);

// The setup code from 32-bit draws: the high half of first × 10^6, plus the carry that a
// second draw's high half adds to the low half; the second is drawn only when the low half is
// above 2^32 - 10^6. Six digits, leading zeros kept.
[[nodiscard]] std::string setup_code_from_draws(std::uint32_t first,
                                                const std::function<std::uint32_t()>& draw_second);
// The same with draws from the cryptographic generator.
[[nodiscard]] std::string draw_setup_code();

// The Info dictionary of M6 travels as one TLV8 item. Its encoded length for these values:
[[nodiscard]] std::size_t device_info_length(const PairableHostInfo& info,
                                             std::string_view identifier);
struct DeviceInfoTooLong {
  std::size_t length;
  std::size_t limit;
};
[[nodiscard]] std::string debug_text(const DeviceInfoTooLong& error);
// Refuses a name and model that would not fit the one item.
[[nodiscard]] std::expected<void, DeviceInfoTooLong> check_device_info_length(
    const PairableHostInfo& info, std::string_view identifier);

// The encoded device-information dictionary of M6.
[[nodiscard]] std::vector<std::uint8_t> encoded_device_info(const PairableHostInfo& info,
                                                            std::string_view identifier);

namespace responder_detail {
// Joined EncryptedData of M5 opened and parsed; logs the failure to decrypt.
[[nodiscard]] Result<std::vector<TLV8Entry>> open_device_identity(const ChachaKey& key,
                                                                  std::span<const TLV8Entry> m5);
// The encrypted items of M6 followed by State 6.
[[nodiscard]] Result<std::vector<TLV8Entry>> accessory_identity_message(
    const PairableHostInfo& info, const RpPairingFile& record,
    std::span<const std::uint8_t> srp_key, const ChachaKey& key);
// Entries from the data of a received pairing-data event.
[[nodiscard]] Result<std::vector<TLV8Entry>> pairing_tlv_from_message(
    const plist_helpers::Value& message);
// The whole pairing-data event for the entries.
[[nodiscard]] plist_helpers::Dictionary pairing_tlv_message(std::span<const TLV8Entry> entries);
// Whether the integer the big-endian bytes hold is shorter than `length` bytes.
[[nodiscard]] bool shorter_than(std::span<const std::uint8_t> big_endian, std::size_t length);

// The host's side of one SRP exchange, fixed when M2 goes out.
struct SrpOffer {
  std::vector<std::uint8_t> salt;
  srp::Bytes v;
  SecretArray<srp::kSecretSize> b;
  srp::Bytes b_pub;  // always as long as N
};
// The verifier for `code` and `salt`, and a b drawn until B has the full length of N.
[[nodiscard]] SrpOffer offer_srp(std::string_view code, std::vector<std::uint8_t> salt);

// Why a device's proof of the code was refused: an A that is no valid public value (the device
// gets no answer), or a proof that does not match (the device is told its code was wrong).
enum class ProofRefusal : std::uint8_t { BadPublicKey, WrongCode };
// The SRP session once the device's proof matches: under our padding rule first and, for an A
// shorter than N, under the rule that pads A in u and M2. A refusal logs one warning.
[[nodiscard]] std::expected<srp::SrpServerSession, ProofRefusal> check_client_proof(
    const SrpOffer& offer, std::span<const std::uint8_t> a_pub,
    std::span<const std::uint8_t> client_proof);
}  // namespace responder_detail

// GCC 12 inlines Asio's coroutine-frame allocation into these coroutines and then takes the
// frame's own operator delete for a mismatch with the allocator Asio calls; the pair is Asio's.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Socket: the framed pairing socket (send_plain(value, sequence number), recv_plain()).
template <typename Socket>
class PairableHost {
 public:
  PairableHost(Socket socket, PairableHostInfo info)
      : socket_(std::move(socket)), info_(std::move(info)) {}

  // Sends one value with the next sequence number; a failed send does not use one up.
  [[nodiscard]] asio::awaitable<Result<void>> send_plain(plist_helpers::Value value) {
    auto sent = co_await socket_.send_plain(std::move(value), sequence_number_);
    if (sent) ++sequence_number_;
    co_return sent;
  }

  [[nodiscard]] asio::awaitable<Result<std::vector<TLV8Entry>>> recv_pairing_tlv() {
    auto message = co_await socket_.recv_plain();
    if (!message) co_return std::unexpected(std::move(message.error()));
    co_return responder_detail::pairing_tlv_from_message(*message);
  }

  [[nodiscard]] asio::awaitable<Result<void>> send_pairing_tlv(std::span<const TLV8Entry> entries) {
    plist_helpers::Value message = responder_detail::pairing_tlv_message(entries);
    co_return co_await send_plain(std::move(message));
  }

  [[nodiscard]] asio::awaitable<Result<void>> handshake() {
    log::event(log::Level::Debug, kResponderLogTarget, "Waiting for device handshake request");
    auto request = co_await socket_.recv_plain();
    if (!request) co_return std::unexpected(std::move(request.error()));
    log::event(log::Level::Debug, kResponderLogTarget, "Handshake request: {}",
               plist_helpers::debug_pretty(*request));
    if (auto checked = check_handshake_request(*request); !checked) co_return checked;

    plist_helpers::Value reply = handshake_reply(info_);
    log::event(log::Level::Debug, kResponderLogTarget, "Sending handshake response: {}",
               plist_helpers::debug_pretty(reply));
    co_return co_await send_plain(std::move(reply));
  }

  [[nodiscard]] asio::awaitable<Result<PeerDevice>> accept(RpPairingFile& record,
                                                           DisplayCode display_code) {
    if (auto shaken = co_await handshake(); !shaken)
      co_return std::unexpected(std::move(shaken.error()));
    co_return co_await pair_setup(record, std::move(display_code));
  }

  // Pair-setup with the host as the SRP server:
  //   M1 device -> host   State 1, Method 0
  //   M2 host -> device   State 2, Salt, PublicKey B (two items)
  //   M3 device -> host   State 3, PublicKey A, Proof M1
  //   M4 host -> device   State 4, Proof M2  (or State 4, ErrorResponse 2 on a wrong code)
  //   M5 device -> host   EncryptedData (device identity), State 5
  //   M6 host -> device   EncryptedData (host identity), State 6
  // The record and the host's own fields change only once M6 is out.
  [[nodiscard]] asio::awaitable<Result<PeerDevice>> pair_setup(RpPairingFile& record,
                                                               DisplayCode display_code) {
    auto offer = co_await offer_setup_code(std::move(display_code));
    if (!offer) co_return std::unexpected(std::move(offer.error()));
    auto srp_key = co_await confirm_setup_code(*offer);
    if (!srp_key) co_return std::unexpected(std::move(srp_key.error()));
    auto device = co_await exchange_identities(record, srp_key->span());
    if (!device) co_return std::unexpected(std::move(device.error()));

    record.set_alt_irk(device->alt_irk);
    shared_key_ = std::move(*srp_key);
    peer_device_ = *device;
    co_return std::move(*device);
  }

  // M1, then M2 under a setup code that the user is shown first: the SRP values the device's
  // proof will be checked against.
  [[nodiscard]] asio::awaitable<Result<responder_detail::SrpOffer>> offer_setup_code(
      DisplayCode display_code) {
    using enum PairingDataComponentType;
    using enum PairingState;

    // M1
    log::event(log::Level::Debug, kResponderLogTarget, "Waiting for pair-setup M1");
    auto m1 = co_await recv_pairing_tlv();
    if (!m1) co_return std::unexpected(std::move(m1.error()));
    if (auto ok = expect_state(*m1, M1); !ok) co_return std::unexpected(std::move(ok.error()));

    // M2: salt, code and b are drawn in this order, which recorded fuzz exchanges replay.
    std::vector<std::uint8_t> salt(16);
    fill_random(salt);
    const std::string code = info_.pinless ? std::string(kPinlessSetupCode) : draw_setup_code();
    responder_detail::SrpOffer offer = responder_detail::offer_srp(code, std::move(salt));
    co_await display_code(code);
    std::vector<TLV8Entry> m2 = {state_item(M2), {Salt, offer.salt}};
    std::ranges::move(chunk_tlv(PublicKey, offer.b_pub), std::back_inserter(m2));
    log::event(log::Level::Debug, kResponderLogTarget, "Sending pair-setup M2 (salt + B)");
    if (auto sent = co_await send_pairing_tlv(m2); !sent)
      co_return std::unexpected(std::move(sent.error()));
    co_return offer;
  }

  // M3 and M4: the device proves it knows the code and the host proves it back; the SRP key K
  // once both proofs are out. A wrong code is answered with an error item.
  [[nodiscard]] asio::awaitable<Result<SecretBuffer>> confirm_setup_code(
      const responder_detail::SrpOffer& offer) {
    using enum PairingDataComponentType;
    using enum PairingState;

    // M3
    log::event(log::Level::Debug, kResponderLogTarget, "Waiting for pair-setup M3");
    auto m3 = co_await recv_pairing_tlv();
    if (!m3) co_return std::unexpected(std::move(m3.error()));
    if (auto ok = ensure_no_error(*m3); !ok) co_return std::unexpected(std::move(ok.error()));
    if (auto ok = expect_state(*m3, M3); !ok) co_return std::unexpected(std::move(ok.error()));
    const auto a_pub = collect_component_data(*m3, PublicKey);
    const auto client_proof = collect_component_data(*m3, Proof);
    if (a_pub.empty() || client_proof.empty()) {
      co_return unexpected_response("pair-setup M3 missing public key or proof");
    }
    auto session = responder_detail::check_client_proof(offer, a_pub, client_proof);
    if (!session) {
      if (session.error() == responder_detail::ProofRefusal::WrongCode) {
        const std::vector<TLV8Entry> refusal = {state_item(M4),
                                                error_item(PairingErrorCode::Authentication)};
        if (auto sent = co_await send_pairing_tlv(refusal); !sent)
          co_return std::unexpected(std::move(sent.error()));
      }
      co_return std::unexpected(KestrinError(remote_pairing_error::SrpAuthFailed{}));
    }

    // M4
    SecretBuffer srp_key(session->key.size());
    srp_key.append(session->key);
    log::event(log::Level::Debug, kResponderLogTarget, "Sending pair-setup M4 (server proof)");
    const std::vector<TLV8Entry> m4 = {
        state_item(M4), {Proof, {session->server_proof.begin(), session->server_proof.end()}}};
    if (auto sent = co_await send_pairing_tlv(m4); !sent)
      co_return std::unexpected(std::move(sent.error()));
    co_return srp_key;
  }

  // M5 and M6 under the key derived from K: the device's identity opened and read, the
  // host's signed identity sealed and sent back.
  [[nodiscard]] asio::awaitable<Result<PeerDevice>> exchange_identities(
      const RpPairingFile& record, std::span<const std::uint8_t> srp_key) {
    using enum PairingState;
    const ChachaKey key = derive_pair_setup_key(srp_key);

    // M5
    log::event(log::Level::Debug, kResponderLogTarget,
               "Waiting for pair-setup M5 (device identity)");
    auto m5 = co_await recv_pairing_tlv();
    if (!m5) co_return std::unexpected(std::move(m5.error()));
    if (auto ok = ensure_no_error(*m5); !ok) co_return std::unexpected(std::move(ok.error()));
    if (auto ok = expect_state(*m5, M5); !ok) co_return std::unexpected(std::move(ok.error()));
    auto identity = responder_detail::open_device_identity(key, *m5);
    if (!identity) co_return std::unexpected(std::move(identity.error()));
    auto device = parse_peer_device_from_tlv(*identity);
    if (!device) co_return std::unexpected(std::move(device.error()));

    // M6
    log::event(log::Level::Debug, kResponderLogTarget, "Sending pair-setup M6 (our identity)");
    auto m6 = responder_detail::accessory_identity_message(info_, record, srp_key, key);
    if (!m6) co_return std::unexpected(std::move(m6.error()));
    if (auto sent = co_await send_pairing_tlv(*m6); !sent)
      co_return std::unexpected(std::move(sent.error()));
    co_return std::move(*device);
  }

  [[nodiscard]] Socket& socket() { return socket_; }
  [[nodiscard]] const PairableHostInfo& info() const { return info_; }
  [[nodiscard]] const SecretBuffer& shared_key() const { return shared_key_; }
  [[nodiscard]] const std::optional<PeerDevice>& peer_device() const { return peer_device_; }
  [[nodiscard]] std::uint64_t sequence_number() const { return sequence_number_; }

 private:
  Socket socket_;
  PairableHostInfo info_;
  SecretBuffer shared_key_;
  std::optional<PeerDevice> peer_device_;
  std::uint64_t sequence_number_ = 0;
};

#pragma GCC diagnostic pop

}  // namespace kestrin::remote_pairing
