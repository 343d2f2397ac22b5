// libFuzzer entry: opack_to_plist on peer bytes.
#include "tests/support/fuzz_targets.hpp"

KESTRIN_FUZZ_ENTRY(opack)
