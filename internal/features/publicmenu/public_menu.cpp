// GET /m/{token}/cardapio and GET /cardapio/{slug}: the guest's menu page,
// classic or app-style, with the props of its ordering island.
//
// The app-style page, its staff preview and the MenuApp props are
// public_menu_app.h; the menu clock, which the printed menu reads too, is
// menu_clock.h. In the browser this is src/guest/ of the bundle: the cart,
// the order sending both islands share, MenuOrder.vue, and MenuApp.vue with
// its page-free rules in appMenu.ts.

#include "features/publicmenu/public_menu.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>

#include "auth/cookies.h"
#include "auth/middleware.h"
#include "config/config.h"
#include "features/calls/calls.h"
#include "features/guest/presence.h"
#include "features/publicmenu/page_cache.h"
#include "features/publicmenu/page_expiry.h"
#include "features/publicmenu/public_menu_app.h"
#include "features/publicmenu/public_menu_internal.h"
#include "features/shared/admin_shared.h"
#include "features/shared/tables.h"
#include "features/translations/translation_content.h"
#include "store/areas.h"
#include "store/errors.h"
#include "store/orders.h"
#include "store/instant.h"
#include "store/menu_store.h"
#include "store/menu_rules.h"
#include "timezone/timezone.h"
#include "web/core.h"
#include "web/lang.h"
#include "web/body_splice.h"
#include "web/module.h"
#include "web/render.h"
#include "web/views/format.h"
#include "web/views/labels.h"

namespace corvanel::web::publicmenu {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// The rendered pages kept (keys and bytes): about forty pages of a 300-item
// menu.
constexpr std::size_t kPageCacheBytes = 32u << 20;

void setCache(httpd::ResponseWriter& w, std::string_view value) { w.Headers().Set("Cache-Control", value); }

void menuUnavailable(const publicMenuContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  c.core.render(w, r, 404, "public/error", "Cardápio indisponível", json("Cardápio indisponível."));
}

std::string trimmed(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// The item is orderable now: available, inside its category's hours and not sold out.
bool orderable(const store::MenuItem& item) { return item.Orderable(); }

ojson optionEntry(const translations::contentLocale* l, const store::MenuItem& item, const store::MenuOption& o) {
  ojson e{{"id", o.ID},
          {"groupName", o.GroupName},
          {"name", o.Name},
          {"kind", o.Kind},
          {"priceDeltaCents", o.PriceDeltaCents}};
  if (std::string lang = translations::optionLang(l, item.ID, o.GroupName, o.Name); !lang.empty()) e["lang"] = lang;
  if (std::string lang = translations::groupLang(l, item.ID, o.GroupName); !lang.empty()) e["groupLang"] = lang;
  return e;
}

ojson itemEntry(const translations::contentLocale* l, const views::Scope& scope, const store::MenuItem& item) {
  ojson e{{"id", item.ID}, {"name", item.Name}, {"priceCents", item.EffectivePriceCents}, {"available", orderable(item)}};
  ojson options = ojson::array();
  for (const store::MenuOption& o : item.Options) options.push_back(optionEntry(l, item, o));
  e["options"] = std::move(options);
  if (std::string lang = translations::itemNameLang(l, item.ID); !lang.empty()) e["nameLang"] = lang;
  if (item.StockQty) {
    if (*item.StockQty < 1) {
      e["soldOut"] = true;
    } else {
      e["stock"] = *item.StockQty;
    }
  }
  if (std::string text = views::AllergenLine(scope, item); !text.empty()) e["allergenText"] = text;
  return e;
}

std::string uploadURL(const std::optional<std::string>& path) {
  return path && !path->empty() ? "/uploads/" + *path : "";
}

}  // namespace

std::string menuKeyLang(const translations::contentLocale* l, const std::string& key) {
  if (!l || l->portuguese()) return "";
  return l->Untranslated(key) ? "pt-BR" : "";
}

json dishData(const translations::contentLocale* l, const views::Scope& scope, const store::MenuItem& item, bool ordersEnabled,
              bool showPrep, bool copy) {
  // Built by moving each value into its object: 300 dishes per page make
  // the copies of initializer lists and nested arrays a large share of it.
  json d = json::object();
  const auto put = [](json& o, const char* key, auto&& value) { o.emplace(key, std::forward<decltype(value)>(value)); };
  std::string search = item.Name + " " + item.Description;
  std::string tagIDs;
  json tags = json::array();
  for (const store::MenuTag& t : item.Tags) {
    search += " " + t.Name;
    if (!tagIDs.empty()) tagIDs += ' ';
    tagIDs += std::to_string(t.ID);
    json tag = json::object();
    put(tag, "ID", t.ID);
    put(tag, "Name", t.Name);
    put(tag, "Color", t.Color);
    put(tag, "Lang", menuKeyLang(l, views::ContentKey("tag", t.ID, {"name"})));
    tags.push_back(std::move(tag));
  }
  json options = json::array();
  for (const store::MenuOption& o : item.Options) {
    search += " " + o.GroupName + " " + o.Name;
    const bool variation = o.Kind == store::OptionVariation;
    json option = json::object();
    put(option, "Group", o.GroupName);
    put(option, "GroupLang", translations::groupLang(l, item.ID, o.GroupName));
    put(option, "Name", o.Name);
    put(option, "NameLang", translations::optionLang(l, item.ID, o.GroupName, o.Name));
    put(option, "Price",
        variation ? views::MoneyIn(scope, o.DisplayPriceCents) : "+ " + views::MoneyIn(scope, o.PriceDeltaCents));
    options.push_back(std::move(option));
  }
  const bool canOrder = orderable(item);
  put(d, "ID", item.ID);
  put(d, "Anchor", copy ? std::string() : "item-" + std::to_string(item.ID));
  put(d, "Name", item.Name);
  put(d, "NameLang", translations::itemNameLang(l, item.ID));
  put(d, "Description", item.Description);
  put(d, "DescriptionLang",
      item.Description.empty() ? std::string()
                               : menuKeyLang(l, views::ContentKey("item", item.ID, {"description"})));
  put(d, "Search", std::move(search));
  put(d, "TagIDs", std::move(tagIDs));
  put(d, "Allergens", item.AllergenCodes(store::AllergenContains));
  put(d, "AllergensMay", item.AllergenCodes(store::AllergenMayContain));
  put(d, "HasTags", !tags.empty());
  put(d, "Tags", std::move(tags));
  put(d, "ContainsLine", views::ContainsLine(scope, item));
  put(d, "MayContainLine", views::MayContainLine(scope, item));
  put(d, "Nutrition", views::NutritionLine(scope, item));
  put(d, "Prep", showPrep ? views::PrepLine(scope, item) : std::string());
  put(d, "HasOptions", !options.empty());
  put(d, "Options", std::move(options));
  put(d, "Price", views::MoneyIn(scope, item.EffectivePriceCents));
  put(d, "WasPrice", item.PromotionActive ? views::MoneyIn(scope, item.PriceCents) : std::string());
  put(d, "Addable", ordersEnabled && canOrder);
  put(d, "Unavailable", !canOrder);
  put(d, "Status", views::StatusLabel(scope, item));
  put(d, "ImageURL", uploadURL(item.ImagePath));
  put(d, "ImageAlt", item.ImageAlt);
  put(d, "VideoURL", uploadURL(item.VideoPath));
  put(d, "AddLabel", views::T(scope, "menu.add_label", {{"name", item.Name}}));
  put(d, "OpenLabel", views::T(scope, "menu.open_label", {{"name", item.Name}}));
  return d;
}

bool validCheckoutURL(std::string_view url) {
  if (url.starts_with("https://") || url.starts_with("http://")) return true;
  return url.starts_with('/') && !url.starts_with("//");
}

namespace {

std::vector<std::string> MenuNotices(const Core& core, httpd::Request& r, const store::Establishment& e,
                                     const store::Settings& st) {
  std::vector<std::string> out;
  for (const menuNoticeProvider& provider : core.Extensions<menuNoticeLines>()) {
    for (const std::string& text : provider(r, e, st)) {
      std::string t = trimmed(text);
      if (!t.empty()) out.push_back(std::move(t));
    }
  }
  return out;
}

}  // namespace

std::string tableMenuToLookURL(std::string_view token) {
  return "/m/" + std::string(token) + "/cardapio?sem_conta=1";
}

bool checkedIn(const std::optional<menuCustomerSignIn>& signIn, std::int64_t tableID, store::Time now) {
  return signIn && signIn->TableID == tableID && signIn->CheckInExpiresAt > now;
}

namespace {

std::optional<ojson> MenuOrderProps(const publicMenuContext& c, httpd::ResponseWriter& w, httpd::Request& r,
                                    const store::Establishment& e, const store::Table* table,
                                    const store::Settings& st) {
  if (table) {
    if (!st.OrdersEnabled) return std::nullopt;
    return ojson{{"token", table->PublicToken},
                 {"endpoint", "/api/public/m/" + table->PublicToken + "/orders"},
                 {"maxItems", st.OrdersMaxItems},
                 {"maxQuantity", store::OrderLineMaxQuantity},
                 {"requiresPresence", st.PresenceMode != "basic"}};
  }
  const menuCheckoutHookFn& hook = c.core.Extension<menuCheckout>();
  if (!hook) return std::nullopt;
  menuCheckoutAnswer answer = hook(r, e, st);
  const ojson hookProps = answer.props && answer.props->is_object() ? *answer.props : ojson::object();
  std::string checkout;
  if (auto it = hookProps.find("checkoutUrl"); it != hookProps.end() && it->is_string()) {
    checkout = it->get<std::string>();
  }
  if (!answer.open || !validCheckoutURL(checkout)) return std::nullopt;
  ojson props{{"token", ""},
              {"endpoint", ""},
              {"maxItems", st.OrdersMaxItems},
              {"maxQuantity", store::OrderLineMaxQuantity},
              {"requiresPresence", false},
              {"cartKey", "corvanel-cart:web:" + e.Slug}};
  for (auto it = hookProps.begin(); it != hookProps.end(); ++it) {
    if (it.key() == "cartKey" && (!it->is_string() || trimmed(it->get<std::string>()).empty())) continue;
    props[it.key()] = *it;
  }
  setCache(w, "no-store");
  return props;
}

}  // namespace

namespace {

// Where the handler remembers its answer to the request (menuAnswerMemo).
struct menuAnswerRecord {
  std::string request;       // the request's text
  std::uint64_t commits = 0;  // the store's commits before anything was read
};

// The answer the route's inline rule found for the request (menuAnswersInline).
struct menuInlineAnswer {
  menuKeptAnswer answer;
};

// Remembers the answer just written from `page` (with `notices` at its mark).
void rememberAnswer(const publicMenuContext& c, httpd::ResponseWriter& w, const menuAnswerRecord* remember,
                    std::shared_ptr<const menuCachedPage> page, const std::optional<std::string>& notices,
                    store::Time now) {
  if (!remember) return;
  c.answers.Put(remember->request, menuKeptAnswer{.page = std::move(page),
                                                  .cacheControl = std::string(w.Headers().Get("Cache-Control")),
                                                  .notices = notices,
                                                  .commits = remember->commits,
                                                  .givenAt = now});
}

// How a rendered page is kept: under `key` (null: not kept), with its
// span of validity and its cache header.
struct menuPageKeeping {
  menuPageKey* key = nullptr;
  store::Time renderedAt{};
  store::Time expiresAt = store::Time::max();
  bool noStore = false;
  std::string clockText;  // the server time the page carries
  std::int64_t establishmentID = 0;        // the page's establishment,
  const store::Settings* settings = nullptr;  // and its settings as read for the page
  const menuAnswerRecord* remember = nullptr;  // where the answer is remembered; null: nowhere
};

// Renders the page; with a key, keeps what the rendering wrote under it (the
// header fields it added, the bytes, where the server time stands) and
// answers from that.
void renderMenuPage(const publicMenuContext& c, httpd::ResponseWriter& w, httpd::Request& r, std::string_view page,
                    json&& data, const menuPageKeeping& keep) {
  menuPageKey* key = keep.key;
  const std::string& clockText = keep.clockText;
  if (!key) return c.core.render(w, r, 200, page, "Cardápio", std::move(data));
  const std::vector<httpd::Header::Field> before = w.Headers().Fields();
  menuCaptureWriter capture(w);
  c.core.render(capture, r, 200, page, "Cardápio", std::move(data));
  if (capture.status != 200) {
    // A failed rendering is answered as it was, and kept for nobody.
    if (capture.status != 0) w.WriteHeader(capture.status);
    if (!capture.body.empty()) w.Write(capture.body);
    return;
  }
  auto kept = std::make_shared<menuCachedPage>();
  std::vector<httpd::Header::Field> added = w.Headers().Fields();
  for (const httpd::Header::Field& f : before) {
    if (auto it = std::find(added.begin(), added.end(), f); it != added.end()) added.erase(it);
  }
  kept->headers = std::move(added);
  kept->body = std::move(capture.body);
  // The app page's props carry the server time to the second: it is the
  // one text of the page that changes with every request. A wrapper's mark
  // (the charge notices) is filled per answer too.
  const web::bodySplice* splice = r.Value<web::bodySplice>();
  kept->Prepare(splice ? splice->mark : std::string_view(), page == "public/menu_app" ? clockText : std::string());
  kept->renderedAt = keep.renderedAt;
  kept->expiresAt = keep.expiresAt;
  kept->noStore = keep.noStore;
  const std::optional<std::string> notices = takeMenuNotices(r, *kept, keep.establishmentID, *keep.settings);
  writeCachedMenuPage(w, r, *kept, clockText, notices, false);
  rememberAnswer(c, w, keep.remember, kept, notices, keep.renderedAt);
  c.pages.Put(key->take(), std::move(kept));
}

void publicMenuPage(const publicMenuContext& c, httpd::ResponseWriter& w, httpd::Request& r,
                    const menuAnswerRecord* remember) {
  // 1. The table or the establishment. The cache header comes first, so
  // that every answer carries it.
  const std::string token = r.PathValue("token");
  std::optional<store::Table> table;
  // A missing table or establishment leaves as store::NotFound: the route's
  // table answers it with the unavailable page.
  store::Establishment e;
  if (!token.empty()) {
    setCache(w, "no-store");
    if (!calls::validTableToken(token)) return menuUnavailable(c, w, r);
    table = c.tables.TableByToken(token);
    if (!table->Active) return menuUnavailable(c, w, r);
    e = c.est.Establishment(table->EstablishmentID);
  } else {
    setCache(w, "private, max-age=60");
    const std::string slug = r.PathValue("slug");
    if (!shared::matches(shared::slugPattern(), slug)) return menuUnavailable(c, w, r);
    e = c.est.EstablishmentBySlug(slug);
  }

  // 2. The page's change counters, then the settings. A signed-in staff
  // member's page carries the account's layout, and in development mode the
  // templates are read at each render: those pages are rendered for the
  // request alone. Every record a kept page is built from is read after the
  // counters, so it is never older than the values the page is kept under.
  const bool cacheable = !c.core.Config().Dev && !auth::User(r) && !auth::Session(r);
  store::MenuPageVersions versions;
  if (cacheable) versions = c.versions.PageVersions(e.ID);
  const store::Settings st = c.est.Settings(e.ID);

  // 3. The check-in gate of table ordering with customer accounts. Its
  // answer depends on the signed-in customer: such a page is not
  // remembered for the request. The table's menu to look at takes no
  // orders, so it has no gate.
  const bool toLook = table && r.Query().Get("sem_conta") == "1";
  if (table && !toLook && st.OrdersEnabled && st.CustomerAccountsEnabled) {
    remember = nullptr;
    if (!c.core.requireHTTPS(w, r)) return;
    std::optional<menuCustomerSignIn> signIn;
    if (const menuCustomerLookupFn& lookup = c.core.Extension<menuCustomer>()) {
      try {
        signIn = lookup(r, e.ID);
      } catch (const std::exception& ex) {
        throw InternalError(ex, "Falha ao consultar o cliente", {{"error", ex.what()}});
      }
    }
    if (!checkedIn(signIn, table->ID, c.core.Env().now())) {
      return httpd::Redirect(w, r, "/m/" + token + "/check-in", 303);
    }
  }

  // 4. A language choice makes the page personal.
  if (r.Query().Has("lang") || st.OfferedLanguages().size() > 1) setCache(w, "no-store");

  // 5. The language, the time and the style.
  const std::string lang = publicLang(r, st);
  const store::Time now = c.state.now();
  const menuStyleChoice style = menuStyle(r, e, st);
  if (style.preview) setCache(w, "no-store");
  const bool app = style.style == "app";

  // 6. What each request settles besides the records: the order props'
  // base (the checkout hook answers per request), the notices and the
  // customer-account link. The table's menu to look at has no order props.
  std::optional<ojson> props;
  if (!toLook) props = MenuOrderProps(c, w, r, e, table ? &*table : nullptr, st);
  const bool ordersEnabled = props.has_value();
  std::vector<std::string> notices = MenuNotices(c.core, r, e, st);
  std::string customerAccountURL;
  if (!table && st.CustomerAccountsEnabled) {
    const std::string path = "/cliente/" + e.Slug;
    customerAccountURL = c.core.Config().Dev || c.core.secureRequest(r) ? path : c.core.secureURL(path);
  }
  const std::string clockText = store::FormatTime(std::chrono::floor<std::chrono::seconds>(now));

  // 7. The page kept for the same inputs while the menu clock leaves it as
  // it was, or the establishment read again for the page rendered now.
  menuPageKey key;
  if (cacheable) {
    key.Text(r.method);
    key.Text(r.path);
    key.Text(r.raw_path);
    key.Text(r.raw_query);
    auto sidebar = auth::ReadCookie(r, "corvanel-sidebar");
    if (!sidebar) sidebar = auth::ReadCookie(r, "zev-sidebar");
    key.Bool(sidebar && sidebar->Value == "collapsed");
    // The creation time tells an establishment made again under the same id
    // (its counters start over) from the one the pages were kept for.
    key.Int(e.ID);
    key.Int(static_cast<std::int64_t>(e.CreatedAt.time_since_epoch().count()));
    key.Int(versions.Page);
    key.Int(versions.Translations);
    key.Bool(table.has_value());
    if (table) {
      key.Int(table->ID);
      key.Text(table->Label);
      key.Text(table->PublicToken);
    }
    key.Text(lang);
    key.Text(style.style);
    key.Bool(style.preview);
    key.Text(props ? props->dump() : std::string());
    key.Int(static_cast<std::int64_t>(notices.size()));
    for (const std::string& n : notices) key.Text(n);
    key.Text(customerAccountURL);
    if (auto page = c.pages.Find(key.str()); page && page->HoldsAt(now)) {
      if (page->noStore) setCache(w, "no-store");
      const std::optional<std::string> notices = takeMenuNotices(r, *page, e.ID, st);
      writeCachedMenuPage(w, r, *page, clockText, notices);
      return rememberAnswer(c, w, remember, std::move(page), notices, now);
    }
    e = c.est.Establishment(e.ID);
  }

  // 8. The menu, its translations, and until when the menu clock leaves
  // this page as it is.
  std::vector<store::MenuSection> sections = c.menu.Menu(e.ID);
  const store::Time expiresAt = menuPageExpiry(now, st, sections, app);
  std::shared_ptr<translations::contentLocale> locale = translations::loadContentLocale(c.translations, e.ID, lang);
  translations::contentLocale* l = locale.get();
  translations::overlayMenu(l, sections);
  const views::Scope scope(lang);
  const timezone::Zone zone = store::ScheduleLocation(st.Timezone);
  store::MenuSection featured;
  featured.Category.ID = 0;
  featured.Category.Name = views::T(scope, "menu.featured");

  // 9. Hours, prices and the featured copies.
  bool menuNoStore = false;
  for (store::MenuSection& section : sections) {
    if (section.Category.Schedule) {
      menuNoStore = true;
      if (!section.Category.Schedule->Contains(now, &zone)) {
        section.Closed = true;
        section.ScheduleLabel = section.Category.Schedule->Label();
      }
    }
    for (store::MenuItem& item : section.Items) {
      item.OutOfHours = section.Closed;
      const bool visible = !st.HideUnavailableItems || orderable(item);
      if (visible && (item.PromoPriceCents || item.StockQty)) menuNoStore = true;
      item.EffectivePriceCents = item.EffectivePrice(now);
      item.PromotionActive = item.EffectivePriceCents != item.PriceCents;
      for (store::MenuOption& o : item.Options) o.DisplayPriceCents = item.EffectivePriceCents + o.PriceDeltaCents;
      // The app page's rail also shows the dishes on promotion.
      if (visible && (item.Featured || (app && item.PromotionActive))) featured.Items.push_back(item);
    }
  }
  if (menuNoStore) setCache(w, "no-store");
  const menuPageKeeping keep{.key = cacheable ? &key : nullptr,
                             .renderedAt = now,
                             .expiresAt = expiresAt,
                             .noStore = menuNoStore,
                             .clockText = clockText,
                             .establishmentID = e.ID,
                             .settings = &st,
                             .remember = cacheable ? remember : nullptr};
  // The tags and, for an app page that takes orders, the pairings.
  std::vector<store::MenuTag> tags = c.menuExtras.MenuTags(e.ID);
  std::optional<menuPairingMap> pairings;
  if (props && app) pairings = menuPairings(c, e.ID);

  // 10. The page model.
  json data{{"Establishment", establishmentData(e)}, {"Table", nullptr}};
  if (table) {
    data["Table"] = {{"ID", table->ID}, {"Label", table->Label}, {"URL", "/m/" + token}};
  } else if (st.CustomerAccountsEnabled) {
    data["CustomerAccountURL"] = customerAccountURL;
  }

  // 11. The order props: every item once, hidden ones included.
  if (props) {
    ojson items = ojson::array();
    for (const store::MenuSection& section : sections) {
      for (const store::MenuItem& item : section.Items) {
        ojson entry = itemEntry(l, scope, item);
        if (app) appCatalogEntry(entry, &*pairings, item);
        items.push_back(std::move(entry));
      }
    }
    (*props)["items"] = std::move(items);
    data["OrdersEnabled"] = true;
    if (!app) data["OrderPropsScript"] = menuPropsScript("menu-order-props", *props);
  }

  // 12. Hidden items leave the page.
  if (st.HideUnavailableItems) {
    for (store::MenuSection& section : sections) {
      std::erase_if(section.Items, [](const store::MenuItem& item) { return !orderable(item); });
    }
  }

  // 13. The allergen filters of the dishes left.
  std::set<std::string, std::less<>> codes;
  for (const store::MenuSection& section : sections) {
    for (const store::MenuItem& item : section.Items) {
      for (const store::MenuAllergen& a : item.Allergens) codes.insert(a.Code);
    }
  }
  json filters = json::array();
  for (const store::Allergen& a : store::Allergens()) {
    if (!codes.contains(a.Code)) continue;
    filters.push_back(
        {{"Code", a.Code}, {"Label", views::T(scope, "menu.free.without", {{"name", views::AllergenName(scope, a.Code)}})}});
  }
  data["HasAllergenFilters"] = !filters.empty();
  data["AllergenFilters"] = std::move(filters);

  // 14. The tags.
  translations::overlayTags(l, tags);
  json tagList = json::array();
  for (const store::MenuTag& t : tags) {
    tagList.push_back({{"ID", t.ID},
                       {"Name", t.Name},
                       {"Color", t.Color},
                       {"Lang", menuKeyLang(l, views::ContentKey("tag", t.ID, {"name"}))}});
  }
  data["HasTags"] = !tagList.empty();
  data["Tags"] = std::move(tagList);
  data["HasFilters"] = data["HasTags"].get<bool>() || data["HasAllergenFilters"].get<bool>();

  // 15. The notices.
  data["AllergenNotice"] = translations::localText(l, "allergen_notice", st.AllergenNotice);
  data["AllergenNoticeLang"] = st.AllergenNotice.empty() ? "" : menuKeyLang(l, views::ContentKey("text", 0, {"allergen_notice"}));
  data["ShowPrepTime"] = st.MenuShowPrepTime;
  data["Notices"] = std::move(notices);
  if (style.preview) data["Preview"] = style.style;

  // 16. The app page, or the classic sections with the featured one first
  // when it has dishes.
  const auto brand = shared::brandProps(e);
  data["CoverURL"] = coverURL(e.Branding);
  data["LogoURL"] = brand.at("logoUrl");
  data["Initial"] = views::Initial(e.Name);
  data["Heading"] = table ? views::T(scope, "menu.title") + " · " + table->Label : views::T(scope, "menu.title");
  if (app) {
    const appMenu view = appMenuView(l, e, table ? &*table : nullptr, now, props ? &*props : nullptr, st, sections,
                                     featured.Items);
    data["App"] = appMenuData(view, l, scope, st.MenuShowPrepTime);
    return renderMenuPage(c, w, r, "public/menu_app", std::move(data), keep);
  }
  json list = json::array();
  json index = json::array();
  const auto addSection = [&](const store::MenuSection& section, bool isFeatured) {
    if (section.Items.empty()) return;
    json dishes = json::array();
    for (const store::MenuItem& item : section.Items) {
      dishes.push_back(dishData(l, scope, item, ordersEnabled, st.MenuShowPrepTime, isFeatured));
    }
    const std::string anchor = "categoria-" + std::to_string(section.Category.ID);
    const std::string nameLang =
        isFeatured ? "" : menuKeyLang(l, views::ContentKey("category", section.Category.ID, {"name"}));
    std::string closedNote;
    if (section.Closed) {
      closedNote = views::T(scope, "menu.category_closed",
                            {{"schedule", views::ScheduleText(scope, section.Category.Schedule, section.ScheduleLabel)}});
    }
    list.push_back({{"ID", section.Category.ID},
                    {"Anchor", anchor},
                    {"Name", section.Category.Name},
                    {"NameLang", nameLang},
                    {"ClosedNote", closedNote},
                    {"Items", std::move(dishes)}});
    index.push_back({{"Anchor", anchor}, {"Name", section.Category.Name}, {"NameLang", nameLang}});
  };
  addSection(featured, true);
  for (const store::MenuSection& section : sections) addSection(section, false);
  data["HasSections"] = !list.empty();
  data["Sections"] = std::move(list);
  data["Index"] = std::move(index);
  renderMenuPage(c, w, r, "public/menu", std::move(data), keep);
}

// The page with all its reads (the records, the counters, the kept page's
// notices) from one snapshot: one reader connection and one read
// transaction for the page instead of one for each of its statements, and
// records that all belong to one instant.
void snapshotMenuPage(const publicMenuContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  if (c.core.Config().Dev || auth::User(r) || auth::Session(r)) {
    return c.work.Snapshot([&] { publicMenuPage(c, w, r, nullptr); });
  }
  // The same request answered a moment ago, with nothing written since: the
  // same answer, read from nothing. The count is taken before the snapshot
  // starts, so the records the page is built from are never older than it.
  const store::Time now = c.state.now();
  const std::uint64_t commits = c.versions.LocalCommits();
  std::optional<menuKeptAnswer> again;
  menuAnswerRecord record{.request = {}, .commits = commits};
  if (auto* inlined = r.Value<menuInlineAnswer>()) {
    again = std::move(inlined->answer);
  } else {
    record.request = menuAnswerMemo::RequestText(r, c.core.secureRequest(r));
    again = c.answers.Find(record.request, commits, now);
    if (!again) return c.work.Snapshot([&] { publicMenuPage(c, w, r, &record); });
  }
  if (!again->cacheControl.empty()) w.Headers().Set("Cache-Control", again->cacheControl);
  std::optional<std::string> notices;
  if (auto* splice = r.Value<web::bodySplice>(); splice && !splice->taken && again->notices) {
    splice->taken = true;
    notices = std::move(again->notices);
  }
  writeCachedMenuPage(w, r, *again->page, store::FormatTime(std::chrono::floor<std::chrono::seconds>(now)), notices);
}

// The routes' inline rule: a request whose answer the memo still holds is
// answered from memory alone, so it may be answered on the connection's own
// thread; the answer found goes with the request.
bool menuAnswersInline(const publicMenuContext& c, httpd::Request& r) {
  if (c.core.Config().Dev) return false;
  std::optional<menuKeptAnswer> again = c.answers.Find(menuAnswerMemo::RequestText(r, c.core.secureRequest(r)),
                                                       c.versions.LocalCommits(), c.state.now());
  if (!again) return false;
  r.SetValue(std::make_shared<menuInlineAnswer>(menuInlineAnswer{std::move(*again)}));
  return true;
}

}  // namespace

void registerPublicMenu(Registrar& r) {
  r.LanguagePage("public/menu");
  r.LanguagePage("public/menu_app");
  r.GuestPages({.Prefix = "/cardapio/", .ClientAssets = true, .Footer = true, .ChargeNotices = true});
  auto own = std::make_unique<publicMenu>();
  own->now = r.Env().now;
  publicMenu& state = r.Own(std::move(own));
  r.Provide(state);
  r.Declare<menuCheckout>("public menu's checkout");
  r.Declare<menuNoticeLines>("public menu's notices");
  r.Declare<menuCustomer>("public menu's signed-in customer");
  const store::Areas& stores = r.Stores();
  menuPageCache& pages = r.Own(std::make_unique<menuPageCache>(kPageCacheBytes));
  menuAnswerMemo& answers = r.Own(std::make_unique<menuAnswerMemo>());
  auto& c = r.Own(std::make_unique<publicMenuContext>(
      publicMenuContext{r.Core(), stores.tables, stores.establishments, stores.menu, stores.menuExtras,
                        stores.menuPairings, stores.translations, state, pages, stores.menuPageVersions,
                        stores.work, answers}));
  for (const char* page : {"public/menu", "public/menu_app"}) {
    r.Page(views::PageOptions{.Name = page, .Partials = {{"partials/menu_filters.html", "menu_filters"}}});
  }
  r.Core().Service<privacyProviders>().AddStorage(70, appMenuPrivacy);
  const auto answersInline = [&c](httpd::Request& req) { return menuAnswersInline(c, req); };
  const RoutePolicy policy{.guestPage = true, .inlineWhen = answersInline};
  const ErrorTable& errors = r.Errors({ErrorTable::OnNotFound(
      [&c](httpd::ResponseWriter& w, httpd::Request& req) { menuUnavailable(c, w, req); })});
  r.Route("GET", "/m/{token}/cardapio", AccessPublic, handlerOf(c, snapshotMenuPage, errors),
          RoutePolicy{.token = &guest::tableToken, .guestPage = true, .inlineWhen = answersInline});
  r.Route("GET", "/cardapio/{slug}", AccessPublic, handlerOf(c, snapshotMenuPage, errors), policy);
}

}  // namespace corvanel::web::publicmenu
