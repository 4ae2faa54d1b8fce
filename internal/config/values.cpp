#include "config/values.h"

#include <climits>
#include <stdexcept>

namespace corvanel::config {

std::optional<std::int64_t> ParseInt64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so that INT64_MIN fits.
  std::int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    if (n < (INT64_MIN + d) / 10) return std::nullopt;
    n = n * 10 - d;
  }
  if (!neg) {
    if (n == INT64_MIN) return std::nullopt;
    n = -n;
  }
  return n;
}

std::optional<int> Atoi(std::string_view s) {
  const auto n = ParseInt64(s);
  if (!n || *n < INT_MIN || *n > INT_MAX) return std::nullopt;
  return static_cast<int>(*n);
}

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

namespace {

constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;

std::string Quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

std::uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;  // also µ (U+00B5) and μ (U+03BC)
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ULL * 1000000000;
  if (u == "h") return 3600ULL * 1000000000;
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::chrono::nanoseconds ParseDuration(std::string_view orig) {
  const auto invalid = [&] { return std::invalid_argument("time: invalid duration " + Quote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) throw invalid();

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) throw invalid();
    // Whole part.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (v > kMaxMagnitude / 10) throw invalid();
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kMaxMagnitude) throw invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits beyond what fits are ignored.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && IsDigit(s[i]); ++i) {
        if (overflow) continue;
        if (f > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        const std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[i] - '0');
        if (y > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    if (!pre && !post) throw invalid();
    // Unit: everything up to the next number.
    i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) throw std::invalid_argument("time: missing unit in duration " + Quote(orig));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    const std::uint64_t unit = UnitNanos(u);
    if (unit == 0) throw std::invalid_argument("time: unknown unit " + Quote(u) + " in duration " + Quote(orig));
    if (v > kMaxMagnitude / unit) throw invalid();
    v *= unit;
    if (f > 0) {
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) throw invalid();
    }
    total += v;
    if (total > kMaxMagnitude) throw invalid();
  }
  if (neg) {
    return std::chrono::nanoseconds(total == kMaxMagnitude ? INT64_MIN : -static_cast<std::int64_t>(total));
  }
  if (total > kMaxMagnitude - 1) throw invalid();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

namespace {

// Prepends the digits of v / 10^prec's remainder as a fraction (".25"),
// dropping trailing zeros and the point when the fraction is zero; returns
// v / 10^prec.
std::uint64_t PrependFrac(std::string& out, std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) out.insert(out.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(out.begin(), '.');
  return v;
}

void PrependInt(std::string& out, std::uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  const bool neg = n < 0;
  std::uint64_t u = neg ? (~static_cast<std::uint64_t>(n) + 1) : static_cast<std::uint64_t>(n);
  std::string out;
  if (u < 1000000000) {
    // Below one second: the largest unit that keeps a whole part.
    if (u == 0) return "0s";
    int prec;
    if (u < 1000) {
      prec = 0, out = "ns";
    } else if (u < 1000000) {
      prec = 3, out = "\xC2\xB5s";
    } else {
      prec = 6, out = "ms";
    }
    u = PrependFrac(out, u, prec);
    PrependInt(out, u);
  } else {
    out = "s";
    u = PrependFrac(out, u, 9);
    PrependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(out.begin(), 'm');
      PrependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(out.begin(), 'h');
        PrependInt(out, u);
      }
    }
  }
  if (neg) out.insert(out.begin(), '-');
  return out;
}

}  // namespace corvanel::config
