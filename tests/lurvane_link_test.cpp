// lurvane as a phone meets it: on one side of a link between two private network namespaces,
// alone or beside a system mDNS daemon, found, resolved, connected to and paired with from the
// other side. Everything multicast stays inside the two namespaces.
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "src/remote_pairing/socket.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scripted_device.hpp"
#include "tests/support/temp_directory.hpp"

namespace kestrin::test {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using Socket = remote_pairing::RpPairingSocket<tcp::socket>;

// Where scripts/install-deps.sh unpacks Debian's avahi-daemon for these tests.
constexpr const char* kAvahiDaemon = "/opt/kestrin-test/avahi-daemon/usr/sbin/avahi-daemon";
constexpr const char* kDaemonHostName = "kestrin-test-daemon";

#define LINKED_NAMESPACES_OR_SKIP(link)                \
  std::string why_not;                                 \
  const auto link = LinkedNamespaces::create(why_not); \
  if (!link) GTEST_SKIP() << why_not

// The system's mDNS daemon as a desktop runs it, publishing its own host name and addresses;
// without D-Bus, and in a mount namespace of its own where /run is fresh and the user it insists
// on exists, so it neither meets nor leaves anything of the machine's own.
std::unique_ptr<ChildProcess> start_daemon(pid_t netns_holder, const TempDirectory& dir) {
  const std::string config = dir.file("avahi-daemon.conf");
  std::ofstream(config) << "[server]\nhost-name=" << kDaemonHostName
                        << "\ndomain-name=local\nuse-ipv4=yes\nuse-ipv6=yes\nenable-dbus=no\n"
                           "[wide-area]\nenable-wide-area=no\n"
                           "[publish]\npublish-addresses=yes\npublish-hinfo=no\n"
                           "publish-workstation=no\n";
  const std::string script =
      "mount -t tmpfs tmpfs /run && mkdir /run/avahi-daemon && "
      "{ cat /etc/passwd; echo 'avahi:x:0:0::/:/usr/sbin/nologin'; } > /run/passwd && "
      "{ cat /etc/group; echo 'avahi:x:0:'; } > /run/group && "
      "mount --bind /run/passwd /etc/passwd && mount --bind /run/group /etc/group && "
      "exec \"$0\" -f \"$1\" --no-drop-root --no-chroot --no-rlimits --no-proc-title";
  return std::make_unique<ChildProcess>(ChildProcess::spawn(
      in_netns_of(netns_holder, {"unshare", "--mount", "sh", "-c", script, kAvahiDaemon, config})));
}

// python3-zeroconf on the device's side: browses for lurvane and resolves host names.
class Browser {
 public:
  explicit Browser(pid_t netns_holder)
      : process_(ChildProcess::spawn(
            in_netns_of(netns_holder,
                        {"/usr/bin/python3", KESTRIN_SOURCE_DIR "/tests/support/mdns_browse.py"}),
            [] {
              SpawnOptions options;
              options.stdin_from = SpawnOptions::Input::Piped;
              return options;
            }())) {}
  ~Browser() {
    process_.close_stdin();
    process_.wait(10s);
  }

  // The next event of this kind; events of other kinds wait for their own call.
  std::optional<nlohmann::json> next(std::string_view kind, std::chrono::milliseconds timeout) {
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if ((*it)["event"] == kind) {
        auto event = std::move(*it);
        held_.erase(it);
        return event;
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      const auto line = process_.read_line(left);
      if (!line) return std::nullopt;
      auto event = nlohmann::json::parse(*line);
      if (event["event"] == kind) return event;
      held_.push_back(std::move(event));
    }
    return std::nullopt;
  }

  // The IPv4 addresses that answer for `host` now; empty when none does within a few seconds.
  std::vector<std::string> resolve(const std::string& host) {
    EXPECT_TRUE(process_.write_stdin("resolve " + host + "\n"));
    const auto event = next("resolved", 10s);
    if (!event) return {};
    return (*event)["addresses"].get<std::vector<std::string>>();
  }

  [[nodiscard]] const std::string& err() const { return process_.err(); }

 private:
  ChildProcess process_;
  std::deque<nlohmann::json> held_;
};

// lurvane in the namespace of `netns_holder`, read up to its waiting line.
class Host {
 public:
  Host(pid_t netns_holder, std::vector<std::string> args)
      : process_(ChildProcess::spawn(in_netns_of(netns_holder, with_program(std::move(args))), [] {
          SpawnOptions options;
          options.unset_env = {"RUST_LOG"};
          options.set_env = {{"NO_COLOR", "1"}};
          return options;
        }())) {}

  // The identifier and port it advertises, once it waits for a device.
  bool read_advertisement() {
    for (std::string l = line(); l != "Waiting for a device to connect and start pairing...";
         l = line()) {
      if (l == "<no line>") return false;
      if (l.starts_with("  identifier: ")) identifier = l.substr(14);
      if (l.starts_with("  port:       "))
        port = static_cast<std::uint16_t>(std::stoi(l.substr(14)));
    }
    return !identifier.empty() && port != 0;
  }

  [[nodiscard]] std::string host_name() const {
    return "kestrin-" + identifier.substr(0, 8) + ".local.";
  }

  std::string line() { return process_.read_line(20s).value_or("<no line>"); }

  ChildProcess& process() { return process_; }

  std::string identifier;
  std::uint16_t port = 0;

 private:
  static std::vector<std::string> with_program(std::vector<std::string> args) {
    args.insert(args.begin(), LURVANE_PATH);
    return args;
  }
  ChildProcess process_;
};

// Lines that the default filter lets through are errors.
bool has_error_line(std::string_view output) {
  return output.find(" ERROR ") != std::string_view::npos;
}

enum class Daemon { None, StartedBefore, StartedAfter };

TEST(LurvaneOnALink, IsFoundResolvedAndPairedWithOrWithoutTheSystemDaemon) {
  struct Row {
    const char* name;
    Daemon daemon;
  };
  const Row rows[] = {{"alone", Daemon::None},
                      {"daemon started first", Daemon::StartedBefore},
                      {"daemon started while lurvane waits", Daemon::StartedAfter}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LINKED_NAMESPACES_OR_SKIP(link);
    TempDirectory dir;
    Browser browser(link->second());
    std::unique_ptr<ChildProcess> daemon;
    const std::string daemon_host = std::string(kDaemonHostName) + ".local.";
    const auto start_daemon_and_wait = [&] {
      daemon = start_daemon(link->first(), dir);
      EXPECT_EQ(browser.resolve(daemon_host),
                std::vector<std::string>{LinkedNamespaces::kFirstAddress})
          << "the daemon did not come up: " << daemon->err();
    };
    if (row.daemon == Daemon::StartedBefore) start_daemon_and_wait();

    const std::string out = dir.file("host.plist");
    Host host(link->first(), {"--port", "0", "--out", out});
    ASSERT_TRUE(host.read_advertisement()) << host.process().err();
    if (row.daemon == Daemon::StartedAfter) start_daemon_and_wait();

    // What a phone does: find the service, take its host's address, connect there and pair.
    const auto added = browser.next("added", 15s);
    ASSERT_TRUE(added.has_value()) << "browser saw nothing: " << browser.err();
    EXPECT_EQ((*added)["server"], host.host_name());
    EXPECT_EQ((*added)["port"], host.port);
    EXPECT_EQ(browser.resolve(host.host_name()),
              std::vector<std::string>{LinkedNamespaces::kFirstAddress})
        << "only the address on the link answers on the link";

    const int fd = connect_in_netns_of(link->second(), host.port, LinkedNamespaces::kFirstAddress);
    ASSERT_GE(fd, 0) << "connect: " << -fd;
    Result<HostIdentity> paired = unexpected_response("not run");
    {
      asio::io_context io;
      ScriptedDevice<Socket> device(Socket(tcp::socket(io, tcp::v4(), fd), "host"));
      const std::function<std::string()> code = [&] {
        for (std::string l = host.line(); l != "<no line>"; l = host.line()) {
          if (l.starts_with("  Enter this code on your device: ")) return l.substr(34);
        }
        return std::string();
      };
      asio::co_spawn(
          io, [&]() -> asio::awaitable<void> { paired = co_await device.pair(code); },
          asio::detached);
      io.run();
    }
    ASSERT_TRUE(paired.has_value()) << debug_text(paired.error());
    EXPECT_EQ(paired->identifier, host.identifier);
    EXPECT_EQ(host.process().wait(20s), (ExitStatus{true, 0})) << host.process().err();
    EXPECT_TRUE(std::filesystem::exists(out));
    EXPECT_NE(host.process().out().find("Device connected from " +
                                        std::string(LinkedNamespaces::kSecondAddress) + ":"),
              std::string::npos);
    EXPECT_FALSE(has_error_line(host.process().out())) << host.process().out();

    EXPECT_TRUE(browser.next("removed", 10s).has_value()) << "no goodbye seen";
    if (daemon) {
      EXPECT_EQ(browser.resolve(daemon_host),
                std::vector<std::string>{LinkedNamespaces::kFirstAddress})
          << "the daemon lost its host name";
      daemon->kill_now();
      daemon->wait(10s);
      EXPECT_EQ(daemon->err().find("conflict"), std::string::npos) << daemon->err();
    }
  }
}

// Two computers started with the same --name claim the same host and service names: the one
// that comes second says so instead of waiting unseen.
TEST(LurvaneOnALink, TheSecondHostWithTheSameNameSaysWhatCollided) {
  LINKED_NAMESPACES_OR_SKIP(link);
  Browser browser(link->second());
  Host first(link->first(), {"--port", "0", "--name", "twin"});
  ASSERT_TRUE(first.read_advertisement()) << first.process().err();
  ASSERT_TRUE(browser.next("added", 15s).has_value()) << "browser saw nothing: " << browser.err();

  Host second(link->second(), {"--port", "0", "--name", "twin"});
  ASSERT_TRUE(second.read_advertisement()) << second.process().err();
  std::string error;
  for (std::string l = second.line(); l != "<no line>"; l = second.line()) {
    if (has_error_line(l)) {
      error = l;
      break;
    }
  }
  EXPECT_NE(error.find(" ERROR avahi: " + second.host_name() + " or service " + second.identifier +
                       " is already published by another host"),
            std::string::npos)
      << error;
  EXPECT_NE(error.find("start one of them with another --name"), std::string::npos) << error;

  first.process().kill_now();
  first.process().wait(10s);
  EXPECT_FALSE(has_error_line(first.process().out())) << first.process().out();
}

}  // namespace
}  // namespace kestrin::test
