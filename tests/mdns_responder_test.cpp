// The mDNS adapter's own checks, none of which sends a packet.
#include "tools/src/mdns_responder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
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
