// The anonymous menu-view count, its cap, the hourly retention, the erased
// data's log truncation and the admin page's summary.

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>

#include "auth/middleware.h"
#include "env/env.h"
#include "features/privacy/privacy.h"
#include "features/publicmenu/menu_clock.h"
#include "features/shared/tables.h"
#include "logging/logging.h"
#include "timezone/timezone.h"

namespace corvanel::web::privacy {

namespace {

using namespace std::chrono_literals;

// How long a count may take, whatever becomes of the request.
constexpr auto kCountDeadline = 2s;

// Records the first status the handler writes (200 for a body without one).
class menuViewWriter final : public httpd::ResponseWriter {
 public:
  // Keeps a reference, so the wrapped writer must outlive this one; countMenuViews holds both for
  // the length of a single call.
  explicit menuViewWriter(httpd::ResponseWriter& inner) : inner_(inner) {}
  httpd::Header& Headers() override { return inner_.Headers(); }
  // Later codes are still passed on but do not replace the recorded one.
  void WriteHeader(int code) override {
    if (status == 0) status = code;
    inner_.WriteHeader(code);
  }
  bool Write(std::string_view data) override {
    if (status == 0) status = 200;
    return inner_.Write(data);
  }
  httpd::ResponseWriter* Unwrap() override { return &inner_; }

  // Stays 0 when the handler writes nothing, and such a request is not counted.
  int status = 0;

 private:
  httpd::ResponseWriter& inner_;
};

// The route ("GET /cardapio/{slug}") is one of the guest menu's two GET
// routes.
bool countedRoute(std::string_view route) {
  // The trailing space is part of the prefix, so "GET /cardapio/{slug}" leaves "/cardapio/{slug}"
  // for the lookup. The prefix test comes first and keeps `substr` within the string.
  constexpr std::string_view get = "GET ";
  return route.starts_with(get) && shared::countedMenuPages().contains(route.substr(get.size()));
}

// The cap's answer for a request, asked before it was handed to a thread.
struct menuViewAllowance {
  bool allowed = false;
};

// Searches within the value, since it may carry more than one word, as in "prefetch;prerender".
bool prefetch(const httpd::Request& r) {
  return r.header.Get("Sec-Purpose").find("prefetch") != std::string_view::npos ||
         r.header.Get("Purpose").find("prefetch") != std::string_view::npos;
}

// Indexed by `c_encoding()`, where Sunday is 0 and Saturday 6, so the order must stay.
const char* const kWeekdays[] = {"domingo", "segunda", "terça", "quarta", "quinta", "sexta", "sábado"};

}  // namespace

// A fixed window per wall-clock second, shared by all threads under the mutex. With a cap of 50,
// calls from 12:00:00.100 to 12:00:00.999 share one allowance, and 12:00:01.000 starts a fresh
// one.
bool menuViewCap::Allow(store::Time now) {
  const std::int64_t second = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  std::lock_guard lock(mu_);
  // Compares for difference, not for a later second, so a clock set back also opens a new window
  // instead of blocking until it catches up.
  if (second != window_) {
    window_ = second;
    count_ = 0;
  }
  return ++count_ <= kMenuViewsPerSecond;
}

// The returned handler refers to `c` without owning it, so the module must outlive the route.
RouteHandler countMenuViews(const privacyModule& c, RouteHandler inner) {
  return [&c, inner = std::move(inner)](httpd::ResponseWriter& w, httpd::Request& r) {
    if (!countedRoute(r.pattern)) return inner(w, r);
    menuViewWriter mw(w);
    inner(mw, r);
    // These tests come before the cap, so a request refused here uses up no allowance at this
    // point. HEAD needs its own test because it can reach a GET route.
    if (mw.status != 200 || r.method != "GET" || auth::User(r) || prefetch(r)) return;
    // Null when menuViewsLetInline did not ask the cap for this request. An answer already given
    // is reused: asking again would charge one view twice and could drop a view that was allowed.
    const menuViewAllowance* asked = r.Value<menuViewAllowance>();
    if (!(asked ? asked->allowed : c.cap.Allow(c.core.Env().now()))) return;
    // The page goes out before the count; the count then has its own
    // deadline, which the client leaving does not shorten.
    httpd::Flush(w);
    const auto deadline = std::chrono::steady_clock::now() + kCountDeadline;
    const store::Time at = c.menu.now();
    try {
      // Of the two menu routes, the table's carries a token and the other a slug, so an empty
      // token means the page was opened by link.
      if (const std::string tok = r.PathValue("token"); !tok.empty()) {
        c.menuViews.CountMenuViewByTableToken(tok, at, deadline);
      } else {
        c.menuViews.CountMenuViewBySlug(r.PathValue("slug"), at, deadline);
      }
    } catch (const std::exception& e) {
      c.core.logAt(logging::Level::Warn, "Falha ao contar a abertura do cardápio", {{"error", e.what()}});
    }
  };
}

// Returns true when the request may run on the connection's thread: it is never counted, or the
// cap refuses it. An allowed view will write to the database and returns false.
bool menuViewsLetInline(const privacyModule& c, httpd::Request& r, std::string_view route) {
  if (!countedRoute(route) || r.method != "GET" || prefetch(r)) return true;
  const bool allowed = c.cap.Allow(c.core.Env().now());
  // Stored for a refusal too, so that countMenuViews does not ask the cap again and perhaps count
  // the view inline.
  r.SetValue(std::make_shared<menuViewAllowance>(menuViewAllowance{.allowed = allowed}));
  return !allowed;
}

// Each purge has its own try block, so a failure in the first does not skip the second. Errors
// raised once a stop is requested are not logged.
void complianceRetention(Core& core, store::MenuViewStore& views, store::ComplianceStore& compliance,
                         std::stop_token stop, store::Time tick) {
  using days = std::chrono::days;
  try {
    // A count exactly at the cutoff is kept; one an hour older goes.
    views.PurgeMenuViews(tick - days(store::kMenuViewKeepDays));
  } catch (const std::exception& e) {
    if (!stop.stop_requested()) {
      core.logAt(logging::Level::Error, "Falha ao apagar contagens antigas do cardápio", {{"error", e.what()}});
    }
  }
  try {
    compliance.PurgeClientPresence(tick - days(store::kVisitorPresenceKeepDays));
  } catch (const std::exception& e) {
    if (!stop.stop_requested()) {
      core.logAt(logging::Level::Error, "Falha ao apagar registros antigos de visitante", {{"error", e.what()}});
    }
  }
}

void truncateLogAfterErasure(Core& core, store::ComplianceStore& compliance, std::stop_token stop) {
  try {
    // Busy is no failure: the log is still in use, and the next minute's run tries again.
    if (compliance.TruncateLogAfterErasure() == store::LogTruncation::Busy && !stop.stop_requested()) {
      core.logAt(logging::Level::Warn,
                 "Registro de escrita do banco em uso; os dados apagados saem dele no próximo minuto", {});
    }
  } catch (const std::exception& e) {
    if (!stop.stop_requested()) {
      core.logAt(logging::Level::Error, "Falha ao esvaziar o registro de escrita do banco após apagar dados",
                 {{"error", e.what()}});
    }
  }
}

menuViewSummary menuViewSummaryFor(const privacyModule& c, std::int64_t establishmentID, store::Time now,
                                   const store::Settings& settings) {
  menuViewSummary out;
  out.Available = true;
  // An unknown zone name falls back to UTC, and a start hour outside 0 to 23 to midnight, so bad
  // settings still give a summary.
  const timezone::Zone zone = timezone::Zone::Load(settings.Timezone).value_or(timezone::Zone::UTC());
  const int dayStart =
      settings.DayStartHour >= 0 && settings.DayStartHour <= 23 ? static_cast<int>(settings.DayStartHour) : 0;
  const std::chrono::sys_days today{timezone::BusinessDay(now, zone, dayStart)};
  // Thirty days including today: for 2 March 2025 the first is 1 February.
  const std::chrono::year_month_day first{today - std::chrono::days(29)};
  const store::Time from = zone.FromLocal(static_cast<int>(first.year()), static_cast<int>(unsigned(first.month())),
                                          static_cast<int>(unsigned(first.day())), dayStart);

  struct totals {
    std::int64_t table = 0, link = 0;
  };
  std::map<std::chrono::sys_days, totals> byDay;
  // Rows are stamped with the start of their hour. The extra hour keeps the current row in range
  // even when `now` falls exactly on the hour.
  for (const store::MenuViewHour& row : c.menuViews.MenuViews(establishmentID, from, now + std::chrono::hours(1))) {
    // With a day starting at 4, a view at 02:00 on 2 March goes to 1 March. Any source other than
    // "table" counts as a link.
    totals& t = byDay[std::chrono::sys_days{timezone::BusinessDay(row.Hour, zone, dayStart)}];
    (row.Source == "table" ? t.table : t.link) += row.Views;
  }
  for (int i = 0; i < 30; ++i) {
    const std::chrono::sys_days day = today - std::chrono::days(i);
    // Days without rows become zeros, so the list has no gaps.
    const totals t = byDay.count(day) ? byDay[day] : totals{};
    const std::int64_t total = t.table + t.link;
    // The periods nest: today is also part of the week and the month.
    if (i == 0) out.Today = total;
    if (i < 7) out.Week += total;
    out.Month += total;
    if (i < 14) {
      const std::chrono::year_month_day ymd{day};
      char date[16];
      std::snprintf(date, sizeof date, "%02u/%02u/%04d", unsigned(ymd.day()), unsigned(ymd.month()),
                    static_cast<int>(ymd.year()));
      out.Days.push_back(menuViewDay{.Date = date,
                                     .Weekday = kWeekdays[std::chrono::weekday{day}.c_encoding()],
                                     .Table = t.table,
                                     .Link = t.link,
                                     .Total = total});
    }
  }
  return out;
}

}  // namespace corvanel::web::privacy
