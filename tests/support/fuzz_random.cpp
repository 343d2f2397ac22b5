// The fixed random stream: a replacement RAND method, which OpenSSL 3.0 still consults for
// RAND_bytes and RAND_priv_bytes before its own generators.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "tests/support/fuzz_random.hpp"

#include <openssl/rand.h>

#include <cstdint>

namespace kestrin::test {
namespace {

thread_local std::uint64_t stream_state = 0;

// splitmix64: enough spread for salts and secrets, and cheap.
std::uint64_t next_word() {
  std::uint64_t z = (stream_state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

int fixed_bytes(unsigned char* out, int count) {
  for (int i = 0; i < count; i += 8) {
    std::uint64_t word = next_word();
    for (int j = i; j < count && j < i + 8; ++j, word >>= 8) {
      out[j] = static_cast<unsigned char>(word);
    }
  }
  return 1;
}
int ignore_seed(const void*, int) { return 1; }
int ignore_add(const void*, int, double) { return 1; }
int always_ready() { return 1; }

const RAND_METHOD kFixedMethod = {
    ignore_seed, fixed_bytes, nullptr, ignore_add, fixed_bytes, always_ready,
};

}  // namespace

FixedRandom::FixedRandom() : previous_(RAND_get_rand_method()) {
  stream_state = 0;
  RAND_set_rand_method(&kFixedMethod);
}

FixedRandom::~FixedRandom() { RAND_set_rand_method(previous_); }

}  // namespace kestrin::test
