// TLV8 encoding and decoding, splitting and rejoining long values, and item lists' debug texts.
#include "src/remote_pairing/tlv.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include "src/bytes.hpp"
#include "src/debug.hpp"

namespace kestrin::remote_pairing {
namespace {

// Maps a raw type byte to the enum. The values from Method (0x00) through AppInfo (0x1d) run
// without gaps, and Separator (0xff) stands alone. So 0x1d and 0xff are accepted, while 0x1e or
// 0x80 yield nullopt, which deserialize_tlv8 reports as UnknownTlv. Adding an enumerator after
// AppInfo requires changing this range test.
std::optional<PairingDataComponentType> component_type_from_byte(std::uint8_t byte) {
  if (byte <= static_cast<std::uint8_t>(PairingDataComponentType::AppInfo) ||
      byte == static_cast<std::uint8_t>(PairingDataComponentType::Separator)) {
    return static_cast<PairingDataComponentType>(byte);
  }
  return std::nullopt;
}

// Both debug_text overloads use this, so a lone entry and a list element print the same way. It
// appends to the caller's string, so a whole list builds into a single string.
void append_entry(std::string& out, const TLV8Entry& entry) {
  out += "TLV8Entry { tlv_type: ";
  out += component_type_name(entry.tlv_type);
  out += ", data: ";
  out += debug_bytes(entry.data);
  out += " }";
}

// Indents four spaces per level, so level 3 puts twelve spaces before the text. Each call ends its
// line with a newline.
void append_line(std::string& out, int level, std::string_view text) {
  out.append(static_cast<std::size_t>(level) * 4, ' ');
  out += text;
  out += '\n';
}

}  // namespace

std::string_view component_type_name(PairingDataComponentType type) {
  using enum PairingDataComponentType;
  switch (type) {
    case Method:
      return "Method";
    case Identifier:
      return "Identifier";
    case Salt:
      return "Salt";
    case PublicKey:
      return "PublicKey";
    case Proof:
      return "Proof";
    case EncryptedData:
      return "EncryptedData";
    case State:
      return "State";
    case ErrorResponse:
      return "ErrorResponse";
    case RetryDelay:
      return "RetryDelay";
    case Certificate:
      return "Certificate";
    case Signature:
      return "Signature";
    case Permissions:
      return "Permissions";
    case FragmentData:
      return "FragmentData";
    case FragmentLast:
      return "FragmentLast";
    case SessionId:
      return "SessionId";
    case Ttl:
      return "Ttl";
    case ExtraData:
      return "ExtraData";
    case Info:
      return "Info";
    case Acl:
      return "Acl";
    case Flags:
      return "Flags";
    case ValidationData:
      return "ValidationData";
    case MfiAuthToken:
      return "MfiAuthToken";
    case MfiProductType:
      return "MfiProductType";
    case SerialNumber:
      return "SerialNumber";
    case MfiAuthTokenUuid:
      return "MfiAuthTokenUuid";
    case AppFlags:
      return "AppFlags";
    case OwnershipProof:
      return "OwnershipProof";
    case SetupCodeType:
      return "SetupCodeType";
    case ProductionData:
      return "ProductionData";
    case AppInfo:
      return "AppInfo";
    case Separator:
      return "Separator";
  }
  // Reached only for a value that matches no enumerator, such as one cast from an unchecked byte.
  // component_type_from_byte never produces such a value.
  return "Unknown";
}

TLV8Entry state_item(PairingState state) {
  // The state's underlying byte becomes the one-byte data, so M3 gives an item of type State
  // (0x06) with data {3}.
  return {PairingDataComponentType::State, {std::to_underlying(state)}};
}

TLV8Entry error_item(PairingErrorCode code) {
  return {PairingDataComponentType::ErrorResponse, {std::to_underlying(code)}};
}

std::vector<std::uint8_t> serialize_tlv8(std::span<const TLV8Entry> entries) {
  // The first pass sums two header bytes plus the data of each entry, so the output is allocated
  // once. For example, a State item and a 16-byte Salt need 3 + 18 = 21 bytes.
  std::size_t size = 0;
  for (const TLV8Entry& entry : entries) size += 2 + entry.data.size();
  std::vector<std::uint8_t> out;
  out.reserve(size);
  for (const TLV8Entry& entry : entries) {
    out.push_back(static_cast<std::uint8_t>(entry.tlv_type));
    // The length byte is the data size cast to eight bits. That is why entries must hold at most
    // 255 bytes, which chunk_tlv and split_tlv_in_two ensure.
    out.push_back(static_cast<std::uint8_t>(entry.data.size()));
    out.insert(out.end(), entry.data.begin(), entry.data.end());
  }
  return out;
}

std::expected<std::vector<TLV8Entry>, RemotePairingError> deserialize_tlv8(
    std::span<const std::uint8_t> bytes) {
  std::vector<TLV8Entry> entries;
  // p is the offset of the next type byte. It only moves past items already checked to fit, so p
  // never exceeds bytes.size() and the unsigned subtractions below cannot wrap.
  std::size_t p = 0;
  // A lone byte after the last item cannot start one and is ignored.
  while (bytes.size() - p >= 2) {
    const std::uint8_t type = bytes[p];
    // The length is 0 to 255, and 0 gives an item with empty data. Example: remaining bytes 06 04
    // 01 02 03 leave 3 bytes for a claimed length of 4, so the call returns MalformedTlv.
    const std::size_t length = bytes[p + 1];
    // The length is checked first: an item that both overruns and has an unknown type is
    // malformed.
    if (bytes.size() - p - 2 < length) return std::unexpected(remote_pairing_error::MalformedTlv{});
    const auto component = component_type_from_byte(type);
    if (!component) return std::unexpected(remote_pairing_error::UnknownTlv{type});
    const auto data = bytes.subspan(p + 2, length);
    // Repeated types stay as separate entries in wire order. Joining them is left to
    // collect_component_data.
    entries.push_back(TLV8Entry{*component, {data.begin(), data.end()}});
    p += 2 + length;
  }
  return entries;
}

const TLV8Entry* find_tlv_item(std::span<const TLV8Entry> entries, PairingDataComponentType type) {
  const auto found = std::ranges::find(entries, type, &TLV8Entry::tlv_type);
  // The pointer points into the caller's span, so it is valid only while that storage lives.
  return found == entries.end() ? nullptr : &*found;
}

std::vector<std::uint8_t> collect_component_data(std::span<const TLV8Entry> entries,
                                                 PairingDataComponentType type) {
  std::vector<std::uint8_t> out;
  // Entries of other types between fragments are skipped, so fragments interleaved with other
  // items still join in order.
  for (const TLV8Entry& entry : entries) {
    if (entry.tlv_type == type) out.insert(out.end(), entry.data.begin(), entry.data.end());
  }
  return out;
}

std::vector<TLV8Entry> chunk_tlv(PairingDataComponentType tlv_type,
                                 std::span<const std::uint8_t> data) {
  std::vector<TLV8Entry> entries;
  // The offset steps by 255. For example, 600 bytes give pieces of 255, 255 and 90, and exactly
  // 510 bytes give two pieces with no empty third.
  for (std::size_t offset = 0; offset < data.size(); offset += kTlvItemMax) {
    const auto piece = data.subspan(offset, std::min(kTlvItemMax, data.size() - offset));
    entries.push_back(TLV8Entry{tlv_type, to_vector(piece)});
  }
  return entries;
}

std::vector<TLV8Entry> split_tlv_in_two(PairingDataComponentType tlv_type,
                                        std::span<const std::uint8_t> data) {
  constexpr std::size_t kFirstPiece = 254;
  // Data of 254 bytes or fewer becomes the whole head and leaves rest empty.
  const auto head = data.first(std::min(kFirstPiece, data.size()));
  const auto rest = data.subspan(head.size());
  std::vector<TLV8Entry> entries{TLV8Entry{tlv_type, to_vector(head)}};
  std::vector<TLV8Entry> tail = chunk_tlv(tlv_type, rest);
  // With rest empty, an empty second item is added, so the result always has at least two items,
  // and empty data gives two empty items. For example, 300 bytes split as 254 + 46, and 600 bytes
  // split as 254, 255 and 91.
  if (tail.empty()) tail.push_back(TLV8Entry{tlv_type, {}});
  std::ranges::move(tail, std::back_inserter(entries));
  return entries;
}

std::string debug_text(const TLV8Entry& entry) {
  std::string out;
  append_entry(out, entry);
  return out;
}

std::string debug_text(std::span<const TLV8Entry> entries) {
  // Elements are separated by ", " and the list is closed by the final bracket.
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) out += ", ";
    append_entry(out, entries[i]);
  }
  out += ']';
  return out;
}

std::string debug_pretty(std::span<const TLV8Entry> entries) {
  // An empty list prints on one line rather than as a bracket, a newline and a bracket.
  if (entries.empty()) return "[]";
  std::string out = "[\n";
  for (const TLV8Entry& entry : entries) {
    append_line(out, 1, "TLV8Entry {");
    append_line(out, 2, "tlv_type: " + std::string(component_type_name(entry.tlv_type)) + ",");
    if (entry.data.empty()) {
      append_line(out, 2, "data: [],");
    } else {
      append_line(out, 2, "data: [");
      // Each byte gets its own line in decimal with a trailing comma, so the bytes 1 and 255 print
      // as "1," and "255,".
      for (const std::uint8_t byte : entry.data) append_line(out, 3, std::to_string(byte) + ",");
      append_line(out, 2, "],");
    }
    append_line(out, 1, "},");
  }
  // The last entry keeps its "}," line, and the closing bracket gets no newline.
  out += ']';
  return out;
}

}  // namespace kestrin::remote_pairing
