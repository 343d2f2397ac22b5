// lurvane's service description and its authTag.
#include "tools/src/mdns_advertisement.hpp"

#include <openssl/evp.h>

#include "src/siphash.hpp"

namespace kestrin::mdns {

// substr clips at the identifier's end, so a shorter identifier is used whole: "AB12" gives
// "kestrin-AB12.local.".
std::string pairable_host_name(std::string_view identifier) {
  return "kestrin-" + std::string(identifier.substr(0, 8)) + ".local.";
}

std::string auth_tag(const remote_pairing::AltIrk& alt_irk, std::string_view identifier) {
  const std::uint64_t h = siphash24(alt_irk, identifier);
  std::array<unsigned char, 6> low48{};
  // Byte i takes the bits from 8*(5-i) up, so i=0 holds bits 40–47 and i=5 bits 0–7; bits above 47
  // are dropped by the cast.
  for (std::size_t i = 0; i < low48.size(); ++i)
    low48[i] = static_cast<unsigned char>(h >> (8 * (5 - i)));
  std::array<unsigned char, 9> text{};  // 8 characters and the terminator EVP writes
  // Six bytes are two whole 3-byte groups, so the encoding is exactly 8 characters with no '='
  // padding.
  EVP_EncodeBlock(text.data(), low48.data(), static_cast<int>(low48.size()));
  return std::string(reinterpret_cast<const char*>(text.data()), 8);
}

std::expected<ServiceInfo, MdnsError> pairable_host_service(const PairableHostAdvert& advert) {
  auto info = ServiceInfo::create(std::string(kPairableHostServiceType), advert.identifier,
                                  pairable_host_name(advert.identifier), advert.port,
                                  {
                                      {"name", advert.name},
                                      {"identifier", advert.identifier},
                                      {"authTag", auth_tag(advert.alt_irk, advert.identifier)},
                                      {"model", advert.model},
                                      {"flags", "1"},
                                      {"ver", std::to_string(advert.wire_protocol_version)},
                                      {"minVer", "17"},
                                  });
  // Only on success: register_service refuses a service without automatic addresses ("service has
  // no addresses").
  if (info) info->enable_addr_auto();
  return info;
}

}  // namespace kestrin::mdns
