// JSON conversions, writer and parser for RPPairing bodies. The parser's messages and
// positions are the ones peers and users of the pairing tools already know.
#include "src/remote_pairing/json.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <utility>

#include "src/utf8.hpp"

namespace kestrin::remote_pairing {

namespace pl = plist_helpers;
using nlohmann::json;

namespace {

// Seconds between the Unix epoch and the property-list epoch, 2001-01-01T00:00:00Z.
constexpr double kPlistEpoch = 978307200.0;

std::string rfc3339_utc(const pl::Date& date) {
  // Fractions are floored, not truncated. For example, seconds_since_2001 = -0.5 gives
  // 978307199.5, which floors to 978307199 and prints as 2000-12-31T23:59:59Z.
  double unix_seconds = std::floor(date.seconds_since_2001 + kPlistEpoch);
  // Keeps gmtime within years 0..9999; no date of this system comes near either end.
  unix_seconds =
      std::isfinite(unix_seconds) ? std::clamp(unix_seconds, -62167219200.0, 253402300799.0) : 0.0;
  const auto seconds = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buffer[32];
  // With the year clamped to four digits, the text is always 20 characters, which fits the 32-byte
  // buffer.
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buffer, n);
}

}  // namespace

json plist_to_json(const pl::Value& value) {
  struct Visitor {
    json operator()(const pl::Dictionary& dictionary) const {
      json object = json::object();
      // If a key repeats in the dictionary, the later value replaces the earlier one in the JSON
      // object.
      for (const auto& entry : dictionary) object[entry.key] = plist_to_json(entry.value);
      return object;
    }
    json operator()(const pl::Array& array) const {
      json out = json::array();
      for (const auto& item : array) out.push_back(plist_to_json(item));
      return out;
    }
    json operator()(const std::string& text) const { return text; }
    json operator()(const pl::Integer& integer) const {
      // The unsigned form is tried first, so a non-negative value becomes a JSON unsigned number.
      // The signed dereference relies on one of the two forms always being present.
      if (const auto unsigned_value = integer.as_unsigned()) return *unsigned_value;
      return *integer.as_signed();
    }
    json operator()(double real) const {
      // JSON has no NaN or infinity, so a non-finite real becomes null.
      if (!std::isfinite(real)) return nullptr;
      return real;
    }
    json operator()(bool boolean) const { return boolean; }
    json operator()(const pl::Data& data) const {
      json out = json::array();
      // Data has no JSON counterpart and is written as an array of byte values, 0 to 255.
      for (const std::uint8_t byte : data.bytes) out.push_back(static_cast<std::uint64_t>(byte));
      return out;
    }
    json operator()(const pl::Date& date) const { return rfc3339_utc(date); }
    json operator()(const pl::Uid& uid) const { return uid.value; }
  };
  return std::visit(Visitor{}, value.variant());
}

// This is not an inverse of plist_to_json. Byte arrays come back as Array, dates as strings, and
// null as an empty string.
pl::Value json_to_plist(const json& value) {
  switch (value.type()) {
    case json::value_t::object: {
      pl::Dictionary dictionary;
      // A JSON object's keys are unique already: appending skips a search per key.
      for (const auto& [key, item] : value.items()) dictionary.append_new(key, json_to_plist(item));
      return dictionary;
    }
    case json::value_t::array: {
      pl::Array array;
      array.reserve(value.size());
      for (const auto& item : value) array.push_back(json_to_plist(item));
      return array;
    }
    case json::value_t::string:
      return value.get_ref<const std::string&>();
    case json::value_t::boolean:
      return value.get<bool>();
    case json::value_t::number_unsigned:
      return pl::Integer::from_unsigned(value.get<std::uint64_t>());
    case json::value_t::number_integer:
      return pl::Integer(value.get<std::int64_t>());
    case json::value_t::number_float:
      return value.get<double>();
    case json::value_t::binary: {
      pl::Array array;
      for (const std::uint8_t byte : value.get_binary()) array.emplace_back(byte);
      return array;
    }
    case json::value_t::null:
    case json::value_t::discarded:
      break;
  }
  // Null and discarded values, which a property list cannot hold, become an empty string.
  return std::string();
}

// ---- Writer ----

std::expected<std::string, JsonError> write_json(const json& value) {
  try {
    return value.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::type_error&) {
    // Strict dumping throws for one reason only: text that is not UTF-8.
    return std::unexpected(JsonError{"string is not valid UTF-8", 0, 0});
  }
}

// ---- Parser ----

namespace {

// These texts are part of the parser's output: callers and peers match on them, so changing one
// changes what users see.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Recursive descent with an explicit depth bound. Positions follow one rule: an error reports
// the line (from 1) and the number of bytes read on that line, counting the offending byte.
class Parser {
 public:
  // The parser keeps a view of the caller's text, so that text must outlive the Parser. parse_json
  // meets this by using it only within one call.
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<json, JsonError> parse_document() {
    json value;
    if (!parse_value(value)) return std::unexpected(std::move(error_));
    skip_white_space();
    if (!at_end()) {
      fail_at_peek(kTrailingCharacters);
      return std::unexpected(std::move(error_));
    }
    return value;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  // Only the four JSON white-space bytes are skipped. A form feed or vertical tab makes the next
  // step fail.
  void skip_white_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\n' || peek() == '\t' || peek() == '\r'))
      ++pos_;
  }

  // An error after `consumed` bytes have been read.
  bool fail_after(std::size_t consumed, std::string_view message) {
    std::size_t line = 1;
    std::size_t column = 0;
    for (std::size_t i = 0; i < consumed; ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    error_ = JsonError{std::string(message), line, column};
    return false;
  }
  // An error at everything read so far.
  bool fail(std::string_view message) { return fail_after(pos_, message); }
  // An error at the byte about to be read (or at the end).
  bool fail_at_peek(std::string_view message) {
    return fail_after(std::min(text_.size(), pos_ + 1), message);
  }

  bool parse_value(json& out) {
    skip_white_space();
    if (at_end()) return fail_at_peek(kEofValue);
    switch (peek()) {
      case 'n':
        ++pos_;
        out = nullptr;
        // The first letter chooses the literal and the rest must follow byte by byte. For example,
        // "nux" gives expected ident at column 3, and "nul" gives EOF while parsing a value.
        return parse_ident("ull");
      case 't':
        ++pos_;
        out = true;
        return parse_ident("rue");
      case 'f':
        ++pos_;
        out = false;
        return parse_ident("alse");
      case '-':
        ++pos_;
        // The minus is consumed here, and parse_number gets its start back as pos_ - 1.
        return parse_number(false, out);
      case '"': {
        ++pos_;
        std::string text;
        if (!parse_string(text)) return false;
        out = std::move(text);
        return true;
      }
      case '[':
      case '{': {
        // The depth check comes before the bracket is consumed, so the error points at the bracket
        // that would pass kJsonMaxDepth. depth_ is restored whether the container succeeds or
        // fails.
        if (depth_ == kJsonMaxDepth) return fail_at_peek(kRecursionLimit);
        const bool is_array = peek() == '[';
        ++pos_;
        ++depth_;
        const bool ok = is_array ? parse_array(out) : parse_object(out);
        --depth_;
        return ok;
      }
      default:
        // A leading '+', '.' or any other byte is not a value.
        if (is_digit(peek())) return parse_number(true, out);
        return fail_at_peek(kExpectedValue);
    }
  }

  bool parse_ident(std::string_view rest) {
    for (const char expected : rest) {
      if (at_end()) return fail(kEofValue);
      if (text_[pos_++] != expected) return fail(kExpectedIdent);
    }
    return true;
  }

  // Moves to the next member of an array or object. Sets `done` when the closing byte ends
  // the container; otherwise leaves the position at the member, past any separating comma.
  bool next_member(bool first, char close, std::string_view eof_message,
                   std::string_view comma_message, bool& done) {
    // On the first member no comma is expected, so "[,1]" reaches parse_value and fails with
    // expected value.
    skip_white_space();
    if (at_end()) return fail_at_peek(eof_message);
    done = peek() == close;
    if (done) {
      ++pos_;
      return true;
    }
    if (first) return true;
    if (peek() != ',') return fail_at_peek(comma_message);
    ++pos_;
    skip_white_space();
    if (at_end()) return fail_at_peek(kEofValue);
    if (peek() == close) return fail_at_peek(kTrailingComma);
    return true;
  }

  bool parse_array(json& out) {
    out = json::array();
    for (bool first = true;; first = false) {
      bool done = false;
      if (!next_member(first, ']', kEofList, kExpectedListCommaOrEnd, done)) return false;
      if (done) return true;
      json item;
      if (!parse_value(item)) return false;
      out.push_back(std::move(item));
    }
  }

  bool parse_object(json& out) {
    out = json::object();
    for (bool first = true;; first = false) {
      bool done = false;
      if (!next_member(first, '}', kEofObject, kExpectedObjectCommaOrEnd, done)) return false;
      if (done) return true;
      if (peek() != '"') return fail_at_peek(kKeyMustBeString);
      ++pos_;
      std::string key;
      if (!parse_string(key)) return false;

      skip_white_space();
      if (at_end()) return fail_at_peek(kEofObject);
      if (peek() != ':') return fail_at_peek(kExpectedColon);
      ++pos_;

      json item;
      if (!parse_value(item)) return false;
      // If a key repeats, the later value replaces the earlier one.
      out[std::move(key)] = std::move(item);
    }
  }

  // After the opening quote.
  bool parse_string(std::string& out) {
    // Runs of plain bytes are copied in chunks between escapes. Bytes of 0x80 and above are copied
    // raw, and the whole decoded string is checked for UTF-8 only at the closing quote.
    std::size_t start = pos_;
    for (;;) {
      while (!at_end() && peek() != '"' && peek() != '\\' &&
             static_cast<std::uint8_t>(peek()) >= 0x20)
        ++pos_;
      if (at_end()) return fail(kEofString);
      const char c = peek();
      out.append(text_.substr(start, pos_ - start));
      ++pos_;
      if (c == '"') {
        if (!is_valid_utf8(out)) return fail(kInvalidCodePoint);
        return true;
      }
      // Any raw byte below 0x20 stops the scan and is refused. The error counts the offending
      // byte.
      if (c != '\\') return fail(kControlCharacter);
      if (!parse_escape(out)) return false;
      start = pos_;
    }
  }

  // After the backslash.
  bool parse_escape(std::string& out) {
    if (at_end()) return fail(kEofString);
    switch (text_[pos_++]) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        return parse_unicode_escape(out);
      default:
        return fail(kInvalidEscape);
    }
  }

  // After "\u": one code unit, or a surrogate pair written as two escapes.
  bool parse_unicode_escape(std::string& out) {
    std::uint32_t first = 0;
    if (!parse_hex4(first)) return false;
    if (first >= 0xDC00 && first <= 0xDFFF) return fail(kLoneSurrogate);
    if (first < 0xD800 || first > 0xDBFF) {
      append_utf8(out, first);
      return true;
    }
    for (const char expected : {'\\', 'u'}) {
      if (at_end()) return fail(kEofString);
      if (text_[pos_++] != expected) return fail(kEndOfHexEscape);
    }
    std::uint32_t second = 0;
    if (!parse_hex4(second)) return false;
    if (second < 0xDC00 || second > 0xDFFF) return fail(kLoneSurrogate);
    append_utf8(out, (((first - 0xD800) << 10) | (second - 0xDC00)) + 0x10000);
    return true;
  }

  bool parse_hex4(std::uint32_t& out) {
    // With fewer than four bytes left, the position jumps to the end, so the EOF error points at
    // the last byte.
    if (text_.size() - pos_ < 4) {
      pos_ = text_.size();
      return fail(kEofString);
    }
    std::uint32_t value = 0;
    bool valid = true;
    // All four bytes are read even after a bad one, so an invalid escape always reports after the
    // fourth byte. The mask keeps the shift defined for -1, and the value is then discarded.
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_value(text_[pos_++]);
      valid = valid && digit >= 0;
      value = (value << 4) | static_cast<std::uint32_t>(digit & 0x0F);
    }
    if (!valid) return fail(kInvalidEscape);
    out = value;
    return true;
  }

  // At the first digit, after any minus sign.
  bool parse_number(bool positive, json& out) {
    const std::size_t start = positive ? pos_ : pos_ - 1;
    if (at_end()) return fail(kEofValue);
    const char lead = text_[pos_++];
    // A leading zero cannot be followed by a digit. For example, "01" gives invalid number at
    // column 2.
    if (lead == '0') {
      if (!at_end() && is_digit(peek())) return fail_at_peek(kInvalidNumber);
    } else if (lead >= '1' && lead <= '9') {
      while (!at_end() && is_digit(peek())) ++pos_;
    } else {
      // Input such as "-a" lands here, with the error at column 2.
      return fail(kInvalidNumber);
    }
    const std::size_t integer_end = pos_;
    bool is_integer = true;
    // all_zero records whether every mantissa digit is zero. With a huge exponent, such a value is
    // still zero rather than out of range.
    bool all_zero = std::all_of(
        text_.begin() + static_cast<std::ptrdiff_t>(positive ? start : start + 1),
        text_.begin() + static_cast<std::ptrdiff_t>(integer_end), [](char c) { return c == '0'; });

    if (!at_end() && peek() == '.') {
      is_integer = false;
      ++pos_;
      const std::size_t fraction_start = pos_;
      while (!at_end() && is_digit(peek())) {
        all_zero = all_zero && peek() == '0';
        ++pos_;
      }
      // For example, "1." gives EOF while parsing a value, and "1.x" gives invalid number.
      if (pos_ == fraction_start) return fail_at_peek(at_end() ? kEofValue : kInvalidNumber);
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_integer = false;
      ++pos_;
      bool positive_exponent = true;
      if (!at_end() && (peek() == '+' || peek() == '-')) positive_exponent = text_[pos_++] == '+';
      if (at_end()) return fail(kEofValue);
      if (!is_digit(text_[pos_++])) return fail(kInvalidNumber);
      std::int64_t exponent = text_[pos_ - 1] - '0';
      while (!at_end() && is_digit(peek())) {
        exponent = exponent * 10 + (text_[pos_++] - '0');
        // An exponent past 32 bits makes any non-zero value infinite or zero.
        if (exponent > std::numeric_limits<std::int32_t>::max()) {
          if (!all_zero && positive_exponent) return fail(kNumberOutOfRange);
          while (!at_end() && is_digit(peek())) ++pos_;
          out = positive ? 0.0 : -0.0;
          return true;
        }
      }
    }

    const std::string_view number = text_.substr(start, pos_ - start);
    // Only numbers with no fraction and no exponent are read as integers.
    if (is_integer) return integer_value(number, positive, out);
    return real_value(number, out);
  }

  bool integer_value(std::string_view number, bool positive, json& out) {
    const std::string_view digits = positive ? number : number.substr(1);
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    (void)end;
    // A value too large for 64 bits, such as "18446744073709551616", is read again as a double.
    if (ec != std::errc()) return real_value(number, out);  // beyond 64 bits
    if (positive) {
      out = magnitude;
    } else if (magnitude == 0) {
      out = -0.0;  // "-0" has no integer form with its sign
    } else if (magnitude <= (std::uint64_t{1} << 63)) {
      out = static_cast<std::int64_t>(std::uint64_t{0} - magnitude);
    } else {
      out = -static_cast<double>(magnitude);
    }
    return true;
  }

  bool real_value(std::string_view number, json& out) {
    // The text is a checked JSON number, so strtod reads all of it; the C locale keeps a
    // caller's setlocale from changing what the decimal point is.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    const std::string terminated(number);
    errno = 0;
    const double value = strtod_l(terminated.c_str(), nullptr, c_locale);
    // An underflow is reported too, and keeps the nearest value: zero or a subnormal.
    if (errno == ERANGE && std::isinf(value)) return fail(kNumberOutOfRange);
    out = value;
    return true;
  }

  // text_ is the input, pos_ is the next byte to read, depth_ counts open containers, and error_
  // is set by fail_after and moved out by parse_document.
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  JsonError error_;
};

}  // namespace

// A fresh Parser for each call means position, depth and error never carry over from one document
// to the next.
std::expected<json, JsonError> parse_json(std::string_view text) {
  return Parser(text).parse_document();
}

}  // namespace kestrin::remote_pairing
