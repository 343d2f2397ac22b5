// The fuzz target bodies: each takes one input of peer bytes and traps on a broken invariant.
// libFuzzer drives them from fuzz/; the ordinary test suite replays their corpora through them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kestrin::test {

using Input = std::span<const std::uint8_t>;

struct FuzzTarget {
  std::string_view name;  // also the folder of its corpus: tests/fuzz_corpus/<name>/
  void (*run)(Input input);
};

// Every target, in a fixed order.
[[nodiscard]] std::span<const FuzzTarget> fuzz_targets();
// The target of that name; aborts when there is none.
[[nodiscard]] const FuzzTarget& fuzz_target(std::string_view name);

// Aborts with a message: a decoder broke one of its own promises.
[[noreturn]] void invariant_failed(const char* what);

}  // namespace kestrin::test

// The body of fuzz/<name>_fuzz.cpp.
#define KESTRIN_FUZZ_ENTRY(target_name)                                               \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    static const auto& target = kestrin::test::fuzz_target(#target_name);             \
    target.run({data, size});                                                         \
    return 0;                                                                         \
  }
