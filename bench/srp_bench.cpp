// SRP-6a: each side's work in one pair-setup, and each unavoidable exponentiation alone.
#include <benchmark/benchmark.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "bench/floor.hpp"
#include "src/bytes.hpp"
#include "srp/srp.hpp"

namespace kestrin::bench {
namespace {

using srp::Bytes;
using srp::ByteView;

template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> out{};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) throw std::runtime_error("RAND");
  return out;
}

// One exchange's inputs, drawn once; the host's b is redrawn until B takes all 384 bytes, as the
// host does.
struct Exchange {
  const srp::SrpGroupParams& group = srp::G_3072();
  ByteView user = bytes_of("Pair-Setup");
  ByteView pin = bytes_of("123456");
  std::array<std::uint8_t, 16> salt = random_array<16>();
  std::array<std::uint8_t, srp::kSecretSize> a = random_array<srp::kSecretSize>();
  std::array<std::uint8_t, srp::kSecretSize> b{};
  srp::Digest k = srp::compute_k(group);
  Bytes v;
  Bytes a_pub;
  Bytes b_pub;
  srp::SrpClientSession client_session{};

  Exchange() {
    const srp::SrpClient client(group);
    const srp::SrpServer server(group);
    v = client.compute_v(user, pin, salt);
    do {
      b = random_array<srp::kSecretSize>();
      b_pub = server.compute_b_pub(b, k, v);
    } while (b_pub.size() != group.n_len());
    a_pub = client.compute_a_pub(a);
    client_session = client.process_reply(a, user, pin, salt, b_pub).value();
  }
};

// The host: verifier, B, the client's A and proof in, its own proof out.
void BM_SrpHostPairSetup(benchmark::State& state) {
  const Exchange ex;
  const srp::SrpClient client(ex.group);
  const srp::SrpServer server(ex.group);
  FloorCounter floor(FloorRole::Host);
  for (auto _ : state) {
    floor.measure(state, [&] {
      const Bytes v = client.compute_v(ex.user, ex.pin, ex.salt);
      const Bytes b_pub = server.compute_b_pub(ex.b, ex.k, v);
      const auto session = server.process_reply(ex.user, ex.salt, ex.b, v, ex.a_pub, b_pub);
      if (!session || !session->check_client_proof(ex.client_session.client_proof)) {
        state.SkipWithError("host refused the client");
      }
    });
  }
  floor.publish(state);
}
BENCHMARK(BM_SrpHostPairSetup)->Unit(benchmark::kMillisecond);

// The client: A, then the host's salt and B in, its proof out, the host's proof checked.
void BM_SrpClientPairSetup(benchmark::State& state) {
  const Exchange ex;
  const srp::SrpClient client(ex.group);
  FloorCounter floor(FloorRole::Client);
  for (auto _ : state) {
    floor.measure(state, [&] {
      const Bytes a_pub = client.compute_a_pub(ex.a);
      const auto session = client.process_reply(ex.a, a_pub, ex.user, ex.pin, ex.salt, ex.b_pub);
      if (!session || !session->check_server_proof(ex.client_session.server_proof)) {
        state.SkipWithError("client refused the host");
      }
    });
  }
  floor.publish(state);
}
BENCHMARK(BM_SrpClientPairSetup)->Unit(benchmark::kMillisecond);

// Each exponentiation of the floor alone.
const int kFloorRegistered = [] {
  using Power = void (PairSetupFloor::*)();
  const std::pair<const char*, Power> powers[] = {
      {"BM_Floor/host_g^x", &PairSetupFloor::host_gx},
      {"BM_Floor/host_g^b", &PairSetupFloor::host_gb},
      {"BM_Floor/host_v^u", &PairSetupFloor::host_vu},
      {"BM_Floor/host_(A*v^u)^b", &PairSetupFloor::host_final},
      {"BM_Floor/client_g^a", &PairSetupFloor::client_ga},
      {"BM_Floor/client_g^x", &PairSetupFloor::client_gx},
      {"BM_Floor/client_final", &PairSetupFloor::client_final},
  };
  for (const auto& [name, power] : powers) {
    benchmark::RegisterBenchmark(name, [power = power](benchmark::State& state) {
      PairSetupFloor floor;
      for (auto _ : state) (floor.*power)();
    })->Unit(benchmark::kMillisecond);
  }
  return 0;
}();

}  // namespace
}  // namespace kestrin::bench
