// OPACK decoder and encoder over the property-list value model.
#include "src/remote_pairing/opack.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <cmath>
#include <optional>
#include <random>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "src/bytes.hpp"
#include "src/siphash.hpp"
#include "src/utf8.hpp"

namespace kestrin::remote_pairing {

using plist_helpers::Array;
using plist_helpers::Data;
using plist_helpers::Dictionary;
using plist_helpers::Integer;
using plist_helpers::Value;

namespace {

using Error = std::unexpected<std::string>;
template <typename T>
using Decoded = std::expected<T, std::string>;

constexpr std::uint8_t terminator = 0x03;

// --- Reading ---------------------------------------------------------------------------------

Decoded<std::uint8_t> read_u8(std::span<const std::uint8_t> input, std::size_t& position) {
  if (position >= input.size()) return Error("unexpected EOF while reading OPACK tag");
  return input[position++];
}

// Compares against what is left rather than adding to the position, so a declared length near
// 2^64 is an end-of-input error instead of a wrapped sum.
bool have(std::span<const std::uint8_t> input, std::size_t position, std::uint64_t count) {
  return count <= input.size() - position;
}

// A 1, 2, 4 or 8 byte little-endian unsigned field; the 1-byte form fails like a tag read.
Decoded<std::uint64_t> read_le(std::span<const std::uint8_t> input, std::size_t& position,
                               std::size_t width) {
  if (width == 1) return read_u8(input, position);
  if (!have(input, position, width)) {
    return Error(fmt::format("unexpected EOF while reading {} bytes", width));
  }
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value |= static_cast<std::uint64_t>(input[position + i]) << (8 * i);
  }
  position += width;
  return value;
}

std::uint64_t read_be(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::uint8_t byte : bytes) value = (value << 8) | byte;
  return value;
}

Decoded<std::span<const std::uint8_t>> read_vec(std::span<const std::uint8_t> input,
                                                std::size_t& position, std::uint64_t count) {
  if (!have(input, position, count)) {
    return Error(fmt::format("unexpected EOF while reading {} bytes", count));
  }
  auto bytes = input.subspan(position, static_cast<std::size_t>(count));
  position += bytes.size();
  return bytes;
}

// The four long-form tags that follow `base + 32` carry a 1, 2, 4 or 8 byte length.
constexpr std::size_t long_width(std::uint8_t tag, std::uint8_t base) {
  return std::size_t{1} << (tag - base - 33);
}

Decoded<std::uint64_t> read_sized_len(std::span<const std::uint8_t> input, std::size_t& position,
                                      std::uint8_t tag, std::uint8_t base, const char* kind) {
  if (tag >= base && tag <= base + 32) return tag - base;
  if (tag > base + 32 && tag <= base + 36) return read_le(input, position, long_width(tag, base));
  return Error(fmt::format("unsupported OPACK {} tag: 0x{:02x}", kind, tag));
}

// --- UTF-8 -----------------------------------------------------------------------------------

// The fault as the peer's own tooling words it.
std::string describe(const Utf8Failure& failure) {
  if (failure.error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *failure.error_len,
                       failure.valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", failure.valid_up_to);
}

// --- Lookups ---------------------------------------------------------------------------------

// The index's hashes are keyed under a key drawn once per process, so a peer cannot choose values
// that share a place: an unkeyed hash of its bytes (libstdc++'s is MurmurHash64A with a fixed
// seed, whose block mix can be undone) lets it send any number of keys with one hash, and each
// would then be compared with all the ones before it. A context carries one message from its
// start to its digest, so threads cannot share one: each thread prepares its own.
SipHasher& index_hasher() {
  static const SipHashKey key = [] {
    std::random_device entropy;
    SipHashKey drawn{};
    for (std::uint8_t& byte : drawn) byte = static_cast<std::uint8_t>(entropy());
    return drawn;
  }();
  thread_local SipHasher hasher(key);
  return hasher;
}

// Places in a list found by hash. The caller's predicate is the list's own equality, so the
// hash only narrows the search: a collision costs one more comparison, never a wrong match.
// A peer's payload can hold tens of thousands of values, and scanning the list for each one
// would make decoding quadratic. Open addressing keeps a small list to one allocation.
class HashedPositions {
 public:
  template <typename Matches>
  [[nodiscard]] std::optional<std::size_t> find(std::uint64_t hash, Matches matches) const {
    if (slots_.empty()) return std::nullopt;
    for (std::size_t at = first_slot(hash);; at = (at + 1) & (slots_.size() - 1)) {
      const Slot& slot = slots_[at];
      if (slot.position == vacant) return std::nullopt;
      if (slot.hash == hash && matches(slot.position)) return slot.position;
    }
  }

  void add(std::uint64_t hash, std::size_t position) {
    if (2 * (used_ + 1) > slots_.size()) grow();
    place({hash, position});
    ++used_;
  }

 private:
  static constexpr std::size_t vacant = SIZE_MAX;
  struct Slot {
    std::uint64_t hash = 0;
    std::size_t position = vacant;
  };

  // A keyed hash spreads its bits evenly, so the low ones alone pick the slot.
  [[nodiscard]] std::size_t first_slot(std::uint64_t hash) const {
    return static_cast<std::size_t>(hash) & (slots_.size() - 1);
  }

  void place(Slot slot) {
    std::size_t at = first_slot(slot.hash);
    while (slots_[at].position != vacant) at = (at + 1) & (slots_.size() - 1);
    slots_[at] = slot;
  }

  void grow() {
    const std::size_t size = std::max<std::size_t>(16, 2 * slots_.size());
    const std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(size));
    for (const Slot& slot : old) {
      if (slot.position != vacant) place(slot);
    }
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

std::uint64_t key_hash(std::string_view key) { return index_hasher()({bytes_of(key)}); }

// A hash that agrees with the values' equality for the kinds the decoder offers for
// back-references: the kind, then the value's bytes. A NaN gets none: it equals nothing, not
// even itself, so it is never found. Nor do the kinds the decoder never offers, which no
// offered value can equal.
std::optional<std::uint64_t> remembered_hash(const Value& value) {
  const std::array<std::uint8_t, 1> kind = {static_cast<std::uint8_t>(value.variant().index())};
  const auto hash_bits = [&](bool negative, std::uint64_t bits) {
    std::array<std::uint8_t, 9> bytes{static_cast<std::uint8_t>(negative)};
    for (std::size_t i = 0; i < 8; ++i) bytes[1 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    return index_hasher()({kind, bytes});
  };
  // An integer is hashed by its value, so every width it came in hashes alike.
  if (const Integer* n = value.as_integer()) {
    const std::uint64_t bits =
        n->is_negative() ? static_cast<std::uint64_t>(*n->as_signed()) : *n->as_unsigned();
    return hash_bits(n->is_negative(), bits);
  }
  if (const double* x = value.as_real()) {
    if (std::isnan(*x)) return std::nullopt;
    // 0.0 and -0.0 are equal, so they must hash alike.
    return hash_bits(false, std::bit_cast<std::uint64_t>(*x == 0 ? 0.0 : *x));
  }
  if (const std::string* text = value.as_string()) return index_hasher()({kind, bytes_of(*text)});
  if (const Data* data = value.as_data()) return index_hasher()({kind, data->bytes});
  return std::nullopt;
}

// --- Values ----------------------------------------------------------------------------------

// One decode: the input with its position, the values back-references may name with their
// index, and how many text and data bytes back-references have copied so far.
struct Decoder {
  Decoder(std::span<const std::uint8_t> input, std::size_t& position,
          std::vector<Value>& remembered);

  std::span<const std::uint8_t> input;
  std::size_t& position;
  std::vector<Value>& remembered;
  HashedPositions remembered_positions;
  std::uint64_t reference_bytes = 0;

  Decoded<Value> value(std::size_t depth);
  Value remember(Value decoded);
  Decoded<Value> lookup(std::uint64_t index);
  bool at_terminator();
  Decoded<Value> array(std::size_t depth, bool counted, std::size_t count);
  Decoded<Value> dictionary(std::size_t depth, bool counted, std::size_t count);
  Decoded<std::string> dictionary_key(std::size_t depth);
  Decoded<std::span<const std::uint8_t>> sized(std::uint8_t tag, std::uint8_t base,
                                               const char* kind);
};

std::size_t payload_size(const Value& value) {
  if (const std::string* text = value.as_string()) return text->size();
  if (const Data* data = value.as_data()) return data->bytes.size();
  return 0;
}

// The caller may carry the list over from an earlier call.
Decoder::Decoder(std::span<const std::uint8_t> input, std::size_t& position,
                 std::vector<Value>& remembered)
    : input(input), position(position), remembered(remembered) {
  for (std::size_t i = 0; i < remembered.size(); ++i) {
    if (auto hash = remembered_hash(remembered[i])) remembered_positions.add(*hash, i);
  }
}

// Offers a value for later back-references; a value equal to one already seen takes no index.
Value Decoder::remember(Value decoded) {
  const auto hash = remembered_hash(decoded);
  if (hash) {
    const auto seen = [&](std::size_t i) { return remembered[i] == decoded; };
    if (remembered_positions.find(*hash, seen)) return decoded;
    remembered_positions.add(*hash, remembered.size());
  }
  remembered.push_back(decoded);
  return decoded;
}

// Each back-reference is a full copy, so a few bytes naming a long text again and again could
// ask for gigabytes; the copies of one decode share a budget far above any real payload.
Decoded<Value> Decoder::lookup(std::uint64_t index) {
  if (index >= remembered.size()) {
    return Error(fmt::format("OPACK back-reference {} out of range, only {} objects seen", index,
                             remembered.size()));
  }
  const Value& target = remembered[static_cast<std::size_t>(index)];
  reference_bytes += payload_size(target);
  if (reference_bytes > opack_max_reference_bytes) {
    return Error(
        fmt::format("OPACK back-references copy more than {} bytes", opack_max_reference_bytes));
  }
  return target;
}

bool Decoder::at_terminator() {
  if (position < input.size() && input[position] == terminator) {
    ++position;
    return true;
  }
  return false;
}

// A terminated container (`counted` false) runs up to a 0x03 byte and ignores `count`.
Decoded<Value> Decoder::array(std::size_t depth, bool counted, std::size_t count) {
  Array items;
  for (std::size_t i = 0; counted ? i < count : !at_terminator(); ++i) {
    auto item = value(depth);
    if (!item) return Error(std::move(item.error()));
    items.push_back(std::move(*item));
  }
  return Value(std::move(items));
}

Decoded<std::string> Decoder::dictionary_key(std::size_t depth) {
  auto key = value(depth);
  if (!key) return Error(std::move(key.error()));
  std::string* text = std::get_if<std::string>(&key->variant());
  if (text == nullptr) return Error("dictionary key is not a string");
  return std::move(*text);
}

// The entries gather in a list with its keys hashed, then go over whole: the dictionary's own
// insert would search every key before each new one.
Decoded<Value> Decoder::dictionary(std::size_t depth, bool counted, std::size_t count) {
  std::vector<plist_helpers::DictionaryEntry> entries;
  HashedPositions positions;
  for (std::size_t i = 0; counted ? i < count : !at_terminator(); ++i) {
    auto key = dictionary_key(depth);
    if (!key) return Error(std::move(key.error()));
    auto item = value(depth);
    if (!item) return Error(std::move(item.error()));
    const std::uint64_t hash = key_hash(*key);
    const auto same_key = [&](std::size_t at) { return entries[at].key == *key; };
    // A repeated key replaces the value where the key first stood.
    if (auto at = positions.find(hash, same_key)) {
      entries[*at].value = std::move(*item);
    } else {
      positions.add(hash, entries.size());
      entries.push_back({std::move(*key), std::move(*item)});
    }
  }
  Dictionary dictionary;
  for (auto& entry : entries) dictionary.append_new(std::move(entry.key), std::move(entry.value));
  return Value(std::move(dictionary));
}

// The bytes of a text or data item: its length from the tag, then that many bytes.
Decoded<std::span<const std::uint8_t>> Decoder::sized(std::uint8_t tag, std::uint8_t base,
                                                      const char* kind) {
  auto length = read_sized_len(input, position, tag, base, kind);
  if (!length) return Error(std::move(length.error()));
  return read_vec(input, position, *length);
}

Decoded<Value> Decoder::value(std::size_t depth) {
  auto read = read_u8(input, position);
  if (!read) return Error(std::move(read.error()));
  const std::uint8_t tag = *read;

  if (tag == 0x01 || tag == 0x02) return Value(tag == 0x01);
  if (tag == terminator) return Error("unexpected OPACK terminator");
  if (tag >= 0x08 && tag <= 0x2f) return Value(tag - 0x08);
  if (tag >= 0x30 && tag <= 0x33) {
    auto n = read_le(input, position, std::size_t{1} << (tag - 0x30));
    if (!n) return Error(std::move(n.error()));
    return remember(Value(Integer::from_unsigned(*n)));
  }
  if (tag == 0x35 || tag == 0x36) {
    const std::size_t width = tag == 0x35 ? 4 : 8;
    auto bytes = read_vec(input, position, width);
    if (!bytes) return Error(std::move(bytes.error()));
    const std::uint64_t bits = read_be(*bytes);
    const double x = width == 4 ? std::bit_cast<float>(static_cast<std::uint32_t>(bits))
                                : std::bit_cast<double>(bits);
    return remember(Value(x));
  }
  if (tag >= 0x40 && tag <= 0x64) {
    auto bytes = sized(tag, 0x40, "string");
    if (!bytes) return Error(std::move(bytes.error()));
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (auto failure = find_utf8_failure(text)) {
      return Error("invalid UTF-8 string in OPACK payload: " + describe(*failure));
    }
    return remember(Value(std::string(bytes->begin(), bytes->end())));
  }
  if (tag >= 0x70 && tag <= 0x94) {
    auto bytes = sized(tag, 0x70, "data");
    if (!bytes) return Error(std::move(bytes.error()));
    return remember(Value(Data{{bytes->begin(), bytes->end()}}));
  }
  if (tag >= 0xa0 && tag <= 0xc0) return lookup(tag - 0xa0);
  if (tag >= 0xc1 && tag <= 0xc4) {
    auto index = read_le(input, position, std::size_t{1} << (tag - 0xc1));
    if (!index) return Error(std::move(index.error()));
    return lookup(*index);
  }
  if (tag >= 0xd0 && tag <= 0xef) {
    if (depth >= opack_max_depth) {
      return Error(fmt::format("OPACK nesting deeper than {} levels", opack_max_depth));
    }
    const std::size_t count = tag & 0x0f;
    const bool counted = count != 0x0f;
    return tag < 0xe0 ? array(depth + 1, counted, count) : dictionary(depth + 1, counted, count);
  }
  return Error(fmt::format("unsupported OPACK tag: 0x{:02x}", tag));
}

// --- Writing ---------------------------------------------------------------------------------

void append_le(std::vector<std::uint8_t>& output, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) {
    output.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

void append_be(std::vector<std::uint8_t>& output, std::uint64_t value, std::size_t width) {
  for (std::size_t i = width; i-- > 0;) {
    output.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

// Texts and data share one length ladder: short form up to 32, then 1, 2, 4 or 8 length bytes.
void append_sized(std::vector<std::uint8_t>& output, std::uint8_t base,
                  std::span<const std::uint8_t> bytes) {
  const std::uint64_t n = bytes.size();
  if (n <= 32) {
    output.push_back(static_cast<std::uint8_t>(base + n));
  } else if (n <= 0xff) {
    output.push_back(base + 33);
    append_le(output, n, 1);
  } else if (n <= 0xffff) {
    output.push_back(base + 34);
    append_le(output, n, 2);
  } else if (n <= 0xffff'ffff) {
    output.push_back(base + 35);
    append_le(output, n, 4);
  } else {
    output.push_back(base + 36);
    append_le(output, n, 8);
  }
  output.insert(output.end(), bytes.begin(), bytes.end());
}

void append_integer(std::vector<std::uint8_t>& output, const Integer& integer) {
  // OPACK has no negative integers; they are written as 0 rather than refused.
  const std::uint64_t n = integer.as_unsigned().value_or(0);
  if (n <= 39) {
    output.push_back(static_cast<std::uint8_t>(0x08 + n));
  } else if (n <= 0xff) {
    output.push_back(0x30);
    append_le(output, n, 1);
  } else if (n <= 0xffff'ffff) {
    output.push_back(0x32);
    append_le(output, n, 4);
  } else {
    output.push_back(0x33);
    append_le(output, n, 8);
  }
}

// Whether narrowing to 32 bits and widening again gives x back. Finite values beyond the
// float range are checked before the cast, which would otherwise be undefined.
bool survives_float(double x) {
  if (std::isnan(x)) return false;
  if (std::isinf(x)) return true;
  if (std::fabs(x) > FLT_MAX) return false;
  return static_cast<double>(static_cast<float>(x)) == x;
}

void append_real(std::vector<std::uint8_t>& output, double x) {
  if (survives_float(x)) {
    output.push_back(0x35);
    append_be(output, std::bit_cast<std::uint32_t>(static_cast<float>(x)), 4);
  } else {
    output.push_back(0x36);
    append_be(output, std::bit_cast<std::uint64_t>(x), 8);
  }
}

bool has_opack_form(const Value& value) {
  return !std::holds_alternative<plist_helpers::Date>(value.variant()) &&
         !std::holds_alternative<plist_helpers::Uid>(value.variant());
}

}  // namespace

std::expected<Value, std::string> opack_to_plist_inner(std::span<const std::uint8_t> input,
                                                       std::size_t& position,
                                                       std::vector<Value>& remembered,
                                                       std::size_t depth) {
  Decoder decoder{input, position, remembered};
  return decoder.value(depth);
}

std::expected<Value, std::string> opack_to_plist(std::span<const std::uint8_t> bytes) {
  std::size_t position = 0;
  std::vector<Value> remembered;
  auto value = opack_to_plist_inner(bytes, position, remembered);
  if (!value) return value;
  if (position != bytes.size()) {
    return Error(
        fmt::format("unexpected trailing bytes after OPACK payload: {}", bytes.size() - position));
  }
  return value;
}

void plist_to_opack_inner(const Value& value, std::vector<std::uint8_t>& output) {
  std::visit(
      [&output](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          output.push_back(v ? 0x01 : 0x02);
        } else if constexpr (std::is_same_v<T, Integer>) {
          append_integer(output, v);
        } else if constexpr (std::is_same_v<T, double>) {
          append_real(output, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          append_sized(output, 0x40, bytes_of(v));
        } else if constexpr (std::is_same_v<T, Data>) {
          append_sized(output, 0x70, v.bytes);
        } else if constexpr (std::is_same_v<T, Array>) {
          const auto count = static_cast<std::size_t>(std::ranges::count_if(v, has_opack_form));
          output.push_back(count < 15 ? static_cast<std::uint8_t>(0xd0 + count) : 0xdf);
          for (const Value& item : v) plist_to_opack_inner(item, output);
          if (count >= 15) output.push_back(terminator);
        } else if constexpr (std::is_same_v<T, Dictionary>) {
          const auto count = static_cast<std::size_t>(std::ranges::count_if(
              v, [](const plist_helpers::DictionaryEntry& e) { return has_opack_form(e.value); }));
          output.push_back(count < 15 ? static_cast<std::uint8_t>(0xe0 + count) : 0xef);
          for (const auto& entry : v) {
            if (!has_opack_form(entry.value)) continue;
            append_sized(output, 0x40, bytes_of(entry.key));
            plist_to_opack_inner(entry.value, output);
          }
          if (count >= 15) output.push_back(terminator);
        }
        // Dates and UIDs have no OPACK form and write nothing.
      },
      value.variant());
}

}  // namespace kestrin::remote_pairing
