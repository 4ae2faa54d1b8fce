// The app-style guest menu: style choice, the app's keys on the order
// props, the app view and its island props, and the privacy entry.

#include "features/publicmenu/public_menu_app.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "auth/middleware.h"
#include "features/guest/presence.h"
#include "features/publicmenu/page_expiry.h"
#include "features/publicmenu/public_menu_internal.h"
#include "features/translations/translation_content.h"
#include "store/checks.h"
#include "store/instant.h"
#include "timezone/timezone.h"
#include "web/core.h"
#include "web/lang.h"
#include "web/render.h"
#include "web/views/format.h"
#include "web/views/labels.h"

namespace corvanel::web::publicmenu {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// appMenuView pastes the saved name into an asset address, so only an exact, case-sensitive match
// with an entry here may reach the page: "selo" gives a logo, while "Selo" and "estrela" give
// none.
constexpr std::array<std::string_view, 6> kLogoPresets = {"circulo", "losango", "selo", "escudo", "hexagono", "folha"};
// Indexed by weekday number, with 0 for Sunday. The order has to stay, since appShortSchedule uses
// the days that views::ScheduleRun returns directly as indexes here.
constexpr std::array<std::string_view, 7> kShortDays = {"dom", "seg", "ter", "qua", "qui", "sex", "sáb"};
constexpr std::string_view kMinus = "\u2212";

// Missing and empty paths both give an empty string, which the callers take as "no file", so a
// bare "/uploads/" is never handed out. "1/pizza.mp4" becomes "/uploads/1/pizza.mp4".
std::string uploadPath(const std::optional<std::string>& path) {
  return path && !path->empty() ? "/uploads/" + *path : "";
}

// The HH:MM window of a schedule or opening row, when both ends read and differ.
bool validWindow(std::string_view opens, std::string_view closes) {
  // Only difference is checked, not order, so a window past midnight such as 18:00 to 02:00
  // counts. Equal ends such as 12:00 to 12:00 do not, and neither does "9:00", which clockMinutes
  // does not read.
  const auto from = guest::clockMinutes(opens);
  const auto to = guest::clockMinutes(closes);
  return from && to && *from != *to;
}

// Builds the "opening" entry, which the island gets with or without ordering. The closed message
// comes in already translated or defaulted, so the browser shows the same text as the page.
// serverTime is cut to whole seconds.
ojson openingObject(store::Time now, const store::Settings& st, const std::string& closedMessage) {
  ojson hours = ojson::array();
  for (const store::OpeningHour& h : st.OpeningHours) {
    hours.push_back({{"weekday", h.Weekday}, {"opens", h.Opens}, {"closes", h.Closes}, {"closed", h.Closed}});
  }
  ojson o{{"hours", std::move(hours)},
          {"timezone", st.Timezone},
          {"serverTime", store::FormatTime(std::chrono::floor<std::chrono::seconds>(now))},
          {"blocksOrders", st.BlockCallsWhenClosed},
          {"closedMessage", closedMessage}};
  // The zone's offset and until when it holds: the browser reads the wall
  // clock from it rather than from its own zone data, whose first use costs
  // a phone a long pause.
  if (const auto zone = timezone::Zone::Load(st.Timezone)) {
    // The look ahead is one day at most: offsetUntil is the next change of offset or, when none
    // comes sooner, the same second tomorrow. For São Paulo at 2026-03-03T23:00:00Z that gives
    // utcOffset -10800 and offsetUntil 2026-03-04T23:00:00Z. A zone that does not load leaves both
    // keys out.
    const store::Time at = std::chrono::floor<std::chrono::seconds>(now);
    o["utcOffset"] = zone->OffsetAt(at);
    o["offsetUntil"] = store::FormatTime(offsetHoldsUntil(at, *zone, at + std::chrono::days(1)));
  }
  return o;
}

// The price block of a dish: the struck regular price on promotion, the
// "from" prefix when the variations make the price vary, the price.
json priceData(const views::Scope& scope, const appItem& item) {
  // newAppItem has already added the cheapest variations to both prices. A dish of 2500 on
  // promotion at 2000, with sizes at 0 and +1000, has From at 2000 cents, Was at 2500 and Varies
  // true. Outside a promotion Was stays empty although FullFromCents is filled.
  return {{"From", views::MoneyIn(scope, item.FromCents)},
          {"Was", item.PromotionActive ? views::MoneyIn(scope, item.FullFromCents) : ""},
          {"Varies", item.Varies}};
}

// Extends the classic page's dish data instead of building its own, so the filter attributes stay
// the same in both styles. It asks for a copy without ordering, which carries no classic anchor;
// appMenuData gives the app's own anchor afterwards.
json appDishData(const translations::contentLocale* l, const views::Scope& scope, const appItem& item, bool showPrep) {
  json d = dishData(l, scope, item, false, showPrep, true);
  json groups = json::array();
  for (const appGroup& g : item.Groups) {
    json options = json::array();
    // Runs by index because the template must know whether a comma follows: the last option gets
    // Comma false. An option without a price difference has an empty Sign and therefore an empty
    // Money, so it shows its name alone.
    for (std::size_t i = 0; i < g.Options.size(); ++i) {
      const appOption& o = g.Options[i];
      options.push_back({{"Name", o.Name},
                         {"NameLang", translations::optionLang(l, item.ID, g.Name, o.Name)},
                         {"Sign", o.Sign},
                         {"Money", o.Sign.empty() ? "" : views::MoneyIn(scope, o.AbsCents)},
                         {"Comma", i + 1 < g.Options.size()}});
    }
    groups.push_back({{"Name", g.Name},
                      {"NameLang", translations::groupLang(l, item.ID, g.Name)},
                      {"Hint", views::GroupHint(scope, g.Required, static_cast<int>(g.Options.size()))},
                      {"Options", std::move(options)}});
  }
  d["Groups"] = std::move(groups);
  d["HasGroups"] = !item.Groups.empty();
  d["Off"] = !item.Orderable();
  d["Promo"] = item.PromotionActive;
  d["Price"] = priceData(scope, item);
  d["VideoURL"] = item.VideoURL();
  d["Initial"] = views::Initial(item.Name);
  return d;
}

}  // namespace

// Any saved value but "app" counts as classic. The signed-in user is looked up only after a valid
// style was asked for, so an ordinary request for the menu does not reach that look-up.
menuStyleChoice menuStyle(httpd::Request& r, const store::Establishment& e, const store::Settings& st) {
  const std::string saved = st.MenuStyle == "app" ? "app" : "classic";
  const std::string_view asked = r.Query().Get("previa");
  if (asked != "classic" && asked != "app") return {saved, false};
  const store::User* u = auth::User(r);
  // The role alone is not enough: a manager of another establishment also falls back to the saved
  // style, with no preview line.
  if (!u || u->EstablishmentID != e.ID || (u->Role != store::RoleAdmin && u->Role != store::RoleManager)) {
    return {saved, false};
  }
  // The preview flag is set even when the asked style equals the saved one; it tells that staff
  // asked, not that the styles differ.
  return {std::string(asked), true};
}

menuPairingMap menuPairings(const publicMenuContext& c, std::int64_t establishmentID) {
  return c.menuPairings.MenuPairings(establishmentID);
}

void appCatalogEntry(ojson& entry, const menuPairingMap* pairings, const store::MenuItem& item) {
  entry["categoryId"] = item.CategoryID;
  if (item.Featured) entry["featured"] = true;
  if (std::string image = uploadPath(item.ImagePath); !image.empty()) entry["image"] = std::move(image);
  if (std::string contains = item.AllergenCodes(store::AllergenContains); !contains.empty()) {
    entry["contains"] = std::move(contains);
  }
  // `pairings` may be null, and a dish without a row in it is treated like one with an empty list:
  // no "pairs" key at all. The ids keep the order of the list.
  if (pairings) {
    if (auto it = pairings->find(item.ID); it != pairings->end() && !it->second.empty()) entry["pairs"] = it->second;
  }
}

// Required is looked at before the count, so a variation group with a single option still asks for
// a choice. newAppItem creates a group together with its first option, so the count is at least 1
// for the groups it makes.
std::string appGroup::Hint() const {
  if (Required) return "obrigatório, escolha 1";
  if (Options.size() == 1) return "opcional";
  return "opcional, escolha até " + std::to_string(Options.size());
}

std::string appItem::VideoURL() const { return uploadPath(VideoPath); }

// One pass sorts the options into groups and keeps the lowest and highest difference of each
// variation group. The lows are then added to both prices, as one option of each such group must
// be taken. Sizes 0/+500 and doughs -200/+300 give low -200 and high 800, so 3000 starts at 2800
// and varies.
appItem newAppItem(const store::MenuItem& item) {
  appItem out;
  static_cast<store::MenuItem&>(out) = item;
  out.FromCents = item.EffectivePriceCents;
  out.FullFromCents = item.PriceCents;

  struct range {
    std::int64_t low = 0, high = 0;
  };
  std::vector<std::pair<std::string, std::string>> keys;  // kind and group name of each group
  std::vector<std::optional<range>> ranges;               // of each variation group
  for (const store::MenuOption& o : item.Options) {
    // The kind belongs to the key, so a variation "Borda" and an add-on "Borda" stay two groups.
    // `keys`, `ranges` and `out.Groups` grow together, and index g means the same group in each.
    const std::pair<std::string, std::string> key{o.Kind, o.GroupName};
    auto at = std::find(keys.begin(), keys.end(), key);
    // Computed before push_back, which may invalidate `at`. For a new key it equals the old size,
    // which is exactly the index the new group gets.
    std::size_t g = static_cast<std::size_t>(at - keys.begin());
    if (at == keys.end()) {
      keys.push_back(key);
      ranges.emplace_back();
      out.Groups.push_back({.Name = o.GroupName, .Required = o.Kind == store::OptionVariation, .Options = {}});
    }
    const std::int64_t delta = o.PriceDeltaCents;
    out.Groups[g].Options.push_back({.Name = o.Name,
                                     .Sign = delta > 0 ? "+" : delta < 0 ? std::string(kMinus) : "",
                                     .AbsCents = delta < 0 ? -delta : delta});
    // Add-ons may be left out, so they never move the starting price: cheese at +300 leaves a dish
    // of 3000 at 3000. Their range stays empty and the sum below skips it.
    if (o.Kind != store::OptionVariation) continue;
    // Starts empty rather than at zero so that the first real difference sets both ends. Two sizes
    // at +500 give low 500 and high 500: the dish starts at 3500 and does not vary.
    std::optional<range>& r = ranges[g];
    if (!r) {
      r = range{delta, delta};
    } else {
      r->low = std::min(r->low, delta);
      r->high = std::max(r->high, delta);
    }
  }
  std::int64_t low = 0, high = 0;
  for (const std::optional<range>& r : ranges) {
    if (!r) continue;
    low += r->low;
    high += r->high;
  }
  out.FromCents += low;
  out.FullFromCents += low;
  out.Varies = low != high;
  return out;
}

std::string appShortSchedule(const std::optional<store::MenuSchedule>& schedule) {
  if (!schedule) return "";
  const views::ScheduleRunResult run = views::ScheduleRun(schedule->Days);
  std::string days;
  // A run of days may wrap around the week: Friday to Sunday reads "sex a dom". Days without a run
  // are listed in the order ScheduleRun gives them, as in "sáb, dom". Every day leaves `days`
  // empty, so only the hours are shown.
  if (run.First >= 0) {
    days = std::string(kShortDays[static_cast<std::size_t>(run.First)]) + " a " +
           std::string(kShortDays[static_cast<std::size_t>(run.Last)]);
  } else if (!run.EveryDay) {
    for (int d : run.Days) {
      if (!days.empty()) days += ", ";
      days += kShortDays[static_cast<std::size_t>(d)];
    }
  }
  std::string times;
  if (validWindow(schedule->Opens, schedule->Closes)) times = schedule->Opens + "–" + schedule->Closes;
  if (days.empty()) return times;
  if (times.empty()) return days;
  return days + " · " + times;
}

std::string appOpeningTextIn(std::string_view lang, bool open, std::string_view label) {
  const views::Scope scope(lang);
  if (open) return views::T(scope, "opening.open_now");
  // The Portuguese prefix is the only sign that a next opening is known, so this check depends on
  // the wording of openingState's label. "Abre às 18:00" on an English page becomes "Closed now ·
  // Opens at 18:00".
  if (!label.starts_with("Abre")) return views::T(scope, "opening.closed_now");
  return views::T(scope, "opening.closed_now_opens", {{"label", openingLabelIn(lang, label)}});
}

std::string appOpeningTodayIn(std::string_view lang, store::Time now, const store::Settings& st) {
  const timezone::Zone zone = timezone::Zone::Load(st.Timezone).value_or(timezone::Zone::UTC());
  const int weekday = zone.ToLocal(now).Weekday;
  // The weekday is the local one: 2026-03-03 01:00 UTC is still Monday in São Paulo and reads
  // Monday's row. With two rows for a day the first decides, even when the second is closed.
  const auto row = std::find_if(st.OpeningHours.begin(), st.OpeningHours.end(),
                                [&](const store::OpeningHour& h) { return h.Weekday == weekday; });
  if (row == st.OpeningHours.end()) return "";
  const views::Scope scope(lang);
  if (row->Closed) return views::T(scope, "opening.today_closed");
  if (!guest::clockMinutes(row->Opens) || !guest::clockMinutes(row->Closes)) return "";
  if (row->Opens == "00:00" && row->Closes == "23:59") return "";
  return views::T(scope, "opening.today", {{"opens", row->Opens}, {"closes", row->Closes}});
}

appMenu appMenuView(translations::contentLocale* l, const store::Establishment& e, const store::Table* table, store::Time now,
                    ojson* orderProps, const store::Settings& st, const std::vector<store::MenuSection>& sections,
                    const std::vector<store::MenuItem>& featured) {
  appMenu m;
  // 1. The page language.
  const std::string lang = l ? l->lang : "pt-BR";
  const views::Scope scope(lang);

  // 2-3. The brand: a preset logo only without an uploaded one; a valid colour.
  const store::Branding& b = e.Branding;
  if (b.LogoPath.empty() && std::find(kLogoPresets.begin(), kLogoPresets.end(), b.LogoPreset) != kLogoPresets.end()) {
    m.LogoPreset = "/static/presets/logos/" + b.LogoPreset + ".svg";
  }
  if (!b.Color.empty() && store::ValidColor(b.Color)) m.BrandColor = b.Color;

  // 4. Ordering.
  m.Ordering = orderProps != nullptr;

  // 5. The sections that still have dishes.
  ojson categories = ojson::array();
  for (const store::MenuSection& section : sections) {
    // Skipped before both lists are filled, so the island's categories name exactly the sections
    // the page shows.
    if (section.Items.empty()) continue;
    appSection out{.Category = section.Category,
                   .Closed = section.Closed,
                   .ScheduleLabel = section.ScheduleLabel,
                   .ShortSchedule = "",
                   .Items = {}};
    if (section.Closed) {
      out.ShortSchedule = lang == "pt-BR" ? appShortSchedule(section.Category.Schedule)
                                          : views::ShortSchedule(scope, section.Category.Schedule);
    }
    for (const store::MenuItem& item : section.Items) out.Items.push_back(newAppItem(item));
    categories.push_back({{"id", section.Category.ID}, {"name", section.Category.Name}});
    m.Sections.push_back(std::move(out));
  }

  // 6. The rail.
  for (const store::MenuItem& item : featured) m.Rail.push_back(newAppItem(item));

  // 7. The opening chip and today's hours.
  const auto [open, label] = guest::openingState(now, st);
  m.Open = open;
  m.OpeningText = appOpeningTextIn(lang, open, label);
  m.OpeningToday = appOpeningTodayIn(lang, now, st);

  // 8. The closed message.
  std::string closedMessage = translations::localText(l, "closed_message", st.ClosedMessage);
  if (closedMessage.empty()) closedMessage = views::T(scope, "opening.closed_message");

  // 9. The closed notice when calls are blocked.
  if (!open && st.BlockCallsWhenClosed) {
    // The built-in message is already in the page language, so only an establishment's own text
    // without a translation is marked for the lang attribute.
    m.Notices.push_back({.Text = closedMessage,
                         .Alert = true,
                         .Untranslated = !st.ClosedMessage.empty() && !translations::textTranslated(l, "closed_message")});
  }

  // 10. The island's props.
  m.Props = ojson{{"ordering", false}, {"opening", openingObject(now, st, closedMessage)}};
  if (orderProps) {
    // The values are moved out, so the caller must not read them afterwards. "ordering" is set
    // after the loop and therefore holds whatever the order props carried.
    for (auto it = orderProps->begin(); it != orderProps->end(); ++it) m.Props[it.key()] = std::move(*it);
    m.Props["ordering"] = true;
    m.Props["categories"] = std::move(categories);
    if (table) {
      // A missing, empty or non-text key is replaced with one made from the table's token, so the
      // bags of two tables stay apart in one browser. A key already given is kept.
      const auto key = m.Props.find("cartKey");
      if (key == m.Props.end() || !key->is_string() || key->get<std::string>().empty()) {
        m.Props["cartKey"] = "corvanel-cart:" + table->PublicToken;
      }
    }
  }
  return m;
}

json appMenuData(const appMenu& m, const translations::contentLocale* l, const views::Scope& scope, bool showPrep) {
  json sections = json::array();
  json index = json::array();
  // The rail leads the index and uses 0 where the other anchors have the category id. Without
  // featured dishes the entry is left out, so no index link points at a missing rail.
  if (!m.Rail.empty()) {
    index.push_back({{"Anchor", "categoria-0"}, {"Name", views::T(scope, "menu.featured")}, {"NameLang", ""},
                     {"Closed", false}, {"ShortSchedule", ""}});
  }
  for (const appSection& s : m.Sections) {
    json items = json::array();
    for (const appItem& item : s.Items) {
      json d = appDishData(l, scope, item, showPrep);
      // Set here and not in appDishData because the rail shows the same dish once more, and an id
      // may occur only once in a page.
      d["Anchor"] = "prato-" + std::to_string(item.ID);
      items.push_back(std::move(d));
    }
    const std::string anchor = "categoria-" + std::to_string(s.Category.ID);
    const std::string nameLang = menuKeyLang(l, views::ContentKey("category", s.Category.ID, {"name"}));
    std::string closedNote;
    if (!s.ScheduleLabel.empty()) {
      closedNote = views::T(scope, "menu.category_closed",
                            {{"schedule", views::ScheduleText(scope, s.Category.Schedule, s.ScheduleLabel)}});
    }
    sections.push_back({{"ID", s.Category.ID},
                        {"Anchor", anchor},
                        {"Name", s.Category.Name},
                        {"NameLang", nameLang},
                        {"ClosedNote", closedNote},
                        {"Items", std::move(items)}});
    index.push_back({{"Anchor", anchor},
                     {"Name", s.Category.Name},
                     {"NameLang", nameLang},
                     {"Closed", s.Closed},
                     {"ShortSchedule", s.ShortSchedule}});
  }
  json rail = json::array();
  for (const appItem& item : m.Rail) rail.push_back(appDishData(l, scope, item, showPrep));
  json notices = json::array();
  for (const appNotice& n : m.Notices) {
    notices.push_back({{"Text", n.Text}, {"Alert", n.Alert}, {"Untranslated", n.Untranslated}});
  }
  return {{"Sections", std::move(sections)},
          {"HasSections", !m.Sections.empty()},
          {"Index", std::move(index)},
          {"Rail", std::move(rail)},
          {"HasRail", !m.Rail.empty()},
          {"Open", m.Open},
          {"OpeningText", m.OpeningText},
          {"OpeningToday", m.OpeningToday},
          {"Notices", std::move(notices)},
          {"Ordering", m.Ordering},
          {"BrandColor", m.BrandColor},
          {"LogoPresetURL", m.LogoPreset},
          {"PropsScript", menuPropsScript("menu-app-props", m.Props)}};
}

// `id` is written as it comes, so it must be a plain name such as "menu-app-props"; only the props
// pass through views::VueProps.
std::string menuPropsScript(std::string_view id, const ojson& props) {
  std::string out = "<script type=\"application/json\" id=\"";
  out += id;
  out += "\">";
  out += views::VueProps(props);
  out += "</script>";
  return out;
}

privacyStorage appMenuPrivacy(Core&, const privacyContext& c) {
  const bool appOrders = c.Settings.MenuStyle == "app" && c.Settings.OrdersEnabled;
  // The generic page speaks for no single establishment, so it gets the entry whatever the
  // settings say, with one more sentence limiting it below.
  if (!c.Generic && !appOrders) return {};
  std::string when = "Ao enviar um pedido pelo cardápio da mesa.";
  if (c.Generic) when += " Só nos estabelecimentos que usam o cardápio com sacola.";
  return {.Cookies = {},
          .Device = {{.Name = "corvanel-cart:<código da mesa>:pedidos",
                      .Purpose = "Guarda, somente no seu aparelho, os pratos, as opções e as quantidades dos últimos "
                                 "pedidos enviados por ele nesta mesa, para o botão “Pedir de novo”. Não guarda as "
                                 "observações escritas.",
                      .Duration = "Até 6 horas depois do pedido, ou até os dados do navegador serem apagados.",
                      .When = std::move(when)}}};
}

}  // namespace corvanel::web::publicmenu
