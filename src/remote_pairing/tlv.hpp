// TLV8: the item lists that carry every pair-setup and pair-verify message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/error.hpp"

namespace kestrin::remote_pairing {

// The most one TLV8 item can carry: its length is a single byte.
inline constexpr std::size_t kTlvItemMax = 255;

enum class PairingDataComponentType : std::uint8_t {
  Method = 0x00,
  Identifier = 0x01,
  Salt = 0x02,
  PublicKey = 0x03,
  Proof = 0x04,
  EncryptedData = 0x05,
  State = 0x06,
  ErrorResponse = 0x07,
  RetryDelay = 0x08,
  Certificate = 0x09,
  Signature = 0x0a,
  Permissions = 0x0b,
  FragmentData = 0x0c,
  FragmentLast = 0x0d,
  SessionId = 0x0e,
  Ttl = 0x0f,
  ExtraData = 0x10,
  Info = 0x11,
  Acl = 0x12,
  Flags = 0x13,
  ValidationData = 0x14,
  MfiAuthToken = 0x15,
  MfiProductType = 0x16,
  SerialNumber = 0x17,
  MfiAuthTokenUuid = 0x18,
  AppFlags = 0x19,
  OwnershipProof = 0x1a,
  SetupCodeType = 0x1b,
  ProductionData = 0x1c,
  AppInfo = 0x1d,
  Separator = 0xff,
};

[[nodiscard]] std::string_view component_type_name(PairingDataComponentType type);

// The State item's byte: the number of the message that carries it, M1 to M6 in pair-setup and
// M1 to M4 in pair-verify.
enum class PairingState : std::uint8_t { M1 = 1, M2 = 2, M3 = 3, M4 = 4, M5 = 5, M6 = 6 };

// The ErrorResponse item's byte. The host sends only Authentication, after a wrong client proof.
enum class PairingErrorCode : std::uint8_t { Authentication = 2 };

struct TLV8Entry {
  PairingDataComponentType tlv_type;
  std::vector<std::uint8_t> data;
  friend bool operator==(const TLV8Entry&, const TLV8Entry&) = default;
};

// The State item of message `state`.
[[nodiscard]] TLV8Entry state_item(PairingState state);
// The ErrorResponse item with `code`.
[[nodiscard]] TLV8Entry error_item(PairingErrorCode code);

// Writes each entry as one item; entries must already hold at most 255 bytes each.
[[nodiscard]] std::vector<std::uint8_t> serialize_tlv8(std::span<const TLV8Entry> entries);

// Reads a whole message; MalformedTlv or UnknownTlv(type) on bad input, never a partial list.
[[nodiscard]] std::expected<std::vector<TLV8Entry>, RemotePairingError> deserialize_tlv8(
    std::span<const std::uint8_t> bytes);

// The first entry of `type`, or nullptr when there is none; later entries of the type are
// ignored, as every single-valued item (state, error, key, proof) is read.
[[nodiscard]] const TLV8Entry* find_tlv_item(std::span<const TLV8Entry> entries,
                                             PairingDataComponentType type);

// The data of every entry of `type`, joined in order; empty when there is none.
[[nodiscard]] std::vector<std::uint8_t> collect_component_data(std::span<const TLV8Entry> entries,
                                                               PairingDataComponentType type);

// The responder's rule: pieces of 255 bytes, the last holding the rest; no data, no item.
[[nodiscard]] std::vector<TLV8Entry> chunk_tlv(PairingDataComponentType tlv_type,
                                               std::span<const std::uint8_t> data);
// The client's rule: the first 254 bytes, then the rest, always as two items for the values
// it sends (255 to 509 bytes). A remainder beyond 255 bytes continues in further items
// rather than being written with a truncated length.
[[nodiscard]] std::vector<TLV8Entry> split_tlv_in_two(PairingDataComponentType tlv_type,
                                                      std::span<const std::uint8_t> data);

// Debug texts: TLV8Entry { tlv_type: State, data: [1] } and [..] for lists; the pretty form
// puts each structure, field and element on its own line, indented by four spaces a level.
// Keeps the error overloads visible beside these, which would otherwise hide them here.
using kestrin::debug_text;
[[nodiscard]] std::string debug_text(const TLV8Entry& entry);
[[nodiscard]] std::string debug_text(std::span<const TLV8Entry> entries);
[[nodiscard]] std::string debug_pretty(std::span<const TLV8Entry> entries);

}  // namespace kestrin::remote_pairing
