// The tests' hex decoder: what it reads, and the typos it refuses rather than turning into bytes.
#include "tests/support/hex.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/bytes.hpp"

namespace kestrin::test {
namespace {

// The refusal's text, or "accepted" when the decoder read the text.
template <typename Decode>
std::string refusal_of(Decode decode) {
  // decode's std::invalid_argument is turned into its message. Any other exception propagates and
  // fails the test.
  try {
    // The decoded value is discarded, since only whether decode throws matters here.
    static_cast<void>(decode());
  } catch (const std::invalid_argument& refused) {
    return refused.what();
  }
  // Reached only when decode returned, so a row that expects a refusal shows "accepted" in its
  // failure.
  return "accepted";
}

TEST(FromHex, ReadsEitherCaseWithSpacesAnywhere) {
  EXPECT_EQ(from_hex(""), std::vector<std::uint8_t>{});
  EXPECT_EQ(from_hex("00ff7F"), (std::vector<std::uint8_t>{0x00, 0xff, 0x7f}));
  // Whitespace is skipped anywhere, even between the two digits of one byte, so " 0 1 ab CD "
  // reads as 01 ab cd.
  EXPECT_EQ(from_hex(" 0 1 ab CD "), (std::vector<std::uint8_t>{0x01, 0xab, 0xcd}));
  // secret_from_hex<2> reads the text the same way into a fixed two-byte secret, and span()
  // exposes its bytes for the comparison.
  EXPECT_EQ(to_vector(secret_from_hex<2>("be EF").span()), (std::vector<std::uint8_t>{0xbe, 0xef}));
}

// Each refusal quotes the whole input. "abc" is refused for its digit count even though every
// character is a hex digit. A line feed is refused as a digit, even though spaces are skipped.
TEST(FromHex, RefusesTyposNamingTheText) {
  struct Row {
    std::string hex;
    std::string refusal;
  };
  const Row rows[] = {
      {"abc", "an odd number of digits in the hex text \"abc\""},
      {"0g", "'g' is not a hex digit in the hex text \"0g\""},
      {"0x12", "'x' is not a hex digit in the hex text \"0x12\""},
      {"12\n34", "'\n' is not a hex digit in the hex text \"12\n34\""},
      {"12:34", "':' is not a hex digit in the hex text \"12:34\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.hex);
    EXPECT_EQ(refusal_of([&] { return from_hex(row.hex); }), row.refusal);
  }
}

// The template argument fixes the length exactly: one byte short and one byte over are both
// refused, and the message states both counts.
TEST(SecretFromHex, RefusesAnyOtherLength) {
  EXPECT_EQ(refusal_of([] { return secret_from_hex<2>("be"); }),
            "a secret of 2 bytes, but the hex text \"be\" holds 1");
  EXPECT_EQ(refusal_of([] { return secret_from_hex<2>("beefbe"); }),
            "a secret of 2 bytes, but the hex text \"beefbe\" holds 3");
}

}  // namespace
}  // namespace kestrin::test
