// Whole exchanges in one process over loopback TCP: pair-setup between a PairableHost and a
// RemotePairingClient against its exponentiation floor, and the client's pair-verify.
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <exception>
#include <stdexcept>
#include <string>

#include "bench/floor.hpp"
#include "src/remote_pairing/client.hpp"
#include "src/remote_pairing/responder.hpp"
#include "src/remote_pairing/rp_pairing_file.hpp"
#include "src/remote_pairing/socket.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/scripted_apple_tv.hpp"

namespace kestrin::bench {
namespace {

using asio::ip::tcp;
using remote_pairing::RpPairingFile;
using remote_pairing::RpPairingSocket;
using Client = remote_pairing::RemotePairingClient<RpPairingSocket<tcp::socket>>;
using Host = remote_pairing::PairableHost<RpPairingSocket<tcp::socket>>;

// Our own client sends no udid in its identity, which the host requires of a device: the host
// refuses M5 with this text after opening and reading it, and the exchange ends there.
constexpr std::string_view kNoUdid =
    "UnexpectedResponse(\"missing string field `remotepairing_udid` in peer device info\")";

// One end's coroutine, noting whether it went as it should.
asio::awaitable<void> noting(asio::awaitable<bool> side, bool& failed) {
  // Through a local: g++ 12 builds a co_await inside an if condition here into a trap.
  const bool ok = co_await std::move(side);
  if (!ok) failed = true;
}

// Runs both ends of one connection to completion; a failure of either stops the benchmark.
void run_both(benchmark::State& state, asio::io_context& io, asio::awaitable<bool> left,
              asio::awaitable<bool> right) {
  bool failed = false;
  try {
    test::run_both(io, noting(std::move(left), failed), noting(std::move(right), failed));
  } catch (const std::exception&) {
    failed = true;
  }
  if (failed) state.SkipWithError("the exchange failed");
}

// The host's side: pair-setup up to its reading of the client's identity; then it closes, so
// that the client, waiting for M6, sees the end of the stream.
asio::awaitable<bool> host_side(Host& host, RpPairingFile& record,
                                const remote_pairing::DisplayCode& display) {
  const auto paired = co_await host.pair_setup(record, display);
  host.socket().stream().close();
  co_return !paired && debug_text(paired.error()) == kNoUdid;
}

asio::awaitable<bool> client_side(Client& client, RpPairingFile& record,
                                  const remote_pairing::PinCallback& pin) {
  const auto paired = co_await client.pair(record, pin);
  co_return !paired && paired.error().is<kestrin_error::Socket>();
}

// One pair-setup between a PairableHost and a RemotePairingClient over loopback TCP, M1 to M5,
// with the floor of both sides' exponentiations timed after each run.
void BM_PairSetup(benchmark::State& state) {
  asio::io_context io;
  RpPairingFile host_record = RpPairingFile::generate("kestrin-bench");
  RpPairingFile client_record = RpPairingFile::generate("kestrin-bench-client");
  remote_pairing::PairableHostInfo info;
  info.identifier = host_record.identifier();
  std::string code;
  const remote_pairing::DisplayCode display = [&code](std::string shown) -> asio::awaitable<void> {
    code = std::move(shown);
    co_return;
  };
  const remote_pairing::PinCallback pin = [&code]() -> asio::awaitable<std::string> {
    co_return code;
  };
  FloorCounter floor(FloorRole::Both);
  for (auto _ : state) {
    floor.measure(state, [&] {
      auto [client_end, host_end] = test::loopback_pair(io);
      Host host(RpPairingSocket<tcp::socket>(std::move(host_end), "device"), info);
      Client client(RpPairingSocket<tcp::socket>(std::move(client_end), "host"), "kestrin-bench");
      run_both(state, io, host_side(host, host_record, display),
               client_side(client, client_record, pin));
    });
  }
  floor.publish(state);
}
BENCHMARK(BM_PairSetup)->Unit(benchmark::kMillisecond);

// The device's end of pair-verify: checks the proof and its signature, then accepts.
asio::awaitable<bool> verify_device(test::AppleTvConnection& tv,
                                    const remote_pairing::Ed25519PublicKey& controller_key) {
  test::VerifyAccessory verify;
  co_await tv.answer_handshake();
  const test::Items m1 = co_await tv.receive_items();
  const test::Items m2 = verify.m2(m1);
  co_await tv.send_items(m2);
  const test::Items m3 = co_await tv.receive_items();
  const bool proved = verify.check_m3(m3, controller_key).has_value();
  const test::Items m4 = {test::state_item(4)};
  co_await tv.send_items(m4);
  co_return proved;
}

asio::awaitable<bool> connect_client(Client& client, RpPairingFile& record,
                                     const remote_pairing::PinCallback& pin) {
  const auto connected = co_await client.connect(record, pin);
  co_return connected.has_value();
}

// The client's second connection: handshake and pair-verify with a record the device knows.
void BM_PairVerify(benchmark::State& state) {
  asio::io_context io;
  RpPairingFile record = RpPairingFile::generate("kestrin-bench");
  const auto controller_key = remote_pairing::ed25519_public_key(record.private_key());
  const remote_pairing::PinCallback no_pin = []() -> asio::awaitable<std::string> {
    throw std::logic_error("pair-verify asked for a PIN");
  };
  for (auto _ : state) {
    auto [client_end, device_end] = test::loopback_pair(io);
    Client client(RpPairingSocket<tcp::socket>(std::move(client_end), "host"), "kestrin-bench");
    test::AppleTvConnection tv(std::move(device_end));
    run_both(state, io, connect_client(client, record, no_pin), verify_device(tv, controller_key));
  }
}
BENCHMARK(BM_PairVerify)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestrin::bench
