// The scripted device's messages, built from the library's SRP client and crypto module.
#include "tests/support/scripted_device.hpp"

#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

#include "src/bytes.hpp"
#include "src/remote_pairing/identity.hpp"
#include "src/remote_pairing/messages.hpp"
#include "src/remote_pairing/opack.hpp"
#include "src/remote_pairing/responder.hpp"
#include "src/remote_pairing/socket.hpp"
#include "tests/support/signatures.hpp"

namespace kestrin::test {

namespace pd = kestrin::plist_helpers;
using namespace kestrin::remote_pairing;
using enum PairingDataComponentType;

namespace {

using test::ed25519_verify;

// The SRP user name, the same one SrpAccessory uses for its verifier.
constexpr std::string_view kUser = "Pair-Setup";

}  // namespace

PeerDevice as_peer_device(const DeviceIdentity& identity) {
  return PeerDevice{identity.account_id, identity.alt_irk, identity.model, identity.name,
                    identity.udid};
}

// The kind is always kSetupManualPairing.
pd::Dictionary device_pairing_event(std::span<const TLV8Entry> entries, bool start_new_session) {
  return pairing_data_event(client_pairing_data_body(
      encode_pairing_items(entries), kSetupManualPairing, start_new_session, std::nullopt));
}

Result<std::vector<TLV8Entry>> entries_of_event(const pd::Value& event) {
  return responder_detail::pairing_tlv_from_message(event);
}

// Method 0 and State 1: the opening of a pair-setup.
std::vector<TLV8Entry> device_m1() { return {{Method, {0}}, {State, {1}}}; }

// State 3 comes first, then A split across two PublicKey items, then the client proof.
std::vector<TLV8Entry> DeviceSrp::m3() const {
  std::vector<TLV8Entry> entries = {{State, {3}}};
  std::ranges::move(split_tlv_in_two(PublicKey, a_pub), std::back_inserter(entries));
  entries.push_back({Proof, {session.client_proof.begin(), session.client_proof.end()}});
  return entries;
}

// A fixed a from the options makes A repeatable across runs. The convention is passed to
// process_reply and decides where A is padded. An SRP failure becomes an error that names the
// scripted device. A copy of M2 is kept in the result.
Result<DeviceSrp> device_srp(std::span<const TLV8Entry> m2, std::string_view code,
                             const DeviceSrpOptions& options) {
  const srp::SrpClient client(srp::G_3072());
  SecretArray<srp::kSecretSize> a;
  if (options.a) {
    std::ranges::copy(*options.a, a.data());
  } else {
    RAND_bytes(a.data(), static_cast<int>(a.size()));
  }
  const auto salt = collect_component_data(m2, Salt);
  const auto b_pub = collect_component_data(m2, PublicKey);
  auto session = client.process_reply(a.span(), bytes_of(kUser), bytes_of(code), salt, b_pub,
                                      options.convention);
  if (!session) return unexpected_response("scripted device: " + srp::debug_text(session.error()));
  return DeviceSrp{
      {m2.begin(), m2.end()}, salt, b_pub, client.compute_a_pub(a.span()), std::move(*session)};
}

// Each call draws a new Ed25519 key. The signature covers the session key, account_id and the
// public key. The sealed identity is split into two EncryptedData items, followed by State 5.
std::vector<TLV8Entry> device_m5(const DeviceSrp& srp, const DeviceIdentity& identity) {
  const ChachaKey key = derive_pair_setup_key(srp.session.key.span());
  const Ed25519Seed seed = generate_ed25519_seed();
  const Ed25519PublicKey public_key = ed25519_public_key(seed);
  const SecretBuffer signed_value =
      controller_signed_value(srp.session.key.span(), identity.account_id, public_key);
  const Ed25519Signature signature = ed25519_sign(seed, signed_value.span());
  // A device describes itself with the same entries as the host, its udid included.
  std::vector<std::uint8_t> info;
  plist_to_opack_inner(responder_device_info(identity.alt_irk, identity.account_id, identity.udid,
                                             identity.model, identity.name),
                       info);
  const auto sealed = seal_identity(key, kControllerIdentityNonce, identity.account_id, public_key,
                                    signature, info);
  // An identity that does not fit is the test's own mistake: stop it loudly.
  if (!sealed) throw std::length_error("scripted device: " + debug_text(sealed.error()));
  std::vector<TLV8Entry> entries = split_tlv_in_two(EncryptedData, *sealed);
  entries.push_back({State, {5}});
  return entries;
}

// Every decrypted item's data is kept in order before any check, for tests that look at the raw
// items.
Result<HostIdentity> read_m6(const DeviceSrp& srp, std::span<const TLV8Entry> m6) {
  const ChachaKey key = derive_pair_setup_key(srp.session.key.span());
  auto items = open_identity_items(key, kAccessoryIdentityNonce, m6);
  if (!items) return std::unexpected(items.error());
  HostIdentity host;
  for (const auto& item : *items) host.items.push_back(item.data);
  const auto identifier = collect_component_data(*items, Identifier);
  const auto public_key = collect_component_data(*items, PublicKey);
  const auto signature = collect_component_data(*items, Signature);
  // The host's key must have exactly the size of an Ed25519 public key before it is copied.
  if (public_key.size() != host.public_key.size())
    return unexpected_response("scripted device: bad host key");
  host.identifier.assign(identifier.begin(), identifier.end());
  std::ranges::copy(public_key, host.public_key.begin());
  // The host signs with the accessory's layout of the signed value, not the controller's used in
  // M5.
  const SecretBuffer signed_value =
      accessory_signed_value(srp.session.key.span(), host.identifier, host.public_key);
  if (!ed25519_verify(host.public_key, signed_value.span(), signature)) {
    return unexpected_response("scripted device: host signature does not verify");
  }
  // The peer device is parsed from the same decrypted items.
  auto device = parse_peer_device_from_tlv(*items);
  if (!device) return std::unexpected(device.error());
  host.device = std::move(*device);
  return host;
}

}  // namespace kestrin::test
