// A scripted device for testing the pairable host: it plays the device's side of the handshake
// and of pair-setup with the library's own SRP client and crypto, one message at a time, so
// tests can send exactly the message they need.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plist_helpers/value.hpp"
#include "src/error.hpp"
#include "src/remote_pairing/client_messages.hpp"
#include "src/remote_pairing/crypto.hpp"
#include "src/remote_pairing/peer_device.hpp"
#include "src/remote_pairing/tlv.hpp"
#include "srp/srp.hpp"

namespace kestrin::test {

using remote_pairing::TLV8Entry;

// Who the scripted device says it is.
struct DeviceIdentity {
  std::string account_id = "9A1C6E2B-44F0-4D1A-8C3E-5B7D2F9E0A61";
  std::string name = "Test iPhone";
  std::string model = "iPhone15,2";
  std::string udid = "00008110-000A1B2C3D4E5F60";
  std::array<std::uint8_t, 16> alt_irk = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                                          0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
};

[[nodiscard]] remote_pairing::PeerDevice as_peer_device(const DeviceIdentity& identity);

// The client's handshake request, with any value for attemptPairVerify.
using remote_pairing::handshake_request;
// A pairing-data event as a device sends it (no sendingHost).
[[nodiscard]] plist_helpers::Dictionary device_pairing_event(std::span<const TLV8Entry> entries,
                                                             bool start_new_session);

[[nodiscard]] std::vector<TLV8Entry> device_m1();

// The device's SRP side after M2: M3 to send, and the session to check M4 and build M5 with.
struct DeviceSrp {
  std::vector<TLV8Entry> m2;
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> b_pub;
  std::vector<std::uint8_t> a_pub;
  srp::SrpClientSession session;
  [[nodiscard]] std::vector<TLV8Entry> m3() const;
};
// How the device runs SRP: its secret a (drawn at random when absent) and where it pads A.
struct DeviceSrpOptions {
  std::optional<std::array<std::uint8_t, srp::kSecretSize>> a;
  srp::SrpConvention convention = srp::SrpConvention::Compact;
};
// Reads M2 (State 2, Salt, joined PublicKey) and runs the SRP client with `code`.
[[nodiscard]] Result<DeviceSrp> device_srp(std::span<const TLV8Entry> m2, std::string_view code,
                                           const DeviceSrpOptions& options = {});

// M5: the device's sealed identity split in two items, then State 5.
[[nodiscard]] std::vector<TLV8Entry> device_m5(const DeviceSrp& srp,
                                               const DeviceIdentity& identity);

// What M6 told about the host, after opening it and checking its signature.
struct HostIdentity {
  std::string identifier;
  remote_pairing::Ed25519PublicKey public_key{};
  remote_pairing::PeerDevice device;
  std::vector<std::vector<std::uint8_t>> items;  // the decrypted items' data, in order
};
[[nodiscard]] Result<HostIdentity> read_m6(const DeviceSrp& srp, std::span<const TLV8Entry> m6);

// One message each way, over any framed pairing socket. Arguments are taken by reference and
// every value is named before it is awaited on: GCC 12 may destroy temporaries of a co_await
// expression twice.
// GCC 12 inlines Asio's coroutine-frame allocation into these coroutines and then takes the
// frame's own operator delete for a mismatch with the allocator Asio calls; the pair is Asio's.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

template <typename Socket>
class ScriptedDevice {
 public:
  explicit ScriptedDevice(Socket socket) : socket_(std::move(socket)) {}

  // The number is taken apart from the co_await, where clang 16 sees its increment twice.
  asio::awaitable<Result<void>> send(const plist_helpers::Value& value) {
    const std::uint64_t number = sequence_number_++;
    co_return co_await socket_.send_plain(value, number);
  }
  asio::awaitable<Result<plist_helpers::Value>> recv() { co_return co_await socket_.recv_plain(); }

  asio::awaitable<Result<void>> send_tlv(const std::vector<TLV8Entry>& entries,
                                         bool start_new_session = false) {
    const plist_helpers::Value event = device_pairing_event(entries, start_new_session);
    co_return co_await send(event);
  }
  asio::awaitable<Result<std::vector<TLV8Entry>>> recv_tlv();

  // The handshake (unless left out), M1, and M2 with the SRP client run on the code that
  // `code_for` gives once M2 is in; M3 is left to the caller.
  asio::awaitable<Result<DeviceSrp>> start(const std::function<std::string()>& code_for,
                                           bool with_handshake = true) {
    if (with_handshake) {
      const plist_helpers::Value request = handshake_request(false);
      if (auto sent = co_await send(request); !sent) co_return std::unexpected(sent.error());
      if (auto reply = co_await recv(); !reply) co_return std::unexpected(reply.error());
    }
    const std::vector<TLV8Entry> m1 = device_m1();
    if (auto sent = co_await send_tlv(m1, true); !sent) co_return std::unexpected(sent.error());
    auto m2 = co_await recv_tlv();
    if (!m2) co_return std::unexpected(m2.error());
    co_return device_srp(*m2, code_for(), srp_options);
  }

  // The whole exchange: start, then M3 to M6.
  asio::awaitable<Result<HostIdentity>> pair(const std::function<std::string()>& code_for) {
    auto srp = co_await start(code_for);
    if (!srp) co_return std::unexpected(srp.error());
    const std::vector<TLV8Entry> m3 = srp->m3();
    if (auto sent = co_await send_tlv(m3); !sent) co_return std::unexpected(sent.error());
    auto m4 = co_await recv_tlv();
    if (!m4) co_return std::unexpected(m4.error());
    const auto proof = remote_pairing::collect_component_data(
        *m4, remote_pairing::PairingDataComponentType::Proof);
    if (!srp->session.check_server_proof(proof))
      co_return unexpected_response("scripted device: bad server proof");
    const std::vector<TLV8Entry> m5 = device_m5(*srp, identity);
    if (auto sent = co_await send_tlv(m5); !sent) co_return std::unexpected(sent.error());
    auto m6 = co_await recv_tlv();
    if (!m6) co_return std::unexpected(m6.error());
    co_return read_m6(*srp, *m6);
  }

  [[nodiscard]] Socket& socket() { return socket_; }

  DeviceIdentity identity;
  DeviceSrpOptions srp_options;

 private:
  Socket socket_;
  std::uint64_t sequence_number_ = 0;
};

// The entries of a pairing-data event the host sent.
[[nodiscard]] Result<std::vector<TLV8Entry>> entries_of_event(const plist_helpers::Value& event);

template <typename Socket>
asio::awaitable<Result<std::vector<TLV8Entry>>> ScriptedDevice<Socket>::recv_tlv() {
  auto message = co_await recv();
  if (!message) co_return std::unexpected(message.error());
  co_return entries_of_event(*message);
}

#pragma GCC diagnostic pop

}  // namespace kestrin::test
