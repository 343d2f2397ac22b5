// Shortest round-trip text of a double in the two layouts the tools write: JSON numbers and
// debug output.
#pragma once

#include <string>

namespace kestrin {

// The JSON layout: "1.0", "0.1", "1e16", "1.5e-7"; plain decimals from 1e-5 up to 1e16,
// exponents without "+" or leading zeros. Only for finite values.
[[nodiscard]] std::string json_float_text(double value);

// The debug layout: "1.0", "0.0001", "1e-5", "1e16", "NaN", "inf", "-inf"; exponent form below
// 1e-4 and from 1e16 on.
[[nodiscard]] std::string debug_float_text(double value);

}  // namespace kestrin
