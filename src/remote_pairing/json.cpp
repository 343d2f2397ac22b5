// JSON conversions, writer and parser for RPPairing bodies. The parser's messages and
// positions are the ones peers and users of the pairing tools already know.
#include "src/remote_pairing/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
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
  double unix_seconds = std::floor(date.seconds_since_2001 + kPlistEpoch);
  // Keeps gmtime within years 0..9999; no date of this system comes near either end.
  unix_seconds = std::isfinite(unix_seconds) ? std::clamp(unix_seconds, -62167219200.0, 253402300799.0) : 0.0;
  const auto seconds = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buffer[32];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buffer, n);
}

}  // namespace

json plist_to_json(const pl::Value& value) {
  struct Visitor {
    json operator()(const pl::Dictionary& dictionary) const {
      json object = json::object();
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
      if (const auto unsigned_value = integer.as_unsigned()) return *unsigned_value;
      return *integer.as_signed();
    }
    json operator()(double real) const {
      if (!std::isfinite(real)) return nullptr;
      return real;
    }
    json operator()(bool boolean) const { return boolean; }
    json operator()(const pl::Data& data) const {
      json out = json::array();
      for (const std::uint8_t byte : data.bytes) out.push_back(static_cast<std::uint64_t>(byte));
      return out;
    }
    json operator()(const pl::Date& date) const { return rfc3339_utc(date); }
    json operator()(const pl::Uid& uid) const { return uid.value; }
  };
  return std::visit(Visitor{}, value.variant());
}

pl::Value json_to_plist(const json& value) {
  switch (value.type()) {
    case json::value_t::object: {
      pl::Dictionary dictionary;
      for (const auto& [key, item] : value.items()) dictionary.insert(key, json_to_plist(item));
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
  return std::string();
}

// ---- Writer ----

namespace {

// value = 0.DIGITS x 10^point, DIGITS without leading or trailing zeros.
struct ShortestDecimal {
  bool negative = false;
  std::string digits;
  int point = 0;
};

ShortestDecimal shortest_decimal(double value) {
  std::array<char, 64> buffer{};
  const auto [end, ec] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
  (void)ec;  // 64 bytes hold any double in scientific form
  const std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));

  ShortestDecimal result;
  std::size_t i = 0;
  if (text[i] == '-') {
    result.negative = true;
    ++i;
  }
  const std::size_t e = text.find('e');
  for (; i < e; ++i) {
    if (text[i] != '.') result.digits.push_back(text[i]);
  }
  int exponent = 0;
  std::string_view exponent_text = text.substr(e + 1);
  if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  while (result.digits.size() > 1 && result.digits.back() == '0') result.digits.pop_back();
  result.point = exponent + 1;
  return result;
}

// Positional form with at least one fractional digit: 1234 x 10^-2 -> "12.34", "100.0", "0.001".
std::string positional(const ShortestDecimal& d) {
  std::string out = d.negative ? "-" : "";
  const int length = static_cast<int>(d.digits.size());
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= length) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.point - length), '0');
    out += ".0";
  } else {
    out += d.digits.substr(0, static_cast<std::size_t>(d.point));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(d.point));
  }
  return out;
}

// Exponent form: "1e16", "1.5e-7".
std::string scientific(const ShortestDecimal& d) {
  std::string out = d.negative ? "-" : "";
  out += d.digits.front();
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += 'e';
  out += std::to_string(d.point - 1);
  return out;
}

// The JSON layout: shortest round-trip digits, plain decimals from 1e-5 up to 1e16 ("1.0",
// "0.00001"), otherwise an exponent without "+" or leading zeros ("1e16", "1.5e-7").
std::string json_float_text(double value) {
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  const ShortestDecimal d = shortest_decimal(value);
  return (d.point > -5 && d.point <= 16) ? positional(d) : scientific(d);
}

constexpr char kHexDigits[] = "0123456789abcdef";

class Writer {
 public:
  std::expected<std::string, JsonError> write(const json& value) {
    out_.reserve(128);
    if (!value_text(value)) return std::unexpected(JsonError{"string is not valid UTF-8", 0, 0});
    return std::move(out_);
  }

 private:
  bool value_text(const json& value) {
    switch (value.type()) {
      case json::value_t::object:
        return separated('{', value.items(), '}', [&](const auto& member) {
          if (!string_text(member.key())) return false;
          out_ += ':';
          return value_text(member.value());
        });
      case json::value_t::array:
        return separated('[', value, ']', [&](const json& item) { return value_text(item); });
      case json::value_t::binary:
        return separated('[', value.get_binary(), ']', [&](std::uint8_t byte) {
          out_ += std::to_string(byte);
          return true;
        });
      case json::value_t::string:
        return string_text(value.get_ref<const std::string&>());
      case json::value_t::boolean:
        out_ += value.get<bool>() ? "true" : "false";
        return true;
      case json::value_t::number_unsigned:
        out_ += std::to_string(value.get<std::uint64_t>());
        return true;
      case json::value_t::number_integer:
        out_ += std::to_string(value.get<std::int64_t>());
        return true;
      case json::value_t::number_float: {
        const double real = value.get<double>();
        out_ += std::isfinite(real) ? json_float_text(real) : "null";
        return true;
      }
      case json::value_t::null:
      case json::value_t::discarded:
        out_ += "null";
        return true;
    }
    return true;
  }

  // Items between brackets, separated by commas; stops at the first item that fails.
  template <typename Range, typename WriteItem>
  bool separated(char open, const Range& items, char close, WriteItem write_item) {
    out_ += open;
    bool first = true;
    for (const auto& item : items) {
      if (!first) out_ += ',';
      first = false;
      if (!write_item(item)) return false;
    }
    out_ += close;
    return true;
  }

  bool string_text(const std::string& text) {
    if (!is_valid_utf8(text)) return false;
    out_ += '"';
    for (const char c : text) {
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default: {
          const auto byte = static_cast<std::uint8_t>(c);
          if (byte < 0x20) {
            out_ += "\\u00";
            out_ += kHexDigits[byte >> 4];
            out_ += kHexDigits[byte & 0x0F];
          } else {
            out_ += c;
          }
        }
      }
    }
    out_ += '"';
    return true;
  }

  std::string out_;
};

}  // namespace

std::expected<std::string, JsonError> write_json(const json& value) { return Writer{}.write(value); }

// ---- Parser ----

namespace {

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

  void skip_white_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\n' || peek() == '\t' || peek() == '\r')) ++pos_;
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
        if (depth_ == kJsonMaxDepth) return fail_at_peek(kRecursionLimit);
        const bool is_array = peek() == '[';
        ++pos_;
        ++depth_;
        const bool ok = is_array ? parse_array(out) : parse_object(out);
        --depth_;
        return ok;
      }
      default:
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
      out[std::move(key)] = std::move(item);
    }
  }

  // After the opening quote.
  bool parse_string(std::string& out) {
    std::size_t start = pos_;
    for (;;) {
      while (!at_end() && peek() != '"' && peek() != '\\' && static_cast<std::uint8_t>(peek()) >= 0x20) ++pos_;
      if (at_end()) return fail(kEofString);
      const char c = peek();
      out.append(text_.substr(start, pos_ - start));
      ++pos_;
      if (c == '"') {
        if (!is_valid_utf8(out)) return fail(kInvalidCodePoint);
        return true;
      }
      if (c != '\\') return fail(kControlCharacter);
      if (!parse_escape(out)) return false;
      start = pos_;
    }
  }

  // After the backslash.
  bool parse_escape(std::string& out) {
    if (at_end()) return fail(kEofString);
    switch (text_[pos_++]) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': return parse_unicode_escape(out);
      default: return fail(kInvalidEscape);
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
    if (text_.size() - pos_ < 4) {
      pos_ = text_.size();
      return fail(kEofString);
    }
    std::uint32_t value = 0;
    bool valid = true;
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
    if (lead == '0') {
      if (!at_end() && is_digit(peek())) return fail_at_peek(kInvalidNumber);
    } else if (lead >= '1' && lead <= '9') {
      while (!at_end() && is_digit(peek())) ++pos_;
    } else {
      return fail(kInvalidNumber);
    }
    const std::size_t integer_end = pos_;
    bool is_integer = true;
    bool all_zero = std::all_of(text_.begin() + static_cast<std::ptrdiff_t>(positive ? start : start + 1),
                                text_.begin() + static_cast<std::ptrdiff_t>(integer_end),
                                [](char c) { return c == '0'; });

    if (!at_end() && peek() == '.') {
      is_integer = false;
      ++pos_;
      const std::size_t fraction_start = pos_;
      while (!at_end() && is_digit(peek())) {
        all_zero = all_zero && peek() == '0';
        ++pos_;
      }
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
    if (is_integer) return integer_value(number, positive, out);
    return real_value(number, all_zero, out);
  }

  bool integer_value(std::string_view number, bool positive, json& out) {
    const std::string_view digits = positive ? number : number.substr(1);
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    (void)end;
    if (ec != std::errc()) return real_value(number, false, out);  // beyond 64 bits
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

  bool real_value(std::string_view number, bool all_zero, json& out) {
    double value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    (void)end;
    if (ec == std::errc::result_out_of_range) {
      if (!all_zero && magnitude_at_least_one(number)) return fail(kNumberOutOfRange);
      value = number.front() == '-' ? -0.0 : 0.0;
    } else if (std::isinf(value)) {
      return fail(kNumberOutOfRange);
    }
    out = value;
    return true;
  }

  // Whether a well-formed number is at least 1 in magnitude, judged from its digits and
  // exponent, to tell an overflow from an underflow.
  static bool magnitude_at_least_one(std::string_view number) {
    std::size_t i = number.front() == '-' ? 1 : 0;
    std::int64_t position = 0;  // decimal exponent of the first non-zero digit, plus one
    bool seen_point = false;
    bool found = false;
    std::int64_t leading_fraction_zeros = 0;
    std::int64_t integer_digits = 0;
    for (; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
      if (number[i] == '.') {
        seen_point = true;
        continue;
      }
      if (!seen_point) {
        if (found || number[i] != '0') {
          found = true;
          ++integer_digits;
        }
      } else if (!found) {
        if (number[i] != '0') {
          found = true;
        } else {
          ++leading_fraction_zeros;
        }
      }
    }
    position = integer_digits > 0 ? integer_digits : -leading_fraction_zeros;
    std::int64_t exponent = 0;
    if (i < number.size()) {
      ++i;
      bool negative = false;
      if (number[i] == '+' || number[i] == '-') negative = number[i++] == '-';
      for (; i < number.size(); ++i) {
        exponent = std::min<std::int64_t>(exponent * 10 + (number[i] - '0'), std::int64_t{1} << 40);
      }
      if (negative) exponent = -exponent;
    }
    return position + exponent > 0;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  JsonError error_;
};

}  // namespace

std::expected<json, JsonError> parse_json(std::string_view text) {
  return Parser(text).parse_document();
}

}  // namespace kestrin::remote_pairing
