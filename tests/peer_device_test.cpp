// Reading the peer's identity from its TLV8 message: the order of the checks and their texts.
#include "src/remote_pairing/peer_device.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "plist_helpers/value.hpp"
#include "src/error.hpp"
#include "src/remote_pairing/opack.hpp"
#include "src/remote_pairing/tlv.hpp"

namespace kestrin::remote_pairing {
namespace {

using plist_helpers::Data;
using plist_helpers::Dictionary;
using plist_helpers::Value;
using Bytes = std::vector<std::uint8_t>;
using Type = PairingDataComponentType;

// Sixteen bytes, the length the reader insists on in the altIRK failure rows.
const AltIrk alt_irk = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                        0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};

// The Info dictionary a device sends, with the keys this reader ignores among the ones it needs.
Dictionary device_info() {
  Dictionary info;
  info.insert("accountID", "A1B2C3D4-0000-4000-8000-00000000ABCD");
  info.insert("altIRK", Data{{alt_irk.begin(), alt_irk.end()}});
  info.insert("btAddr", "11:22:33:44:55:66");
  info.insert("mac", Data{{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}});
  info.insert("model", "AppleTV11,1");
  info.insert("name", "Living Room");
  info.insert("remotepairing_serial_number", "SERIAL123");
  info.insert("remotepairing_udid", "00008110-000A1B2C3D4E5F60");
  info.insert("unknownFlag", true);
  return info;
}

// Only these five fields come out of Info, taken from accountID, altIRK, model, name and
// remotepairing_udid.
const PeerDevice expected_device{
    .account_id = "A1B2C3D4-0000-4000-8000-00000000ABCD",
    .alt_irk = alt_irk,
    .model = "AppleTV11,1",
    .name = "Living Room",
    .udid = "00008110-000A1B2C3D4E5F60",
};

// Appends into an empty buffer, so it yields exactly one value's OPACK bytes.
Bytes opack(const Value& value) {
  Bytes out;
  plist_to_opack_inner(value, out);
  return out;
}

// Besides the Info item the message carries an Identifier item, so each test shows the reader
// finding Info among other items.
std::vector<TLV8Entry> identity_message(const Value& info) {
  return {{Type::Identifier, {0x41, 0x42}}, {Type::Info, opack(info)}};
}

// Copies every entry whose key is not listed, keeping the original order.
Dictionary without(Dictionary info, const std::vector<std::string>& keys) {
  Dictionary out;
  for (const auto& entry : info) {
    if (std::find(keys.begin(), keys.end(), entry.key) == keys.end()) {
      out.insert(entry.key, entry.value);
    }
  }
  return out;
}

// Tests such as "altIRK as text" depend on the reader seeing this new value under an existing key,
// not the one device_info put there.
Dictionary with(Dictionary info, const std::string& key, Value value) {
  info.insert(key, std::move(value));
  return info;
}

// Reduces a result to one comparable string. Success and other error kinds get marker texts, so a
// table row can name any outcome in one column.
std::string error_text(const Result<PeerDevice>& result) {
  if (result.has_value()) return "<success>";
  const auto* unexpected = result.error().get_if<kestrin_error::UnexpectedResponse>();
  return unexpected == nullptr ? "<another error kind>" : unexpected->text;
}

TEST(PeerDevice, ReadsTheFiveFieldsAndIgnoresTheRest) {
  const auto entries = identity_message(device_info());
  auto device = parse_peer_device_from_tlv(entries);
  ASSERT_TRUE(device.has_value()) << error_text(device);
  EXPECT_EQ(*device, expected_device);
}

// Info arrives in two pieces with State and Identifier items between them. The reader must join
// the Info pieces in order before decoding, or the halves would not form one OPACK dictionary.
TEST(PeerDevice, JoinsInfoSplitAroundAnotherItem) {
  const Bytes payload = opack(device_info());
  const std::size_t half = payload.size() / 2;
  const std::vector<TLV8Entry> entries = {
      {Type::State, {0x05}},
      {Type::Info, Bytes(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(half))},
      {Type::Identifier, {0x41}},
      {Type::Info, Bytes(payload.begin() + static_cast<std::ptrdiff_t>(half), payload.end())},
  };
  auto device = parse_peer_device_from_tlv(entries);
  ASSERT_TRUE(device.has_value()) << error_text(device);
  EXPECT_EQ(*device, expected_device);
}

// The udid field is checked for being text, not for having content.
TEST(PeerDevice, AcceptsAnEmptyUdid) {
  const auto entries = identity_message(with(device_info(), "remotepairing_udid", ""));
  auto device = parse_peer_device_from_tlv(entries);
  ASSERT_TRUE(device.has_value()) << error_text(device);
  EXPECT_EQ(device->udid, "");
}

struct FailureRow {
  std::string name;
  std::vector<TLV8Entry> entries;
  std::string error;
};

// The rows fix the order of checks. An error response anywhere wins, even after a valid Info. Then
// comes a missing or empty Info, then OPACK decode errors prefixed by the reader's own text, then
// a non-dictionary payload. altIRK is checked before any text field, and model is reported before
// name.
TEST(PeerDevice, ChecksFailInOrderWithExactTexts) {
  const Bytes valid = opack(device_info());
  const std::vector<FailureRow> rows = {
      {"error response after a valid Info",
       {{Type::Info, valid}, {Type::ErrorResponse, {0x02}}},
       "TLV error response in pair record save"},
      {"error response before everything",
       {{Type::ErrorResponse, {0x02}}, {Type::Info, valid}},
       "TLV error response in pair record save"},
      {"no Info item",
       {{Type::Identifier, {0x41}}, {Type::Signature, {0x01}}},
       "missing info payload in pair record response"},
      {"only an empty Info item",
       {{Type::Info, {}}},
       "missing info payload in pair record response"},
      {"no items at all", {}, "missing info payload in pair record response"},
      {"one byte after the dictionary",
       {{Type::Info,
         [&] {
           // A copy of the valid payload with one stray byte after its dictionary, to reach the
           // trailing-bytes error.
           Bytes b = valid;
           b.push_back(0x01);
           return b;
         }()}},
       "failed to parse OPACK info payload from pair record response: "
       "unexpected trailing bytes after OPACK payload: 1"},
      {"payload without its last value",
       {{Type::Info, Bytes(valid.begin(), valid.end() - 1)}},
       "failed to parse OPACK info payload from pair record response: "
       "unexpected EOF while reading OPACK tag"},
      {"payload is an array", identity_message(plist_helpers::Array{1, 2}),
       "info OPACK payload is not a dictionary"},
      {"payload is a text", identity_message("info"), "info OPACK payload is not a dictionary"},
      {"altIRK missing", identity_message(without(device_info(), {"altIRK"})),
       "missing data field `altIRK` in peer device info"},
      {"altIRK as text", identity_message(with(device_info(), "altIRK", "0123456789abcdef")),
       "missing data field `altIRK` in peer device info"},
      {"altIRK of 15 bytes", identity_message(with(device_info(), "altIRK", Data{Bytes(15, 0x01)})),
       "invalid altIRK length in peer device info: expected 16 bytes, got 15"},
      {"altIRK of 17 bytes", identity_message(with(device_info(), "altIRK", Data{Bytes(17, 0x01)})),
       "invalid altIRK length in peer device info: expected 16 bytes, got 17"},
      {"altIRK checked before the texts",
       identity_message(with(without(device_info(), {"accountID"}), "altIRK", Data{})),
       "invalid altIRK length in peer device info: expected 16 bytes, got 0"},
      {"model and name missing", identity_message(without(device_info(), {"model", "name"})),
       "missing string field `model` in peer device info"},
      {"accountID an integer", identity_message(with(device_info(), "accountID", 42)),
       "missing string field `accountID` in peer device info"},
      {"name missing", identity_message(without(device_info(), {"name"})),
       "missing string field `name` in peer device info"},
      {"udid as data", identity_message(with(device_info(), "remotepairing_udid", Data{{0x41}})),
       "missing string field `remotepairing_udid` in peer device info"},
      {"key case matters", identity_message(with(without(device_info(), {"model"}), "Model", "x")),
       "missing string field `model` in peer device info"},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(error_text(parse_peer_device_from_tlv(row.entries)), row.error);
  }
}

// Only a text value is returned. Data, a boolean and an absent key all give the same missing-field
// message naming the key.
TEST(RequiredStringField, CopiesTextAndRefusesEverythingElse) {
  Dictionary d;
  d.insert("text", "value");
  d.insert("data", Data{{0x76}});
  d.insert("flag", true);
  EXPECT_EQ(required_string_field(d, "text"), std::string("value"));
  for (const char* key : {"data", "flag", "absent"}) {
    SCOPED_TRACE(key);
    auto field = required_string_field(d, key);
    ASSERT_FALSE(field.has_value());
    const auto* unexpected = field.error().get_if<kestrin_error::UnexpectedResponse>();
    ASSERT_NE(unexpected, nullptr);
    EXPECT_EQ(unexpected->text,
              std::string("missing string field `") + key + "` in peer device info");
  }
}

}  // namespace
}  // namespace kestrin::remote_pairing
