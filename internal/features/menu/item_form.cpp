/*
 * Turns the texts of the menu item form into checked values: prices become whole cents, optional
 * numbers become nested optionals, and promotion times become RFC 3339 texts with the zone's
 * offset. parseMenuExtras and parseMenuData write into the caller's item and stop at the first bad
 * field, returning its message, so after a failure the item may be partly changed and must not be
 * saved. The item's PriceCents has to be set before parseMenuExtras runs, because options and
 * promotion are judged against it. Variations are checked a second time at the end, once the
 * promotional price is known. The two local time functions are inverses down to the minute, so a
 * stored promotion can be put back in the form.
 */
#include "features/menu/item_form.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>

#include "netutil/text.h"
#include "store/instant.h"
#include "store/menu_rules.h"

namespace corvanel::web::menu {
namespace {

// The tests compare these messages word for word, and several repeat a limit that the code holds
// separately as a number, so a changed limit or wording must be changed in each place.
constexpr const char* kBadTag = "Etiqueta inválida.";
constexpr const char* kBadOptionList = "Lista de opções inválida (máximo 40 por tipo).";
constexpr const char* kBadOption = "Informe grupo, nome e acréscimo válidos para as opções.";
constexpr const char* kNoZoneSettings = "Não foi possível obter o fuso horário.";
constexpr const char* kNoZone = "Configure o fuso horário do estabelecimento.";
constexpr const char* kBadPromo =
    "A promoção precisa de preço menor que o original e término posterior ao início, no fuso do estabelecimento.";
constexpr const char* kBadVariation = "A variação precisa resultar em preço válido, inclusive durante a promoção.";
constexpr const char* kBadAllergen = "Alergênico inválido.";
constexpr const char* kBadKcal = "Informe as calorias com um número inteiro de 0 a 99999, ou deixe em branco.";
constexpr const char* kBadPrep = "Informe o tempo de preparo em minutos, de 1 a 600, ou deixe em branco.";
constexpr const char* kBadServing = "A porção pode ter até 40 caracteres e a descrição da foto, até 160.";
constexpr const char* kBadStock =
    "Informe o estoque com um número inteiro de 0 a 99999, ou deixe em branco para não controlar.";

// Applies to variations and add-ons separately, so one item can carry 40 of each.
constexpr std::size_t kMaxOptionRows = 40;

// A plain range test does not depend on the locale, and bytes of accented letters, which may be
// negative as char, simply fail it.
bool Digit(char c) { return c >= '0' && c <= '9'; }

// The empty text is refused, and parsePrice relies on that to turn down "", "R$" and ",5".
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!Digit(c)) return false;
  }
  return true;
}

// 1 to 3 digits, one or more ".ddd" groups, then ",dd".
bool ThousandsGrouped(std::string_view s) {
  // For "1.234,56" the comma is at 5 and the size is 8, so exactly two digits follow it.
  const auto comma = s.find(',');
  if (comma == std::string_view::npos || s.size() - comma != 3 || !AllDigits(s.substr(comma + 1))) return false;
  std::string_view whole = s.substr(0, comma);
  const auto dot = whole.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot > 3 || !AllDigits(whole.substr(0, dot))) return false;
  // What remains starts at the first dot and must be made of four-character groups: "1.234.567"
  // leaves ".234.567", which is 8 long and gives two groups.
  whole.remove_prefix(dot);
  if (whole.empty() || whole.size() % 4 != 0) return false;
  for (std::size_t i = 0; i < whole.size(); i += 4) {
    if (whole[i] != '.' || !AllDigits(whole.substr(i + 1, 3))) return false;
  }
  return true;
}

std::string Trimmed(const httpd::Values& form, std::string_view name) {
  return std::string(netutil::TrimSpace(form.Get(name)));
}

std::size_t Chars(std::string_view s) { return netutil::RuneCount(s); }

// "YYYY-MM-DDTHH:MM" with a real date and time.
struct localStamp {
  int year, month, day, hour, minute;
};
std::optional<localStamp> ParseLocal(std::string_view s) {
  // The length is tested first, which makes the fixed positions below valid to read.
  if (s.size() != 16 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':') return std::nullopt;
  auto num = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    std::string_view part = s.substr(at, n);
    // Admitting digits alone keeps signs and blanks out, so the hour and minute need no lower
    // bound later.
    if (!AllDigits(part)) return std::nullopt;
    const std::optional<std::int64_t> value = netutil::ParseIntField(part, 0, 9999);
    if (!value) return std::nullopt;
    return static_cast<int>(*value);
  };
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2);
  if (!y || !mo || !d || !h || !mi) return std::nullopt;
  // The month must be known to be 1 to 12 before it indexes kDays.
  if (*mo < 1 || *mo > 12 || *d < 1 || *h > 23 || *mi > 59) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Century years are leap only when divisible by 400: 2000 has a 29 February, 2100 does not.
  const bool leap = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
  const int last = *mo == 2 && leap ? 29 : kDays[*mo - 1];
  if (*d > last) return std::nullopt;
  return localStamp{*y, *mo, *d, *h, *mi};
}

std::string Offset(int seconds) {
  if (seconds == 0) return "Z";
  const char sign = seconds < 0 ? '-' : '+';
  // From here on the value is in minutes: -10800 seconds gives 180, printed as "-03:00".
  const int abs = std::abs(seconds) / 60;
  // Room for the sign, the hours and minutes any int `seconds` gives (within
  // ±596523 and ±59), ":" and the terminator, so nothing is ever cut.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, abs / 60, abs % 60);
  return buf;
}

}  // namespace

std::optional<std::int64_t> parsePrice(std::string_view text) {
  std::string_view s = netutil::TrimSpace(text);
  if (s.starts_with("R$")) s = netutil::TrimSpace(s.substr(2));
  std::string t(s);
  // The grouped form is tried first because its dots are separators to drop. Without a comma and
  // two digits, "1.234" falls to the other branch, where three digits after the dot are refused,
  // so it is read neither as 1234 nor as 1.23.
  if (ThousandsGrouped(t)) {
    std::erase(t, '.');
  } else {
    const auto sep = t.find_first_of(",.");
    if (sep == std::string::npos) {
      if (!AllDigits(t)) return std::nullopt;
    } else {
      const std::string_view frac = std::string_view(t).substr(sep + 1);
      if (!AllDigits(t.substr(0, sep)) || frac.empty() || frac.size() > 2 || !AllDigits(frac)) return std::nullopt;
    }
  }
  // By now the text is digits with at most one separator, and making that a dot lets one search
  // find it.
  for (char& c : t) {
    if (c == ',') c = '.';
  }
  const auto dot = t.find('.');
  const std::string reais = t.substr(0, dot);
  std::int64_t cents = 0;
  if (dot != std::string::npos) {
    const std::string frac = t.substr(dot + 1);
    // A single decimal digit counts tens of cents: "12,5" gives 50 and so 1250, not 1205.
    cents = frac.size() == 1 ? (frac[0] - '0') * 10 : (frac[0] - '0') * 10 + (frac[1] - '0');
  }
  std::int64_t value = 0;
  for (char c : reais) {
    // Testing before the multiplication also keeps value far below the int64 limit, however many
    // digits follow.
    if (value > (kMaxPriceCents / 100)) return std::nullopt;  // fast exit on long texts
    value = value * 10 + (c - '0');
  }
  // The cents are taken off the cap before dividing, so the product below cannot pass it. With 91
  // cents the limit is 90071992547409 reais; with 92 it drops to 90071992547408.
  if (value > (kMaxPriceCents - cents) / 100) return std::nullopt;
  return value * 100 + cents;
}

std::optional<std::optional<std::int64_t>> optionalInt(std::string_view text, std::int64_t lo, std::int64_t hi) {
  const std::string_view s = netutil::TrimSpace(text);
  // The outer optional is set and the inner one is empty, meaning the field was validly left
  // blank.
  if (s.empty()) return std::optional<std::int64_t>{};
  // Parsed with the full int64 range; lo and hi are applied once at the end, to both ways of
  // reading.
  std::optional<std::int64_t> value = netutil::ParseIntField(s, INT64_MIN, INT64_MAX);
  if (!value) {
    std::string t(s);
    // Only the first comma changes, so "1,000,000" still has one and is refused below. A separator
    // here is a decimal mark: "1.000" reads as 1, not as a thousand.
    if (auto comma = t.find(','); comma != std::string::npos) t[comma] = '.';
    // A decimal number, exponent forms included; nothing else (no hex
    // floats, no words such as "inf").
    for (char c : t) {
      if (!Digit(c) && c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-') return std::nullopt;
    }
    char* end = nullptr;
    const double d = std::strtod(t.c_str(), &end);
    // strtod stops where the number ends, so text left over, as in "1-2" or "1e", is a failure.
    if (t.empty() || end != t.c_str() + t.size()) return std::nullopt;
    // The bound comes before the cast because converting a double outside the int64 range is
    // undefined. It is written negated so that a NaN would fail too.
    if (!(d >= -1e9 && d <= 1e9) || d != std::trunc(d)) return std::nullopt;
    value = static_cast<std::int64_t>(d);
  }
  if (*value < lo || *value > hi) return std::nullopt;
  return value;
}

std::string parseMenuExtras(const httpd::Values& form, store::MenuItem& item, const zoneNameFn& zoneName) {
  item.Featured = form.Get("featured") == "on";

  item.Tags.clear();
  std::set<std::int64_t> seen;
  for (std::string_view v : form.All("tags")) {
    auto id = netutil::ParseIntField(v, 1, INT64_MAX);
    if (!id) return kBadTag;
    // A repeated tag is skipped without an error and keeps its first position.
    if (!seen.insert(*id).second) continue;
    store::MenuTag tag;
    tag.ID = *id;
    item.Tags.push_back(tag);
  }

  item.Options.clear();
  for (std::string_view kind : {store::OptionVariation, store::OptionAddon}) {
    const std::string k(kind);
    const auto names = form.All(k + "_name");
    const auto groups = form.All(k + "_group");
    const auto prices = form.All(k + "_price");
    // Row i is made of the i-th value of each list, so the three counts must agree. Rows with a
    // blank name count towards the limit.
    if (names.size() != groups.size() || names.size() != prices.size() || names.size() > kMaxOptionRows) {
      return kBadOptionList;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string name(netutil::TrimSpace(names[i]));
      if (name.empty()) continue;  // a cleared name drops the row
      const std::string group(netutil::TrimSpace(groups[i]));
      std::string_view price = netutil::TrimSpace(prices[i]);
      const bool negative = price.starts_with('-');
      // The sign is removed here because parsePrice takes none. It trims again, so "- 2,00" works
      // and gives -200.
      if (negative) price.remove_prefix(1);
      const auto cents = parsePrice(price);
      const std::int64_t delta = cents ? (negative ? -*cents : *cents) : 0;
      // A variation may lower the price to zero but not below: at 1200 cents, -1200 passes and
      // -1201 fails. An add-on may not lower it at all. A price that did not parse leaves delta at
      // 0 and is caught by testing cents.
      const bool ok = Chars(name) >= 1 && Chars(name) <= 60 && Chars(group) >= 1 && Chars(group) <= 40 && cents &&
                      delta >= -item.PriceCents && !(kind == store::OptionAddon && delta < 0);
      if (!ok) return kBadOption;
      store::MenuOption opt;
      opt.GroupName = group;
      opt.Name = name;
      opt.Kind = k;
      opt.PriceDeltaCents = delta;
      item.Options.push_back(std::move(opt));
    }
  }

  item.PromoPriceCents.reset();
  item.PromoFrom.reset();
  item.PromoUntil.reset();
  const std::string promoPrice = Trimmed(form, "promo_price");
  const std::string promoFrom = Trimmed(form, "promo_from");
  const std::string promoUntil = Trimmed(form, "promo_until");
  // One filled field is enough to require all three, since blank ones fail the checks below.
  if (!promoPrice.empty() || !promoFrom.empty() || !promoUntil.empty()) {
    const auto price = parsePrice(promoPrice);
    std::string name;
    try {
      // The zone is settled before price and dates are judged, so its messages win when both are
      // wrong.
      name = zoneName();
    } catch (const std::exception&) {
      return kNoZoneSettings;
    }
    const auto zone = timezone::Zone::Load(name);
    if (!zone) return kNoZone;
    const auto from = localToRFC3339(promoFrom, *zone);
    const auto until = localToRFC3339(promoUntil, *zone);
    if (!price || *price >= item.PriceCents || !from || !until) return kBadPromo;
    // The order is decided on instants, not on the texts, whose offsets may differ.
    const auto fromAt = store::ParseInstant(*from), untilAt = store::ParseInstant(*until);
    if (!fromAt || !untilAt || !(*untilAt > *fromAt)) return kBadPromo;
    // Assigned only after every check, so a refused promotion leaves all three fields empty.
    item.PromoPriceCents = *price;
    item.PromoFrom = *from;
    item.PromoUntil = *until;
  }

  // An accepted promotion is below the normal price, so it sets the floor: with 800 against 1200,
  // a variation of -900 passed the row check but fails here. The ceiling uses the normal price,
  // the higher of the two.
  const std::int64_t base = item.PromoPriceCents ? *item.PromoPriceCents : item.PriceCents;
  for (const store::MenuOption& opt : item.Options) {
    if (opt.Kind != store::OptionVariation) continue;
    if (opt.PriceDeltaCents < -base || opt.PriceDeltaCents > kMaxPriceCents - item.PriceCents) return kBadVariation;
  }
  return "";
}

std::string parseMenuData(const httpd::Values& form, store::MenuItem& item) {
  if (form.Get("menu_data").empty()) return "";
  std::vector<store::MenuAllergen> allergens;
  // The loop runs over the known allergens, so a form field for another code is ignored. The list
  // is collected aside and replaces the item's only when all levels are good.
  for (const store::Allergen& a : store::Allergens()) {
    const std::string_view level = form.Get("allergen_" + a.Code);
    if (level.empty()) continue;
    if (level != store::AllergenContains && level != store::AllergenMayContain) return kBadAllergen;
    allergens.push_back({a.Code, std::string(level)});
  }
  item.Allergens = std::move(allergens);

  const auto kcal = optionalInt(form.Get("kcal"), 0, 99999);
  if (!kcal) return kBadKcal;
  // A blank field clears the stored value instead of keeping it.
  item.Kcal = *kcal ? std::optional<int>(static_cast<int>(**kcal)) : std::nullopt;
  const auto prep = optionalInt(form.Get("prep_minutes"), 1, 600);
  if (!prep) return kBadPrep;
  item.PrepMinutes = *prep ? std::optional<int>(static_cast<int>(**prep)) : std::nullopt;

  const std::string serving = Trimmed(form, "serving");
  const std::string alt = Trimmed(form, "image_alt");
  if (Chars(serving) > 40 || Chars(alt) > 160) return kBadServing;
  item.Serving = serving;
  item.ImageAlt = alt;

  // Checked before the comparison with the earlier count, so a bad number is refused even when
  // unchanged.
  const auto stock = optionalInt(form.Get("stock"), 0, 99999);
  if (!stock) return kBadStock;
  // The count the form showed is still what the manager left: orders may
  // have changed the stored count since, so it is not written back.
  if (item.ID != 0 && Trimmed(form, "stock") == Trimmed(form, "stock_before")) return "";
  // Reached for a new item or an edited count. A blank field writes no count, which stops stock
  // control.
  item.StockQty = *stock ? std::optional<int>(static_cast<int>(**stock)) : std::nullopt;
  item.WriteStock = true;
  return "";
}

std::optional<std::string> localToRFC3339(std::string_view local, const timezone::Zone& zone) {
  const auto l = ParseLocal(local);
  if (!l) return std::nullopt;
  timezone::Time t;
  try {
    t = zone.FromLocal(l->year, l->month, l->day, l->hour, l->minute);
  } catch (const timezone::OutOfRange&) {
    return std::nullopt;  // a year the clock cannot hold
  }
  // The text is built from the instant's own wall clock, not from the typed fields, so its time
  // and offset belong together.
  const timezone::LocalTime wall = zone.ToLocal(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", wall.Year, wall.Month, wall.Day, wall.Hour,
                wall.Minute, wall.Second);
  return std::string(buf) + Offset(wall.OffsetSeconds);
}

// Seconds are dropped, which gives the 16 characters ParseLocal accepts. The offset within the
// stamp may differ from the zone's.
std::optional<std::string> rfc3339ToLocal(std::string_view stamp, const timezone::Zone& zone) {
  const auto t = store::ParseInstant(stamp);
  if (!t) return std::nullopt;
  const timezone::LocalTime wall = zone.ToLocal(*t);
  char buf[24];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d", wall.Year, wall.Month, wall.Day, wall.Hour, wall.Minute);
  return std::string(buf);
}

}  // namespace corvanel::web::menu
