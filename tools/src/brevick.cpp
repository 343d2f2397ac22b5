// brevick: pairs this computer with an Apple TV, proves the pairing on a second connection and
// writes the pairing file.
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/error.hpp"
#include "src/fatal_stop.hpp"
#include "src/io_error.hpp"
#include "src/remote_pairing/client.hpp"
#include "src/remote_pairing/rp_pairing_file.hpp"
#include "src/remote_pairing/socket.hpp"
#include "tools/src/client_console.hpp"
#include "tools/src/command_line.hpp"
#include "tools/src/console.hpp"
#include "tools/src/keepalive.hpp"
#include "tools/src/port.hpp"
#include "tools/src/program.hpp"

namespace {

using asio::ip::tcp;
using kestrin::debug_text;
using kestrin::fatal_stop;
using kestrin::IoError;
using kestrin::program::say;
using kestrin::remote_pairing::RemotePairingClient;
using kestrin::remote_pairing::RpPairingFile;
using kestrin::remote_pairing::RpPairingSocket;

using Client = RemotePairingClient<RpPairingSocket<tcp::socket>>;

constexpr std::string_view kHostName = "kestrin-rs-tamblin";
constexpr std::string_view kSenderLabel = "host";
constexpr std::string_view kPairingFilePath = "atv_pairing_file.plist";
// The message of the steps whose failure has no message of its own.
constexpr std::string_view kUnwrapFailed = "called `Result::unwrap()` on an `Err` value";

asio::awaitable<std::string> console_pin() {
  say("Enter the Apple TV pin: ", kUnwrapFailed);
  auto pin = kestrin::client_console::read_pin(STDIN_FILENO);
  if (!pin) fatal_stop("Failed to read line", debug_text(pin.error()));
  co_return std::move(*pin);
}

// The second connection must verify the pairing the first one made; a request for a PIN
// there means it did not.
asio::awaitable<std::string> refuse_pin() {
  fatal_stop("we tried to pair again :(");
  co_return std::string();
}

asio::awaitable<Client> connect_client(const tcp::endpoint& endpoint) {
  tcp::socket stream(co_await asio::this_coro::executor);
  const auto [ec] =
      co_await stream.async_connect(endpoint, asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) fatal_stop("Failed to connect", debug_text(IoError::from_error_code(ec)));
  if (auto kept = kestrin::program::detect_vanished_peer(stream); !kept) {
    fatal_stop("failed to turn on TCP keepalive", debug_text(kept.error()));
  }
  co_return Client(RpPairingSocket<tcp::socket>(std::move(stream), kSenderLabel), kHostName);
}

asio::awaitable<int> run(std::string ip_text, std::string port_text) {
  const auto port = kestrin::console::parse_port(port_text);
  if (!port) fatal_stop(kUnwrapFailed, kestrin::console::debug_text(port.error()));
  const auto ip = kestrin::client_console::parse_ip(ip_text);
  if (!ip) fatal_stop("failed to parse IP", kestrin::client_console::debug_text(ip.error()));
  const tcp::endpoint endpoint(*ip, *port);

  Client first = co_await connect_client(endpoint);
  RpPairingFile record = RpPairingFile::generate(kHostName);
  if (auto paired = co_await first.connect(record, console_pin); !paired) {
    fatal_stop("no pair", debug_text(paired.error()));
  }
  say("Reconnecting...\n");

  Client second = co_await connect_client(endpoint);
  if (auto verified = co_await second.connect(record, refuse_pin); !verified) {
    fatal_stop("no reconnect", debug_text(verified.error()));
  }

  if (auto written = co_await record.write_to_file(std::string(kPairingFilePath)); !written) {
    fatal_stop(kUnwrapFailed, debug_text(written.error()));
  }
  say("Pairing file validated and written to disk. Have a nice day.\n");
  co_return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a descriptor that would take a closed standard stream's number: a
  // closed standard input then reads as end of input.
  kestrin::console::open_missing_standard_descriptors();
  // An output whose reader has gone fails the write that meets it, which then says so, instead
  // of ending the process silently.
  std::signal(SIGPIPE, SIG_IGN);
  std::string ip_text;
  std::string port_text;
  bool about = false;
  const kestrin::console::Positional positionals[] = {
      {"ip", "IP", "The IP of the Apple TV", &ip_text},
      {"port", "port", "The port of the Apple TV", &port_text},
  };
  const kestrin::console::Flag flags[] = {
      {.name = "--about", .help = "Show about information", .value = &about, .repeatable = true},
  };
  if (const auto status = kestrin::console::parse_command_line(
          {.description = "Pair with the device",
           .program_name = kestrin::program::name(argc, argv, "brevick"),
           .positionals = positionals,
           .flags = flags},
          argc, argv)) {
    return *status;
  }

  if (about) {
    say("pair - pair with the Apple TV\n");
    return EXIT_SUCCESS;
  }

  return kestrin::program::run_main_task(run(std::move(ip_text), std::move(port_text)));
}
