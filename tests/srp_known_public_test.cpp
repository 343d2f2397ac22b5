// SRP-6a: the roles given the public value they already sent agree, byte for byte, with the
// roles that work it out again.
#include <gtest/gtest.h>

#include <array>
#include <string_view>

#include "src/bytes.hpp"
#include "srp/srp.hpp"

namespace kestrin::srp {
namespace {

using Secret = std::array<std::uint8_t, kSecretSize>;

// Returns a secret whose bytes are all fill, except bytes 28 to 31, which hold tail big-endian.
// For example, tail 0x01020304 with fill 0xa5 gives a5 … a5 01 02 03 04, and tail 1 with fill 0
// gives the integer 1.
Secret secret_ending(std::uint32_t tail, std::uint8_t fill) {
  Secret out{};
  out.fill(fill);
  out[28] = static_cast<std::uint8_t>(tail >> 24);
  out[29] = static_cast<std::uint8_t>(tail >> 16);
  out[30] = static_cast<std::uint8_t>(tail >> 8);
  out[31] = static_cast<std::uint8_t>(tail);
  return out;
}

// One case: the client secret a, the server secret b, and the convention that all four
// process_reply calls of that case use.
struct Row {
  const char* name;
  Secret a;
  Secret b;
  SrpConvention convention;
};

// Each role builds its session twice. One build works its own public value out again from the
// secret; the other is handed the value it sent. All six fields must agree between the two builds,
// and the known sessions must accept each other's proofs.
TEST(SrpKnownPublicValue, SessionsMatchTheRolesThatRecomputeIt) {
  const SrpGroupParams& group = G_3072();
  const SrpClient client(group);
  const SrpServer server(group);
  const ByteView user = bytes_of("Pair-Setup");
  const ByteView pin = bytes_of("123456");
  std::array<std::uint8_t, 16> salt{};
  salt.fill(0x11);
  // v and k are worked out once, so every row's B rests on the same verifier and multiplier.
  const Bytes v = client.compute_v(user, pin, salt);
  const Digest k = compute_k(group);

  // a = 1 makes A the one byte 05; this b makes B 383 bytes long with this salt and code.
  const Row rows[] = {
      {"full length values", secret_ending(0x01020304, 0xa5), secret_ending(0x05060708, 0x5a),
       SrpConvention::Compact},
      {"one-byte A", secret_ending(1, 0), secret_ending(0x05060708, 0x5a), SrpConvention::Compact},
      {"one-byte A, A padded", secret_ending(1, 0), secret_ending(0x05060708, 0x5a),
       SrpConvention::PaddedA},
      {"short B", secret_ending(0x01020304, 0xa5), secret_ending(1464, 0), SrpConvention::Compact},
  };
  // SCOPED_TRACE tags any failure inside this loop with the row's name.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes a_pub = client.compute_a_pub(row.a);
    const Bytes b_pub = server.compute_b_pub(row.b, k, v);

    // The client overload without a_pub derives A from row.a; the one after it takes the a_pub
    // computed above.
    const auto client_again = client.process_reply(row.a, user, pin, salt, b_pub, row.convention);
    const auto client_known =
        client.process_reply(row.a, a_pub, user, pin, salt, b_pub, row.convention);
    // The server overload without b_pub derives B itself; the next one is handed the b_pub
    // computed above.
    const auto server_again = server.process_reply(user, salt, row.b, v, a_pub, row.convention);
    const auto server_known =
        server.process_reply(user, salt, row.b, v, a_pub, b_pub, row.convention);
    // ASSERT ends the whole test on any refusal, because the comparisons below dereference all
    // four results.
    ASSERT_TRUE(client_again && client_known && server_again && server_known);

    EXPECT_EQ(client_known->key, client_again->key);
    EXPECT_EQ(client_known->client_proof, client_again->client_proof);
    EXPECT_EQ(client_known->server_proof, client_again->server_proof);
    EXPECT_EQ(server_known->key, server_again->key);
    EXPECT_EQ(server_known->client_proof, server_again->client_proof);
    EXPECT_EQ(server_known->server_proof, server_again->server_proof);
    // The known sessions must also accept each other's proofs, not only match their recomputed
    // twins.
    EXPECT_TRUE(server_known->check_client_proof(client_known->client_proof));
    EXPECT_TRUE(client_known->check_server_proof(server_known->server_proof));
  }
  // This pins the claim in the table comment: with a = 1, A = g^1 mod N, which comes out as the
  // single byte 05.
  EXPECT_EQ(client.compute_a_pub(rows[1].a), Bytes{0x05});
  // B is returned in minimal form, one byte under N's length, so the "short B" row does test a
  // short value.
  EXPECT_EQ(server.compute_b_pub(rows[3].b, k, v).size(), group.n_len() - 1);
}

// Handing a role the public value it sent must not skip the checks on the peer's value.
TEST(SrpKnownPublicValue, RefusedPeerValuesStayRefused) {
  const SrpGroupParams& group = G_3072();
  const Secret secret = secret_ending(7, 0x33);
  const Bytes some_public = {0x05};
  const Bytes zero(group.n_len(), 0);
  // b_pub is N itself, which is zero mod N. The refusal names b_pub, and the other arguments are
  // filler.
  const auto client = SrpClient(group).process_reply(secret, some_public, bytes_of("Pair-Setup"),
                                                     bytes_of("1"), some_public, group.n_bytes());
  ASSERT_FALSE(client);
  EXPECT_EQ(debug_text(client.error()), "IllegalParameter(\"b_pub\")");
  // a_pub is n_len zero bytes, so it is zero. The refusal names a_pub, even though this role was
  // handed its own B.
  const auto server = SrpServer(group).process_reply(bytes_of("Pair-Setup"), some_public, secret,
                                                     some_public, zero, some_public);
  ASSERT_FALSE(server);
  EXPECT_EQ(debug_text(server.error()), "IllegalParameter(\"a_pub\")");
}

}  // namespace
}  // namespace kestrin::srp
