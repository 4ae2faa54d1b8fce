// The marketplace JSON reader and the instants: exact texts of numbers and
// raw values, null apart from absent, key matching, strings, and every way a
// text is refused; RFC 3339 and HTTP dates over years 1 to 9999.

#include "ifoodformats/json.h"

#include <gtest/gtest.h>

#include "ifood/client.h"
#include "ifoodformats/instant.h"

namespace corvanel::ifood {
namespace {

TEST(JSONReader, KeepsExactTextsAndTellsNullFromAbsent) {
  const std::string text =
      R"({"SUBTOTAL": 1e2, "unitPrice": 12.340, "delivery": null, "meta" : { "a" : [1, 2.50] } , "n": -0})";
  const json::Value v = json::Parse(text);
  // Numbers keep the text they were sent with: 1e2 is not turned into 100, nor 12.340 into 12.34,
  // and -0 keeps its sign.
  EXPECT_EQ(json::Decimal(v.Find("subTotal")), "1e2");
  EXPECT_EQ(json::Decimal(v.Find("unitPrice")), "12.340");
  EXPECT_EQ(json::Decimal(v.Find("n")), "-0");
  // A null member is found and says so, while an absent one gives nullptr. Object, further down,
  // returns nullptr for null as well, so only Find can tell the two apart.
  ASSERT_NE(v.Find("delivery"), nullptr);
  EXPECT_TRUE(v.Find("delivery")->IsNull());
  EXPECT_EQ(v.Find("takeout"), nullptr);
  EXPECT_EQ(json::Object(v.Find("delivery")), nullptr);
  // Raw leaves out the blanks around a value but keeps those inside it.
  EXPECT_EQ(v.Find("meta")->Raw(), R"({ "a" : [1, 2.50] })");
  EXPECT_EQ(v.Raw(), text);
}

TEST(JSONReader, MatchesKeysIgnoringCaseExactFirstLastWins) {
  struct Case {
    const char* text;
    const char* want;  // the value of key "id"
  };
  // An exact match beats a folded one wherever it stands, and among equals the last wins. Folding
  // covers ASCII only, so the dotless ı does not match "i", and the missing value reads as empty
  // text.
  const Case cases[] = {
      {R"({"ID":"fold"})", "fold"},
      {R"({"id":"exact","ID":"fold"})", "exact"},
      {R"({"ID":"fold","id":"exact"})", "exact"},
      {R"({"Id":"first","ID":"last"})", "last"},
      {R"({"id":"first","id":"last"})", "last"},
      {R"({"ıd":"not ascii"})", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::Text(json::Parse(c.text).Find("id")), c.want) << c.text;
  }
}

TEST(JSONReader, DecodesStrings) {
  struct Case {
    std::string text, want;
  };
  // A surrogate pair is joined: 0xD83D gives 0x3D * 0x400 = 0xF400, 0xDE00 gives 0x200, and with
  // 0x10000 that is U+1F600. A lone half becomes U+FFFD, bytes EF BF BD, and what follows it is
  // still read. The expected "A" is a literal of its own because \xBDA would be taken as one hex
  // escape.
  const Case cases[] = {
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u00E9 é")", "\xC3\xA9\xC3\xA9 \xC3\xA9"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83d x")", "\xEF\xBF\xBD x"},  // a lone high surrogate
      {R"("\ude00")", "\xEF\xBF\xBD"},      // a lone low surrogate
      {R"("\ud83d\u0041")",
       "\xEF\xBF\xBD"
       "A"},                                 // a high one before a plain escape
      {"\"caf\xFF\"", "caf\xEF\xBF\xBD"},    // one invalid byte
      {"\"\xC3\"", "\xEF\xBF\xBD"},          // a cut sequence
      {"\"\xE2\x82\xAC\"", "\xE2\x82\xAC"},  // a valid one untouched
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::Parse(c.text).Str(), c.want) << c.text;
  }
}

TEST(JSONReader, RefusesWhatIsNotJSON) {
  // 101 nested arrays are one past the depth limit; `atLimit` below has 100 and is accepted. The
  // brackets balance, so depth is the only reason for the refusal.
  const std::string deep = std::string(101, '[') + std::string(101, ']');
  const std::string bad[] = {
      "",        " ",         "{",     "[1,]",  R"({"a" 1})", R"({"a":1,})", "01",   "1.",    "-",
      ".5",      "1e",        "+1",    "tru",   "nul",        "NaN",         "'a'",  "\"abc", "\"\x01\"",
      "\"\\x\"", "\"\\u12\"", "[1] 2", "{} {}", R"({1:2})",   "[1 2]",       "\"\\", deep,
  };
  for (const auto& text : bad) {
    EXPECT_THROW(json::Parse(text), json::Invalid) << text;
  }
  const std::string atLimit = std::string(100, '[') + std::string(100, ']');
  EXPECT_NO_THROW(json::Parse(atLimit));
  EXPECT_NO_THROW(json::Parse(" \t\r\n{\"a\":[true,false,null,\"\",0,-1.5e+3]} \n"));
}

TEST(JSONReader, FieldReadersRefuseTheWrongKind) {
  // "big" is 2^63, one more than a signed 64-bit integer holds. "e" equals 100 but is refused as
  // an integer because of its exponent form.
  const json::Value v = json::Parse(R"({"s":"x","n":1.5,"i":42,"b":true,"l":[],"o":{},"big":9223372036854775808,
    "e":1e2,"z":null})");
  EXPECT_THROW(json::Text(v.Find("n")), json::Invalid);
  EXPECT_THROW(json::Decimal(v.Find("s")), json::Invalid);
  EXPECT_THROW(json::Boolean(v.Find("s")), json::Invalid);
  EXPECT_THROW(json::List(v.Find("o")), json::Invalid);
  EXPECT_THROW(json::Object(v.Find("l")), json::Invalid);
  EXPECT_THROW(json::Integer(v.Find("n")), json::Invalid);
  EXPECT_THROW(json::Integer(v.Find("big")), json::Invalid);
  EXPECT_THROW(json::Integer(v.Find("e")), json::Invalid);
  EXPECT_EQ(json::Integer(v.Find("i")), 42);
  // Null is not a wrong kind: each reader returns its empty result for it, and so does Boolean for
  // an absent member.
  EXPECT_EQ(json::Integer(v.Find("z")), std::nullopt);
  EXPECT_EQ(json::Text(v.Find("z")), "");
  EXPECT_FALSE(json::Boolean(v.Find("absent")));
  EXPECT_TRUE(json::List(v.Find("z")).empty());
}

TEST(Instant, ParsesAndFormatsRFC3339OverYearsOneTo9999) {
  struct Case {
    const char* text;
    const char* want;  // "" when refused
  };
  // The offset is subtracted to reach UTC, so 05:00:54 at +01:30 is 03:30:54Z, and zeros at the
  // end of a fraction are dropped. The year is checked after that step: half past midnight of year
  // 1 at +01:00 falls in year 0 and is refused. Ten fraction digits are refused, not rounded.
  const Case cases[] = {
      {"2026-12-16T05:00:54Z", "2026-12-16T05:00:54Z"},
      {"2026-12-16t05:00:54.120-03:00", "2026-12-16T08:00:54.12Z"},
      {"2026-12-16T05:00:54.123456789+01:30z", ""},
      {"2026-12-16T05:00:54.123456789+01:30", "2026-12-16T03:30:54.123456789Z"},
      {"2024-02-29T23:59:59.000Z", "2024-02-29T23:59:59Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
      {"3000-01-01T00:00:00Z", "3000-01-01T00:00:00Z"},
      {"1600-03-01T00:00:00Z", "1600-03-01T00:00:00Z"},
      {"0001-01-01T00:30:00+01:00", ""},  // year 0 in UTC
      {"9999-12-31T23:59:59-00:01", ""},  // year 10000 in UTC
      {"0000-01-01T00:00:00Z", ""},
      {"2026-12-16T05:00:54.1234567891Z", ""},
      {"2026-12-16T05:00:54.Z", ""},
      {"2023-02-29T00:00:00Z", ""},
      {"2026-12-16T24:00:00Z", ""},
      {"2026-12-16T05:00:54", ""},
      {"2026-12-16 05:00:54Z", ""},
      {"2026-12-16T05:00:54+24:00", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto t = ParseRFC3339(c.text);
    if (std::string(c.want).empty()) {
      EXPECT_FALSE(t.has_value()) << c.text;
    } else {
      ASSERT_TRUE(t.has_value()) << c.text;
      EXPECT_EQ(FormatRFC3339(*t), c.want) << c.text;
    }
  }
  // The zero instant is the start of year 1, not the Unix epoch, although `seconds` counts from
  // 1970 as the last check shows.
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  EXPECT_TRUE(Instant{}.IsZero());
  EXPECT_EQ(ParseRFC3339("1970-01-01T00:00:01Z")->seconds, 1);
}

TEST(Instant, AsATimePointHeldInTheClocksRange) {
  // The time point's nanoseconds reach from 1677-09-21T00:12:43.15Z to
  // 2262-04-11T23:47:16.85Z: an instant of the marketplace past either end is
  // that end, not a date wrapped around into the other century.
  using Time = std::chrono::system_clock::time_point;
  using namespace std::chrono_literals;
  struct Case {
    const char* text;
    Time want;
  };
  // The limits work on whole seconds. 2^63 - 1 nanoseconds are about 9223372036.85 s, so second
  // 9223372035 is kept with any fraction, while 9223372036 already becomes the maximum even though
  // part of it would fit. The lower end mirrors this at -9223372036.
  const Case cases[] = {
      {"2026-12-16T05:00:54.123456789Z", Time{1797397254s} + 123456789ns},
      {"1970-01-01T00:00:00Z", Time{}},
      {"2262-04-11T23:47:15.999999999Z", Time{9223372035s} + 999999999ns},
      {"1677-09-21T00:12:45Z", Time{-9223372035s}},
      {"2262-04-11T23:47:16Z", Time::max()},
      {"2300-01-01T00:00:00Z", Time::max()},
      {"9999-12-31T23:59:59.999999999Z", Time::max()},
      {"1677-09-21T00:12:44Z", Time::min()},
      {"1600-03-01T00:00:00Z", Time::min()},
      {"0001-01-01T00:00:00Z", Time::min()},
  };
  for (const auto& c : cases) EXPECT_EQ(ToTime(*ParseRFC3339(c.text)), c.want) << c.text;
}

TEST(Instant, RetryAfterInSecondsOrHTTPDates) {
  // The half second matters: 08:49:37 minus 08:47:37.5 is 119.5 s, and the result is cut to 119,
  // not rounded up.
  const Instant now = *ParseRFC3339("1994-11-06T08:47:37.5Z");
  struct Case {
    const char* value;
    std::int64_t want;
  };
  // 9223372036 is the largest count of seconds whose nanoseconds fit in 64 bits; one more gives 0,
  // not a capped value. The three date forms of HTTP are read alike, while a past date, an
  // impossible day or a zone other than GMT gives 0.
  const Case cases[] = {
      {"120", 120},
      {"0", 0},
      {"abc", 0},
      {"", 0},
      {"-5", 0},
      {"9223372036", 9223372036},
      {"9223372037", 0},
      {"99999999999999999999999", 0},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 119},  // half a second short of 120
      {"Sunday, 06-Nov-94 08:49:37 GMT", 119},
      {"Sun Nov  6 08:49:37 1994", 119},
      {"Sun, 06 Nov 1994 08:40:00 GMT", 0},  // past
      {"Sun, 06 Nov 9999 08:49:37 GMT", 252613382519},
      {"Sun, 06 Nov 1994 08:49:37 UTC", 0},
      {"Sun, 31 Feb 1994 08:49:37 GMT", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseRetryAfter(c.value, now).count(), c.want) << c.value;
  }
}

}  // namespace
}  // namespace corvanel::ifood
