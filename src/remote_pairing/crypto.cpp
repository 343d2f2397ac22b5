// The pairing cryptography on top of OpenSSL's libcrypto.
#include "src/remote_pairing/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/proverr.h>
#include <openssl/rand.h>

#include <memory>
#include <string>

#include "src/bytes.hpp"
#include "src/fatal_stop.hpp"

namespace kestrin::remote_pairing {
namespace {

// libcrypto fails these operations only when it cannot allocate or its providers are missing;
// no caller could recover from that, and several of them have no error result to give, so the
// run ends with the fatal stop.
[[noreturn]] void crypto_library_failure(const char* operation) {
  fatal_stop(std::string("libcrypto failed in ") + operation);
}

// Overloading one deleter for both the KDF and its context lets each unique_ptr free its own kind
// of object when it leaves scope.
struct KdfDeleter {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// OSSL_PARAM wants a non-null pointer even for an empty octet string.
OSSL_PARAM octet_param(const char* name, std::span<const std::uint8_t> bytes) {
  // The byte is static so that its address outlives the returned OSSL_PARAM. With a size of 0,
  // none of it is read.
  static std::uint8_t empty = 0;
  // OSSL_PARAM stores a void pointer, so the const is cast away. These parameters are inputs to
  // the derivation.
  void* data = bytes.empty() ? &empty : const_cast<std::uint8_t*>(bytes.data());
  return OSSL_PARAM_construct_octet_string(name, data, bytes.size());
}

// Every AEAD failure maps to this one error, whether it is an allocation, a bad length or a tag
// mismatch. A caller therefore cannot tell a wrong key from altered data.
std::unexpected<KestrinError> aead_failure() {
  return std::unexpected<KestrinError>(
      RemotePairingError(remote_pairing_error::ChachaEncryption{AeadError{}}));
}

// The Ed25519 seed and the X25519 secret come from libcrypto's private generator. fill_random
// below uses the public generator instead.
void random_secret(std::span<std::uint8_t> out) {
  if (RAND_priv_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    crypto_library_failure("the random source");
  }
}

PkeyPtr raw_private_key(int type, std::span<const std::uint8_t, 32> secret) {
  // The span's extent fixes the secret at 32 bytes, the raw private key size of both Ed25519 and
  // X25519, so a null result is treated as a library failure.
  PkeyPtr key(EVP_PKEY_new_raw_private_key(type, nullptr, secret.data(), secret.size()));
  if (!key) crypto_library_failure("loading a private key");
  return key;
}

std::array<std::uint8_t, 32> raw_public_key(const EVP_PKEY* key) {
  std::array<std::uint8_t, 32> out{};
  std::size_t length = out.size();
  // Both key types give 32-byte raw public keys, so a different length also counts as a library
  // failure.
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &length) != 1 || length != out.size()) {
    crypto_library_failure("reading a public key");
  }
  return out;
}

// signing value || identifier || public key, the layout both pair-setup signatures share.
SecretBuffer pair_setup_signed_value(const SigningValue& signing_value, std::string_view identifier,
                                     const Ed25519PublicKey& public_key) {
  // The buffer is sized exactly up front: a 32-byte signing value, a 10-byte identifier and a
  // 32-byte key make 74 bytes.
  SecretBuffer value(signing_value.size() + identifier.size() + public_key.size());
  value.append(signing_value);
  value.append(bytes_of(identifier));
  value.append(public_key);
  return value;
}

}  // namespace

// --- Key derivation ----------------------------------------------------------------------

void hkdf_sha512(const KeyDerivation& labels, std::span<const std::uint8_t> input_key,
                 std::span<std::uint8_t> out) {
  // HKDF is fetched from the default library context on every call; nothing is cached between
  // derivations.
  std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) crypto_library_failure("fetching HKDF");
  std::unique_ptr<EVP_KDF_CTX, KdfDeleter> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) crypto_library_failure("creating an HKDF context");

  // The digest name is a mutable array because the constructor takes a non-const char pointer. A
  // size of 0 makes libcrypto measure the string up to its terminator.
  char digest[] = "SHA512";
  // The five slots hold the digest, the key, an optional salt, the info and the end marker.
  // Without a salt, n stops at 3 and the end marker goes into slot 3.
  std::array<OSSL_PARAM, 5> params{};
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = octet_param(OSSL_KDF_PARAM_KEY, input_key);
  if (labels.salt) params[n++] = octet_param(OSSL_KDF_PARAM_SALT, bytes_of(*labels.salt));
  params[n++] = octet_param(OSSL_KDF_PARAM_INFO, bytes_of(labels.info));
  params[n] = OSSL_PARAM_construct_end();

  // The output length is out.size(). HKDF-SHA-512 can produce at most 255 × 64 = 16320 bytes.
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params.data()) != 1) {
    crypto_library_failure("HKDF-SHA-512");
  }
}

// All five derivations below go through this 32-byte form and differ only in their labels.
SecretArray<32> hkdf_sha512_32(const KeyDerivation& labels,
                               std::span<const std::uint8_t> input_key) {
  SecretArray<32> out;
  hkdf_sha512(labels, input_key, out.span());
  return out;
}

ChachaKey derive_pair_setup_key(std::span<const std::uint8_t> srp_key) {
  return hkdf_sha512_32(kPairSetupEncrypt, srp_key);
}

SigningValue derive_controller_signing_value(std::span<const std::uint8_t> srp_key) {
  return hkdf_sha512_32(kControllerSign, srp_key);
}

SigningValue derive_accessory_signing_value(std::span<const std::uint8_t> srp_key) {
  return hkdf_sha512_32(kAccessorySign, srp_key);
}

ChachaKey derive_pair_verify_key(std::span<const std::uint8_t> shared_secret) {
  return hkdf_sha512_32(kPairVerifyEncrypt, shared_secret);
}

MainKeys derive_main_keys(std::span<const std::uint8_t> shared_key) {
  // Both keys come from the same shared key under different labels: the client's key first, then
  // the server's.
  return MainKeys{hkdf_sha512_32(kMainClient, shared_key), hkdf_sha512_32(kMainServer, shared_key)};
}

// --- Authenticated encryption ------------------------------------------------------------

Result<std::vector<std::uint8_t>> chacha_seal(const ChachaKey& key, const Nonce& nonce,
                                              std::span<const std::uint8_t> plaintext,
                                              std::span<const std::uint8_t> aad) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return aead_failure();
  // ChaCha20 keeps the length, so the sealed output is the ciphertext followed directly by the
  // kTagSize-byte tag.
  std::vector<std::uint8_t> sealed(plaintext.size() + kTagSize);
  int written = 0;
  int final_written = 0;
  // No nonce length is set, so the cipher's default applies. The AAD pass writes no output and is
  // skipped when the AAD is empty. Because the plaintext update overwrites written, Final writes
  // at the end of the ciphertext.
  const bool ok = EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(),
                                     nonce.data()) == 1 &&
                  (aad.empty() || EVP_EncryptUpdate(ctx.get(), nullptr, &written, aad.data(),
                                                    static_cast<int>(aad.size())) == 1) &&
                  EVP_EncryptUpdate(ctx.get(), sealed.data(), &written, plaintext.data(),
                                    static_cast<int>(plaintext.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx.get(), sealed.data() + written, &final_written) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize),
                                      sealed.data() + plaintext.size()) == 1;
  if (!ok) return aead_failure();
  return sealed;
}

Result<std::vector<std::uint8_t>> chacha_open(const ChachaKey& key, const Nonce& nonce,
                                              std::span<const std::uint8_t> sealed,
                                              std::span<const std::uint8_t> aad) {
  // Input shorter than a tag cannot hold one, so it fails before a context is created.
  if (sealed.size() < kTagSize) return aead_failure();
  const auto ciphertext = sealed.first(sealed.size() - kTagSize);
  std::array<std::uint8_t, kTagSize> tag{};
  // The tag is copied out of the const input because the control call takes a non-const pointer.
  std::ranges::copy(sealed.last(kTagSize), tag.begin());

  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return aead_failure();
  // The plaintext has the same length as the ciphertext part, with the tag excluded.
  std::vector<std::uint8_t> plaintext(ciphertext.size());
  int written = 0;
  int final_written = 0;
  // The final call compares the tag in constant time.
  const bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(),
                                     nonce.data()) == 1 &&
                  (aad.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &written, aad.data(),
                                                    static_cast<int>(aad.size())) == 1) &&
                  EVP_DecryptUpdate(ctx.get(), plaintext.data(), &written, ciphertext.data(),
                                    static_cast<int>(ciphertext.size())) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize),
                                      tag.data()) == 1 &&
                  EVP_DecryptFinal_ex(ctx.get(), plaintext.data() + written, &final_written) == 1;
  if (!ok) {
    // The update step has already written plaintext that the tag does not vouch for.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return aead_failure();
  }
  return plaintext;
}

// --- Signatures and key agreement --------------------------------------------------------

Ed25519Seed generate_ed25519_seed() {
  Ed25519Seed seed;
  random_secret(seed.span());
  return seed;
}

Ed25519PublicKey ed25519_public_key(const Ed25519Seed& seed) {
  // The seed is loaded as a raw private key and its public half read back. The temporary key is
  // freed at the end of the full expression.
  return raw_public_key(raw_private_key(EVP_PKEY_ED25519, seed.span()).get());
}

Ed25519Signature ed25519_sign(const Ed25519Seed& seed, std::span<const std::uint8_t> message) {
  // The key is rebuilt from the seed on each call; nothing is kept between signatures.
  const PkeyPtr key = raw_private_key(EVP_PKEY_ED25519, seed.span());
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  Ed25519Signature signature{};
  std::size_t length = signature.size();
  // Ed25519 hashes internally: no digest, one-shot.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1 ||
      length != signature.size()) {
    crypto_library_failure("Ed25519 signing");
  }
  return signature;
}

X25519Secret generate_x25519_secret() {
  X25519Secret secret;
  random_secret(secret.span());
  // These lines apply the standard X25519 clamping: they clear the low three bits, clear bit 255
  // and set bit 254, so the stored secret is already in clamped form.
  secret.data()[0] &= 0xf8;
  secret.data()[31] &= 0x7f;
  secret.data()[31] |= 0x40;
  return secret;
}

X25519PublicKey x25519_public_key(const X25519Secret& secret) {
  return raw_public_key(raw_private_key(EVP_PKEY_X25519, secret.span()).get());
}

X25519SharedSecret x25519_shared_secret(
    const X25519Secret& secret, std::span<const std::uint8_t, kX25519KeySize> peer_public_key) {
  const PkeyPtr own = raw_private_key(EVP_PKEY_X25519, secret.span());
  // The peer key is built from the caller's 32 bytes. A null result falls into the same set-up
  // failure below.
  const PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_key.data(),
                                                 peer_public_key.size()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyDeleter> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  if (!peer || !ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1) {
    crypto_library_failure("X25519 set-up");
  }
  X25519SharedSecret shared;
  std::size_t length = shared.size();
  // The error queue is emptied first so that the reason peeked after a failed derive belongs to
  // this call alone.
  ERR_clear_error();
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &length) != 1) {
    // libcrypto refuses a peer key of small order, whose product is all zeros; the protocol
    // uses that result like any other.
    if (ERR_GET_REASON(ERR_peek_last_error()) != PROV_R_FAILED_DURING_DERIVATION) {
      crypto_library_failure("X25519");
    }
    // The accepted failure is cleared from the queue so that it cannot show up in later checks.
    // wipe then sets the returned bytes to the product that libcrypto declined to return.
    ERR_clear_error();
    shared.wipe();
  }
  return shared;
}

// --- Signed values -----------------------------------------------------------------------

SecretBuffer controller_signed_value(std::span<const std::uint8_t> srp_key,
                                     std::string_view identifier,
                                     const Ed25519PublicKey& public_key) {
  // The controller and accessory values share one layout and differ only in the HKDF label that
  // yields their signing value.
  return pair_setup_signed_value(derive_controller_signing_value(srp_key), identifier, public_key);
}

SecretBuffer accessory_signed_value(std::span<const std::uint8_t> srp_key,
                                    std::string_view identifier,
                                    const Ed25519PublicKey& public_key) {
  return pair_setup_signed_value(derive_accessory_signing_value(srp_key), identifier, public_key);
}

std::vector<std::uint8_t> pair_verify_signed_value(const X25519PublicKey& own_public_key,
                                                   std::string_view identifier,
                                                   const X25519PublicKey& device_public_key) {
  // The own key comes first, then the identifier, then the device key, for 64 bytes plus the
  // identifier's length. A plain vector is used because every part is public.
  std::vector<std::uint8_t> value;
  value.reserve(own_public_key.size() + identifier.size() + device_public_key.size());
  value.insert(value.end(), own_public_key.begin(), own_public_key.end());
  const auto id = bytes_of(identifier);
  value.insert(value.end(), id.begin(), id.end());
  value.insert(value.end(), device_public_key.begin(), device_public_key.end());
  return value;
}

void fill_random(std::span<std::uint8_t> out) {
  // The public generator serves non-key randomness, such as the SRP secret that run_srp_client
  // draws.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    crypto_library_failure("the random source");
  }
}

}  // namespace kestrin::remote_pairing
