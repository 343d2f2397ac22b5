// The record of the paired peer, read from the Info dictionary of its identity message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plist_helpers/value.hpp"
#include "src/error.hpp"
#include "src/remote_pairing/tlv.hpp"

namespace kestrin::remote_pairing {

inline constexpr std::size_t kAltIrkSize = 16;
// A peer's alternate identity-resolving key: stored with the pairing and keying the advertised
// authTag, so it is public and copied freely.
using AltIrk = std::array<std::uint8_t, kAltIrkSize>;

struct PeerDevice {
  std::string account_id;
  AltIrk alt_irk{};
  std::string model;
  std::string name;
  std::string udid;
  friend bool operator==(const PeerDevice&, const PeerDevice&) = default;
};

// Reads the peer from its decrypted identity message: an ErrorResponse item anywhere is a
// refusal; the joined Info items must hold one OPACK dictionary with the five fields.
[[nodiscard]] Result<PeerDevice> parse_peer_device_from_tlv(std::span<const TLV8Entry> entries);

// A copy of the text under `key`; absent or any other kind of value is UnexpectedResponse.
[[nodiscard]] Result<std::string> required_string_field(const plist_helpers::Dictionary& dictionary,
                                                        std::string_view key);

}  // namespace kestrin::remote_pairing
