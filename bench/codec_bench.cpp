// Throughput of the codecs every message passes through: frames, TLV8 and OPACK, both ways.
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plist_helpers/value.hpp"
#include "src/remote_pairing/json.hpp"
#include "src/remote_pairing/opack.hpp"
#include "src/remote_pairing/socket.hpp"
#include "src/remote_pairing/tlv.hpp"
#include "tests/support/memory_stream.hpp"

namespace kestrin::bench {
namespace {

using remote_pairing::PairingDataComponentType;
using remote_pairing::TLV8Entry;

std::vector<std::uint8_t> filled(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 31);
  return out;
}

// The largest message of pair-setup, M3: State, A in two items, the proof.
std::vector<TLV8Entry> setup_m3() {
  const auto a = filled(384, 7);
  return {
      {PairingDataComponentType::State, {3}},
      {PairingDataComponentType::PublicKey, {a.begin(), a.begin() + 255}},
      {PairingDataComponentType::PublicKey, {a.begin() + 255, a.end()}},
      {PairingDataComponentType::Proof, filled(64, 11)},
  };
}

void BM_Tlv8Serialize(benchmark::State& state) {
  const auto entries = setup_m3();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto out = remote_pairing::serialize_tlv8(entries);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Tlv8Serialize);

void BM_Tlv8Deserialize(benchmark::State& state) {
  const auto wire = remote_pairing::serialize_tlv8(setup_m3());
  for (auto _ : state) {
    auto entries = remote_pairing::deserialize_tlv8(wire);
    benchmark::DoNotOptimize(entries);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_Tlv8Deserialize);

// The responder's device-information dictionary, as it goes into M6.
plist_helpers::Value host_info() {
  plist_helpers::Dictionary info;
  info.insert("altIRK", plist_helpers::Data{filled(16, 3)});
  info.insert("btAddr", "11:22:33:44:55:66");
  info.insert("mac", plist_helpers::Data{{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}});
  info.insert("remotepairing_serial_number", "AAAAAAAAAAAA");
  info.insert("accountID", "9f3e0c1a-5b7d-3c2e-8a41-6d0f2b9c7e15");
  info.insert("remotepairing_udid", "00008030-001A2B3C4D5E6F70");
  info.insert("model", "MacBookPro18,3");
  info.insert("name", "kestrin-host");
  return info;
}

void BM_OpackEncode(benchmark::State& state) {
  const auto info = host_info();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::vector<std::uint8_t> out;
    remote_pairing::plist_to_opack_inner(info, out);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_OpackEncode);

void BM_OpackDecode(benchmark::State& state) {
  std::vector<std::uint8_t> wire;
  remote_pairing::plist_to_opack_inner(host_info(), wire);
  for (auto _ : state) {
    auto value = remote_pairing::opack_to_plist(wire);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_OpackDecode);

// A peer's payload of `count` distinct values that all take a back-reference index: integers in
// an array, or texts as the keys of a dictionary. Each new value and key must be found or
// placed without searching the ones before it, so the time per value stays flat as they grow.
std::vector<std::uint8_t> distinct_values(bool as_keys, std::int64_t count) {
  plist_helpers::Array integers;
  plist_helpers::Dictionary keys;
  for (std::int64_t i = 0; i < count; ++i) {
    if (as_keys) {
      keys.append_new("k" + std::to_string(i), true);
    } else {
      integers.emplace_back(1000 + i);
    }
  }
  std::vector<std::uint8_t> wire;
  remote_pairing::plist_to_opack_inner(
      as_keys ? plist_helpers::Value(std::move(keys)) : plist_helpers::Value(std::move(integers)),
      wire);
  return wire;
}

void BM_OpackDecodeDistinct(benchmark::State& state) {
  const bool as_keys = state.range(0) != 0;
  const std::int64_t count = state.range(1);
  const auto wire = distinct_values(as_keys, count);
  for (auto _ : state) {
    auto value = remote_pairing::opack_to_plist(wire);
    if (!value) state.SkipWithError("decode");
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.counters["per_value"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}
BENCHMARK(BM_OpackDecodeDistinct)
    ->ArgNames({"keys", "values"})
    ->ArgsProduct({{0, 1}, {1000, 10000, 20000}})
    ->Unit(benchmark::kMicrosecond);

// Texts of 16 bytes that libstdc++'s std::hash (MurmurHash64A with a fixed seed) maps to one
// value. Its 8-byte block mix can be undone, so the second block is chosen freely and the first
// solved to bring the state after both to one fixed value; a solution is kept when its bytes
// are ASCII, which a dictionary key must be to pass as UTF-8.
std::vector<std::string> std_hash_colliding_texts(std::size_t count) {
  constexpr std::uint64_t mul = 0xc6a4a7935bd1e995;
  constexpr std::uint64_t seed = 0xc70f6907;
  std::uint64_t inverse = mul;  // Newton's step doubles the correct low bits each round
  for (int i = 0; i < 5; ++i) inverse *= 2 - mul * inverse;
  const auto shift_mix = [](std::uint64_t v) { return v ^ (v >> 47); };  // its own inverse
  const auto block_mix = [&](std::uint64_t k) { return shift_mix(k * mul) * mul; };
  const auto unmix_block = [&](std::uint64_t d) { return shift_mix(d * inverse) * inverse; };
  const auto text_of = [](std::uint64_t block, std::string& out) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(block >> (8 * i)));
  };

  const std::uint64_t start = seed ^ (16 * mul);
  const std::uint64_t after_both = 0x0123456789abcdef;
  std::vector<std::string> texts;
  for (std::uint64_t n = 0; texts.size() < count; ++n) {
    std::uint64_t second = 0;  // n in base 64, one ASCII letter or digit a byte
    for (int i = 0; i < 8; ++i) second |= std::uint64_t{'0' + ((n >> (6 * i)) & 63)} << (8 * i);
    const std::uint64_t after_first = (after_both * inverse) ^ block_mix(second);
    const std::uint64_t first = unmix_block((after_first * inverse) ^ start);
    if ((first & 0x8080808080808080) != 0) continue;
    std::string text;
    text_of(first, text);
    text_of(second, text);
    texts.push_back(std::move(text));
  }
  return texts;
}

// 16-byte ASCII texts from a fixed seed, for comparison.
std::vector<std::string> random_texts(std::size_t count) {
  std::mt19937_64 random(7);
  std::vector<std::string> texts(count);
  for (std::string& text : texts) {
    for (int i = 0; i < 16; ++i) text.push_back(static_cast<char>('!' + random() % 94));
  }
  return texts;
}

// One 48 KB frame of 2,666 dictionary keys (each 16 bytes, its value `true`), either colliding
// under std::hash or random. A peer must not be able to choose keys that share a place in the
// decoder's index, so the two take the same time per key.
void BM_OpackDecodeCollidingKeys(benchmark::State& state) {
  constexpr std::size_t count = 2666;
  const bool colliding = state.range(0) != 0;
  const auto texts = colliding ? std_hash_colliding_texts(count) : random_texts(count);
  if (colliding) {
    const std::size_t hash = std::hash<std::string_view>{}(texts.front());
    for (const std::string& text : texts) {
      if (std::hash<std::string_view>{}(text) != hash) {
        state.SkipWithError("this standard library hashes texts another way");
        return;
      }
    }
  }
  plist_helpers::Dictionary keys;
  for (const std::string& text : texts) keys.append_new(text, true);
  std::vector<std::uint8_t> wire;
  remote_pairing::plist_to_opack_inner(plist_helpers::Value(std::move(keys)), wire);
  for (auto _ : state) {
    auto value = remote_pairing::opack_to_plist(wire);
    if (!value) state.SkipWithError("decode");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
  state.counters["per_key"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}
BENCHMARK(BM_OpackDecodeCollidingKeys)
    ->ArgName("colliding")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

// M3 as it travels: a pairing-data event whose data is the Base64 of the TLV8 bytes.
plist_helpers::Value setup_m3_event() {
  plist_helpers::Dictionary body;
  body.insert("data", remote_pairing::serialize_bytes(remote_pairing::serialize_tlv8(setup_m3())));
  body.insert("kind", "setupManualPairing");
  body.insert("sendingHost", "brevick");
  body.insert("startNewSession", false);
  plist_helpers::Dictionary pairing_data;
  pairing_data.insert("_0", std::move(body));
  plist_helpers::Dictionary event;
  event.insert("pairingData", std::move(pairing_data));
  plist_helpers::Dictionary zero;
  zero.insert("_0", std::move(event));
  plist_helpers::Dictionary top;
  top.insert("event", std::move(zero));
  return top;
}

using MemorySocket = remote_pairing::RpPairingSocket<test::MemoryStream>;

// Value in, frame bytes out: conversion, envelope, JSON writer and the write itself.
void BM_FrameSend(benchmark::State& state) {
  asio::io_context io;
  const auto event = setup_m3_event();
  std::size_t bytes = 0;
  for (auto _ : state) {
    MemorySocket socket(test::MemoryStream(io.get_executor(), {}, 1 << 16), "host");
    if (!test::run_awaitable(io, socket.send_plain(event, 1))) state.SkipWithError("send");
    bytes += socket.stream().state()->written.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_FrameSend);

// Frame bytes in, value out: the reads, the JSON parser and the conversion.
void BM_FrameRecv(benchmark::State& state) {
  asio::io_context io;
  MemorySocket writer(test::MemoryStream(io.get_executor(), {}, 1 << 16), "host");
  if (!test::run_awaitable(io, writer.send_plain(setup_m3_event(), 1))) {
    state.SkipWithError("send");
    return;
  }
  const std::vector<std::uint8_t> frame = writer.stream().state()->written;
  for (auto _ : state) {
    MemorySocket socket(test::MemoryStream(io.get_executor(), frame, 1 << 16), "device");
    auto value = test::run_awaitable(io, socket.recv_plain());
    if (!value) state.SkipWithError("recv");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_FrameRecv);

// A body that fills a frame with small members, 6,500 keys: the parser and the conversion to
// a dictionary, which must not search the entries already built for every new key.
void BM_JsonManyKeysRecv(benchmark::State& state) {
  std::string body = "{";
  for (int i = 0; i < 6500; ++i) {
    if (i > 0) body += ',';
    body += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  body += '}';
  for (auto _ : state) {
    auto parsed = remote_pairing::parse_json(body);
    if (!parsed) state.SkipWithError("parse");
    auto value = remote_pairing::json_to_plist(*parsed);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_JsonManyKeysRecv);

}  // namespace
}  // namespace kestrin::bench
