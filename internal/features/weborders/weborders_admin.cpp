// The web-order admin page /admin/pedidos-web: administrators see whether
// the establishment takes web orders now, the public menu link and the
// pickup TV link, and edit the web-order section of the settings (modes,
// acceptance, times, minimum, ordering window, pause, delivery districts,
// payment methods, erasure delay and consent text). The form is checked
// field by field and the first problem is shown with what was typed; the
// checks across fields apply only when every field passed. A save changes
// only this section, inside the store's one write transaction (so another
// form's settings saved meanwhile stay; the pause switch is this form's
// too), runs the section's normaliser there and announces the change with a
// notice of id 0, so staff boards reload their status.

#include "features/weborders/weborders_admin.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "auth/middleware.h"
#include "config/config.h"
#include "features/bills/bills_web.h"
#include "features/shared/admin_layout.h"
#include "features/weborders/weborders_context.h"
#include "netutil/text.h"
#include "store/settings.h"
#include "store/settings_text.h"
#include "web/core.h"
#include "web/module.h"
#include "web/responses.h"
#include "weborders/rules.h"

namespace corvanel::web::weborders {

using nlohmann::json;

namespace {

// The text limits count characters, not bytes, and the two money limits are in cents. A value
// equal to its limit is accepted.
constexpr std::size_t kPauseLimit = 200;
constexpr std::size_t kConsentLimit = 500;
constexpr std::size_t kDistrictNameLimit = 60;
constexpr std::size_t kDistrictsLimit = 100;
constexpr std::int64_t kMinimumLimit = 10000000;  // R$ 100.000,00
constexpr std::int64_t kFeeLimit = 100000;        // R$ 1.000,00
constexpr std::int64_t kDistrictMinutesLimit = 240;
// Empty rows added below the existing districts, so up to five new ones can be typed in a single
// save.
constexpr int kBlankDistricts = 5;

// One numeric field of the form, in the order the form is checked.
struct webAdminNumber {
  // `field` is the input's name in the form, and `label` opens the message shown when its value is
  // refused.
  const char* field;
  const char* label;
  std::int64_t min;
  std::int64_t max;
  // A pointer to the member, through which webAdminSave stores the parsed value; one loop thus
  // serves all the numbers.
  std::int64_t store::WebOrderSettings::*setting;
};
// The order decides which problem is shown when several numbers are wrong, since only the first
// message is kept. A new number also needs an entry in sectionJSON, or the page does not receive
// its value.
constexpr webAdminNumber kWebAdminNumbers[] = {
    {"start_after_minutes", "Antecedência depois da abertura", 0, 600,
     &store::WebOrderSettings::WebOrdersStartAfterMinutes},
    {"stop_before_minutes", "Encerrar antes do fechamento", 0, 600,
     &store::WebOrderSettings::WebOrdersStopBeforeMinutes},
    {"prep_minutes", "Tempo estimado de preparo", 1, 240, &store::WebOrderSettings::WebOrdersPrepMinutes},
    {"delivery_minutes", "Tempo de entrega padrão", 1, 240, &store::WebOrderSettings::WebOrdersDeliveryMinutes},
    {"accept_minutes", "Prazo para aceitar", 1, 240, &store::WebOrderSettings::WebOrdersAcceptMinutes},
    {"erase_hours", "Prazo para apagar os dados do cliente", 0, 720, &store::WebOrderSettings::WebOrdersEraseHours},
};

// A district row as the page shows it: stored values written out, or the
// texts typed into a refused form.
struct webDistrictRow {
  // Zero stands for a district that has no id yet, as in the blank rows.
  std::int64_t ID = 0;
  std::string Name;
  // Fee and minutes are kept as text, so input that is not a number can be shown again exactly as
  // typed.
  std::string Fee;
  std::string Minutes;
};

std::vector<webDistrictRow> storedRows(const std::vector<store::WebOrderDistrict>& districts) {
  std::vector<webDistrictRow> rows;
  for (const store::WebOrderDistrict& d : districts) {
    // The fee is written as the form expects it back: 550 cents becomes "5,50", which webAdminSave
    // reads again with billDecimal.
    rows.push_back({d.ID, d.Name, priceInputCents(d.FeeCents), std::to_string(d.Minutes)});
  }
  return rows;
}

// The minimum and the districts are not in here: renderWebAdmin sends them separately, because the
// page shows them as formatted text.
json sectionJSON(const store::WebOrderSettings& w) {
  return json{{"Enabled", w.WebOrdersEnabled},
              {"Pickup", w.WebOrdersPickup},
              {"Delivery", w.WebOrdersDelivery},
              {"RequireAccept", w.WebOrdersRequireAccept},
              {"AcceptMinutes", w.WebOrdersAcceptMinutes},
              {"PrepMinutes", w.WebOrdersPrepMinutes},
              {"DeliveryMinutes", w.WebOrdersDeliveryMinutes},
              {"StartAfterMinutes", w.WebOrdersStartAfterMinutes},
              {"StopBeforeMinutes", w.WebOrdersStopBeforeMinutes},
              {"Paused", w.WebOrdersPaused},
              {"PauseMessage", w.WebOrdersPauseMessage},
              {"PayCash", w.WebOrdersPayCash},
              {"PayCard", w.WebOrdersPayCard},
              {"PayPix", w.WebOrdersPayPix},
              {"EraseHours", w.WebOrdersEraseHours},
              {"ConsentText", w.WebOrdersConsentText}};
}

// "retirada", "entrega" or "retirada e entrega".
std::string modesText(const std::vector<std::string>& modes) {
  std::string out;
  for (const std::string& m : modes) {
    if (!out.empty()) out += " e ";
    // A mode other than the two known ones is shown under its own name.
    out += m == "pickup" ? "retirada" : m == "delivery" ? "entrega" : m;
  }
  return out;
}

// Renders the page with `status`, `error` and the section and rows shown.
void renderWebAdmin(const webContext& c, httpd::ResponseWriter& w, httpd::Request& r, int status,
                    std::string_view error, const store::WebOrderSettings& section,
                    const std::vector<webDistrictRow>& rows) {
  const std::int64_t est = auth::User(r)->EstablishmentID;
  const store::Establishment e = c.establishments.Establishment(est);
  // The stored settings are read again and only their web-order part is replaced by the section
  // shown. Check and webPixReady therefore see the rest as stored, and for a refused form the
  // status shown is that of the typed values, not of the saved ones.
  store::Settings shown = c.establishments.Settings(est);
  static_cast<store::WebOrderSettings&>(shown) = section;
  const corvanel::weborders::Availability now = corvanel::weborders::Check(c.now(), shown);

  json districts = json::array();
  // Numbers existing and blank rows in one sequence. The removal boxes send this position back, so
  // it has to match the order in which the rows are posted: with three districts the blank rows
  // are 3 to 7.
  int index = 0;
  for (const webDistrictRow& row : rows) {
    districts.push_back(json{{"Index", index++},
                             {"ID", row.ID},
                             {"Name", row.Name},
                             {"Fee", row.Fee},
                             {"Minutes", row.Minutes},
                             {"Named", true}});
  }
  for (int i = 0; i < kBlankDistricts; ++i) {
    districts.push_back(
        json{{"Index", index++}, {"ID", 0}, {"Name", ""}, {"Fee", ""}, {"Minutes", ""}, {"Named", false}});
  }
  // A copy without the custom text, so that ConsentText can be asked for the wording used when
  // none is set, while `section` keeps what was typed.
  store::WebOrderSettings consentBase = section;
  consentBase.WebOrdersConsentText.clear();
  const std::string base = c.core.publicBaseURL(r);
  const std::string menuPath = "/cardapio/" + e.Slug;
  // Without a TV token the path is empty, and TVURL is then empty too instead of holding a bare
  // base address.
  const std::string tvPath = e.TVToken && !e.TVToken->empty() ? "/tv/" + *e.TVToken + "/senhas" : "";
  // Exactly one of StatusOff, StatusOpen and StatusClosed is true, and being switched off comes
  // before any availability. The figures 600, 240 and 720 under "Limits" repeat the maxima of
  // kWebAdminNumbers and have to change together with them.
  const json data{
      {"Error", std::string(error)},
      {"Flash", flash(r)},
      {"Settings", sectionJSON(section)},
      {"Districts", std::move(districts)},
      {"Availability", {{"Open", now.Open}, {"Reason", now.Reason}, {"Message", now.Message}, {"Modes", now.Modes}}},
      {"StatusOff", !section.WebOrdersEnabled},
      {"StatusOpen", section.WebOrdersEnabled && now.Open},
      {"StatusClosed", section.WebOrdersEnabled && !now.Open},
      {"ModesText", modesText(now.Modes)},
      {"PixReady", webPixReady(shown)},
      {"SecureURL", c.core.Config().SecureBaseURL()},
      {"MenuPath", menuPath},
      {"MenuURL", base + menuPath},
      {"PublicBaseURL", base},
      {"TVPath", tvPath},
      {"TVURL", tvPath.empty() ? "" : base + tvPath},
      {"Minimum", priceInputCents(section.WebOrdersMinimumCents)},
      {"ConsentDefault", corvanel::weborders::ConsentText(e.Name, consentBase)},
      {"Limits",
       {{"Window", 600},
        {"Minutes", 240},
        {"Accept", 240},
        {"Erase", 720},
        {"Pause", kPauseLimit},
        {"Consent", kConsentLimit},
        {"District", kDistrictNameLimit}}},
  };
  c.core.render(w, r, status, "admin/pedidos_web", "Pedidos pela web", data);
}

// GET /admin/pedidos-web
void webAdminPage(const webContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const store::Settings s = c.establishments.Settings(auth::User(r)->EstablishmentID);
  renderWebAdmin(c, w, r, 200, "", s, storedRows(s.WebOrdersDistricts));
}

std::string trimmedText(std::string_view s) { return std::string(netutil::TrimSpace(s)); }

// The value at `i` of a repeated field, or "".
std::string_view at(const std::vector<std::string_view>& values, std::size_t i) {
  // The four district lists come from the request and may differ in length; a missing value is
  // read as an empty one instead of past the end.
  return i < values.size() ? values[i] : std::string_view();
}

// POST /admin/pedidos-web
void webAdminSave(const webContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::int64_t est = auth::User(r)->EstablishmentID;
  const store::Settings stored = c.establishments.Settings(est);
  // Starts as a copy of the web-order part of the stored settings, so a number or minimum that is
  // refused below keeps its stored value in `next`.
  store::WebOrderSettings next = stored;
  std::string message;
  // Keeps the first message only. The checks still run to the end after a refusal, because the
  // page shown again needs all the fields and district rows.
  auto refuse = [&message](std::string text) {
    if (message.empty()) message = std::move(text);
  };
  // A browser leaves an unticked box out of the form, so a missing field means off.
  auto on = [&r](std::string_view field) { return r.FormValue(field) == "on"; };
  next.WebOrdersEnabled = on("web_orders_enabled");
  next.WebOrdersPickup = on("pickup");
  next.WebOrdersDelivery = on("delivery");
  next.WebOrdersRequireAccept = on("require_accept");
  next.WebOrdersPaused = on("paused");
  next.WebOrdersPayCash = on("pay_cash");
  next.WebOrdersPayCard = on("pay_card");
  next.WebOrdersPayPix = on("pay_pix");
  next.WebOrdersPauseMessage = trimmedText(r.FormValue("pause_message"));
  next.WebOrdersConsentText = trimmedText(r.FormValue("consent_text"));

  for (const webAdminNumber& f : kWebAdminNumbers) {
    // The bounds are inclusive and belong to each field: 0 is accepted for erase_hours but refused
    // for prep_minutes, which starts at 1.
    const std::optional<std::int64_t> v =
        netutil::ParseIntField(r.FormValue(f.field), f.min, f.max, {.trimSpace = true});
    if (v) {
      next.*f.setting = *v;
    } else {
      refuse(std::string(f.label) + ": informe um número de " + std::to_string(f.min) + " a " + std::to_string(f.max) +
             ".");
    }
  }
  const std::string minimum = trimmedText(r.FormValue("minimum"));
  // An empty field means no minimum and is stored as 0. "30,00" becomes 3000 cents.
  if (minimum.empty()) {
    next.WebOrdersMinimumCents = 0;
  } else if (const std::optional<std::int64_t> v = bills::billDecimal(minimum); v && *v <= kMinimumLimit) {
    next.WebOrdersMinimumCents = *v;
  } else {
    refuse("Pedido mínimo: informe um valor como 30,00.");
  }
  // Counted in characters after trimming, so an accented letter counts once although it takes two
  // bytes in UTF-8.
  if (netutil::RuneCount(next.WebOrdersPauseMessage) > kPauseLimit) {
    refuse("A mensagem da pausa pode ter até " + std::to_string(kPauseLimit) + " caracteres.");
  }
  if (netutil::RuneCount(next.WebOrdersConsentText) > kConsentLimit) {
    refuse("O texto de consentimento pode ter até " + std::to_string(kConsentLimit) + " caracteres.");
  }

  // The district rows by position; the removal boxes name positions.
  const httpd::Values& form = r.PostForm();
  // Browsers send text inputs in page order, empty ones included, so position i means the same row
  // in all four lists.
  const std::vector<std::string_view> names = form.All("district_name"), ids = form.All("district_id"),
                                      fees = form.All("district_fee"), minutes = form.All("district_minutes");
  std::set<std::size_t> removed;
  // Only ticked boxes are sent, so their list cannot be matched by position and each one carries
  // its row's index: "2" drops the third row. A value that is no index is ignored, and one beyond
  // the last row matches nothing.
  for (const std::string_view v : form.All("district_remove")) {
    if (const auto i = netutil::ParseIntField(v, 0, INT64_MAX, {.trimSpace = true})) {
      removed.insert(static_cast<std::size_t>(*i));
    }
  }
  std::vector<webDistrictRow> rows;
  std::vector<store::WebOrderDistrict> districts;
  std::set<std::string> seen;  // the kept names as the normaliser compares them
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string name = trimmedText(names[i]);
    // Unnamed and removed rows are dropped before any check. A wrong fee in a row being removed
    // does not block the save, its name is free for another row, and a fee typed without a name is
    // ignored.
    if (name.empty() || removed.count(i)) continue;
    // A missing or unreadable id counts as 0, the same as a new district.
    webDistrictRow row{.ID = netutil::ParseIntField(at(ids, i), INT64_MIN, INT64_MAX, {.trimSpace = true}).value_or(0),
                       .Name = name,
                       .Fee = trimmedText(at(fees, i)),
                       .Minutes = trimmedText(at(minutes, i))};
    store::WebOrderDistrict d{.ID = row.ID, .Name = name};
    // Names are compared in lower case after WebOrderText, so "Centro" and "centro" count as the
    // same district. A name that is too long is refused at once and does not enter the comparison.
    if (netutil::RuneCount(name) > kDistrictNameLimit) {
      refuse("Bairro " + webQuoteText(name) + ": o nome pode ter até " + std::to_string(kDistrictNameLimit) +
             " caracteres.");
    } else if (!seen.insert(store::settings_text::Lower(store::WebOrderText(name, kDistrictNameLimit))).second) {
      refuse("O bairro " + webQuoteText(name) + " aparece duas vezes.");
    }
    // An empty fee is no error: the district keeps the default that its type gives to FeeCents.
    // The minutes below work the same way.
    if (!row.Fee.empty()) {
      const std::optional<std::int64_t> fee = bills::billDecimal(row.Fee);
      if (fee && *fee <= kFeeLimit) {
        d.FeeCents = *fee;
      } else {
        refuse("Bairro " + webQuoteText(name) + ": informe a taxa como 5,00 (até R$ 1.000,00).");
      }
    }
    if (!row.Minutes.empty()) {
      // The text was trimmed when the row was built. Zero is allowed here, unlike in the general
      // delivery time, which starts at 1.
      const auto m = netutil::ParseIntField(row.Minutes, 0, kDistrictMinutesLimit);
      if (m) {
        d.Minutes = *m;
      } else {
        refuse("Bairro " + webQuoteText(name) + ": informe o tempo de entrega de 0 a " +
               std::to_string(kDistrictMinutesLimit) + " minutos.");
      }
    }
    // The row is kept even after a refusal, since it is what the page shows again. Both lists grow
    // together, so they hold the same districts in the same order.
    rows.push_back(std::move(row));
    districts.push_back(std::move(d));
  }
  // Counts only the districts that remain, so removing one and adding another in the same save
  // works with 100 registered.
  if (districts.size() > kDistrictsLimit) refuse("Cadastre até " + std::to_string(kDistrictsLimit) + " bairros.");
  // Copied, not moved, because the delivery check below still looks at `districts`.
  next.WebOrdersDistricts = districts;

  if (message.empty()) {
    // The checks for a mode and for a payment method apply only while web orders are switched on.
    // Those for districts and Pix apply even when they are off, so such a combination cannot be
    // saved in advance.
    if (next.WebOrdersEnabled && !next.WebOrdersPickup && !next.WebOrdersDelivery) {
      message = "Ligue a retirada, a entrega ou as duas.";
    } else if (next.WebOrdersDelivery && districts.empty()) {
      message = "Para entregar, cadastre pelo menos um bairro atendido, com a taxa.";
    } else if (next.WebOrdersEnabled && !next.WebOrdersPayCash && !next.WebOrdersPayCard && !next.WebOrdersPayPix) {
      message = "Escolha pelo menos uma forma de pagamento.";
    } else if (next.WebOrdersPayPix && !webPixReady(stored)) {
      // Judged by the stored settings, because the Pix key, name and city are edited on another
      // page and this form cannot supply them.
      message = "Para aceitar Pix, configure a chave, o nome e a cidade em Conta e pagamento.";
    }
  }
  // Nothing has been saved up to here. The page comes back with status 400, the section in `next`
  // and the typed rows.
  if (!message.empty()) return renderWebAdmin(c, w, r, 400, message, next, rows);

  c.commands.SaveSettings(est, next);
  // A 303 makes the browser fetch the page with GET, so reloading it does not post the form again.
  httpd::Redirect(w, r, "/admin/pedidos-web?ok=pedidos-web", 303);
}

}  // namespace

// Expects zero or more, since a negative remainder would bring its own minus sign after the comma.
// 1250 gives "12,50" and 5 gives "0,05"; thousands are not separated. The buffer has room for the
// largest 64-bit amount.
std::string priceInputCents(std::int64_t cents) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%lld,%02lld", static_cast<long long>(cents / 100),
                static_cast<long long>(cents % 100));
  return buf;
}

// Puts the text in double quotes and writes control characters out, so a name typed with a line
// break or an escape character stays readable on one line of the message.
std::string webQuoteText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto ch = static_cast<unsigned char>(text[i]);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch < 0x20 || ch == 0x7f) {
      // Two hex digits, the high half first: byte 0x1b becomes \x1b.
      out += "\\x";
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    } else if (ch == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // A C1 control character (U+0080 to U+009F).
      const auto low = static_cast<unsigned char>(text[++i]);
      out += "\\u00";
      out += kHex[low >> 4];
      out += kHex[low & 15];
    } else {
      // Bytes of other multi-byte characters pass one by one and unchanged, so accented letters
      // stay as typed.
      out += static_cast<char>(ch);
    }
  }
  return out + "\"";
}

void registerWebOrdersAdmin(Registrar& r, const webContext& c) {
  const ErrorTable& errors = c.core.StoreErrors();
  r.MenuSection(shared::modulesSection());
  r.MenuEntry({.Section = shared::kModulesSection,
               .Label = "Pedidos pela web",
               .Path = "/admin/pedidos-web",
               .Icon = "package",
               .Hint = "Configure retirada, entrega, bairros e pagamentos do pedido pela web",
               .Order = 55,
               .Roles = views::MenuRoles::Admins,
               .Prefix = true});
  // Both handlers use the signed-in user without a check for null, so they depend on AccessAdmin
  // letting only signed-in administrators through.
  r.Route("GET", "/admin/pedidos-web", AccessAdmin, handlerOf(c, webAdminPage, errors));
  // Only the POST gets an audit action, set on the policy of the route just added; viewing the
  // page changes nothing.
  r.Route("POST", "/admin/pedidos-web", AccessAdmin, handlerOf(c, webAdminSave, errors)).policy.audit =
      "settings.update";
  // The same page name that renderWebAdmin passes to render; the two have to match.
  r.Page("admin/pedidos_web");
}

}  // namespace corvanel::web::weborders
