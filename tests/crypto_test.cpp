// The pairing cryptography: published vectors for each primitive, the exact layouts of what
// is signed and sealed, the failures of opening, and the stop when libcrypto itself fails.
#include "src/remote_pairing/crypto.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <string_view>
#include <vector>

#include "src/bytes.hpp"
#include "src/error.hpp"
#include "src/secret.hpp"
#include "tests/support/hex.hpp"

namespace kestrin::remote_pairing {
namespace {

using Bytes = std::vector<std::uint8_t>;

using kestrin::test::from_hex;
using kestrin::test::secret_from_hex;

// A secret's bytes copied out of their wiping store, for comparison only.
template <std::size_t N>
Bytes copy_of_secret(const SecretArray<N>& secret) {
  return to_vector(secret.span());
}

// The overload for the growable buffer copies only its current bytes.
Bytes copy_of_secret(const SecretBuffer& buffer) { return to_vector(buffer.span()); }

// This identifier is 36 bytes long. With two 32-byte values around it, it makes up the 100-byte
// signed layouts checked at the end.
constexpr std::string_view kIdentifier = "5bd670ce-29c8-3369-a8a1-10ce44c7259e";
// Every AEAD failure below gives this one text, whether the input is too short, the tag differs,
// or the key or nonce is wrong.
constexpr std::string_view kAeadFailure = "RemotePairing(ChachaEncryption(Error))";

// --- Secret containers -------------------------------------------------------------------

TEST(SecretArray, MoveWipesTheSourceAndCloneCopies) {
  auto original = secret_from_hex<4>("01020304");
  const auto copy = original.clone();
  const SecretArray<4> moved = std::move(original);
  EXPECT_EQ(copy_of_secret(moved), from_hex("01020304"));
  EXPECT_EQ(copy_of_secret(copy), from_hex("01020304"));
  EXPECT_EQ(copy_of_secret(original), Bytes(4, 0));  // NOLINT: checking the moved-from state

  SecretArray<4> target = secret_from_hex<4>("ffffffff");
  // Move assignment replaces all four bytes, with nothing left of the earlier ffffffff.
  target = secret_from_hex<4>("0a0b0c0d");
  EXPECT_EQ(copy_of_secret(target), from_hex("0a0b0c0d"));
}

TEST(SecretBuffer, MoveEmptiesTheSourceAndResizeCutsOff) {
  // After append the contents are exactly the five appended bytes. The constructor argument
  // therefore adds no bytes of its own.
  SecretBuffer buffer(8);
  buffer.append(from_hex("0102030405"));
  const SecretBuffer copy = buffer.clone();
  SecretBuffer moved = std::move(buffer);
  // Unlike SecretArray, a moved-from SecretBuffer ends empty rather than zero-filled.
  EXPECT_TRUE(buffer.empty());  // NOLINT: checking the moved-from state
  EXPECT_EQ(copy_of_secret(moved), from_hex("0102030405"));
  EXPECT_EQ(copy_of_secret(copy), from_hex("0102030405"));
  // Shrinking keeps the leading bytes, here the first 2 of 5.
  moved.resize(2);
  EXPECT_EQ(copy_of_secret(moved), from_hex("0102"));
  moved.clear();
  EXPECT_TRUE(moved.empty());
}

// --- HKDF-SHA-512 ------------------------------------------------------------------------

// HKDF written out with HMAC-SHA-512, as RFC 5869 defines it.
Bytes reference_hkdf(const KeyDerivation& labels, const Bytes& input_key, std::size_t length) {
  // Extract step: PRK = HMAC(salt, input key). A missing salt becomes 64 zero bytes, the SHA-512
  // output length.
  const Bytes salt = labels.salt ? to_vector(bytes_of(*labels.salt)) : Bytes(64, 0);
  std::array<std::uint8_t, 64> prk{};
  unsigned int prk_length = 0;
  HMAC(EVP_sha512(), salt.data(), static_cast<int>(salt.size()), input_key.data(), input_key.size(),
       prk.data(), &prk_length);
  Bytes out;
  Bytes block;
  // Expand step: T(i) = HMAC(PRK, T(i-1) || info || i) with T(0) empty, joined and cut to length.
  // Example: 100 bytes need two 64-byte blocks, 128 bytes in all, cut to the first 100.
  for (std::uint8_t counter = 1; out.size() < length; ++counter) {
    Bytes message = block;
    const Bytes info = to_vector(bytes_of(labels.info));
    message.insert(message.end(), info.begin(), info.end());
    message.push_back(counter);
    // The block is sized to 64 before HMAC writes the digest into it. The message for this round
    // was already copied from the previous block.
    block.assign(64, 0);
    unsigned int block_length = 0;
    HMAC(EVP_sha512(), prk.data(), static_cast<int>(prk_length), message.data(), message.size(),
         block.data(), &block_length);
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(length);
  return out;
}

// Every derivation is checked at 32 bytes and at 100 bytes. The 100-byte output crosses a block
// boundary, so the chaining of T(1) into T(2) is covered. The rows also cover derivations with no
// salt and an empty input key.
TEST(Hkdf, EveryDerivationMatchesHmacComputedStepByStep) {
  const struct {
    const char* name;
    KeyDerivation labels;
    Bytes input_key;
  } rows[] = {
      {"pair-setup encrypt", kPairSetupEncrypt, Bytes(64, 0x4b)},
      {"controller sign", kControllerSign, Bytes(64, 0x4b)},
      {"accessory sign", kAccessorySign, Bytes(64, 0x4b)},
      {"pair-verify encrypt", kPairVerifyEncrypt, Bytes(32, 0x53)},
      {"main client, no salt", kMainClient, Bytes(64, 0x4b)},
      {"main server, no salt", kMainServer, Bytes(32, 0x00)},
      {"empty input key", kMainClient, Bytes{}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(copy_of_secret(hkdf_sha512_32(row.labels, row.input_key)),
              reference_hkdf(row.labels, row.input_key, 32));
    Bytes long_output(100);
    hkdf_sha512(row.labels, row.input_key, long_output);
    EXPECT_EQ(long_output, reference_hkdf(row.labels, row.input_key, 100));
  }
}

TEST(Hkdf, LabelsAreTheExactTexts) {
  // The labels are compared as exact text, since one changed byte changes every key derived from
  // them.
  EXPECT_EQ(kPairSetupEncrypt.salt, "Pair-Setup-Encrypt-Salt");
  EXPECT_EQ(kPairSetupEncrypt.info, "Pair-Setup-Encrypt-Info");
  EXPECT_EQ(kControllerSign.salt, "Pair-Setup-Controller-Sign-Salt");
  EXPECT_EQ(kControllerSign.info, "Pair-Setup-Controller-Sign-Info");
  EXPECT_EQ(kAccessorySign.salt, "Pair-Setup-Accessory-Sign-Salt");
  EXPECT_EQ(kAccessorySign.info, "Pair-Setup-Accessory-Sign-Info");
  EXPECT_EQ(kPairVerifyEncrypt.salt, "Pair-Verify-Encrypt-Salt");
  EXPECT_EQ(kPairVerifyEncrypt.info, "Pair-Verify-Encrypt-Info");
  EXPECT_FALSE(kMainClient.salt.has_value());
  EXPECT_EQ(kMainClient.info, "ClientEncrypt-main");
  EXPECT_FALSE(kMainServer.salt.has_value());
  EXPECT_EQ(kMainServer.info, "ServerEncrypt-main");
}

// Each named derivation over K = 64 bytes of 0x21, as worked out once outside this code base
// (Python's hmac and the openssl kdf command agree on them).
TEST(Hkdf, NamedDerivationsUseTheirLabels) {
  // Both main keys come from one call, so a client and server swapped inside derive_main_keys
  // would show up as two row mismatches.
  const Bytes k(64, 0x21);
  const MainKeys main = derive_main_keys(k);
  const struct {
    const char* name;
    Bytes derived;
    std::string_view hex;
  } rows[] = {
      {"pair-setup encrypt", copy_of_secret(derive_pair_setup_key(k)),
       "ec1373122b092e3a6d30d2155d015f5782fb52ff5212ac59db1cb6cb3849fb0a"},
      {"controller sign", copy_of_secret(derive_controller_signing_value(k)),
       "c5169dfa3a03f5d6321db922434b1f820efb9552264942253ea50bc750d23185"},
      {"accessory sign", copy_of_secret(derive_accessory_signing_value(k)),
       "b9fe47d74c28ed11bd36bdecc4b0845c83bfd2339dbcd5696a12f0ec8b76a0bd"},
      {"pair-verify encrypt", copy_of_secret(derive_pair_verify_key(k)),
       "e729bf5a44e1c5e4caf45f745cfd225e39fb827871ef54270b0ee7a5256965a8"},
      {"main client", copy_of_secret(main.client),
       "d99ebd366d72837a7bf0f557dd90511c3b4bbde5f0c3e745cab36195fab002c4"},
      {"main server", copy_of_secret(main.server),
       "ec898e611c38c74ea430fe96fca90e3731c71c3cf65f90fa67ef5185f871971e"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The Hkdf tests above already fix the algorithm. A mismatch here therefore points at a label
    // or at how a named function feeds K into HKDF.
    EXPECT_EQ(row.derived, from_hex(row.hex));
  }
}

// A libcrypto that cannot give what it is asked for ends the run with the one fatal stop.
TEST(CryptoLibraryFailure, EndsTheRunWithTheFatalStop) {
  // EXPECT_EXIT runs the block in a child process, so the broken default properties never reach
  // other tests. The child must exit with status 1 and print exactly that one line.
  EXPECT_EXIT(
      {
        // No provider has this property, so every later fetch fails.
        EVP_set_default_properties(nullptr, "provider=none");
        static_cast<void>(derive_pair_setup_key(Bytes(64, 0x01)));
      },
      testing::ExitedWithCode(1), "^libcrypto failed in fetching HKDF\n$");
}

// --- ChaCha20-Poly1305 -------------------------------------------------------------------

TEST(Chacha, Rfc8439AeadVector) {
  const auto key =
      secret_from_hex<32>("80843d7cfac1582c4b10a3d91a15ca33626c820eb794b6c91c3c1e49eaad21a3");
  Nonce nonce{};
  std::ranges::copy(from_hex("070000004041424344454647"), nonce.begin());
  const Bytes aad = from_hex("50515253c0c1c2c3c4c5c6c7");
  const Bytes plaintext = to_vector(bytes_of(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it."));
  const Bytes sealed = from_hex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69"
      "da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad67594"
      "5585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691");

  // With AAD, the sealed output is the ciphertext followed by the 16-byte tag. Opening must accept
  // exactly those bytes under the same AAD.
  EXPECT_EQ(chacha_seal(key, nonce, plaintext, aad), sealed);
  EXPECT_EQ(chacha_open(key, nonce, sealed, aad), plaintext);
}

TEST(Chacha, NoncesAreFourZeroBytesAndTheirLabel) {
  // Each 12-byte nonce is four zero bytes and then an eight-byte label. The three labels differ,
  // so the three messages sealed under one key never share a nonce.
  EXPECT_EQ(to_vector(kControllerIdentityNonce), from_hex("0000000050532d4d73673035"));
  EXPECT_EQ(to_vector(kAccessoryIdentityNonce), from_hex("0000000050532d4d73673036"));
  EXPECT_EQ(to_vector(kPairVerifyProofNonce), from_hex("0000000050562d4d73673033"));
}

// Sealing under each of our nonces gives the bytes that an independent ChaCha20-Poly1305
// (Python's cryptography package, checked against a plain transcription of RFC 8439) gives
// for the same key, nonce and text, and opens back to the text.
TEST(Chacha, SealsTheKnownBytesWithEachNonceAndOpensThem) {
  const auto key =
      secret_from_hex<32>("c52b9b446d4357156632abc81f6275164607af0bbf806a01f4898c9a347247b9");
  const struct {
    const char* name;
    Nonce nonce;
    std::string_view plaintext;
    std::string_view sealed_hex;  // ciphertext, then the 16-byte tag
  } rows[] = {
      {"PS-Msg05", kControllerIdentityNonce, "sealed identity",
       "2760dae41f3c802ca4519bfabd4823be500033f0b29779891070a7ffaa040b"},
      {"PS-Msg06", kAccessoryIdentityNonce, "sealed identity",
       "c6e28f00cedf6f1297bcce5f38312ae0707c2a143dd3229e21e10d17452f94"},
      {"PV-Msg03", kPairVerifyProofNonce, "sealed identity",
       "5d171cf5f290aec89158b9ffc114f3f33d157cb873bcfc1e86b0f75a022da6"},
      {"empty text, a tag alone", kPairVerifyProofNonce, "", "8f35e32d37a53cd78e5d1539452e5039"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes plaintext = to_vector(bytes_of(row.plaintext));
    // No AAD is passed here. Each 15-byte text therefore seals to 15 + 16 = 31 bytes (62 hex
    // digits), and the empty text seals to the 16-byte tag alone.
    const auto sealed = chacha_seal(key, row.nonce, plaintext);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(*sealed, from_hex(row.sealed_hex));
    EXPECT_EQ(chacha_open(key, row.nonce, *sealed), plaintext);
  }
}

TEST(Chacha, OpenFailures) {
  const ChachaKey key = derive_pair_setup_key(Bytes(64, 7));
  const Bytes sealed = *chacha_seal(key, kControllerIdentityNonce, bytes_of("device identity"));
  // Each call flips the lowest bit of one byte in a fresh copy, so sealed itself stays intact for
  // the later rows.
  auto flipped = [&](std::size_t index) {
    Bytes copy = sealed;
    copy[index] ^= 0x01;
    return copy;
  };
  const struct {
    const char* name;
    Bytes input;
    Nonce nonce;
  } rows[] = {
      {"15 bytes, shorter than a tag", Bytes(15, 0), kControllerIdentityNonce},
      {"empty", Bytes{}, kControllerIdentityNonce},
      {"a tag alone that does not match", Bytes(16, 0), kControllerIdentityNonce},
      {"first ciphertext byte flipped", flipped(0), kControllerIdentityNonce},
      {"last ciphertext byte flipped", flipped(sealed.size() - kTagSize - 1),
       kControllerIdentityNonce},
      {"tag byte flipped", flipped(sealed.size() - 1), kControllerIdentityNonce},
      {"the other side's nonce", sealed, kAccessoryIdentityNonce},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto opened = chacha_open(key, row.nonce, row.input);
    ASSERT_FALSE(opened);
    EXPECT_EQ(debug_text(opened.error()), kAeadFailure);
  }
  const ChachaKey other_key = derive_pair_setup_key(Bytes(64, 8));
  // A wrong key fails with the same text as a damaged input.
  const auto opened = chacha_open(other_key, kControllerIdentityNonce, sealed);
  ASSERT_FALSE(opened);
  EXPECT_EQ(debug_text(opened.error()), kAeadFailure);
}

// --- Ed25519 and X25519 ------------------------------------------------------------------

TEST(Ed25519, Rfc8032TestOne) {
  const auto seed =
      secret_from_hex<32>("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f");
  EXPECT_EQ(to_vector(ed25519_public_key(seed)),
            from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  // The message is empty, so this checks signing with no bytes at all.
  EXPECT_EQ(to_vector(ed25519_sign(seed, {})),
            from_hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb88215"
                     "90a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"));
}

TEST(Ed25519, GeneratedSeedsDiffer) {
  // Two fresh seeds matching would mean the generator is not random.
  EXPECT_NE(copy_of_secret(generate_ed25519_seed()), copy_of_secret(generate_ed25519_seed()));
}

TEST(X25519, Rfc7748KeyAgreement) {
  const auto alice =
      secret_from_hex<32>("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  const auto bob =
      secret_from_hex<32>("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6");
  const X25519PublicKey alice_public = x25519_public_key(alice);
  const X25519PublicKey bob_public = x25519_public_key(bob);
  EXPECT_EQ(to_vector(alice_public),
            from_hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(to_vector(bob_public),
            from_hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  const Bytes shared = from_hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(copy_of_secret(x25519_shared_secret(alice, bob_public)), shared);
  EXPECT_EQ(copy_of_secret(x25519_shared_secret(bob, alice_public)), shared);
}

TEST(X25519, GeneratedSecretIsClampedAndAgrees) {
  const X25519Secret own = generate_x25519_secret();
  const X25519Secret peer = generate_x25519_secret();
  // The secret is clamped as X25519 requires: the low three bits of the first byte are cleared,
  // the top bit of the last byte is cleared, and the bit below it is set.
  EXPECT_EQ(own.span()[0] & 0x07, 0);
  EXPECT_EQ(own.span()[31] & 0xc0, 0x40);
  // Each side, using its own secret and the other's public key, must reach the same shared secret.
  EXPECT_EQ(copy_of_secret(x25519_shared_secret(own, x25519_public_key(peer))),
            copy_of_secret(x25519_shared_secret(peer, x25519_public_key(own))));
}

TEST(X25519, SmallOrderPeerKeyGivesTheAllZeroSecret) {
  const X25519Secret own = generate_x25519_secret();
  const X25519PublicKey zero{};
  EXPECT_EQ(copy_of_secret(x25519_shared_secret(own, zero)), Bytes(32, 0));
}

// --- Signed values -----------------------------------------------------------------------

TEST(SignedValues, PairSetupLayoutIsSigningValueIdentifierPublicKey) {
  const Bytes k(64, 0x4b);
  Ed25519PublicKey public_key{};
  public_key.fill(0xee);
  const struct {
    const char* name;
    SecretBuffer value;
    SigningValue signing_value;
  } rows[] = {
      {"controller", controller_signed_value(k, kIdentifier, public_key),
       derive_controller_signing_value(k)},
      {"accessory", accessory_signed_value(k, kIdentifier, public_key),
       derive_accessory_signing_value(k)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Expected layout: the 32-byte signing value derived from K, then the 36 identifier bytes,
    // then the 32-byte public key, for 100 bytes in all.
    Bytes expected = copy_of_secret(row.signing_value);
    const Bytes id = to_vector(bytes_of(kIdentifier));
    expected.insert(expected.end(), id.begin(), id.end());
    expected.insert(expected.end(), public_key.begin(), public_key.end());
    ASSERT_EQ(row.value.size(), 100U);
    EXPECT_EQ(copy_of_secret(row.value), expected);
  }
  // The identifier and the key are the same for both rows, so only the derived signing value makes
  // the two layouts differ.
  EXPECT_NE(copy_of_secret(rows[0].value), copy_of_secret(rows[1].value));
}

TEST(SignedValues, PairVerifyPutsOwnKeyFirst) {
  X25519PublicKey own{};
  own.fill(0x01);
  X25519PublicKey device{};
  device.fill(0x02);
  // The signer's own X25519 key comes first, then the identifier, then the device's key: 32 + 36 +
  // 32 = 100 bytes.
  const Bytes value = pair_verify_signed_value(own, kIdentifier, device);
  Bytes expected(32, 0x01);
  const Bytes id = to_vector(bytes_of(kIdentifier));
  expected.insert(expected.end(), id.begin(), id.end());
  expected.insert(expected.end(), 32, 0x02);
  EXPECT_EQ(value, expected);
  EXPECT_EQ(value.size(), 100U);

  const auto seed = generate_ed25519_seed();
  // Swapping the two keys changes the signed bytes and so the signature. Each side must therefore
  // place the keys in its own order.
  EXPECT_NE(ed25519_sign(seed, value),
            ed25519_sign(seed, pair_verify_signed_value(device, kIdentifier, own)));
}

}  // namespace
}  // namespace kestrin::remote_pairing
