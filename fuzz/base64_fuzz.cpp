// libFuzzer entry: deserialize_bytes on peer text.
#include "tests/support/fuzz_targets.hpp"

KESTRIN_FUZZ_ENTRY(base64)
