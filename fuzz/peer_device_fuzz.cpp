// libFuzzer entry: parse_peer_device_from_tlv on a decrypted identity message.
#include "tests/support/fuzz_targets.hpp"

KESTRIN_FUZZ_ENTRY(peer_device)
