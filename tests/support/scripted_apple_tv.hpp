// A scripted Apple TV for the pairing client's tests: the device's end of a loopback
// connection and its pair-setup and pair-verify roles, built from the library's framing, TLV8,
// SRP and cryptography, each answer under the test's control.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plist_helpers/value.hpp"
#include "src/remote_pairing/crypto.hpp"
#include "src/remote_pairing/peer_device.hpp"
#include "src/remote_pairing/socket.hpp"
#include "src/remote_pairing/tlv.hpp"
#include "srp/srp.hpp"
#include "tests/support/memory_stream.hpp"

namespace kestrin::test {

using Tcp = asio::ip::tcp;
using Items = std::vector<remote_pairing::TLV8Entry>;
using remote_pairing::PairingDataComponentType;

// A device script stops with this when the client did not send what the script expected.
struct ScriptBroken : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[nodiscard]] remote_pairing::TLV8Entry item(PairingDataComponentType type,
                                             std::vector<std::uint8_t> data);
// The State item by its number on the wire: the scripts do not borrow the library's names for
// the states, so a wrong one there cannot hide behind a test that uses it too.
[[nodiscard]] remote_pairing::TLV8Entry state_item(std::uint8_t state);

// Device messages.
// The Apple TV's short answer to the handshake: its options and wire protocol version only.
[[nodiscard]] plist_helpers::Value apple_tv_handshake_reply();
[[nodiscard]] plist_helpers::Value pairing_data_message(
    std::span<const remote_pairing::TLV8Entry> items);
// Pairing data whose "data" is the given value as it stands (not Base64 of anything).
[[nodiscard]] plist_helpers::Value raw_pairing_data_message(plist_helpers::Value data);
[[nodiscard]] plist_helpers::Value refusal(std::optional<std::string> description);
[[nodiscard]] plist_helpers::Value consent_wait();

// What a client message is, for checking the order and numbering of a connection:
// "handshake", "pairVerifyFailed", "verify M1", "verify M3", "setup M1", "setup M3", "setup M5".
[[nodiscard]] std::string describe_client_message(const plist_helpers::Value& message);

// The device's end of one connection.
class AppleTvConnection {
 public:
  explicit AppleTvConnection(Tcp::socket stream);

  asio::awaitable<plist_helpers::Value> receive();
  asio::awaitable<void> send(plist_helpers::Value message);
  asio::awaitable<void> send_items(std::span<const remote_pairing::TLV8Entry> items);
  // The items of the client's next pairing-data message; its body is kept in last_body().
  asio::awaitable<Items> receive_items();
  // Reads the handshake request and answers it.
  asio::awaitable<void> answer_handshake();
  // Reads a message that must be the pair-verify failure notice.
  asio::awaitable<void> expect_pair_verify_failed();

  [[nodiscard]] const plist_helpers::Dictionary& last_body() const { return last_body_; }
  [[nodiscard]] Tcp::socket& stream() { return socket_.stream(); }

 private:
  remote_pairing::RpPairingSocket<Tcp::socket> socket_;
  std::uint64_t sequence_number_ = 0;
  plist_helpers::Dictionary last_body_;
};

// The identity a client sent in pair-setup M5, as the device opened it.
struct ControllerIdentity {
  std::string identifier;
  remote_pairing::Ed25519PublicKey public_key{};
  bool signature_valid = false;
  plist_helpers::Value info;
};

// The device's side of pair-setup: the SRP server with a fixed code.
class SrpAccessory {
 public:
  explicit SrpAccessory(std::string code);

  // State 2, Salt, B in items of 255 bytes.
  [[nodiscard]] Items m2() const;
  [[nodiscard]] const std::vector<std::uint8_t>& salt() const { return salt_; }
  [[nodiscard]] const std::vector<std::uint8_t>& b_pub() const { return b_pub_; }
  // Checks M3's A and proof: State 4 and the server proof, or State 4 and ErrorResponse 2.
  [[nodiscard]] Items m4(std::span<const remote_pairing::TLV8Entry> m3);
  // The session key, once m4 accepted the client's proof.
  [[nodiscard]] const std::optional<srp::SessionKey>& key() const { return key_; }
  // Opens M5 under the session key; nothing when it does not open.
  [[nodiscard]] std::optional<ControllerIdentity> open_m5(
      std::span<const remote_pairing::TLV8Entry> m5) const;
  // The device's sealed identity with its own key pair and Info, then State 6.
  [[nodiscard]] Items m6(const remote_pairing::AltIrk& alt_irk, std::string_view name) const;

 private:
  std::string code_;
  std::vector<std::uint8_t> salt_;
  SecretArray<srp::kSecretSize> b_;
  std::vector<std::uint8_t> v_;
  std::vector<std::uint8_t> b_pub_;
  std::optional<srp::SessionKey> key_;
};

// The device's side of pair-verify.
class VerifyAccessory {
 public:
  VerifyAccessory();

  // Takes the client's key from M1; State 2 and the device's key.
  [[nodiscard]] Items m2(std::span<const remote_pairing::TLV8Entry> m1);
  [[nodiscard]] const remote_pairing::X25519PublicKey& public_key() const { return public_key_; }
  // Opens M3 and checks its signature with `controller_key`: the identifier it names when the
  // signature holds, else nothing.
  [[nodiscard]] std::optional<std::string> check_m3(
      std::span<const remote_pairing::TLV8Entry> m3,
      const remote_pairing::Ed25519PublicKey& controller_key) const;
  // The X25519 shared secret the client must have derived.
  [[nodiscard]] std::vector<std::uint8_t> shared_secret() const;

 private:
  remote_pairing::X25519Secret secret_;
  remote_pairing::X25519PublicKey public_key_{};
  remote_pairing::X25519PublicKey client_key_{};
};

}  // namespace kestrin::test
