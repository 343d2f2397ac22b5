// SipHash-2-4 on OpenSSL's EVP_MAC "SIPHASH" with an 8-byte digest.
#include "src/siphash.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "src/bytes.hpp"
#include "src/fatal_stop.hpp"

namespace kestrin {
namespace {

// SipHash is built into every OpenSSL 3 default provider; failing here means a broken
// installation, not bad input, and ends the run as libcrypto's other failures do.
void require(bool ok) {
  if (!ok) fatal_stop("libcrypto failed in SipHash-2-4");
}

// Fetched once: the algorithm object is shared read-only by every context and thread.
EVP_MAC* siphash_algorithm() {
  static EVP_MAC* const mac = [] {
    EVP_MAC* fetched = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    require(fetched != nullptr);
    return fetched;
  }();
  return mac;
}

}  // namespace

void SipHasher::ContextDeleter::operator()(EVP_MAC_CTX* ctx) const noexcept {
  EVP_MAC_CTX_free(ctx);
}

SipHasher::SipHasher(const SipHashKey& key) : ctx_(EVP_MAC_CTX_new(siphash_algorithm())) {
  unsigned size = 8;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
                               OSSL_PARAM_END};
  require(ctx_ && EVP_MAC_init(ctx_.get(), key.data(), key.size(), params) == 1);
}

std::uint64_t SipHasher::operator()(std::initializer_list<std::span<const std::uint8_t>> parts) {
  // Without a key, init starts a new message under the key and size already set.
  require(EVP_MAC_init(ctx_.get(), nullptr, 0, nullptr) == 1);
  for (std::span<const std::uint8_t> part : parts) {
    require(EVP_MAC_update(ctx_.get(), part.data(), part.size()) == 1);
  }
  std::array<unsigned char, 8> out{};
  std::size_t out_length = 0;
  require(EVP_MAC_final(ctx_.get(), out.data(), &out_length, out.size()) == 1 &&
          out_length == out.size());
  // The digest bytes are the 64-bit value in little-endian order.
  std::uint64_t h = 0;
  for (std::size_t i = out.size(); i-- > 0;) h = (h << 8) | out[i];
  return h;
}

std::uint64_t siphash24(const SipHashKey& key, std::string_view message) {
  return SipHasher(key)({bytes_of(message)});
}

}  // namespace kestrin
