// Path lookup, the pairing-data event as both sides build it, and the device-information
// dictionaries.
#include "src/remote_pairing/messages.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/bytes.hpp"
#include "tests/support/hex.hpp"

namespace kestrin::remote_pairing {
namespace {

namespace pd = kestrin::plist_helpers;
using Bytes = std::vector<std::uint8_t>;
using kestrin::test::from_hex;

constexpr std::string_view kIdentifier = "5bd670ce-29c8-3369-a8a1-10ce44c7259e";

// Keys come back in the dictionary's iteration order, which lets the tests below check insertion
// order as well as membership.
std::vector<std::string> keys_of(const pd::Dictionary& dictionary) {
  std::vector<std::string> keys;
  for (const auto& entry : dictionary) keys.push_back(entry.key);
  return keys;
}

// This helper builds a single-key dictionary, which the tests nest to write paths compactly.
pd::Dictionary one_entry(std::string key, pd::Value value) {
  pd::Dictionary dictionary;
  dictionary.insert(std::move(key), std::move(value));
  return dictionary;
}

// lookup_path returns a pointer into root, or null. Each step must land on a dictionary that holds
// the next key, and an integer or string below the path ends the search with null.
TEST(LookupPath, EveryStepNeedsADictionaryHoldingTheKey) {
  // {event: {_0: {pairingData: {_0: {data: "AQE="}}}, other: 7}}
  pd::Dictionary event =
      one_entry("_0", one_entry("pairingData", one_entry("_0", one_entry("data", "AQE="))));
  event.insert("other", 7);
  // The root is a Value holding a dictionary, so an empty path returns the root itself.
  const pd::Value root(one_entry("event", event));

  const struct {
    const char* name;
    std::initializer_list<std::string_view> path;
    std::optional<pd::Value> expected;
  } rows[] = {
      {"whole path", {"event", "_0", "pairingData", "_0", "data"}, pd::Value("AQE=")},
      {"empty path is the root", {}, root},
      {"missing key", {"event", "_1"}, std::nullopt},
      {"step below an integer", {"event", "other", "x"}, std::nullopt},
      {"step below a string", {"event", "_0", "pairingData", "_0", "data", "x"}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const pd::Value* found = lookup_path(root, row.path);
    // The pointer must be null exactly when the row expects no value.
    ASSERT_EQ(found != nullptr, row.expected.has_value());
    if (found != nullptr) {
      EXPECT_EQ(*found, *row.expected);
    }
  }
  // A root that is not a dictionary yields null as soon as the path has a step.
  EXPECT_EQ(lookup_path(pd::Value(3), {"event"}), nullptr);
}

// The value is placed under the last key, and each earlier key wraps it in a new single-key
// dictionary, so the first path element ends up outermost.
TEST(WrapInPath, BuildsOneKeyDictionariesOutwards) {
  const pd::Dictionary wrapped =
      wrap_in_path({"event", "_0", "pairVerifyFailed"}, pd::Dictionary{});
  const pd::Value expected(
      one_entry("event", one_entry("_0", one_entry("pairVerifyFailed", pd::Dictionary{}))));
  EXPECT_EQ(pd::Value(wrapped), expected);
}

// The body must sit at event/_0/pairingData/_0, with every level above it holding exactly one key.
TEST(PairingDataEvent, WrapsTheBodyAtEventZeroPairingDataZero) {
  const pd::Dictionary body = responder_pairing_data_body("AQE=");
  const pd::Value event(pairing_data_event(body));
  EXPECT_EQ(keys_of(*event.as_dictionary()), std::vector<std::string>{"event"});
  const pd::Value* found = lookup_path(event, {"event", "_0", "pairingData", "_0"});
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, pd::Value(body));
  EXPECT_EQ(keys_of(*lookup_path(event, {"event"})->as_dictionary()),
            std::vector<std::string>{"_0"});
  EXPECT_EQ(keys_of(*lookup_path(event, {"event", "_0"})->as_dictionary()),
            std::vector<std::string>{"pairingData"});
  EXPECT_EQ(keys_of(*lookup_path(event, {"event", "_0", "pairingData"})->as_dictionary()),
            std::vector<std::string>{"_0"});
}

// The responder writes data, startNewSession (false) and kind (setupManualPairing). The client
// writes data, kind, an optional sendingHost and then startNewSession, taking the kind and the
// flag from its arguments.
TEST(PairingDataBody, EachSideFillsItsKeysInItsOrder) {
  const pd::Dictionary responder = responder_pairing_data_body("AQE=");
  EXPECT_EQ(keys_of(responder), (std::vector<std::string>{"data", "startNewSession", "kind"}));
  EXPECT_EQ(*responder.get("data"), pd::Value("AQE="));
  EXPECT_EQ(*responder.get("startNewSession"), pd::Value(false));
  EXPECT_EQ(*responder.get("kind"), pd::Value("setupManualPairing"));

  const pd::Dictionary setup = client_pairing_data_body("AQE=", kSetupManualPairing, true, "host");
  EXPECT_EQ(keys_of(setup),
            (std::vector<std::string>{"data", "kind", "sendingHost", "startNewSession"}));
  EXPECT_EQ(*setup.get("kind"), pd::Value("setupManualPairing"));
  EXPECT_EQ(*setup.get("sendingHost"), pd::Value("host"));
  EXPECT_EQ(*setup.get("startNewSession"), pd::Value(true));

  const pd::Dictionary verify =
      client_pairing_data_body("AQE=", kVerifyManualPairing, false, std::nullopt);
  EXPECT_EQ(keys_of(verify), (std::vector<std::string>{"data", "kind", "startNewSession"}));
  EXPECT_EQ(*verify.get("kind"), pd::Value("verifyManualPairing"));
  EXPECT_EQ(*verify.get("startNewSession"), pd::Value(false));
}

// The responder's altIRK, accountID, model and name come from the arguments, and
// remotepairing_udid is the empty string passed in. The btAddr, mac and serial number values come
// from no argument, and btAddr and mac hold the same six bytes, as text and as data.
TEST(DeviceInfo, ResponderHasEightEntriesInOrder) {
  std::array<std::uint8_t, 16> alt_irk{};
  alt_irk.fill(0xa1);
  const auto info = responder_device_info(alt_irk, kIdentifier, "", "Model", "Host");
  EXPECT_EQ(keys_of(info),
            (std::vector<std::string>{"altIRK", "btAddr", "mac", "remotepairing_serial_number",
                                      "accountID", "remotepairing_udid", "model", "name"}));
  EXPECT_EQ(*info.get("altIRK"), plist_helpers::Value(plist_helpers::Data{Bytes(16, 0xa1)}));
  EXPECT_EQ(*info.get("btAddr"), plist_helpers::Value("11:22:33:44:55:66"));
  EXPECT_EQ(*info.get("mac"), plist_helpers::Value(plist_helpers::Data{from_hex("112233445566")}));
  EXPECT_EQ(*info.get("remotepairing_serial_number"), plist_helpers::Value("AAAAAAAAAAAA"));
  EXPECT_EQ(*info.get("accountID"), plist_helpers::Value(kIdentifier));
  EXPECT_EQ(*info.get("remotepairing_udid"), plist_helpers::Value(""));
  EXPECT_EQ(*info.get("model"), plist_helpers::Value("Model"));
  EXPECT_EQ(*info.get("name"), plist_helpers::Value("Host"));
}

// The client dictionary has no remotepairing_udid entry. Its altIRK is the
// kClientAltIrkPlaceholder constant and its model is always "computer-model"; only accountID and
// name come from the arguments.
TEST(DeviceInfo, ClientHasSevenEntriesWithThePlaceholder) {
  const auto info = client_device_info(kIdentifier, "my-computer");
  EXPECT_EQ(keys_of(info),
            (std::vector<std::string>{"altIRK", "btAddr", "mac", "remotepairing_serial_number",
                                      "accountID", "model", "name"}));
  EXPECT_EQ(*info.get("altIRK"),
            plist_helpers::Value(plist_helpers::Data{to_vector(kClientAltIrkPlaceholder)}));
  EXPECT_EQ(*info.get("model"), plist_helpers::Value("computer-model"));
  EXPECT_EQ(*info.get("name"), plist_helpers::Value("my-computer"));
  EXPECT_EQ(*info.get("accountID"), plist_helpers::Value(kIdentifier));
}

}  // namespace
}  // namespace kestrin::remote_pairing
