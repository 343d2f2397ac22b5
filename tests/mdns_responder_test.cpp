// The mDNS adapter's own checks, none of which sends a packet.
#include "tools/src/mdns_responder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "tools/src/mdns_advertisement.hpp"

namespace kestrin::mdns {
namespace {

constexpr std::string_view kIdentifier = "3f2c8a4e-9b1d-3c57-8e2a-6d4f0b9a7c15";

// Each row is either accepted or must fail with exactly this text, as debug_text renders the
// error.
TEST(ServiceInfo, RefusesTxtPropertiesThatCannotBeWritten) {
  struct Row {
    const char* name;
    TxtProperty property;
    std::string error;  // empty: accepted
  };
  // A TXT entry is written as key=value, so "name" (4) plus "=" (1) plus 250 bytes is 255 and
  // fits, while 251 bytes makes 256, over the limit of 255.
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
    // The service type, instance, host and port are the same in every row, so only the TXT
    // property decides the outcome.
    const auto info = ServiceInfo::create("_x._tcp.local.", "i", "h.local.", 1, {row.property});
    if (row.error.empty()) {
      EXPECT_TRUE(info.has_value());
    } else {
      ASSERT_FALSE(info.has_value());
      EXPECT_EQ(debug_text(info.error()), row.error);
    }
  }
}

// The count covers only the characters between the leading underscore and "._tcp" or "._udp":
// "remotepairing-pairable-host" has 27 and "http" has 4.
TEST(ServiceNameLength, CountsTheNameBetweenUnderscoreAndProtocol) {
  EXPECT_EQ(service_name_length("_remotepairing-pairable-host._tcp.local."), 27u);
  EXPECT_EQ(service_name_length("_http._udp.local."), 4u);
}

TEST(WatchdogDeadline, WaitsFromTheLaterOfCommitAndChangeDoublingPerRebuildUpTo20Seconds) {
  using std::chrono::milliseconds;
  struct Row {
    const char* name;
    milliseconds committed;
    milliseconds last_change;
    unsigned rebuilds;
    milliseconds at;
    const char* figure;  // the wait, in seconds, as the line shows it
  };
  // The wait starts at the later of commit and last change and is 2.5 s doubled once per rebuild,
  // capped at 20 s: 0 gives 2.5, 1 gives 5, 2 gives 10 and 3 gives 20. With a commit at 10 s and 3
  // rebuilds the deadline is 30 s. UINT_MAX rebuilds must still give 20 s, so the doubling cannot
  // overflow.
  const Row rows[] = {
      {"committed after the change", milliseconds(10'000), milliseconds(4'000), 0,
       milliseconds(12'500), "2.5"},
      {"changed after the commit", milliseconds(4'000), milliseconds(10'000), 0,
       milliseconds(12'500), "2.5"},
      {"registered afresh once", milliseconds(10'000), milliseconds(0), 1, milliseconds(15'000),
       "5"},
      {"twice", milliseconds(10'000), milliseconds(0), 2, milliseconds(20'000), "10"},
      {"three times", milliseconds(10'000), milliseconds(0), 3, milliseconds(30'000), "20"},
      {"four times stays at 20 s", milliseconds(10'000), milliseconds(0), 4, milliseconds(30'000),
       "20"},
      {"as often as a count holds", milliseconds(10'000), milliseconds(10'000), UINT_MAX,
       milliseconds(30'000), "20"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto deadline = watchdog_deadline(row.committed, row.last_change, row.rebuilds);
    EXPECT_EQ(deadline.at, row.at);
    // The wait is always measured from the later of the two times, never from the earlier one.
    EXPECT_EQ(deadline.wait, row.at - std::max(row.committed, row.last_change));
    // The wait is printed in seconds in its shortest form, such as "2.5" or "20", without trailing
    // zeros.
    EXPECT_EQ(registering_afresh_message("service S", deadline.wait),
              std::string("service S was still probing ") + row.figure +
                  " s after its commit or the network's last change; registering it afresh");
  }
}

TEST(MulticastJoinFailures, NamesEachInterfaceThatCannotBeJoinedOnce) {
  // A join line names the interface with a family suffix. The reader splits off only the last
  // ".IPv4" or ".IPv6", so eth0.100.IPv6 yields eth0.100.
  constexpr const char* kJoinEth3 =
      "Joining mDNS multicast group on interface eth3.IPv4 with address 10.0.3.1.";
  constexpr const char* kRefused = "IP_ADD_MEMBERSHIP failed: No buffer space available";
  // Only an IPv4 refusal with "No buffer space available" gains the sentence about
  // igmp_max_memberships. The IPv6 refusal below ends after the interface is named.
  const std::string at_limit =
      "h.local. cannot join the mDNS multicast group on eth3 over IPv4 (No buffer space "
      "available), so devices on eth3 cannot find this host over IPv4; the kernel's limit of IPv4 "
      "multicast groups per socket, net.ipv4.igmp_max_memberships, is reached: raise it with "
      "sysctl and start lurvane again";
  struct Row {
    const char* name;
    // Avahi's lines in order; "present: a b" stands for keep_only({"a", "b"}) instead.
    std::vector<std::string> avahi;
    std::vector<std::string> errors;
  };
  // A refused join is reported once per interface and family. The report is repeated only after a
  // successful join ("New relevant interface") or after keep_only drops the interface. A refusal
  // that does not directly follow a join line reports nothing, and neither does a failed leave.
  const Row rows[] = {
      {"IPv4 refused at the kernel's limit", {kJoinEth3, kRefused}, {at_limit}},
      {"IPv6 refused for another reason, with dots in the name",
       {"Joining mDNS multicast group on interface eth0.100.IPv6 with address fe80::1.",
        "IPV6_ADD_MEMBERSHIP failed: Cannot allocate memory"},
       {"h.local. cannot join the mDNS multicast group on eth0.100 over IPv6 (Cannot allocate "
        "memory), so devices on eth0.100 cannot find this host over IPv6"}},
      {"refused again at each re-read",
       {kJoinEth3, kRefused, kJoinEth3, kRefused, "present: lo eth3", kJoinEth3, kRefused},
       {at_limit}},
      {"joined in between, then refused again",
       {kJoinEth3, kRefused, kJoinEth3, "New relevant interface eth3.IPv4 for mDNS.", kJoinEth3,
        kRefused},
       {at_limit, at_limit}},
      {"gone and made anew",
       {kJoinEth3, kRefused, "present: lo", kJoinEth3, kRefused},
       {at_limit, at_limit}},
      {"a failure that is not the join's", {kJoinEth3, "Server startup complete.", kRefused}, {}},
      {"leaving fails",
       {"Leaving mDNS multicast group on interface eth3.IPv4 with address 10.0.3.1.",
        "IP_DROP_MEMBERSHIP failed: No such device"},
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MulticastJoinFailures failures;
    std::vector<std::string> errors;
    for (const auto& line : row.avahi) {
      // "present: " is 9 characters long, so substr(9) leaves only the interface names.
      if (line.starts_with("present: ")) {
        std::vector<std::string> present;
        std::istringstream names(line.substr(9));
        for (std::string name; names >> name;) present.push_back(name);
        failures.keep_only(present);
      } else if (auto error = failures.read(line, "h.local.")) {
        errors.push_back(std::move(*error));
      }
    }
    EXPECT_EQ(errors, row.errors);
  }
}

// Registration is refused before any socket is opened, so this sends nothing.
TEST(MdnsResponder, RefusesAServiceNameOverTheLimit) {
  auto responder = MdnsResponder::create();
  ASSERT_TRUE(responder.has_value()) << debug_text(responder.error());
  // The pairable-host service type has a 27-character name, over the limit of 15, so registration
  // must fail.
  const auto info = pairable_host_service({std::string(kIdentifier), "n", "m", {}, 26, 1});
  ASSERT_TRUE(info.has_value());
  const auto refused = (*responder)->register_service(*info);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(debug_text(refused.error()),
            "Msg(\"service name of \\\"_remotepairing-pairable-host._tcp.local.\\\" has 27 "
            "characters, more than the limit of 15\")");
  // shutdown returns a future, and it must become ready within 2 s even though nothing was
  // registered.
  auto stopped = (*responder)->shutdown();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->wait_for(std::chrono::seconds(2)), std::future_status::ready);
}

}  // namespace
}  // namespace kestrin::mdns
