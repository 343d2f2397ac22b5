// UTF-8 for text that crosses the wire: strict validation, lossy decoding, encoding.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin {

// One sequence at a position of a byte string, by the Unicode table of well-formed sequences
// (no overlong forms, surrogates or code points beyond U+10FFFF).
struct Utf8Sequence {
  bool valid;
  // Invalid only because the input ends inside an otherwise well-formed prefix.
  bool truncated;
  // Of the valid sequence, or of the maximal invalid prefix (at least 1).
  std::size_t length;
  char32_t code_point;  // when valid
};
[[nodiscard]] Utf8Sequence next_utf8_sequence(std::string_view bytes, std::size_t at);

// Where the first fault lies: the length of the valid prefix, and the length of the invalid
// sequence, absent when the input ends inside a sequence.
struct Utf8Failure {
  std::size_t valid_up_to;
  std::optional<std::size_t> error_len;
};
[[nodiscard]] std::optional<Utf8Failure> find_utf8_failure(std::string_view bytes);

[[nodiscard]] inline bool is_valid_utf8(std::string_view bytes) {
  return !find_utf8_failure(bytes).has_value();
}

// The bytes with each maximal invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

void append_utf8(std::string& out, char32_t code_point);

// Appends \u{hex}, lower-case hex without leading zeros: how every text here shows a code point
// that must not be written as itself.
void append_unicode_escape(std::string& out, char32_t code_point);

// Text a peer chose, fit for a log line: the controls (U+0000 to U+001F, U+007F, U+0080 to
// U+009F) as \u{hex}, each malformed sequence as U+FFFD, the rest as it is.
[[nodiscard]] std::string escape_controls(std::string_view text);

// Text a peer chose, fit for the console: as escape_controls, and also every format character
// (bidi overrides, zero-width characters, the soft hyphen) and the line and paragraph
// separators, which would hide or reorder what is shown.
[[nodiscard]] std::string escape_invisible(std::string_view text);

}  // namespace kestrin
