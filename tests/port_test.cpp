// The command-line port parser both programs use: what it takes and the first fault it names.
#include "tools/src/port.hpp"

#include <gtest/gtest.h>

namespace kestrin::console {
namespace {

using Kind = ParseIntError::Kind;

// Decimal digits with at most one leading plus are taken. Leading zeros are dropped, so 0008080 is
// 8080, and both ends of the range, 0 and 65535, pass.
TEST(ParsePort, AcceptsDigitsWithOptionalPlus) {
  struct Row {
    const char* text;
    std::uint16_t port;
  };
  for (const Row& row : {Row{"8080", 8080}, Row{"+8080", 8080}, Row{"0", 0}, Row{"65535", 65535},
                         Row{"0008080", 8080}, Row{"+0", 0}}) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_port(row.text), row.port);
  }
}

// Only empty text is Empty. A lone sign, a minus, a second plus or a leading space is
// InvalidDigit. The first fault met from the left wins: in 1x99999 the letter comes before any
// overflow.
TEST(ParsePort, RefusesWithTheKindOfTheFirstFault) {
  struct Row {
    const char* text;
    Kind kind;
    const char* debug;
  };
  for (const Row& row : {
           Row{"", Kind::Empty, "ParseIntError { kind: Empty }"},
           Row{"-1", Kind::InvalidDigit, "ParseIntError { kind: InvalidDigit }"},
           Row{"8080x", Kind::InvalidDigit, "ParseIntError { kind: InvalidDigit }"},
           Row{"+", Kind::InvalidDigit, "ParseIntError { kind: InvalidDigit }"},
           Row{"-", Kind::InvalidDigit, "ParseIntError { kind: InvalidDigit }"},
           Row{"++1", Kind::InvalidDigit, "ParseIntError { kind: InvalidDigit }"},
           Row{" 80", Kind::InvalidDigit, "ParseIntError { kind: InvalidDigit }"},
           Row{"65536", Kind::PosOverflow, "ParseIntError { kind: PosOverflow }"},
           // The overflow is met at the fifth digit, before the letter.
           Row{"99999x", Kind::PosOverflow, "ParseIntError { kind: PosOverflow }"},
           Row{"1x99999", Kind::InvalidDigit, "ParseIntError { kind: InvalidDigit }"},
       }) {
    SCOPED_TRACE(row.text);
    const auto port = parse_port(row.text);
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error().kind, row.kind);
    // debug_text gives the error in the form ParseIntError { kind: ... }, naming the same kind.
    EXPECT_EQ(debug_text(port.error()), row.debug);
  }
}

}  // namespace
}  // namespace kestrin::console
