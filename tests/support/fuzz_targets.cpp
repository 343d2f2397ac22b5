// The fuzz target bodies for every parser of peer input, with the invariants each must keep.
#include "tests/support/fuzz_targets.hpp"

#include <linux/netlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "src/remote_pairing/opack.hpp"
#include "src/remote_pairing/peer_device.hpp"
#include "src/remote_pairing/socket.hpp"
#include "src/remote_pairing/tlv.hpp"
#include "tests/support/fuzz_exchanges.hpp"
#include "tests/support/memory_stream.hpp"
#include "tools/src/mdns_addresses.hpp"

namespace kestrin::test {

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
  const bool less_one =
      input.size() == bytes.size() + 1 && std::ranges::equal(bytes, input.first(bytes.size()));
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

std::vector<std::uint8_t> opack_bytes(const plist_helpers::Value& value) {
  std::vector<std::uint8_t> out;
  remote_pairing::plist_to_opack_inner(value, out);
  return out;
}

// OPACK: whatever decodes re-encodes to bytes that decode again, and the encoding is then a
// fixed point (NaN payloads included, which value equality cannot compare).
void opack(Input input) {
  const auto value = remote_pairing::opack_to_plist(input);
  if (!value) return;
  const auto encoded = opack_bytes(*value);
  const auto again = remote_pairing::opack_to_plist(encoded);
  check(again.has_value(), "opack: the encoder wrote what the decoder refuses");
  check(opack_bytes(*again) == encoded, "opack: re-encoding is not stable");
  (void)plist_helpers::debug_pretty(*value);
}

// Peer device: any TLV8 message that decodes is read as the decrypted identity message.
void peer_device(Input input) {
  const auto entries = remote_pairing::deserialize_tlv8(input);
  if (!entries) return;
  const auto device = remote_pairing::parse_peer_device_from_tlv(*entries);
  if (!device) {
    (void)debug_text(device.error());
    return;
  }
  check(device->alt_irk.size() == 16, "peer_device: altIRK of the wrong length accepted");
}

using MemorySocket = remote_pairing::RpPairingSocket<test::MemoryStream>;

// The value the peer would read if this side sent `value`; empty when it cannot be sent.
std::optional<plist_helpers::Value> echo(const plist_helpers::Value& value) {
  MemorySocket out(test::MemoryStream(fuzz_runtime().get_executor(), {}, 1 << 16), "host");
  if (!test::run_awaitable(fuzz_runtime(), out.send_plain(value, 0))) return std::nullopt;
  MemorySocket in(
      test::MemoryStream(fuzz_runtime().get_executor(), out.stream().state()->written, 1 << 16),
      "device");
  auto back = test::run_awaitable(fuzz_runtime(), in.recv_plain());
  check(back.has_value(), "frames: a frame this side wrote does not read back");
  return std::move(*back);
}

// The frame reader and the JSON-to-property-list conversion: frames are read from the input
// until the stream ends or a frame is refused; what is read sends and reads back unchanged.
void frames(Input input) {
  MemorySocket socket(
      test::MemoryStream(fuzz_runtime().get_executor(), {input.begin(), input.end()}, 1 << 16),
      "device");
  while (true) {
    auto value = test::run_awaitable(fuzz_runtime(), socket.recv_plain());
    if (!value) {
      (void)debug_text(value.error());
      return;
    }
    (void)plist_helpers::debug_pretty(*value);
    // Re-sending may legitimately fail: numbers such as 1e9 come back longer than they came.
    if (const auto back = echo(*value)) {
      check(*back == *value, "frames: a received value does not survive sending it again");
    }
  }
}

// Base64 payloads: only the canonical text of some bytes decodes, and to exactly those bytes.
void base64(Input input) {
  const std::string text(input.begin(), input.end());
  const auto bytes = remote_pairing::deserialize_bytes(plist_helpers::Value(text));
  if (bytes) {
    const auto again = remote_pairing::serialize_bytes(*bytes);
    check(again.as_string() != nullptr && *again.as_string() == text,
          "base64: accepted a text that is not the canonical encoding of its bytes");
  }
  const auto round = remote_pairing::deserialize_bytes(remote_pairing::serialize_bytes(input));
  check(round && std::ranges::equal(*round, input), "base64: bytes do not survive a round trip");
}

// Netlink: one datagram as the kernel's answer to a dump, read as a reply where its first message
// is one (so the fuzzer reaches the links and addresses, not only the notifications). Nothing is
// read outside the input, a name ends at its terminator, and what is read can be chosen from.
void netlink(Input input) {
  nlmsghdr first{};
  if (input.size() >= sizeof first) std::memcpy(&first, input.data(), sizeof first);
  const auto part = mdns::read_dump_datagram(input, first.nlmsg_pid, first.nlmsg_seq);
  if (!part) {
    check(part.error() > 0, "netlink: an error that is no errno value");
    return;
  }
  for (const auto& link : part->found.links) {
    check(link.name.size() < input.size() && !link.name.contains('\0'),
          "netlink: a name that is not bounded by its attribute");
  }
  for (const auto& address : part->found.addresses) {
    check(address.family == AF_INET || address.family == AF_INET6,
          "netlink: an address of a family that was not asked for");
  }
  (void)mdns::published_addresses(part->found);
}

constexpr FuzzTarget kTargets[] = {
    {"base64", &base64},           {"client_connect", &client_connect},
    {"frames", &frames},           {"host_accept", &host_accept},
    {"netlink", &netlink},         {"opack", &opack},
    {"peer_device", &peer_device}, {"tlv8", &tlv8},
};

}  // namespace

std::span<const FuzzTarget> fuzz_targets() { return kTargets; }

const FuzzTarget& fuzz_target(std::string_view name) {
  const auto* found = std::ranges::find(kTargets, name, &FuzzTarget::name);
  if (found == std::end(kTargets)) invariant_failed("no fuzz target of that name");
  return *found;
}

}  // namespace kestrin::test
