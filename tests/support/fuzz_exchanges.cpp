// The exchange fuzz targets: the host's accept and the client's connect, each fed the peer's
// bytes from the fuzzer, over an in-memory stream and a fixed random stream.
#include "tests/support/fuzz_exchanges.hpp"

#include "src/remote_pairing/client.hpp"
#include "src/remote_pairing/responder.hpp"
#include "src/remote_pairing/rp_pairing_file.hpp"
#include "src/remote_pairing/socket.hpp"
#include "tests/support/fuzz_random.hpp"
#include "tests/support/memory_stream.hpp"

namespace kestrin::test {

using MemorySocket = remote_pairing::RpPairingSocket<test::MemoryStream>;

namespace {

// Each read takes at most 1 << 16 = 65536 bytes, and once the peer bytes run out the stream
// reports end of file, so an exchange that waits for more data fails instead of hanging.
MemorySocket socket_reading(Input peer_bytes, std::string_view label) {
  return MemorySocket(test::MemoryStream(fuzz_runtime().get_executor(),
                                         {peer_bytes.begin(), peer_bytes.end()}, 1 << 16),
                      label);
}

// Only the view is captured, not a copy of the text, so the text must outlive the callback;
// kFuzzPin is a literal and does.
remote_pairing::PinCallback pin_of(std::string_view pin) {
  return [pin]() -> asio::awaitable<std::string> { co_return std::string(pin); };
}

// Runs one client operation over the peer's bytes with a fresh record, as brevick would.
template <typename Operation>
ExchangeRun run_client(Input device_bytes, Operation operation) {
  // The guard lives until the function returns, so generating the record and the whole exchange
  // draw from a random stream restarted at its beginning, and the same bytes replay the same run.
  const FixedRandom random;
  remote_pairing::RpPairingFile record = remote_pairing::RpPairingFile::generate("fuzz-host");
  remote_pairing::RemotePairingClient<MemorySocket> client(socket_reading(device_bytes, "host"),
                                                           "fuzz-host");
  // run_awaitable throws if the operation is still waiting when the runtime runs out of work; the
  // end of file above is what lets it finish.
  const auto result = test::run_awaitable(fuzz_runtime(), operation(client, record));
  // The socket's stream was moved in, but its state is shared, so this still reads what the client
  // wrote.
  return {client.socket().stream().state()->written,
          {},
          result.has_value(),
          result ? std::string() : debug_text(result.error())};
}

using Host = remote_pairing::PairableHost<MemorySocket>;

// Runs one host operation over the device's bytes with a fresh record, as lurvane would.
template <typename Operation>
ExchangeRun run_host(Input device_bytes, bool pinless, Operation operation) {
  const FixedRandom random;
  remote_pairing::RpPairingFile record = remote_pairing::RpPairingFile::generate("fuzz-host");
  remote_pairing::PairableHostInfo info;
  info.name = "fuzz-host";
  info.udid = "00008030-001A2B3C4D5E6F70";
  info.identifier = record.identifier();
  info.pinless = pinless;
  Host host(socket_reading(device_bytes, "device"), info);
  ExchangeRun run;
  // Captures `run` by reference, which is safe because run_awaitable finishes the operation before
  // `run` is returned; `code` stays empty unless the host got far enough to show one.
  const remote_pairing::DisplayCode display = [&run](std::string code) -> asio::awaitable<void> {
    run.code = std::move(code);
    co_return;
  };
  const auto result = test::run_awaitable(fuzz_runtime(), operation(host, record, display));
  // Filled in only after the run, because `run.code` may already have been set by the display
  // callback during it.
  run.written = host.socket().stream().state()->written;
  run.succeeded = result.has_value();
  if (!result) run.error = debug_text(result.error());
  return run;
}

}  // namespace

ExchangeRun run_host_accept(Input device_bytes, bool pinless) {
  return run_host(device_bytes, pinless, [](auto& host, auto& record, const auto& display) {
    return host.accept(record, display);
  });
}

// The fuzz target always uses a host that is not pinless and discards the outcome: the checks here
// are whatever traps inside the exchange itself.
void host_accept(Input device_bytes) { (void)run_host_accept(device_bytes, false); }

// Created on first call and reused for every input; run_awaitable calls restart before each run,
// so a runtime that has already run out of work can run again.
asio::io_context& fuzz_runtime() {
  static asio::io_context io;
  return io;
}

ExchangeRun run_client_connect(Input device_bytes, std::string_view pin) {
  // The callback is built once per call and moved into the lambda, so pin_of runs before the
  // exchange starts.
  return run_client(device_bytes, [callback = pin_of(pin)](auto& client, auto& record) {
    return client.connect(record, callback);
  });
}

ExchangeRun run_client_pair(Input host_bytes, std::string_view pin) {
  return run_client(host_bytes, [callback = pin_of(pin)](auto& client, auto& record) {
    return client.pair(record, callback);
  });
}

void client_connect(Input device_bytes) { (void)run_client_connect(device_bytes, kFuzzPin); }

}  // namespace kestrin::test
