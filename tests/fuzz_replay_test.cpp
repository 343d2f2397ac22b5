// Replays every fuzz target's seed corpus and every input that once found a fault.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <vector>

#include "tests/support/fuzz_targets.hpp"

namespace kestrin::test {

// Names the target in the listing of a parameterised test, where a raw dump of its bytes
// would say nothing.
void PrintTo(const FuzzTarget& target, std::ostream* out) { *out << target.name; }

namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// tests/fuzz_corpus/<target>/ holds the seeds, tests/fuzz_regressions/<target>/ the inputs that
// crashed, tripped a sanitizer, leaked or hung before their fix.
class FuzzReplay : public testing::TestWithParam<FuzzTarget> {};

TEST_P(FuzzReplay, SeedsAndRegressionsRunClean) {
  const FuzzTarget target = GetParam();
  const fs::path tests = fs::path(KESTRIN_SOURCE_DIR) / "tests";
  std::size_t seeds = 0;
  for (const char* folder : {"fuzz_corpus", "fuzz_regressions"}) {
    const fs::path dir = tests / folder / target.name;
    if (!fs::is_directory(dir)) continue;
    for (const auto& file : fs::directory_iterator(dir)) {
      SCOPED_TRACE(file.path().string());
      const auto bytes = read_file(file.path());
      target.run(bytes);
      if (folder == std::string_view("fuzz_corpus")) ++seeds;
    }
  }
  EXPECT_GT(seeds, 0U) << "no seed corpus for " << target.name;
}

INSTANTIATE_TEST_SUITE_P(AllTargets, FuzzReplay,
                         testing::ValuesIn(fuzz_targets().begin(), fuzz_targets().end()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrin::test
