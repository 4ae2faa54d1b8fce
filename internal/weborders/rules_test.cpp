/*
 * Pins the web-ordering rules to worked cases, most of them tables of input and expected result
 * that one loop runs through the function under test. Settings come from Taking and São Paulo
 * wall-clock instants from Local, so each case states its own "now" and nothing depends on the
 * machine's clock or zone. The hours are first tested alone through hoursState, then through
 * Check, which ranks them below the switch, the modes and the pause. Customer sentences are
 * compared whole, so a change of wording in the rules must be made here too.
 */
#include "weborders/rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "store/instant.h"

namespace corvanel::weborders {
namespace {

using std::nullopt;
using store::OpeningHour;

// The parsed result is unwrapped at once, so callers must pass a complete instant with its offset
// or "Z".
Time At(std::string_view text) { return store::ParseInstant(text).value(); }

// A São Paulo wall clock (UTC−3) in the week of Sunday 2025-03-09: "Mon 18:10".
Time Local(std::string_view dayAndTime) {
  // A name's position is its distance in days from Sunday the 9th and must agree with the weekday
  // numbers of the opening-hour rows. The name must be spelled exactly as here, since the search
  // result is used without a check.
  const std::vector<std::string_view> days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  const auto day = std::find(days.begin(), days.end(), dayAndTime.substr(0, 3)) - days.begin();
  // Only Sunday needs the padding zero: "Sun" gives day 09, "Mon" gives 10. "Mon 18:10" becomes
  // 2025-03-10T18:10:00-03:00; the time starts at character 4, after the name and one blank.
  return At("2025-03-" + std::string(day == 0 ? "0" : "") + std::to_string(9 + day) + "T" +
            std::string(dayAndTime.substr(4)) + ":00-03:00");
}

// Settings that take pickup orders only. With the default empty rows the hours restrict nothing,
// so a test can look at modes or the pause alone.
store::Settings Taking(std::vector<OpeningHour> rows = {}, std::int64_t startAfter = 0, std::int64_t stopBefore = 0) {
  store::Settings s;
  s.Timezone = "America/Sao_Paulo";
  s.WebOrdersEnabled = true;
  s.WebOrdersPickup = true;
  s.WebOrdersStartAfterMinutes = startAfter;
  s.WebOrdersStopBeforeMinutes = stopBefore;
  s.OpeningHours = std::move(rows);
  return s;
}

// Weekdays as the opening-hour rows number them, with Sunday as 0.
constexpr int kSunday = 0, kMonday = 1, kThursday = 4, kFriday = 5;

TEST(WebOrderHours, WindowsMarginsAndNextOpening) {
  const OpeningHour monday{kMonday, "18:00", "23:00"}, allDay{kMonday, "00:00", "23:59"};
  // Friday closes at an earlier clock time than it opens, so it runs until Saturday 02:00. "24:00"
  // is not a valid time, so badClose can never hold an instant.
  const OpeningHour friday{kFriday, "18:00", "02:00"}, badClose{kMonday, "18:00", "24:00"};
  // These two overlap at 18:10, where only their order in the list settles the answer: noon is
  // long past its start margin, evening is still inside it.
  const OpeningHour noon{kMonday, "12:00", "23:00"}, evening{kMonday, "18:00", "22:00"};
  const OpeningHour thursday{kThursday, "18:00", "23:00"};
  struct Case {
    const char* name;
    std::vector<OpeningHour> rows;
    std::int64_t startAfter, stopBefore;
    const char* now;  // São Paulo wall clock
    std::string reason;
    std::string message;
  };
  // The sentence gives the first minute orders are taken, 18:00 plus the 30-minute margin, not the
  // opening itself.
  const std::string notYet = "Os pedidos pela web começam às 18:30.";
  // Here the real closing time follows, not the earlier minute at which orders stop.
  const std::string closing = "Os pedidos pela web de hoje já foram encerrados. Fechamos às ";
  const std::string back = "Estamos fechados agora. Os pedidos pela web voltam ";
  const std::string closed = "Estamos fechados agora.";
  // Both margins leave their edge minute open: with 30 and 15 on 18:00-23:00, orders run from
  // 18:30 through 22:45. The next opening includes the start margin but keeps the row's own day,
  // so Sunday 23:00 plus 90 minutes reads "às 00:30" without "amanhã". It needs only a valid
  // opening time, which is why badClose still announces 18:00. An opening on the same weekday a
  // week later is not named.
  const std::vector<Case> cases = {
      {"before the start margin", {monday}, 30, 15, "Mon 18:10", "not_yet", notYet},
      {"inside the window", {monday}, 30, 15, "Mon 18:30", "", ""},
      {"inside the stop margin", {monday}, 30, 15, "Mon 22:50", "closing", closing + "23:00."},
      {"just before the stop margin", {monday}, 30, 15, "Mon 22:45", "", ""},
      {"closed day before an opening", {monday}, 30, 15, "Sun 12:00", "closed", back + "amanhã às 18:30."},
      {"tomorrow, earlier than now", {monday}, 30, 15, "Sun 20:00", "closed", back + "amanhã às 18:30."},
      {"later today", {{kMonday, "18:30", "23:00"}}, 0, 0, "Mon 10:00", "closed", back + "às 18:30."},
      {"three days ahead", {thursday}, 30, 0, "Mon 12:00", "closed", back + "na quinta às 18:30."},
      {"after closing, the next a week away", {monday}, 0, 0, "Mon 23:01", "closed", closed},
      {"start past midnight", {{kSunday, "23:00", "23:30"}}, 90, 0, "Sun 20:00", "closed", back + "às 00:30."},
      {"opening minute at 0 margins", {monday}, 0, 0, "Mon 18:00", "", ""},
      {"closing minute at 0 margins", {monday}, 0, 0, "Mon 23:00", "", ""},
      {"a closed row never matches", {{kMonday, "18:00", "23:00", true}}, 0, 0, "Mon 19:00", "closed", closed},
      {"all day ignores the margins, 00:05", {allDay}, 30, 15, "Mon 00:05", "", ""},
      {"all day ignores the margins, 23:55", {allDay}, 30, 15, "Mon 23:55", "", ""},
      {"four-character time ignored", {{kMonday, "9:00", "23:00"}}, 0, 0, "Mon 10:00", "closed", closed},
      {"invalid closing never matches", {badClose}, 0, 0, "Mon 19:00", "closed", closed},
      {"invalid closing, next opening", {badClose}, 0, 0, "Mon 12:00", "closed", back + "às 18:00."},
      {"first matching row decides", {noon, evening}, 30, 0, "Mon 18:10", "", ""},
      {"first matching row, reversed", {evening, noon}, 30, 0, "Mon 18:10", "not_yet", notYet},
      {"past midnight, yesterday's row", {friday}, 30, 15, "Sat 01:30", "", ""},
      {"past midnight, today's part", {friday}, 30, 15, "Fri 23:00", "", ""},
      {"past midnight, stop margin", {friday}, 30, 15, "Sat 01:50", "closing", closing + "02:00."},
  };
  for (const Case& c : cases) {
    const auto [reason, message] = hoursState(Local(c.now), Taking(c.rows, c.startAfter, c.stopBefore));
    EXPECT_EQ(reason, c.reason) << c.name;
    EXPECT_EQ(message, c.message) << c.name;
  }
}

TEST(WebOrderHours, NoRowsNoRestriction) {
  // An empty list differs from a list whose rows are all closed: the first leaves ordering open
  // even at 03:00, the second answers "closed".
  EXPECT_EQ(hoursState(Local("Mon 03:00"), Taking()), std::make_pair(std::string(), std::string()));
}

TEST(WebOrderHours, UnknownZoneFallsBackToSaoPaulo) {
  // 18:10 in São Paulo is 21:10 UTC, which would be open in UTC.
  store::Settings s = Taking({{kMonday, "18:00", "23:00"}}, 30, 15);
  s.Timezone = "Nowhere/City";
  EXPECT_EQ(hoursState(Local("Mon 18:10"), s).first, "not_yet");
  s.Timezone = "";
  // An empty zone name takes the same fallback as an unknown one.
  EXPECT_EQ(hoursState(Local("Mon 18:10"), s).first, "not_yet");
  // A known zone is used as it is.
  s.Timezone = "UTC";
  // Read as 21:10, the same instant lies between 18:30 and 22:45, so the reason is empty.
  EXPECT_EQ(hoursState(Local("Mon 18:10"), s).first, "");
}

TEST(WebOrderCheck, ModesPauseAndHours) {
  // Being switched off and having no mode share this sentence; only the reason tells them apart.
  const std::string off = "O restaurante não está recebendo pedidos pela web.";
  store::Settings disabled = Taking();
  disabled.WebOrdersEnabled = false;
  // Modes still lists pickup, because it is filled even when ordering is closed.
  EXPECT_EQ(Check(Local("Mon 19:00"), disabled), (Availability{false, "disabled", off, {"pickup"}}));

  store::Settings noModes = Taking();
  noModes.WebOrdersPickup = false;
  noModes.WebOrdersDelivery = true;  // but no district
  // Delivery counts as offered only once it has a district, so this leaves no mode at all.
  EXPECT_EQ(Check(Local("Mon 19:00"), noModes), (Availability{false, "no_modes", off, {}}));

  store::Settings both = Taking();
  both.WebOrdersDelivery = true;
  both.WebOrdersDistricts = {{.ID = 1, .Name = "Centro", .FeeCents = 500, .Minutes = 30}};
  // The lists are compared in order, so pickup must come before delivery.
  EXPECT_EQ(Check(Local("Mon 03:00"), both), (Availability{true, "", "", {"pickup", "delivery"}}));

  store::Settings paused = both;
  paused.WebOrdersPaused = true;
  EXPECT_EQ(Check(Local("Mon 19:00"), paused),
            (Availability{false,
                          "paused",
                          "Pausamos os pedidos pela web por alguns minutos. Tente de novo daqui a pouco.",
                          {"pickup", "delivery"}}));
  // The establishment's own message replaces the default sentence whole.
  paused.WebOrdersPauseMessage = "Voltamos às 20h.";
  EXPECT_EQ(Check(Local("Mon 19:00"), paused).Message, "Voltamos às 20h.");

  // Paused outranks the hours; the hours decide otherwise.
  store::Settings early = Taking({{kMonday, "18:00", "23:00"}}, 30, 15);
  EXPECT_EQ(Check(Local("Mon 18:10"), early),
            (Availability{false, "not_yet", "Os pedidos pela web começam às 18:30.", {"pickup"}}));
  early.WebOrdersPaused = true;
  EXPECT_EQ(Check(Local("Mon 18:10"), early).Reason, "paused");
  EXPECT_TRUE(Check(Local("Mon 19:00"), Taking({{kMonday, "18:00", "23:00"}}, 30, 15)).Open);
}

// A valid time is hours times 60 plus minutes: 18:30 is 1110 and 23:59 is 1439. Midnight is 0, a
// real value, so callers must test for presence and not for a nonzero number.
TEST(WebOrderClock, ExactlyHHMM) {
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"00:00", 0},       {"18:30", 1110},    {"23:59", 1439},    {"9:00", nullopt},  {"09:00 ", nullopt},
      {"24:00", nullopt}, {"12:60", nullopt}, {"12.30", nullopt}, {"1a:30", nullopt}, {"", nullopt},
  };
  for (const auto& [text, minutes] : cases) EXPECT_EQ(clock(text), minutes) << text;
}

TEST(WebOrderPhone, Normalize) {
  const std::string spaced19 = "11" + std::string(19, ' ') + "987654321";  // 30 bytes
  // Length decides which prefix is dropped: 5511987654321 has 13 digits and loses its 55, while
  // 55987654321 has 11 and keeps it as the area code. Tabs and line breaks pass only at the ends,
  // where trimming removes them before the 30-byte limit is applied. (11) 3333-3333 has a valid
  // landline start, so only the repeated digit refuses it.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"+55 (11) 98765-4321", "11987654321"},
      {"011 98765 4321", "11987654321"},
      {"(11) 3456-7890", "1134567890"},
      {" \t11.98765.4321\n", "11987654321"},
      {"5511987654321", "11987654321"},
      {"551134567890", "1134567890"},  // 12 digits with the country code
      {"01134567890", "1134567890"},   // 11 digits with the trunk zero
      {"55987654321", "55987654321"},  // 11 digits: area code 55, no country code
      {spaced19, "11987654321"},
      {spaced19 + " ", "11987654321"},  // trailing blank trimmed first
      {"(11) 8765-4321", nullopt},      // a landline starts with 2 to 5
      {"(11) 6765-4321", nullopt},
      {"1198765432", nullopt},       // ten digits, mobile prefix
      {"(11) 38765-4321", nullopt},  // eleven digits without the 9
      {"(23) 98765-4321", nullopt},  // no such area code
      {"(10) 3456-7890", nullopt},
      {"(11) 99999-9999", nullopt},  // one digit repeated
      {"(11) 3333-3333", nullopt},
      {"(11) 9876a-4321", nullopt},
      {"11\t98765-4321", nullopt},  // a tab inside
      {"11/98765-4321", nullopt},
      {"4411987654321", nullopt},  // another country
      {"119876543210", nullopt},   // twelve digits, no prefix
      {"5", nullopt},
      {"", nullopt},
      {"   ", nullopt},
      {"11" + std::string(20, ' ') + "987654321", nullopt},  // 31 bytes
  };
  for (const auto& [text, digits] : cases) EXPECT_EQ(NormalizePhone(text), digits) << "[" << text << "]";
}

TEST(WebOrderPhone, DisplayForPeople) {
  // Only the length of a stored phone picks the format, so text already formatted comes back
  // unchanged and a second call does no harm.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"11933332222", "(11) 93333-2222"},
      {"1134567890", "(11) 3456-7890"},
      {"", ""},                  // erased
      {"119333", "119333"},      // any other length as stored
      {"(11) 93333-2222", "(11) 93333-2222"},
  };
  for (const auto& [stored, shown] : cases) EXPECT_EQ(PhoneDisplay(stored), shown) << "[" << stored << "]";
}

TEST(WebOrderEstimate, ReadyAndArrival) {
  // Instants of 2025-03-10 in UTC, "" for none.
  auto at = [](std::string_view hhmm) -> std::optional<Time> {
    // Empty text stands for an absent instant and must return before the parse, which needs a full
    // time.
    if (hhmm.empty()) return nullopt;
    return At("2025-03-10T" + std::string(hhmm) + ":00Z");
  };
  struct Case {
    const char* name;
    std::string mode;
    const char* acceptedAt;
    std::optional<std::string> kitchen;     // the loaded kitchen order's status
    std::vector<const char*> linesReadyAt;  // one per kitchen line
    const char* dispatchedAt;
    const char* ready;
    const char* arrival;
  };
  // Accepted at 19:00 with 25 minutes to prepare and 40 to deliver.
  const std::vector<Case> cases = {
      {"received", "delivery", "", nullopt, {}, "", "", ""},
      {"kitchen order not loaded", "delivery", "19:00", nullopt, {}, "", "", ""},
      {"pickup pending", "pickup", "19:00", "pending", {}, "", "19:25", ""},
      {"preparing ignores line instants", "pickup", "19:00", "preparing", {"19:05"}, "", "19:25", ""},
      {"delivery not dispatched", "delivery", "19:00", "preparing", {}, "", "19:25", "20:05"},
      {"ready: the latest line", "delivery", "19:00", "ready", {"19:31", "", "19:35", "19:33"}, "", "19:35", "20:15"},
      {"dispatched: from the dispatch", "delivery", "19:00", "ready", {"19:35"}, "19:50", "19:35", "20:30"},
      {"delivered, lines without instants", "pickup", "19:00", "delivered", {""}, "", "19:25", ""},
  };
  for (const Case& c : cases) {
    store::WebOrder w;
    w.Mode = c.mode;
    w.Status = c.kitchen ? "accepted" : "received";
    w.PrepMinutes = 25;
    // Pickups get these minutes too, so their empty arrival shows that the mode decides, not a
    // missing duration.
    w.DeliveryMinutes = 40;
    w.AcceptedAt = at(c.acceptedAt);
    if (c.kitchen) {
      store::OrderView o;
      o.Status = *c.kitchen;
      for (const char* r : c.linesReadyAt) {
        store::OrderItemView item;
        // An empty entry makes a line without a ready instant, which the maximum skips: 19:31,
        // none, 19:35 and 19:33 give 19:35.
        item.ReadyAt = at(r);
        o.Items.push_back(item);
      }
      w.Order = o;
    }
    w.DispatchedAt = at(c.dispatchedAt);
    const Estimated e = Estimate(w);
    EXPECT_EQ(e.Ready, at(c.ready)) << c.name;
    // Arrival adds 40 minutes to Ready, 19:35 giving 20:15, until a dispatch instant takes its
    // place: 19:50 gives 20:30 although Ready stays 19:35.
    EXPECT_EQ(e.Arrival, at(c.arrival)) << c.name;
  }
}

TEST(WebOrderConsent, DefaultSentenceAndOwnText) {
  const std::string common = " somente para preparar, entregar e me avisar sobre este pedido. Os dados são apagados ";
  struct Case {
    std::int64_t hours;
    bool delivery;
    std::string text;
  };
  // Zero and negative hours both read as erased at once, and 1 takes the singular "hora". The
  // address is mentioned only when delivery is on.
  const std::vector<Case> cases = {
      {24, true,
       "Autorizo Casa Azul a usar meu nome, meu telefone e, na entrega, meu endereço" + common +
           "24 horas depois que o pedido for encerrado."},
      {0, false, "Autorizo Casa Azul a usar meu nome e meu telefone" + common + "assim que o pedido for encerrado."},
      {-3, false, "Autorizo Casa Azul a usar meu nome e meu telefone" + common + "assim que o pedido for encerrado."},
      {1, false,
       "Autorizo Casa Azul a usar meu nome e meu telefone" + common + "1 hora depois que o pedido for encerrado."},
  };
  for (const Case& c : cases) {
    store::WebOrderSettings s;
    s.WebOrdersEraseHours = c.hours;
    s.WebOrdersDelivery = c.delivery;
    EXPECT_EQ(ConsentText("Casa Azul", s), c.text) << c.hours;
  }
  store::WebOrderSettings own;
  own.WebOrdersConsentText = "Autorizo o uso dos meus dados.";
  own.WebOrdersEraseHours = 24;
  // An own text is returned word for word: neither the establishment's name nor the 24 hours is
  // added to it.
  EXPECT_EQ(ConsentText("Casa Azul", own), "Autorizo o uso dos meus dados.");
}

}  // namespace
}  // namespace corvanel::weborders
