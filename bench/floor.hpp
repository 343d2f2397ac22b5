// The big-number floor of one pair-setup: the modular exponentiations neither side can avoid,
// each made with the OpenSSL call and the Montgomery context the SRP code itself uses.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "srp/srp.hpp"

namespace kestrin::bench {

// Host: g^x (verifier), g^b (public B), v^u, (A * v^u)^b. Client: g^a, g^x, base^(u*x + a).
enum class FloorRole : std::uint8_t { Host, Client, Both };

// Operands of the sizes one pair-setup meets: 64-byte x and u, 32-byte a and b, the client's
// exponent u*x + a, and bases below N. Their values do not matter to the constant-time ladder.
class PairSetupFloor {
 public:
  PairSetupFloor();
  ~PairSetupFloor();
  PairSetupFloor(const PairSetupFloor&) = delete;
  PairSetupFloor& operator=(const PairSetupFloor&) = delete;

  // Runs each exponentiation of the role once and returns the time they took together.
  std::chrono::nanoseconds run(FloorRole role);

  // The single exponentiations, for timing one at a time.
  void host_gx();
  void host_gb();
  void host_vu();
  void host_final();
  void client_ga();
  void client_gx();
  void client_final();

 private:
  struct Operands;
  std::unique_ptr<Operands> ops_;
};

// Interleaves the floor with the measured loop: call after each whole iteration, with timing
// paused, and publish the counters at the end.
class FloorCounter {
 public:
  explicit FloorCounter(FloorRole role) : role_(role) {}

  // Times one whole iteration around `body`, then the floor of the same role, untimed by the
  // framework.
  template <typename Body>
  void measure(benchmark::State& state, Body&& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    whole_ += std::chrono::steady_clock::now() - start;
    state.PauseTiming();
    floor_ += floor_ops_.run(role_);
    state.ResumeTiming();
    ++rounds_;
  }

  // floor_ms: the exponentiations alone; whole_over_floor: the ratio the goal is set on.
  void publish(benchmark::State& state) const;

 private:
  FloorRole role_;
  PairSetupFloor floor_ops_;
  std::chrono::nanoseconds whole_{0};
  std::chrono::nanoseconds floor_{0};
  std::int64_t rounds_ = 0;
};

}  // namespace kestrin::bench
