// What lurvane announces by multicast DNS: its service description with the authTag.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "src/remote_pairing/peer_device.hpp"
#include "tools/src/mdns_responder.hpp"

namespace kestrin::mdns {

inline constexpr std::string_view kPairableHostServiceType =
    "_remotepairing-pairable-host._tcp.local.";
// Long enough for "remotepairing-pairable-host" (27 characters).
inline constexpr std::size_t kPairableHostServiceNameLenMax = 30;

// "kestrin-" + the identifier's first 8 characters + ".local.".
[[nodiscard]] std::string pairable_host_name(std::string_view identifier);

// Base64 of the low 48 bits, most significant first, of SipHash-2-4 over the identifier keyed
// by the alternate identity-resolving key: 8 characters, no padding.
[[nodiscard]] std::string auth_tag(const remote_pairing::AltIrk& alt_irk,
                                   std::string_view identifier);

struct PairableHostAdvert {
  std::string identifier;
  std::string name;
  std::string model;
  remote_pairing::AltIrk alt_irk{};
  std::uint8_t wire_protocol_version = 0;
  std::uint16_t port = 0;
};

// The service with its seven TXT properties in order, automatic addresses on.
[[nodiscard]] std::expected<ServiceInfo, MdnsError> pairable_host_service(
    const PairableHostAdvert& advert);

}  // namespace kestrin::mdns
