// debug_pretty: a multi-line debug form of a value for logs, every entry in insertion order.
#include "src/debug.hpp"

#include <string>

#include "plist_helpers/value.hpp"

namespace kestrin::plist_helpers {
namespace {

// Four spaces per nesting level; indent() appends this once per level, so depth 2 gives eight
// spaces.
constexpr std::string_view kIndent = "    ";

void write_pretty(std::string& out, const Value& value, std::size_t depth);

void indent(std::string& out, std::size_t depth) {
  for (std::size_t i = 0; i < depth; ++i) out += kIndent;
}

// Visitor bound to the shared output string and the depth of the value being written. Each
// alternative appends its one-line form, and containers recurse through write_pretty at depth + 1.
// For example, an array holding Integer 1 at depth 0 becomes "Array([\n    Integer(1),\n])".
struct PrettyWriter {
  std::string& out;
  std::size_t depth;

  // One item per line, indented one level deeper than the brackets.
  template <typename Range, typename WriteItem>
  void container(std::string_view open, const Range& items, std::string_view close,
                 WriteItem write_item) const {
    out += open;
    // An empty container stays on one line, as "Array([])" or "Dictionary({})", with no newline or
    // indent.
    if (!items.empty()) {
      out += '\n';
      for (const auto& item : items) {
        indent(out, depth + 1);
        write_item(item);
        out += ",\n";
      }
      // The closing bracket lines up with the container's own depth, not with its items.
      indent(out, depth);
    }
    out += close;
  }

  void operator()(const Dictionary& dictionary) const {
    // Entries come out in insertion order because iterating a Dictionary walks its entry vector.
    container("Dictionary({", dictionary, "})", [&](const DictionaryEntry& entry) {
      out += debug_quote(entry.key);
      out += ": ";
      write_pretty(out, entry.value, depth + 1);
    });
  }
  void operator()(const Array& array) const {
    container("Array([", array, "])",
              [&](const Value& item) { write_pretty(out, item, depth + 1); });
  }
  void operator()(const std::string& text) const { out += "String(" + debug_quote(text) + ")"; }
  void operator()(const Integer& integer) const {
    out += "Integer(";
    // as_signed fails only for a non-negative value above INT64_MAX, so as_unsigned is always
    // present in the else branch. For example, 2^64 - 1 prints as 18446744073709551615.
    if (const auto value = integer.as_signed()) {
      out += std::to_string(*value);
    } else {
      out += std::to_string(*integer.as_unsigned());
    }
    out += ')';
  }
  void operator()(double real) const { out += "Real(" + debug_float(real) + ")"; }
  void operator()(bool boolean) const { out += boolean ? "Boolean(true)" : "Boolean(false)"; }
  void operator()(const Data& data) const { out += "Data(" + debug_bytes(data.bytes) + ")"; }
  void operator()(const Date& date) const {
    out += "Date(" + debug_float(date.seconds_since_2001) + ")";
  }
  void operator()(const Uid& uid) const { out += "Uid(" + std::to_string(uid.value) + ")"; }
};

void write_pretty(std::string& out, const Value& value, std::size_t depth) {
  std::visit(PrettyWriter{out, depth}, value.variant());
}

}  // namespace

// Starts at depth 0; the result has no trailing newline.
std::string debug_pretty(const Value& value) {
  std::string out;
  write_pretty(out, value, 0);
  return out;
}

}  // namespace kestrin::plist_helpers
