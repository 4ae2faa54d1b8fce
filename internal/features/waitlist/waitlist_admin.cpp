// The waitlist's admin page /admin/fila: managers read the period's
// indicators and the pace behind the estimate, download the join QR code and
// print the door poster (/admin/fila/qr.svg, /admin/fila/cartaz);
// administrators also switch the waitlist on, set its options (POST
// /admin/fila) and generate or disable the join link (POST
// /admin/fila/token). The route layer checks the CSRF token of both forms
// and records "settings.update" after a save; every save goes through the
// module's commands (waitlist_commands.h), which announce the change, so
// open boards and pages read the queue again.
//
// The option save changes only the waitlist's own fields, inside the store's
// one write transaction (UpdateSettings), so a setting of another form saved
// meanwhile stays; the form's own fields, the queue limit included, are the
// page's. Links use the public base URL, never the request's Host outside
// development mode.

#include "features/waitlist/waitlist_admin.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "auth/middleware.h"
#include "config/config.h"
#include "env/env.h"
#include "features/shared/admin_layout.h"
#include "features/shared/admin_shared.h"
#include "features/waitlist/waitlist_commands.h"
#include "features/waitlist/waitlist_context.h"
#include "netutil/text.h"
#include "reports/period.h"
#include "store/errors.h"
#include "timezone/timezone.h"
#include "web/core.h"
#include "web/module.h"
#include "web/render.h"
#include "web/responses.h"
#include "web/views/format.h"

namespace corvanel::web::waitlist {

using nlohmann::json;

namespace {

// Builds the admin page, its two form actions, the QR code and the door poster from the waitlist
// store and the establishment's settings. The handlers take the establishment from the signed-in
// user, never from a form field or the query. The page has one way out, renderWaitlistAdmin: the
// GET calls it without an error, and a refused form calls it with the message, which turns the
// answer into a 400. A successful post changes the store through the module's commands and
// redirects with 303, so a reload does not send the form again.
constexpr std::int64_t kConsentLimit = 500;

// One numeric option of the form, in the order the form is checked.
struct waitlistNumberField {
  // The input's name in the posted form; `label` is what a refusal calls it.
  const char* field;
  const char* label;
  // The range as the refusal text prints it. A minimum of 0 is itself accepted, as for
  // extra_minutes.
  std::int64_t min;
  std::int64_t max;
  // Points at the member that receives the value, so one loop can check and store six different
  // settings.
  std::int64_t store::WaitlistSettings::*setting;
};
// The order decides which message wins: extra_minutes 61 together with max_party_size 0 reports
// "Minutos extras". The maxima are written a second time under "Limits" in renderWaitlistAdmin, so
// a changed range has to be changed in both places.
constexpr waitlistNumberField kNumbers[] = {
    {"tolerance_minutes", "Tolerância", 1, 120, &store::WaitlistSettings::WaitlistToleranceMinutes},
    {"extra_minutes", "Minutos extras", 0, 60, &store::WaitlistSettings::WaitlistExtraMinutes},
    {"max_party_size", "Tamanho máximo do grupo", 1, 50, &store::WaitlistSettings::WaitlistMaxPartySize},
    {"max_size", "Limite da fila", 0, 500, &store::WaitlistSettings::WaitlistMaxSize},
    {"erase_minutes", "Prazo para apagar os dados", 0, 1440, &store::WaitlistSettings::WaitlistEraseMinutes},
    {"minutes_per_group", "Minutos por grupo", 0, 120, &store::WaitlistSettings::WaitlistMinutesPerGroup},
};

// Relies on a signed-in user, which the manager and administrator access of the routes below
// provides.
std::int64_t userEstablishment(const httpd::Request& r) { return auth::User(r)->EstablishmentID; }

// The options as the form shows them.
json formOf(const store::WaitlistSettings& s) {
  // Called twice per page, for the form ("Settings") and for the stored state ("Saved"), so both
  // carry the same keys.
  return json{{"Enabled", s.WaitlistEnabled},
              {"RequirePresence", s.WaitlistRequirePresence},
              {"PriorityEnabled", s.WaitlistPriorityEnabled},
              {"ConsentText", s.WaitlistConsentText},
              {"ToleranceMinutes", s.WaitlistToleranceMinutes},
              {"ExtraMinutes", s.WaitlistExtraMinutes},
              {"MaxPartySize", s.WaitlistMaxPartySize},
              {"MaxSize", s.WaitlistMaxSize},
              {"EraseMinutes", s.WaitlistEraseMinutes},
              {"MinutesPerGroup", s.WaitlistMinutesPerGroup}};
}

// "07h": an hour of the day as the hours table names it.
std::string hourLabel(int h) { return (h < 10 ? "0" : "") + std::to_string(h) + "h"; }

// The period's figures, every text computed here. With `maxHour` 0 nothing
// is scaled: no bar is drawn and the hours table is empty.
json reportOf(const store::WaitlistReport& rep, std::int64_t maxHour) {
  // The bars keep all 24 hours once anything is scaled, while the table lists only hours with an
  // entry or a seating.
  json hours = json::array();
  json bars = json::array();
  for (int h = 0; h < 24; ++h) {
    const std::int64_t joined = rep.ByHour[h], seated = rep.SeatedByHour[h];
    if (maxHour > 0) {
      bars.push_back(json{{"Hour", h},
                          {"Joined", joined},
                          {"Seated", seated},
                          {"JoinedWidth", views::Bar(joined, maxHour)},
                          {"SeatedWidth", views::Bar(seated, maxHour)}});
    }
    if (joined > 0 || seated > 0) {
      hours.push_back(json{{"Hour", hourLabel(h)}, {"Joined", joined}, {"Seated", seated}});
    }
  }
  // Braced initialisers are evaluated from left to right, so HasBars and HasHours read the arrays
  // before the last two entries move them away. Placed after the moves, both flags would be false.
  return json{{"Total", rep.Total},
              {"Seated", rep.Seated},
              {"ClientGaveUp", rep.ClientGaveUp},
              {"NoShow", rep.NoShow},
              {"StaffCancelled", rep.StaffCancelled},
              {"Expired", rep.Expired},
              {"Open", rep.Open},
              {"People", rep.People},
              {"FromQR", rep.FromQR},
              {"FromStaff", rep.FromStaff},
              {"AvgWait", views::Duration(rep.AvgWaitSeconds)},
              {"P90Wait", views::Duration(rep.P90WaitSeconds)},
              {"MaxWait", views::Duration(rep.MaxWaitSeconds)},
              {"HasBars", !bars.empty()},
              {"HasHours", !hours.empty()},
              {"Bars", std::move(bars)},
              {"Hours", std::move(hours)}};
}

// GET /admin/fila
void waitlistAdminPage(const waitlistContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  renderWaitlistAdmin(c, w, r, "", nullptr);
}

// POST /admin/fila: the options, checked field by field; the first problem
// is shown and nothing is saved.
void waitlistAdminSave(const waitlistContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::int64_t est = userEstablishment(r);
  // Starts from the stored settings, so a refused form can be redrawn from a complete object with
  // the typed values laid over it.
  store::Settings next = c.establishments.Settings(est);
  // Browsers leave an unchecked box out of the form, so a missing field means off.
  auto on = [&r](std::string_view field) { return r.FormValue(field) == "on"; };
  next.WaitlistEnabled = on("waitlist_enabled");
  next.WaitlistRequirePresence = on("require_presence");
  next.WaitlistPriorityEnabled = on("priority_enabled");
  // Trimmed before it is measured, so 500 characters with a space on either side still pass.
  next.WaitlistConsentText = std::string(netutil::TrimSpace(r.FormValue("consent_text")));
  std::string error;
  // Goes on after the first problem so that the valid fields behind it still reach `next` and the
  // redrawn form keeps them. With tolerance_minutes 0 and max_size 120, the form comes back with
  // 120 and with the stored tolerance, because the refused value is not copied.
  for (const waitlistNumberField& f : kNumbers) {
    const std::optional<std::int64_t> v =
        netutil::ParseIntField(r.FormValue(f.field), f.min, f.max, {.trimSpace = true});
    if (v) {
      next.*f.setting = *v;
    } else if (error.empty()) {
      error = std::string(f.label) + ": informe um número de " + std::to_string(f.min) + " a " + std::to_string(f.max) +
              ".";
    }
  }
  // Skipped when a number was refused, so a numeric problem is reported before a text that is too
  // long.
  if (error.empty() && netutil::RuneCount(next.WaitlistConsentText) > static_cast<std::size_t>(kConsentLimit)) {
    error = "O texto de consentimento pode ter até " + std::to_string(kConsentLimit) + " caracteres.";
  }
  if (!error.empty()) return renderWaitlistAdmin(c, w, r, error, &next);

  // Only the form's own fields change; the normaliser runs in the same
  // transaction.
  waitlistSaveSettings(c, est, next);
  httpd::Redirect(w, r, "/admin/fila?ok=fila", 303);
}

// POST /admin/fila/token: "generate" a new join link (confirmed when one
// exists) or "disable" it.
void waitlistAdminToken(const waitlistContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::int64_t est = userEstablishment(r);
  // Read before the change, to know whether a new link would replace an existing one.
  const store::WaitlistSnapshot snap = c.waitlist.WaitlistSnapshot(est, c.now(), false);
  const std::string action = r.FormValue("action");
  std::string flashCode;
  if (action == "disable") {
    waitlistSetJoinLink(c, est, false);
    flashCode = "fila-off";
  } else if (action == "generate") {
    // Replacing the token makes every printed QR code stop working at once, so it needs the
    // confirm box. The first link, or one generated after a disable, replaces nothing and needs
    // none.
    if (snap.Queue.Token && r.FormValue("confirm") != "on") {
      return renderWaitlistAdmin(c, w, r, "Confirme a substituição do QR Code atual.", nullptr);
    }
    waitlistSetJoinLink(c, est, true);
    flashCode = "fila-link";
  } else {
    return renderWaitlistAdmin(c, w, r, "Ação inválida.", nullptr);
  }
  httpd::Redirect(w, r, "/admin/fila?ok=" + flashCode, 303);
}

// GET /admin/fila/qr.svg: the join link's QR code, offered as a download
// with ?download=1.
void waitlistAdminQR(const waitlistContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const store::WaitlistSnapshot snap = c.waitlist.WaitlistSnapshot(userEstablishment(r), c.now(), false);
  // Only the token counts here, not whether the waitlist is on, so the code can be downloaded
  // while the queue is switched off.
  if (!snap.Queue.Token) return httpd::NotFound(w, r);
  // Only the exact value 1 asks for a download; with yes or 0 the image goes out without a
  // Content-Disposition header.
  const std::string_view file = r.Query().Get("download") == "1" ? "fila-de-espera.svg" : "";
  waitlistWriteQR(c, w, r, waitlistJoinURL(c.core.publicBaseURL(r), *snap.Queue.Token), file);
}

// GET /admin/fila/cartaz: the printable A4 poster for the door.
void waitlistPoster(const waitlistContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::int64_t est = userEstablishment(r);
  const store::Establishment e = c.establishments.Establishment(est);
  const store::WaitlistSnapshot snap = c.waitlist.WaitlistSnapshot(est, c.now(), false);
  // Answers with an error page that says what to do first, where the QR route gives the plain 404.
  if (!snap.Queue.Token) {
    return c.core.render(w, r, 404, "public/error", "Cartaz indisponível",
                         json("Gere o QR Code da fila em Fila de espera antes de imprimir o cartaz."));
  }
  // The poster states the party size and tolerance in force when it is opened. A printed copy
  // keeps them, so a later change of these options calls for a new print.
  const corvanel::waitlist::Policy policy = corvanel::waitlist::PolicyFrom(snap.Settings);
  const std::string base = c.core.publicBaseURL(r);
  const std::string join = "/fila?c=" + *snap.Queue.Token;
  // AutomaticAddress makes the poster warn that its QR code holds the server's current network
  // address, since a printed code stops working when that address changes.
  c.core.render(w, r, 200, "public/fila_cartaz", "Cartaz da fila de espera",
                json{{"Establishment", establishmentData(e)},
                     {"LogoURL", shared::brandProps(e)["logoUrl"]},
                     {"PublicBaseURL", base},
                     {"JoinPath", join},
                     {"JoinURL", waitlistJoinURL(base, *snap.Queue.Token)},
                     {"AutomaticAddress", c.core.Config().PublicURL == "auto"},
                     {"MaxPartySize", policy.MaxPartySize},
                     {"ToleranceMinutes", policy.ToleranceMinutes}});
}

}  // namespace

// An unknown source falls through to the last text, so a new one would read as "no data" until it
// gets its own line here.
std::string waitlistPaceLabel(std::string_view source) {
  if (source == "recent") return "acomodações das últimas 2 horas";
  if (source == "history") return "média dos últimos 30 dias";
  if (source == "default") return "minutos por grupo das opções";
  return "ainda sem dados";
}

// Encodes 16 bytes as base32 without padding characters, five bits at a time from the highest bit.
// 128 bits make 25 full characters and leave 3 bits, which are filled up with two zero bits for
// the 26th. With all bytes 0xff the rest 111 becomes 11100, index 28, which is '4'.
std::string waitlistTokenFrom(const env::RandomSource& random) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::array<std::uint8_t, 16> raw{};
  random(raw);
  std::string out;
  // Used bits are not cleared: they drift out at the top, and the mask of 31 picks the five
  // wanted. At most 4 bits wait when a byte arrives, so `bits` stays at 12 or below.
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const std::uint8_t b : raw) {
    buffer = (buffer << 8) | b;
    bits += 8;
    // For the bytes 7 and 7, the first gives 'a' and leaves 111; the second makes 11 pending bits,
    // gives '4' and 'd', and leaves one bit.
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

// The store reports a taken token by throwing Duplicate on the write, so no separate lookup is
// needed. Two collisions of 128 random bits in a row point to a source that repeats itself, and
// the limit turns that into an error instead of an endless loop.
void waitlistNewToken(const waitlistContext& c, std::int64_t establishmentID) {
  for (int attempt = 1;; ++attempt) {
    try {
      c.waitlist.SetWaitlistToken(establishmentID, waitlistTokenFrom(c.core.Env().random), c.now());
      return;
    } catch (const store::Duplicate&) {
      // The first duplicate falls through to another draw; the second is passed on unchanged.
      if (attempt == 2) throw;
    }
  }
}

// Uses one `now` for the queue and the report, so both describe the same moment. The time zone,
// the day's start and the figures come from `saved`; `shown` feeds only the form and the default
// consent text, so refused input cannot alter the indicators.
void renderWaitlistAdmin(const waitlistContext& c, httpd::ResponseWriter& w, httpd::Request& r, std::string_view error,
                     const store::Settings* submitted) {
  const std::int64_t est = userEstablishment(r);
  const store::Time now = c.now();
  const store::Establishment e = c.establishments.Establishment(est);
  const waitlistView v = waitlistLoad(c, est, false, now);
  const store::Settings& saved = v.settings;
  const store::Settings& shown = submitted ? *submitted : saved;
  const std::optional<timezone::Zone> zone = timezone::Zone::Load(saved.Timezone);
  // An unknown zone name does not break the page: days and hours are then counted in UTC.
  const timezone::Zone tz = zone ? *zone : timezone::Zone::UTC();
  const std::string periodo(r.Query().Get("periodo"));
  // Every other value, a missing one included, becomes today, so exactly one of KindHoje, Kind7d
  // and Kind30d is true.
  const std::string kind = periodo == "7d" || periodo == "30d" ? periodo : "hoje";
  corvanel::reports::PeriodResult period;
  try {
    period = corvanel::reports::OperationalPeriod(kind, "", "", &tz, static_cast<int>(saved.DayStartHour), now);
  } catch (const std::exception& e) {
    // Store failures arise outside this try and keep their own type for the error table.
    throw InternalError(e);
  }
  // Takes the same zone as the period, so the hour buckets and the period's limits agree.
  const store::WaitlistReport rep = c.waitlist.WaitlistReport(est, period.Filter.From, period.Filter.To, tz);
  std::int64_t maxHour = 0;
  // One maximum over both series puts their bars on the same scale. It stays 0 without any entry
  // or seating, which reportOf takes as "no chart".
  for (int h = 0; h < 24; ++h) maxHour = std::max({maxHour, rep.ByHour[h], rep.SeatedByHour[h]});

  // The custom text is cleared on a copy to obtain the default wording; `shown` must keep its text
  // for the form.
  store::Settings consentBase = shown;
  consentBase.WaitlistConsentText.clear();
  const std::string base = c.core.publicBaseURL(r);
  // An empty path stands for "no link" below: HasToken and JoinURL both follow from it.
  const std::string joinPath = v.snapshot.Queue.Token ? "/fila?c=" + *v.snapshot.Queue.Token : "";
  const std::string tvPath = e.TVToken && !e.TVToken->empty() ? "/tv/" + *e.TVToken + "/fila" : "";
  // Only tells the template what to show; the posts are guarded by their own AccessAdmin routes.
  const bool isAdmin = auth::User(r)->Role == "admin";
  const json data{
      {"Error", std::string(error)},
      {"Flash", flash(r)},
      {"IsAdmin", isAdmin},
      {"Settings", formOf(shown)},
      {"Saved", formOf(saved)},
      {"PresenceMode", saved.PresenceMode},
      {"ConsentDefault", waitlistConsentText(e.Name, consentBase)},
      {"Limits",
       {{"Tolerance", 120},
        {"Extra", 60},
        {"Party", 50},
        {"Queue", 500},
        {"Erase", 1440},
        {"PerGroup", 120},
        {"Consent", kConsentLimit}}},
      {"Paused", v.snapshot.Queue.Paused},
      {"Waiting", static_cast<std::int64_t>(v.waiting.size())},
      {"Called", static_cast<std::int64_t>(v.called.size())},
      {"PublicBaseURL", base},
      {"JoinPath", joinPath},
      {"JoinURL", joinPath.empty() ? "" : base + joinPath},
      {"HasToken", !joinPath.empty()},
      {"TVPath", tvPath},
      {"TVURL", tvPath.empty() ? "" : base + tvPath},
      {"Report", reportOf(rep, maxHour)},
      {"ReportLabel", period.Label},
      {"Kind", kind},
      {"KindHoje", kind == "hoje"},
      {"Kind7d", kind == "7d"},
      {"Kind30d", kind == "30d"},
      {"MaxHour", maxHour},
      {"Timezone", saved.Timezone},
      {"PaceMinutes", views::Decimal(v.pace.Seconds / 60.0, 1)},
      {"PaceLabel", waitlistPaceLabel(v.pace.Source)},
      {"PaceSamples", v.pace.Samples},
      {"HasSamples", v.pace.Samples > 0},
      {"HasPace", v.pace.Seconds > 0},
  };
  // The status follows the message alone, so a caller that passes `submitted` has to pass an error
  // too if the answer is to be a 400.
  c.core.render(w, r, error.empty() ? 200 : 400, "admin/fila", "Fila de espera", data);
}

void registerWaitlistAdmin(Registrar& r, const waitlistContext& c) {
  const ErrorTable& errors = c.core.StoreErrors();
  r.MenuSection(shared::modulesSection());
  r.MenuEntry({.Section = shared::kModulesSection,
               .Label = "Fila de espera",
               .Path = "/admin/fila",
               .Icon = "hourglass",
               .Hint = "Configure a fila de espera, o QR Code da porta e veja os indicadores",
               .Order = 50,
               .Roles = views::MenuRoles::Managers,
               .Prefix = true});
  r.Route("GET", "/admin/fila", AccessManager, handlerOf(c, waitlistAdminPage, errors));
  // The audit line is written for a save that went through; a refusal with 400 or 403 leaves none.
  r.Route("POST", "/admin/fila", AccessAdmin, handlerOf(c, waitlistAdminSave, errors)).policy.audit = "settings.update";
  r.Route("POST", "/admin/fila/token", AccessAdmin, handlerOf(c, waitlistAdminToken, errors)).policy.audit =
      "settings.update";
  r.Route("GET", "/admin/fila/qr.svg", AccessManager, handlerOf(c, waitlistAdminQR, errors));
  r.Route("GET", "/admin/fila/cartaz", AccessManager, handlerOf(c, waitlistPoster, errors));
  r.Page("admin/fila");
  r.Page(views::PageOptions{.Name = "public/fila_cartaz"});
}

}  // namespace corvanel::web::waitlist
