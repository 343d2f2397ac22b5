// libFuzzer entry: deserialize_tlv8 on peer bytes.
#include "tests/support/fuzz_targets.hpp"

KESTRIN_FUZZ_ENTRY(tlv8)
