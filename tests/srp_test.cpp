// SRP-6a: published vector, both roles against each other, padding rules, refused values, proofs.
#include "srp/srp.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string_view>
#include <type_traits>
#include <utility>

#include "src/bytes.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/srp_secrets.hpp"

namespace kestrin::srp {
namespace {

using test::from_hex;

// K is held where any copy must be spelled out: a session moves and never copies.
static_assert(!std::is_copy_constructible_v<SrpClientSession> &&
              std::is_nothrow_move_constructible_v<SrpClientSession>);
// The same move-only rule holds for the server's session.
static_assert(!std::is_copy_constructible_v<SrpServerSession> &&
              std::is_nothrow_move_constructible_v<SrpServerSession>);

// Copies bytes to the front of an N-byte array; a shorter input leaves zero bytes at the end.
template <std::size_t N>
std::array<std::uint8_t, N> to_array(ByteView bytes) {
  std::array<std::uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// One-shot SHA-512 over a buffer the test assembled itself.
Digest sha512_of(const Bytes& data) {
  Digest out{};
  // EVP_Digest returns 1 on success. A failure is recorded, but the zero digest is still returned.
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_sha512(), nullptr), 1);
  return out;
}

// Joins the parts in order, so the argument order is the order in which they are hashed.
Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (const ByteView part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Reads value as big-endian, adds one and writes it back with no leading zeros, so the result can
// be a byte longer. For example, 01 followed by 384 zero bytes becomes 01, 383 zeros, 01, which is
// still 385 bytes.
Bytes plus_one(ByteView value) {
  const BnPtr bn(BN_bin2bn(value.data(), static_cast<int>(value.size()), nullptr));
  BN_add_word(bn.get(), 1);
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn.get())));
  BN_bn2bin(bn.get(), out.data());
  return out;
}

// The client's session worked out step by step with plain big-number calls, to pin which
// encodings enter which hash: minimal A and B in u and M2, padded ones only in M1.
SrpClientSession reference_client(SecretView a_secret, std::string_view user,
                                  std::string_view password, ByteView salt, ByteView b_pub) {
  const SrpGroupParams& group = G_3072();
  // The context is scratch space for the modular operations below.
  const BnCtxPtr ctx(BN_CTX_new());
  // bn drops leading zero bytes of its input.
  auto bn = [](ByteView bytes) {
    return BnPtr(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  };
  // bytes gives the minimal encoding with no leading zeros, and an empty buffer for zero.
  auto bytes = [](const BnPtr& value) {
    Bytes out(static_cast<std::size_t>(BN_num_bytes(value.get())));
    BN_bn2bin(value.get(), out.data());
    return out;
  };
  // n is N's 384-byte encoding, hashed whole in k and in H(N).
  const Bytes n = bytes(BnPtr(BN_dup(group.n())));
  const BnPtr a = bn(a_secret);
  const BnPtr big_b = bn(b_pub);
  const BnPtr g(BN_new());
  // The generator is written out as 5 here, rather than read from the group.
  BN_set_word(g.get(), 5);

  const BnPtr big_a(BN_new());
  BN_mod_exp(big_a.get(), g.get(), a.get(), group.n(), ctx.get());
  const Bytes a_bytes = bytes(big_a);
  // B is re-encoded without leading zeros but not reduced mod N, so a B at or above N is hashed as
  // given.
  const Bytes b_bytes = bytes(big_b);
  // u = H(A | B) over the minimal encodings.
  const BnPtr u = bn(sha512_of(concat({a_bytes, b_bytes})));
  // k = H(N | PAD(g)): 383 zero bytes then 05 make g as long as N.
  const BnPtr k = bn(sha512_of(concat({n, Bytes(383, 0), Bytes{5}})));
  // x = H(salt | H(user ":" password)), with the password used as raw bytes.
  const Digest identity = sha512_of(concat({bytes_of(user), bytes_of(":"), bytes_of(password)}));
  const BnPtr x = bn(sha512_of(concat({salt, identity})));

  const BnPtr gx(BN_new()), kgx(BN_new()), base(BN_new()), ux(BN_new()), s(BN_new());
  BN_mod_exp(gx.get(), g.get(), x.get(), group.n(), ctx.get());
  BN_mod_mul(kgx.get(), k.get(), gx.get(), group.n(), ctx.get());
  // k·g^x is already below N, so B + N − k·g^x stays positive. BN_nnmod then brings it into [0,
  // N), which also folds in a B at or above N.
  BN_add(base.get(), group.n(), big_b.get());
  BN_sub(base.get(), base.get(), kgx.get());
  BN_nnmod(base.get(), base.get(), group.n(), ctx.get());
  // The exponent a + u·x is left unreduced, and BN_mod_exp reduces only the result.
  BN_mul(ux.get(), u.get(), x.get(), ctx.get());
  BN_add(ux.get(), ux.get(), a.get());
  BN_mod_exp(s.get(), base.get(), ux.get(), group.n(), ctx.get());

  SrpClientSession out{};
  // K = H(S), with S in minimal form.
  out.key = SessionKey(sha512_of(bytes(s)));
  // H(N) xor H(g), where g is hashed as the lone byte 05, not padded.
  Digest hn_xor_hg = sha512_of(n);
  const Digest hg = sha512_of(Bytes{5});
  for (std::size_t i = 0; i < hg.size(); ++i) hn_xor_hg[i] ^= hg[i];
  // Left-pads to 384 bytes. This is used only for M1, the one hash that takes padded A and B.
  const auto pad = [](const Bytes& value) { return concat({Bytes(384 - value.size(), 0), value}); };
  // M1 = H(H(N)^H(g) | H(user) | salt | PAD(A) | PAD(B) | K).
  out.client_proof = sha512_of(concat({hn_xor_hg, sha512_of(Bytes(user.begin(), user.end())), salt,
                                       pad(a_bytes), pad(b_bytes), out.key.span()}));
  // M2 = H(A | M1 | K), with A in minimal form again.
  out.server_proof = sha512_of(concat({a_bytes, out.client_proof, out.key.span()}));
  return out;
}

// Compares all three outputs, so one check covers K, M1 and M2 together.
void expect_same_session(const SrpClientSession& got, const SrpClientSession& want) {
  EXPECT_EQ(got.key, want.key);
  EXPECT_EQ(got.client_proof, want.client_proof);
  EXPECT_EQ(got.server_proof, want.server_proof);
}

// The published HomeKit vector (user "alice", password "password123"). None of its values has
// a leading zero byte, so it pins every step but not the handling of short values.
struct Vector {
  // N as stored hex, checked against the group's prime; k below is checked against compute_k.
  Bytes n = from_hex(
      "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
      "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
      "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
      "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
      "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
      "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
      "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
      "3995497CEA956AE515D2261898FA051015728E5A8AAAC42DAD33170D04507A33"
      "A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
      "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864"
      "D87602733EC86A64521F2B18177B200CBBE117577A615D6C770988C0BAD946E2"
      "08E24FA074E5AB3143DB5BFCE0FD108E4B82D120A93AD2CAFFFFFFFFFFFFFFFF");
  std::string_view user = "alice";
  std::string_view password = "password123";
  Bytes salt = from_hex("BEB25379D1A8581EB5A727673A2441EE");
  std::array<std::uint8_t, 32> a =
      to_array<32>(from_hex("60975527035CF2AD1989806F0407210BC81EDC04E2762A56AFD529DDDA2D4393"));
  std::array<std::uint8_t, 32> b =
      to_array<32>(from_hex("E487CB59D31AC550471E81F00F6928E01DDA08E974A004F49E61F5D105284D20"));
  Bytes k = from_hex(
      "A9C2E2559BF0EBB53F0CBBF62282906BEDE7F2182F00678211FBD5BDE5B28503"
      "3A4993503B87397F9BE5EC02080FEDBC0835587AD039060879B8621E8C3659E0");
  Bytes v = from_hex(
      "9B5E061701EA7AEB39CF6E3519655A853CF94C75CAF2555EF1FAF759BB79CB47"
      "7014E04A88D68FFC05323891D4C205B8DE81C2F203D8FAD1B24D2C109737F1BE"
      "BBD71F912447C4A03C26B9FAD8EDB3E780778E302529ED1EE138CCFC36D4BA31"
      "3CC48B14EA8C22A0186B222E655F2DF5603FD75DF76B3B08FF8950069ADD03A7"
      "54EE4AE88587CCE1BFDE36794DBAE4592B7B904F442B041CB17AEBAD1E3AEBE3"
      "CBE99DE65F4BB1FA00B0E7AF06863DB53B02254EC66E781E3B62A8212C86BEB0"
      "D50B5BA6D0B478D8C4E9BBCEC21765326FBD14058D2BBDE2C33045F03873E539"
      "48D78B794F0790E48C36AED6E880F557427B2FC06DB5E1E2E1D7E661AC482D18"
      "E528D7295EF7437295FF1A72D402771713F16876DD050AE5B7AD53CCB90855C9"
      "3956648358ADFD966422F52498732D68D1D7FBEF10D78034AB8DCB6F0FCF885C"
      "C2B2EA2C3E6AC86609EA058A9DA8CC63531DC915414DF568B09482DDAC1954DE"
      "C7EB714F6FF7D44CD5B86F6BD115810930637C01D0F6013BC9740FA2C633BA89");
  Bytes a_pub = from_hex(
      "FAB6F5D2615D1E323512E7991CC37443F487DA604CA8C9230FCB04E541DCE628"
      "0B27CA4680B0374F179DC3BDC7553FE62459798C701AD864A91390A28C93B644"
      "ADBF9C00745B942B79F9012A21B9B78782319D83A1F8362866FBD6F46BFC0DDB"
      "2E1AB6E4B45A9906B82E37F05D6F97F6A3EB6E182079759C4F6847837B62321A"
      "C1B4FA68641FCB4BB98DD697A0C73641385F4BAB25B793584CC39FC8D48D4BD8"
      "67A9A3C10F8EA12170268E34FE3BBE6FF89998D60DA2F3E4283CBEC1393D52AF"
      "724A57230C604E9FBCE583D7613E6BFFD67596AD121A8707EEC4694495703368"
      "6A155F644D5C5863B48F61BDBF19A53EAB6DAD0A186B8C152E5F5D8CAD4B0EF8"
      "AA4EA5008834C3CD342E5E0F167AD04592CD8BD279639398EF9E114DFAAAB919"
      "E14E850989224DDD98576D79385D2210902E9F9B1F2D86CFA47EE244635465F7"
      "1058421A0184BE51DD10CC9D079E6F1604E7AA9B7CF7883C7D4CE12B06EBE160"
      "81E23F27A231D18432D7D1BB55C28AE21FFCF005F57528D15A88881BB3BBB7FE");
  Bytes b_pub = from_hex(
      "40F57088A482D4C7733384FE0D301FDDCA9080AD7D4F6FDF09A01006C3CB6D56"
      "2E41639AE8FA21DE3B5DBA7585B275589BDB279863C562807B2B99083CD1429C"
      "DBE89E25BFBD7E3CAD3173B2E3C5A0B174DA6D5391E6A06E465F037A40062548"
      "39A56BF76DA84B1C94E0AE208576156FE5C140A4BA4FFC9E38C3B07B88845FC6"
      "F7DDDA93381FE0CA6084C4CD2D336E5451C464CCB6EC65E7D16E548A273E8262"
      "84AF2559B6264274215960FFF47BDD63D3AFF064D6137AF769661C9D4FEE4738"
      "2603C88EAA0980581D07758461B777E4356DDA5835198B51FEEA308D70F75450"
      "B71675C08C7D8302FD7539DD1FF2A11CB4258AA70D234436AA42B6A0615F3F91"
      "5D55CC3B966B2716B36E4D1A06CE5E5D2EA3BEE5A1270E8751DA45B60B997B0F"
      "FDB0F9962FEE4F03BEE780BA0A845B1D9271421783AE6601A61EA2E342E4F2E8"
      "BC935A409EAD19F221BD1B74E2964DD19FC845F60EFC09338B60B6B256D8CAC8"
      "89CCA306CC370A0B18C8B886E95DA0AF5235FEF4393020D2B7F3056904759042");
  Bytes key = from_hex(
      "5CBC219DB052138EE1148C71CD4498963D682549CE91CA24F098468F06015BEB"
      "6AF245C2093F98C3651BCA83AB8CAB2B580BBF02184FEFDF26142F73DF95AC50");
  Bytes m1 = from_hex(
      "5F7C14AB57ED0E94FD1D78C6B4DD09ED7E340B7E05D419A9FD760F6B35E523D1"
      "310777A1AE1D2826F596F3A85116CC457C7C964D4F44DED5559DA818C88B617F");
  Bytes m2 = from_hex(
      "2FA0E81F5CB73B88FA0964270F321DD641F2227A5D805C40F1BFE96AAF6A19FF"
      "CE8E23287965A39EAB9D5A02215F89E128177ED2C4F103E655A045531BCBF7AD");
};

// Both roles share one group object; the user, salt and vector are fixed for every test.
class SrpTest : public ::testing::Test {
 protected:
  const SrpGroupParams& group = G_3072();
  SrpClient client{group};
  SrpServer server{group};
  Vector vec;

  static constexpr std::string_view kUser = "Pair-Setup";
  const Bytes salt = from_hex("00112233445566778899AABBCCDDEEFF");

  // The verifier depends on the code, so roles given different codes hold different verifiers.
  Bytes verifier(std::string_view code) const {
    return client.compute_v(bytes_of(kUser), bytes_of(code), salt);
  }
  // B is built from the verifier for code, so in run it follows the server's code.
  Bytes b_pub_for(SecretView b, std::string_view code) const {
    return server.compute_b_pub(b, compute_k(group), verifier(code));
  }
  // No convention is passed, so every caller here gets the library's default.
  std::expected<SrpClientSession, SrpAuthError> client_reply(SecretView a, std::string_view code,
                                                             ByteView b_pub) const {
    return client.process_reply(a, bytes_of(kUser), bytes_of(code), salt, b_pub);
  }
  std::expected<SrpServerSession, SrpAuthError> server_reply(SecretView b, std::string_view code,
                                                             ByteView a_pub) const {
    return server.process_reply(bytes_of(kUser), salt, b, verifier(code), a_pub);
  }
  // Runs both roles, the client with client_code and the server with server_code.
  std::pair<SrpClientSession, SrpServerSession> run(SecretView a, SecretView b,
                                                    std::string_view client_code,
                                                    std::string_view server_code) const {
    // The client hashes a B made from the server's code while proving with its own, which is how a
    // wrong code shows up.
    auto c = client_reply(a, client_code, b_pub_for(b, server_code));
    auto s = server_reply(b, server_code, client.compute_a_pub(a));
    // value() throws, and so fails the test, if a role refused.
    return {std::move(c.value()), std::move(s.value())};
  }

  // A RAND_bytes failure is recorded, but the array is still returned, all zeros.
  static std::array<std::uint8_t, 32> random_secret() {
    std::array<std::uint8_t, 32> out{};
    EXPECT_EQ(RAND_bytes(out.data(), static_cast<int>(out.size())), 1);
    return out;
  }
  // The first secret, counting up from a fixed pattern, whose public value is shorter than N.
  template <typename PublicOf>
  static std::array<std::uint8_t, 32> secret_with_short_public(PublicOf public_of) {
    // The search lives in the test support code; the 0x5a pattern makes the search repeatable from
    // run to run.
    const auto secret = kestrin::test::find_secret(public_of, true, 0x5a);
    // On no match the test is marked failed, and the zero secret below lets the caller continue.
    if (!secret) ADD_FAILURE() << "no short public value found";
    return secret.value_or(kestrin::test::SrpSecret{});
  }
};

// G_3072 hands back the same object on every call, so the group is held once.
TEST_F(SrpTest, GroupHoldsTheStoredPrimeAndGenerator) {
  EXPECT_EQ(group.n_bytes(), vec.n);
  EXPECT_EQ(group.g_bytes(), Bytes{5});
  EXPECT_EQ(&G_3072(), &group);
}

// k's input is N (384 bytes) followed by g padded to 384 bytes, 768 bytes in all.
TEST_F(SrpTest, KHashesNThenGPaddedToN) {
  Bytes hashed = vec.n;
  hashed.resize(hashed.size() + 383, 0);
  hashed.push_back(0x05);
  ASSERT_EQ(hashed.size(), 768U);
  const Digest k = compute_k(group);
  EXPECT_EQ(k, sha512_of(hashed));
  EXPECT_EQ(Bytes(k.begin(), k.end()), vec.k);
}

// Rows cover a short input (382 zeros, then 01 02), a full one (unchanged) and an empty one (384
// zeros). An input longer than the target throws length_error.
TEST(PadToN, PutsZeroBytesInFront) {
  struct Row {
    const char* name;
    Bytes input;
    Bytes want;
  };
  Bytes full(384);
  for (std::size_t i = 0; i < full.size(); ++i) full[i] = static_cast<std::uint8_t>(i + 1);
  Bytes two_bytes_padded(384, 0);
  two_bytes_padded[382] = 0x01;
  two_bytes_padded[383] = 0x02;
  const Row rows[] = {
      {"two bytes", {0x01, 0x02}, two_bytes_padded},
      {"already full length", full, full},
      {"empty", {}, Bytes(384, 0)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(pad_to_n(row.input, 384), row.want);
  }
  EXPECT_THROW((void)pad_to_n(Bytes(385, 1), 384), std::length_error);
}

// The fixed secrets must first reproduce v, A and B. Then each role, run on its own, must reach
// the vector's K, M1 and M2.
TEST_F(SrpTest, PublishedVector) {
  const ByteView user = bytes_of(vec.user);
  const ByteView password = bytes_of(vec.password);
  EXPECT_EQ(client.compute_v(user, password, vec.salt), vec.v);
  EXPECT_EQ(client.compute_a_pub(vec.a), vec.a_pub);
  EXPECT_EQ(server.compute_b_pub(vec.b, vec.k, vec.v), vec.b_pub);

  const auto c = client.process_reply(vec.a, user, password, vec.salt, vec.b_pub);
  const auto s = server.process_reply(user, vec.salt, vec.b, vec.v, vec.a_pub);
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(s.has_value());
  // Both sessions go through the same three checks by packing their fields into tuples.
  for (const auto& [key, client_proof, server_proof] :
       {std::tuple{c->key.span(), c->client_proof, c->server_proof},
        std::tuple{s->key.span(), s->client_proof, s->server_proof}}) {
    EXPECT_EQ(Bytes(key.begin(), key.end()), vec.key);
    EXPECT_EQ(Bytes(client_proof.begin(), client_proof.end()), vec.m1);
    EXPECT_EQ(Bytes(server_proof.begin(), server_proof.end()), vec.m2);
  }
}

// Five rounds with fresh secrets, so a short A or B may or may not turn up.
TEST_F(SrpTest, ClientAndServerAgreeForRandomSecrets) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const auto a = random_secret();
    const auto b = random_secret();
    const auto [c, s] = run(a, b, "123456", "123456");
    EXPECT_EQ(c.key, s.key);
    EXPECT_TRUE(s.check_client_proof(c.client_proof).has_value());
    EXPECT_TRUE(c.check_server_proof(s.server_proof).has_value());
  }
}

// The client proves with 123457 against a verifier for 123456. The keys differ, and each check
// reports which proof failed.
TEST_F(SrpTest, WrongCodeFailsBothProofs) {
  const auto [c, s] = run(random_secret(), random_secret(), "123457", "123456");
  EXPECT_NE(c.key, s.key);
  EXPECT_EQ(s.check_client_proof(c.client_proof),
            std::unexpected(SrpAuthError::BadRecordMac("client")));
  EXPECT_EQ(c.check_server_proof(s.server_proof),
            std::unexpected(SrpAuthError::BadRecordMac("server")));
}

// The rows are zero in several lengths, N with and without a leading zero byte, and values longer
// than N. 2^3072 + 1 is not zero mod N, so its row is refused on length alone. The same secret
// serves as a for the client and b for the server.
TEST_F(SrpTest, RefusesPeerValuesThatAreZeroModNOrLongerThanN) {
  const Bytes two_to_3072 = concat({Bytes{1}, Bytes(384, 0)});
  struct Row {
    const char* name;
    Bytes value;
  };
  const Row rows[] = {
      {"384 zero bytes", Bytes(384, 0)},
      {"empty", {}},
      {"one zero byte", {0}},
      {"N", vec.n},
      {"N after a zero byte", concat({Bytes{0}, vec.n})},
      {"2^3072", two_to_3072},
      {"2^3072 + 1", plus_one(two_to_3072)},
      {"385 bytes of ff", Bytes(385, 0xff)},
  };
  const auto secret = random_secret();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(client_reply(secret, "123456", row.value),
              std::unexpected(SrpAuthError::IllegalParameter("b_pub")));
    EXPECT_EQ(server_reply(secret, "123456", row.value),
              std::unexpected(SrpAuthError::IllegalParameter("a_pub")));
  }
}

// Twenty leading zero bytes are added to each peer value, and the proofs must not change.
TEST_F(SrpTest, LeadingZeroBytesOfAPeerValueDoNotEnterTheHashes) {
  const auto a = random_secret();
  const auto b = random_secret();
  const Bytes b_pub = b_pub_for(b, "123456");
  const Bytes a_pub = client.compute_a_pub(a);
  const auto c = client_reply(a, "123456", b_pub);
  const auto c_long = client_reply(a, "123456", concat({Bytes(20, 0), b_pub}));
  const auto s = server_reply(b, "123456", a_pub);
  const auto s_long = server_reply(b, "123456", concat({Bytes(20, 0), a_pub}));
  ASSERT_TRUE(c && c_long && s && s_long);
  EXPECT_EQ(c_long->client_proof, c->client_proof);
  EXPECT_EQ(s_long->client_proof, s->client_proof);
  EXPECT_EQ(s_long->server_proof, s->server_proof);
}

// N + 1 is congruent to 1 mod N, yet its proof differs from B = 1, because u and M1 hash B's bytes
// as sent. The reference client pins exactly that.
TEST_F(SrpTest, BIsHashedUnreducedWhenAtLeastN) {
  const auto a = random_secret();
  const Bytes n_plus_one = plus_one(vec.n);
  ASSERT_EQ(n_plus_one.size(), 384U);
  const auto unreduced = client_reply(a, "123456", n_plus_one);
  const auto reduced = client_reply(a, "123456", Bytes{1});
  ASSERT_TRUE(unreduced.has_value());
  ASSERT_TRUE(reduced.has_value());
  expect_same_session(*unreduced, reference_client(a, kUser, "123456", salt, n_plus_one));
  EXPECT_NE(unreduced->client_proof, reduced->client_proof);
}

// A short public value is hashed short in u and M2 and padded in M1; both roles must agree.
TEST_F(SrpTest, ShortPublicValuesStillAgree) {
  // Each lambda gives the search a way to compute one role's public value; B uses code 123456 and
  // the fixture salt.
  const auto short_a =
      secret_with_short_public([&](SecretView a) { return client.compute_a_pub(a); });
  const auto short_b =
      secret_with_short_public([&](SecretView b) { return b_pub_for(b, "123456"); });
  struct Row {
    const char* name;
    std::array<std::uint8_t, 32> a;
    std::array<std::uint8_t, 32> b;
  };
  const Row rows[] = {
      {"short A", short_a, random_secret()},
      {"short B", random_secret(), short_b},
      {"both short", short_a, short_b},
  };
  // Each row checks the client against the step-by-step reference, then the two roles against each
  // other.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto [c, s] = run(row.a, row.b, "123456", "123456");
    expect_same_session(c,
                        reference_client(row.a, kUser, "123456", salt, b_pub_for(row.b, "123456")));
    EXPECT_EQ(c.key, s.key);
    EXPECT_TRUE(s.check_client_proof(c.client_proof).has_value());
    EXPECT_TRUE(c.check_server_proof(s.server_proof).has_value());
  }
}

TEST_F(SrpTest, ConventionsAgreeOnFullLengthAAndDifferOnShortA) {
  const auto short_a =
      secret_with_short_public([&](SecretView a) { return client.compute_a_pub(a); });
  // Draws secrets until A fills all 384 bytes.
  auto full_a = random_secret();
  while (client.compute_a_pub(full_a).size() < 384) full_a = random_secret();
  // B at full length, as the host always sends it; a short B would split the conventions too.
  auto b = random_secret();
  while (b_pub_for(b, "123456").size() < 384) b = random_secret();
  const Bytes b_pub = b_pub_for(b, "123456");
  // value() throws on a refusal, which fails the test.
  auto session = [&](SecretView a, SrpConvention convention) {
    return client.process_reply(a, bytes_of(kUser), bytes_of("123456"), salt, b_pub, convention)
        .value();
  };
  auto server_session = [&](SecretView a, SrpConvention convention) {
    return server
        .process_reply(bytes_of(kUser), salt, b, verifier("123456"), client.compute_a_pub(a),
                       convention)
        .value();
  };

  // Each convention agrees with itself, whatever the length of A.
  for (const SrpConvention convention : {SrpConvention::Compact, SrpConvention::PaddedA}) {
    // Each convention must agree with itself for both a short and a full-length A.
    for (const auto& a : {short_a, full_a}) {
      const auto c = session(a, convention);
      const auto s = server_session(a, convention);
      EXPECT_EQ(c.key, s.key);
      EXPECT_TRUE(s.check_client_proof(c.client_proof).has_value());
      EXPECT_TRUE(c.check_server_proof(s.server_proof).has_value());
    }
  }
  // With a 384-byte A (and B) the two are one and the same; with a short A they are not.
  expect_same_session(session(full_a, SrpConvention::Compact),
                      session(full_a, SrpConvention::PaddedA));
  // For a short A the two conventions give different keys, so the convention changes K itself and
  // not only M1.
  const auto compact = session(short_a, SrpConvention::Compact);
  const auto padded = session(short_a, SrpConvention::PaddedA);
  EXPECT_NE(compact.key, padded.key);
  EXPECT_NE(compact.client_proof, padded.client_proof);
}

// Only the exact 64-byte proof passes. Truncation, zero-extension and a single flipped low bit at
// either end are all refused.
TEST_F(SrpTest, ProofsOfOtherLengthsOrOneFlippedByteAreUnequal) {
  const auto [c, s] = run(random_secret(), random_secret(), "123456", "123456");
  // resize truncates or appends zeros. A flip index past the end, such as 99, leaves the bytes as
  // they are.
  auto changed = [](const Digest& proof, std::size_t length, std::size_t flip) {
    Bytes out(proof.begin(), proof.end());
    out.resize(length, 0);
    if (flip < out.size()) out[flip] ^= 0x01;
    return out;
  };
  struct Row {
    const char* name;
    std::size_t length;
    std::size_t flip;  // index of the byte to flip, or past the end for none
  };
  const Row rows[] = {
      {"63-byte prefix", 63, 99},    {"65-byte extension", 65, 99}, {"empty", 0, 99},
      {"first byte flipped", 64, 0}, {"last byte flipped", 64, 63},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(s.check_client_proof(changed(c.client_proof, row.length, row.flip)),
              std::unexpected(SrpAuthError::BadRecordMac("client")));
    EXPECT_EQ(c.check_server_proof(changed(s.server_proof, row.length, row.flip)),
              std::unexpected(SrpAuthError::BadRecordMac("server")));
  }
}

// debug_text prints the variant name, then its payload in quotes inside parentheses.
TEST(SrpAuthErrorText, ShowsVariantAndQuotedPayload) {
  EXPECT_EQ(debug_text(SrpAuthError::IllegalParameter("a_pub")), "IllegalParameter(\"a_pub\")");
  EXPECT_EQ(debug_text(SrpAuthError::BadRecordMac("client")), "BadRecordMac(\"client\")");
}

}  // namespace
}  // namespace kestrin::srp
