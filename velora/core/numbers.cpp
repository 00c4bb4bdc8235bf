#include "velora/core/numbers.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "velora/core/error.hpp"

namespace velora {

namespace {

const char* non_finite_text(double x) {
  if (std::isnan(x)) return "nan";  // the sign of a NaN is never shown
  return x < 0 ? "-inf" : "inf";
}

// Powers of ten that are exact doubles.
constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

}  // namespace

double round_scaled(double x, int decimals) {
  // The powers a table asks for are exact: no pow call, the same scale to the last bit.
  const double scale = decimals >= 0 && decimals <= 22 ? kExactPow10[decimals] : std::pow(10.0, decimals);
  return std::nearbyint(x * scale) / scale;
}

double round_half_even(double x, int ndigits) {
  if (ndigits < 0) throw ValueError("ndigits must not be negative, got " + std::to_string(ndigits));
  if (!std::isfinite(x)) return x;
  // Without text while x * 10^ndigits stays below 2^52: the product is exactly p + e (p the
  // rounded product, e its error, by a fused multiply-add), its nearest integer q is found
  // exactly from p and the sign of e, and q / 10^ndigits, one correctly rounded division of
  // two exact doubles, is the double nearest to the decimal result.
  if (ndigits <= 22) {
    const double scale = kExactPow10[ndigits];
    const double p = x * scale;
    if (std::fabs(p) < 0x1p52) {
      const double e = std::fma(x, scale, -p);
      double q = std::nearbyint(p);  // ties to even, right unless p is a tie that e breaks
      if (std::fabs(p - q) == 0.5 && e != 0.0) q = p + std::copysign(0.5, e);
      return q / scale;
    }
  }
  return round_half_even_by_text(x, ndigits);
}

double round_half_even_by_text(double x, int ndigits) {
  if (ndigits < 0) throw ValueError("ndigits must not be negative, got " + std::to_string(ndigits));
  if (!std::isfinite(x)) return x;
  // Every double is exact within 1074 decimals (2^-1074 has that many); printing more digits
  // would only cost time and memory, and near INT_MAX the printer gives up.
  if (ndigits >= 1074) return x;
  // glibc prints the exact binary value rounded to nearest, ties to even; reading the
  // text back gives the double nearest to that decimal.
  char small[64];
  int n = std::snprintf(small, sizeof small, "%.*f", ndigits, x);
  if (n < 0) throw RuntimeError("cannot format a number");
  if (static_cast<size_t>(n) < sizeof small) return std::strtod(small, nullptr);
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%.*f", ndigits, x);
  return std::strtod(big.c_str(), nullptr);
}

double round_whole(double x) { return std::nearbyint(x); }

std::string fixed(double x, int decimals) {
  if (!std::isfinite(x)) return non_finite_text(x);
  if (decimals < 0) decimals = 0;
  return fmt::format("{:.{}f}", x, decimals);
}

std::string shortest(double x) {
  if (!std::isfinite(x)) return non_finite_text(x);
  // Shortest round-trip digits in scientific form, e.g. "-1.25e+16".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));

  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (digits == "0") exp10 = 0;

  // Position of the decimal point relative to the digits (value = 0.digits * 10^point).
  int point = exp10 + 1;
  if (point > -4 && point <= 16) {
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-point), '0');
      out += digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
      out += digits;
      out.append(static_cast<size_t>(point) - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<size_t>(point));
      out += '.';
      out += digits.substr(static_cast<size_t>(point));
    }
    return out;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += exp10 < 0 ? "e-" : "e+";
  int mag = exp10 < 0 ? -exp10 : exp10;
  if (mag < 10) out += '0';
  out += std::to_string(mag);
  return out;
}

}  // namespace velora
