// lurvane end to end, each run in its own network namespace that the device and browser enter.
// The scripted device connects from a thread that has entered the run's namespace, and
// python3-zeroconf browses inside it, so nothing leaves the machine.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/remote_pairing/socket.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/pairing_file_reader.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scripted_device.hpp"
#include "tests/support/temp_directory.hpp"

namespace kestrin::test {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using Socket = remote_pairing::RpPairingSocket<tcp::socket>;

const std::string kRule(40, '=');

// The rest of `line` after `prefix` when it is `length` characters (any length if none) of
// `allowed`; none otherwise.
std::optional<std::string> field_after(std::string_view line, std::string_view prefix,
                                       std::string_view allowed,
                                       std::optional<std::size_t> length = {}) {
  if (!line.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = line.substr(prefix.size());
  if (rest.empty() || (length && rest.size() != *length)) return std::nullopt;
  if (rest.find_first_not_of(allowed) != std::string_view::npos) return std::nullopt;
  return std::string(rest);
}

constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

#define SKIP_WITHOUT_NETNS() \
  if (const auto reason = netns_unavailable_reason()) GTEST_SKIP() << *reason

struct Advertised {
  std::string identifier;
  std::uint16_t port = 0;
};

class LurvaneRun {
 public:
  explicit LurvaneRun(std::vector<std::string> args, SpawnOptions options = {})
      : process_(ChildProcess::spawn(in_private_netns(with_program(std::move(args))),
                                     defaults(std::move(options)))) {}

  // Reads the four advertisement lines (five with the blank one) and checks their text. Only
  // loopback is up in the namespace these runs have, so an error line says that no device can
  // reach the host, once the service is out: among those lines or right after them. (A RUST_LOG
  // that names other targets only leaves it out: `warned` false.)
  std::optional<Advertised> read_advertisement(const std::string& name = "kestrin-rs",
                                               const std::string& model = "Mac17,7",
                                               bool warned = true) {
    std::string warning;
    const auto console_line = [&] {
      std::string l = line();
      if (warned && warning.empty() && l.find(" ERROR ") != std::string::npos) {
        warning = l;
        l = line();
      }
      return l;
    };
    const auto first = console_line();
    EXPECT_EQ(first, "Advertising _remotepairing-pairable-host._tcp.local. as \"" + name + "\" (" +
                         model + ")");
    const std::string identifier_line = console_line();
    const auto identifier = field_after(identifier_line, "  identifier: ", "0123456789abcdef-", 36);
    if (!identifier || (*identifier)[14] != '3') {
      ADD_FAILURE() << "identifier line: " << identifier_line << "\nstderr: " << process_.err();
      return std::nullopt;
    }
    const std::string port_line = console_line();
    const auto port = field_after(port_line, "  port:       ", kDigits);
    if (!port) {
      ADD_FAILURE() << "port line: " << port_line;
      return std::nullopt;
    }
    Advertised advertised{*identifier, static_cast<std::uint16_t>(std::stoi(*port))};
    EXPECT_EQ(console_line(), "");
    EXPECT_EQ(console_line(), "Waiting for a device to connect and start pairing...");
    if (warned && warning.empty()) warning = line();
    if (warned) {
      EXPECT_TRUE(
          warning.ends_with(".local. has no network address but loopback, so no device "
                            "can reach this host; lurvane keeps waiting for the network"))
          << warning;
    }
    return advertised;
  }

  std::string line() { return process_.read_line(20s).value_or("<no line>"); }

  // Reads up to the code banner and returns the code.
  std::string read_code() {
    EXPECT_EQ(line(), "");
    EXPECT_EQ(line(), kRule);
    const std::string code_line = line();
    const auto code = field_after(code_line, "  Enter this code on your device: ", kDigits, 6);
    EXPECT_TRUE(code.has_value()) << code_line;
    EXPECT_EQ(line(), kRule);
    EXPECT_EQ(line(), "");
    return code.value_or("");
  }

  ChildProcess& process() { return process_; }

 private:
  static std::vector<std::string> with_program(std::vector<std::string> args) {
    args.insert(args.begin(), LURVANE_PATH);
    return args;
  }
  static SpawnOptions defaults(SpawnOptions options) {
    options.unset_env.insert(options.unset_env.end(), {"RUST_LOG", "NO_COLOR"});
    return options;
  }

  ChildProcess process_;
};

// A connection to `port` inside the namespace of `pid`, for a test that cannot read from the
// output when lurvane listens: it waits up to 20 s for lurvane to run (so that the namespace is
// set up, and is the run's own) and then to listen. Returns the descriptor or -errno.
int connect_when_listening(pid_t pid, std::uint16_t port) {
  const std::filesystem::path program = std::filesystem::canonical(LURVANE_PATH);
  const std::filesystem::path exe = "/proc/" + std::to_string(pid) + "/exe";
  int fd = -ECONNREFUSED;
  for (int attempt = 0; attempt < 400; ++attempt) {
    std::error_code ec;
    if (std::filesystem::read_symlink(exe, ec) == program) {
      fd = connect_in_netns_of(pid, port);
      if (fd != -ECONNREFUSED) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  return fd;
}

// Runs a device script against the lurvane in `run`, over a connection made inside its
// namespace.
template <typename Script>
void with_device(LurvaneRun& run, std::uint16_t port, Script script) {
  const int fd = connect_when_listening(run.process().pid(), port);
  ASSERT_GE(fd, 0) << "connect: " << -fd;
  asio::io_context io;
  tcp::socket stream(io, tcp::v4(), fd);
  ScriptedDevice<Socket> device(Socket(std::move(stream), "host"));
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { co_await script(device); }, asio::detached);
  io.run();
}

TEST(Lurvane, PairsAdvertisesAndWritesThePairingFile) {
  SKIP_WITHOUT_NETNS();
  TempDirectory dir;
  const std::string out = dir.file("host.plist");
  LurvaneRun run({"--port", "0", "--out", out});
  const auto advertised = run.read_advertisement();
  ASSERT_TRUE(advertised.has_value());
  EXPECT_NE(advertised->port, 0);

  // The advertisement, as an independent browser in the same namespace sees it.
  SpawnOptions browse_options;
  browse_options.stdin_from = SpawnOptions::Input::Piped;
  auto browser = ChildProcess::spawn(
      in_netns_of(run.process().pid(),
                  {"/usr/bin/python3", KESTRIN_SOURCE_DIR "/tests/support/mdns_browse.py"}),
      browse_options);
  std::optional<nlohmann::json> added;
  for (int i = 0; i < 10 && !added; ++i) {
    const auto event_line = browser.read_line(15s);
    if (!event_line) break;
    const auto event = nlohmann::json::parse(*event_line);
    if (event["event"] == "added") added = event;
  }
  ASSERT_TRUE(added.has_value()) << "browser saw nothing: " << browser.err();
  EXPECT_EQ((*added)["name"], advertised->identifier + "._remotepairing-pairable-host._tcp.local.");
  EXPECT_EQ((*added)["server"], "kestrin-" + advertised->identifier.substr(0, 8) + ".local.");
  EXPECT_EQ((*added)["port"], advertised->port);
  EXPECT_FALSE((*added)["addresses"].empty());
  const auto& txt = (*added)["txt"];
  ASSERT_EQ(txt.size(), 7u) << txt.dump();
  const std::vector<std::pair<std::string, std::string>> fixed = {
      {"name", "kestrin-rs"}, {"identifier", advertised->identifier},
      {"authTag", ""},        {"model", "Mac17,7"},
      {"flags", "1"},         {"ver", "26"},
      {"minVer", "17"}};
  for (std::size_t i = 0; i < fixed.size(); ++i) {
    SCOPED_TRACE(fixed[i].first);
    EXPECT_EQ(txt[i][0], fixed[i].first);
    if (fixed[i].first == "authTag") {
      EXPECT_TRUE(field_after(txt[i][1].get<std::string>(), "", kBase64, 8)) << txt[i][1];
    } else {
      EXPECT_EQ(txt[i][1], fixed[i].second);
    }
  }

  const DeviceIdentity identity;
  Result<HostIdentity> paired = unexpected_response("not run");
  const std::function<std::string()> code = [&] {
    const std::string connected = run.line();
    EXPECT_TRUE(field_after(connected, "Device connected from 127.0.0.1:", kDigits)) << connected;
    return run.read_code();
  };
  with_device(run, advertised->port, [&](ScriptedDevice<Socket>& device) -> asio::awaitable<void> {
    device.identity = identity;
    paired = co_await device.pair(code);
  });
  ASSERT_TRUE(paired.has_value()) << debug_text(paired.error());
  EXPECT_EQ(paired->identifier, advertised->identifier);

  EXPECT_EQ(run.line(), "Paired with device:");
  EXPECT_EQ(run.line(), "  name:  Test iPhone");
  EXPECT_EQ(run.line(), "  model: iPhone15,2");
  EXPECT_EQ(run.line(), "  udid:  00008110-000A1B2C3D4E5F60");
  EXPECT_EQ(run.line(), "");
  EXPECT_EQ(run.line(), "Pairing file written to " + out + ". Have a nice day.");
  EXPECT_EQ(run.process().wait(20s), (ExitStatus{true, 0}));
  EXPECT_EQ(run.process().err(), "");

  // Withdrawn at the end: the browser hears the goodbye.
  bool removed = false;
  for (int i = 0; i < 10 && !removed; ++i) {
    const auto event_line = browser.read_line(10s);
    if (!event_line) break;
    removed = nlohmann::json::parse(*event_line)["event"] == "removed";
  }
  EXPECT_TRUE(removed) << "no goodbye seen";
  browser.close_stdin();
  browser.wait(10s);

  const auto file = test::read_pairing_file(out);
  ASSERT_TRUE(file.has_value());
  const auto identifier = test::entry_text(*file, "identifier");
  ASSERT_TRUE(identifier.has_value());
  EXPECT_EQ(*identifier, advertised->identifier);
  EXPECT_EQ(test::entry_data(*file, "alt_irk"),
            std::vector<std::uint8_t>(identity.alt_irk.begin(), identity.alt_irk.end()));
  EXPECT_EQ(test::entry_data(*file, "public_key"),
            std::vector<std::uint8_t>(paired->public_key.begin(), paired->public_key.end()));
  EXPECT_EQ(test::entry_data(*file, "private_key").value_or(std::vector<std::uint8_t>{}).size(),
            32u);
  struct stat info {};
  ASSERT_EQ(::stat(out.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
}

TEST(Lurvane, DebugLogLinesComeBetweenTheConsoleLines) {
  SKIP_WITHOUT_NETNS();
  TempDirectory dir;
  SpawnOptions options;
  LurvaneRun run({"--port", "0", "--out", dir.file("host.plist"), "--pinless"}, [] {
    SpawnOptions o;
    o.set_env = {{"RUST_LOG", "kestrin::remote_pairing::responder=debug,bogus=loud"},
                 {"NO_COLOR", "1"}};
    return o;
  }());
  const auto advertised = run.read_advertisement("kestrin-rs", "Mac17,7", false);
  ASSERT_TRUE(advertised.has_value());
  std::vector<std::string> lines;
  const std::function<std::string()> code = [&] {
    for (std::string l = run.line();
         l != "  Enter this code on your device: 417306" && l != "<no line>"; l = run.line()) {
      lines.push_back(l);
    }
    return std::string("417306");
  };
  with_device(run, advertised->port, [&](ScriptedDevice<Socket>& device) -> asio::awaitable<void> {
    (void)co_await device.pair(code);
  });
  EXPECT_EQ(run.process().wait(20s), (ExitStatus{true, 0}));
  // "2026-12-12T13:05:09.123456Z DEBUG kestrin::remote_pairing::responder: message"
  constexpr std::string_view kEvent = " DEBUG kestrin::remote_pairing::responder: ";
  std::vector<std::string> messages;
  for (const auto& l : lines) {
    const std::string_view text = l;
    if (text.size() > 27 && text[4] == '-' && text[10] == 'T' && text[19] == '.' &&
        text[26] == 'Z' && text.substr(27).starts_with(kEvent)) {
      messages.emplace_back(text.substr(27 + kEvent.size()));
    }
  }
  ASSERT_GE(messages.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(messages[0], "Waiting for device handshake request");
  EXPECT_TRUE(messages[1].starts_with("Handshake request: ")) << messages[1];
  EXPECT_EQ(messages.back(), "Waiting for pair-setup M1");
  EXPECT_NE(run.process().err().find("ignoring `bogus=loud`: error parsing level filter"),
            std::string::npos)
      << run.process().err();
  EXPECT_EQ(run.process().out().find("\x1b["), std::string::npos);
}

// At trace level the first frame of a connection is logged before anything is checked: any
// device on the network chooses those bytes, and none of its controls reaches the terminal raw.
TEST(Lurvane, TraceLogEscapesWhatTheDeviceSent) {
  SKIP_WITHOUT_NETNS();
  LurvaneRun run({"--port", "0"}, [] {
    SpawnOptions o;
    o.set_env = {{"RUST_LOG", "kestrin=trace"}, {"NO_COLOR", "1"}};
    return o;
  }());
  // The filter names only kestrin's targets, so the loopback-only line stays out.
  const auto advertised = run.read_advertisement("kestrin-rs", "Mac17,7", false);
  ASSERT_TRUE(advertised.has_value());
  const std::string body = "{\"x\":\"\x1b]0;pwned\x07\x1b[2J\u009b\x7f\n\"}";
  std::string frame = "RPPairing";
  frame += static_cast<char>(body.size() >> 8);
  frame += static_cast<char>(body.size() & 0xff);
  frame += body;
  with_device(run, advertised->port, [&](ScriptedDevice<Socket>& device) -> asio::awaitable<void> {
    (void)co_await asio::async_write(device.socket().stream(), asio::buffer(frame),
                                     asio::experimental::as_tuple(asio::use_awaitable));
  });
  EXPECT_EQ(run.process().wait(20s), (ExitStatus{true, 1}));
  const std::string& out = run.process().out();
  EXPECT_NE(out.find(" TRACE kestrin::remote_pairing::socket: recv_rppairing payload: "
                     "{\"x\":\"\\u{1b}]0;pwned\\u{7}\\u{1b}[2J\\u{9b}\\u{7f}\\u{a}\"}\n"),
            std::string::npos)
      << out;
  for (const char raw : {'\x1b', '\x07', '\x7f'}) EXPECT_EQ(out.find(raw), std::string::npos);
  EXPECT_EQ(out.find("\u009b"), std::string::npos);
  EXPECT_TRUE(run.process().err().starts_with("pairing failed: Json(")) << run.process().err();
}

// Values that look like options: joined with "=" they are values, and a separate value that
// begins with one dash is still a value.
TEST(Lurvane, ValuesThatLookLikeOptions) {
  SKIP_WITHOUT_NETNS();
  LurvaneRun run({"--name=--pinless", "--model", "-x", "--port", "0"});
  EXPECT_TRUE(run.read_advertisement("--pinless", "-x").has_value());
}

// --- fatal stops ------------------------------------------------------------------------

struct StopRow {
  const char* name;
  std::vector<std::string> args;
  std::string stderr_text;
};

TEST(Lurvane, InvalidValuesStopBeforeAnythingIsBound) {
  SKIP_WITHOUT_NETNS();
  const StopRow rows[] = {
      {"too large", {"--port", "65536"}, "invalid port: ParseIntError { kind: PosOverflow }\n"},
      {"empty", {"--port", ""}, "invalid port: ParseIntError { kind: Empty }\n"},
      {"negative", {"--port=-1"}, "invalid port: ParseIntError { kind: InvalidDigit }\n"},
      {"negative, separate",
       {"--port", "-1"},
       "invalid port: ParseIntError { kind: InvalidDigit }\n"},
      {"trailing letter",
       {"--port", "80x"},
       "invalid port: ParseIntError { kind: InvalidDigit }\n"},
      {"name and model too long",
       {"--name", std::string(40, 'n'), "--model", std::string(40, 'm')},
       "--name and --model too long for the pairing messages: DeviceInfoTooLong { length: 265, "
       "limit: 255 }\n"},
      {"empty joined port", {"--port="}, "invalid port: ParseIntError { kind: Empty }\n"},
      // Each empty joined value is a value: the port is the one that is refused.
      {"empty joined values",
       {"--name=", "--model=", "--out=", "--port="},
       "invalid port: ParseIntError { kind: Empty }\n"},
      {"name not UTF-8",
       {"--name", "kes\xfftrin"},
       "--name is not valid UTF-8: Utf8Error { valid_up_to: 3, error_len: Some(1) }\n"},
      {"model ends inside a sequence",
       {"--model=Mac\xe2\x82"},
       "--model is not valid UTF-8: Utf8Error { valid_up_to: 3, error_len: None }\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LurvaneRun run(row.args);
    EXPECT_EQ(run.process().wait(20s), (ExitStatus{true, 1}));
    EXPECT_EQ(run.process().err(), row.stderr_text);
    EXPECT_EQ(run.process().out(), "");
  }
}

TEST(Lurvane, PortsWithPlusOrLeadingZeroListenOnThatPort) {
  SKIP_WITHOUT_NETNS();
  for (const char* port : {"+8080", "08080"}) {
    SCOPED_TRACE(port);
    LurvaneRun run({"--port", port});
    const auto advertised = run.read_advertisement();
    ASSERT_TRUE(advertised.has_value());
    EXPECT_EQ(advertised->port, 8080);
  }
}

TEST(Lurvane, DeviceFailuresEndTheRunWithPairingFailed) {
  SKIP_WITHOUT_NETNS();
  using Script = std::function<asio::awaitable<void>(ScriptedDevice<Socket>&, LurvaneRun&)>;
  struct Row {
    const char* name;
    Script script;
    std::string stderr_text;
  };
  const Row rows[] = {
      {"wrong code",
       [](ScriptedDevice<Socket>& device, LurvaneRun& run) -> asio::awaitable<void> {
         const std::function<std::string()> wrong_code = [&] {
           (void)run.line();
           std::string code = run.read_code();
           code[0] = code[0] == '9' ? '0' : static_cast<char>(code[0] + 1);
           return code;
         };
         (void)co_await device.pair(wrong_code);
       },
       "pairing failed: RemotePairing(SrpAuthFailed)\n"},
      {"pair-verify request",
       [](ScriptedDevice<Socket>& device, LurvaneRun&) -> asio::awaitable<void> {
         const plist_helpers::Value request = handshake_request(true);
         (void)co_await device.send(request);
         (void)co_await device.recv();
       },
       "pairing failed: UnexpectedResponse(\"device requested pair-verify; only device-initiated "
       "pair-setup is supported\")\n"},
      {"disconnect",
       [](ScriptedDevice<Socket>& device, LurvaneRun&) -> asio::awaitable<void> {
         const plist_helpers::Value request = handshake_request(false);
         (void)co_await device.send(request);
         (void)co_await device.recv();
         device.socket().stream().close();
       },
       "pairing failed: Socket(Custom { kind: UnexpectedEof, error: \"early eof\" })\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDirectory dir;
    const std::string out = dir.file("host.plist");
    LurvaneRun run({"--port", "0", "--out", out});
    const auto advertised = run.read_advertisement();
    ASSERT_TRUE(advertised.has_value());
    with_device(run, advertised->port,
                [&](ScriptedDevice<Socket>& device) { return row.script(device, run); });
    EXPECT_EQ(run.process().wait(20s), (ExitStatus{true, 1}));
    EXPECT_EQ(run.process().err(), row.stderr_text);
    EXPECT_EQ(run.process().out().find("Paired with device"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

TEST(Lurvane, PortInUseStopsBeforeAdvertising) {
  SKIP_WITHOUT_NETNS();
  LurvaneRun first({"--port", "0"});
  const auto advertised = first.read_advertisement();
  ASSERT_TRUE(advertised.has_value());
  auto second = ChildProcess::spawn(in_netns_of(
      first.process().pid(), {LURVANE_PATH, "--port", std::to_string(advertised->port)}));
  EXPECT_EQ(second.wait(20s), (ExitStatus{true, 1}));
  EXPECT_EQ(second.err(),
            "failed to bind TCP listener: Os { code: 98, kind: AddrInUse, message: \"Address "
            "already in use\" }\n");
  EXPECT_EQ(second.out(), "");
}

TEST(Lurvane, UnwritableOutStopsAfterPairing) {
  SKIP_WITHOUT_NETNS();
  LurvaneRun run({"--port", "0", "--out", "/nonexistent-dir/host.plist", "--pinless"});
  const auto advertised = run.read_advertisement();
  ASSERT_TRUE(advertised.has_value());
  with_device(run, advertised->port, [&](ScriptedDevice<Socket>& device) -> asio::awaitable<void> {
    const std::function<std::string()> code = [] { return std::string("417306"); };
    (void)co_await device.pair(code);
  });
  EXPECT_EQ(run.process().wait(20s), (ExitStatus{true, 1}));
  EXPECT_EQ(run.process().err(),
            "failed to write pairing file: Socket(Os { code: 2, kind: NotFound, message: \"No such "
            "file or directory\" })\n");
  EXPECT_NE(run.process().out().find("  udid:  00008110-000A1B2C3D4E5F60\n"), std::string::npos);
  EXPECT_EQ(run.process().out().find("Have a nice day"), std::string::npos);
}

// --- what the device sends, and the console's own failures --------------------------------

// Whatever a device calls itself reaches the terminal with its controls, format characters and
// separators escaped.
TEST(Lurvane, DeviceTextCannotSteerTheTerminal) {
  SKIP_WITHOUT_NETNS();
  TempDirectory dir;
  // Without colour codes of its own, any escape byte on the console came from the device.
  LurvaneRun run({"--port", "0", "--out", dir.file("host.plist"), "--pinless"}, [] {
    SpawnOptions o;
    o.set_env = {{"NO_COLOR", "1"}};
    return o;
  }());
  const auto advertised = run.read_advertisement();
  ASSERT_TRUE(advertised.has_value());
  Result<HostIdentity> paired = unexpected_response("not run");
  with_device(run, advertised->port, [&](ScriptedDevice<Socket>& device) -> asio::awaitable<void> {
    // Short enough that the identity still fits its one TLV8 item.
    device.identity.name = "TV\x1b]0;x\x07\x1b[2J\u202e";
    device.identity.model = "iPhone\u009b2J\u200b\u00ade\u0301\ue000";
    device.identity.udid = "0\nPaired:\x7f\u2028\u2066";
    const std::function<std::string()> code = [] { return std::string("417306"); };
    paired = co_await device.pair(code);
  });
  ASSERT_TRUE(paired.has_value()) << debug_text(paired.error());
  EXPECT_EQ(run.process().wait(20s), (ExitStatus{true, 0}));
  const std::string& out = run.process().out();
  // Combining marks and private-use characters are shown as they are.
  EXPECT_NE(out.find("Paired with device:\n"
                     "  name:  TV\\u{1b}]0;x\\u{7}\\u{1b}[2J\\u{202e}\n"
                     "  model: iPhone\\u{9b}2J\\u{200b}\\u{ad}e\u0301\ue000\n"
                     "  udid:  0\\u{a}Paired:\\u{7f}\\u{2028}\\u{2066}\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

// A device that resets its connection before it is accepted is still shown by the address
// that the accept returned.
TEST(Lurvane, ResetDeviceIsShownByItsAddress) {
  SKIP_WITHOUT_NETNS();
  LurvaneRun run({"--port", "0"});
  const auto advertised = run.read_advertisement();
  ASSERT_TRUE(advertised.has_value());
  // Held still, lurvane accepts only after the reset has arrived.
  ASSERT_EQ(::kill(run.process().pid(), SIGSTOP), 0);
  const int fd = connect_in_netns_of(run.process().pid(), advertised->port);
  ASSERT_GE(fd, 0) << "connect: " << -fd;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length), 0);
  const linger reset{1, 0};
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  ::close(fd);
  ASSERT_EQ(::kill(run.process().pid(), SIGCONT), 0);
  EXPECT_EQ(run.line(), "Device connected from 127.0.0.1:" + std::to_string(ntohs(local.sin_port)));
  EXPECT_EQ(run.process().wait(20s), (ExitStatus{true, 1}));
  EXPECT_EQ(run.process().err(),
            "pairing failed: Socket(Os { code: 104, kind: ConnectionReset, message: \"Connection "
            "reset by peer\" })\n");
}

// A console line that cannot be written stops the run with the write's error, whether the
// first line meets a full device or a later one a reader that has gone.
TEST(Lurvane, UnwritableConsoleStopsWithTheWriteError) {
  SKIP_WITHOUT_NETNS();
  struct Row {
    const char* name;
    SpawnOptions::Output stdout_to;
    std::string stderr_text;
  };
  const Row rows[] = {
      {"standard output on /dev/full", SpawnOptions::Output::DevFull,
       "failed to write to standard output: Os { code: 28, kind: StorageFull, message: \"No "
       "space left on device\" }\n"},
      {"reader gone after the advertisement", SpawnOptions::Output::Piped,
       "failed to write to standard output: Os { code: 32, kind: BrokenPipe, message: \"Broken "
       "pipe\" }\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDirectory dir;
    const std::string out = dir.file("host.plist");
    SpawnOptions options;
    options.stdout_to = row.stdout_to;
    LurvaneRun run({"--port", "0", "--out", out}, options);
    if (row.stdout_to == SpawnOptions::Output::Piped) {
      const auto advertised = run.read_advertisement();
      ASSERT_TRUE(advertised.has_value());
      run.process().close_stdout();
      // "Device connected from" is the next line.
      with_device(run, advertised->port,
                  [&](ScriptedDevice<Socket>& device) -> asio::awaitable<void> {
                    const plist_helpers::Value request = handshake_request(false);
                    (void)co_await device.send(request);
                    (void)co_await device.recv();
                  });
    }
    EXPECT_EQ(run.process().wait(20s), (ExitStatus{true, 1}));
    EXPECT_EQ(run.process().err(), row.stderr_text);
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

// A standard output that was closed before the start is /dev/null: nothing else takes its
// number, and the run goes through.
TEST(Lurvane, ClosedStandardOutputPairsAsIfItWereDevNull) {
  SKIP_WITHOUT_NETNS();
  TempDirectory dir;
  const std::string out = dir.file("host.plist");
  SpawnOptions options;
  options.stdout_to = SpawnOptions::Output::Closed;
  // No line tells the port: a fixed one is free in a namespace of the run's own.
  constexpr std::uint16_t kPort = 40404;
  LurvaneRun run({"--port", std::to_string(kPort), "--out", out, "--pinless"}, options);
  Result<HostIdentity> paired = unexpected_response("not run");
  with_device(run, kPort, [&](ScriptedDevice<Socket>& device) -> asio::awaitable<void> {
    const std::function<std::string()> code = [] { return std::string("417306"); };
    paired = co_await device.pair(code);
  });
  ASSERT_TRUE(paired.has_value()) << debug_text(paired.error());
  EXPECT_EQ(run.process().wait(20s), (ExitStatus{true, 0}));
  EXPECT_EQ(run.process().err(), "");
  EXPECT_TRUE(std::filesystem::exists(out));
}

// `--out /dev/stdout` with standard output redirected to a log by the shell: the document goes
// into the stream between the console lines, as into a pipe, and what the log held before stays
// when the shell appends. lurvane runs with a /dev of its own (a tmpfs in a mount namespace of
// its own), so that nothing could ever replace the machine's /dev/stdout.
TEST(Lurvane, PairingFileToStandardOutputRedirectedToALogComesInOrder) {
  SKIP_WITHOUT_NETNS();
  struct Row {
    const char* redirect;
    std::string kept;  // of the log's earlier content
  };
  const std::string earlier = "earlier run\n";
  for (const Row& row : {Row{">>", earlier}, Row{">", ""}}) {
    SCOPED_TRACE(row.redirect);
    TempDirectory dir;
    const std::string log = dir.file("run.log");
    write_text(log, earlier);
    struct stat before {};
    ASSERT_EQ(::stat(log.c_str(), &before), 0);
    // No line can tell the port: a fixed one is free in a namespace of the run's own.
    constexpr std::uint16_t kPort = 40405;
    const std::string private_dev =
        "mount -t tmpfs -o mode=0755 tmpfs /dev && mknod -m 666 /dev/null c 1 3 && "
        "mknod -m 666 /dev/urandom c 1 9 && ln -s /proc/self/fd/1 /dev/stdout && "
        "ln -s /proc/self/fd/2 /dev/stderr && exec \"$0\" \"$@\" " +
        std::string(row.redirect) + " \"$KESTRIN_LOG\"";
    SpawnOptions options;
    options.set_env = {{"KESTRIN_LOG", log}};
    options.unset_env = {"RUST_LOG", "NO_COLOR"};
    auto lurvane = ChildProcess::spawn(
        in_private_netns({"unshare", "--mount", "sh", "-c", private_dev, LURVANE_PATH, "--port",
                          std::to_string(kPort), "--out", "/dev/stdout", "--pinless"}),
        options);
    const int fd = connect_when_listening(lurvane.pid(), kPort);
    ASSERT_GE(fd, 0) << "connect: " << -fd << " " << lurvane.err();
    Result<HostIdentity> paired = unexpected_response("not run");
    {
      asio::io_context io;
      ScriptedDevice<Socket> device(Socket(tcp::socket(io, tcp::v4(), fd), "host"));
      const std::function<std::string()> code = [] { return std::string("417306"); };
      asio::co_spawn(
          io, [&]() -> asio::awaitable<void> { paired = co_await device.pair(code); },
          asio::detached);
      io.run();
    }
    ASSERT_TRUE(paired.has_value()) << debug_text(paired.error());
    EXPECT_EQ(lurvane.wait(20s), (ExitStatus{true, 0}));
    EXPECT_EQ(lurvane.err(), "");

    // The earlier content, the console lines, the whole document, the last line.
    const std::string text = read_text(log);
    const std::string last = "\nPairing file written to /dev/stdout. Have a nice day.\n";
    const std::string paired_lines = "  udid:  00008110-000A1B2C3D4E5F60\n";
    const std::size_t document = text.find("<?xml");
    ASSERT_NE(document, std::string::npos) << text;
    EXPECT_TRUE(text.starts_with(row.kept + "Advertising _remotepairing-pairable-host")) << text;
    EXPECT_TRUE(text.substr(0, document).ends_with(paired_lines)) << text;
    ASSERT_TRUE(text.ends_with("</plist>\n" + last)) << text;
    write_text(dir.file("document.plist"),
               text.substr(document, text.size() - last.size() - document));
    const auto file = read_pairing_file(dir.file("document.plist"));
    ASSERT_TRUE(file.has_value()) << text;
    EXPECT_EQ(entry_data(*file, "public_key"),
              std::vector<std::uint8_t>(paired->public_key.begin(), paired->public_key.end()));

    struct stat after {};
    ASSERT_EQ(::stat(log.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
  }
}

// --- command line (nothing is bound or advertised, but the namespace costs nothing) -------

TEST(Lurvane, HelpAndUsageErrors) {
  SKIP_WITHOUT_NETNS();
  {
    LurvaneRun help({"--help"});
    EXPECT_EQ(help.process().wait(20s), (ExitStatus{true, 0}));
    const std::string& text = help.process().out();
    for (const char* expected :
         {"Advertise as a pairable host and accept a device-initiated pairing", "Usage: lurvane",
          "--name NAME=kestrin-rs", "Name shown on the device", "--model MODEL=Mac17,7",
          "Hardware model identifier shown on the device", "--port PORT=0",
          "TCP port to listen on (0 = pick a free port)", "--out PATH=host_pairing_file.plist",
          "Where to write the resulting pairing file", "--pinless"}) {
      EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
  }
  struct UsageRow {
    std::vector<std::string> args;
    std::string first_line;  // of standard error; empty: any
  };
  const UsageRow usage_errors[] = {
      {{"--bogus"}, ""},
      {{"surplus"}, ""},
      {{"--port"}, "--port: 1 required PORT missing"},
      {{"--name", "a", "--name", "b"}, ""},
      {{"--pinless", "--pinless"}, ""},
      {{"--pinless=false"}, ""},
      {{"--pinless=true"}, ""},
      {{"--pinless="}, ""},
      // An option is never the value of the one before it.
      {{"--name", "--pinless"}, "--name: 1 required NAME missing"},
      {{"--out", "--pinless"}, "--out: 1 required PATH missing"},
      {{"--name", "-h"}, "--name: 1 required NAME missing"},
      {{"--port", "--pinless"}, "--port: 1 required PORT missing"},
      {{"--model", "--name", "x"}, "--model: 1 required MODEL missing"},
      {{"--name", "--"}, "--name: 1 required NAME missing"},
  };
  for (const auto& row : usage_errors) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    LurvaneRun run(row.args);
    EXPECT_EQ(run.process().wait(20s), (ExitStatus{true, 2}));
    const std::string& err = run.process().err();
    EXPECT_NE(err, "");
    if (!row.first_line.empty()) {
      EXPECT_EQ(err.substr(0, err.find('\n')), row.first_line);
    }
    EXPECT_EQ(run.process().out(), "");
  }
}

}  // namespace
}  // namespace kestrin::test
