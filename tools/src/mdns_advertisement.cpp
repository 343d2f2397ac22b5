// lurvane's service description and its authTag.
#include "tools/src/mdns_advertisement.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>

#include "src/bytes.hpp"
#include "src/fatal_stop.hpp"

namespace kestrin::mdns {
namespace {

struct MacDeleter {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

}  // namespace

std::string pairable_host_name(std::string_view identifier) {
  return "kestrin-" + std::string(identifier.substr(0, 8)) + ".local.";
}

std::uint64_t siphash24(const std::array<std::uint8_t, 16>& key, std::string_view message) {
  const std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr));
  const std::unique_ptr<EVP_MAC_CTX, MacDeleter> ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
  unsigned size = 8;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
                               OSSL_PARAM_END};
  std::array<unsigned char, 8> out{};
  std::size_t out_length = 0;
  // SipHash is built into every OpenSSL 3 default provider; failing here means a broken
  // installation, not bad input, and ends the run as libcrypto's other failures do.
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), bytes_of(message).data(), message.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &out_length, out.size()) != 1 ||
      out_length != out.size()) {
    fatal_stop("libcrypto failed in SipHash-2-4");
  }
  // The digest bytes are the 64-bit value in little-endian order.
  std::uint64_t h = 0;
  for (std::size_t i = out.size(); i-- > 0;) h = (h << 8) | out[i];
  return h;
}

std::string auth_tag(const remote_pairing::AltIrk& alt_irk, std::string_view identifier) {
  const std::uint64_t h = siphash24(alt_irk, identifier);
  std::array<unsigned char, 6> low48{};
  for (std::size_t i = 0; i < low48.size(); ++i)
    low48[i] = static_cast<unsigned char>(h >> (8 * (5 - i)));
  std::array<unsigned char, 9> text{};  // 8 characters and the terminator EVP writes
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
  if (info) info->enable_addr_auto();
  return info;
}

}  // namespace kestrin::mdns
