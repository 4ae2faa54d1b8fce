/*
 * Turns decimal text into normalised digits with a power-of-ten exponent, and that pair into
 * 64-bit integers with overflow checks. parseMarketplaceDecimal does the reading and normalising;
 * ratCents then shifts the exponent by two and lets ToInt expand it. Bad text and inexact cents
 * surface as Error, while Whole answers nullopt and revisionQuantityMatches answers false.
 */
#include "ifood/decimal.h"

#include <limits>

#include "ifood/errors.h"

namespace corvanel::ifood {

namespace {

bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

[[noreturn]] void FailDecimal(std::string_view text) { throw Error(std::string(text)); }

// The digits of the whole value (Digits followed by Exponent zeros), when
// Exponent is not negative and they fit 64 bits.
std::optional<std::int64_t> ToInt(const MarketplaceDecimal& d) {
  if (d.IsZero()) return 0;
  // Trailing zeros are already gone, so a negative exponent means a real fraction: 12.5 is "125"
  // with -1. The limit of 19 digits, the most an int64 can have, also bounds both loops below.
  if (d.Exponent < 0 || d.Digits.size() + static_cast<std::size_t>(d.Exponent) > 19) return std::nullopt;
  std::int64_t v = 0;
  for (char c : d.Digits) {
    // Nineteen digits can still pass 9223372036854775807, so each step is checked.
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, c - '0', &v)) return std::nullopt;
  }
  for (std::int64_t i = 0; i < d.Exponent; ++i) {
    if (__builtin_mul_overflow(v, 10, &v)) return std::nullopt;
  }
  return v;
}

}  // namespace

std::optional<std::int64_t> MarketplaceDecimal::Whole(std::int64_t max) const {
  const auto v = ToInt(*this);
  if (!v || *v > max) return std::nullopt;
  return v;
}

MarketplaceDecimal parseMarketplaceDecimal(std::string_view s) {
  if (s.size() > 36) FailDecimal(kDecimalInvalid);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && s[i] == '-') {
    negative = true;
    ++i;
  }
  const std::size_t intStart = i;
  while (i < s.size() && IsDecimalDigit(s[i])) ++i;
  if (i == intStart) FailDecimal(kDecimalInvalid);
  std::string digits(s.substr(intStart, i - intStart));
  std::int64_t exponent = 0;
  if (i < s.size() && s[i] == '.') {
    const std::size_t fracStart = ++i;
    while (i < s.size() && IsDecimalDigit(s[i])) ++i;
    if (i == fracStart) FailDecimal(kDecimalInvalid);
    digits.append(s.substr(fracStart, i - fracStart));
    // The point leaves the digits and moves into the exponent: "42.90" becomes "4290" with -2.
    exponent -= static_cast<std::int64_t>(i - fracStart);
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool expNegative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) expNegative = s[i++] == '-';
    const std::size_t expStart = i;
    std::int64_t e = 0;
    while (i < s.size() && IsDecimalDigit(s[i])) e = e * 10 + (s[i++] - '0');
    const std::size_t n = i - expStart;
    if (n < 1 || n > 2) FailDecimal(kDecimalInvalid);
    exponent += expNegative ? -e : e;
  }
  if (i != s.size()) FailDecimal(kDecimalInvalid);

  MarketplaceDecimal d;
  const auto first = digits.find_first_not_of('0');
  if (first == std::string::npos) return d;  // zero, "-0" included
  // Tested only after zero has returned, so "-0.00" is accepted and "-1" is not.
  if (negative) FailDecimal(kDecimalInvalid);
  digits.erase(0, first);
  const auto last = digits.find_last_not_of('0');
  // Needs the size before the resize: "4290" with -2 drops one zero and becomes "429" with -1.
  exponent += static_cast<std::int64_t>(digits.size() - 1 - last);
  digits.resize(last + 1);
  d.Digits = std::move(digits);
  d.Exponent = exponent;
  return d;
}

std::int64_t ratCents(const MarketplaceDecimal& d) {
  MarketplaceDecimal cents = d;
  // For 42.90, "429" with -1 becomes 1, giving 4290; 12.345 ends at -1 and is refused.
  if (!cents.IsZero()) cents.Exponent += 2;
  const auto v = ToInt(cents);
  if (!v) FailDecimal(kNotWholeCents);
  return *v;
}

std::int64_t marketplaceCents(std::string_view text, bool required) {
  if (text.empty()) {
    if (required) FailDecimal(kDecimalInvalid);
    return 0;
  }
  return ratCents(parseMarketplaceDecimal(text));
}

bool revisionQuantityMatches(std::string_view expected, std::string_view actual) {
  if (expected.empty()) return true;
  try {
    return parseMarketplaceDecimal(expected) == parseMarketplaceDecimal(actual);
  } catch (const Error&) {
    return false;
  }
}

}  // namespace corvanel::ifood
