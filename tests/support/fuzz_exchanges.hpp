// Whole exchanges driven by peer bytes over an in-memory stream that ends where the bytes end,
// so every run ends; with the fixed random stream, every run of the same bytes is the same.
#pragma once

#include <asio/io_context.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/fuzz_targets.hpp"

namespace kestrin::test {

// One runtime for every input: building an io_context per input would dominate the run.
[[nodiscard]] asio::io_context& fuzz_runtime();

// What one side did with the peer's bytes.
struct ExchangeRun {
  std::vector<std::uint8_t> written;  // every frame it sent
  std::string code;                   // the setup code the host showed, if it got that far
  bool succeeded = false;
  std::string error;  // the debug text of the error it ended with
};

// The code the client proves in the exchange targets: the pinless host's.
inline constexpr std::string_view kFuzzPin = "417306";

// PairableHost::accept (handshake answer, then pair-setup) against the device's bytes.
[[nodiscard]] ExchangeRun run_host_accept(Input device_bytes, bool pinless);
void host_accept(Input device_bytes);
// RemotePairingClient::connect (handshake, pair-verify, then pair-setup) against the device.
[[nodiscard]] ExchangeRun run_client_connect(Input device_bytes, std::string_view pin);
// RemotePairingClient::pair alone, as the device's side of a host's pair-setup.
[[nodiscard]] ExchangeRun run_client_pair(Input host_bytes, std::string_view pin);

void client_connect(Input device_bytes);

}  // namespace kestrin::test
