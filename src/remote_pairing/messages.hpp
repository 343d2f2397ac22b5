// Message shapes that both sides of a pairing build or walk: path lookup, path wrapping and the
// pairing-data event that carries every pair-setup and pair-verify message.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "plist_helpers/value.hpp"

namespace kestrin::remote_pairing {

// The "kind" of a pairing-data body.
inline constexpr std::string_view kSetupManualPairing = "setupManualPairing";
inline constexpr std::string_view kVerifyManualPairing = "verifyManualPairing";

// The value at the end of `path`, where every step must find a dictionary holding the next key;
// null when any step fails. Readers report one fixed text, never the level that was missing.
[[nodiscard]] const plist_helpers::Value* lookup_path(const plist_helpers::Value& root,
                                                      std::initializer_list<std::string_view> path);

// `body` under a chain of one-key dictionaries: wrap_in_path({"a", "b"}, v) is {a: {b: v}}.
// `path` must name at least one key.
[[nodiscard]] plist_helpers::Dictionary wrap_in_path(std::initializer_list<std::string_view> path,
                                                     plist_helpers::Value body);

// event._0.pairingData._0 = body
[[nodiscard]] plist_helpers::Dictionary pairing_data_event(plist_helpers::Dictionary body);

// The client's body: data, kind, sendingHost (pair-setup only), startNewSession.
[[nodiscard]] plist_helpers::Dictionary client_pairing_data_body(
    std::string data, std::string_view kind, bool start_new_session,
    std::optional<std::string_view> sending_host);
// The responder's body: data, startNewSession false, kind "setupManualPairing".
[[nodiscard]] plist_helpers::Dictionary responder_pairing_data_body(std::string data);

}  // namespace kestrin::remote_pairing
