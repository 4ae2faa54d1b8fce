#pragma once
// The heartbeat record: the small status report an installation sends to the
// backup receiver, the same type on both sides of the protocol, and the
// instants of the protocol, which keep the zone offset they were written in.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel::remote {

// An instant as the protocol writes it: a moment and the zone offset of the
// clock that wrote it. A default Instant is the zero instant ("never").
struct Instant {
  std::chrono::sys_time<std::chrono::nanoseconds> at{};
  int offsetMinutes = 0;  // east of UTC
  bool set = false;

  bool IsZero() const { return !set; }
  static Instant UTC(std::chrono::system_clock::time_point t);
};

// RFC 3339 with up to nine fraction digits (trailing zeros dropped) and the
// offset, "Z" for UTC; the zero instant is "0001-01-01T00:00:00Z".
std::string FormatInstant(const Instant& i);
// RFC 3339 with any offset and up to nine fraction digits; nothing when the
// text is not one. "0001-01-01T00:00:00Z" reads as the zero instant.
std::optional<Instant> ParseInstant(std::string_view text);

struct Heartbeat {
  std::string InstallationID;
  std::string Establishment;
  std::string Version;
  std::int64_t UptimeS = 0;
  std::int64_t OpenCalls = 0;
  std::int64_t DBBytes = 0;
  std::optional<Instant> LastBackupAt;  // null when there was none
  std::int64_t Errors5xx1h = 0;
  Instant SentAt;
  std::int64_t HeartbeatIntervalS = 0;
};

// One JSON object with the ten keys in the protocol's order, no line feed.
std::string EncodeHeartbeat(const Heartbeat& h);
// Decodes one JSON value; keys the record lacks are ignored, a missing or
// null key leaves its field empty. Throws std::invalid_argument when the text
// is not one JSON object or a key holds the wrong type.
Heartbeat DecodeHeartbeat(std::string_view json);

}  // namespace corvanel::remote
