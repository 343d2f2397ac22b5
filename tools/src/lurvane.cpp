// lurvane: advertise as a pairable host, accept one device, pair as the accessory and write the
// host's pairing file.
#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <system_error>

#include "src/error.hpp"
#include "src/fatal_stop.hpp"
#include "src/remote_pairing/responder.hpp"
#include "src/remote_pairing/rp_pairing_file.hpp"
#include "src/remote_pairing/socket.hpp"
#include "src/utf8.hpp"
#include "tools/src/command_line.hpp"
#include "tools/src/console.hpp"
#include "tools/src/keepalive.hpp"
#include "tools/src/log_filter.hpp"
#include "tools/src/mdns_advertisement.hpp"
#include "tools/src/mdns_responder.hpp"
#include "tools/src/port.hpp"
#include "tools/src/program.hpp"

namespace {

using namespace kestrin;
using namespace kestrin::remote_pairing;
using asio::ip::tcp;
using program::say;
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

struct Options {
  std::string name = "kestrin-rs";
  std::string model = "Mac17,7";
  std::string port = "0";
  std::string out = "host_pairing_file.plist";
  bool pinless = false;
};

// Utf8Error { valid_up_to: 3, error_len: Some(1) }
std::string utf8_error_text(const Utf8Failure& failure) {
  return fmt::format("Utf8Error {{ valid_up_to: {}, error_len: {} }}", failure.valid_up_to,
                     failure.error_len ? fmt::format("Some({})", *failure.error_len) : "None");
}

std::string io_debug(const std::error_code& ec) { return debug_text(IoError::from_error_code(ec)); }

asio::awaitable<void> show_code(std::string code) {
  const std::string rule(40, '=');
  say(fmt::format("\n{}\n  Enter this code on your device: {}\n{}\n\n", rule, code, rule));
  co_return;
}

std::optional<int> parse_command_line(int argc, char** argv, Options& options);

asio::awaitable<int> run(Options options) {
  const auto port = console::parse_port(options.port);
  if (!port) fatal_stop("invalid port", console::debug_text(port.error()));

  // Name and model go out in the advertisement and the pairing messages as UTF-8 text; bytes
  // that are not would be announced and then fail every pairing.
  for (const auto& [option, value] :
       {std::pair{"--name", &options.name}, std::pair{"--model", &options.model}}) {
    if (const auto failure = find_utf8_failure(*value)) {
      fatal_stop(fmt::format("{} is not valid UTF-8", option), utf8_error_text(*failure));
    }
  }

  PairableHostInfo info;
  info.name = options.name;
  info.model = options.model;
  info.pinless = options.pinless;
  // The identity item of pair-setup holds name and model in one TLV8 item; refuse what would
  // not fit before anything is announced.
  if (auto fits = check_device_info_length(info, dns_name_uuid(options.name)); !fits) {
    fatal_stop("--name and --model too long for the pairing messages", debug_text(fits.error()));
  }

  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor listener(executor);
  std::error_code ec;
  const tcp::endpoint wildcard(asio::ip::address_v4::any(), *port);
  if (listener.open(wildcard.protocol(), ec); !ec)
    listener.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener.bind(wildcard, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) fatal_stop("failed to bind TCP listener", io_debug(ec));
  const tcp::endpoint local = listener.local_endpoint(ec);
  if (ec) fatal_stop("no local addr", io_debug(ec));

  RpPairingFile record = RpPairingFile::generate(options.name);
  remote_pairing::fill_random(info.alt_irk);

  auto responder = mdns::MdnsResponder::create();
  if (!responder) fatal_stop("failed to create mDNS daemon", mdns::debug_text(responder.error()));
  if (auto set = (*responder)->set_service_name_len_max(mdns::kPairableHostServiceNameLenMax);
      !set) {
    fatal_stop("failed to raise service name length limit", mdns::debug_text(set.error()));
  }
  const auto service =
      mdns::pairable_host_service({record.identifier(), info.name, info.model, info.alt_irk,
                                   info.wire_protocol_version, local.port()});
  if (!service) fatal_stop("invalid service info", mdns::debug_text(service.error()));
  if (auto registered = (*responder)->register_service(*service); !registered) {
    fatal_stop("failed to register mDNS service", mdns::debug_text(registered.error()));
  }

  say(fmt::format("Advertising {} as \"{}\" ({})\n", mdns::kPairableHostServiceType, info.name,
                  info.model));
  say(fmt::format("  identifier: {}\n", record.identifier()));
  say(fmt::format("  port:       {}\n", local.port()));
  say("\nWaiting for a device to connect and start pairing...\n");

  // The address comes from the accept itself: a peer that has already reset has none left to
  // ask for afterwards.
  tcp::endpoint peer;
  auto [accept_error, stream] = co_await listener.async_accept(peer, as_tuple);
  if (accept_error) fatal_stop("accept failed", io_debug(accept_error));
  say(fmt::format("Device connected from {}:{}\n", peer.address().to_string(), peer.port()));
  if (auto kept = program::detect_vanished_peer(stream); !kept) {
    fatal_stop("failed to turn on TCP keepalive", debug_text(kept.error()));
  }

  PairableHost host(RpPairingSocket(std::move(stream), "device"), std::move(info));
  DisplayCode display = show_code;
  auto device = co_await host.accept(record, std::move(display));
  if (!device) fatal_stop("pairing failed", debug_text(device.error()));

  if (auto stopping = (*responder)->shutdown()) stopping->wait_for(std::chrono::seconds(2));

  // Any device could pair (in pinless mode any device on the network): what it calls itself
  // must neither steer the terminal nor hide or reorder what is shown.
  say(fmt::format("Paired with device:\n  name:  {}\n  model: {}\n  udid:  {}\n",
                  escape_invisible(device->name), escape_invisible(device->model),
                  escape_invisible(device->udid)));

  if (auto written = co_await record.write_to_file(options.out); !written) {
    fatal_stop("failed to write pairing file", debug_text(written.error()));
  }
  say(fmt::format("\nPairing file written to {}. Have a nice day.\n", options.out));
  co_return 0;
}

// Returns the exit status when the command line ends the run (help, usage error).
std::optional<int> parse_command_line(int argc, char** argv, Options& options) {
  const console::ValueOption value_options[] = {
      {"--name", "NAME", "Name shown on the device", &options.name},
      {"--model", "MODEL", "Hardware model identifier shown on the device", &options.model},
      {"--port", "PORT", "TCP port to listen on (0 = pick a free port)", &options.port},
      {"--out", "PATH", "Where to write the resulting pairing file", &options.out},
  };
  const console::Flag flags[] = {
      {"--pinless", "Advertise pinless pairing and use the device maker's fixed setup code",
       &options.pinless},
  };
  return console::parse_command_line(
      {.description = "Advertise as a pairable host and accept a device-initiated pairing",
       .program_name = program::name(argc, argv, "lurvane"),
       .options = value_options,
       .flags = flags},
      argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a descriptor that would take a closed standard stream's number.
  console::open_missing_standard_descriptors();
  // An output whose reader has gone fails the write that meets it, which then says so.
  std::signal(SIGPIPE, SIG_IGN);
  // Log lines go out whole and in order, also into a pipe, like the console lines beside them.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  if (!log::install_console_output_from_env())
    fatal_stop("Unable to install global subscriber", "SetGlobalDefaultError");
  // The command line is read before the runtime's threads exist: --help and usage errors then
  // cost no more than the parse.
  Options options;
  if (const auto status = parse_command_line(argc, argv, options)) return *status;

  return program::run_main_task(run(std::move(options)));
}
