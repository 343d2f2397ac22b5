// The property-list value model of every message and of the pairing file: dictionaries that
// keep insertion order, and integers over the whole signed and unsigned 64-bit range.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kestrin::plist_helpers {

class Value;
struct DictionaryEntry;

// A dictionary with text keys, each at most once, that keeps insertion order. Inserting a key
// that is present replaces its value in place.
class Dictionary {
 public:
  Dictionary() = default;
  // Defaulted below, where DictionaryEntry is complete: clang instantiates the vector's
  // constexpr members as soon as it meets a use, even inside this header.
  Dictionary(const Dictionary&);
  Dictionary(Dictionary&&) noexcept;
  Dictionary& operator=(const Dictionary&);
  Dictionary& operator=(Dictionary&&) noexcept;
  ~Dictionary();

  void insert(std::string key, Value value);
  // For a key the caller knows is absent (copying from a source whose keys are unique): no
  // search, so building a large dictionary stays linear.
  void append_new(std::string key, Value value);
  [[nodiscard]] const Value* get(std::string_view key) const;
  [[nodiscard]] Value* get(std::string_view key);
  [[nodiscard]] bool contains(std::string_view key) const { return get(key) != nullptr; }

  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] bool empty() const;
  [[nodiscard]] std::vector<DictionaryEntry>::const_iterator begin() const;
  [[nodiscard]] std::vector<DictionaryEntry>::const_iterator end() const;

  // Equal when both hold the same keys with equal values, whatever their order.
  friend bool operator==(const Dictionary& a, const Dictionary& b);

 private:
  std::vector<DictionaryEntry> entries_;
};

using Array = std::vector<Value>;

// An integer anywhere in [-2^63, 2^64 - 1]; equality is by numeric value.
class Integer {
 public:
  constexpr Integer(std::int64_t value)  // NOLINT: implicit by design
      : negative_(value < 0), bits_(static_cast<std::uint64_t>(value)) {}
  [[nodiscard]] static constexpr Integer from_unsigned(std::uint64_t value) {
    Integer i(0);
    i.bits_ = value;
    return i;
  }

  [[nodiscard]] constexpr bool is_negative() const { return negative_; }
  [[nodiscard]] constexpr std::optional<std::int64_t> as_signed() const {
    if (!negative_ && bits_ > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(bits_);
  }
  [[nodiscard]] constexpr std::optional<std::uint64_t> as_unsigned() const {
    if (negative_) return std::nullopt;
    return bits_;
  }

  friend constexpr bool operator==(const Integer&, const Integer&) = default;

 private:
  bool negative_;
  std::uint64_t bits_;  // two's complement when negative
};

struct Data {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const Data&, const Data&) = default;
};

// Seconds since 2001-01-01T00:00:00Z. Part of the model; never built by this system.
struct Date {
  double seconds_since_2001 = 0;
  friend bool operator==(const Date&, const Date&) = default;
};

struct Uid {
  std::uint64_t value = 0;
  friend bool operator==(const Uid&, const Uid&) = default;
};

class Value {
 public:
  using Variant =
      std::variant<Dictionary, Array, std::string, Integer, double, bool, Data, Date, Uid>;

  Value() : value_(std::string()) {}
  Value(Dictionary v) : value_(std::move(v)) {}          // NOLINT
  Value(Array v) : value_(std::move(v)) {}               // NOLINT
  Value(std::string v) : value_(std::move(v)) {}         // NOLINT
  Value(std::string_view v) : value_(std::string(v)) {}  // NOLINT
  Value(const char* v) : value_(std::string(v)) {}       // NOLINT
  Value(Integer v) : value_(v) {}                        // NOLINT
  template <std::integral I>
  requires(!std::same_as<I, bool>) Value(I v)  // NOLINT
      : value_(std::is_signed_v<I> ? Integer(static_cast<std::int64_t>(v))
                                   : Integer::from_unsigned(static_cast<std::uint64_t>(v))) {}
  Value(double v) : value_(v) {}           // NOLINT: a real
  Value(bool v) : value_(v) {}             // NOLINT
  Value(Data v) : value_(std::move(v)) {}  // NOLINT
  Value(Date v) : value_(v) {}             // NOLINT
  Value(Uid v) : value_(v) {}              // NOLINT

  [[nodiscard]] const Variant& variant() const { return value_; }
  [[nodiscard]] Variant& variant() { return value_; }

  [[nodiscard]] const Dictionary* as_dictionary() const { return std::get_if<Dictionary>(&value_); }
  [[nodiscard]] Dictionary* as_dictionary() { return std::get_if<Dictionary>(&value_); }
  [[nodiscard]] const Array* as_array() const { return std::get_if<Array>(&value_); }
  [[nodiscard]] const std::string* as_string() const { return std::get_if<std::string>(&value_); }
  [[nodiscard]] const Integer* as_integer() const { return std::get_if<Integer>(&value_); }
  [[nodiscard]] const double* as_real() const { return std::get_if<double>(&value_); }
  [[nodiscard]] const bool* as_boolean() const { return std::get_if<bool>(&value_); }
  [[nodiscard]] const Data* as_data() const { return std::get_if<Data>(&value_); }

  // Same kind and equal content; reals compare numerically (NaN never equal, 0.0 == -0.0).
  friend bool operator==(const Value& a, const Value& b);

 private:
  Variant value_;
};

struct DictionaryEntry {
  std::string key;
  Value value;
};

inline Dictionary::Dictionary(const Dictionary&) = default;
inline Dictionary::Dictionary(Dictionary&&) noexcept = default;
inline Dictionary& Dictionary::operator=(const Dictionary&) = default;
inline Dictionary& Dictionary::operator=(Dictionary&&) noexcept = default;
inline Dictionary::~Dictionary() = default;
inline std::size_t Dictionary::size() const { return entries_.size(); }
inline bool Dictionary::empty() const { return entries_.empty(); }
inline std::vector<DictionaryEntry>::const_iterator Dictionary::begin() const {
  return entries_.begin();
}
inline std::vector<DictionaryEntry>::const_iterator Dictionary::end() const {
  return entries_.end();
}

// PlistExt::get_by: the entry for `key` when the value is a dictionary holding it, else null.
[[nodiscard]] const Value* get_by(const Value& value, std::string_view key);
[[nodiscard]] const Value* get_by(const Dictionary& dictionary, std::string_view key);

// A new property-list string holding a copy of the text.
[[nodiscard]] Value plist_to_value(std::string_view text);
// PlistConvertible::to_plist_value for owned texts.
[[nodiscard]] Value to_plist_value(const std::string& text);

// The dictionary as an XML property-list document, by libplist's writer. libplist's own copies
// of the data values and of the document are wiped before they are freed; the bytes returned
// are the caller's to wipe when they hold a secret.
[[nodiscard]] std::vector<std::uint8_t> plist_to_xml_bytes(const Dictionary& dictionary);

// Multi-line debug form of a value: every key in insertion order, one entry per line.
[[nodiscard]] std::string debug_pretty(const Value& value);

}  // namespace kestrin::plist_helpers
