// The pairing client's messages, readers and SRP step.
#include "src/remote_pairing/client_messages.hpp"

#include <utility>

#include "src/bytes.hpp"
#include "src/fatal_stop.hpp"
#include "src/remote_pairing/base64.hpp"
#include "src/remote_pairing/messages.hpp"

namespace kestrin::remote_pairing {
namespace {

using plist_helpers::Dictionary;
using plist_helpers::Value;
using PairingDataType = PairingDataComponentType;

}  // namespace

// Turns a failed seal into the run's fatal stop, passing the error's debug text along as the
// detail.
void fatal_encryption_failure(const KestrinError& error) {
  fatal_stop("encryption should not fail", debug_text(error));
}

// The caller's value goes into hostOptions unchanged, and wrap_in_path nests the finished
// handshake dictionary four levels deep under request._0.handshake._0.
Value handshake_request(Value attempt_pair_verify) {
  Dictionary host_options;
  host_options.insert("attemptPairVerify", std::move(attempt_pair_verify));
  Dictionary handshake;
  handshake.insert("hostOptions", Value(std::move(host_options)));
  handshake.insert("wireProtocolVersion", Value(19));
  return wrap_in_path({"request", "_0", "handshake", "_0"}, Value(std::move(handshake)));
}

Value pair_verify_failed_event() {
  // The event carries no fields of its own, so its payload is an empty dictionary.
  return wrap_in_path({"event", "_0", "pairVerifyFailed"}, Value(Dictionary{}));
}

// The items are first serialized to TLV8 bytes and then to a text Value. as_string is dereferenced
// directly, so this relies on serialize_bytes producing a string Value.
std::string encode_pairing_items(std::span<const TLV8Entry> items) {
  return *serialize_bytes(serialize_tlv8(items)).as_string();
}

std::vector<TLV8Entry> pair_verify_m1(const X25519PublicKey& own_public_key) {
  // The State item comes first, followed by the 32 bytes of the client's ephemeral X25519 key as a
  // single PublicKey item.
  return {state_item(PairingState::M1),
          {PairingDataType::PublicKey, {own_public_key.begin(), own_public_key.end()}}};
}

std::vector<TLV8Entry> pair_verify_m3(std::vector<std::uint8_t> sealed_proof) {
  return {state_item(PairingState::M3), {PairingDataType::EncryptedData, std::move(sealed_proof)}};
}

std::vector<TLV8Entry> pair_setup_m1() {
  // The Method item carries the single byte 0 and is placed ahead of State.
  return {{PairingDataType::Method, {0}}, state_item(PairingState::M1)};
}

std::vector<TLV8Entry> pair_setup_m3(std::span<const std::uint8_t> a_pub,
                                     std::span<const std::uint8_t> client_proof) {
  // The items go out in this order: State, then the PublicKey parts, then Proof. A 384-byte A from
  // run_srp_client is sent as two consecutive PublicKey items of 254 and 130 bytes.
  std::vector<TLV8Entry> items = {state_item(PairingState::M3)};
  for (TLV8Entry& part : split_tlv_in_two(PairingDataType::PublicKey, a_pub)) {
    items.push_back(std::move(part));
  }
  items.push_back({PairingDataType::Proof, {client_proof.begin(), client_proof.end()}});
  return items;
}

std::vector<TLV8Entry> pair_setup_m5(std::span<const std::uint8_t> sealed_identity) {
  // Unlike M3, the EncryptedData parts come first and State is appended last.
  std::vector<TLV8Entry> items = split_tlv_in_two(PairingDataType::EncryptedData, sealed_identity);
  items.push_back(state_item(PairingState::M5));
  return items;
}

Result<Value> read_handshake_reply(const Value& reply) {
  // The reply is looked up under response._1, while handshake_request writes its request under
  // request._0.
  const Value* body = lookup_path(reply, {"response", "_1", "handshake", "_0"});
  if (body == nullptr)
    return unexpected_response("missing handshake response in attemptPairVerify");
  return *body;
}

std::string refusal_text(const Value& rejection) {
  const Value* text =
      lookup_path(rejection, {"wrappedError", "userInfo", "NSLocalizedDescription"});
  // A missing description and a non-text description both give an empty string, so PairingRejected
  // can carry empty text.
  if (text == nullptr || text->as_string() == nullptr) return {};
  return *text->as_string();
}

Result<Value> read_pairing_data(const Value& message) {
  const Value* event = lookup_path(message, {"event", "_0"});
  if (event == nullptr) return unexpected_response("missing event._0 in pairing data response");
  // Data is checked before a rejection, so an event that holds both is read as data.
  if (const Value* data = lookup_path(*event, {"pairingData", "_0", "data"})) return *data;
  if (const Value* rejection = plist_helpers::get_by(*event, "pairingRejectedWithError")) {
    return std::unexpected<KestrinError>(
        RemotePairingError(remote_pairing_error::PairingRejected{refusal_text(*rejection)}));
  }
  return unexpected_response("pairing data response contained neither data nor rejection");
}

Result<PairConsentAnswer> read_pair_consent_answer(const Value& message) {
  const Value* event = lookup_path(message, {"event", "_0"});
  if (event == nullptr || event->as_dictionary() == nullptr) {
    return unexpected_response("missing event._0 in pair consent response");
  }
  // Here a rejection is checked before anything else, the reverse of the order read_pairing_data
  // uses.
  if (const Value* rejection = plist_helpers::get_by(*event, "pairingRejectedWithError")) {
    return std::unexpected<KestrinError>(
        RemotePairingError(remote_pairing_error::PairingRejected{refusal_text(*rejection)}));
  }
  if (plist_helpers::get_by(*event, "awaitingUserConsent") != nullptr) {
    // data stays a default Value; the pairing data then has to be read from a later message.
    return PairConsentAnswer{.awaiting_consent = true, .data = Value()};
  }
  const Value* data = lookup_path(*event, {"pairingData", "_0", "data"});
  if (data == nullptr) return unexpected_response("missing pairing data in pair consent response");
  return PairConsentAnswer{.awaiting_consent = false, .data = *data};
}

Result<std::vector<TLV8Entry>> decode_pairing_items(Value data, std::string_view not_base64_text) {
  // There are two ways to fail. Text that is not Base64 becomes UnexpectedResponse with the
  // caller's wording, and a TLV8 parse error is passed on unchanged.
  auto bytes = deserialize_bytes(std::move(data));
  if (!bytes) return unexpected_response(std::string(not_base64_text));
  auto items = deserialize_tlv8(*bytes);
  if (!items) return std::unexpected<KestrinError>(std::move(items.error()));
  return std::move(*items);
}

bool has_error_response(std::span<const TLV8Entry> items) {
  return find_tlv_item(items, PairingDataType::ErrorResponse) != nullptr;
}

Result<X25519PublicKey> read_pair_verify_device_key(std::span<const TLV8Entry> items) {
  const TLV8Entry* item = find_tlv_item(items, PairingDataType::PublicKey);
  if (item == nullptr) return unexpected_response("missing public key in pair-verify TLV data");
  // Any length other than 32, a longer one included, is reported as NotEnoughBytes with the
  // expected and actual sizes, for example {32, 33}.
  if (item->data.size() != kX25519KeySize) {
    return std::unexpected<KestrinError>(
        kestrin_error::NotEnoughBytes{kX25519KeySize, item->data.size()});
  }
  X25519PublicKey key{};
  std::copy(item->data.begin(), item->data.end(), key.begin());
  return key;
}

Result<SrpChallenge> read_srp_challenge(std::span<const TLV8Entry> items) {
  SrpChallenge challenge;
  for (const TLV8Entry& item : items) {
    switch (item.tlv_type) {
      case PairingDataType::Salt:
        // A later Salt item replaces an earlier one, so the last one wins.
        challenge.salt = item.data;
        break;
      case PairingDataType::PublicKey:
        // PublicKey items are appended in the order they arrive, which rejoins a B that was split
        // across several items.
        challenge.b_pub.insert(challenge.b_pub.end(), item.data.begin(), item.data.end());
        break;
      case PairingDataType::ErrorResponse:
        // An ErrorResponse refuses the whole challenge as soon as it is seen, even after a salt
        // and B have been collected.
        return unexpected_response("pairing data contained error response during pair consent");
      default:
        break;
    }
  }
  return challenge;
}

Result<SrpClientStep> run_srp_client(std::span<const std::uint8_t> salt,
                                     std::span<const std::uint8_t> b_pub, std::string_view pin) {
  // Cutting a shorter PIN to six bytes would read past it; no code is that short.
  if (pin.size() < kPinPasswordSize) {
    return unexpected_response("the PIN must have at least six bytes");
  }
  // The client uses the 3072-bit group; its n_len sets the length A must reach.
  const auto& group = srp::G_3072();
  const srp::SrpClient client(group);
  SecretArray<srp::kSecretSize> a;
  std::vector<std::uint8_t> a_pub;
  // A draw whose encoded A comes out at a length other than N's is thrown away, and a fresh secret
  // is drawn.
  do {
    fill_random(a.span());
    a_pub = client.compute_a_pub(a.span());
  } while (a_pub.size() != group.n_len());

  // Only the first six bytes of the PIN become the password, so the PIN "12345678" gives the
  // password "123456". The username is the fixed kPairSetupUser.
  auto session = client.process_reply(a.span(), a_pub, bytes_of(srp::kPairSetupUser),
                                      bytes_of(pin.substr(0, kPinPasswordSize)), salt, b_pub);
  // Any refusal from process_reply, whatever its cause, is reported as the single error
  // SrpAuthFailed.
  if (!session) {
    return std::unexpected<KestrinError>(RemotePairingError(remote_pairing_error::SrpAuthFailed{}));
  }
  return SrpClientStep{.a_pub = std::move(a_pub), .session = std::move(*session)};
}

Result<std::vector<std::uint8_t>> join_accessory_identity(std::span<const TLV8Entry> items) {
  // An ErrorResponse is checked first, so EncryptedData items that sit next to it are never
  // joined.
  if (has_error_response(items)) {
    return unexpected_response("TLV error response in pair record save");
  }
  return collect_component_data(items, PairingDataType::EncryptedData);
}

}  // namespace kestrin::remote_pairing
