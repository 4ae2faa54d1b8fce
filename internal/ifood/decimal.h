#pragma once
// Exact marketplace decimals: iFood writes amounts and quantities as JSON
// numbers ("42.90", "1e2"); they are read from their digits, never through
// a floating-point value, and turned into whole cents only when that is
// exact. Used by the order projection and the revision checks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::ifood {

// A non-negative exact decimal: Digits × 10^Exponent, normalised (no leading
// zeros, no trailing zeros; zero is empty Digits and Exponent 0), so two equal
// values have equal fields.
struct MarketplaceDecimal {
  std::string Digits;
  std::int64_t Exponent = 0;

  bool IsZero() const { return Digits.empty(); }
  // The value when it is a whole number from 0 to `max`.
  std::optional<std::int64_t> Whole(std::int64_t max) const;

  bool operator==(const MarketplaceDecimal&) const = default;
};

inline constexpr std::string_view kDecimalInvalid = "decimal inválido";
inline constexpr std::string_view kNotWholeCents = "valor não representável em centavos";

// Reads a text of at most 36 bytes matching -?[0-9]+(\.[0-9]+)?([eE][+-]?[0-9]{1,2})?
// whose value is not negative ("-0" is zero). Throws Error kDecimalInvalid.
MarketplaceDecimal parseMarketplaceDecimal(std::string_view text);

// The value times 100 as whole cents within 64 bits; throws Error
// kNotWholeCents otherwise (12.345 is refused, 12.340 is 1234).
std::int64_t ratCents(const MarketplaceDecimal& d);

// The text in cents: "" gives 0 unless `required` (then kDecimalInvalid);
// otherwise parseMarketplaceDecimal and ratCents.
std::int64_t marketplaceCents(std::string_view text, bool required);

// Whether `actual` equals `expected` as exact decimals (2, 2.0 and 2e0 are
// equal); true when `expected` is empty; false when either does not parse.
bool revisionQuantityMatches(std::string_view expected, std::string_view actual);

}  // namespace corvanel::ifood
