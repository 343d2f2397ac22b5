// The fuzz target bodies for every parser of peer input, with the invariants each must keep.
#include "support/fuzz_targets.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "src/remote_pairing/tlv.hpp"

namespace kestrin::fuzz {

void invariant_failed(const char* what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

namespace {

void check(bool holds, const char* what) {
  if (!holds) invariant_failed(what);
}

// TLV8: a decoded list encodes back to the input (less one trailing byte), and decodes again to
// the same list.
void tlv8(Input input) {
  using remote_pairing::PairingDataComponentType;
  const auto entries = remote_pairing::deserialize_tlv8(input);
  if (!entries) {
    (void)debug_text(RemotePairingError(entries.error()));
    return;
  }
  const auto bytes = remote_pairing::serialize_tlv8(*entries);
  const bool whole = std::ranges::equal(bytes, input);
  const bool less_one = input.size() == bytes.size() + 1 &&
                        std::ranges::equal(bytes, input.first(bytes.size()));
  check(whole || less_one, "tlv8: serialize(deserialize(x)) is not x");
  const auto again = remote_pairing::deserialize_tlv8(bytes);
  check(again && *again == *entries, "tlv8: the re-encoded list decodes differently");
  std::size_t info = 0;
  for (const auto& entry : *entries) {
    if (entry.tlv_type == PairingDataComponentType::Info) info += entry.data.size();
  }
  check(remote_pairing::collect_component_data(*entries, PairingDataComponentType::Info).size() ==
            info,
        "tlv8: collect_component_data lost or added bytes");
  (void)remote_pairing::debug_pretty(*entries);
}

constexpr std::array kTargets = {
    FuzzTarget{"tlv8", &tlv8},
};

}  // namespace

std::span<const FuzzTarget> fuzz_targets() { return kTargets; }

const FuzzTarget& fuzz_target(std::string_view name) {
  const auto* found = std::ranges::find(kTargets, name, &FuzzTarget::name);
  if (found == kTargets.end()) invariant_failed("no fuzz target of that name");
  return *found;
}

}  // namespace kestrin::fuzz
