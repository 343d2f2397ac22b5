// How lurvane reads the kernel's links and addresses, which of them it publishes, and what
// changes between two such sets.
#include "tools/src/mdns_addresses.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/netns.hpp"
#include "tests/support/process.hpp"

namespace kestrin::mdns {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr unsigned kUp = IFF_UP | IFF_MULTICAST;
constexpr unsigned kEth0 = 2;
constexpr unsigned kWlan0 = 3;

// The dump that the datagrams below answer: its number and the port that asked for it.
constexpr std::uint32_t kSequence = 7;
constexpr std::uint32_t kPort = 4242;

// Netlink messages and attributes, written as the kernel writes them.

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

template <typename T>
Bytes bytes_of(const T& value) {
  Bytes out(sizeof value);
  std::memcpy(out.data(), &value, sizeof value);
  return out;
}

// One record after another, each padded to 4 bytes but the last, which ends where it ends.
Bytes joined(const std::vector<Bytes>& records) {
  Bytes out;
  for (const auto& record : records) {
    out.resize((out.size() + 3) & ~std::size_t{3});
    out = out + record;
  }
  return out;
}

Bytes chars(std::string_view text) { return {text.begin(), text.end()}; }

int family_of(const char* text) {
  return std::string_view(text).contains(':') ? AF_INET6 : AF_INET;
}

Bytes address_bytes(const char* text) {
  Bytes out(16);
  const int family = family_of(text);
  EXPECT_EQ(::inet_pton(family, text, out.data()), 1) << text;
  out.resize(family == AF_INET ? 4 : 16);
  return out;
}

// An attribute; its length counts the header and payload, not the padding after it.
Bytes attribute(unsigned type, const Bytes& payload) {
  const rtattr header{static_cast<std::uint16_t>(sizeof(rtattr) + payload.size()),
                      static_cast<std::uint16_t>(type)};
  return bytes_of(header) + payload;
}

// The interface name as the kernel gives it, with its terminator.
Bytes name(std::string_view text) { return attribute(IFLA_IFNAME, chars(text) + Bytes{0}); }

struct From {
  std::uint32_t sequence = kSequence;
  std::uint32_t port = kPort;
  std::uint16_t flags = NLM_F_MULTI;
};

// A message; its length counts the header and body, not the padding after it.
Bytes message(unsigned type, const Bytes& body, From from = {}) {
  const nlmsghdr header{static_cast<std::uint32_t>(sizeof(nlmsghdr) + body.size()),
                        static_cast<std::uint16_t>(type), from.flags, from.sequence, from.port};
  return bytes_of(header) + body;
}

Bytes link(unsigned index, unsigned flags, const std::vector<Bytes>& attributes, From from = {}) {
  ifinfomsg info{};
  info.ifi_index = static_cast<int>(index);
  info.ifi_flags = flags;
  return message(RTM_NEWLINK, bytes_of(info) + joined(attributes), from);
}

Bytes address(int family, unsigned index, unsigned scope, const std::vector<Bytes>& attributes,
              From from = {}) {
  ifaddrmsg info{};
  info.ifa_family = static_cast<std::uint8_t>(family);
  info.ifa_index = index;
  info.ifa_scope = static_cast<std::uint8_t>(scope);
  return message(RTM_NEWADDR, bytes_of(info) + joined(attributes), from);
}

Bytes done(From from = {}) { return message(NLMSG_DONE, bytes_of(0), from); }

// A datagram of messages; the last ends the datagram as it ends, without padding.
Bytes datagram(const std::vector<Bytes>& messages) { return joined(messages); }

// One address in the form the kernel's dump gives it.
struct Entry {
  const char* address;
  unsigned scope = RT_SCOPE_UNIVERSE;
  std::uint32_t flags = 0;
  const char* peer = nullptr;  // the other end, where the address was added with one
};

// The message the kernel lists `entry` with: IFA_ADDRESS is the peer where there is one, and
// IFA_LOCAL this end's own address, always there for IPv4 and there for IPv6 only with a peer.
Bytes address(unsigned index, const Entry& entry, From from = {}) {
  const int family = family_of(entry.address);
  std::vector<Bytes> attributes{
      attribute(IFA_ADDRESS, address_bytes(entry.peer ? entry.peer : entry.address))};
  if (family == AF_INET || entry.peer) {
    attributes.push_back(attribute(IFA_LOCAL, address_bytes(entry.address)));
  }
  attributes.push_back(attribute(IFA_FLAGS, bytes_of(entry.flags)));
  Bytes out = address(family, index, entry.scope, attributes, from);
  out[sizeof(nlmsghdr) + offsetof(ifaddrmsg, ifa_flags)] = static_cast<std::uint8_t>(entry.flags);
  return out;
}

KernelAddress kernel_address(unsigned index, const Entry& entry) {
  KernelAddress address;
  address.index = index;
  address.family = family_of(entry.address);
  ::inet_pton(address.family, entry.address, address.bytes.data());
  address.scope = entry.scope;
  address.flags = entry.flags;
  return address;
}

std::vector<std::string> texts(const std::vector<InterfaceAddress>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses)
    out.push_back(a.interface + "#" + std::to_string(a.index) + " " + address_text(a));
  return out;
}

// What a run of datagrams said: each link as "#index name", each address as "#index address"
// with its scope and flags where they are not zero.
struct Heard {
  std::vector<std::string> links = {};
  std::vector<std::string> addresses = {};
  bool last = false;
  bool changed_meanwhile = false;
  int error = 0;  // the errno of a datagram refused, which fails the dump: nothing else is kept
  friend bool operator==(const Heard&, const Heard&) = default;
};

void PrintTo(const Heard& heard, std::ostream* os) {
  *os << "links " << ::testing::PrintToString(heard.links) << ", addresses "
      << ::testing::PrintToString(heard.addresses) << (heard.last ? ", last" : "")
      << (heard.changed_meanwhile ? ", changed meanwhile" : "") << ", error " << heard.error;
}

Heard hear(const std::vector<Bytes>& datagrams) {
  Heard heard;
  for (const auto& datagram : datagrams) {
    // In a heap block of exactly its size, so that the address sanitizer sees a read past it.
    const auto exact = std::make_unique_for_overwrite<std::uint8_t[]>(datagram.size());
    std::ranges::copy(datagram, exact.get());
    const auto part = read_dump_datagram({exact.get(), datagram.size()}, kPort, kSequence);
    if (!part) return {.error = part.error()};
    for (const auto& l : part->found.links)
      heard.links.push_back("#" + std::to_string(l.index) + " " + l.name);
    for (const auto& a : part->found.addresses) {
      std::string text =
          "#" + std::to_string(a.index) + " " + address_text({"", a.index, a.family, a.bytes});
      if (a.scope != 0) text += " scope " + std::to_string(a.scope);
      if (a.flags != 0) text += " flags " + std::to_string(a.flags);
      heard.addresses.push_back(text);
    }
    heard.last = part->last;
    heard.changed_meanwhile = heard.changed_meanwhile || part->changed_meanwhile;
  }
  return heard;
}

// `bytes` with the 16-bit length at `at` made `length`.
Bytes with_length_at(Bytes bytes, std::size_t at, std::uint16_t length) {
  std::memcpy(bytes.data() + at, &length, sizeof length);
  return bytes;
}

TEST(DumpDatagram, ReadsOnlyWhatItReceivedAndOnlyWhatIsWhole) {
  const Bytes eth0 = link(kEth0, kUp, {name("eth0")});
  const Bytes v4 = address(kEth0, {"10.0.0.1"});
  // A link whose name ends its message unpadded, the name's length setting the message's.
  const auto named = [](const char* text) { return link(kEth0, kUp, {name(text)}); };
  ASSERT_EQ(named("eth0").size() % 4, 1u);
  ASSERT_EQ(named("eth10").size() % 4, 2u);
  ASSERT_EQ(named("eth100").size() % 4, 3u);
  std::vector<Bytes> many;
  std::vector<std::string> many_heard;
  for (unsigned index = 10; index < 50; ++index) {
    many.push_back(link(index, kUp, {name("veth" + std::to_string(index))}));
    many_heard.push_back("#" + std::to_string(index) + " veth" + std::to_string(index));
  }
  const auto then = [](std::vector<std::string> list, const std::string& more) {
    list.push_back(more);
    return list;
  };
  // Another process's change, told to every listener.
  const From notification{.sequence = 31, .port = 9876, .flags = 0};
  constexpr std::size_t kFirstAttribute = sizeof(nlmsghdr) + sizeof(ifinfomsg);
  struct Row {
    const char* name;
    std::vector<Bytes> datagrams;  // received one after another
    Heard heard;
  };
  const Row rows[] = {
      {"a link and an address, then the end",
       {datagram({eth0, v4, done()})},
       {.links = {"#2 eth0"}, .addresses = {"#2 10.0.0.1"}, .last = true}},
      {"the end in a datagram of its own",
       {datagram({eth0}), datagram({done()})},
       {.links = {"#2 eth0"}, .last = true}},
      {"an empty datagram", {{}}, {}},
      {"last message of 4k+1 bytes at the datagram's end",
       {datagram({v4, named("eth0")})},
       {.links = {"#2 eth0"}, .addresses = {"#2 10.0.0.1"}}},
      {"last message of 4k+2 bytes at the datagram's end",
       {datagram({v4, named("eth10")})},
       {.links = {"#2 eth10"}, .addresses = {"#2 10.0.0.1"}}},
      {"last message of 4k+3 bytes at the datagram's end",
       {datagram({v4, named("eth100")})},
       {.links = {"#2 eth100"}, .addresses = {"#2 10.0.0.1"}}},
      {"a short datagram after a long one",
       {datagram(many), datagram({named("eth0")})},
       {.links = then(many_heard, "#2 eth0")}},
      {"an interface name without a terminator",
       {datagram({link(kEth0, kUp, {attribute(IFLA_IFNAME, chars("eth0"))})})},
       {.links = {"#2 eth0"}}},
      {"an interface name with bytes after its terminator",
       {datagram({link(kEth0, kUp, {attribute(IFLA_IFNAME, chars({"eth0\0ab", 7}))}), done()})},
       {.links = {"#2 eth0"}, .last = true}},
      {"an address's 32-bit flags",
       {datagram({address(
           kEth0, {"fd77::5", RT_SCOPE_UNIVERSE, IFA_F_TENTATIVE | IFA_F_MANAGETEMPADDR})})},
       {.addresses = {"#2 fd77::5 flags 320"}}},
      {"this end's address listed before its peer's",
       {datagram({address(AF_INET, kEth0, RT_SCOPE_UNIVERSE,
                          {attribute(IFA_LOCAL, address_bytes("10.5.5.1")),
                           attribute(IFA_ADDRESS, address_bytes("10.5.5.2"))})})},
       {.addresses = {"#2 10.5.5.1"}}},
      {"an address of another family", {datagram({address(AF_PACKET, kEth0, 0, {})})}, {}},

      // What the dump lists may be out of date: the addresses are read again.
      {"a notification between the dump's datagrams",
       {datagram({eth0}), datagram({address(kEth0, {"10.9.9.9"}, notification)}),
        datagram({v4, done()})},
       {.links = {"#2 eth0"},
        .addresses = {"#2 10.0.0.1"},
        .last = true,
        .changed_meanwhile = true}},
      {"a late reply to an earlier dump",
       {datagram({link(5, kUp, {name("old0")}, {.sequence = kSequence - 1}), eth0, done()})},
       {.links = {"#2 eth0"}, .last = true, .changed_meanwhile = true}},
      {"a reply to another port",
       {datagram({link(5, kUp, {name("other0")}, {.port = kPort + 1}), eth0, done()})},
       {.links = {"#2 eth0"}, .last = true, .changed_meanwhile = true}},
      {"a dump the kernel marks interrupted",
       {datagram({eth0, done({.flags = NLM_F_MULTI | NLM_F_DUMP_INTR})})},
       {.links = {"#2 eth0"}, .last = true, .changed_meanwhile = true}},

      {"the kernel refuses the dump",
       {datagram({message(NLMSG_ERROR, bytes_of(nlmsgerr{-EPERM, {}}))})},
       {.error = EPERM}},
      {"an error without its code", {datagram({message(NLMSG_ERROR, {})})}, {.error = EPROTO}},
      // Refused whole: nothing read before the fault in the datagram, or the dump, is kept.
      {"a message longer than what is left",
       {datagram({eth0}), datagram({eth0, Bytes(v4.begin(), v4.end() - 8)})},
       {.error = EPROTO}},
      {"a message shorter than its header",
       {datagram({eth0, with_length_at(done(), 0, 8)})},
       {.error = EPROTO}},
      {"bytes too few for a header after the last message",
       {datagram({eth0, Bytes(4)})},
       {.error = EPROTO}},
      {"an attribute longer than its message",
       {datagram({with_length_at(eth0, kFirstAttribute, 40), eth0, done()})},
       {.error = EPROTO}},
      {"an attribute shorter than its header",
       {datagram({with_length_at(eth0, kFirstAttribute, 2), done()})},
       {.error = EPROTO}},
      {"a link message too short for its header",
       {datagram({message(RTM_NEWLINK, Bytes(8)), done()})},
       {.error = EPROTO}},
      {"an address message too short for its header",
       {datagram({message(RTM_NEWADDR, Bytes(4)), done()})},
       {.error = EPROTO}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(hear(row.datagrams), row.heard);
  }
}

// A watch and a second netlink socket, both made in the namespace of `holder` (a socket stays in
// the namespace it was made in, so they are made on a thread that entered it).
struct WatchInANamespace {
  std::optional<KernelAddressWatch> watch;
  int other = -1;  // another process's socket, as far as the kernel can tell
  std::string error;
  WatchInANamespace() = default;
  WatchInANamespace(const WatchInANamespace&) = delete;
  WatchInANamespace& operator=(const WatchInANamespace&) = delete;
  ~WatchInANamespace() {
    if (other >= 0) ::close(other);
  }
};

void open_in_netns_of(pid_t holder, WatchInANamespace& into) {
  std::thread([&] {
    const int ns =
        ::open(("/proc/" + std::to_string(holder) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
      into.error = std::string("cannot enter the namespace: ") + std::strerror(errno);
      if (ns >= 0) ::close(ns);
      return;
    }
    ::close(ns);
    auto opened = KernelAddressWatch::open();
    if (!opened) {
      into.error = std::string("cannot open the watch: ") + std::strerror(opened.error());
      return;
    }
    into.watch.emplace(std::move(*opened));
    into.other = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (into.other < 0) into.error = std::string("cannot open a socket: ") + std::strerror(errno);
  }).join();
}

// The watch over a real kernel: a notification that the dump reads in the watch's place says the
// addresses are to be read again, and only the kernel is believed.
TEST(KernelAddressWatch, ReadsAgainAfterANotificationAndBelievesOnlyTheKernel) {
  if (const auto reason = test::netns_unavailable_reason()) GTEST_SKIP() << *reason;
  struct Row {
    const char* name;
    const char* change;  // run in the namespace after the watch is opened; null: none
    // Sent to the watch from another socket, as any process with the right to may; the first
    // request of a fresh watch is numbered 1. Empty: nothing.
    std::function<Bytes(std::uint32_t watch_port)> forged;
    bool changed_meanwhile;
    std::vector<std::string> links;  // all of them, in the order listed
    std::vector<std::string> addresses;
  };
  const Row rows[] = {
      {"nothing changed", nullptr, nullptr, false, {"#1 lo"}, {"#1 127.0.0.1", "#1 ::1"}},
      {"an address added and not yet drained",
       "ip addr add 10.9.9.9/32 dev lo",
       nullptr,
       true,
       {"#1 lo"},
       {"#1 127.0.0.1", "#1 10.9.9.9", "#1 ::1"}},
      {"a notification from another process",
       nullptr,
       [](std::uint32_t) {
         return datagram({address(1, {"10.6.6.6"}, {.sequence = 0, .port = 0})});
       },
       false,
       {"#1 lo"},
       {"#1 127.0.0.1", "#1 ::1"}},
      {"a whole dump from another process",
       nullptr,
       [](std::uint32_t port) {
         const From reply{.sequence = 1, .port = port};
         return datagram({link(9, kUp, {name("forged0")}, reply), done(reply)});
       },
       false,
       {"#1 lo"},
       {"#1 127.0.0.1", "#1 ::1"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto holder = test::ChildProcess::spawn(
        test::in_private_netns({"sh", "-c", "echo ready && exec sleep 600"}));
    ASSERT_EQ(holder.read_line(20s), "ready") << holder.err();
    WatchInANamespace in;
    open_in_netns_of(holder.pid(), in);
    ASSERT_TRUE(in.error.empty()) << in.error;
    if (row.change) {
      std::string output;
      ASSERT_TRUE(test::run_in_netns_of(holder.pid(), row.change, output)) << output;
      pollfd ready{in.watch->fd(), POLLIN, 0};
      ASSERT_EQ(::poll(&ready, 1, 5000), 1) << "no notification";
    }
    if (row.forged) {
      sockaddr_nl watch{};
      socklen_t size = sizeof watch;
      ASSERT_EQ(::getsockname(in.watch->fd(), reinterpret_cast<sockaddr*>(&watch), &size), 0);
      const Bytes forged = row.forged(watch.nl_pid);
      ASSERT_EQ(::sendto(in.other, forged.data(), forged.size(), 0,
                         reinterpret_cast<const sockaddr*>(&watch), sizeof watch),
                static_cast<ssize_t>(forged.size()))
          << std::strerror(errno);
    }
    bool changed_meanwhile = false;
    const auto kernel = in.watch->dump(changed_meanwhile);
    ASSERT_TRUE(kernel.has_value()) << std::strerror(kernel.error());
    EXPECT_EQ(changed_meanwhile, row.changed_meanwhile);
    std::vector<std::string> links;
    for (const auto& l : kernel->links)
      links.push_back("#" + std::to_string(l.index) + " " + l.name);
    EXPECT_EQ(links, row.links);
    std::vector<std::string> addresses;
    for (const auto& a : kernel->addresses)
      addresses.push_back("#" + std::to_string(a.index) + " " +
                          address_text({"", a.index, a.family, a.bytes}));
    EXPECT_EQ(addresses, row.addresses);
  }
}

// What a dump may have missed is read again; a dump that failed for another reason is not
// retried at once, so a broken socket cannot keep the responder's thread busy.
TEST(KernelAddressWatch, ReadsAgainWhatADumpMayHaveMissed) {
  struct Row {
    const char* name;
    bool changed_meanwhile;
    int dump_error;  // 0: the dump succeeded
    bool again;
  };
  const Row rows[] = {
      {"a quiet dump", false, 0, false},
      {"a notification during the dump", true, 0, true},
      {"notifications overflowed the socket", false, ENOBUFS, true},
      {"a notification, then a malformed datagram", true, EPROTO, true},
      {"a malformed datagram", false, EPROTO, false},
      {"the kernel too slow to answer", false, ETIMEDOUT, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(read_again_soon(row.changed_meanwhile, row.dump_error), row.again);
  }
}

TEST(PublishedAddresses, TakesWhatThePhoneOnThatLinkCanUse) {
  struct Row {
    const char* name;
    Entry address;              // on eth0
    std::vector<Entry> beside;  // what else eth0 holds
    bool published;
    unsigned link_flags = kUp;
    std::vector<Entry> elsewhere = {};  // what wlan0 holds
  };
  constexpr unsigned kLink = RT_SCOPE_LINK;
  const Row rows[] = {
      {"routable IPv4", {"192.168.5.20"}, {}, true},
      {"interface down, its IPv4 address kept", {"192.168.5.20"}, {}, false, IFF_MULTICAST},
      {"interface that cannot send multicast", {"10.2.2.2"}, {}, false, IFF_UP},
      {"point-to-point interface", {"10.3.3.3"}, {}, false, kUp | IFF_POINTOPOINT},
      {"loopback", {"127.0.0.1", RT_SCOPE_HOST}, {}, true, IFF_UP | IFF_LOOPBACK},
      {"IPv4 link-local alone", {"169.254.7.7", kLink}, {}, true},
      {"IPv4 link-local beside a routable IPv4", {"169.254.7.7", kLink}, {{"10.1.1.1"}}, false},
      // Scoped by its bytes, as the kernel scopes it to the link only when told so.
      {"IPv4 link-local of global scope beside a routable IPv4",
       {"169.254.7.7"},
       {{"10.1.1.1"}},
       false},
      {"IPv4 link-local of global scope alone", {"169.254.7.7"}, {}, true},
      {"IPv4 link-local beside a routable IPv4 on another interface",
       {"169.254.7.7", kLink},
       {},
       true,
       kUp,
       {{"10.1.1.1"}}},
      {"IPv4 link-local beside a routable IPv6 only",
       {"169.254.7.7", kLink},
       {{"2001:db8::20"}},
       true},
      {"IPv4 that the kernel scopes to the link", {"10.9.9.9", kLink}, {{"10.1.1.1"}}, false},
      {"IPv6 link-local alone", {"fe80::1", kLink}, {}, true},
      {"IPv6 link-local beside a routable IPv6", {"fe80::1", kLink}, {{"2001:db8::20"}}, false},
      {"IPv6 link-local beside a routable IPv6 on another interface",
       {"fe80::1", kLink},
       {},
       true,
       kUp,
       {{"2001:db8::20"}}},
      {"IPv6 link-local beside one in duplicate detection",
       {"fe80::1", kLink},
       {{"fd77::5", RT_SCOPE_UNIVERSE, IFA_F_TENTATIVE}},
       true},
      {"IPv6 link-local beside one that failed duplicate detection",
       {"fe80::1", kLink},
       {{"fd77::5", RT_SCOPE_UNIVERSE, IFA_F_DADFAILED}},
       true},
      {"IPv6 link-local beside a deprecated one",
       {"fe80::1", kLink},
       {{"fd77::6", RT_SCOPE_UNIVERSE, IFA_F_DEPRECATED}},
       true},
      {"IPv6 in duplicate detection", {"fd77::5", RT_SCOPE_UNIVERSE, IFA_F_TENTATIVE}, {}, false},
      {"IPv6 that failed duplicate detection",
       {"fd77::5", RT_SCOPE_UNIVERSE, IFA_F_DADFAILED},
       {},
       false},
      {"deprecated IPv6 alone", {"fd77::6", RT_SCOPE_UNIVERSE, IFA_F_DEPRECATED}, {}, true},
      {"deprecated IPv6 beside a preferred routable one",
       {"fd77::6", RT_SCOPE_UNIVERSE, IFA_F_DEPRECATED},
       {{"fd77::7"}},
       false},
      {"deprecated IPv6 beside only a link-local one",
       {"fd77::6", RT_SCOPE_UNIVERSE, IFA_F_DEPRECATED},
       {{"fe80::1", kLink}},
       true},
      {"deprecated IPv4 beside a preferred one",
       {"10.1.1.2", RT_SCOPE_UNIVERSE, IFA_F_DEPRECATED},
       {{"10.1.1.1"}},
       false},
      // As `ip addr add A peer B` makes them: this end's address, never the other end's.
      {"IPv4 address with a peer", {"10.5.5.1", RT_SCOPE_UNIVERSE, 0, "10.5.5.2"}, {}, true},
      {"IPv6 address with a peer", {"fd77::1", RT_SCOPE_UNIVERSE, 0, "fd77::2"}, {}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Read from the kernel's own form, where a peer's address comes beside this end's.
    std::vector<Bytes> messages = {link(1, IFF_UP | IFF_LOOPBACK, {name("lo")}),
                                   link(kEth0, row.link_flags, {name("eth0")}),
                                   link(kWlan0, kUp, {name("wlan0")})};
    for (const auto& other : row.beside) messages.push_back(address(kEth0, other));
    for (const auto& other : row.elsewhere) messages.push_back(address(kWlan0, other));
    messages.push_back(address(kEth0, row.address));
    messages.push_back(done());
    const auto kernel = read_dump_datagram(datagram(messages), kPort, kSequence);
    ASSERT_TRUE(kernel.has_value()) << std::strerror(kernel.error());
    const auto published = texts(published_addresses(kernel->found));
    const std::string wanted = "eth0#2 " + std::string(row.address.address);
    EXPECT_EQ(std::ranges::find(published, wanted) != published.end(), row.published)
        << ::testing::PrintToString(published);
    if (row.address.peer) {
      EXPECT_EQ(std::ranges::find(published, "eth0#2 " + std::string(row.address.peer)),
                published.end())
          << ::testing::PrintToString(published);
    }
  }
}

TEST(PublishedAddresses, NamesEachByItsInterfaceAndIndexOnce) {
  KernelAddresses kernel;
  kernel.links = {{7, "eth0", kUp}, {9, "wlan0", kUp}};
  kernel.addresses = {kernel_address(7, {"192.168.5.20"}),
                      kernel_address(7, {"192.168.6.20"}),  // an alias label's, eth0's all the same
                      kernel_address(9, {"fe80::2", RT_SCOPE_LINK}),
                      kernel_address(7, {"192.168.5.20"}),  // listed twice
                      kernel_address(4, {"10.4.4.4"})};     // its interface went between dumps
  EXPECT_EQ(
      texts(published_addresses(kernel)),
      (std::vector<std::string>{"eth0#7 192.168.5.20", "eth0#7 192.168.6.20", "wlan0#9 fe80::2"}));
  EXPECT_TRUE(published_addresses({}).empty());
}

TEST(AddressChanges, WithdrawsWhatWentAndPublishesWhatCame) {
  const auto at = [](const char* interface, unsigned index, const char* text) {
    const auto kernel = kernel_address(index, {text});
    return InterfaceAddress{interface, index, kernel.family, kernel.bytes};
  };
  struct Row {
    const char* name;
    std::vector<InterfaceAddress> published;
    std::vector<InterfaceAddress> wanted;
    std::vector<std::string> withdrawn;
    std::vector<std::string> added;
  };
  const Row rows[] = {
      {"nothing changed", {at("eth0", 2, "10.0.0.1")}, {at("eth0", 2, "10.0.0.1")}, {}, {}},
      {"address added",
       {at("eth0", 2, "10.0.0.1")},
       {at("eth0", 2, "10.0.0.1"), at("eth0", 2, "fd77::1")},
       {},
       {"eth0#2 fd77::1"}},
      {"address removed", {at("eth0", 2, "10.0.0.1")}, {}, {"eth0#2 10.0.0.1"}, {}},
      {"renumbered",
       {at("eth0", 2, "10.0.0.1")},
       {at("eth0", 2, "10.0.0.9")},
       {"eth0#2 10.0.0.1"},
       {"eth0#2 10.0.0.9"}},
      {"interface made anew under its old name, with its old address",
       {at("eth0", 2, "10.0.0.1")},
       {at("eth0", 5, "10.0.0.1")},
       {"eth0#2 10.0.0.1"},
       {"eth0#5 10.0.0.1"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto changes = address_changes(row.published, row.wanted);
    EXPECT_EQ(texts(changes.withdrawn), row.withdrawn);
    EXPECT_EQ(texts(changes.added), row.added);
  }
}

}  // namespace
}  // namespace kestrin::mdns
