// The responder's message checks, its handshake reply, the setup code and the identity items.
#include "src/remote_pairing/responder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <utility>

#include "src/bytes.hpp"
#include "src/remote_pairing/base64.hpp"
#include "src/remote_pairing/messages.hpp"
#include "src/remote_pairing/opack.hpp"

namespace kestrin::remote_pairing {

namespace pd = kestrin::plist_helpers;

namespace {

// The cipher's refusal, as opposed to a plaintext that is no TLV8.
bool failed_to_decrypt(const KestrinError& error) {
  // get_if gives null for any error that is not a RemotePairing one, and that makes the result
  // false.
  const auto* pairing = error.get_if<kestrin_error::RemotePairing>();
  return pairing != nullptr &&
         std::holds_alternative<remote_pairing_error::ChachaEncryption>(pairing->error);
}

}  // namespace

Result<void> expect_state(std::span<const TLV8Entry> entries, PairingState expected) {
  const std::uint8_t number = std::to_underlying(expected);
  const TLV8Entry* state = find_tlv_item(entries, PairingDataComponentType::State);
  // Only the first byte of the State item is compared. An item with empty data counts as absent.
  if (state != nullptr && !state->data.empty() && state->data.front() == number) return {};
  // The received state is shown as Some(n) or None. For example, a State item holding 3 when 2 was
  // expected gives "expected 2, got Some(3)".
  const std::string got = state != nullptr && !state->data.empty()
                              ? fmt::format("Some({})", state->data.front())
                              : std::string("None");
  return unexpected_response(
      fmt::format("unexpected pair-setup state: expected {}, got {}", number, got));
}

Result<void> ensure_no_error(std::span<const TLV8Entry> entries) {
  const TLV8Entry* error = find_tlv_item(entries, PairingDataComponentType::ErrorResponse);
  if (error == nullptr) return {};
  // Any ErrorResponse item fails the message, whatever else it holds. Its raw bytes are shown
  // through debug_bytes.
  return unexpected_response("device returned pairing error: " + debug_bytes(error->data));
}

pd::Dictionary handshake_reply(const PairableHostInfo& info) {
  pd::Dictionary peer_device_info;
  peer_device_info.insert("udid", info.udid);
  peer_device_info.insert("deviceKVSIncludesSensitiveInfo", false);
  peer_device_info.insert("identifier", info.identifier);
  peer_device_info.insert("name", info.name);
  peer_device_info.insert("model", info.model);

  pd::Dictionary device_options;
  // Every option is fixed except allowsPinlessPairing, which comes from the host info.
  device_options.insert("allowsPairSetup", true);
  device_options.insert("allowsPinlessPairing", info.pinless);
  device_options.insert("allowsIncomingTunnelConnections", false);
  device_options.insert("allowsUpgradeOfLockdownPairings", false);
  device_options.insert("allowsSharingSensitiveInfo", false);

  pd::Dictionary body;
  body.insert("wireProtocolVersion", info.wire_protocol_version);
  body.insert("minimumSupportedWireProtocolVersion", 8);
  body.insert("deviceOptions", std::move(device_options));
  body.insert("peerDeviceInfo", std::move(peer_device_info));

  pd::Dictionary reply;
  // The body sits under handshake._0 inside _1, next to forRequestIdentifier 0, and the whole
  // reply is under response. This mirrors the request path that check_handshake_request reads.
  reply.insert("forRequestIdentifier", 0);
  reply.insert("_1", wrap_in_path({"handshake", "_0"}, std::move(body)));
  return wrap_in_path({"response"}, std::move(reply));
}

Result<void> check_handshake_request(const pd::Value& request) {
  const pd::Value* body = lookup_path(request, {"request", "_0", "handshake", "_0"});
  if (body == nullptr)
    return unexpected_response("missing request._0.handshake._0 in device handshake");
  // A missing attemptPairVerify, a non-boolean one or false lets the handshake go on. Only a true
  // value is refused.
  const pd::Value* attempt = lookup_path(*body, {"hostOptions", "attemptPairVerify"});
  if (attempt != nullptr && attempt->as_boolean() != nullptr && *attempt->as_boolean()) {
    return unexpected_response(
        "device requested pair-verify; only device-initiated pair-setup is supported");
  }
  return {};
}

std::string setup_code_from_draws(std::uint32_t first,
                                  const std::function<std::uint32_t()>& draw_second) {
  // first is read as a fraction of 2^32, and the code is the floor of that fraction times a
  // million. For example, first = 2^31 gives 500000 with a zero low half, so no second draw is
  // made.
  constexpr std::uint64_t kRange = 1'000'000;
  const std::uint64_t product = std::uint64_t{first} * kRange;
  auto number = static_cast<std::uint32_t>(product >> 32);
  const auto low = static_cast<std::uint32_t>(product);
  // Only a low half this close to 2^32 leaves the number undecided.
  if (low > static_cast<std::uint32_t>(0 - kRange)) {
    const auto second_high =
        static_cast<std::uint32_t>((std::uint64_t{draw_second()} * kRange) >> 32);
    if (static_cast<std::uint32_t>(low + second_high) < low) ++number;
  }
  // The number is zero-padded to six digits, so 42 becomes "000042".
  return fmt::format("{:06}", number);
}

std::string draw_setup_code() {
  const auto draw = [] {
    std::array<std::uint8_t, 4> bytes{};
    fill_random(bytes);
    return std::bit_cast<std::uint32_t>(bytes);
  };
  return setup_code_from_draws(draw(), draw);
}

std::vector<std::uint8_t> encoded_device_info(const PairableHostInfo& info,
                                              std::string_view identifier) {
  std::vector<std::uint8_t> encoded;
  plist_to_opack_inner(
      responder_device_info(info.alt_irk, identifier, info.udid, info.model, info.name), encoded);
  return encoded;
}

std::size_t device_info_length(const PairableHostInfo& info, std::string_view identifier) {
  // The length is found by encoding the whole dictionary and counting its bytes.
  return encoded_device_info(info, identifier).size();
}

std::string debug_text(const DeviceInfoTooLong& error) {
  // The doubled braces print as literal braces around the two numbers.
  return fmt::format("DeviceInfoTooLong {{ length: {}, limit: {} }}", error.length, error.limit);
}

std::expected<void, DeviceInfoTooLong> check_device_info_length(const PairableHostInfo& info,
                                                                std::string_view identifier) {
  const std::size_t length = device_info_length(info, identifier);
  // A length equal to kTlvItemMax still passes; only a longer one is refused.
  if (length > kTlvItemMax) return std::unexpected(DeviceInfoTooLong{length, kTlvItemMax});
  return {};
}

namespace responder_detail {

bool shorter_than(std::span<const std::uint8_t> big_endian, std::size_t length) {
  const auto significant = std::ranges::find_if(big_endian, [](std::uint8_t b) { return b != 0; });
  // Leading zero bytes are not counted. An all-zero span counts as length zero, and [0, 0, 5, 7]
  // is shorter than 3.
  return static_cast<std::size_t>(big_endian.end() - significant) < length;
}

SrpOffer offer_srp(std::string_view code, std::vector<std::uint8_t> salt) {
  const srp::SrpGroupParams& group = srp::G_3072();
  SrpOffer offer;
  offer.salt = std::move(salt);
  offer.v =
      srp::SrpClient(group).compute_v(bytes_of(srp::kPairSetupUser), bytes_of(code), offer.salt);
  const srp::Digest k = srp::compute_k(group);
  const srp::SrpServer server(group);
  // b is drawn again until B encodes to exactly the modulus length, so offer.b_pub never has fewer
  // bytes than n_len.
  do {
    fill_random(offer.b.span());
    offer.b_pub = server.compute_b_pub(offer.b.span(), k, offer.v);
  } while (offer.b_pub.size() != group.n_len());
  return offer;
}

std::expected<srp::SrpServerSession, ProofRefusal> check_client_proof(
    const SrpOffer& offer, std::span<const std::uint8_t> a_pub,
    std::span<const std::uint8_t> client_proof) {
  const srp::SrpGroupParams& group = srp::G_3072();
  const srp::SrpServer server(group);
  const auto user = bytes_of(srp::kPairSetupUser);
  auto session =
      server.process_reply(user, offer.salt, offer.b.span(), offer.v, a_pub, offer.b_pub);
  // A reply the server cannot process is BadPublicKey and is never retried. Only a proof mismatch,
  // after both conventions, becomes WrongCode.
  if (!session) {
    log::event(log::Level::Warn, kResponderLogTarget, "SRP process_reply failed: {}",
               srp::debug_text(session.error()));
    return std::unexpected(ProofRefusal::BadPublicKey);
  }
  if (session->check_client_proof(client_proof)) return std::move(*session);
  if (shorter_than(a_pub, group.n_len())) {
    // Many SRP stacks (Apple's accessory code among them) pad A in u and M2 instead of M1.
    // With a short A their proof differs from ours although the code was right, so such a
    // device would fail about one pairing in 256; give it its own rule before refusing.
    auto padded = server.process_reply(user, offer.salt, offer.b.span(), offer.v, a_pub,
                                       offer.b_pub, srp::SrpConvention::PaddedA);
    if (padded && padded->check_client_proof(client_proof)) return std::move(*padded);
  }
  log::event(log::Level::Warn, kResponderLogTarget,
             "SRP client proof verification failed (wrong PIN?)");
  return std::unexpected(ProofRefusal::WrongCode);
}

Result<std::vector<TLV8Entry>> pairing_tlv_from_message(const pd::Value& message) {
  const pd::Value* data = lookup_path(message, {"event", "_0", "pairingData", "_0", "data"});
  if (data == nullptr)
    return unexpected_response("missing event._0.pairingData._0.data in device message");
  const auto bytes = deserialize_bytes(*data);
  if (!bytes) return unexpected_response("failed to deserialize pairing data bytes");
  auto entries = deserialize_tlv8(*bytes);
  // A TLV8 decoding failure keeps its own RemotePairing error. A missing path or undecodable bytes
  // instead become UnexpectedResponse text.
  if (!entries) return std::unexpected(KestrinError(kestrin_error::RemotePairing{entries.error()}));
  return std::move(*entries);
}

pd::Dictionary pairing_tlv_message(std::span<const TLV8Entry> entries) {
  pd::Value data = serialize_bytes(serialize_tlv8(entries));
  const std::string* text = data.as_string();
  // Where the serialized value is not a string, the body carries an empty text.
  return pairing_data_event(responder_pairing_data_body(text != nullptr ? *text : std::string()));
}

Result<std::vector<TLV8Entry>> open_device_identity(const ChachaKey& key,
                                                    std::span<const TLV8Entry> m5) {
  auto entries = open_identity_items(key, kControllerIdentityNonce, m5);
  if (!entries) {
    // Only a decryption failure is logged. A plaintext that is not TLV8 returns its error without
    // a warning.
    if (failed_to_decrypt(entries.error())) {
      log::event(log::Level::Warn, kResponderLogTarget, "Failed to decrypt pair-setup M5: Error");
    }
    return std::unexpected(std::move(entries.error()));
  }
  log::event(log::Level::Debug, kResponderLogTarget, "Decrypted device identity TLV: {}",
             debug_pretty(*entries));
  return std::move(*entries);
}

Result<std::vector<TLV8Entry>> accessory_identity_message(const PairableHostInfo& info,
                                                          const RpPairingFile& record,
                                                          std::span<const std::uint8_t> srp_key,
                                                          const ChachaKey& key) {
  // The signature covers the SRP key together with the record's identifier and public key, and it
  // is made with the record's private key.
  const SecretBuffer signed_value =
      accessory_signed_value(srp_key, record.identifier(), record.public_key());
  const Ed25519Signature signature = ed25519_sign(record.private_key(), signed_value.span());
  auto sealed =
      seal_identity(key, kAccessoryIdentityNonce, record.identifier(), record.public_key(),
                    signature, encoded_device_info(info, record.identifier()));
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  // The sealed bytes are split into as many EncryptedData items as needed. The M6 State item is
  // appended after all of them.
  std::vector<TLV8Entry> message = chunk_tlv(PairingDataComponentType::EncryptedData, *sealed);
  message.push_back(state_item(PairingState::M6));
  return message;
}

}  // namespace responder_detail

}  // namespace kestrin::remote_pairing
