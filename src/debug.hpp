// Debug texts: the quoted, byte-list and float forms that every error and value text is built of.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kestrin {

// The debug text of a text payload: quoted, with \" \\ \t \r \n \0 and \u{..} escapes.
[[nodiscard]] std::string debug_quote(std::string_view text);
// The debug text of a byte vector: [1, 2, 3].
[[nodiscard]] std::string debug_bytes(std::span<const std::uint8_t> bytes);
// The debug text of a 64-bit float: shortest round-trip form, 1.0, 0.1, 1e16, 1e-5, inf, NaN.
[[nodiscard]] std::string debug_float(double value);

// An alternative of an error variant, which carries the name its debug text shows. One with
// kFields shows its payloads as named fields, Name { field: value }; any other shows none, one
// or two unnamed payloads as Name, Name(a) or Name(a, b).
template <typename T>
concept NamedAlternative = requires {
  { T::kName } -> std::convertible_to<std::string_view>;
};

template <NamedAlternative... Alternatives>
void write_debug(std::ostream& out, const std::variant<Alternatives...>& value);

namespace debug_detail {

inline void write_value(std::ostream& out, std::string_view text) { out << debug_quote(text); }
inline void write_value(std::ostream& out, const std::string& text) { out << debug_quote(text); }
inline void write_value(std::ostream& out, double value) { out << debug_float(value); }
inline void write_value(std::ostream& out, const std::vector<std::uint8_t>& bytes) {
  out << debug_bytes(bytes);
}
// Through a wide type so that one-byte integers print as numbers, not characters.
template <std::integral T>
void write_value(std::ostream& out, T value) {
  if constexpr (std::is_signed_v<T>) {
    out << static_cast<long long>(value);
  } else {
    out << static_cast<unsigned long long>(value);
  }
}
// Errors, enumerations and nested variants show their own debug text.
template <typename T>
requires requires(std::ostream& out, const T& value) { write_debug(out, value); }
void write_value(std::ostream& out, const T& value) { write_debug(out, value); }

template <typename... Payloads>
void write_tuple(std::ostream& out, std::string_view name, const Payloads&... payloads) {
  out << name << '(';
  const char* separator = "";
  ((out << separator, write_value(out, payloads), separator = ", "), ...);
  out << ')';
}

template <std::size_t N, typename... Values>
void write_fields(std::ostream& out, std::string_view name,
                  const std::array<std::string_view, N>& names, const Values&... values) {
  static_assert(sizeof...(Values) == N, "one name per field");
  out << name << " { ";
  std::size_t i = 0;
  ((out << (i == 0 ? "" : ", ") << names[i] << ": ", write_value(out, values), ++i), ...);
  out << " }";
}

// Aggregate initialisation from empty braces tells how many payloads a type has, since
// structured bindings need the count written out.
template <typename T>
concept HasTwoPayloads = requires {
  T{{}, {}};
};
template <typename T>
concept HasThreePayloads = requires {
  T{{}, {}, {}};
};

template <NamedAlternative T>
void write_alternative(std::ostream& out, const T& alternative) {
  static_assert(!HasThreePayloads<T>, "the debug form knows at most two payloads");
  if constexpr (std::is_empty_v<T>) {
    out << T::kName;
  } else if constexpr (HasTwoPayloads<T>) {
    const auto& [first, second] = alternative;
    if constexpr (requires { T::kFields; }) {
      write_fields(out, T::kName, T::kFields, first, second);
    } else {
      write_tuple(out, T::kName, first, second);
    }
  } else {
    const auto& [payload] = alternative;
    write_tuple(out, T::kName, payload);
  }
}

}  // namespace debug_detail

template <NamedAlternative... Alternatives>
void write_debug(std::ostream& out, const std::variant<Alternatives...>& value) {
  std::visit([&](const auto& alternative) { debug_detail::write_alternative(out, alternative); },
             value);
}

// The debug text of anything that has one: the same text a stream gets from write_debug.
template <typename T>
requires requires(std::ostream& out, const T& value) { write_debug(out, value); }
[[nodiscard]] std::string debug_text(const T& value) {
  std::ostringstream out;
  write_debug(out, value);
  return std::move(out).str();
}

}  // namespace kestrin
