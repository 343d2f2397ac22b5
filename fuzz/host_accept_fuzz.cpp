// libFuzzer entry: PairableHost::accept against a device that sends the input.
#include "tests/support/fuzz_targets.hpp"

KESTRIN_FUZZ_ENTRY(host_accept)
