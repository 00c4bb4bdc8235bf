#pragma once
// Rounding and number text, one rule each for the whole library.
#include <limits>
#include <string>

namespace velora {

// The missing number of every series and table.
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Rounds to `ndigits` decimals (>= 0), judged on the exact stored double with ties to the
// even last digit: 2.675 (stored just below) to 2 places is 2.67, 0.125 to 2 places is 0.12.
// NaN and infinities pass unchanged. A negative ndigits is a ValueError.
double round_half_even(double x, int ndigits);
// The same rule by printing the exact value and reading it back (glibc rounds the exact
// binary value, ties to even): the reference the text-free form is checked against, and its
// path for magnitudes where x * 10^ndigits passes 2^52.
double round_half_even_by_text(double x, int ndigits);

// x scaled by 10^decimals, to the nearest whole number (ties to even), scaled back: the
// rounding of tables that scale the stored double as it is (2.675 to 2 places: 2.68, where
// round_half_even gives 2.67). NaN passes unchanged; negative decimals round to tens.
double round_scaled(double x, int decimals);

// Nearest whole number, exact ties to even: 62.5 -> 62, 87.5 -> 88. NaN passes unchanged.
double round_whole(double x);

// Fixed decimals ("3.14"); NaN prints "nan", infinities "inf" / "-inf".
std::string fixed(double x, int decimals);

// Shortest text that reads back as the same double, in the host language's repr form:
// "25.0", "2.5", "0.0001", "1e-05", "1e+16", "-0.0"; "nan", "inf", "-inf".
std::string shortest(double x);

}  // namespace velora
