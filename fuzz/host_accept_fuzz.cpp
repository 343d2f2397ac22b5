// libFuzzer entry: PairableHost::accept against a device that sends the input.
#include "support/fuzz_targets.hpp"

KESTRIN_FUZZ_ENTRY(host_accept)
