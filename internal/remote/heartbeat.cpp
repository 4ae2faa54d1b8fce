/*
 * Turns heartbeat records into JSON and back, and their times into RFC 3339 text and back. A time
 * is held as a UTC moment plus the offset it is written with, and an unset one travels as the
 * fixed text kZero. EncodeHeartbeat and DecodeHeartbeat rely on FormatInstant and ParseInstant for
 * their time fields. ParseInstant reports bad text as nullopt, which the decoder turns into
 * std::invalid_argument naming the key.
 */
#include "remote/heartbeat.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "jsonutil/json_text.h"

namespace corvanel::remote {

namespace {

using namespace std::chrono;

// Stands for an unset Instant in both directions. Year 1 is out of reach of the nanosecond count,
// so no set Instant is formatted like this.
constexpr std::string_view kZero = "0001-01-01T00:00:00Z";

// Reads exactly n decimal digits starting at `at`, accepting no sign or space. `out` is written
// only on success. Callers ask for at most four digits, so v cannot overflow.
bool Digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Instant Instant::UTC(system_clock::time_point t) {
  Instant i;
  i.at = time_point_cast<nanoseconds>(t);
  i.set = true;
  return i;
}

std::string FormatInstant(const Instant& i) {
  if (!i.set) return std::string(kZero);
  const auto local = i.at + minutes(i.offsetMinutes);
  // floor, not truncation, so that moments before 1970 land on the right day: one second before
  // the epoch is 1969-12-31 and 23:59:59.
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> tod{local - day};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<long long>(tod.hours().count()), static_cast<long long>(tod.minutes().count()),
                        static_cast<long long>(tod.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  if (long long ns = tod.subseconds().count(); ns != 0) {
    char frac[16];
    // Padding to nine digits keeps leading zeros before the trailing ones are cut: 7000000 ns
    // becomes "007000000" and then "007".
    std::snprintf(frac, sizeof frac, "%09lld", ns);
    std::string f(frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  if (i.offsetMinutes == 0) {
    out += "Z";
  } else {
    // The sign is written apart, as -30 / 60 is 0 and would lose it. -90 gives "-01:30".
    const int off = i.offsetMinutes < 0 ? -i.offsetMinutes : i.offsetMinutes;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", i.offsetMinutes < 0 ? '-' : '+', off / 60, off % 60);
    out += buf;
  }
  return out;
}

std::optional<Instant> ParseInstant(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The length test comes before the first direct index. 20 is the shortest valid text, 19
  // characters and a Z, so the separators and s[19] can be read without further checks.
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || s[10] != 'T' || !Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, mi) ||
      s[16] != ':' || !Digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  std::size_t at = 19;
  long long ns = 0;
  if (s[at] == '.') {
    ++at;
    std::size_t start = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    const std::size_t n = at - start;
    if (n == 0 || n > 9) return std::nullopt;
    // Fills up to nine digits with zeros, so ".5" becomes 500000000 ns.
    for (std::size_t k = 0; k < 9; ++k) ns = ns * 10 + (k < n ? s[start + k] - '0' : 0);
  }
  int offset = 0;
  if (at < s.size() && s[at] == 'Z') {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh, om;
    if (!Digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !Digits(s, at + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    // "-03:30" gives (180 + 30) * -1 = -210 minutes.
    offset = (oh * 60 + om) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() refuses dates such as 30 February. A second of 60, as in a leap second, is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  Instant out;
  // Has to come before the range check, which would refuse year 1. The result is a successful
  // parse of an unset Instant, distinct from nullopt.
  if (s == kZero) return out;
  // The instant is kept in nanoseconds since 1970, which reach only from
  // September 1677 to April 2262: a moment outside the whole years 1678 to
  // 2261 (UTC) is refused rather than wrapped around into another date.
  const sys_seconds whole = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} - minutes{offset};
  constexpr sys_days kFirst = year{1678} / January / 1;
  constexpr sys_days kEnd = year{2262} / January / 1;
  if (whole < kFirst || whole >= kEnd) return std::nullopt;
  // Converted to nanoseconds only after the range check in seconds, so the count cannot overflow.
  out.at = whole + nanoseconds{ns};
  out.offsetMinutes = offset;
  out.set = true;
  return out;
}

std::string EncodeHeartbeat(const Heartbeat& h) {
  // The ordered type writes the keys in the order they are assigned here.
  nlohmann::ordered_json j;
  j["installation_id"] = h.InstallationID;
  j["establishment"] = h.Establishment;
  j["version"] = h.Version;
  j["uptime_s"] = h.UptimeS;
  j["open_calls"] = h.OpenCalls;
  j["db_bytes"] = h.DBBytes;
  j["last_backup_at"] = h.LastBackupAt ? nlohmann::ordered_json(FormatInstant(*h.LastBackupAt)) : nullptr;
  j["errors_5xx_1h"] = h.Errors5xx1h;
  j["sent_at"] = FormatInstant(h.SentAt);
  j["heartbeat_interval_s"] = h.HeartbeatIntervalS;
  // Escaped as every JSON text of ours (<, >, & as \u escapes); invalid UTF-8
  // becomes U+FFFD instead of failing the heartbeat.
  return jsonutil::HTMLSafe(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// A missing or null key leaves the field at its default, unknown keys are ignored, and a value of
// the wrong type throws std::invalid_argument.
Heartbeat DecodeHeartbeat(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    throw std::invalid_argument("heartbeat: invalid JSON");
  }
  if (!j.is_object()) throw std::invalid_argument("heartbeat: not an object");
  Heartbeat h;
  auto text_field = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (!it->is_string()) throw std::invalid_argument(std::string("heartbeat: ") + key);
    out = it->get<std::string>();
  };
  auto int_field = [&](const char* key, std::int64_t& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    // A number written with a fraction, even 90.0, is parsed as floating point and refused.
    if (it->is_number_integer()) {
      out = it->get<std::int64_t>();
      return;
    }
    throw std::invalid_argument(std::string("heartbeat: ") + key);
  };
  auto instant_field = [&](const char* key) -> std::optional<Instant> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw std::invalid_argument(std::string("heartbeat: ") + key);
    auto i = ParseInstant(it->get_ref<const std::string&>());
    if (!i) throw std::invalid_argument(std::string("heartbeat: ") + key);
    return i;
  };
  text_field("installation_id", h.InstallationID);
  text_field("establishment", h.Establishment);
  text_field("version", h.Version);
  int_field("uptime_s", h.UptimeS);
  int_field("open_calls", h.OpenCalls);
  int_field("db_bytes", h.DBBytes);
  h.LastBackupAt = instant_field("last_backup_at");
  int_field("errors_5xx_1h", h.Errors5xx1h);
  // Assigned only when present, so an absent sent_at keeps the record's default.
  if (auto s = instant_field("sent_at")) h.SentAt = *s;
  int_field("heartbeat_interval_s", h.HeartbeatIntervalS);
  return h;
}

}  // namespace corvanel::remote
