// lurvane as a phone meets it: on one side of a link between two private network namespaces,
// alone or beside a system mDNS daemon, found, resolved, connected to and paired with from the
// other side, or left in the middle of pairing. Everything multicast stays inside the two
// namespaces.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cctype>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/remote_pairing/socket.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scripted_device.hpp"
#include "tests/support/temp_directory.hpp"
#include "tools/src/keepalive.hpp"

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
    return next_where([&](const nlohmann::json& event) { return event["event"] == kind; }, timeout);
  }

  // The next event that `wanted` accepts; the others wait for their own call.
  std::optional<nlohmann::json> next_where(const std::function<bool(const nlohmann::json&)>& wanted,
                                           std::chrono::milliseconds timeout) {
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (wanted(*it)) {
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
      if (wanted(event)) return event;
      held_.push_back(std::move(event));
    }
    return std::nullopt;
  }

  // The next record of `address` under `host` on the link that the recorder heard, goodbye or
  // announcement as `goodbye` says.
  std::optional<nlohmann::json> next_record(const std::string& host, const std::string& address,
                                            bool goodbye, std::chrono::milliseconds timeout) {
    return next_where(
        [&](const nlohmann::json& event) {
          return event["event"] == "record" && event["name"] == host &&
                 event["address"] == address && (event["ttl"] == 0) == goodbye;
        },
        timeout);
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
  // Without RUST_LOG unless `rust_log` is given.
  Host(pid_t netns_holder, std::vector<std::string> args, const char* rust_log = nullptr)
      : process_(ChildProcess::spawn(in_netns_of(netns_holder, with_program(std::move(args))), [&] {
          SpawnOptions options;
          options.set_env = {{"NO_COLOR", "1"}};
          if (rust_log)
            options.set_env.emplace_back("RUST_LOG", rust_log);
          else
            options.unset_env = {"RUST_LOG"};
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

  // Reads what it writes for `span`, or until it ends.
  void read_for(std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    for (auto left = span; left > 0ms && process_.read_line(left);) {
      left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
    }
  }

  // Everything it has written by now, for a failure's message.
  const std::string& written() {
    while (process_.read_line(300ms)) {
    }
    return process_.out();
  }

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

// What a phone does once it has the host's address: connect there from its namespace and pair,
// typing the code that lurvane prints.
Result<HostIdentity> pair_over_link(pid_t phone_netns, const std::string& address, Host& host) {
  const int fd = connect_in_netns_of(phone_netns, host.port, address);
  if (fd < 0) return unexpected_response("connect to " + address + ": " + std::to_string(-fd));
  Result<HostIdentity> paired = unexpected_response("not run");
  asio::io_context io;
  ScriptedDevice<Socket> device(Socket(tcp::socket(io, tcp::v4(), fd), "host"));
  const std::function<std::string()> code = [&] {
    for (std::string l = host.line(); l != "<no line>"; l = host.line()) {
      if (l.starts_with("  Enter this code on your device: ")) return l.substr(34);
    }
    return std::string();
  };
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { paired = co_await device.pair(code); }, asio::detached);
  io.run();
  return paired;
}

// What lurvane publishes on `device` of the namespace of `netns_holder`, sorted, read from ip's
// own text: addresses still in duplicate detection are waited out, failed ones left out, and a
// link-local or deprecated one kept only where nothing better of its family is there.
std::vector<std::string> addresses_of(pid_t netns_holder, const std::string& device) {
  struct Seen {
    std::string address;
    bool v6;
    bool lesser;
  };
  std::vector<Seen> seen;
  const auto settled_by = std::chrono::steady_clock::now() + 10s;
  for (bool waiting = true; waiting;) {
    std::string out;
    EXPECT_TRUE(run_in_netns_of(netns_holder, "ip -o addr show dev " + device, out)) << out;
    seen.clear();
    waiting = false;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      const auto has = [&](const char* word) { return line.find(word) != std::string::npos; };
      if (has(" dadfailed")) continue;
      if (has(" tentative")) waiting = std::chrono::steady_clock::now() < settled_by;
      std::istringstream words(line);
      std::string word;
      while (words >> word && word != "inet" && word != "inet6") {
      }
      const bool v6 = word == "inet6";
      if (!(words >> word)) continue;
      const std::string address = word.substr(0, word.find('/'));
      const bool lesser = has(" scope link") || has(" scope host") || has(" deprecated") ||
                          address.starts_with("fe80:") || address.starts_with("169.254.");
      seen.push_back({address, v6, lesser});
    }
    if (waiting) std::this_thread::sleep_for(200ms);
  }
  std::vector<std::string> found;
  for (const auto& s : seen) {
    const bool better_sibling = std::ranges::any_of(
        seen, [&](const Seen& other) { return other.v6 == s.v6 && !other.lesser; });
    if (!s.lesser || !better_sibling) found.push_back(s.address);
  }
  std::ranges::sort(found);
  return found;
}

std::vector<std::string> sorted_addresses(const nlohmann::json& added) {
  auto addresses = added["addresses"].get<std::vector<std::string>>();
  std::ranges::sort(addresses);
  return addresses;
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

    // The link-local address of a link made just now is still in duplicate detection, and
    // lurvane publishes it only once that is over: waited for here, so the first resolve has it.
    const auto expected = addresses_of(link->first(), "kestrin-a");
    const std::string out = dir.file("host.plist");
    Host host(link->first(), {"--port", "0", "--out", out});
    ASSERT_TRUE(host.read_advertisement()) << host.process().err();
    if (row.daemon == Daemon::StartedAfter) start_daemon_and_wait();

    // What a phone does: find the service, take its host's address, connect there and pair.
    const auto added = browser.next("added", 15s);
    ASSERT_TRUE(added.has_value()) << "browser saw nothing: " << browser.err();
    EXPECT_EQ((*added)["server"], host.host_name());
    EXPECT_EQ((*added)["port"], host.port);
    EXPECT_EQ(sorted_addresses(*added), expected)
        << "a fresh resolve gets every address published on the link";
    EXPECT_EQ(browser.resolve(host.host_name()),
              std::vector<std::string>{LinkedNamespaces::kFirstAddress})
        << "only the address on the link answers on the link";

    const auto paired = pair_over_link(link->second(), LinkedNamespaces::kFirstAddress, host);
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

// The network changes under lurvane while it waits, as when Wi-Fi or DHCP come up after login,
// a lease is applied again, an address is renumbered or a second interface appears: a phone that
// looks afterwards finds exactly the addresses the host has now, every one of them in one resolve,
// and pairs over it.
enum class ThirdLink { None, AtStart, WhileWaiting };

struct NetworkChange {
  const char* name;
  const char* before = "";            // run in lurvane's namespace before it starts
  const char* change = nullptr;       // run there while it waits; THIRD: the third namespace's pid
  const char* address = "10.77.0.1";  // the IPv4 address the phone finds and pairs over
  const char* withdrawn = nullptr;    // the address that goes away, if one
  bool goodbye = false;  // whether its goodbye can go out: not once the link has no IPv4 left
  const char* rust_log = nullptr;  // null: unset, as a user starts it
  // What lurvane writes, after the time stamp, each exactly as often as listed; HOST: its
  // name, ID: its identifier.
  std::vector<std::string> lines = {};
  Daemon daemon = Daemon::None;
  const char* change_after = nullptr;  // a line to wait for before the change; null: none
  ThirdLink third = ThirdLink::None;
  bool phone_on_third = false;         // the phone on the third link instead of the first
  const char* phone_before = nullptr;  // run in the phone's namespace before lurvane starts
  const char* never = nullptr;         // an address the host must never answer with
};

void PrintTo(const NetworkChange& row, std::ostream* os) { *os << row.name; }

constexpr const char* kVerbose = "avahi=info";
constexpr const char* kLoopbackOnly =
    " ERROR avahi: HOST has no network address but loopback, so no device can reach this host; "
    "lurvane keeps waiting for the network";
constexpr const char* kReachable =
    " ERROR avahi: HOST has a network address now; devices can reach this host";
// Deleting and adding the only IPv4 address in one go, as DHCP clients and networkd do when they
// apply a lease again.
constexpr const char* kLeaseReapplied =
    "printf 'address del 10.77.0.1/24 dev kestrin-a\\naddress add 10.77.0.1/24 dev kestrin-a\\n' "
    "| ip -batch -";
// The line of an entry group that Avahi left probing and lurvane registers afresh.
std::string registered_afresh(const std::string& group) {
  return " INFO avahi: " + group +
         " was still probing 2.5 s after its commit or the network's last change; registering it "
         "afresh";
}
constexpr const char* kIpv4LostForASecond =
    "ip addr del 10.77.0.1/24 dev kestrin-a && sleep 1 && ip addr add 10.77.0.1/24 dev kestrin-a";

const NetworkChange kNetworkChanges[] = {
    {.name = "address added after start",
     .before = "ip addr del 10.77.0.1/24 dev kestrin-a",
     .change = "ip addr add 10.77.0.1/24 dev kestrin-a",
     .rust_log = kVerbose,
     .lines = {" INFO avahi: publishing 10.77.0.1 on kestrin-a"}},
    // As `ip addr add A peer B` makes it: the kernel lists the other end's address beside this
    // end's, and the other end here is the phone.
    {.name = "point-to-point address added while lurvane waits",
     .before = "ip addr del 10.77.0.1/24 dev kestrin-a",
     .change = "ip addr add 10.77.0.1 peer 10.77.0.2 dev kestrin-a",
     .rust_log = kVerbose,
     .lines = {" INFO avahi: publishing 10.77.0.1 on kestrin-a"},
     .never = "10.77.0.2"},
    {.name = "IPv6 address added while lurvane waits",
     .change = "ip addr add fd77::1/64 dev kestrin-a",
     .rust_log = kVerbose,
     .lines = {" INFO avahi: publishing fd77::1 on kestrin-a"}},
    {.name = "link down at start, brought up while lurvane waits",
     .before = "ip link set kestrin-a down",
     .change = "ip link set kestrin-a up",
     .lines = {kLoopbackOnly, kReachable},
     .change_after = kLoopbackOnly},
    {.name = "link down at start, brought up while lurvane waits, logged",
     .before = "ip link set kestrin-a down",
     .change = "ip link set kestrin-a up",
     .rust_log = kVerbose,
     .lines = {kLoopbackOnly, " INFO avahi: publishing 10.77.0.1 on kestrin-a", kReachable},
     .change_after = kLoopbackOnly},
    // The link is left without IPv4 for a moment, so the kernel lets no goodbye out; the new
    // address's cache-flush bit is what clears the old one from phones.
    {.name = "renumbered, old address removed first",
     .change = "ip addr del 10.77.0.1/24 dev kestrin-a && ip addr add 10.77.0.9/24 dev kestrin-a",
     .address = "10.77.0.9",
     .withdrawn = "10.77.0.1",
     .rust_log = kVerbose,
     .lines = {" INFO avahi: withdrawing 10.77.0.1 from kestrin-a",
               " INFO avahi: publishing 10.77.0.9 on kestrin-a"}},
    // The new address is published one read after the old one's goodbye, and the host is not
    // said to be unreachable in between.
    {.name = "renumbered on a link without IPv6",
     .before = "sysctl -qw net.ipv6.conf.kestrin-a.disable_ipv6=1",
     .change = "ip addr del 10.77.0.1/24 dev kestrin-a && ip addr add 10.77.0.9/24 dev kestrin-a",
     .address = "10.77.0.9",
     .withdrawn = "10.77.0.1"},
    // Without promotion, removing the first address of a subnet removes the others with it.
    {.name = "renumbered, new address added first",
     .before = "sysctl -qw net.ipv4.conf.kestrin-a.promote_secondaries=1",
     .change = "ip addr add 10.77.0.9/24 dev kestrin-a && ip addr del 10.77.0.1/24 dev kestrin-a",
     .address = "10.77.0.9",
     .withdrawn = "10.77.0.1",
     .goodbye = true,
     .rust_log = kVerbose,
     .lines = {" INFO avahi: publishing 10.77.0.9 on kestrin-a",
               " INFO avahi: withdrawing 10.77.0.1 from kestrin-a"}},
    {.name = "renumbered beside the system daemon",
     .before = "sysctl -qw net.ipv4.conf.kestrin-a.promote_secondaries=1",
     .change = "ip addr add 10.77.0.9/24 dev kestrin-a && ip addr del 10.77.0.1/24 dev kestrin-a",
     .address = "10.77.0.9",
     .withdrawn = "10.77.0.1",
     .goodbye = true,
     .daemon = Daemon::StartedBefore},
    {.name = "second interface appears",
     .address = LinkedNamespaces::kFirstOnThirdLinkAddress,
     .rust_log = kVerbose,
     .lines = {" INFO avahi: publishing 10.78.0.1 on kestrin-c"},
     .third = ThirdLink::WhileWaiting,
     .phone_on_third = true},
    // Setting an interface down keeps its IPv4 addresses: only the link's own notification says
    // they are out of use.
    {.name = "IPv4-only second interface set down",
     .before = "sysctl -qw net.ipv6.conf.kestrin-c.disable_ipv6=1",
     .change = "ip link set kestrin-c down",
     .rust_log = kVerbose,
     .lines = {" INFO avahi: publishing 10.78.0.1 on kestrin-c",
               " INFO avahi: withdrawing 10.78.0.1 from kestrin-c"},
     .change_after = " INFO avahi: publishing 10.78.0.1 on kestrin-c",
     .third = ThirdLink::AtStart},
    {.name = "second interface made anew under its old name and address",
     .change = "ip link del kestrin-c && ip link add kestrin-c type veth peer name kestrin-d netns "
               "THIRD && ip addr add 10.78.0.1/24 dev kestrin-c && ip link set kestrin-c up && "
               "nsenter --net=/proc/THIRD/ns/net sh -c 'ip addr add 10.78.0.2/24 dev kestrin-d && "
               "ip link set kestrin-d up && ip route add 224.0.0.0/4 dev kestrin-d'",
     .address = LinkedNamespaces::kFirstOnThirdLinkAddress,
     .rust_log = kVerbose,
     .lines = {" INFO avahi: publishing 10.78.0.1 on kestrin-c",
               " INFO avahi: withdrawing 10.78.0.1 from kestrin-c",
               " INFO avahi: publishing 10.78.0.1 on kestrin-c"},
     .change_after = " INFO avahi: publishing 10.78.0.1 on kestrin-c",
     .third = ThirdLink::AtStart,
     .phone_on_third = true},
    {.name = "lease applied again while the service probes",
     .change = kLeaseReapplied,
     .rust_log = kVerbose,
     .lines = {registered_afresh("service ID")}},
    {.name = "lease applied again while an address probes",
     .change = kLeaseReapplied,
     .rust_log = kVerbose,
     .lines =
         {" INFO avahi: address 10.77.0.1 on kestrin-a was still probing 2.5 s after its commit "
          "or the network's last change; registering it afresh"},
     .change_after = " INFO avahi: publishing 10.77.0.1 on kestrin-a"},
    // As a flapping link makes it, but within what Avahi's own netlink socket can take in.
    {.name = "only IPv4 address flapping for a second while addresses probe",
     .change = "for i in $(seq 20); do ip addr del 10.77.0.1/24 dev kestrin-a && ip addr add "
               "10.77.0.1/24 dev kestrin-a && sleep 0.05; done",
     .rust_log = kVerbose,
     .change_after = " INFO avahi: publishing 10.77.0.1 on kestrin-a"},
    {.name = "IPv4 lost for a second while the service probes",
     .change = kIpv4LostForASecond,
     .rust_log = kVerbose,
     .lines = {registered_afresh("service ID")}},
    {.name = "IPv4 lost for a second while a new IPv6 address probes",
     .change = "ip addr add fd77::1/64 dev kestrin-a nodad && sleep 0.7 && ip addr del "
               "10.77.0.1/24 dev kestrin-a && sleep 1 && ip addr add 10.77.0.1/24 dev kestrin-a",
     .rust_log = kVerbose,
     .lines = {" INFO avahi: publishing fd77::1 on kestrin-a",
               registered_afresh("address fd77::1 on kestrin-a")},
     .change_after = " INFO avahi: publishing 10.77.0.1 on kestrin-a"},
    // The phone holds fd77::5 already, so the host's duplicate detection of it fails; fd77::6 is
    // on its way out. Neither hides the link-local address that works.
    {.name = "IPv6 address that failed duplicate detection, and a deprecated one",
     .change = "ip addr add fd77::5/64 dev kestrin-a && ip addr add fd77::6/64 dev kestrin-a "
               "preferred_lft 0",
     .rust_log = kVerbose,
     .lines = {" INFO avahi: publishing fd77::6 on kestrin-a"},
     .change_after = " INFO avahi: publishing 10.77.0.1 on kestrin-a",
     .phone_before = "ip addr add fd77::5/64 dev kestrin-b nodad",
     .never = "fd77::5"},
    // The loopback and the first link take the namespace's two IPv4 memberships, so the kernel
    // refuses the group on the second interface when it comes up; Avahi tries again when the
    // interface gets another address, and is refused again.
    {.name = "second interface beyond the kernel's multicast membership limit",
     .before = "ip link set kestrin-c down && sysctl -qw net.ipv4.igmp_max_memberships=2",
     .change = "ip link set kestrin-c up && ip addr add 10.78.0.7/24 dev kestrin-c",
     .lines = {" ERROR avahi: HOST cannot join the mDNS multicast group on kestrin-c over IPv4 (No "
               "buffer space available), so devices on kestrin-c cannot find this host over IPv4; "
               "the kernel's limit of IPv4 multicast groups per socket, "
               "net.ipv4.igmp_max_memberships, is reached: raise it with sysctl and start lurvane "
               "again"},
     .third = ThirdLink::AtStart},
};

// `line` with HOST and ID replaced by the host's name and identifier.
std::string with_host(std::string line, const Host& host) {
  if (const auto at = line.find("HOST"); at != std::string::npos)
    line.replace(at, 4, host.host_name());
  if (const auto at = line.find("ID"); at != std::string::npos)
    line.replace(at, 2, host.identifier);
  return line;
}

std::size_t occurrences(const std::string& text, const std::string& line) {
  std::size_t count = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
  return count;
}

class LurvaneOnALink : public ::testing::TestWithParam<NetworkChange> {};

TEST_P(LurvaneOnALink, FollowsTheNetworkWhileItWaits) {
  const NetworkChange& row = GetParam();
  LINKED_NAMESPACES_OR_SKIP(link);
  TempDirectory dir;
  std::string error;
  if (row.third == ThirdLink::AtStart) {
    ASSERT_TRUE(link->link_third(error)) << error;
  }
  ASSERT_TRUE(run_in_netns_of(link->first(), row.before, error)) << error;
  if (row.phone_before) {
    ASSERT_TRUE(run_in_netns_of(link->second(), row.phone_before, error)) << error;
  }
  // The listener on the first link hears goodbyes and resolves before and after the change.
  Browser listener(link->second());
  std::unique_ptr<ChildProcess> daemon;
  const std::string daemon_host = std::string(kDaemonHostName) + ".local.";
  if (row.daemon == Daemon::StartedBefore) {
    daemon = start_daemon(link->first(), dir);
    EXPECT_EQ(listener.resolve(daemon_host),
              std::vector<std::string>{LinkedNamespaces::kFirstAddress})
        << "the daemon did not come up: " << daemon->err();
  }
  // Duplicate detection of the link-local address ends in a notification that would make lurvane
  // read the addresses again whatever the row's change, and so hide a change it missed.
  (void)addresses_of(link->first(), "kestrin-a");
  const std::string out = dir.file("host.plist");
  Host host(link->first(), {"--port", "0", "--out", out}, row.rust_log);
  ASSERT_TRUE(host.read_advertisement()) << host.process().err();
  if (row.withdrawn) {
    ASSERT_TRUE(listener.next_record(host.host_name(), row.withdrawn, false, 15s).has_value())
        << "not announced before the change: " << listener.err();
  }

  if (row.change_after) {
    const std::string wanted = with_host(row.change_after, host);
    std::string l = host.line();
    while (l != "<no line>" && !l.ends_with(wanted)) l = host.line();
    ASSERT_NE(l, "<no line>") << "no line " << wanted << ": " << host.process().out();
  }
  if (row.change) {
    std::string change = row.change;
    for (auto at = change.find("THIRD"); at != std::string::npos; at = change.find("THIRD"))
      change.replace(at, 5, std::to_string(link->third()));
    ASSERT_TRUE(run_in_netns_of(link->first(), change, error)) << error;
  }
  if (row.third == ThirdLink::WhileWaiting) {
    ASSERT_TRUE(link->link_third(error)) << error;
  }
  const pid_t phone_netns = row.phone_on_third ? link->third() : link->second();
  const std::string device = row.phone_on_third ? "kestrin-c" : "kestrin-a";
  std::optional<Browser> third_link_listener;
  if (row.phone_on_third) third_link_listener.emplace(link->third());
  Browser& heard = row.phone_on_third ? *third_link_listener : listener;
  if (row.withdrawn && row.goodbye) {
    EXPECT_TRUE(heard.next_record(host.host_name(), row.withdrawn, true, 15s).has_value())
        << "no goodbye for " << row.withdrawn;
  }
  const auto expected = addresses_of(link->first(), device);
  for (const auto& address : expected) {
    const auto announced = heard.next_record(host.host_name(), address, false, 15s);
    ASSERT_TRUE(announced.has_value())
        << address << " never announced; lurvane wrote: " << host.written();
    if (address == row.address) {
      EXPECT_EQ((*announced)["flush"], true) << "phones keep a stale address without it";
    }
  }
  // Phones that start looking now, with nothing cached, find only addresses the host has now.
  // For half a second after Avahi multicasts a record it leaves that record out of the
  // additional records of its answers, and python3-zeroconf takes a service as resolved once
  // its cache has the SRV record and any address: a phone that starts just after an address
  // was announced can miss that address in its first resolve. One that starts once the
  // announcements have settled gets every address, so phones keep starting afresh until one
  // does, and each of them must see no stale address.
  std::optional<Browser> phone;
  std::optional<nlohmann::json> added;
  const auto settled_by = std::chrono::steady_clock::now() + 20s;
  do {
    phone.reset();
    phone.emplace(phone_netns);
    added = phone->next("added", 15s);
    ASSERT_TRUE(added.has_value())
        << "phone saw nothing: " << phone->err() << "; lurvane wrote: " << host.process().out();
    EXPECT_EQ((*added)["server"], host.host_name());
    for (const auto& address : sorted_addresses(*added))
      EXPECT_NE(std::ranges::find(expected, address), expected.end()) << address << " is stale";
  } while (sorted_addresses(*added) != expected && std::chrono::steady_clock::now() < settled_by);
  EXPECT_EQ(sorted_addresses(*added), expected)
      << "no fresh resolve got every address the host has now";
  EXPECT_EQ(phone->resolve(host.host_name()), std::vector<std::string>{row.address})
      << "the host answers with exactly the address it has now";

  // Only groups that Avahi left probing are registered afresh: the service, once announced, is
  // never withdrawn on the way, whatever the addresses do.
  if (std::ranges::none_of(row.lines,
                           [](const std::string& l) { return l.contains("service ID"); })) {
    EXPECT_FALSE(listener.next("removed", 500ms).has_value()) << host.written();
  }

  const auto paired = pair_over_link(phone_netns, row.address, host);
  ASSERT_TRUE(paired.has_value()) << debug_text(paired.error());
  EXPECT_EQ(paired->identifier, host.identifier);
  EXPECT_EQ(host.process().wait(20s), (ExitStatus{true, 0})) << host.process().err();
  if (row.never) {
    EXPECT_FALSE(heard.next_record(host.host_name(), row.never, false, 1s).has_value())
        << row.never << " was answered";
  }

  std::vector<std::string> wanted_errors;
  for (const auto& listed : row.lines) {
    const std::string line = with_host(listed, host);
    EXPECT_EQ(occurrences(host.process().out(), line + "\n"),
              static_cast<std::size_t>(std::ranges::count(row.lines, listed)))
        << line << " in " << host.process().out();
    if (has_error_line(line)) wanted_errors.push_back(line);
  }
  std::vector<std::string> errors;
  std::istringstream lines(host.process().out());
  for (std::string line; std::getline(lines, line);) {
    if (has_error_line(line)) errors.push_back(line.substr(line.find(" ERROR ")));
  }
  EXPECT_EQ(errors, wanted_errors);

  if (daemon) {
    EXPECT_EQ(listener.resolve(daemon_host), std::vector<std::string>{row.address})
        << "the daemon lost its host name";
    daemon->kill_now();
    daemon->wait(10s);
    EXPECT_EQ(daemon->err().find("conflict"), std::string::npos) << daemon->err();
  }
}

// One test per row, so that rows run side by side and each can be run alone.
INSTANTIATE_TEST_SUITE_P(Changes, LurvaneOnALink, ::testing::ValuesIn(kNetworkChanges),
                         [](const ::testing::TestParamInfo<NetworkChange>& info) {
                           std::string name;
                           for (const char c : std::string_view(info.param.name))
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// The phone falls silent in the middle of pair-setup. One that has left the network answers
// nothing, not even with a reset, and lurvane ends as for any failed step within a minute,
// whether its last message was acknowledged or is still being sent again; one that is still
// there, its user slow to type the code, is waited for however long that takes, and pairs.
enum class PhoneGoes : std::uint8_t {
  AfterM2,          // M2 acknowledged: nothing of lurvane's is left in flight
  BeforeItsAnswer,  // M1 sent, lurvane's answers never acknowledged
  SilentBeforeM3,   // still there, and goes on once it has been silent long enough
};

// What the kernel reports once the phone has answered nothing for long enough: the time-out
// itself, or, while lurvane's data is sent again, the failed neighbour lookup of the phone's
// address when that came first (a probe's failure is not reported: the kernel finds its sequence
// number outside the window).
constexpr std::string_view kTimedOut =
    "pairing failed: Socket(Os { code: 110, kind: TimedOut, message: \"Connection timed out\" "
    "})\n";
constexpr std::string_view kHostUnreachable =
    "pairing failed: Socket(Os { code: 113, kind: HostUnreachable, message: \"No route to host\" "
    "})\n";

struct SilentPhone {
  const char* name;
  PhoneGoes goes;
  std::vector<std::string_view> failures = {};  // lurvane's line, any of these; none: it pairs
};

void PrintTo(const SilentPhone& row, std::ostream* os) { *os << row.name; }

const SilentPhone kSilentPhones[] = {
    {"phone leaves the network after M2", PhoneGoes::AfterM2, {kTimedOut}},
    {"phone leaves the network before lurvane answers",
     PhoneGoes::BeforeItsAnswer,
     {kTimedOut, kHostUnreachable}},
    {"phone silent before M3 for longer than a vanished one takes to notice",
     PhoneGoes::SilentBeforeM3},
};

constexpr const char* kPhoneLeaves = "ip addr del 10.77.0.2/24 dev kestrin-b";
// How long the phone that is still there says nothing: two probe intervals past the point where
// one that answers nothing is given up.
constexpr std::chrono::seconds kSlowTyping =
    std::chrono::duration_cast<std::chrono::seconds>(program::kUnacknowledgedLimit) +
    2 * program::kKeepaliveInterval;
static_assert(kSlowTyping >
              program::kKeepaliveIdle + program::kKeepaliveProbes * program::kKeepaliveInterval);
constexpr std::chrono::seconds kVanishedPhoneNoticedWithin{60};
// Longer than that, so that a lurvane that keeps waiting fails the row instead of hanging it.
constexpr std::chrono::seconds kVanishedPhoneWait{75};

// The bytes that lurvane, listening on `port` in the namespace of `netns_holder`, has sent on its
// connection and not yet seen acknowledged; none when ss shows no such connection.
std::optional<long> unacknowledged_by_phone(pid_t netns_holder, std::uint16_t port) {
  std::string out;
  if (!run_in_netns_of(netns_holder,
                       "ss -Htn state established '( sport = :" + std::to_string(port) + " )'",
                       out)) {
    return std::nullopt;
  }
  std::istringstream fields(out);
  long received = 0;
  long sent = 0;
  if (!(fields >> received >> sent)) return std::nullopt;
  return sent;
}

// Waits up to 5 s for `done`, looking every 20 ms.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class LurvaneWithASilentPhone : public ::testing::TestWithParam<SilentPhone> {};

TEST_P(LurvaneWithASilentPhone, EndsTheRunOnlyWhenThePhoneHasLeft) {
  const SilentPhone& row = GetParam();
  LINKED_NAMESPACES_OR_SKIP(link);
  TempDirectory dir;
  const std::string out = dir.file("host.plist");
  Host host(link->first(), {"--port", "0", "--out", out});
  ASSERT_TRUE(host.read_advertisement()) << host.process().err();
  const pid_t lurvane = host.process().pid();
  const auto lurvane_unacknowledged = [&] {
    return unacknowledged_by_phone(link->first(), host.port);
  };

  // Held still from before the connection, lurvane answers only once the phone has gone.
  if (row.goes == PhoneGoes::BeforeItsAnswer) {
    ASSERT_EQ(::kill(lurvane, SIGSTOP), 0);
  }
  // The phone has the host's address already.
  const int fd = connect_in_netns_of(link->second(), host.port, LinkedNamespaces::kFirstAddress);
  ASSERT_GE(fd, 0) << "connect: " << -fd;
  asio::io_context io;
  ScriptedDevice<Socket> device(Socket(tcp::socket(io, tcp::v4(), fd), "host"));

  std::chrono::steady_clock::time_point gone_at;
  std::string leave_error;
  const auto leave = [&] {
    gone_at = std::chrono::steady_clock::now();
    if (!run_in_netns_of(link->second(), kPhoneLeaves, leave_error)) return false;
    leave_error.clear();
    return true;
  };
  const std::function<std::string()> code = [&] {
    std::string shown;
    for (std::string l = host.line(); l != "<no line>"; l = host.line()) {
      if (l.starts_with("  Enter this code on your device: ")) {
        shown = l.substr(34);
        break;
      }
    }
    if (row.goes == PhoneGoes::SilentBeforeM3) std::this_thread::sleep_for(kSlowTyping);
    if (row.goes == PhoneGoes::AfterM2) {
      EXPECT_TRUE(eventually([&] { return lurvane_unacknowledged() == 0; }))
          << "M2 still unacknowledged";
      EXPECT_TRUE(leave()) << leave_error;
    }
    return shown;
  };

  Result<HostIdentity> paired = unexpected_response("not run");
  Result<void> phone = unexpected_response("not run");
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        switch (row.goes) {
          case PhoneGoes::SilentBeforeM3:
            paired = co_await device.pair(code);
            break;
          case PhoneGoes::AfterM2: {
            const Result<DeviceSrp> srp = co_await device.start(code);
            phone = srp ? Result<void>() : std::unexpected(srp.error());
            break;
          }
          // The handshake and M1 at once, taken in by lurvane's kernel while lurvane is stopped.
          case PhoneGoes::BeforeItsAnswer: {
            const plist_helpers::Value request = handshake_request(false);
            const std::vector<TLV8Entry> m1 = device_m1();
            if (phone = co_await device.send(request); phone)
              phone = co_await device.send_tlv(m1, true);
            break;
          }
        }
      },
      asio::detached);
  io.run();

  if (row.goes == PhoneGoes::SilentBeforeM3) {
    ASSERT_TRUE(paired.has_value()) << debug_text(paired.error()) << "; " << host.written();
    EXPECT_EQ(host.process().wait(20s), (ExitStatus{true, 0})) << host.process().err();
    EXPECT_TRUE(std::filesystem::exists(out));
    return;
  }
  ASSERT_TRUE(phone.has_value()) << debug_text(phone.error());
  if (row.goes == PhoneGoes::BeforeItsAnswer) {
    EXPECT_TRUE(eventually([&] {
      int queued = -1;
      return ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0;
    })) << "lurvane's kernel did not acknowledge the phone's messages";
    ASSERT_TRUE(leave()) << leave_error;
    ASSERT_EQ(::kill(lurvane, SIGCONT), 0);
    EXPECT_TRUE(eventually([&] { return lurvane_unacknowledged().value_or(0) > 0; }))
        << "lurvane's answer did not wait for an acknowledgement";
  }
  // The phone's socket stays open, so it sends nothing either, until lurvane has ended.
  EXPECT_EQ(host.process().wait(kVanishedPhoneWait), (ExitStatus{true, 1}))
      << "lurvane still waited for the vanished phone";
  EXPECT_LE(std::chrono::steady_clock::now() - gone_at, kVanishedPhoneNoticedWithin);
  EXPECT_NE(std::ranges::find(row.failures, host.process().err()), row.failures.end())
      << host.process().err();
  EXPECT_NE(host.process().out().find("Device connected from " +
                                      std::string(LinkedNamespaces::kSecondAddress) + ":"),
            std::string::npos);
  EXPECT_EQ(host.process().out().find("Paired"), std::string::npos) << host.process().out();
  EXPECT_FALSE(std::filesystem::exists(out));
}

INSTANTIATE_TEST_SUITE_P(Silences, LurvaneWithASilentPhone, ::testing::ValuesIn(kSilentPhones),
                         [](const ::testing::TestParamInfo<SilentPhone>& info) {
                           std::string name;
                           for (const char c : std::string_view(info.param.name))
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// Two computers started with the same --name claim the same host and service names: the one
// that comes second says so instead of waiting unseen.
TEST(LurvaneOnALink, TheSecondHostWithTheSameNameSaysWhatCollided) {
  LINKED_NAMESPACES_OR_SKIP(link);
  Browser browser(link->second());
  Host first(link->first(), {"--port", "0", "--name", "twin"});
  ASSERT_TRUE(first.read_advertisement()) << first.process().err();
  ASSERT_TRUE(browser.next("added", 15s).has_value()) << "browser saw nothing: " << browser.err();

  Host second(link->second(), {"--port", "0", "--name", "twin"}, kVerbose);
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
  // What collided stays withdrawn: the watchdog, due 2.5 s after the commit, leaves it alone.
  second.read_for(5s);
  EXPECT_FALSE(second.process().out().contains("registering it afresh")) << second.process().out();

  first.process().kill_now();
  first.process().wait(10s);
  EXPECT_FALSE(has_error_line(first.process().out())) << first.process().out();
}

}  // namespace
}  // namespace kestrin::test
