// Times the exponentiations of one pair-setup alone, with the SRP code's own OpenSSL calls.
#include "bench/floor.hpp"

#include <openssl/bn.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace kestrin::bench {

using srp::BnCtxPtr;
using srp::BnPtr;

namespace {

// Draws a value uniformly in [0, limit), used for v and the bases below N; a failed allocation or
// draw throws instead of leaving a null operand.
BnPtr random_below(const BIGNUM* limit) {
  BnPtr out(BN_new());
  if (!out || BN_rand_range(out.get(), limit) != 1) throw std::runtime_error("BN_rand_range");
  return out;
}

// Secret exponents carry the constant-time flag, as in the SRP code; the public u does not, or
// BN_mod_exp_mont would hand it to the constant-time ladder.
BnPtr random_bytes(int bytes, bool secret = true) {
  BnPtr out(BN_new());
  // BN_RAND_TOP_ONE sets the top bit, so the value has exactly bytes * 8 bits (32 bytes gives a
  // 256-bit exponent), and the ladder always does the work of the full size.
  if (!out || BN_rand(out.get(), bytes * 8, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) != 1) {
    throw std::runtime_error("BN_rand");
  }
  if (secret) BN_set_flags(out.get(), BN_FLG_CONSTTIME);
  return out;
}

}  // namespace

// Members are initialized in declaration order: group must come before v and the bases, which read
// group.n(), and x, a and u before the constructor body combines them.
struct PairSetupFloor::Operands {
  const srp::SrpGroupParams& group = srp::G_3072();
  BnCtxPtr ctx{BN_CTX_new()};
  BnPtr out{BN_new()};
  BnPtr x = random_bytes(64);
  BnPtr a = random_bytes(32);
  BnPtr b = random_bytes(32);
  BnPtr u = random_bytes(64, false);
  BnPtr client_exponent{BN_new()};
  BnPtr v = random_below(group.n());
  BnPtr host_base = random_below(group.n());
  BnPtr client_base = random_below(group.n());

  Operands() {
    // The client's exponent u*x + a is not reduced, so with 64-byte u and x it runs to about 128
    // bytes. The flag is set only after the arithmetic has produced the result.
    BN_mul(client_exponent.get(), u.get(), x.get(), ctx.get());
    BN_add(client_exponent.get(), client_exponent.get(), a.get());
    BN_set_flags(client_exponent.get(), BN_FLG_CONSTTIME);
  }

  // Each call overwrites the shared out; DoNotOptimize keeps that result live so the
  // exponentiation is not dropped.
  void secret_power(const BIGNUM* base, const BIGNUM* exponent) {
    if (BN_mod_exp_mont_consttime(out.get(), base, exponent, group.n(), ctx.get(), group.mont()) !=
        1) {
      throw std::runtime_error("BN_mod_exp_mont_consttime");
    }
    benchmark::DoNotOptimize(out.get());
  }
};

// The destructor is defaulted here, where Operands is complete, as unique_ptr requires to delete
// it.
PairSetupFloor::PairSetupFloor() : ops_(std::make_unique<Operands>()) {}
PairSetupFloor::~PairSetupFloor() = default;

void PairSetupFloor::host_gx() { ops_->secret_power(ops_->group.g(), ops_->x.get()); }
void PairSetupFloor::host_gb() { ops_->secret_power(ops_->group.g(), ops_->b.get()); }
void PairSetupFloor::host_vu() {
  // u is public: the SRP code takes the variable-time ladder here, and so does the floor.
  if (BN_mod_exp_mont(ops_->out.get(), ops_->v.get(), ops_->u.get(), ops_->group.n(),
                      ops_->ctx.get(), ops_->group.mont()) != 1) {
    throw std::runtime_error("BN_mod_exp_mont");
  }
  benchmark::DoNotOptimize(ops_->out.get());
}
void PairSetupFloor::host_final() { ops_->secret_power(ops_->host_base.get(), ops_->b.get()); }
void PairSetupFloor::client_ga() { ops_->secret_power(ops_->group.g(), ops_->a.get()); }
void PairSetupFloor::client_gx() { ops_->secret_power(ops_->group.g(), ops_->x.get()); }
void PairSetupFloor::client_final() {
  ops_->secret_power(ops_->client_base.get(), ops_->client_exponent.get());
}

// Because the tests use !=, Both runs all seven exponentiations, Host four and Client three, all
// on the same operands each call.
std::chrono::nanoseconds PairSetupFloor::run(FloorRole role) {
  const auto start = std::chrono::steady_clock::now();
  if (role != FloorRole::Client) {
    host_gx();
    host_gb();
    host_vu();
    host_final();
  }
  if (role != FloorRole::Host) {
    client_ga();
    client_gx();
    client_final();
  }
  return std::chrono::steady_clock::now() - start;
}

void FloorCounter::publish(benchmark::State& state) const {
  // Skips when nothing was measured, so the ratio never divides by zero. For example, a whole time
  // of 30 ms and a floor of 20 ms over 10 rounds give whole_ms 3, floor_ms 2 and a ratio of 1.5.
  if (rounds_ == 0 || floor_.count() == 0) return;
  const double whole_ms =
      std::chrono::duration<double, std::milli>(whole_).count() / static_cast<double>(rounds_);
  const double floor_ms =
      std::chrono::duration<double, std::milli>(floor_).count() / static_cast<double>(rounds_);
  state.counters["whole_ms"] = whole_ms;
  state.counters["floor_ms"] = floor_ms;
  state.counters["whole_over_floor"] = whole_ms / floor_ms;
}

}  // namespace kestrin::bench
