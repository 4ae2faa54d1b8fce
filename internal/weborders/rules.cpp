// Availability of web ordering, the phone rule, the time estimates and the
// default consent sentence.

#include "weborders/rules.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <tuple>

#include "store/menu_rules.h"
#include "timezone/timezone.h"

namespace corvanel::weborders {

namespace {

// Clock values here are minutes since local midnight, so 23:59 is 1439 and a time past midnight
// wraps at this value.
constexpr int kDay = 1440;

// The area codes in use in Brazil.
constexpr std::array<int, 67> kAreaCodes = {
    11, 12, 13, 14, 15, 16, 17, 18, 19, 21, 22, 24, 27, 28, 31, 32, 33, 34, 35, 37, 38, 41, 42,
    43, 44, 45, 46, 47, 48, 49, 51, 53, 54, 55, 61, 62, 63, 64, 65, 66, 67, 68, 69, 71, 73, 74,
    75, 77, 79, 81, 82, 83, 84, 85, 86, 87, 88, 89, 91, 92, 93, 94, 95, 96, 97, 98, 99,
};

// kAreaCodes as a lookup by code.
constexpr std::array<bool, 100> kAreaCode = [] {
  std::array<bool, 100> valid{};
  // Runs at compile time, so a listed code above 99 would fail the build instead of writing past
  // the array.
  for (int code : kAreaCodes) valid[code] = true;
  return valid;
}();

// Sunday first.
constexpr std::array<std::string_view, 7> kWeekdayPhrases = {
    "no domingo", "na segunda", "na terça", "na quarta", "na quinta", "na sexta", "no sábado",
};

constexpr std::string_view kOff = "O restaurante não está recebendo pedidos pela web.";
constexpr std::string_view kPaused = "Pausamos os pedidos pela web por alguns minutos. Tente de novo daqui a pouco.";

// (opens + start-after) as "HH:MM" on a 24-hour dial.
std::string startText(int opens, std::int64_t startAfter) {
  // The delay is reduced first so the sum stays small, and the second remainder keeps a negative
  // result on the dial. Opening at 23:00 (1380) with a 90-minute delay gives 1470, then 30, shown
  // as "00:30".
  const std::int64_t minutes = ((opens + startAfter % kDay) % kDay + kDay) % kDay;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(minutes / 60), static_cast<int>(minutes % 60));
  return buf;
}

// Compares plain characters, so the result doesn't depend on the locale and the bytes of accented
// UTF-8 text can be passed as they are.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<int> clock(std::string_view text) { return store::ScheduleMinutes(text); }

// Returns a reason and a customer message, both empty when orders may come in; Check relies on the
// empty reason. Without any opening hours there is no time limit. The first row that covers the
// current minute decides, and only when none does is the next opening looked up.
std::pair<std::string, std::string> hoursState(Time now, const store::Settings& settings) {
  const std::vector<store::OpeningHour>& rows = settings.OpeningHours;
  if (rows.empty()) return {};
  const timezone::LocalTime local = store::ScheduleLocation(settings.Timezone).ToLocal(now);
  const int m = local.Hour * 60 + local.Minute;
  const int today = local.Weekday;
  const int yesterday = (today + 6) % 7;
  const std::int64_t startAfter = settings.WebOrdersStartAfterMinutes;
  const std::int64_t stopBefore = settings.WebOrdersStopBeforeMinutes;

  for (const store::OpeningHour& row : rows) {
    if (row.Closed) continue;
    const std::optional<int> opens = clock(row.Opens), closes = clock(row.Closes);
    // A row with an unreadable time is skipped, not treated as closed all day, so the other rows
    // still count.
    if (!opens || !closes) continue;
    const int o = *opens, c = *closes;
    int since = 0, toClosing = 0;
    // Both ends are inclusive: a row from 11:00 to 15:00 still covers 15:00 itself.
    if (row.Weekday == today && o <= c && o <= m && m <= c) {
      since = m - o;
      toClosing = c - m;
    } else if (row.Weekday == today && c < o && o <= m) {
      since = m - o;
      toClosing = c + kDay - m;
    } else if (row.Weekday == yesterday && c < o && m <= c) {
      since = m + kDay - o;
      toClosing = c - m;
    } else {
      continue;
    }
    if (o == 0 && c == kDay - 1) return {};  // open all day: no margins
    // The margin ends exactly on its minute: opening at 11:00 with 30 minutes' delay refuses at
    // 11:29 and accepts at 11:30.
    if (since < startAfter) {
      return {std::string(ReasonNotYet), "Os pedidos pela web começam às " + startText(o, startAfter) + "."};
    }
    if (toClosing < stopBefore) {
      return {std::string(ReasonClosing),
              "Os pedidos pela web de hoje já foram encerrados. Fechamos às " + row.Closes + "."};
    }
    return {};
  }

  for (int i = 0; i < 7; ++i) {
    const int d = (today + i) % 7;
    for (const store::OpeningHour& row : rows) {
      if (row.Closed || row.Weekday != d) continue;
      const std::optional<int> opens = clock(row.Opens);
      // Today's openings that have already begun are past. At 15:00 an 11:00 row is passed over
      // and an 18:00 row is announced.
      if (!opens || (i == 0 && *opens <= m)) continue;
      const std::string time = "às " + startText(*opens, startAfter);
      std::string day = time;
      if (i == 1) {
        day = "amanhã " + time;
      } else if (i >= 2) {
        day = std::string(kWeekdayPhrases[d]) + " " + time;
      }
      return {std::string(ReasonClosed), "Estamos fechados agora. Os pedidos pela web voltam " + day + "."};
    }
  }
  // Reached when the search finds no usable opening, for example when every row is closed, so no
  // return time is promised.
  return {std::string(ReasonClosed), "Estamos fechados agora."};
}

// The order of the tests sets which reason wins: switched off, then no modes, then paused, and the
// opening hours last. A paused restaurant that is also closed therefore reports the pause.
Availability Check(Time now, const store::Settings& settings) {
  Availability a;
  a.Modes = settings.WebOrderModes();
  if (!settings.WebOrdersEnabled) {
    a.Reason = ReasonDisabled;
    a.Message = kOff;
  } else if (a.Modes.empty()) {
    a.Reason = ReasonNoModes;
    a.Message = kOff;
  } else if (settings.WebOrdersPaused) {
    a.Reason = ReasonPaused;
    a.Message = settings.WebOrdersPauseMessage.empty() ? std::string(kPaused) : settings.WebOrdersPauseMessage;
  } else {
    std::tie(a.Reason, a.Message) = hoursState(now, settings);
    a.Open = a.Reason.empty();
  }
  return a;
}

// Reduces a Brazilian number to area code plus local number, 10 or 11 digits, or returns nothing
// when a check fails. "+55 (11) 98765-4321" becomes "11987654321".
std::optional<std::string> NormalizePhone(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  if (text.empty() || text.size() > 30) return std::nullopt;

  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digits += c;
    } else if (c != ' ' && c != '(' && c != ')' && c != '-' && c != '.' && c != '+') {
      return std::nullopt;
    }
  }
  // The length decides whether 55 is the country code, because 55 is also an area code: "55
  // 98765-4321" has 11 digits and keeps it.
  if ((digits.size() == 12 || digits.size() == 13) && digits.starts_with("55")) {
    digits.erase(0, 2);
  } else if ((digits.size() == 11 || digits.size() == 12) && digits.starts_with("0")) {
    digits.erase(0, 1);
  }

  // This must come before the digits are indexed below; two digits give at most 99, which fits the
  // table.
  if (digits.size() != 10 && digits.size() != 11) return std::nullopt;
  if (!kAreaCode[(digits[0] - '0') * 10 + (digits[1] - '0')]) return std::nullopt;
  const char third = digits[2];
  // Eleven digits are a mobile number, which starts with 9 after the area code; ten are a
  // landline, starting with 2 to 5.
  if (digits.size() == 11 ? third != '9' : (third < '2' || third > '5')) return std::nullopt;
  const std::string_view local = std::string_view(digits).substr(2);
  // Rejects filler such as 99999-9999, which passes the checks above.
  if (std::all_of(local.begin(), local.end(), [&](char c) { return c == local.front(); })) return std::nullopt;
  return digits;
}

// Formats what NormalizePhone returns, such as "(11) 98765-4321"; text of another length comes
// back unchanged.
std::string PhoneDisplay(std::string_view p) {
  std::string out;
  if (p.size() == 10) {
    out.append("(").append(p.substr(0, 2)).append(") ").append(p.substr(2, 4)).append("-").append(p.substr(6, 4));
  } else if (p.size() == 11) {
    out.append("(").append(p.substr(0, 2)).append(") ").append(p.substr(2, 5)).append("-").append(p.substr(7, 4));
  } else {
    out = p;
  }
  return out;
}

// Gives no times until the order is accepted and has its kitchen order. Accepted at 12:00 with 30
// minutes' preparation and 20 of delivery, it is ready at 12:30 and arrives at 12:50.
Estimated Estimate(const store::WebOrder& w) {
  if (!w.AcceptedAt || !w.Order) return {};
  Time ready = *w.AcceptedAt + std::chrono::minutes(w.PrepMinutes);
  const std::string& kitchen = w.Order->Status;
  if (kitchen == store::OrderReady || kitchen == store::OrderDelivered) {
    std::optional<Time> latest;
    for (const store::OrderItemView& item : w.Order->Items) {
      if (item.ReadyAt && (!latest || *item.ReadyAt > *latest)) latest = item.ReadyAt;
    }
    // Once the kitchen is done, the last item's actual time replaces the estimate; if no item has
    // one, the estimate stands.
    if (latest) ready = *latest;
  }
  Estimated e{.Ready = ready};
  if (w.Mode == store::ChannelDelivery) {
    // A recorded dispatch restarts the delivery time: leaving at 12:40 with 20 minutes' delivery
    // means arrival at 13:00.
    e.Arrival = w.DispatchedAt.value_or(ready) + std::chrono::minutes(w.DeliveryMinutes);
  }
  return e;
}

std::string ConsentText(std::string_view establishmentName, const store::WebOrderSettings& settings) {
  // A custom text is used exactly as stored, without adding the establishment's name or the erase
  // period.
  if (!settings.WebOrdersConsentText.empty()) return settings.WebOrdersConsentText;
  std::string erase;
  if (settings.WebOrdersEraseHours <= 0) {
    erase = "assim que o pedido for encerrado";
  } else if (settings.WebOrdersEraseHours == 1) {
    erase = "1 hora depois que o pedido for encerrado";
  } else {
    erase = std::to_string(settings.WebOrdersEraseHours) + " horas depois que o pedido for encerrado";
  }
  // The address is mentioned only when delivery is offered, so the consent names no data the order
  // won't ask for.
  const std::string_view data =
      settings.WebOrdersDelivery ? "meu nome, meu telefone e, na entrega, meu endereço" : "meu nome e meu telefone";
  return "Autorizo " + std::string(establishmentName) + " a usar " + std::string(data) +
         " somente para preparar, entregar e me avisar sobre este pedido. Os dados são apagados " + erase + ".";
}

}  // namespace corvanel::weborders
