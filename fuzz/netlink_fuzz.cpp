// libFuzzer entry: read_dump_datagram on a datagram as the kernel would send it.
#include "tests/support/fuzz_targets.hpp"

KESTRIN_FUZZ_ENTRY(netlink)
