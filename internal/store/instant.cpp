/*
 * Converts between RFC 3339 text and the store's time points, in both directions. Parsing moves
 * one shared cursor from left to right through small helpers that advance it only on success, and
 * gives up at the first mismatch. The date and time of day are range-checked once the whole text
 * is consumed, then shifted to UTC. Formatting splits the instant into a UTC day and the time
 * within it.
 */
#include "store/instant.h"

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>

namespace corvanel::store {

namespace chr = std::chrono;

namespace {

// Reads `n` decimal digits at `pos`, advancing it; nothing when they are not there.
std::optional<int> digits(std::string_view text, std::size_t& pos, int n) {
  // The full width is checked before the loop, so no index passes the end of the text.
  if (pos + n > text.size()) return std::nullopt;
  int v = 0;
  for (int i = 0; i < n; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  pos += n;
  return v;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::optional<Time> ParseInstant(std::string_view text) {
  std::size_t pos = 0;
  auto y = digits(text, pos, 4);
  if (!y || !expect(text, pos, '-')) return std::nullopt;
  auto mo = digits(text, pos, 2);
  if (!mo || !expect(text, pos, '-')) return std::nullopt;
  auto d = digits(text, pos, 2);
  if (!d || !expect(text, pos, 'T')) return std::nullopt;
  auto h = digits(text, pos, 2);
  if (!h || !expect(text, pos, ':')) return std::nullopt;
  auto mi = digits(text, pos, 2);
  if (!mi || !expect(text, pos, ':')) return std::nullopt;
  auto s = digits(text, pos, 2);
  if (!s) return std::nullopt;

  chr::nanoseconds frac{0};
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    long long ns = 0;
    int kept = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Later digits are consumed but not counted, which keeps `ns` below one second and free of
      // overflow.
      if (kept < 9) {
        ns = ns * 10 + (text[pos] - '0');
        ++kept;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    // Scales to nanoseconds: ".33" leaves ns = 33 and kept = 2, and seven more tens give
    // 330,000,000.
    for (; kept < 9; ++kept) ns *= 10;
    frac = chr::nanoseconds{ns};
  }

  chr::minutes offset{0};
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    auto oh = digits(text, pos, 2);
    if (!oh || !expect(text, pos, ':')) return std::nullopt;
    auto om = digits(text, pos, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    // Subtracted further down, because local time is UTC plus the offset: 14:04 at "-03:00" is
    // -180 minutes and becomes 17:04 UTC.
    offset = chr::minutes{sign * (*oh * 60 + *om)};
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  chr::year_month_day ymd{chr::year{*y}, chr::month{static_cast<unsigned>(*mo)}, chr::day{static_cast<unsigned>(*d)}};
  // Second 60 is refused as well, so a leap second does not parse.
  if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  // A moment the nanosecond clock cannot hold is no instant of ours: the
  // whole seconds are checked before the nanoseconds are counted.
  const chr::sys_seconds whole = chr::sys_days{ymd} + chr::hours{*h} + chr::minutes{*mi} + chr::seconds{*s} - offset;
  // The one-second margin leaves room for the fraction, which is added only after this check.
  constexpr chr::seconds kLast = chr::duration_cast<chr::seconds>(Time::max().time_since_epoch()) - chr::seconds{1};
  constexpr chr::seconds kFirst = chr::duration_cast<chr::seconds>(Time::min().time_since_epoch()) + chr::seconds{1};
  if (whole.time_since_epoch() < kFirst || whole.time_since_epoch() > kLast) return std::nullopt;
  return chr::time_point_cast<Time::duration>(whole) + chr::duration_cast<Time::duration>(frac);
}

std::string FormatTime(Time t) {
  // Floor, not truncation, keeps the time of day non-negative before 1970: one second before the
  // epoch gives 1969-12-31 23:59:59.
  const auto ns = chr::floor<chr::nanoseconds>(t);
  const auto day = chr::floor<chr::days>(ns);
  const chr::year_month_day ymd{day};
  const chr::hh_mm_ss hms{ns - day};
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  if (long long frac = hms.subseconds().count(); frac != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09lld", frac);
    // The trimming loop needs no empty check, since a non-zero fraction has a non-zero digit:
    // "005000000" becomes "005".
    std::string_view d(digits, 9);
    while (d.back() == '0') d.remove_suffix(1);
    out += '.';
    out += d;
  }
  return out + "Z";
}

}  // namespace corvanel::store
