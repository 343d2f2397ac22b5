// TLV8: exact bytes both ways, the refusals, splitting and rejoining values, and the debug
// texts.
#include "src/remote_pairing/tlv.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrin::remote_pairing {
namespace {

using Type = PairingDataComponentType;
using Bytes = std::vector<std::uint8_t>;
using Entries = std::vector<TLV8Entry>;

// ASSERT_TRUE returns only from this helper, so a failed decode ends this row's check while the
// caller's loop goes on to the next row. The error's debug text is printed with the failure.
void expect_decodes(const Bytes& bytes, const Entries& entries) {
  const auto decoded = deserialize_tlv8(bytes);
  ASSERT_TRUE(decoded.has_value()) << debug_text(decoded.error());
  EXPECT_EQ(*decoded, entries);
}

// One case: its name appears in failure output through SCOPED_TRACE, and its entries serialize to
// exactly these bytes.
struct CodecRow {
  const char* name;
  Entries entries;
  Bytes bytes;
};

// Each item is a type byte, a length byte and then the data, so State with {0x01} becomes 0x06
// 0x01 0x01. Two adjacent PublicKey items stay as two entries on decode; joining them is left to
// collect_component_data.
TEST(Tlv8, EncodesAndDecodesExactBytes) {
  const CodecRow rows[] = {
      {"empty", {}, {}},
      {"state then method",
       {{Type::State, {0x01}}, {Type::Method, {0x00}}},
       {0x06, 0x01, 0x01, 0x00, 0x01, 0x00}},
      {"empty data", {{Type::State, {}}}, {0x06, 0x00}},
      {"separator", {{Type::Separator, {}}}, {0xff, 0x00}},
      {"last known type", {{Type::AppInfo, {}}}, {0x1d, 0x00}},
      {"split value stays split",
       {{Type::PublicKey, {0xaa, 0xbb}}, {Type::PublicKey, {0xcc}}},
       {0x03, 0x02, 0xaa, 0xbb, 0x03, 0x01, 0xcc}},
  };
  // Each row is checked both ways: serializing the entries gives the bytes exactly, and decoding
  // those bytes gives the entries back.
  for (const CodecRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(serialize_tlv8(row.entries), row.bytes);
    expect_decodes(row.bytes, row.entries);
  }
}

// One byte left over after whole items cannot hold both a type and a length, so it is dropped
// without an error, even when it is not a known type (0x80). The items before it are still
// returned.
TEST(Tlv8, IgnoresALoneTrailingByte) {
  const CodecRow rows[] = {
      {"one byte", {}, {0x06}},
      {"one unknown byte", {}, {0x80}},
      {"after an item", {{Type::State, {0x03}}}, {0x06, 0x01, 0x03, 0x2a}},
  };
  for (const CodecRow& row : rows) {
    SCOPED_TRACE(row.name);
    expect_decodes(row.bytes, row.entries);
  }
}

// Bytes that must fail to decode, and the debug text the error must have.
struct RefusalRow {
  const char* name;
  Bytes bytes;
  const char* error;
};

// 0x80 is an unknown type, yet its error is MalformedTlv, because its length of 5 runs past the
// end. The length is therefore checked first. A bad item after a good one fails the whole decode,
// and no partial list is returned.
TEST(Tlv8, RefusesOverrunsAndUnknownTypes) {
  const RefusalRow rows[] = {
      {"data runs past the end", {0x06, 0x02, 0x01}, "MalformedTlv"},
      {"unknown type", {0x1e, 0x00}, "UnknownTlv(30)"},
      {"length is checked before type", {0x80, 0x05, 0x01}, "MalformedTlv"},
      {"bad item after a good one", {0x06, 0x01, 0x01, 0x20, 0x00}, "UnknownTlv(32)"},
      {"overrun after a good one", {0x06, 0x00, 0x01, 0xff}, "MalformedTlv"},
  };
  for (const RefusalRow& row : rows) {
    SCOPED_TRACE(row.name);
    const auto decoded = deserialize_tlv8(row.bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(debug_text(decoded.error()), row.error);
  }
}

// 254 and 255 are the largest lengths one length byte can hold. An Identifier item follows each
// data item, so a decoder that reads a wrong number of data bytes would then misread the next
// header.
TEST(Tlv8, RoundTripsItemsUpToTheLengthLimit) {
  Entries entries;
  for (const std::size_t length : {0U, 1U, 254U, 255U}) {
    Bytes data(length);
    // i * 7 is cut to a byte, so the data is not uniform and a shifted offset would show.
    for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    entries.push_back({Type::EncryptedData, data});
    entries.push_back({Type::Identifier, {static_cast<std::uint8_t>(length)}});
  }
  const Bytes bytes = serialize_tlv8(entries);
  // 8 items of 2 header bytes each make 16, the data lengths add 510, and the 4 one-byte
  // Identifier values add 4, for 530.
  EXPECT_EQ(bytes.size(), 2 * 8 + 0 + 1 + 254 + 255 + 4U);
  expect_decodes(bytes, entries);
}

// The result joins the data of every item of the asked type, in order. Other types are skipped, an
// empty item adds nothing, and a type that is absent gives empty bytes.
TEST(Tlv8, CollectJoinsOneTypeAcrossInterleavedItems) {
  const Entries entries = {{Type::PublicKey, {0xaa, 0xbb}},
                           {Type::State, {0x03}},
                           {Type::PublicKey, {}},
                           {Type::PublicKey, {0xcc}}};
  EXPECT_EQ(collect_component_data(entries, Type::PublicKey), (Bytes{0xaa, 0xbb, 0xcc}));
  EXPECT_EQ(collect_component_data(entries, Type::State), (Bytes{0x03}));
  EXPECT_EQ(collect_component_data(entries, Type::Salt), Bytes{});
}

// The result points into the vector passed in, at its first match. It is nullptr when nothing
// matches, including for an empty list.
TEST(Tlv8, FindReturnsTheFirstItemOfATypeOrNothing) {
  const Entries entries = {{Type::State, {0x02}}, {Type::PublicKey, {0xaa}}, {Type::State, {0x04}}};
  EXPECT_EQ(find_tlv_item(entries, Type::State), &entries[0]);
  EXPECT_EQ(find_tlv_item(entries, Type::PublicKey), &entries[1]);
  EXPECT_EQ(find_tlv_item(entries, Type::ErrorResponse), nullptr);
  EXPECT_EQ(find_tlv_item(Entries{}, Type::State), nullptr);
}

// Mn becomes a one-byte State item holding n, and the Authentication error becomes an
// ErrorResponse item holding 2.
TEST(Tlv8, StateAndErrorItemsCarryTheirNumbers) {
  using enum PairingState;
  const PairingState states[] = {M1, M2, M3, M4, M5, M6};
  for (std::uint8_t number = 1; number <= 6; ++number) {
    EXPECT_EQ(state_item(states[number - 1]), (TLV8Entry{Type::State, {number}}));
  }
  EXPECT_EQ(error_item(PairingErrorCode::Authentication), (TLV8Entry{Type::ErrorResponse, {2}}));
}

TEST(Tlv8Debug, NamesTypesAndListsBytes) {
  EXPECT_EQ(component_type_name(Type::Info), "Info");
  EXPECT_EQ(component_type_name(Type::MfiAuthTokenUuid), "MfiAuthTokenUuid");
  EXPECT_EQ(debug_text(TLV8Entry{Type::State, {3}}), "TLV8Entry { tlv_type: State, data: [3] }");
  const Entries entries = {{Type::State, {2}}, {Type::PublicKey, {1, 255}}};
  EXPECT_EQ(debug_text(entries),
            "[TLV8Entry { tlv_type: State, data: [2] }, "
            "TLV8Entry { tlv_type: PublicKey, data: [1, 255] }]");
  EXPECT_EQ(debug_text(Entries{}), "[]");
}

// Each level is indented four spaces, and every element ends with a comma, the last one too. An
// empty data list stays "[]" on its line.
TEST(Tlv8Debug, PrettyFormPutsEachPartOnItsOwnLine) {
  const Entries entries = {{Type::State, {2}}, {Type::Method, {}}};
  EXPECT_EQ(debug_pretty(entries),
            "[\n"
            "    TLV8Entry {\n"
            "        tlv_type: State,\n"
            "        data: [\n"
            "            2,\n"
            "        ],\n"
            "    },\n"
            "    TLV8Entry {\n"
            "        tlv_type: Method,\n"
            "        data: [],\n"
            "    },\n"
            "]");
  EXPECT_EQ(debug_pretty(Entries{}), "[]");
}

// Reduces the entries to their data lengths, so a row can compare the split's shape alone.
std::vector<std::size_t> item_sizes(const std::vector<TLV8Entry>& entries) {
  std::vector<std::size_t> sizes;
  for (const auto& entry : entries) sizes.push_back(entry.data.size());
  return sizes;
}

// Byte i holds i modulo 256 through the cast, so a rejoin in the wrong order would not compare
// equal.
Bytes counting_bytes(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

// Data is cut into full 255-byte pieces and then the remainder, so 520 gives 255, 255, 10 and
// empty data gives no item. Every piece has the type passed in and they rejoin to the data.
TEST(Splitting, ChunkTlvCutsPiecesOf255) {
  const struct {
    std::size_t size;
    std::vector<std::size_t> items;
  } rows[] = {
      {0, {}},           {1, {1}},          {255, {255}},          {256, {255, 1}},
      {384, {255, 129}}, {510, {255, 255}}, {520, {255, 255, 10}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size);
    const Bytes data = counting_bytes(row.size);
    const auto entries = chunk_tlv(PairingDataComponentType::EncryptedData, data);
    EXPECT_EQ(item_sizes(entries), row.items);
    for (const auto& entry : entries) {
      EXPECT_EQ(entry.tlv_type, PairingDataComponentType::EncryptedData);
    }
    EXPECT_EQ(collect_component_data(entries, PairingDataComponentType::EncryptedData), data);
  }
}

// The first item holds 254 bytes and later items up to 255, so 600 gives 254, 255, 91. Data
// shorter than 254 gives the whole data and then an empty item, as 100 gives 100, 0.
TEST(Splitting, ClientSplitIsFirst254ThenTheRest) {
  const struct {
    std::size_t size;
    std::vector<std::size_t> items;
  } rows[] = {
      {384, {254, 130}},
      {383, {254, 129}},
      {333, {254, 79}},
      {509, {254, 255}},
      // Never produced by the client; still never a truncated length.
      {100, {100, 0}},
      {600, {254, 255, 91}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size);
    const Bytes data = counting_bytes(row.size);
    const auto entries = split_tlv_in_two(PairingDataComponentType::PublicKey, data);
    EXPECT_EQ(item_sizes(entries), row.items);
    EXPECT_EQ(collect_component_data(entries, PairingDataComponentType::PublicKey), data);
  }
}

}  // namespace
}  // namespace kestrin::remote_pairing
