// The scripted Apple TV's messages and roles.
#include "tests/support/scripted_apple_tv.hpp"

#include <openssl/rand.h>

#include <memory>

#include "src/bytes.hpp"
#include "src/remote_pairing/identity.hpp"
#include "src/remote_pairing/messages.hpp"
#include "src/remote_pairing/opack.hpp"
#include "tests/support/signatures.hpp"

namespace kestrin::test {
namespace {

using plist_helpers::Dictionary;
using plist_helpers::Value;
using namespace remote_pairing;

// The one identifier this device uses for itself in M6: it goes into the signed value, into the
// Info dictionary and into the sealed identity, so all three agree.
constexpr std::string_view kDeviceIdentifier = "0f3a8c2e-5d41-4b7a-9e62-c1d8f0a4b935";

// Throws rather than return a partly random buffer when RAND_bytes does not report success; n is
// cast to int, so it must fit in one.
std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) throw std::runtime_error("RAND_bytes");
  return out;
}

}  // namespace

TLV8Entry item(PairingDataComponentType type, std::vector<std::uint8_t> data) {
  return {type, std::move(data)};
}

// The State item always carries exactly one byte, the same shape describe_client_message demands
// of a client's State.
TLV8Entry state_item(std::uint8_t state) { return {PairingDataComponentType::State, {state}}; }

// The body sits under response/_1/handshake/_0, with forRequestIdentifier beside _1. That
// identifier is fixed at 0 whatever the request carried, and pinless pairing is always refused.
Value apple_tv_handshake_reply() {
  Dictionary options;
  options.insert("allowsPairSetup", true);
  options.insert("allowsPinlessPairing", false);
  Dictionary body;
  body.insert("deviceOptions", std::move(options));
  body.insert("wireProtocolVersion", 19);
  Dictionary response = wrap_in_path({"_1", "handshake", "_0"}, Value(std::move(body)));
  response.insert("forRequestIdentifier", 0);
  return wrap_in_path({"response"}, Value(std::move(response)));
}

// The items go to TLV8 bytes and then to the encoded form that deserialize_bytes reads back, so
// receive_items on the client's side would recover the same items.
Value pairing_data_message(std::span<const TLV8Entry> items) {
  return raw_pairing_data_message(serialize_bytes(serialize_tlv8(items)));
}

// The kind is always kSetupManualPairing and startNewSession always false, even when the data
// carries pair-verify items.
Value raw_pairing_data_message(Value data) {
  Dictionary body;
  body.insert("data", std::move(data));
  body.insert("kind", kSetupManualPairing);
  body.insert("startNewSession", false);
  return pairing_data_event(std::move(body));
}

// Without a description, userInfo is still sent as an empty dictionary, so the client sees a
// rejection with no localized text.
Value refusal(std::optional<std::string> description) {
  Dictionary user_info;
  if (description) user_info.insert("NSLocalizedDescription", *description);
  return wrap_in_path({"event", "_0", "pairingRejectedWithError", "wrappedError", "userInfo"},
                      Value(std::move(user_info)));
}

Value consent_wait() {
  return wrap_in_path({"event", "_0", "awaitingUserConsent"}, Value(Dictionary{}));
}

// The checks run in order: the handshake request path, then the pairVerifyFailed event, then the
// pairing-data body. Any step that fails to find or decode gives "unknown". For example, a kind
// equal to kVerifyManualPairing with State byte 3 gives "verify M3".
std::string describe_client_message(const Value& message) {
  if (lookup_path(message, {"request", "_0", "handshake", "_0"}) != nullptr) return "handshake";
  if (lookup_path(message, {"event", "_0", "pairVerifyFailed"}) != nullptr) {
    return "pairVerifyFailed";
  }
  const Value* body = lookup_path(message, {"event", "_0", "pairingData", "_0"});
  if (body == nullptr) return "unknown";
  const Value* kind = get_by(*body, "kind");
  const Value* data = get_by(*body, "data");
  // The kind must be a string and the data must be present before the data is decoded at all.
  if (kind == nullptr || kind->as_string() == nullptr || data == nullptr) return "unknown";
  const auto bytes = deserialize_bytes(*data);
  if (!bytes) return "unknown";
  const auto items = deserialize_tlv8(*bytes);
  if (!items) return "unknown";
  const TLV8Entry* state = find_tlv_item(*items, PairingDataComponentType::State);
  // A State of any length other than one byte is "unknown"; the byte is printed in decimal by
  // to_string.
  if (state == nullptr || state->data.size() != 1) return "unknown";
  // Any kind string other than the verify one counts as setup.
  const std::string exchange = *kind->as_string() == kVerifyManualPairing ? "verify" : "setup";
  return exchange + " M" + std::to_string(state->data[0]);
}

AppleTvConnection::AppleTvConnection(Tcp::socket stream) : socket_(std::move(stream), "device") {}

// A failed read throws ScriptBroken, so a script stops at the first lost message instead of acting
// on nothing.
asio::awaitable<Value> AppleTvConnection::receive() {
  auto message = co_await socket_.recv_plain();
  if (!message) throw ScriptBroken("the client's connection ended: " + debug_text(message.error()));
  co_return std::move(*message);
}

// Each outgoing message takes the next sequence number, counting from 0.
asio::awaitable<void> AppleTvConnection::send(Value message) {
  auto sent = co_await socket_.send_plain(std::move(message), sequence_number_++);
  if (!sent) throw ScriptBroken("sending to the client failed: " + debug_text(sent.error()));
}

asio::awaitable<void> AppleTvConnection::send_items(std::span<const TLV8Entry> items) {
  co_await send(pairing_data_message(items));
}

// The body must be a dictionary at event/_0/pairingData/_0.
asio::awaitable<Items> AppleTvConnection::receive_items() {
  const Value message = co_await receive();
  const Value* body = lookup_path(message, {"event", "_0", "pairingData", "_0"});
  if (body == nullptr || body->as_dictionary() == nullptr) {
    throw ScriptBroken("expected pairing data, got " + describe_client_message(message));
  }
  // The body is stored before its data is checked, so last_body() shows even a body that is
  // rejected just below.
  last_body_ = *body->as_dictionary();
  const Value* data = get_by(*body, "data");
  // Missing data and data that does not decode give the same error.
  auto bytes = data != nullptr ? deserialize_bytes(*data) : std::nullopt;
  if (!bytes) throw ScriptBroken("pairing data without Base64 data");
  auto items = deserialize_tlv8(*bytes);
  if (!items) throw ScriptBroken("pairing data that is not TLV8");
  co_return std::move(*items);
}

// The reply is the same fixed handshake reply whatever the request's contents.
asio::awaitable<void> AppleTvConnection::answer_handshake() {
  const Value request = co_await receive();
  if (describe_client_message(request) != "handshake") throw ScriptBroken("expected a handshake");
  co_await send(apple_tv_handshake_reply());
}

asio::awaitable<void> AppleTvConnection::expect_pair_verify_failed() {
  const Value notice = co_await receive();
  if (describe_client_message(notice) != "pairVerifyFailed") {
    throw ScriptBroken("expected pairVerifyFailed, got " + describe_client_message(notice));
  }
}

// A fresh 16-byte salt is drawn for each accessory. The verifier v comes from the user
// "Pair-Setup" and the code through the SRP client's own computation.
SrpAccessory::SrpAccessory(std::string code) : code_(std::move(code)), salt_(random_bytes(16)) {
  const auto& group = srp::G_3072();
  v_ = srp::SrpClient(group).compute_v(bytes_of("Pair-Setup"), bytes_of(code_), salt_);
  const srp::Digest k = srp::compute_k(group);
  // b is redrawn until B fills exactly 384 bytes, the length of the 3072-bit group's N, so m2
  // never sends a short B.
  do {
    if (RAND_bytes(b_.data(), static_cast<int>(b_.size())) != 1) throw std::runtime_error("RAND");
    b_pub_ = srp::SrpServer(group).compute_b_pub(b_.span(), k, v_);
  } while (b_pub_.size() != 384);
}

// State and Salt come first. With a 384-byte B, chunking into 255-byte items gives two PublicKey
// items of 255 and 129 bytes.
Items SrpAccessory::m2() const {
  Items items = {state_item(2), item(PairingDataComponentType::Salt, salt_)};
  for (TLV8Entry& part : chunk_tlv(PairingDataComponentType::PublicKey, b_pub_)) {
    items.push_back(std::move(part));
  }
  return items;
}

// On a bad A or a bad proof, key_ is left as it was and the answer is ErrorResponse 2. After a
// first failure, open_m5 therefore returns nothing. A later accepted proof replaces the key.
Items SrpAccessory::m4(std::span<const TLV8Entry> m3) {
  const auto a_pub = collect_component_data(m3, PairingDataComponentType::PublicKey);
  const auto proof = collect_component_data(m3, PairingDataComponentType::Proof);
  auto session = srp::SrpServer(srp::G_3072())
                     .process_reply(bytes_of("Pair-Setup"), salt_, b_.span(), v_, a_pub);
  if (!session || !session->check_client_proof(proof)) {
    return {state_item(4), item(PairingDataComponentType::ErrorResponse, {2})};
  }
  key_ = std::move(session->key);
  return {state_item(4), item(PairingDataComponentType::Proof,
                              {session->server_proof.begin(), session->server_proof.end()})};
}

// Only a missing item or a public key of the wrong size rejects M5. A bad signature still returns
// the identity, with signature_valid false, so a test can inspect it. Info that does not decode as
// OPACK leaves info empty.
std::optional<ControllerIdentity> SrpAccessory::open_m5(std::span<const TLV8Entry> m5) const {
  if (!key_) return std::nullopt;
  const ChachaKey setup_key = derive_pair_setup_key(key_->span());
  auto identity = open_identity_items(setup_key, kControllerIdentityNonce, m5);
  if (!identity) return std::nullopt;
  const TLV8Entry* identifier = find_tlv_item(*identity, PairingDataComponentType::Identifier);
  const TLV8Entry* public_key = find_tlv_item(*identity, PairingDataComponentType::PublicKey);
  const TLV8Entry* signature = find_tlv_item(*identity, PairingDataComponentType::Signature);
  const TLV8Entry* info = find_tlv_item(*identity, PairingDataComponentType::Info);
  if (identifier == nullptr || public_key == nullptr || signature == nullptr || info == nullptr ||
      public_key->data.size() != kEd25519PublicKeySize) {
    return std::nullopt;
  }
  ControllerIdentity out;
  out.identifier.assign(identifier->data.begin(), identifier->data.end());
  std::copy(public_key->data.begin(), public_key->data.end(), out.public_key.begin());
  // The value checked binds the SRP session key, the identifier and the public key, in that order.
  const SecretBuffer signed_value =
      controller_signed_value(key_->span(), out.identifier, out.public_key);
  out.signature_valid = ed25519_verify(out.public_key, signed_value.span(), signature->data);
  auto decoded = opack_to_plist(info->data);
  if (decoded) out.info = std::move(*decoded);
  return out;
}

// Call only after m4 has accepted a proof, since key_ is read here without a check. Each call
// makes a new Ed25519 key pair, so two calls give two different identities. The EncryptedData
// items come before State 6.
Items SrpAccessory::m6(const AltIrk& alt_irk, std::string_view name) const {
  const ChachaKey setup_key = derive_pair_setup_key(key_->span());
  const Ed25519Seed seed = generate_ed25519_seed();
  const Ed25519PublicKey public_key = ed25519_public_key(seed);
  const Ed25519Signature signature = ed25519_sign(
      seed, accessory_signed_value(key_->span(), kDeviceIdentifier, public_key).span());
  std::vector<std::uint8_t> info;
  plist_to_opack_inner(
      Value(responder_device_info(alt_irk, kDeviceIdentifier, "00008110-000A1B2C3D4E5F60",
                                  "AppleTV14,1", name)),
      info);
  auto sealed = seal_identity(setup_key, kAccessoryIdentityNonce, kDeviceIdentifier, public_key,
                              signature, info);
  if (!sealed) throw std::runtime_error("sealing the device identity failed");
  Items items = chunk_tlv(PairingDataComponentType::EncryptedData, *sealed);
  items.push_back(state_item(6));
  return items;
}

// Each instance has its own X25519 key pair for one pair-verify exchange.
VerifyAccessory::VerifyAccessory()
    : secret_(generate_x25519_secret()), public_key_(x25519_public_key(secret_)) {}

// The client's key must be exactly kX25519KeySize bytes, or the script stops. shared_secret and
// check_m3 both use the stored key, so call them after this; before it, client_key_ is all zeros.
Items VerifyAccessory::m2(std::span<const TLV8Entry> m1) {
  const TLV8Entry* key = find_tlv_item(m1, PairingDataComponentType::PublicKey);
  if (key == nullptr || key->data.size() != kX25519KeySize) throw ScriptBroken("M1 without key");
  std::copy(key->data.begin(), key->data.end(), client_key_.begin());
  return {state_item(2),
          item(PairingDataComponentType::PublicKey, {public_key_.begin(), public_key_.end()})};
}

// The secret is recomputed on each call from the device's secret and the client's key from M1.
std::vector<std::uint8_t> VerifyAccessory::shared_secret() const {
  const X25519SharedSecret shared = x25519_shared_secret(secret_, client_key_);
  return {shared.span().begin(), shared.span().end()};
}

// A failure to open, a missing Identifier or Signature, and a signature that does not verify all
// give the same empty result. The signed value joins the client's key, the identifier and this
// device's key, in that order.
std::optional<std::string> VerifyAccessory::check_m3(std::span<const TLV8Entry> m3,
                                                     const Ed25519PublicKey& controller_key) const {
  const X25519SharedSecret shared = x25519_shared_secret(secret_, client_key_);
  const ChachaKey verify_key = derive_pair_verify_key(shared.span());
  auto proof = open_identity_items(verify_key, kPairVerifyProofNonce, m3);
  if (!proof) return std::nullopt;
  const TLV8Entry* identifier = find_tlv_item(*proof, PairingDataComponentType::Identifier);
  const TLV8Entry* signature = find_tlv_item(*proof, PairingDataComponentType::Signature);
  if (identifier == nullptr || signature == nullptr) return std::nullopt;
  std::string id(identifier->data.begin(), identifier->data.end());
  const auto signed_value = pair_verify_signed_value(client_key_, id, public_key_);
  if (!ed25519_verify(controller_key, signed_value, signature->data)) return std::nullopt;
  return id;
}

}  // namespace kestrin::test
