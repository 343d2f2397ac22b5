// SRP-6a over the 3072-bit group with SHA-512: the group, the client and server roles, their error.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/secret.hpp"

namespace kestrin::srp {

// The secrets a and b are drawn by the callers as 32 random bytes.
inline constexpr std::size_t kSecretSize = 32;
// K, M1 and M2 are SHA-512 digests.
inline constexpr std::size_t kDigestSize = 64;
// The user name that both roles of pair-setup hash with the code: always this fixed text.
inline constexpr std::string_view kPairSetupUser = "Pair-Setup";

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using SecretView = std::span<const std::uint8_t, kSecretSize>;
using Digest = std::array<std::uint8_t, kDigestSize>;
// K, which outlives the exchange as the pairing's key, wipes itself when dropped or moved from.
using SessionKey = SecretArray<kDigestSize>;

// Every BIGNUM is cleared on release: most of them hold or derive from a secret, and telling the
// others apart is not worth a second deleter.
struct BnDeleter {
  void operator()(BIGNUM* bn) const noexcept;
};
struct BnCtxDeleter {
  void operator()(BN_CTX* ctx) const noexcept;
};
struct BnMontDeleter {
  void operator()(BN_MONT_CTX* mont) const noexcept;
};
using BnPtr = std::unique_ptr<BIGNUM, BnDeleter>;
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxDeleter>;
using BnMontPtr = std::unique_ptr<BN_MONT_CTX, BnMontDeleter>;

// The group: modulus N and generator g, with what every exchange derives from them alone.
// Read-only once built, so one value may be shared between threads.
class SrpGroupParams {
 public:
  SrpGroupParams(ByteView n_bytes, ByteView g_bytes);

  [[nodiscard]] const BIGNUM* n() const { return n_.get(); }
  [[nodiscard]] const BIGNUM* g() const { return g_.get(); }
  // bytes(N) and bytes(g), minimal.
  [[nodiscard]] const Bytes& n_bytes() const { return n_bytes_; }
  [[nodiscard]] const Bytes& g_bytes() const { return g_bytes_; }
  // The length every padded value takes: that of bytes(N).
  [[nodiscard]] std::size_t n_len() const { return n_bytes_.size(); }
  [[nodiscard]] BN_MONT_CTX* mont() const { return mont_.get(); }
  [[nodiscard]] const BIGNUM* k() const { return k_.get(); }
  // H(bytes(N)) XOR H(bytes(g)), the first part of M1.
  [[nodiscard]] const Digest& hn_xor_hg() const { return hn_xor_hg_; }

 private:
  Bytes n_bytes_;
  Bytes g_bytes_;
  BnPtr n_;
  BnPtr g_;
  BnMontPtr mont_;
  BnPtr k_;
  Digest hn_xor_hg_{};
};

// The 3072-bit group of RFC 5054 with g = 5, built on first use.
[[nodiscard]] const SrpGroupParams& G_3072();

// k = H(bytes(N) || PAD(g)), as the 64 big-endian bytes of the digest.
[[nodiscard]] Digest compute_k(const SrpGroupParams& group);

// bytes with zero bytes put in front up to n_len. Throws std::length_error if bytes is longer
// than n_len: that is a caller's bug, as the roles refuse such peer values before padding.
[[nodiscard]] Bytes pad_to_n(ByteView bytes, std::size_t n_len);

class SrpAuthError {
 public:
  enum class Kind : std::uint8_t { IllegalParameter, BadRecordMac };

  // The peer's public value is refused; text names it: "a_pub" or "b_pub".
  [[nodiscard]] static SrpAuthError IllegalParameter(std::string text) {
    return {Kind::IllegalParameter, std::move(text)};
  }
  // A proof does not match; text names the side that sent it: "client" or "server".
  [[nodiscard]] static SrpAuthError BadRecordMac(std::string text) {
    return {Kind::BadRecordMac, std::move(text)};
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& text() const { return text_; }
  friend bool operator==(const SrpAuthError&, const SrpAuthError&) = default;

 private:
  SrpAuthError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// IllegalParameter("a_pub"), BadRecordMac("client").
[[nodiscard]] std::string debug_text(const SrpAuthError& error);

struct SrpClientSession {
  SessionKey key;
  Digest client_proof;  // M1, to send
  Digest server_proof;  // M2, expected from the server

  [[nodiscard]] std::expected<void, SrpAuthError> check_server_proof(ByteView proof) const;
};

struct SrpServerSession {
  SessionKey key;
  Digest client_proof;  // M1, expected from the client
  Digest server_proof;  // M2, to send

  [[nodiscard]] std::expected<void, SrpAuthError> check_client_proof(ByteView proof) const;
};

// Where A enters the hashes. Compact is this system's own rule: u and M2 take bytes(A) as it
// stands, M1 takes PAD(A) and PAD(B). PaddedA is the other widespread rule, followed by Apple's
// accessory code among others: u and M2 take PAD(A), M1 takes A and B unpadded. The two differ
// only when A (or B) is shorter than N, i.e. about once in 256 pairings.
enum class SrpConvention : std::uint8_t { Compact, PaddedA };

// Allocation failures inside OpenSSL are thrown as std::bad_alloc, like those of std::vector;
// the only errors these roles return are the protocol's own.
class SrpClient {
 public:
  explicit SrpClient(const SrpGroupParams& group) : group_(group) {}

  // bytes(A), A = g^a mod N.
  [[nodiscard]] Bytes compute_a_pub(SecretView a) const;
  // bytes(v), v = g^x mod N with x = H(salt || H(user || ":" || password)).
  [[nodiscard]] Bytes compute_v(ByteView user, ByteView password, ByteView salt) const;
  // b_pub is B as received.
  [[nodiscard]] std::expected<SrpClientSession, SrpAuthError> process_reply(
      SecretView a, ByteView user, ByteView password, ByteView salt, ByteView b_pub,
      SrpConvention convention = SrpConvention::Compact) const;
  // The same when the caller still holds bytes(A) as compute_a_pub gave it for this a: g^a,
  // a whole exponentiation, is not worked out a second time.
  [[nodiscard]] std::expected<SrpClientSession, SrpAuthError> process_reply(
      SecretView a, ByteView a_pub, ByteView user, ByteView password, ByteView salt, ByteView b_pub,
      SrpConvention convention = SrpConvention::Compact) const;

 private:
  const SrpGroupParams& group_;
};

class SrpServer {
 public:
  explicit SrpServer(const SrpGroupParams& group) : group_(group) {}

  // bytes(B), B = (k * v + g^b) mod N; k as compute_k gives it, v as compute_v gives it.
  [[nodiscard]] Bytes compute_b_pub(SecretView b, ByteView k, ByteView v) const;
  // a_pub is A as received.
  [[nodiscard]] std::expected<SrpServerSession, SrpAuthError> process_reply(
      ByteView user, ByteView salt, SecretView b, ByteView v, ByteView a_pub,
      SrpConvention convention = SrpConvention::Compact) const;
  // The same when the caller still holds bytes(B) as compute_b_pub gave it for this b and v
  // (the B it sent): g^b is not worked out a second time.
  [[nodiscard]] std::expected<SrpServerSession, SrpAuthError> process_reply(
      ByteView user, ByteView salt, SecretView b, ByteView v, ByteView a_pub, ByteView b_pub,
      SrpConvention convention = SrpConvention::Compact) const;

 private:
  const SrpGroupParams& group_;
};

}  // namespace kestrin::srp
