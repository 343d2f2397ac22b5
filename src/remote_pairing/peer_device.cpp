// Reading the peer's identity: checks in a fixed order, each failure with its own text.
#include "src/remote_pairing/peer_device.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "src/remote_pairing/opack.hpp"

namespace kestrin::remote_pairing {

// Both an absent key and a value of another kind end here with the same message, which names the
// key. On success the caller gets its own copy of the text.
Result<std::string> required_string_field(const plist_helpers::Dictionary& dictionary,
                                          std::string_view key) {
  const plist_helpers::Value* value = dictionary.get(key);
  const std::string* text = value == nullptr ? nullptr : value->as_string();
  if (text == nullptr) {
    return unexpected_response(fmt::format("missing string field `{}` in peer device info", key));
  }
  return *text;
}

Result<PeerDevice> parse_peer_device_from_tlv(std::span<const TLV8Entry> entries) {
  // An ErrorResponse item is checked first, so a refusal is reported as such even when the message
  // also carries an Info payload.
  if (find_tlv_item(entries, PairingDataComponentType::ErrorResponse) != nullptr) {
    return unexpected_response("TLV error response in pair record save");
  }

  const std::vector<std::uint8_t> payload =
      collect_component_data(entries, PairingDataComponentType::Info);
  // An empty result means there were no Info items, or only empty ones, and it is reported before
  // any decoding is tried.
  if (payload.empty()) return unexpected_response("missing info payload in pair record response");

  auto decoded = opack_to_plist(payload);
  if (!decoded) {
    return unexpected_response(fmt::format(
        "failed to parse OPACK info payload from pair record response: {}", decoded.error()));
  }
  const plist_helpers::Dictionary* info = decoded->as_dictionary();
  if (info == nullptr) return unexpected_response("info OPACK payload is not a dictionary");

  // altIRK must be a data value of exactly kAltIrkSize bytes. A string or a 15-byte value is
  // refused here, so the copy below always fills the whole array.
  const plist_helpers::Value* alt_irk_value = info->get("altIRK");
  const plist_helpers::Data* alt_irk =
      alt_irk_value == nullptr ? nullptr : alt_irk_value->as_data();
  if (alt_irk == nullptr) {
    return unexpected_response("missing data field `altIRK` in peer device info");
  }
  if (alt_irk->bytes.size() != kAltIrkSize) {
    return unexpected_response(
        fmt::format("invalid altIRK length in peer device info: expected 16 bytes, got {}",
                    alt_irk->bytes.size()));
  }

  // The string fields are checked in this order, and only the first one missing is reported; its
  // error is moved out unchanged.
  auto account_id = required_string_field(*info, "accountID");
  if (!account_id) return std::unexpected(std::move(account_id.error()));
  auto model = required_string_field(*info, "model");
  if (!model) return std::unexpected(std::move(model.error()));
  auto name = required_string_field(*info, "name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto udid = required_string_field(*info, "remotepairing_udid");
  if (!udid) return std::unexpected(std::move(udid.error()));

  PeerDevice device{
      .account_id = std::move(*account_id),
      .model = std::move(*model),
      .name = std::move(*name),
      .udid = std::move(*udid),
  };
  // alt_irk is filled after the designated initializer, from bytes whose size was checked above.
  std::ranges::copy(alt_irk->bytes, device.alt_irk.begin());
  return device;
}

}  // namespace kestrin::remote_pairing
