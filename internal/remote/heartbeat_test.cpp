#include "remote/heartbeat.h"

#include <gtest/gtest.h>

namespace corvanel::remote {
namespace {

TEST(Instant, FormatAndParseRoundTrip) {
  struct Case {
    std::string text;     // what is parsed
    std::string written;  // what it is written back as
  };
  for (const Case& c : std::vector<Case>{
           {"2026-10-30T03:00:07Z", "2026-10-30T03:00:07Z"},
           {"2026-10-30T03:00:07.120000000Z", "2026-10-30T03:00:07.12Z"},
           {"2026-10-30T00:30:00.000000001-03:00", "2026-10-30T00:30:00.000000001-03:00"},
           {"2026-02-28T23:59:59+05:30", "2026-02-28T23:59:59+05:30"},
           {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
       }) {
    auto i = ParseInstant(c.text);
    ASSERT_TRUE(i) << c.text;
    EXPECT_EQ(FormatInstant(*i), c.written);
  }
  // The same moment in two zones.
  EXPECT_EQ(ParseInstant("2026-10-30T00:00:00-03:00")->at, ParseInstant("2026-10-30T03:00:00Z")->at);
  EXPECT_TRUE(ParseInstant("0001-01-01T00:00:00Z")->IsZero());
  EXPECT_EQ(FormatInstant(*ParseInstant("2261-12-31T23:59:59.999999999+23:59")),
            "2261-12-31T23:59:59.999999999+23:59");
  EXPECT_EQ(FormatInstant(*ParseInstant("1678-01-01T00:00:00Z")), "1678-01-01T00:00:00Z");
  for (const char* bad : {"", "2026-10-30", "2026-10-30 03:00:07Z", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z",
                          "2026-10-30T03:00:07", "2026-10-30T03:00:07.Z", "2026-10-30T03:00:07.1234567890Z",
                          "2026-10-30T03:00:07+0300", "2026-10-30T03:00:07Zx",
                          // Outside the years 1678 to 2261 (UTC) that the nanosecond clock holds.
                          "4052-10-30T03:00:07Z", "1000-01-01T00:00:00Z", "2262-01-01T00:00:00Z",
                          "1678-01-01T00:00:00+01:00"}) {
    EXPECT_FALSE(ParseInstant(bad)) << bad;
  }
}

TEST(Heartbeat, EncodesTenKeysInOrderAndDecodesThemBack) {
  Heartbeat h;
  h.InstallationID = "0123456789abcdef0123456789abcdef";
  h.Establishment = "Bar <do> Zé & Cia";
  h.Version = "1.2.3";
  h.UptimeS = 61;
  h.OpenCalls = 2;
  h.DBBytes = 4096;
  h.Errors5xx1h = 3;
  h.SentAt = *ParseInstant("2026-10-30T03:00:07.5Z");
  h.HeartbeatIntervalS = 300;
  EXPECT_EQ(EncodeHeartbeat(h),
            "{\"installation_id\":\"0123456789abcdef0123456789abcdef\","
            "\"establishment\":\"Bar \\u003cdo\\u003e Zé \\u0026 Cia\",\"version\":\"1.2.3\",\"uptime_s\":61,"
            "\"open_calls\":2,\"db_bytes\":4096,\"last_backup_at\":null,\"errors_5xx_1h\":3,"
            "\"sent_at\":\"2026-10-30T03:00:07.5Z\",\"heartbeat_interval_s\":300}");
  h.LastBackupAt = ParseInstant("2026-10-30T00:00:00-03:00");
  Heartbeat back = DecodeHeartbeat(EncodeHeartbeat(h));
  EXPECT_EQ(back.Establishment, h.Establishment);
  EXPECT_EQ(FormatInstant(*back.LastBackupAt), "2026-10-30T00:00:00-03:00");
  EXPECT_EQ(back.SentAt.at, h.SentAt.at);
  EXPECT_EQ(EncodeHeartbeat(back), EncodeHeartbeat(h));
}

TEST(Heartbeat, DecodingIgnoresUnknownKeysAndRefusesWrongTypes) {
  Heartbeat h = DecodeHeartbeat(R"({"installation_id":"a","extra":[1],"uptime_s":null})");
  EXPECT_EQ(h.InstallationID, "a");
  EXPECT_TRUE(h.SentAt.IsZero()) << "no sent_at";
  EXPECT_FALSE(h.LastBackupAt);
  for (const char* bad : {"", "[]", "{", R"({"uptime_s":"1"})", R"({"uptime_s":1.5})", R"({"version":1})",
                          R"({"sent_at":"ontem"})", R"({"sent_at":5})"}) {
    EXPECT_THROW(DecodeHeartbeat(bad), std::invalid_argument) << bad;
  }
}

}  // namespace
}  // namespace corvanel::remote
