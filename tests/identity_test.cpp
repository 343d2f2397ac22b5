// The sealed identities and the pair-verify proof: their exact items, a value too long for one
// item, and the failures of opening.
#include "src/remote_pairing/identity.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "src/bytes.hpp"
#include "src/remote_pairing/crypto.hpp"
#include "src/remote_pairing/tlv.hpp"
#include "tests/support/hex.hpp"

namespace kestrin::remote_pairing {
namespace {

using Bytes = std::vector<std::uint8_t>;

using kestrin::test::from_hex;
using kestrin::test::secret_from_hex;

// Returns the data length of each item in order, to check how a payload was cut into pieces.
std::vector<std::size_t> item_sizes(const std::vector<TLV8Entry>& entries) {
  std::vector<std::size_t> sizes;
  for (const auto& entry : entries) sizes.push_back(entry.data.size());
  return sizes;
}

constexpr std::string_view kIdentifier = "5bd670ce-29c8-3369-a8a1-10ce44c7259e";
// The debug text of a failed open, which both the 15-byte input and the empty input below produce.
constexpr std::string_view kAeadFailure = "RemotePairing(ChachaEncryption(Error))";

// Members are initialised in declaration order, so seed must come before public_key and signature,
// which are computed from it. key comes from 64 bytes of 0x4b through the pair-setup derivation.
class SealedIdentity : public ::testing::Test {
 protected:
  Ed25519Seed seed =
      secret_from_hex<32>("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f");
  Ed25519PublicKey public_key = ed25519_public_key(seed);
  Ed25519Signature signature = ed25519_sign(seed, bytes_of("signed value"));
  ChachaKey key = derive_pair_setup_key(Bytes(64, 0x4b));

  // The items opening should return: Identifier as the UTF-8 bytes of kIdentifier, then PublicKey,
  // Signature and Info, in that order.
  std::vector<TLV8Entry> expected_items(const Bytes& info) const {
    return {
        TLV8Entry{PairingDataComponentType::Identifier, to_vector(bytes_of(kIdentifier))},
        TLV8Entry{PairingDataComponentType::PublicKey, to_vector(public_key)},
        TLV8Entry{PairingDataComponentType::Signature, to_vector(signature)},
        TLV8Entry{PairingDataComponentType::Info, info},
    };
  }
};

TEST_F(SealedIdentity, HoldsFourItemsInOrderEvenWithA255ByteInfo) {
  // 255 is the largest Info that fits in one item, and 0 and 200 cover smaller sizes.
  for (std::size_t info_size : {std::size_t{0}, std::size_t{200}, std::size_t{255}}) {
    SCOPED_TRACE(info_size);
    const Bytes info(info_size, 0x5a);
    const auto plaintext = identity_plaintext(kIdentifier, public_key, signature, info);
    ASSERT_TRUE(plaintext);
    // Four items with 2-byte headers add 8 bytes to the 36-byte identifier, 32-byte public key and
    // 64-byte signature, so a 255-byte Info gives 395 bytes.
    EXPECT_EQ(plaintext->size(), 8 + 36 + 32 + 64 + info_size);
    EXPECT_EQ(deserialize_tlv8(*plaintext), expected_items(info));
  }
}

TEST_F(SealedIdentity, InfoLongerThanOneItemIsRefused) {
  // 256 bytes is one past the single-item limit, so the plaintext is refused rather than Info
  // being split.
  const auto plaintext = identity_plaintext(kIdentifier, public_key, signature, Bytes(256, 1));
  ASSERT_FALSE(plaintext);
  EXPECT_EQ(debug_text(plaintext.error()),
            R"(InternalError("Info of 256 bytes does not fit in one TLV8 item"))");
  // The refusal also reaches seal_identity, which fails for a 300-byte Info.
  EXPECT_FALSE(seal_identity(key, kAccessoryIdentityNonce, kIdentifier, public_key, signature,
                             Bytes(300, 1)));
}

// Opening ignores how the EncryptedData pieces were cut and skips items of any other type.
TEST_F(SealedIdentity, OpensWhateverTheSplitAndOtherItemsBetween) {
  const Bytes info(250, 0x33);
  const auto sealed =
      seal_identity(key, kAccessoryIdentityNonce, kIdentifier, public_key, signature, info);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(open_identity(key, kAccessoryIdentityNonce, *sealed), expected_items(info));

  // As the responder sends it: 255-byte pieces, then State.
  std::vector<TLV8Entry> message = chunk_tlv(PairingDataComponentType::EncryptedData, *sealed);
  // A 250-byte Info makes a 390-byte plaintext, and the 16 bytes that sealing adds bring it to
  // 406, cut into 255 and 151.
  EXPECT_EQ(item_sizes(message), (std::vector<std::size_t>{255, 151}));
  // A trailing State item must not be taken into the ciphertext.
  message.push_back(TLV8Entry{PairingDataComponentType::State, {6}});
  EXPECT_EQ(open_identity_items(key, kAccessoryIdentityNonce, message), expected_items(info));

  // Split at odd points with an item of another type in between.
  const auto head = std::span(*sealed).first(10);
  const auto tail = std::span(*sealed).subspan(10);
  const std::vector<TLV8Entry> odd{
      TLV8Entry{PairingDataComponentType::EncryptedData, Bytes(head.begin(), head.end())},
      TLV8Entry{PairingDataComponentType::State, {5}},
      TLV8Entry{PairingDataComponentType::EncryptedData, Bytes(tail.begin(), tail.end())},
  };
  EXPECT_EQ(open_identity_items(key, kAccessoryIdentityNonce, odd), expected_items(info));
}

TEST_F(SealedIdentity, OpenFailures) {
  // Fifteen bytes is shorter than the 16 bytes that sealing adds, so these bytes cannot open even
  // as an empty plaintext.
  const auto fifteen = open_identity_items(
      key, kControllerIdentityNonce,
      std::vector<TLV8Entry>{TLV8Entry{PairingDataComponentType::EncryptedData, Bytes(15, 9)}});
  ASSERT_FALSE(fifteen);
  EXPECT_EQ(debug_text(fifteen.error()), kAeadFailure);

  // No items at all fail with the same error as a short ciphertext, not with a separate one.
  const auto none = open_identity_items(key, kControllerIdentityNonce, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(debug_text(none.error()), kAeadFailure);

  // Authentic, but not TLV8: an item whose length runs past the end.
  const auto garbage = chacha_seal(key, kControllerIdentityNonce, from_hex("0105aa"));
  ASSERT_TRUE(garbage);
  const auto parsed = open_identity(key, kControllerIdentityNonce, *garbage);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(debug_text(parsed.error()), "RemotePairing(MalformedTlv)");
}

TEST_F(SealedIdentity, PairVerifyProofHoldsIdentifierAndSignature) {
  // The proof uses its own key derivation and its own nonce, kPairVerifyProofNonce, rather than
  // the pair-setup ones.
  const ChachaKey verify_key = derive_pair_verify_key(Bytes(32, 0x99));
  const auto sealed = seal_pair_verify_proof(verify_key, kIdentifier, signature);
  ASSERT_TRUE(sealed);
  // A 38-byte Identifier item plus a 66-byte Signature item makes 104 bytes, and the 16 bytes
  // added by sealing bring it to 120.
  EXPECT_EQ(sealed->size(), 120U);
  const auto plaintext = chacha_open(verify_key, kPairVerifyProofNonce, *sealed);
  ASSERT_TRUE(plaintext);
  EXPECT_EQ(deserialize_tlv8(*plaintext),
            (std::vector<TLV8Entry>{
                TLV8Entry{PairingDataComponentType::Identifier, to_vector(bytes_of(kIdentifier))},
                TLV8Entry{PairingDataComponentType::Signature, to_vector(signature)},
            }));
}

}  // namespace
}  // namespace kestrin::remote_pairing
