// Message shapes that both sides of a pairing build or walk: path lookup, path wrapping, the
// pairing-data event that carries every pair-setup and pair-verify message, and the
// device-information dictionaries sealed inside pair-setup.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "plist_helpers/value.hpp"
#include "src/remote_pairing/peer_device.hpp"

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

// The sixteen bytes the client sends as its "altIRK"; peers only store them.
inline constexpr AltIrk kClientAltIrkPlaceholder = {0x6b, 0x65, 0x73, 0x74, 0x72, 0x69, 0x6e, 0x2d,
                                                    0x61, 0x6c, 0x74, 0x2d, 0x69, 0x72, 0x6b, 0x00};
inline constexpr std::string_view kClientModel = "computer-model";

// The responder's dictionary: altIRK, btAddr, mac, remotepairing_serial_number, accountID,
// remotepairing_udid, model, name.
[[nodiscard]] plist_helpers::Dictionary responder_device_info(const AltIrk& alt_irk,
                                                              std::string_view account_id,
                                                              std::string_view udid,
                                                              std::string_view model,
                                                              std::string_view name);
// The client's dictionary: the same without remotepairing_udid, with the placeholder altIRK
// and the model "computer-model".
[[nodiscard]] plist_helpers::Dictionary client_device_info(std::string_view account_id,
                                                           std::string_view name);

}  // namespace kestrin::remote_pairing
