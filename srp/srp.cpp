// SRP-6a arithmetic on OpenSSL big integers: group, verifier, public values, session key, proofs.
#include "srp/srp.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <utility>

namespace kestrin::srp {

void BnDeleter::operator()(BIGNUM* bn) const noexcept { BN_clear_free(bn); }
void BnCtxDeleter::operator()(BN_CTX* ctx) const noexcept { BN_CTX_free(ctx); }
void BnMontDeleter::operator()(BN_MONT_CTX* mont) const noexcept { BN_MONT_CTX_free(mont); }

namespace {

// RFC 5054's 3072-bit prime (RFC 3526 group 15).
constexpr std::array<std::uint8_t, 384> kN3072 = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC9, 0x0F, 0xDA, 0xA2, 0x21, 0x68, 0xC2, 0x34,
    0xC4, 0xC6, 0x62, 0x8B, 0x80, 0xDC, 0x1C, 0xD1, 0x29, 0x02, 0x4E, 0x08, 0x8A, 0x67, 0xCC, 0x74,
    0x02, 0x0B, 0xBE, 0xA6, 0x3B, 0x13, 0x9B, 0x22, 0x51, 0x4A, 0x08, 0x79, 0x8E, 0x34, 0x04, 0xDD,
    0xEF, 0x95, 0x19, 0xB3, 0xCD, 0x3A, 0x43, 0x1B, 0x30, 0x2B, 0x0A, 0x6D, 0xF2, 0x5F, 0x14, 0x37,
    0x4F, 0xE1, 0x35, 0x6D, 0x6D, 0x51, 0xC2, 0x45, 0xE4, 0x85, 0xB5, 0x76, 0x62, 0x5E, 0x7E, 0xC6,
    0xF4, 0x4C, 0x42, 0xE9, 0xA6, 0x37, 0xED, 0x6B, 0x0B, 0xFF, 0x5C, 0xB6, 0xF4, 0x06, 0xB7, 0xED,
    0xEE, 0x38, 0x6B, 0xFB, 0x5A, 0x89, 0x9F, 0xA5, 0xAE, 0x9F, 0x24, 0x11, 0x7C, 0x4B, 0x1F, 0xE6,
    0x49, 0x28, 0x66, 0x51, 0xEC, 0xE4, 0x5B, 0x3D, 0xC2, 0x00, 0x7C, 0xB8, 0xA1, 0x63, 0xBF, 0x05,
    0x98, 0xDA, 0x48, 0x36, 0x1C, 0x55, 0xD3, 0x9A, 0x69, 0x16, 0x3F, 0xA8, 0xFD, 0x24, 0xCF, 0x5F,
    0x83, 0x65, 0x5D, 0x23, 0xDC, 0xA3, 0xAD, 0x96, 0x1C, 0x62, 0xF3, 0x56, 0x20, 0x85, 0x52, 0xBB,
    0x9E, 0xD5, 0x29, 0x07, 0x70, 0x96, 0x96, 0x6D, 0x67, 0x0C, 0x35, 0x4E, 0x4A, 0xBC, 0x98, 0x04,
    0xF1, 0x74, 0x6C, 0x08, 0xCA, 0x18, 0x21, 0x7C, 0x32, 0x90, 0x5E, 0x46, 0x2E, 0x36, 0xCE, 0x3B,
    0xE3, 0x9E, 0x77, 0x2C, 0x18, 0x0E, 0x86, 0x03, 0x9B, 0x27, 0x83, 0xA2, 0xEC, 0x07, 0xA2, 0x8F,
    0xB5, 0xC5, 0x5D, 0xF0, 0x6F, 0x4C, 0x52, 0xC9, 0xDE, 0x2B, 0xCB, 0xF6, 0x95, 0x58, 0x17, 0x18,
    0x39, 0x95, 0x49, 0x7C, 0xEA, 0x95, 0x6A, 0xE5, 0x15, 0xD2, 0x26, 0x18, 0x98, 0xFA, 0x05, 0x10,
    0x15, 0x72, 0x8E, 0x5A, 0x8A, 0xAA, 0xC4, 0x2D, 0xAD, 0x33, 0x17, 0x0D, 0x04, 0x50, 0x7A, 0x33,
    0xA8, 0x55, 0x21, 0xAB, 0xDF, 0x1C, 0xBA, 0x64, 0xEC, 0xFB, 0x85, 0x04, 0x58, 0xDB, 0xEF, 0x0A,
    0x8A, 0xEA, 0x71, 0x57, 0x5D, 0x06, 0x0C, 0x7D, 0xB3, 0x97, 0x0F, 0x85, 0xA6, 0xE1, 0xE4, 0xC7,
    0xAB, 0xF5, 0xAE, 0x8C, 0xDB, 0x09, 0x33, 0xD7, 0x1E, 0x8C, 0x94, 0xE0, 0x4A, 0x25, 0x61, 0x9D,
    0xCE, 0xE3, 0xD2, 0x26, 0x1A, 0xD2, 0xEE, 0x6B, 0xF1, 0x2F, 0xFA, 0x06, 0xD9, 0x8A, 0x08, 0x64,
    0xD8, 0x76, 0x02, 0x73, 0x3E, 0xC8, 0x6A, 0x64, 0x52, 0x1F, 0x2B, 0x18, 0x17, 0x7B, 0x20, 0x0C,
    0xBB, 0xE1, 0x17, 0x57, 0x7A, 0x61, 0x5D, 0x6C, 0x77, 0x09, 0x88, 0xC0, 0xBA, 0xD9, 0x46, 0xE2,
    0x08, 0xE2, 0x4F, 0xA0, 0x74, 0xE5, 0xAB, 0x31, 0x43, 0xDB, 0x5B, 0xFC, 0xE0, 0xFD, 0x10, 0x8E,
    0x4B, 0x82, 0xD1, 0x20, 0xA9, 0x3A, 0xD2, 0xCA, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
};
constexpr std::array<std::uint8_t, 1> kG3072 = {0x05};

// With valid arguments OpenSSL's big-number calls fail only when memory runs out.
template <typename T>
T* checked(T* ptr) {
  if (ptr == nullptr) throw std::bad_alloc();
  return ptr;
}
void checked(int ok) {
  if (ok != 1) throw std::bad_alloc();
}

BnPtr new_bn() { return BnPtr(checked(BN_new())); }
BnCtxPtr new_ctx() { return BnCtxPtr(checked(BN_CTX_new())); }

BnPtr bn_from_bytes(ByteView bytes) {
  return BnPtr(checked(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr)));
}

// bytes(X): minimal big-endian, empty for zero.
Bytes bn_to_bytes(const BIGNUM* bn) {
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  return out;
}

// Writes the digest where the caller keeps it, so a secret one never passes through a copy.
void sha512_into(std::span<std::uint8_t, kDigestSize> out, std::initializer_list<ByteView> parts) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(checked(EVP_MD_CTX_new()),
                                                              &EVP_MD_CTX_free);
  checked(EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr));
  for (const ByteView part : parts) checked(EVP_DigestUpdate(ctx.get(), part.data(), part.size()));
  checked(EVP_DigestFinal_ex(ctx.get(), out.data(), nullptr));
}

Digest sha512(std::initializer_list<ByteView> parts) {
  Digest out{};
  sha512_into(out, parts);
  return out;
}

// base^exponent mod N for a secret exponent, in constant time.
BnPtr power_secret(const SrpGroupParams& group, const BIGNUM* base, BIGNUM* exponent, BN_CTX* ctx) {
  BN_set_flags(exponent, BN_FLG_CONSTTIME);
  BnPtr out = new_bn();
  checked(BN_mod_exp_mont_consttime(out.get(), base, exponent, group.n(), ctx, group.mont()));
  return out;
}

// x = H(salt || H(user || ":" || password)), as an integer.
BnPtr compute_x(ByteView user, ByteView password, ByteView salt) {
  constexpr std::array<std::uint8_t, 1> kColon = {':'};
  Digest identity = sha512({user, kColon, password});
  Digest x = sha512({salt, identity});
  BnPtr out = bn_from_bytes(x);
  OPENSSL_cleanse(identity.data(), identity.size());
  OPENSSL_cleanse(x.data(), x.size());
  return out;
}

// B = (k * v + g^b) mod N.
BnPtr b_pub_of(const SrpGroupParams& group, BIGNUM* b, const BIGNUM* k, const BIGNUM* v,
               BN_CTX* ctx) {
  BnPtr kv = new_bn();
  checked(BN_mod_mul(kv.get(), k, v, group.n(), ctx));
  BnPtr gb = power_secret(group, group.g(), b, ctx);
  BnPtr out = new_bn();
  checked(BN_mod_add(out.get(), kv.get(), gb.get(), group.n(), ctx));
  return out;
}

// The peer's public value as received. It is used unreduced, as the peer computed its hashes
// over it. A value of 0 mod N would fix the shared secret, so it is refused. A value longer than
// N (2^3072 or more) cannot be padded into M1; no honest peer sends one, so it is refused in the
// same way rather than hashed under some invented rule.
std::expected<BnPtr, SrpAuthError> peer_value(const SrpGroupParams& group, ByteView bytes,
                                              const char* name, BN_CTX* ctx) {
  BnPtr value = bn_from_bytes(bytes);
  if (static_cast<std::size_t>(BN_num_bytes(value.get())) > group.n_len()) {
    return std::unexpected(SrpAuthError::IllegalParameter(name));
  }
  BnPtr reduced = new_bn();
  checked(BN_nnmod(reduced.get(), value.get(), group.n(), ctx));
  if (BN_is_zero(reduced.get())) return std::unexpected(SrpAuthError::IllegalParameter(name));
  return value;
}

struct SessionValues {
  SessionKey key;
  Digest client_proof;
  Digest server_proof;
};

// u = H(A || B), with A as the convention hashes it there.
BnPtr scrambler(const SrpGroupParams& group, const Bytes& a_pub, const Bytes& b_pub,
                SrpConvention convention) {
  if (convention == SrpConvention::PaddedA) {
    return bn_from_bytes(sha512({pad_to_n(a_pub, group.n_len()), b_pub}));
  }
  return bn_from_bytes(sha512({a_pub, b_pub}));
}

// K, M1 and M2 from the shared secret, A and B padded where the convention pads them.
SessionValues derive_session(const SrpGroupParams& group, ByteView user, ByteView salt,
                             const Bytes& a_pub, const Bytes& b_pub, const BIGNUM* secret,
                             SrpConvention convention) {
  Bytes s = bn_to_bytes(secret);
  SessionValues out{};
  sha512_into(out.key.span(), {s});
  OPENSSL_cleanse(s.data(), s.size());
  const Bytes padded_a = pad_to_n(a_pub, group.n_len());
  if (convention == SrpConvention::PaddedA) {
    out.client_proof =
        sha512({group.hn_xor_hg(), sha512({user}), salt, a_pub, b_pub, out.key.span()});
    out.server_proof = sha512({padded_a, out.client_proof, out.key.span()});
  } else {
    out.client_proof = sha512({group.hn_xor_hg(), sha512({user}), salt, padded_a,
                               pad_to_n(b_pub, group.n_len()), out.key.span()});
    out.server_proof = sha512({a_pub, out.client_proof, out.key.span()});
  }
  return out;
}

// Constant time over the 64 bytes; the length is public, so a wrong one may return early.
bool proof_matches(const Digest& expected, ByteView received) {
  return received.size() == expected.size() &&
         CRYPTO_memcmp(expected.data(), received.data(), expected.size()) == 0;
}

}  // namespace

SrpGroupParams::SrpGroupParams(ByteView n_bytes, ByteView g_bytes)
    : n_(bn_from_bytes(n_bytes)), g_(bn_from_bytes(g_bytes)), mont_(checked(BN_MONT_CTX_new())) {
  n_bytes_ = bn_to_bytes(n_.get());
  g_bytes_ = bn_to_bytes(g_.get());
  BnCtxPtr ctx = new_ctx();
  checked(BN_MONT_CTX_set(mont_.get(), n_.get(), ctx.get()));
  k_ = bn_from_bytes(compute_k(*this));
  const Digest hn = sha512({n_bytes_});
  const Digest hg = sha512({g_bytes_});
  for (std::size_t i = 0; i < hn_xor_hg_.size(); ++i) hn_xor_hg_[i] = hn[i] ^ hg[i];
}

const SrpGroupParams& G_3072() {
  static const SrpGroupParams group(kN3072, kG3072);
  return group;
}

Digest compute_k(const SrpGroupParams& group) {
  return sha512({group.n_bytes(), pad_to_n(group.g_bytes(), group.n_len())});
}

Bytes pad_to_n(ByteView bytes, std::size_t n_len) {
  // Cutting bytes off would change the value; a caller that gets here has a bug.
  if (bytes.size() > n_len) throw std::length_error("pad_to_n: input longer than the target");
  Bytes out(n_len, 0);
  std::copy(bytes.begin(), bytes.end(), out.end() - static_cast<std::ptrdiff_t>(bytes.size()));
  return out;
}

std::string debug_text(const SrpAuthError& error) {
  const char* name =
      error.kind() == SrpAuthError::Kind::IllegalParameter ? "IllegalParameter" : "BadRecordMac";
  // The payloads are fixed identifiers ("a_pub", "client", ...): nothing to escape.
  return std::string(name) + "(\"" + error.text() + "\")";
}

std::expected<void, SrpAuthError> SrpClientSession::check_server_proof(ByteView proof) const {
  if (!proof_matches(server_proof, proof))
    return std::unexpected(SrpAuthError::BadRecordMac("server"));
  return {};
}

std::expected<void, SrpAuthError> SrpServerSession::check_client_proof(ByteView proof) const {
  if (!proof_matches(client_proof, proof))
    return std::unexpected(SrpAuthError::BadRecordMac("client"));
  return {};
}

Bytes SrpClient::compute_a_pub(SecretView a) const {
  BnCtxPtr ctx = new_ctx();
  BnPtr secret = bn_from_bytes(a);
  return bn_to_bytes(power_secret(group_, group_.g(), secret.get(), ctx.get()).get());
}

Bytes SrpClient::compute_v(ByteView user, ByteView password, ByteView salt) const {
  BnCtxPtr ctx = new_ctx();
  BnPtr x = compute_x(user, password, salt);
  return bn_to_bytes(power_secret(group_, group_.g(), x.get(), ctx.get()).get());
}

std::expected<SrpClientSession, SrpAuthError> SrpClient::process_reply(
    SecretView a, ByteView user, ByteView password, ByteView salt, ByteView b_pub,
    SrpConvention convention) const {
  // B is checked before A is worked out, so a refused B costs no exponentiation.
  BnCtxPtr ctx = new_ctx();
  if (auto b_value = peer_value(group_, b_pub, "b_pub", ctx.get()); !b_value) {
    return std::unexpected(b_value.error());
  }
  return process_reply(a, compute_a_pub(a), user, password, salt, b_pub, convention);
}

std::expected<SrpClientSession, SrpAuthError> SrpClient::process_reply(
    SecretView a, ByteView a_pub, ByteView user, ByteView password, ByteView salt, ByteView b_pub,
    SrpConvention convention) const {
  BnCtxPtr ctx = new_ctx();
  auto b_value = peer_value(group_, b_pub, "b_pub", ctx.get());
  if (!b_value) return std::unexpected(b_value.error());

  BnPtr secret = bn_from_bytes(a);
  const Bytes a_bytes = bn_to_bytes(bn_from_bytes(a_pub).get());
  const Bytes b_bytes = bn_to_bytes(b_value->get());
  const BnPtr u = scrambler(group_, a_bytes, b_bytes, convention);

  // base = B - k * g^x mod N
  BnPtr x = compute_x(user, password, salt);
  const BnPtr gx = power_secret(group_, group_.g(), x.get(), ctx.get());
  BnPtr kgx = new_bn();
  checked(BN_mod_mul(kgx.get(), group_.k(), gx.get(), group_.n(), ctx.get()));
  BnPtr base = new_bn();
  checked(BN_mod_sub(base.get(), b_value->get(), kgx.get(), group_.n(), ctx.get()));

  // S = base^(u * x + a) mod N
  BnPtr exponent = new_bn();
  checked(BN_mul(exponent.get(), u.get(), x.get(), ctx.get()));
  checked(BN_add(exponent.get(), exponent.get(), secret.get()));
  const BnPtr shared = power_secret(group_, base.get(), exponent.get(), ctx.get());

  SessionValues s = derive_session(group_, user, salt, a_bytes, b_bytes, shared.get(), convention);
  return SrpClientSession{std::move(s.key), s.client_proof, s.server_proof};
}

Bytes SrpServer::compute_b_pub(SecretView b, ByteView k, ByteView v) const {
  BnCtxPtr ctx = new_ctx();
  BnPtr secret = bn_from_bytes(b);
  return bn_to_bytes(
      b_pub_of(group_, secret.get(), bn_from_bytes(k).get(), bn_from_bytes(v).get(), ctx.get())
          .get());
}

std::expected<SrpServerSession, SrpAuthError> SrpServer::process_reply(
    ByteView user, ByteView salt, SecretView b, ByteView v, ByteView a_pub,
    SrpConvention convention) const {
  // A is checked before B is worked out, so a refused A costs no exponentiation.
  BnCtxPtr ctx = new_ctx();
  if (auto a_value = peer_value(group_, a_pub, "a_pub", ctx.get()); !a_value) {
    return std::unexpected(a_value.error());
  }
  BnPtr secret = bn_from_bytes(b);
  const Bytes b_bytes = bn_to_bytes(
      b_pub_of(group_, secret.get(), group_.k(), bn_from_bytes(v).get(), ctx.get()).get());
  return process_reply(user, salt, b, v, a_pub, b_bytes, convention);
}

std::expected<SrpServerSession, SrpAuthError> SrpServer::process_reply(
    ByteView user, ByteView salt, SecretView b, ByteView v, ByteView a_pub, ByteView b_pub,
    SrpConvention convention) const {
  BnCtxPtr ctx = new_ctx();
  auto a_value = peer_value(group_, a_pub, "a_pub", ctx.get());
  if (!a_value) return std::unexpected(a_value.error());

  BnPtr secret = bn_from_bytes(b);
  const BnPtr verifier = bn_from_bytes(v);
  const Bytes b_bytes = bn_to_bytes(bn_from_bytes(b_pub).get());
  const Bytes a_bytes = bn_to_bytes(a_value->get());
  const BnPtr u = scrambler(group_, a_bytes, b_bytes, convention);

  // S = (A * v^u)^b mod N; u is public, so v^u needs no constant-time care.
  BnPtr vu = new_bn();
  checked(BN_mod_exp_mont(vu.get(), verifier.get(), u.get(), group_.n(), ctx.get(), group_.mont()));
  BnPtr base = new_bn();
  checked(BN_mod_mul(base.get(), a_value->get(), vu.get(), group_.n(), ctx.get()));
  const BnPtr shared = power_secret(group_, base.get(), secret.get(), ctx.get());

  SessionValues s = derive_session(group_, user, salt, a_bytes, b_bytes, shared.get(), convention);
  return SrpServerSession{std::move(s.key), s.client_proof, s.server_proof};
}

}  // namespace kestrin::srp
