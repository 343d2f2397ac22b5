// OPACK: the compact binary form of the device-information dictionary in the Info item.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "plist_helpers/value.hpp"

namespace kestrin::remote_pairing {

// Peer input may nest arrays and dictionaries at most this deep; the payloads exchanged here
// are one flat dictionary, so the bound only stops hostile input from exhausting the stack.
inline constexpr std::size_t opack_max_depth = 32;

// Back-references copy the value they name; the text and data bytes so copied in one call of
// the decoder are bounded, so that a short payload cannot demand unbounded memory.
inline constexpr std::uint64_t opack_max_reference_bytes = std::uint64_t{1} << 20;

// Decodes one whole payload; bytes left after the value are an error.
[[nodiscard]] std::expected<plist_helpers::Value, std::string> opack_to_plist(
    std::span<const std::uint8_t> bytes);

// Decodes one value at `position`, advancing it, and extends `remembered` with the values that
// back-references may name. `depth` is the number of containers already open around it; the
// budget for back-reference copies starts afresh with each call.
[[nodiscard]] std::expected<plist_helpers::Value, std::string> opack_to_plist_inner(
    std::span<const std::uint8_t> input, std::size_t& position,
    std::vector<plist_helpers::Value>& remembered, std::size_t depth = 0);

// Appends the value's encoding. OPACK has no tag for dates or UIDs: such a value writes
// nothing, and an array item or dictionary entry holding one is left out of its container.
void plist_to_opack_inner(const plist_helpers::Value& value, std::vector<std::uint8_t>& output);

}  // namespace kestrin::remote_pairing
