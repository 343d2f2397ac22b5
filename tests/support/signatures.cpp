// Ed25519 verification over OpenSSL, for the scripted peers.
#include "tests/support/signatures.hpp"

#include <openssl/evp.h>

#include <memory>

namespace kestrin::test {

// Every failure, from a key OpenSSL refuses to a signature that does not match, gives false rather
// than an exception.
bool ed25519_verify(const remote_pairing::Ed25519PublicKey& key,
                    std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
      &EVP_PKEY_free);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
  // The digest is null because Ed25519 is verified in one shot over the whole message. The
  // unique_ptrs free the key and the context on every path.
  return pkey && ctx &&
         EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

}  // namespace kestrin::test
