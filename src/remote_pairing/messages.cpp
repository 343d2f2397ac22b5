// Path lookup, the pairing-data builders and the device information shared by host and client.
#include "src/remote_pairing/messages.hpp"

#include <ranges>
#include <utility>

#include "src/bytes.hpp"

namespace kestrin::remote_pairing {

namespace pd = kestrin::plist_helpers;

// Walks from `root` one key at a time through get_by, stopping at the first step that finds
// nothing. An empty path runs no step and returns `root` itself.
const pd::Value* lookup_path(const pd::Value& root, std::initializer_list<std::string_view> path) {
  const pd::Value* current = &root;
  for (std::string_view key : path) {
    current = pd::get_by(*current, key);
    if (current == nullptr) return nullptr;
  }
  return current;
}

pd::Dictionary wrap_in_path(std::initializer_list<std::string_view> path, pd::Value body) {
  // Innermost first: each level is inserted into a fresh dictionary under its key.
  pd::Value current = std::move(body);
  for (std::string_view key : path | std::views::reverse) {
    pd::Dictionary level;
    level.insert(std::string(key), std::move(current));
    current = std::move(level);
  }
  // With an empty path, `current` is still `body`. A dictionary body then comes back as it was,
  // and any other kind yields an empty dictionary.
  pd::Dictionary* outer = current.as_dictionary();
  return outer != nullptr ? std::move(*outer) : pd::Dictionary{};
}

pd::Dictionary pairing_data_event(pd::Dictionary body) {
  // For a body b this yields {event: {_0: {pairingData: {_0: b}}}}, which every pair-setup and
  // pair-verify message travels in.
  return wrap_in_path({"event", "_0", "pairingData", "_0"}, std::move(body));
}

pd::Dictionary client_pairing_data_body(std::string data, std::string_view kind,
                                        bool start_new_session,
                                        std::optional<std::string_view> sending_host) {
  pd::Dictionary body;
  body.insert("data", std::move(data));
  body.insert("kind", kind);
  // The key is left out entirely when no host is given, rather than being sent empty; only
  // pair-setup callers pass one.
  if (sending_host) body.insert("sendingHost", *sending_host);
  body.insert("startNewSession", start_new_session);
  return body;
}

pd::Dictionary responder_pairing_data_body(std::string data) {
  pd::Dictionary body;
  body.insert("data", std::move(data));
  body.insert("startNewSession", false);
  // Unlike the client's body, the responder's always names pair-setup, whichever phase it answers.
  body.insert("kind", kSetupManualPairing);
  return body;
}

namespace {

// These are fixed values, the same on every call and for both sides. The address goes out as text,
// while the MAC bytes go out as data.
constexpr std::string_view kBtAddr = "11:22:33:44:55:66";
constexpr std::array<std::uint8_t, 6> kMac = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
constexpr std::string_view kSerialNumber = "AAAAAAAAAAAA";

// The five entries that open both sides' dictionaries.
plist_helpers::Dictionary device_info_head(const AltIrk& alt_irk, std::string_view account_id) {
  plist_helpers::Dictionary info;
  // Both byte arrays are inserted as data values, not as text.
  info.insert("altIRK", plist_helpers::Data{to_vector(alt_irk)});
  info.insert("btAddr", kBtAddr);
  info.insert("mac", plist_helpers::Data{to_vector(kMac)});
  info.insert("remotepairing_serial_number", kSerialNumber);
  info.insert("accountID", account_id);
  return info;
}

}  // namespace

plist_helpers::Dictionary responder_device_info(const AltIrk& alt_irk, std::string_view account_id,
                                                std::string_view udid, std::string_view model,
                                                std::string_view name) {
  // Starts from the shared five entries, then appends the three responder-only ones.
  plist_helpers::Dictionary info = device_info_head(alt_irk, account_id);
  info.insert("remotepairing_udid", udid);
  info.insert("model", model);
  info.insert("name", name);
  return info;
}

plist_helpers::Dictionary client_device_info(std::string_view account_id, std::string_view name) {
  // The client has no udid entry and always sends the placeholder altIRK.
  plist_helpers::Dictionary info = device_info_head(kClientAltIrkPlaceholder, account_id);
  info.insert("model", kClientModel);
  info.insert("name", name);
  return info;
}

}  // namespace kestrin::remote_pairing
