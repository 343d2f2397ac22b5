// The mDNS adapter's own checks, none of which sends a packet.
#include "tools/src/mdns_responder.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <string>

#include "tools/src/mdns_advertisement.hpp"

namespace kestrin::mdns {
namespace {

constexpr std::string_view kIdentifier = "3f2c8a4e-9b1d-3c57-8e2a-6d4f0b9a7c15";

TEST(ServiceInfo, RefusesTxtPropertiesThatCannotBeWritten) {
  struct Row {
    const char* name;
    TxtProperty property;
    std::string error;  // empty: accepted
  };
  const Row rows[] = {
      {"250-byte name fits", {"name", std::string(250, 'n')}, ""},
      {"251-byte name is 256 in all",
       {"name", std::string(251, 'n')},
       "Msg(\"TXT property name is 256 bytes long, more than 255\")"},
      {"empty key",
       {"", "x"},
       "Msg(\"TXT property key \\\"\\\" must be non-empty ASCII without '='\")"},
      {"key with =",
       {"a=b", "x"},
       "Msg(\"TXT property key \\\"a=b\\\" must be non-empty ASCII without '='\")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto info = ServiceInfo::create("_x._tcp.local.", "i", "h.local.", 1, {row.property});
    if (row.error.empty()) {
      EXPECT_TRUE(info.has_value());
    } else {
      ASSERT_FALSE(info.has_value());
      EXPECT_EQ(debug_text(info.error()), row.error);
    }
  }
}

TEST(ServiceNameLength, CountsTheNameBetweenUnderscoreAndProtocol) {
  EXPECT_EQ(service_name_length("_remotepairing-pairable-host._tcp.local."), 27u);
  EXPECT_EQ(service_name_length("_http._udp.local."), 4u);
}

// A made-up interface list, in the form getifaddrs gives it.
class InterfaceList {
 public:
  InterfaceList& add(const char* name, unsigned flags, const char* address) {
    auto& storage = addresses_.emplace_back();
    if (std::string_view(address).find(':') == std::string_view::npos) {
      auto& in = reinterpret_cast<sockaddr_in&>(storage);
      in.sin_family = AF_INET;
      ::inet_pton(AF_INET, address, &in.sin_addr);
    } else {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
      in6.sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, address, &in6.sin6_addr);
    }
    auto& entry = entries_.emplace_back();
    entry.ifa_name = const_cast<char*>(name);
    entry.ifa_flags = flags;
    entry.ifa_addr = reinterpret_cast<sockaddr*>(&storage);
    if (entries_.size() > 1) entries_[entries_.size() - 2].ifa_next = &entry;
    return *this;
  }
  [[nodiscard]] const ifaddrs* head() const { return entries_.empty() ? nullptr : &entries_[0]; }

 private:
  std::deque<sockaddr_storage> addresses_;  // a deque keeps the pointers into it valid
  std::deque<ifaddrs> entries_;
};

std::vector<std::string> texts(const std::vector<InterfaceAddress>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(a.family, a.bytes.data(), text, sizeof text);
    out.push_back(a.interface + " " + text);
  }
  return out;
}

TEST(PublishedAddresses, TakesWhatAPhoneOnThatInterfaceCanReach) {
  constexpr unsigned kUp = IFF_UP | IFF_MULTICAST;
  InterfaceList list;
  list.add("lo", IFF_UP | IFF_LOOPBACK, "127.0.0.1")
      .add("lo", IFF_UP | IFF_LOOPBACK, "::1")
      .add("eth0", kUp, "192.168.5.20")
      .add("eth0:1", kUp, "192.168.6.20")  // an alias label belongs to eth0
      .add("eth0", kUp, "fe80::1")         // link-local beside a routable one
      .add("eth0", kUp, "2001:db8::20")
      .add("wlan0", kUp, "fe80::2")  // link-local alone on its interface
      .add("wlan0", kUp, "169.254.7.7")
      .add("down0", IFF_MULTICAST, "10.1.1.1")  // not up
      .add("nomc0", IFF_UP, "10.2.2.2")         // cannot send multicast
      .add("tun0", kUp | IFF_POINTOPOINT, "10.3.3.3")
      .add("eth0", kUp, "192.168.5.20");  // listed twice
  EXPECT_EQ(
      texts(published_addresses(list.head())),
      (std::vector<std::string>{"lo 127.0.0.1", "lo ::1", "eth0 192.168.5.20", "eth0 192.168.6.20",
                                "eth0 2001:db8::20", "wlan0 fe80::2", "wlan0 169.254.7.7"}));
  EXPECT_TRUE(published_addresses(nullptr).empty());
}

// Registration is refused before any socket is opened, so this sends nothing.
TEST(MdnsResponder, RefusesAServiceNameOverTheLimit) {
  auto responder = MdnsResponder::create();
  ASSERT_TRUE(responder.has_value()) << debug_text(responder.error());
  const auto info = pairable_host_service({std::string(kIdentifier), "n", "m", {}, 26, 1});
  ASSERT_TRUE(info.has_value());
  const auto refused = (*responder)->register_service(*info);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(debug_text(refused.error()),
            "Msg(\"service name of \\\"_remotepairing-pairable-host._tcp.local.\\\" has 27 "
            "characters, more than the limit of 15\")");
  auto stopped = (*responder)->shutdown();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->wait_for(std::chrono::seconds(2)), std::future_status::ready);
}

}  // namespace
}  // namespace kestrin::mdns
