// The pairing client's pair-setup against the host's accessory pair-setup over loopback: two
// independent implementations of each side of the exchange must agree.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <optional>
#include <string>

#include "src/remote_pairing/client.hpp"
#include "src/remote_pairing/responder.hpp"
#include "src/remote_pairing/socket.hpp"
#include "tests/support/loopback.hpp"

namespace kestrin::test {
namespace {

using remote_pairing::PairableHost;
using remote_pairing::PairableHostInfo;
using remote_pairing::PeerDevice;
using remote_pairing::RemotePairingClient;
using remote_pairing::RpPairingFile;
using Socket = remote_pairing::RpPairingSocket<asio::ip::tcp::socket>;

TEST(ClientAgainstHost, HostOpensTheClientsIdentityButRefusesItsInfo) {
  asio::io_context io;
  auto [client_end, host_end] = loopback_pair(io);
  RpPairingFile client_record = RpPairingFile::generate("kestrin-test-client");
  RpPairingFile host_record = RpPairingFile::generate("kestrin-test-host");
  PairableHostInfo info;
  info.name = "Test Host";
  info.model = "Mac17,7";
  info.udid = "00008110-0001A2B3C4D5E6F7";
  info.identifier = host_record.identifier();
  for (std::size_t i = 0; i < info.alt_irk.size(); ++i) {
    info.alt_irk[i] = static_cast<std::uint8_t>(0x40 + i);
  }

  RemotePairingClient<Socket> client(Socket(std::move(client_end), "host"), "kestrin-test-client");
  PairableHost<Socket> host(Socket(std::move(host_end), "device"), info);
  std::string shown_code;
  std::optional<Result<void>> client_result;
  std::optional<Result<PeerDevice>> host_result;
  run_both(
      io,
      [&]() -> asio::awaitable<void> {
        host_result.emplace(
            co_await host.pair_setup(host_record, [&](std::string code) -> asio::awaitable<void> {
              shown_code = std::move(code);
              co_return;
            }));
        // A side that stops early must not leave the other waiting.
        asio::error_code ignored;
        host.socket().stream().close(ignored);
      },
      [&]() -> asio::awaitable<void> {
        client_result.emplace(co_await client.pair(
            client_record, [&]() -> asio::awaitable<std::string> { co_return shown_code; }));
        asio::error_code ignored;
        client.socket().stream().close(ignored);
      });

  ASSERT_TRUE(client_result.has_value());
  ASSERT_TRUE(host_result.has_value());

  // The host opened the client's M5, so both sides derived the same session key from the
  // code the host showed; it then refuses the client's Info, which carries no
  // remotepairing_udid, and closes the connection before M6.
  ASSERT_FALSE(*host_result);
  EXPECT_EQ(debug_text(host_result->error()),
            "UnexpectedResponse(\"missing string field `remotepairing_udid` in peer device "
            "info\")");
  ASSERT_FALSE(*client_result);
  EXPECT_EQ(debug_text(client_result->error()),
            "Socket(Custom { kind: UnexpectedEof, error: \"early eof\" })");
  EXPECT_EQ(client.shared_key().size(), 64U);
  EXPECT_FALSE(host_record.alt_irk().has_value());
  EXPECT_FALSE(client_record.alt_irk().has_value());
}

}  // namespace
}  // namespace kestrin::test
