// The customer's road of web orders. From the public menu (whose checkout
// hook and notice this module fills) the customer goes to the checkout page
// /pedido/{slug}, where the WebCheckout island prices the bag kept in the
// browser against the live menu (the quote) and submits it; the tracking
// page /pedido/{slug}/acompanhar?t=<token> then follows the order through
// its JSON and its event stream (the WebOrderTrack island).
//
// Personal data (name, phone, address) travels only over HTTPS: the quote,
// submission and tracking API lie under the HTTPS-only prefix
// /api/public/pedido/, the tracking page requires HTTPS itself, and a plain
// checkout page hands the bag over to the secure address. The tracking token
// is the only key to an order: its shape is checked before any limiter or
// lookup, and the tracking form carries nobody's data. Public POSTs carry no
// CSRF token: the middleware's cross-origin check keeps other sites out.

#include "features/weborders/weborders_public.h"

#include <algorithm>
#include <climits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "config/config.h"
#include "features/guest/presence.h"
#include "features/orders/orders.h"
#include "features/publicmenu/public_menu.h"
#include "features/shared/admin_shared.h"
#include "features/translations/translation_content.h"
#include "features/weborders/weborders_json.h"
#include "httpd/values.h"
#include "i18n/i18n.h"
#include "jsonutil/json_read.h"
#include "netutil/text.h"
#include "store/errors.h"
#include "store/orders.h"
#include "store/menu_rules.h"
#include "store/settings_sections_guest.h"
#include "token/token.h"
#include "web/core.h"
#include "web/lang.h"
#include "web/module.h"
#include "web/render.h"
#include "web/request_facts.h"
#include "web/responses.h"
#include "web/streams.h"
#include "web/views/format.h"

namespace corvanel::web::weborders {
namespace {

// Without surrounding white space (netutil's rule), and over `max` code points.
std::string trimText(std::string_view s) { return std::string(netutil::TrimSpace(s)); }
// Counts code points and not bytes, so "ã" counts once though it takes two bytes in UTF-8. A text
// of exactly `max` passes.
bool overRunes(std::string_view s, std::size_t max) { return netutil::RuneCount(s) > max; }

using nlohmann::json;
using nlohmann::ordered_json;

// Limits of what a bag may carry; each is inclusive, so 100 lines pass and 101 are refused by
// webCartCheck.
constexpr std::size_t kMaxLines = 100;
constexpr std::size_t kMaxOptions = 50;
constexpr std::size_t kMaxNote = 500;
// Equal to kMaxLines, so one request can ask about every line of the largest bag.
constexpr std::size_t kMaxReceipts = 100;
// This limit and the next are not counted here: Check hands them to the store together with the
// order.
constexpr std::int64_t kMaxReceived = 50;  // received orders waiting for acceptance
constexpr std::int64_t kMaxOpenPerPhone = 3;

constexpr std::string_view kPageTitle = "Pedido indisponível";
// Shown when the slug is unknown, while the next text is for a known establishment that has web
// orders turned off.
constexpr std::string_view kNoSuchCheckout = "Pedido pela web indisponível.";
constexpr std::string_view kCheckoutOff = "Este estabelecimento não está recebendo pedidos pela web.";
constexpr std::string_view kNeedsHTTPS =
    "Para pedir pela web é preciso o endereço seguro (HTTPS) do estabelecimento. Fale com a equipe.";
// One text for every way of missing an order, so the answer does not tell a malformed token from
// an unknown one or from one of another establishment.
constexpr std::string_view kTrackMissing = "Pedido não encontrado. Confira o link ou fale com o estabelecimento.";
constexpr std::string_view kOrderMissing = "Pedido não encontrado.";

// The test for showing or using the real checkout. In development mode a plain connection passes
// as well.
bool devOrSecure(const webContext& c, const httpd::Request& r) {
  return c.core.Config().Dev || c.core.secureRequest(r);
}

// The menu, the checkout, the handoff page and the tracking page all receive this key, so they
// work on the same bag. A changed prefix would orphan the bags already kept in browsers and must
// be repeated in the privacy page's entry.
std::string cartKey(std::string_view slug) { return "corvanel-cart:web:" + std::string(slug); }

// Exactly 32 of [0-9a-f].
bool cartIDShaped(std::string_view id) {
  // all_of is true for an empty text, so the length test is what refuses an empty id. Capital
  // letters are refused too.
  return id.size() == 32 && std::all_of(id.begin(), id.end(),
                                        [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
}

// {code, error, extra…} with the code's message.
void webRefuse(httpd::ResponseWriter& w, int status, std::string_view code,
               ordered_json extra = ordered_json::object()) {
  // `extra` is a copy that belongs to this call, so its values can be moved out. A member of
  // `extra` named "code" or "error" would replace the one set here.
  ordered_json body{{"code", code}, {"error", webMessage(code)}};
  for (auto& [k, v] : extra.items()) body[k] = std::move(v);
  jsonResponse(w, status, body);
}

// 400 {code "invalid", field, error}.
void webField(httpd::ResponseWriter& w, std::string_view field) {
  // The field name does double duty: the page learns which input to mark, and webMessage finds the
  // text by the same key.
  jsonResponse(w, 400, ordered_json{{"code", "invalid"}, {"field", field}, {"error", webMessage(field)}});
}

// An integer member of the object read strictly (jsonutil::StrictInt: 1.9,
// 1e300 or true throw as members of the wrong type); `absent` when the
// object has no such member.
std::int64_t intMember(const json& o, std::string_view key, std::int64_t absent) {
  // find on a value that is not an object just returns end, so without this line a bag entry such
  // as 5 would pass for an object lacking the member. The get is called only for the exception it
  // throws.
  if (!o.is_object()) (void)o.get<json::object_t>();  // throws type_error: not an object
  const auto it = o.find(key);
  // Only a missing member gives `absent`; an explicit null goes on to StrictInt, unlike in
  // optionalIntMember.
  return it == o.end() ? absent : jsonutil::StrictInt(*it);
}

// The integer of a member that may be null: nothing when absent or null.
std::optional<std::int64_t> optionalIntMember(const json& o, std::string_view key) {
  // Needs no object check of its own: both callers have already called value() on the same JSON
  // value, and that throws for anything but an object.
  const auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  return jsonutil::StrictInt(*it);
}

// The cart lines of a JSON list; a member of the wrong type throws.
std::vector<webCartLine> cartLines(const json& items) {
  std::vector<webCartLine> out;
  // A null list is an empty bag. Any other scalar is walked as a single element, so "items": 5
  // reaches intMember, which throws.
  if (items.is_null()) return out;
  for (const json& l : items) {
    webCartLine line;
    // A missing itemId becomes 0, which webCartCheck then refuses as not positive.
    line.ItemID = intMember(l, "itemId", 0);
    // Past the int range is past the bag's 1 to 20 all the same.
    line.Quantity = static_cast<int>(std::clamp<std::int64_t>(intMember(l, "quantity", 0), INT_MIN, INT_MAX));
    if (const auto it = l.find("optionIds"); it != l.end() && !it->is_null()) {
      // Without this check a scalar would be walked as one element, and "optionIds": 7 would pass
      // as the list [7].
      if (!it->is_array()) (void)it->get<json::array_t>();  // throws type_error: not a list
      for (const json& id : *it) line.OptionIDs.push_back(jsonutil::StrictInt(id));
    }
    // value() falls back to the empty text only when the key is missing; a null or a number under
    // it throws.
    line.Note = l.value("note", "");
    line.CartID = l.value("cartId", "");
    out.push_back(std::move(line));
  }
  return out;
}

// Problem and nameLang are written only when they have a value, so a line without "problem" is one
// that was priced.
ordered_json quoteLineJSON(const webQuoteLine& l) {
  ordered_json options = ordered_json::array();
  for (const store::OrderItemOption& o : l.Options) {
    options.push_back(ordered_json{
        {"groupName", o.GroupName}, {"name", o.Name}, {"priceDeltaCents", o.PriceDeltaCents}, {"kind", o.Kind}});
  }
  ordered_json j{{"itemId", l.ItemID},
                 {"quantity", l.Quantity},
                 {"optionIds", l.OptionIDs},
                 {"note", l.Note},
                 {"name", l.Name},
                 {"unitPriceCents", l.UnitPriceCents},
                 {"options", std::move(options)},
                 {"totalCents", l.TotalCents}};
  if (!l.Problem.empty()) j["problem"] = l.Problem;
  if (!l.NameLang.empty()) j["nameLang"] = l.NameLang;
  return j;
}

// ---- The public menu's hooks ----

// Whether the menu may send a bag to the checkout now: web ordering is open
// and the checkout is reachable over HTTPS.
bool webOrderingOffered(const webContext& c, const httpd::Request& r, const corvanel::weborders::Availability& a) {
  // A menu read over plain HTTP may still offer the checkout when a secure base address is
  // configured, because webCheckoutPage then answers with the handoff to that address.
  return a.Open && (devOrSecure(c, r) || !c.core.Config().SecureBaseURL().empty());
}

// The one-line notice of web ordering in the page's language while it is not
// open: "Pedidos pela web: " and the availability's message in Portuguese.
std::string webClosedNotice(const corvanel::weborders::Availability& a, const std::string& lang) {
  // The availability's message exists in Portuguese only, so other languages, and Portuguese
  // without a message, get the general translated line.
  if (lang == "pt-BR" && !a.Message.empty()) return "Pedidos pela web: " + a.Message;
  return i18n::T(lang, "web.notice.closed");
}

publicmenu::menuCheckoutAnswer webMenuOrdering(const webContext& c, httpd::Request& r, const store::Establishment& e,
                                   const store::Settings& settings) {
  // The default answer means no checkout, so the menu gets neither the addresses nor the cart key.
  if (!webOrderingOffered(c, r, corvanel::weborders::Check(c.now(), settings))) return {};
  // The last two addresses let an open menu page ask again later: which of its bag lines were
  // ordered, and whether ordering is still offered. Both lie outside the HTTPS-only prefix, so a
  // menu on a plain address can call them.
  auto props =
      std::make_shared<ordered_json>(ordered_json{{"checkoutUrl", "/pedido/" + e.Slug},
                                                  {"cartKey", cartKey(e.Slug)},
                                                  {"cartReceiptUrl", "/api/public/cardapio/" + e.Slug + "/sacola"},
                                                  {"orderingUrl", "/api/public/cardapio/" + e.Slug + "/pedidos-web"}});
  return publicmenu::menuCheckoutAnswer{.props = std::move(props), .open = true};
}

std::vector<std::string> webMenuNotices(const webContext& c, httpd::Request& r, const store::Establishment&,
                                        const store::Settings& settings) {
  // The hook is run with the request of whatever page asks, and only paths under /cardapio/ get a
  // line.
  if (!r.path.starts_with("/cardapio/") || !settings.WebOrdersEnabled) return {};
  const corvanel::weborders::Availability a = corvanel::weborders::Check(c.now(), settings);
  // These two reasons leave the menu silent; any other reason for being closed gets the closed
  // notice below.
  if (a.Reason == "disabled" || a.Reason == "no_modes") return {};
  const std::string lang = publicLang(r, settings);
  if (!a.Open) return {webClosedNotice(a, lang)};
  // Tested after the closed state, so a customer is told about the missing secure address only
  // while ordering is open.
  if (!devOrSecure(c, r) && c.core.Config().SecureBaseURL().empty()) return {i18n::T(lang, "web.notice.https")};
  // Pickup is the starting value and stays for a single mode other than "delivery". Two modes
  // choose the "both" text.
  std::string_view modesKey = "web.notice.mode_pickup";
  if (a.Modes.size() == 2) {
    modesKey = "web.notice.mode_both";
  } else if (a.Modes.size() == 1 && a.Modes[0] == "delivery") {
    modesKey = "web.notice.mode_delivery";
  }
  std::string line = i18n::T(lang, "web.notice.line", {{"modes", i18n::T(lang, modesKey)}});
  // A minimum of 0 or less adds no sentence. In Portuguese 2500 cents are written "R$ 25,00" by
  // webMoney; other languages use their own money format.
  if (settings.WebOrdersMinimumCents >= 1) {
    const std::string value =
        lang == "pt-BR" ? webMoney(settings.WebOrdersMinimumCents) : i18n::Money(lang, settings.WebOrdersMinimumCents);
    line += " " + i18n::T(lang, "web.notice.minimum", {{"value", value}});
  }
  return {line};
}

// ---- Checkout ----

void renderError(const webContext& c, httpd::ResponseWriter& w, httpd::Request& r, int status,
                 std::string_view message) {
  c.core.render(w, r, status, "public/error", kPageTitle, json(message));
}

json pageData(const store::Establishment& e, const ordered_json& props) {
  // The checkout and the tracking page both take their data in this shape, with the island's props
  // under "Props".
  return json{{"Establishment", establishmentData(e)}, {"Props", views::VueProps(props)}};
}

ordered_json brand(const store::Establishment& e) {
  ordered_json out = ordered_json::object();
  for (const auto& [k, v] : shared::brandProps(e)) out[k] = v;
  return out;
}

// GET /pedido/{slug}: the checkout page.
void webCheckoutPage(const webContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  // Set before any branch, since the page may hold the customer's name and phone and its open
  // state changes with the clock.
  w.Headers().Set("Cache-Control", "no-store");
  const store::Establishment e = webEstablishment(c, r);
  const store::Settings settings = c.establishments.Settings(e.ID);
  // Only an establishment with web orders turned off gets the 404. One that is merely closed at
  // this hour still gets the checkout, whose props carry open, reason and message.
  if (!settings.WebOrdersEnabled) return renderError(c, w, r, 404, kCheckoutOff);
  if (devOrSecure(c, r)) {
    ordered_json props = webCheckoutProps(e, settings, corvanel::weborders::Check(c.now(), settings));
    if (settings.CustomerAccountsEnabled) {
      // Set whether or not somebody is signed in; the customer's data is added only when the
      // lookup finds an account.
      props["accountRequired"] = true;
      props["accountUrl"] = "/cliente/" + e.Slug + "?destino=pedido";
      // The lookup is an extension that may not be registered, in which case it tests false and
      // the page opens without a name and phone. This lies in the secure branch, so personal data
      // never goes into the handoff page.
      if (const webCustomerLookup& lookup = c.core.Extension<webOrderCustomer>()) {
        if (std::optional<webCustomer> customer = lookup(r, e.ID)) {
          props["customer"] = ordered_json{{"name", customer->Name}, {"phone", customer->Phone}};
        }
      }
    }
    return c.core.render(w, r, 200, "public/pedido_web", "Finalizar pedido", pageData(e, props));
  }
  const std::string secureBase = c.core.Config().SecureBaseURL();
  // Without a secure address there is nowhere to send the bag, so the customer reads an
  // explanation. It goes out with status 200, not as an error.
  if (secureBase.empty()) return renderError(c, w, r, 200, kNeedsHTTPS);
  // These props hold the bag's key and the secure address but no quote or submit address, so the
  // plain page has nothing to order with.
  const ordered_json props{{"mode", "handoff"},
                           {"establishmentName", e.Name},
                           {"brand", brand(e)},
                           {"cartKey", cartKey(e.Slug)},
                           {"cartReceiptUrl", "/api/public/cardapio/" + e.Slug + "/sacola"},
                           {"secureUrl", secureBase + "/pedido/" + e.Slug},
                           {"menuUrl", "/cardapio/" + e.Slug}};
  c.core.render(w, r, 200, "public/pedido_web", "Finalizar pedido", pageData(e, props));
}

// POST /api/public/cardapio/{slug}/sacola: which bag lines an order holds.
void webCartReceipts(const webContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  w.Headers().Set("Cache-Control", "no-store");
  // The same limiter serves webOrderingState, also by client address, so both requests draw on one
  // allowance. In webTrack it is keyed by the tracking token.
  if (!c.trackLimiter.allow(c.core.clientIP(r))) return webLimited(w);
  std::vector<std::string> ids;
  if (!webDecode(w, r, [&](const json& v) {
        // Missing or null ids are an empty list; a member of the wrong type throws inside the
        // decoder. When webDecode returns false the answer has already been written, so the
        // handler just returns.
        if (const auto it = v.find("ids"); it != v.end() && !it->is_null()) ids = it->get<std::vector<std::string>>();
      })) {
    return;
  }
  // One misshapen id refuses the whole request, and this happens before the establishment or the
  // orders are looked up.
  if (ids.size() > kMaxReceipts || !std::all_of(ids.begin(), ids.end(), cartIDShaped)) {
    return webRefuse(w, 400, "items");
  }
  const store::Establishment e = webEstablishment(c, r);
  // The same lookup that Check uses to refuse a bag already ordered, so the menu and the
  // submission agree on which lines are spent.
  jsonResponse(w, 200, ordered_json{{"confirmed", c.webOrders.ConfirmedWebCartLines(e.ID, ids)}});
}

// GET /api/public/cardapio/{slug}/pedidos-web: whether a menu page opened
// earlier may still send its bag to the checkout (staff may have paused web
// ordering, or its hours ended, meanwhile), with the notice to show when it
// may not. Served on the plain address too: it carries nobody's data.
void webOrderingState(const webContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  w.Headers().Set("Cache-Control", "no-store");
  if (!c.trackLimiter.allow(c.core.clientIP(r))) return webLimited(w);
  const store::Establishment e = webEstablishment(c, r);
  const store::Settings settings = c.establishments.Settings(e.ID);
  const corvanel::weborders::Availability a = corvanel::weborders::Check(c.now(), settings);
  // Uses the same test as the menu's checkout hook, so a page opened earlier learns what it would
  // be told if it were loaded now.
  const bool open = settings.WebOrdersEnabled && webOrderingOffered(c, r, a);
  const std::string notice = open ? std::string() : webClosedNotice(a, publicLang(r, settings));
  jsonResponse(w, 200, ordered_json{{"open", open}, {"notice", notice}});
}

// POST /api/public/pedido/{slug}/cotacao: the bag priced.
void webQuote(const webContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string ip = c.core.clientIP(r);
  // The guest limiter by address is shared with webSubmit and webTrack. When it refuses, the ||
  // stops there and the quote limiter is not charged.
  if (!c.core.Service<guest::GuestGate>().Limits().ip.allow(ip) || !c.quoteLimiter.allow(ip)) return webLimited(w);
  std::vector<webCartLine> lines;
  std::string mode;
  std::int64_t districtID = 0;
  if (!webDecode(w, r, [&](const json& v) {
        if (const auto it = v.find("items"); it != v.end()) lines = cartLines(*it);
        mode = v.value("mode", "");
        districtID = intMember(v, "districtId", 0);
      })) {
    return;
  }
  const store::Establishment e = webEstablishment(c, r);
  const store::Settings settings = c.establishments.Settings(e.ID);
  if (!settings.WebOrdersEnabled) return jsonError(w, 404, webMessage("disabled"));
  // An empty bag is not refused here, as it would be on submission: it is priced with a subtotal
  // of 0 and, for a delivery with a known district, that district's fee as the total.
  if (!lines.empty()) {
    if (const std::string code = webCartCheck(lines, settings); !code.empty()) return webRefuse(w, 400, code);
  }
  // A delivery to a district that is not on the list is refused as its
  // submission is, never priced without a fee; 0 is the checkout's "no
  // district chosen yet", priced without one.
  if (mode == "delivery" && districtID != 0 && !settings.WebOrderDistrictByID(districtID)) {
    // Thrown and not written directly, so the error table answers it exactly as it answers the
    // same refusal from Check.
    throw webSubmitRefused::Invalid("district");
  }
  // One reading of the clock serves the menu hours, the availability and serverTime, so a single
  // answer cannot lie on both sides of closing time.
  const store::Time now = c.now();
  webQuoteResult quote = webQuoteFor(c.menu, e.ID, lines, mode, settings, districtID, now);
  if (quote.TooLarge) return webRefuse(w, 400, "items");
  // Availability is only reported: a closed establishment still gets its bag priced, and the
  // refusal comes on submission.
  const corvanel::weborders::Availability a = corvanel::weborders::Check(now, settings);
  // Works on the finished quote, so it must come after pricing and before the JSON is built. Check
  // does not localize, so what it puts into an order keeps the texts from pricing.
  c.core.Service<translations::contentTranslations>().localizeQuote(r, e.ID, quote, settings);
  jsonResponse(w, 200,
               ordered_json{{"quote", webQuoteJSON(quote)},
                            {"open", a.Open},
                            {"reason", a.Reason},
                            {"message", a.Message},
                            {"serverTime", secondsUTC(now)}});
}

// ---- Submission ----

void readSubmit(const json& v, webSubmission& b) {
  // Missing members take empty defaults and are left for Check to refuse, each with its own field;
  // only wrong types throw here, inside the decoder.
  b.mode = v.value("mode", "");
  if (const auto it = v.find("items"); it != v.end()) b.items = cartLines(*it);
  b.note = v.value("note", "");
  b.name = v.value("name", "");
  b.phone = v.value("phone", "");
  // A pickup may leave the address out or send null, and the address fields then keep their
  // initial values.
  if (const auto it = v.find("address"); it != v.end() && !it->is_null()) {
    const json& a = *it;
    b.street = a.value("street", "");
    b.number = a.value("number", "");
    b.complement = a.value("complement", "");
    b.reference = a.value("reference", "");
    b.districtID = intMember(a, "districtId", 0);
  }
  if (const auto it = v.find("payment"); it != v.end() && !it->is_null()) {
    b.method = it->value("method", "");
    b.changeFor = optionalIntMember(*it, "changeForCents");
  }
  // A missing consent counts as not given, which Check refuses. A text such as "true" throws,
  // because value() wants a boolean.
  b.consent = v.value("consent", false);
  // Left empty when missing, and Check treats that as a total that does not match, so the
  // comparison cannot be skipped by omitting the member.
  b.expectedTotal = optionalIntMember(v, "expectedTotalCents");
}

// Also used to find a cart id that repeats within one bag; the plain search is enough for lists
// that webCartCheck holds to 100 lines.
bool offered(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string trackURL(std::string_view slug, std::string_view token) {
  return "/pedido/" + std::string(slug) + "/acompanhar?t=" + httpd::QueryEscape(token);
}

// POST /api/public/pedido/{slug}: the submission.
void webSubmit(const webContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string ip = c.core.clientIP(r);
  guest::guestLimits& guest = c.core.Service<guest::GuestGate>().Limits();
  // The prefix keeps this key apart from other keys in the guest token limiter. As with the quote,
  // a refusal by the first limiter leaves the second uncharged.
  if (!guest.ip.allow(ip) || !guest.token.allow("pedido-web:" + ip)) return webLimited(w);  // 1, 2
  webSubmission b;
  // The body is read before the establishment, so a malformed one costs no lookup in the store.
  if (!webDecode(w, r, [&](const json& v) { readSubmit(v, b); })) return;  // 3
  const store::Establishment e = webEstablishment(c, r);                   // 4 (5: the store is typed)
  const store::Settings settings = c.establishments.Settings(e.ID);        // 6
  std::optional<std::int64_t> account;
  if (settings.CustomerAccountsEnabled) {  // 7
    if (const auto& gate = c.core.Extension<orders::orderCustomerGate>()) {
      // The gate receives the response writer because it answers by itself when it lets nobody
      // through; the empty account then ends the handler below without a second answer.
      account = gate(w, r, e.ID, 0);
    } else {
      w.Headers().Set("Cache-Control", "no-store");
      // requireHTTPS writes its own answer when it returns false, so nothing may be written after
      // it.
      if (!c.core.requireHTTPS(w, r)) return;
      return jsonResponse(
          w, 401,
          ordered_json{{"code", "customer_login_required"}, {"error", "Entre na sua conta de cliente para pedir."}});
    }
    if (!account) return;
    // The account's name and phone replace those of the body before Check runs, so the validation,
    // the limit by phone and the stored order all use the account's. When the lookup finds nobody,
    // the submitted ones stay.
    if (const webCustomerLookup& lookup = c.core.Extension<webOrderCustomer>()) {
      if (std::optional<webCustomer> customer = lookup(r, e.ID)) {
        b.name = customer->Name;
        b.phone = customer->Phone;
      }
    }
  }
  const store::Time now = c.now();
  const webSubmitRules rules(c.webOrders, c.menu, guest.establishment, c.submitLimiter);
  // Throws at the first rule that fails, so nothing has been stored when a submission is refused.
  const store::WebOrderInput in = rules.Check(e.ID, settings, now, b);  // 8 to 27
  const store::OrderContext ctx{.CustomerAccount = account, .ClientLang = clientLang(r)};
  // The order is audited as the establishment's anonymous customer once
  // created, and again once accepted when no one must accept it (31).
  const auto created = [&c, &r, &e](const store::WebOrder& order) {
    // The callbacks hold references to the request and to a local variable, so they must not be
    // kept beyond this handler.
    httpd::Request& anonymous = loginAuditRequest(r, store::User{.EstablishmentID = e.ID});
    c.core.audit(anonymous, "web_order.create", std::to_string(order.ID), "cliente " + webAuditDetail(order));  // 30
  };
  const auto accepted = [&c, &r](const store::WebOrder& order) {
    c.core.audit(r, "web_order.accept", std::to_string(order.ID), "automático " + webAuditDetail(order));
  };
  // The negated setting asks for immediate acceptance: when staff need not accept, the order is
  // accepted at once and `accepted` audits that.
  const store::WebOrder order =
      c.commands.Submit(ctx, e.ID, in, now, !settings.WebOrdersRequireAccept, created, accepted);  // 32
  // The answer hands over the token inside trackUrl, and the tracking routes find the order by
  // nothing else.
  jsonResponse(w, 201,
               ordered_json{{"order", webTrackJSON(order, settings)},
                            {"trackUrl", trackURL(e.Slug, order.PublicToken)}});  // 33, 34
}

// ---- Tracking ----

// The tracked web order of the request's `t` under the slug, or nothing
// once it has answered (a page or JSON).
struct tracked {
  store::Establishment establishment;
  store::WebOrder order;
};
// Used by the page, the JSON and the stream. An empty result means that the response is already
// written, so callers must return at once.
std::optional<tracked> webTrackOrderFor(const webContext& c, httpd::ResponseWriter& w, httpd::Request& r, bool page) {
  auto missing = [&] {
    if (page) return renderError(c, w, r, 404, kTrackMissing);
    jsonError(w, 404, kOrderMissing);
  };
  const std::string token(r.Query().Get("t"));
  // Checks the shape before the store is asked, so a malformed token causes no lookup.
  if (!token::Valid(token)) {
    missing();
    return std::nullopt;
  }
  try {
    tracked t{.establishment = webEstablishment(c, r), .order = c.webOrders.WebOrderByToken(token)};
    // The order is found by its token alone, so its establishment must be compared with the
    // slug's. A valid token of one establishment under the slug of another throws here and ends in
    // the same 404 as an unknown token or slug.
    if (t.order.EstablishmentID != t.establishment.ID) throw store::NotFound();
    return t;
  } catch (const store::NotFound&) {
    missing();
    return std::nullopt;
  }
}

ordered_json webTrackPayload(const webContext& c, std::int64_t establishmentID, const store::WebOrder& order) {
  // Settings are read at every call, so each snapshot of the stream and each poll follows a
  // setting changed while the page is open.
  const store::Settings settings = c.establishments.Settings(establishmentID);
  return ordered_json{{"order", webTrackJSON(order, settings)}, {"serverTime", secondsUTC(c.now())}};
}

// GET /pedido/{slug}/acompanhar?t=<token>: the tracking page.
void webTrackPage(const webContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  // Comes before the token is used, so a plain request gets no order data.
  if (!c.core.requireHTTPS(w, r)) return;
  w.Headers().Set("Cache-Control", "no-store");
  std::optional<tracked> t = webTrackOrderFor(c, w, r, true);
  if (!t) return;
  ordered_json payload;
  try {
    payload = webTrackPayload(c, t->establishment.ID, t->order);
  } catch (const std::exception& e) {
    // Rewrapped so that the error table sees an internal failure. A NotFound from the store at
    // this point would otherwise look like a missing order, though the order has just been found.
    throw InternalError(e);
  }
  const std::string slug = t->establishment.Slug;
  const std::string query = "?t=" + httpd::QueryEscape(t->order.PublicToken);
  // "initial" has the same shape as the answer of statusUrl, so the page starts with data in hand.
  // Both addresses repeat the token, since each request is checked by itself.
  const ordered_json props{{"establishmentName", t->establishment.Name},
                           {"brand", brand(t->establishment)},
                           {"statusUrl", "/api/public/pedido/" + slug + "/acompanhar" + query},
                           {"eventsUrl", "/api/public/pedido/" + slug + "/acompanhar/eventos" + query},
                           {"menuUrl", "/cardapio/" + slug},
                           {"cartKey", cartKey(slug)},
                           {"initial", std::move(payload)}};
  // A number of 0 means that there is none to show, and the title falls back to a general one.
  const std::int64_t number = store::Number(t->order);
  const std::string title = number > 0 ? store::WebOrderLabel(t->order.Mode, number) : std::string("Seu pedido");
  c.core.render(w, r, 200, "public/pedido_web_acompanhar", title, pageData(t->establishment, props));
}

// GET /api/public/pedido/{slug}/acompanhar?t=<token>: the tracking JSON.
void webTrack(const webContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string token(r.Query().Get("t"));
  // A made-up token of the wrong shape is answered before any limiter is
  // charged, so that garbage cannot fill the limiter and lock customers out.
  if (!token::Valid(token)) return jsonError(w, 404, kOrderMissing);
  // Both limits apply: the client address through the guest limiter, then the token itself, so
  // customers behind one address each have their own allowance by token.
  if (!c.core.Service<guest::GuestGate>().Limits().ip.allow(c.core.clientIP(r)) || !c.trackLimiter.allow(token))
    return webLimited(w);
  std::optional<tracked> t = webTrackOrderFor(c, w, r, false);
  if (!t) return;
  jsonResponse(w, 200, webTrackPayload(c, t->establishment.ID, t->order));
}

// GET /api/public/pedido/{slug}/acompanhar/eventos?t=<token>: the stream.
void webTrackEvents(const webContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  std::optional<tracked> t = webTrackOrderFor(c, w, r, false);
  if (!t) return;
  const std::int64_t est = t->establishment.ID;
  const std::int64_t id = t->order.ID;
  // The last key contains the order's id, "public:web:7" with limit 4 for order 7, so viewers of
  // one order do not use up the places of another.
  std::vector<streamLimit> limits{{"all", 1500}, {"public", 1200}, {"public:web:" + std::to_string(id), 4}};
  // The token and the establishment are captured by value because `t` belongs to this function.
  // The order is read again for each snapshot and not kept from the first lookup, which would go
  // stale.
  streamSnapshot snapshot = [&c, est, token = t->order.PublicToken](std::stop_token) {
    const store::WebOrder order = c.webOrders.WebOrderByToken(token);
    return webTrackPayload(c, est, order);
  };
  limitedStream(
      c.core, w, r, est, std::move(limits),
      [id](const realtime::Event& ev) {
        if (ev.Kind != "web_order") return false;
        // The pointer form of any_cast gives null for data of another type instead of throwing. A
        // notice with ID 0 concerns every order, so all viewers get it.
        const webNotice* n = std::any_cast<webNotice>(&ev.Data);
        return n && (n->ID == id || n->ID == 0);
      },
      std::move(snapshot),
      [](const httpd::Request&, const realtime::Event& ev) -> std::optional<streamEvent> {
        // The event has an empty object as its body, so no data of an order travels in it; the
        // order itself goes out in the snapshot.
        return sharedStreamEvent(ev, "public.web_order", "web_order", [] { return ordered_json::object(); });
      });
}

}  // namespace

// ---- Shared pieces ----

std::string webMoney(std::int64_t cents) {
  // Through the unsigned magnitude, so that the most negative amount has one.
  const std::uint64_t magnitude =
      cents < 0 ? static_cast<std::uint64_t>(-(cents + 1)) + 1 : static_cast<std::uint64_t>(cents);
  std::string whole = std::to_string(magnitude / 100);
  // Puts in the thousands dots from the right, so earlier positions stay valid. For 123456789
  // cents the whole part is "1234567": dots go in at 4 and then at 1, which gives "1.234.567".
  // Stopping above 0 keeps "123" from getting a leading dot.
  for (int at = static_cast<int>(whole.size()) - 3; at > 0; at -= 3) whole.insert(static_cast<std::size_t>(at), ".");
  const std::uint64_t rest = magnitude % 100;
  // The sign goes before the currency and the cents are padded to two digits, so -5 becomes "-R$
  // 0,05".
  std::string out = cents < 0 ? "-R$ " : "R$ ";
  out += whole + "," + (rest < 10 ? "0" : "") + std::to_string(rest);
  return out;
}

// The quote route and the refusals of a submission send this same shape, so the checkout can
// redraw its bag from either answer.
ordered_json webQuoteJSON(const webQuoteResult& q) {
  ordered_json lines = ordered_json::array();
  for (const webQuoteLine& l : q.Lines) lines.push_back(quoteLineJSON(l));
  return ordered_json{
      {"lines", std::move(lines)},    {"subtotalCents", q.SubtotalCents}, {"deliveryFeeCents", q.DeliveryFeeCents},
      {"totalCents", q.TotalCents},   {"minimumCents", q.MinimumCents},   {"deliveryMinutes", q.DeliveryMinutes},
      {"unavailable", q.Unavailable}, {"outOfStock", q.OutOfStock}};
}

// Gives exactly one line for each line of the bag, in the same order. A line that cannot be priced
// carries a Problem and gets no price, and the lines after it are still priced.
std::vector<webQuoteLine> webPrice(store::MenuStore& menu, std::int64_t establishmentID,
                                   const std::vector<webCartLine>& lines, const store::Settings& settings,
                                   store::Time now) {
  std::vector<store::MenuSection> sections = menu.OrderingMenu(establishmentID);
  const timezone::Zone zone = store::ScheduleLocation(settings.Timezone);
  std::unordered_map<std::int64_t, store::MenuItem> index;
  for (store::MenuSection& s : sections) {
    // A section without a schedule is open at any hour. The others are judged in the
    // establishment's time zone, not the server's.
    const bool inHours = !s.Category.Schedule || s.Category.Schedule->Contains(now, &zone);
    for (store::MenuItem& item : s.Items) {
      item.OutOfHours = !inHours;
      // Copied out first because the item is moved away in the next call. If an id occurs in two
      // sections, the later one replaces the earlier.
      const std::int64_t id = item.ID;
      index.insert_or_assign(id, std::move(item));
    }
  }
  std::unordered_map<std::int64_t, std::int64_t> wanted;
  // Stock is compared with the sum over all lines of a dish. With 4 in stock and two lines of 3
  // and 2, wanted is 5 and both lines get "stock", though either alone would fit.
  for (const webCartLine& l : lines) wanted[l.ItemID] += l.Quantity;

  std::vector<webQuoteLine> out;
  out.reserve(lines.size());
  for (const webCartLine& l : lines) {
    webQuoteLine q;
    q.ItemID = l.ItemID;
    q.Quantity = l.Quantity;
    q.OptionIDs = l.OptionIDs;
    q.Note = trimText(l.Note);
    const auto it = index.find(l.ItemID);
    if (it == index.end()) {
      q.Name = "Prato indisponível";
      q.Problem = "unavailable";
    } else {
      const store::MenuItem& item = it->second;
      q.Name = item.Name;
      // Tested before the stock, so a dish that is both unavailable and short reads "unavailable".
      // A dish without StockQty is not counted, and asking for exactly what is left passes.
      if (!item.Available || item.OutOfHours) {
        q.Problem = "unavailable";
      } else if (item.StockQty && *item.StockQty < wanted[l.ItemID]) {
        q.Problem = "stock";
      } else {
        try {
          const store::PricedLine p = store::PriceItem(
              store::OrderInputItem{
                  .ItemID = l.ItemID, .Quantity = l.Quantity, .OptionIDs = l.OptionIDs, .Note = l.Note},
              item, now);
          q.UnitPriceCents = p.UnitPriceCents;
          q.Options = p.Options;
          q.TotalCents = p.UnitPriceCents * l.Quantity;  // PriceItem keeps it within the money limit
        } catch (const store::OrderError&) {
          // Any OrderError from PriceItem is reported as a problem of the options. It is thrown
          // before the prices above are set, so the line adds nothing to a sum.
          q.Problem = "options";
        }
      }
    }
    out.push_back(std::move(q));
  }
  return out;
}

webQuoteResult webQuoteFor(store::MenuStore& menu, std::int64_t establishmentID, const std::vector<webCartLine>& lines,
                           std::string_view mode, const store::Settings& settings, std::int64_t districtID,
                           store::Time now) {
  webQuoteResult q;
  q.Lines = webPrice(menu, establishmentID, lines, settings, now);
  q.MinimumCents = settings.WebOrdersMinimumCents;
  // Every line goes to one place only: the out-of-stock list, the unavailable list (which also
  // takes "options") or the subtotal. The subtotal therefore covers just the lines that can be
  // ordered.
  for (const webQuoteLine& l : q.Lines) {
    if (l.Problem == "stock") {
      // Added once for each line, so a dish on two lines appears twice.
      q.OutOfStock.push_back(l.ItemID);
    } else if (!l.Problem.empty()) {
      q.Unavailable.push_back(l.ItemID);
    } else if (__builtin_add_overflow(q.SubtotalCents, l.TotalCents, &q.SubtotalCents) ||
               q.SubtotalCents > store::MaxMoneyCents) {
      // Set when the sum overflows or passes the money limit. The loop goes on, so the amounts
      // mean nothing once this is true, and both callers test it before using them.
      q.TooLarge = true;
    }
  }
  if (mode == "delivery") {
    // The fee comes from the settings and not from the browser. An unknown district leaves the
    // quote without one, which webQuote accepts only for 0 and Check never does.
    if (const std::optional<store::WebOrderDistrict> d = settings.WebOrderDistrictByID(districtID)) {
      q.DeliveryFeeCents = d->FeeCents;
      // A district with no time of its own, below 1 minute, takes the establishment's general
      // delivery time.
      q.DeliveryMinutes = d->Minutes >= 1 ? d->Minutes : settings.WebOrdersDeliveryMinutes;
    }
  }
  // A subtotal of 5000 and a fee of 700 give 5700; a pickup has no fee to add. The limit is tested
  // again because the fee can carry a permitted subtotal past it.
  if (__builtin_add_overflow(q.SubtotalCents, q.DeliveryFeeCents, &q.TotalCents) ||
      q.TotalCents > store::MaxMoneyCents) {
    q.TooLarge = true;
  }
  return q;
}

// Returns the code of the first broken rule, or an empty text when the bag passes. It looks only
// at shape and size; whether the dishes exist is for webPrice to find out.
std::string webCartCheck(const std::vector<webCartLine>& lines, const store::Settings& settings) {
  if (lines.empty()) return "empty";
  if (lines.size() > kMaxLines) return "items";
  std::int64_t units = 0;
  for (const webCartLine& l : lines) {
    // The line's note is measured as it was sent, surrounding white space included, while the
    // order's general note is trimmed before it is measured.
    if (l.ItemID <= 0 || l.Quantity < 1 || l.Quantity > store::OrderLineMaxQuantity || overRunes(l.Note, kMaxNote) ||
        l.OptionIDs.size() > kMaxOptions) {
      return "items";
    }
    // At most 100 lines, each with a quantity already bounded, so the sum cannot overflow.
    units += l.Quantity;
  }
  // A setting below 1 means 30. webCheckoutProps repeats this rule for the page and must change
  // with it. With 30, lines of 20 and 10 pass, while 20 and 11 give "too_many_items".
  const std::int64_t maxItems = settings.OrdersMaxItems < 1 ? 30 : settings.OrdersMaxItems;
  return units > maxItems ? "too_many_items" : "";
}

ordered_json webCheckoutProps(const store::Establishment& e, const store::Settings& settings,
                              const corvanel::weborders::Availability& a) {
  ordered_json districts = ordered_json::array();
  for (const store::WebOrderDistrict& d : settings.WebOrdersDistricts) {
    // The minutes are sent as configured, so a 0 stays 0 here; the general time goes out
    // separately as deliveryMinutes, and only the quote puts one in place of the other.
    districts.push_back(ordered_json{{"id", d.ID}, {"name", d.Name}, {"feeCents", d.FeeCents}, {"minutes", d.Minutes}});
  }
  // The payments come from the same expression that Check tests the method against, so the page
  // offers exactly what a submission accepts.
  return ordered_json{{"mode", "checkout"},
                      {"slug", e.Slug},
                      {"establishmentName", e.Name},
                      {"brand", brand(e)},
                      {"cartKey", cartKey(e.Slug)},
                      {"menuUrl", "/cardapio/" + e.Slug},
                      {"privacyUrl", "/privacidade/" + e.Slug},
                      {"cartReceiptUrl", "/api/public/cardapio/" + e.Slug + "/sacola"},
                      {"quoteUrl", "/api/public/pedido/" + e.Slug + "/cotacao"},
                      {"submitUrl", "/api/public/pedido/" + e.Slug},
                      {"open", a.Open},
                      {"reason", a.Reason},
                      {"message", a.Message},
                      {"modes", a.Modes},
                      {"districts", std::move(districts)},
                      {"payments", settings.WebOrderPayments(webPixReady(settings))},
                      {"minimumCents", settings.WebOrdersMinimumCents},
                      {"prepMinutes", settings.WebOrdersPrepMinutes},
                      {"deliveryMinutes", settings.WebOrdersDeliveryMinutes},
                      {"requireAccept", settings.WebOrdersRequireAccept},
                      {"consentText", corvanel::weborders::ConsentText(e.Name, settings)},
                      {"maxItems", settings.OrdersMaxItems < 1 ? 30 : settings.OrdersMaxItems},
                      {"maxQuantity", store::OrderLineMaxQuantity}};
}

// The three numbers of the answer's kinds are fixed by these constructors: 429 for a limit, 400
// for a bad field, 409 for a closed establishment. Refuse alone takes its status from the caller.
webSubmitRefused webSubmitRefused::Limit() {
  webSubmitRefused r("limited");
  r.Limited = true;
  r.Status = 429;
  return r;
}

webSubmitRefused webSubmitRefused::Invalid(std::string field) {
  // The text is built from `field` before the last line moves it away, so the two must keep this
  // order.
  webSubmitRefused r("invalid: " + field);
  r.Status = 400;
  r.Code = "invalid";
  r.Field = std::move(field);
  return r;
}

webSubmitRefused webSubmitRefused::Refuse(int status, std::string code, ordered_json extra) {
  // Constructed from `code` while it still has its value; the move into Code comes after.
  webSubmitRefused r(code);
  r.Status = status;
  r.Code = std::move(code);
  r.Extra = std::move(extra);
  return r;
}

webSubmitRefused webSubmitRefused::Closed(std::string code, std::string message) {
  webSubmitRefused r(code);
  r.Status = 409;
  r.Code = std::move(code);
  // Carries the availability's own message along, since the reason code alone does not hold the
  // text meant for the customer.
  r.Message = std::move(message);
  return r;
}

// Runs the rules in a fixed order and throws at the first that fails, so the order decides which
// refusal a customer sees. Tests of the submitted values mostly come before pricing, which reads
// the menu, and the limit by phone is charged last.
store::WebOrderInput webSubmitRules::Check(std::int64_t establishmentID, const store::Settings& settings,
                                           store::Time now, const webSubmission& s) const {
  using refused = webSubmitRefused;
  const corvanel::weborders::Availability a = corvanel::weborders::Check(now, settings);  // 8
  if (!a.Open) throw refused::Closed(a.Reason, a.Message);
  // Charged only after the open test, so submissions to a closed establishment do not use up its
  // allowance.
  if (!establishmentLimit_.allow(std::to_string(establishmentID))) throw refused::Limit();  // 9
  if (!offered(a.Modes, s.mode)) throw refused::Invalid("mode");                              // 10
  if (std::string code = webCartCheck(s.items, settings); !code.empty()) {                  // 11
    throw refused::Refuse(400, std::move(code));
  }
  std::vector<std::string> cartIDs;  // 12
  for (const webCartLine& l : s.items) {
    // The cart id is optional: a line without one is accepted, but the test for a bag already
    // ordered cannot see it.
    if (l.CartID.empty()) continue;
    // The same id twice in one bag is refused like a misshapen one, so the list stored with the
    // order has no duplicates.
    if (!cartIDShaped(l.CartID) || offered(cartIDs, l.CartID)) throw refused::Refuse(400, "items");
    cartIDs.push_back(l.CartID);
  }
  // Skips the lookup when no line has an id. The ids are stored with the order further down, so
  // sending the same bag again after its order exists ends here with 409.
  if (!cartIDs.empty() && !webOrders_.ConfirmedWebCartLines(establishmentID, cartIDs).empty()) {  // 13
    throw refused::Refuse(409, "cart_already_ordered");
  }
  const bool delivery = s.mode == "delivery";
  std::optional<store::WebOrderDistrict> district;
  if (delivery) {  // 14
    // Stays empty for a pickup, even if a district was sent, and the order then gets an empty
    // district name.
    district = settings.WebOrderDistrictByID(s.districtID);
    if (!district) throw refused::Invalid("district");
  }
  if (!offered(settings.WebOrderPayments(webPixReady(settings)), s.method)) throw refused::Invalid("payment");  // 15
  // Called only to see whether any text is left; the submitted name itself goes on to the order.
  // Street and number are tested the same way.
  if (store::WebOrderText(s.name, 80).empty()) throw refused::Invalid("name");                                 // 16
  // The normalized number feeds both the limit below and the order, so different ways of writing
  // one phone count together.
  const std::optional<std::string> phone = corvanel::weborders::NormalizePhone(s.phone);                               // 17
  if (!phone) throw refused::Invalid("phone");
  // Only street and number are required for a delivery; complement and reference may be empty.
  if (delivery) {  // 18
    if (store::WebOrderText(s.street, 120).empty()) throw refused::Invalid("street");
    if (store::WebOrderText(s.number, 20).empty()) throw refused::Invalid("number");
  }
  const std::string note = trimText(s.note);  // 19
  if (overRunes(note, kMaxNote)) throw refused::Invalid("note");
  if (!s.consent) throw refused::Invalid("consent");  // 20

  // The bag is priced afresh from the current menu. No price of the browser enters the order; its
  // total serves only for the comparison below.
  const webQuoteResult quote = webQuoteFor(menu_, establishmentID, s.items, s.mode, settings, s.districtID, now);  // 21
  if (quote.TooLarge) throw refused::Refuse(400, "items");
  // Comes before the unavailable test, so a bag with both problems is refused as "out_of_stock".
  // The attached quote still marks every line with its own problem.
  if (!quote.OutOfStock.empty()) {  // 22
    throw refused::Refuse(409, "out_of_stock",
                          ordered_json{{"items", quote.OutOfStock}, {"quote", webQuoteJSON(quote)}});
  }
  if (!quote.Unavailable.empty()) {  // 23
    throw refused::Refuse(409, "item_unavailable",
                          ordered_json{{"items", quote.Unavailable}, {"quote", webQuoteJSON(quote)}});
  }
  // Compares the subtotal without the delivery fee: with a minimum of 3000, a subtotal of 2500 and
  // a fee of 700 are refused, though the total is 3200.
  if (quote.SubtotalCents < settings.WebOrdersMinimumCents) {  // 24
    throw refused::Refuse(
        409, "minimum", ordered_json{{"minimumCents", settings.WebOrdersMinimumCents}, {"quote", webQuoteJSON(quote)}});
  }
  // The customer must have seen this exact total. A lower one is refused as well as a higher one,
  // and the new quote goes back to be confirmed.
  if (!s.expectedTotal || *s.expectedTotal != quote.TotalCents) {  // 25
    throw refused::Refuse(409, "quote_changed", ordered_json{{"quote", webQuoteJSON(quote)}});
  }
  std::optional<std::int64_t> changeFor;  // 26
  // Change matters only for cash, and an amount missing or below 1 means that none is needed. For
  // other methods the value is dropped without an error.
  if (s.method == "cash" && s.changeFor && *s.changeFor >= 1) {
    // For a total of 5700, 5000 is refused, 5700 passes and so does 10000.
    if (*s.changeFor < quote.TotalCents) throw refused::Invalid("changeFor");
    changeFor = s.changeFor;
  }
  // Last of all, so a submission refused for any reason above costs the phone nothing. The
  // establishment's id in the key gives each phone a separate allowance at each establishment.
  if (!phoneLimit_.allow(std::to_string(establishmentID) + ":" + *phone)) throw refused::Limit();  // 27
  // The store counts the load limits in the creating transaction,
  // so that concurrent submissions of one phone cannot pass them together;
  // "full" and "too_many" come back as WebOrderError (409, webError).
  store::WebOrderInput in;
  in.Mode = s.mode;
  // Copies only the WebOrderLine part and leaves behind what the quote line adds to it. Every line
  // was priced, since any Problem has been refused above.
  for (const webQuoteLine& l : quote.Lines) in.Lines.push_back(static_cast<const store::WebOrderLine&>(l));
  in.CartLineIDs = cartIDs;
  in.Note = note;
  in.SubtotalCents = quote.SubtotalCents;
  in.DeliveryFeeCents = quote.DeliveryFeeCents;
  in.PaymentMethod = s.method;
  in.ChangeForCents = changeFor;
  in.PrepMinutes = static_cast<int>(settings.WebOrdersPrepMinutes);
  in.DeliveryMinutes = static_cast<int>(quote.DeliveryMinutes);
  // The district goes in by name and not by id, so the order stays readable after the district is
  // renamed or removed from the settings.
  in.District = district ? district->Name : std::string();
  in.Name = s.name;
  in.Phone = *phone;
  in.Street = s.street;
  in.HouseNumber = s.number;
  in.Complement = s.complement;
  in.Reference = s.reference;
  // Can be written as a constant because a submission without consent was refused at step 20.
  in.Consent = true;
  in.CheckoutAt = now;
  in.MaxReceived = kMaxReceived;
  in.MaxOpenPerPhone = kMaxOpenPerPhone;
  return in;
}

void registerWebOrdersPublic(Registrar& r, const webContext& c, const ErrorTable& errors) {
  Core& core = r.Core();
  r.Page("public/pedido_web");
  r.Page("public/pedido_web_acompanhar");
  // The checkout page answers an unknown slug with its error page; the rest
  // as the other routes.
  ErrorTable::Rules checkoutRules{ErrorTable::OnNotFound([&c](httpd::ResponseWriter& w, httpd::Request& req) {
    renderError(c, w, req, 404, kNoSuchCheckout);
  })};
  // The shared rules are added after the page's own NotFound rule, and this route uses this table
  // instead of `errors`.
  for (ErrorTable::Rule& rule : webError(core)) checkoutRules.push_back(std::move(rule));
  r.Route("GET", "/pedido/{slug}", AccessPublic, handlerOf(c, webCheckoutPage, r.Errors(std::move(checkoutRules))));
  r.Route("POST", "/api/public/cardapio/{slug}/sacola", AccessPublic, handlerOf(c, webCartReceipts, errors));
  r.Route("GET", "/api/public/cardapio/{slug}/pedidos-web", AccessPublic, handlerOf(c, webOrderingState, errors));
  r.Route("GET", "/pedido/{slug}/acompanhar", AccessPublic, handlerOf(c, webTrackPage, errors));
  r.Route("POST", "/api/public/pedido/{slug}/cotacao", AccessPublic, handlerOf(c, webQuote, errors));
  // Only the submission is wrapped in idempotent, since it is the route here that creates an order
  // and a repeated request must not create a second one.
  r.Route("POST", "/api/public/pedido/{slug}", AccessPublic,
          idempotent(core, webOrderScope(c), handlerOf(c, webSubmit, errors)));
  r.Route("GET", "/api/public/pedido/{slug}/acompanhar", AccessPublic, handlerOf(c, webTrack, errors));
  r.Route("GET", "/api/public/pedido/{slug}/acompanhar/eventos", AccessPublic, handlerOf(c, webTrackEvents, errors));
}

// Both hooks keep a reference to `c` and run long after this function has returned, so the context
// must outlive the registered extensions.
void extendPublicMenu(Registrar& r, const webContext& c) {
  r.Extend<publicmenu::menuCheckout>([&c](httpd::Request& req, const store::Establishment& e, const store::Settings& s) {
    return webMenuOrdering(c, req, e, s);
  });
  r.Extend<publicmenu::menuNoticeLines>(10,
                            [&c](httpd::Request& req, const store::Establishment& e, const store::Settings& s) {
                              return webMenuNotices(c, req, e, s);
                            });
}

}  // namespace corvanel::web::weborders
