// GET /m/{token}: the guest's table page, with the props of its call island
// and a form that calls without scripts.

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "env/env.h"
#include "features/calls/calls.h"
#include "features/calls/calls_internal.h"
#include "features/guest/presence.h"
#include "features/shared/admin_shared.h"
#include "features/translations/translation_content.h"
#include "i18n/i18n.h"
#include "store/errors.h"
#include "store/settings.h"
#include "web/core.h"
#include "web/lang.h"
#include "web/render.h"
#include "web/responses.h"
#include "web/streams.h"
#include "web/views/format.h"
#include "web/views/labels.h"

namespace corvanel::web::calls {
namespace {

// Both ways a token can fail end here: publicTable calls it directly for a token that
// validTableToken refuses, and the NotFound rule below calls it for a token of no open table. The
// guest gets the same 404 page either way, drawn with null data.
void tableUnavailable(const callsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  c.core.render(w, r, 404, "public/error", "Mesa indisponível", nlohmann::json(nullptr));
}

}  // namespace

// The rule captures the context by reference, so the context must outlive the error table built
// from these rules.
ErrorTable::Rules tablePageErrorRules(const callsContext& c) {
  return {
      ErrorTable::On<store::NotFound>([&c](httpd::ResponseWriter& w, httpd::Request& r, const store::NotFound&) {
        tableUnavailable(c, w, r);
      }),
      ErrorTable::Logged(),
  };
}

// Works in one pass: it resolves the token to a table, reads the establishment, filters its
// buttons, settles presence and language, and then draws the page from one set of values. The
// island's props and the links and form for guests without scripts share those values, so a change
// to buttons, menuURL or openingState's result reaches both.
void publicTable(const callsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string token = r.PathValue("token");
  // A malformed token is answered here and never reaches OpenForTable.
  if (!validTableToken(token)) return tableUnavailable(c, w, r);
  // A token of no open table leaves as store::NotFound: the route's table
  // answers it with the unavailable page (tablePageErrorRules).
  const store::Table table = c.service.OpenForTable(token).first;
  // Every later read is scoped by the establishment of the table found, since the request names
  // only a token.
  const std::int64_t est = table.EstablishmentID;
  // The lookup above stays outside this try so that its NotFound reaches the route's table
  // unchanged. A std::exception thrown from here on, rendering included, leaves as InternalError
  // instead.
  try {
    const store::Establishment e = c.establishments.Establishment(est);
    // A button of a kind another module serves shows only while that
    // module says so, and links to its page.
    const std::vector<tableButtonKind>& served = c.core.Extensions<tablePageButtons>();
    // Holds each served kind with its answer for this establishment; a kind missing from the map
    // is one that no module serves. Both the button filter and the links below depend on that
    // difference.
    std::map<std::string, bool, std::less<>> shown;
    for (const tableButtonKind& k : served) shown[k.kind] = k.shown(est);
    const auto servedPath = [&](std::string_view kind) {
      for (const tableButtonKind& k : served) {
        if (k.kind == kind) return k.path(token);
      }
      // An unserved kind yields an empty path. The lookup ignores shown, so surveyUrl does not
      // depend on whether the survey button is visible.
      return std::string();
    };
    std::vector<store::CallButton> buttons;
    for (store::CallButton& b : c.buttons.Buttons(est)) {
      const auto it = shown.find(b.Kind);
      // An inactive button is dropped whatever its kind. An active one stays if its kind is
      // unserved or its module answered true; a served kind mapped to false is dropped.
      if (b.Active && (it == shown.end() || it->second)) buttons.push_back(std::move(b));
    }
    const store::Settings st = c.establishments.Settings(est);
    c.guest.IssuePublicClient(w, r, st.ClientSessionMinutes);
    const guest::presenceDecision presence = c.guest.PresenceAllowed(r, est, st, std::nullopt, std::nullopt, std::nullopt);
    const std::string lang = publicLang(r, st);
    const std::shared_ptr<translations::contentLocale> locale = translations::loadContentLocale(c.translations, est, lang);
    // An establishment text left in Portuguese on a page in another language.
    const auto leftInPortuguese = [&](const char* field) {
      return !locale->portuguese() && locale->Untranslated(views::ContentKey("text", 0, {field}));
    };

    nlohmann::ordered_json welcome;
    const auto welcomeText = [&](const char* field, const std::string& own, const char* key, const char* langKey) {
      std::string text = translations::localText(locale.get(), field, own);
      if (text.empty()) {
        // The fallback text is looked up in the page's language, so it gets no language mark. Only
        // the establishment's own untranslated text is marked pt-BR.
        text = i18n::T(lang, std::string("table.") + field);
      } else if (leftInPortuguese(field)) {
        welcome[langKey] = "pt-BR";
      }
      welcome[key] = text;
    };
    welcomeText("welcome_title", e.Branding.WelcomeTitle, "title", "titleLang");
    welcomeText("welcome_subtitle", e.Branding.WelcomeSubtitle, "subtitle", "subtitleLang");
    // title and subtitle first, as the island reads them.
    nlohmann::ordered_json welcomeOrdered{{"title", welcome["title"]}, {"subtitle", welcome["subtitle"]}};
    // If only the title is untranslated, welcome holds title, titleLang, subtitle, and this copy
    // gives title, subtitle, titleLang. The contains check matters because operator[] would insert
    // a null for a missing key.
    for (const char* k : {"titleLang", "subtitleLang"}) {
      if (welcome.contains(k)) welcomeOrdered[k] = welcome[k];
    }

    nlohmann::ordered_json buttonList = nlohmann::ordered_json::array();
    for (const store::CallButton& b : buttons) buttonList.push_back(translations::localizeButton(locale.get(), b));

    // One evaluation feeds isOpen, both opening labels and callsBlocked, so they cannot disagree
    // within a page.
    const auto [open, label] = guest::openingState(c.core.Env().now(), st);
    nlohmann::ordered_json hours = nlohmann::ordered_json::array();
    for (const store::OpeningHour& h : st.OpeningHours) {
      hours.push_back({{"weekday", h.Weekday}, {"opens", h.Opens}, {"closes", h.Closes}, {"closed", h.Closed}});
    }
    std::string reason;
    if (st.PresenceMode.empty() || st.PresenceMode == "basic") {
      reason = "basic";
    } else {
      reason = presence.allowed ? "network" : presence.code;
    }
    const bool onNetwork = c.guest.PresenceOK(r, est);
    // This changes the result only in basic or empty mode, where an allowed guest on the network
    // turns "basic" into "network". Being on the network does not override a refusal, which keeps
    // its code.
    if (presence.allowed && onNetwork) reason = "network";
    // With orders on, the menu address carries the table's token; otherwise it is the
    // establishment's menu by slug, with no table attached.
    const std::string menuURL = st.OrdersEnabled ? "/m/" + token + "/cardapio" : "/cardapio/" + e.Slug;
    const std::string closedMessage = translations::localText(locale.get(), "closed_message", st.ClosedMessage);
    const bool wifiShare = st.ShareWifiPassword && !onNetwork;
    const auto brand = shared::brandProps(e);

    nlohmann::ordered_json props{
        {"secureUrl", c.core.secureURL("/m/" + token)},
        {"surveyUrl", c.core.secureURL(servedPath("survey"))},
        {"ordersEnabled", st.OrdersEnabled},
        {"menuUrl", menuURL},
        {"token", token},
        {"tableLabel", table.Label},
        {"establishmentName", e.Name},
        {"endpoint", "/api/public/m/" + token + "/calls"},
        {"brand", brand},
        {"welcome", welcomeOrdered},
        {"buttons", buttonList},
        {"presenceOk", presence.allowed},
        {"sector", table.SectorName},
        {"openingHours", hours},
        {"timezone", st.Timezone},
        {"openingLabel", openingLabelIn(lang, label)},
        // The server clock in UTC: the program never reads the machine's
        // zone, and the island turns it into the guest's own.
        {"serverTime", secondsUTC(c.core.Env().now())},
        {"blockCallsWhenClosed", st.BlockCallsWhenClosed},
        {"closedMessage", closedMessage},
    };
    if (leftInPortuguese("closed_message")) {
      props["closedMessageLang"] = "pt-BR";
    }
    props["isOpen"] = open;
    props["presenceReason"] = reason;
    props["presenceMode"] = st.PresenceMode;
    props["wifiSSID"] = st.WifiSSID;
    props["wifiShare"] = wifiShare;
    // The key is left out unless sharing is on and the guest is not yet on the network, because
    // everything in props is handed to the page.
    if (wifiShare) props["wifiPassword"] = st.WifiPassword;
    props["returnSeconds"] = st.ReturnSeconds;

    const bool callsBlocked = st.BlockCallsWhenClosed && !open;
    std::string formAction = "/m/" + token + "/chamar";
    // Keeps the page's language when the form is posted, as in "/m/abc/chamar?lang=en"; Portuguese
    // needs no parameter.
    if (lang != "pt-BR") formAction += "?lang=" + lang;
    nlohmann::json links = nlohmann::json::array();
    for (const store::CallButton& b : buttons) {
      std::string url;
      if (b.Kind == "menu") url = menuURL;
      if (b.Kind == "link") url = b.URL;
      // Comes last so that a served kind's own path wins over the two above. A button still
      // without an address, such as a "link" with an empty URL, gets no entry.
      if (shown.contains(b.Kind)) url = servedPath(b.Kind);
      if (url.empty()) continue;
      links.push_back({{"Label", b.Label}, {"URL", url}, {"External", b.Kind == "link"}});
    }
    // Converts by way of text because the two JSON types differ. The result sorts its keys, so the
    // PropsJSON strings are made from the ordered originals.
    const auto plain = [](const nlohmann::ordered_json& v) { return nlohmann::json::parse(v.dump()); };
    // The guest's bill island, when the establishment shows the bill on the
    // phone; the cover's label travels only when it has a translation.
    nlohmann::json billProps = nullptr;
    std::string billPropsJSON;
    // Both settings are needed; otherwise BillProps stays null and BillPropsJSON empty.
    if (st.BillsEnabled && st.BillPublic) {
      nlohmann::ordered_json bill{{"billUrl", "/api/public/m/" + token + "/bill"},
                                  {"preferencesUrl", "/api/public/m/" + token + "/bill/preferences"}};
      if (!locale->portuguese() && !st.CouvertLabel.empty() && translations::textTranslated(locale.get(), "couvert_label")) {
        bill["couvertLabel"] = translations::localText(locale.get(), "couvert_label", st.CouvertLabel);
        bill["couvertLabelSource"] = st.CouvertLabel;
      }
      billProps = plain(bill);
      billPropsJSON = views::VueProps(bill);
    }
    // CheckInURL is empty unless both orders and customer accounts are enabled, and OK is true
    // only for "ok=1" in the query.
    nlohmann::json data{
        {"Props", plain(props)},
        {"PropsJSON", views::VueProps(props)},
        {"BillProps", billProps},
        {"BillPropsJSON", billPropsJSON},
        {"MenuURL", menuURL},
        {"CheckInURL", st.OrdersEnabled && st.CustomerAccountsEnabled ? c.core.secureURL("/m/" + token + "/check-in") : ""},
        {"CallsBlocked", callsBlocked},
        {"ClosedMessage", closedMessage},
        {"OpeningLabel", openingLabelIn(lang, label)},
        {"Table", {{"ID", table.ID}, {"Label", table.Label}}},
        {"Establishment", establishmentData(e)},
        {"brand", brand},
        {"welcome", plain(welcomeOrdered)},
        {"buttons", plain(buttonList)},
        {"presenceOk", presence.allowed},
        {"sector", table.SectorName},
        {"OK", r.Query().Get("ok") == "1"},
        {"CallFormURL", formAction},
        {"Links", links},
    };
    c.core.render(w, r, 200, "public/table", table.Label, data);
  } catch (const std::exception& e) {
    throw InternalError(e);
  }
}

}  // namespace corvanel::web::calls
