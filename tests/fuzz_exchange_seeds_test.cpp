// The exchange seeds still lead each side as deep as they were made to: a change in what a side
// draws or sends makes them stale, and fuzzing from stale seeds stops at the first message.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/fuzz_exchanges.hpp"

namespace kestrin::test {
namespace {

std::vector<std::uint8_t> seed(const char* target, const char* name) {
  std::ifstream in(
      std::filesystem::path(KESTRIN_SOURCE_DIR) / "tests" / "fuzz_corpus" / target / name,
      std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Row {
  const char* target;
  const char* name;
  const char* error;  // empty: the exchange succeeds
};

TEST(FuzzExchangeSeeds, ReachTheirDepth) {
  const Row rows[] = {
      {"client_connect", "pair_setup", ""},
      {"client_connect", "pair_verify", ""},
      {"client_connect", "rejected", "RemotePairing(PairingRejected(\"Pairing rejected\"))"},
      // Our own client sends no udid, so the host stops after opening its identity.
      {"host_accept", "pair_setup",
       "UnexpectedResponse(\"missing string field `remotepairing_udid` in peer device info\")"},
      {"host_accept", "wrong_code", "RemotePairing(SrpAuthFailed)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.target) + "/" + row.name);
    const auto bytes = seed(row.target, row.name);
    ASSERT_FALSE(bytes.empty());
    const ExchangeRun run = std::string_view(row.target) == "client_connect"
                                ? run_client_connect(bytes, kFuzzPin)
                                : run_host_accept(bytes, false);
    EXPECT_EQ(run.error, row.error);
    EXPECT_EQ(run.succeeded, *row.error == '\0');
  }
}

}  // namespace
}  // namespace kestrin::test
