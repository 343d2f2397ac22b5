// Which of the kernel's addresses lurvane publishes, and what changes between two such sets.
#include "tools/src/mdns_addresses.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kestrin::mdns {
namespace {

constexpr unsigned kUp = IFF_UP | IFF_MULTICAST;
constexpr unsigned kEth0 = 2;

// One address in the form the kernel's dump gives it.
struct Entry {
  const char* address;
  unsigned scope = RT_SCOPE_UNIVERSE;
  std::uint32_t flags = 0;
};

KernelAddress kernel_address(unsigned index, const Entry& entry) {
  KernelAddress address;
  address.index = index;
  address.family =
      std::string_view(entry.address).find(':') == std::string_view::npos ? AF_INET : AF_INET6;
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

TEST(PublishedAddresses, TakesWhatThePhoneOnThatLinkCanUse) {
  struct Row {
    const char* name;
    Entry address;              // on eth0
    std::vector<Entry> beside;  // what else eth0 holds
    bool published;
    unsigned link_flags = kUp;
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
      {"IPv4 link-local beside a routable IPv6 only",
       {"169.254.7.7", kLink},
       {{"2001:db8::20"}},
       true},
      {"IPv4 that the kernel scopes to the link", {"10.9.9.9", kLink}, {{"10.1.1.1"}}, false},
      {"IPv6 link-local alone", {"fe80::1", kLink}, {}, true},
      {"IPv6 link-local beside a routable IPv6", {"fe80::1", kLink}, {{"2001:db8::20"}}, false},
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
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    KernelAddresses kernel;
    kernel.links = {{1, "lo", IFF_UP | IFF_LOOPBACK}, {kEth0, "eth0", row.link_flags}};
    for (const auto& other : row.beside) kernel.addresses.push_back(kernel_address(kEth0, other));
    kernel.addresses.push_back(kernel_address(kEth0, row.address));
    const auto published = texts(published_addresses(kernel));
    const std::string wanted = "eth0#2 " + std::string(row.address.address);
    EXPECT_EQ(std::ranges::find(published, wanted) != published.end(), row.published)
        << ::testing::PrintToString(published);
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
