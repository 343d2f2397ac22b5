// libFuzzer entry: recv_plain over an in-memory stream (frames, JSON, conversion).
#include "tests/support/fuzz_targets.hpp"

KESTRIN_FUZZ_ENTRY(frames)
