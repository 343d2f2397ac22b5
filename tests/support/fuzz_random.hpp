// A fixed random stream for OpenSSL while a guard lives, so that an exchange driven by fuzzer
// input draws the same salt, secrets and keys every time the input is replayed.
#pragma once

#include <openssl/types.h>

namespace kestrin::test {

// Each guard starts the stream afresh for its thread; the previous source comes back when it
// ends. Guards do not nest. Never use one outside tests and fuzzing: the stream is public.
class FixedRandom {
 public:
  FixedRandom();
  ~FixedRandom();
  FixedRandom(const FixedRandom&) = delete;
  FixedRandom& operator=(const FixedRandom&) = delete;

 private:
  const RAND_METHOD* previous_;
};

}  // namespace kestrin::test
