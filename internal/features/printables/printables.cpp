// The printables page and the printed menu's document.

#include "features/printables/printables.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "auth/middleware.h"
#include "features/chargenotices/charge_notices.h"
#include "features/publicmenu/menu_clock.h"
#include "features/shared/admin_layout.h"
#include "netutil/text.h"
#include "store/areas.h"
#include "store/instant.h"
#include "store/menu_store.h"
#include "store/settings.h"
#include "store/store_store.h"
#include "web/core.h"
#include "web/module.h"
#include "web/request_facts.h"

namespace corvanel::web::printables {

// The module's state: the two lists, and a test seam that sees every chunk
// the writer hands over before it is kept (a throw stands for a failing
// sink).
struct printablesState {
  menuPrintRegistries registries;
  // Empty unless a test sets it through menuPrints::setSinkHook; menuPDF checks for that before
  // each call.
  std::function<void(std::string_view)> beforeKeep;
};

// What the printables page and the printed menu use.
struct printablesContext {
  Core& core;                      // answers, log
  store::EstablishmentStore& est;  // the establishment's name and settings
  store::MenuStore& menu;          // the catalogue
  printablesState& state;          // the two lists and the sink seam
  const publicmenu::publicMenu& menuClock;     // the printed date and the menu's hours
};

namespace {

using json = nlohmann::json;

// Keeps the currency sign, or the sign of an add-on, on the same line as its amount when the text
// wraps.
constexpr std::string_view kNoBreak = "\u00a0";

// Pads with zeros to a fixed width: 5 March 2025 at 9:07 becomes "05/03/2025 09:07".
std::string stamp(const timezone::Zone& zone, store::Time t) {
  const timezone::LocalTime l = zone.ToLocal(t);
  return fmt::format("{:02}/{:02}/{:04} {:02}:{:02}", l.Day, l.Month, l.Year, l.Hour, l.Minute);
}

// A timezone name that cannot be loaded falls back to UTC, so a bad setting shifts the printed
// times but does not stop the document.
timezone::Zone displayZone(const store::Settings& st) {
  return timezone::Zone::Load(st.Timezone).value_or(timezone::Zone::UTC());
}

// The print notice cut at every blank line ("\n\n"), pieces trimmed, empty
// ones dropped. A line of spaces between two paragraphs is no blank line.
std::vector<std::string> noticePieces(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound includes text.size() because a text ending in "\n\n" leaves start exactly there;
  // substr still accepts that position and yields an empty piece, which is dropped. With three
  // line breaks, as in "A\n\n\nB", the second piece is "\nB" and trimming makes it "B".
  while (start <= text.size()) {
    const std::size_t cut = text.find("\n\n", start);
    const std::string_view piece = text.substr(start, cut == std::string_view::npos ? text.npos : cut - start);
    if (const std::string_view t = netutil::TrimSpace(piece); !t.empty()) out.emplace_back(t);
    if (cut == std::string_view::npos) break;
    start = cut + 2;
  }
  return out;
}

}  // namespace

std::string menuPrintMoney(std::int64_t cents) {
  // The magnitude as unsigned, so that INT64_MIN is written exactly.
  const std::uint64_t abs = cents < 0 ? 0 - static_cast<std::uint64_t>(cents) : static_cast<std::uint64_t>(cents);
  const std::string digits = std::to_string(abs / 100);
  std::string reais;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A point goes in where the digits still to come are a multiple of three: in "1234" that is
    // before the 2, giving "1.234". The test on i keeps "123" from starting with a point.
    if (i > 0 && (digits.size() - i) % 3 == 0) reais += '.';
    reais += digits[i];
  }
  // The minus follows the currency sign, and the cents are padded to two digits: -5 gives "R$
  // -0,05".
  return fmt::format("R${}{}{},{:02}", kNoBreak, cents < 0 ? "-" : "", reais, abs % 100);
}

std::string menuPrintPromotion(store::Time now, const timezone::Zone& zone, const store::MenuItem& item) {
  if (!item.PromoPriceCents || !item.PromoFrom || !item.PromoUntil) return {};
  const std::optional<store::Time> from = store::ParseInstant(*item.PromoFrom);
  const std::optional<store::Time> until = store::ParseInstant(*item.PromoUntil);
  // The end is exclusive: at the very instant of PromoUntil the promotion is over and the line
  // disappears.
  if (!from || !until || !(now < *until)) return {};
  // With a price of 1990 the line reads "Promoção de 01/03/2025 18:00 a 01/03/2025 22:00: R$
  // 19,90" before the start, and "Promoção até 01/03/2025 22:00: R$ 19,90" from the start on.
  const std::string period =
      now < *from ? "de " + stamp(zone, *from) + " a " + stamp(zone, *until) : "até " + stamp(zone, *until);
  return "Promoção " + period + ": " + menuPrintMoney(*item.PromoPriceCents);
}

std::string menuPrintOptionPrice(const store::MenuItem& item, const store::MenuOption& option) {
  // A variation prints a full price even when its difference is zero or negative: an item of 3000
  // with a difference of 500 gives "R$ 35,00". Any other kind is treated as an add-on.
  if (option.Kind == "variation") return menuPrintMoney(item.PriceCents + option.PriceDeltaCents);
  if (option.PriceDeltaCents > 0) return "+" + std::string(kNoBreak) + menuPrintMoney(option.PriceDeltaCents);
  // The amount is negated so that the minus appears once, in front: -250 gives "- R$ 2,50", not a
  // second minus inside the price.
  if (option.PriceDeltaCents < 0) return "-" + std::string(kNoBreak) + menuPrintMoney(-option.PriceDeltaCents);
  return {};
}

std::vector<std::string> menuPrintAllergens(const store::MenuItem& item) {
  std::vector<std::string> out;
  if (std::string contains = item.ContainsLine(); !contains.empty()) out.push_back(std::move(contains));
  if (const std::string may = item.MayContainLine(); !may.empty()) out.push_back("Atenção: " + may);
  return out;
}

// The order of the pushes is the order on paper: allergens, then charges, then payment.
std::vector<std::string> menuPrintModuleNotices(Core&, std::int64_t, const store::Settings& st) {
  std::vector<std::string> out;
  if (const std::string_view allergen = netutil::TrimSpace(st.AllergenNotice); !allergen.empty()) {
    out.emplace_back(allergen);
  }
  const ChargeNotices charges = chargenotices::chargeNoticesFor(st);
  out.insert(out.end(), charges.notices.begin(), charges.notices.end());
  if (!st.PaymentNotice.empty()) out.push_back("Formas de pagamento: " + st.PaymentNotice);
  return out;
}

namespace {

// Both the page's counts and the PDF downloads come from here, so the numbers shown match what a
// download made from the same data contains. It reads the name, the settings and the catalogue
// first and then only fills the result from them.
menuPrint MenuPrintDocument(const printablesContext& c, std::int64_t establishmentID) {
  const store::Establishment e = c.est.Establishment(establishmentID);
  const store::Settings st = c.est.Settings(establishmentID);
  const std::vector<store::MenuSection> menu = c.menu.Menu(establishmentID);

  const timezone::Zone zone = displayZone(st);
  // The clock is read once, so the issue date and the promotions of the whole menu are judged at
  // the same instant.
  const store::Time now = c.menuClock.now();
  const menuPrintRegistries& lists = c.state.registries;

  menuPrint out;
  out.document.Establishment = e.Name;
  out.document.IssuedAt = zone.ToLocal(now);
  for (const store::MenuSection& section : menu) {
    pdf::MenuSection printed{.Name = section.Category.Name, .Items = {}};
    for (const store::MenuItem& item : section.Items) {
      // An unavailable item is counted and goes no further; its options, promotion and notes are
      // not worked out.
      if (!item.Available) {
        ++out.summary.Unavailable;
        continue;
      }
      // The regular price stays in place during a promotion, whose price is added below as a price
      // note.
      pdf::MenuItem p{.Name = item.Name, .Description = item.Description, .Price = menuPrintMoney(item.PriceCents)};
      for (const store::MenuTag& tag : item.Tags) p.Tags.push_back(tag.Name);
      for (const store::MenuOption& o : item.Options) {
        p.Options.push_back({.Group = o.GroupName, .Name = o.Name, .Price = menuPrintOptionPrice(item, o)});
      }
      if (std::string promo = menuPrintPromotion(now, zone, item); !promo.empty()) {
        p.PriceNotes.push_back(std::move(promo));
      }
      // Notes appear in the order of the providers in the list, and within a provider in the order
      // it returns them.
      for (const menuPrintItemNoteProvider& notes : lists.itemNotes) {
        for (std::string& line : notes(item)) p.Notes.push_back(std::move(line));
      }
      printed.Items.push_back(std::move(p));
    }
    // A section left without items is not printed or counted, though its unavailable items are: a
    // section of two such items adds 2 to Unavailable and nothing to Categories.
    if (printed.Items.empty()) continue;
    ++out.summary.Categories;
    // The items have to be counted before the next line moves the section away.
    out.summary.Items += static_cast<int>(printed.Items.size());
    out.document.Sections.push_back(std::move(printed));
  }
  // The establishment's own text comes first; the providers' lines follow it.
  out.document.Notices = noticePieces(st.MenuPrintNotice);
  for (const menuPrintNoticeProvider& notices : lists.notices) {
    for (std::string& line : notices(establishmentID, st)) out.document.Notices.push_back(std::move(line));
  }
  return out;
}

// Only exactly one takes the singular, so zero reads "0 categorias".
std::string plural(int n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

void printablesPage(const printablesContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const auto user = auth::User(r);
  menuPrintSummary summary;
  store::Settings st;
  // Builds the full document just for its counts, so the rules on what is left out live in one
  // place.
  summary = MenuPrintDocument(c, user->EstablishmentID).summary;
  st = c.est.Settings(user->EstablishmentID);
  json notice = json::array();
  std::string_view text = st.MenuPrintNotice;
  // Splits at every single line break and keeps empty lines, unlike noticePieces: "A\n\nB" gives
  // "A", "" and "B". A final line break adds no empty line, because nothing is left to read after
  // it. The view points into st, which must stay unchanged during the loop.
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    notice.push_back(std::string(text.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  json data{
      {"Summary",
       {{"Categories", summary.Categories},
        {"Items", summary.Items},
        {"Unavailable", summary.Unavailable},
        {"HasItems", summary.Items > 0},
        {"HasUnavailable", summary.Unavailable > 0},
        {"ItemsText", plural(summary.Items, "prato disponível", "pratos disponíveis")},
        {"CategoriesText", plural(summary.Categories, "categoria", "categorias")},
        {"UnavailableText", summary.Unavailable == 1
                                ? std::string("1 prato marcado como indisponível fica de fora.")
                                : std::to_string(summary.Unavailable) +
                                      " pratos marcados como indisponíveis ficam de fora."}}},
      {"Notice", st.MenuPrintNotice},
      {"NoticeLines", std::move(notice)},
      {"Admin", user->Role == store::RoleAdmin},
  };
  // The counts follow the current catalogue, so a stored copy of the page could show old ones.
  w.Headers().Set("Cache-Control", "no-store");
  c.core.render(w, r, 200, "admin/impressos", "Impressos", data);
}

// The style and the file name of a download, by the end of its path.
std::pair<int, std::string_view> downloadOf(std::string_view path) {
  // A path that matches neither ending gets the regular style. A new style therefore needs a
  // branch here as well as its route, or it would be delivered as the regular menu. The views
  // refer to literals and stay valid after the return.
  if (path.ends_with("/cardapio-ampliado.pdf")) return {pdf::PrintedMenuLargePrint, "cardapio-letras-ampliadas.pdf"};
  if (path.ends_with("/tabela-de-precos.pdf")) return {pdf::PrintedMenuPriceTable, "tabela-de-precos.pdf"};
  return {pdf::PrintedMenuRegular, "cardapio.pdf"};
}

void menuPDF(const printablesContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const auto [style, file] = downloadOf(r.path);
  // Built outside the try block, so a failure of the store leaves this function unchanged; only
  // failures while writing the PDF become the InternalError below.
  menuPrint doc = MenuPrintDocument(c, auth::User(r)->EstablishmentID);
  // The whole file in memory first: a failure sends nothing of it.
  std::string body;
  try {
    const auto& beforeKeep = c.state.beforeKeep;
    pdf::WriteMenu(
        [&](std::string_view bytes) {
          // The hook runs before the chunk is appended, and its exception takes the same way out
          // as one thrown by the PDF writer.
          if (beforeKeep) beforeKeep(bytes);
          body.append(bytes);
        },
        style, doc.document);
  } catch (const std::exception& e) {
    // Nothing has been written to w at this point, so the client can still get a proper error
    // answer instead of a truncated file.
    throw InternalError(e, "Falha ao gerar o cardápio em PDF",
                        {{"error", e.what()}, {"ip", c.core.clientIP(r)}, {"user_id", requestUserID(r)}});
  }
  w.Headers().Set("Content-Type", "application/pdf");
  w.Headers().Set("Content-Disposition", "attachment; filename=\"" + std::string(file) + "\"");
  // The exact length is known because the whole file is already in memory.
  w.Headers().Set("Content-Length", std::to_string(body.size()));
  w.Headers().Set("Cache-Control", "no-store");
  // The headers have to be complete before this call sends the status.
  w.WriteHeader(200);
  w.Write(body);
}

}  // namespace

menuPrint menuPrints::menuPrintDocument(std::int64_t establishmentID) const {
  return MenuPrintDocument(c_, establishmentID);
}

// The method can be const because it changes the shared state behind the context, not this object.
// A new hook replaces the previous one, and an empty function removes it.
void menuPrints::setSinkHook(std::function<void(std::string_view)> hook) const {
  c_.state.beforeKeep = std::move(hook);
}

// The order matters: the state is filled and handed over, the context then refers to it, and
// menuPrints and the handlers refer to the context. The registrar owns these objects, since they
// are used long after this function returns.
void registerPrintables(Registrar& r) {
  r.MenuSection(shared::modulesSection());
  r.MenuEntry({.Section = shared::kModulesSection,
               .Label = "Impressos",
               .Path = "/admin/impressos",
               .Icon = "file",
               .Hint = "Personalize comandas e outros impressos",
               .Order = 40,
               .Roles = views::MenuRoles::Managers});
  auto own = std::make_unique<printablesState>();
  own->registries.itemNotes.push_back(menuPrintAllergens);
  // The provider keeps a reference to the core, which must outlive the list.
  own->registries.notices.push_back([&core = r.Core()](std::int64_t establishmentID, const store::Settings& st) {
    return menuPrintModuleNotices(core, establishmentID, st);
  });
  // The local pointer is empty after the move; from here on the state is reached through the
  // returned reference.
  printablesState& state = r.Own(std::move(own));
  auto& c = r.Own(std::make_unique<printablesContext>(printablesContext{
      r.Core(), r.Stores().establishments, r.Stores().menu, state, r.Core().Service<publicmenu::publicMenu>()}));
  r.Provide(r.Own(std::make_unique<menuPrints>(c)));
  r.Page("admin/impressos");
  r.Route("GET", "/admin/impressos", AccessManager, handlerOf(c, printablesPage, r.Core().StoreErrors()));
  // The three downloads share menuPDF, which picks the style from the path, so these file names
  // must agree with the endings in downloadOf.
  r.Route("GET", "/admin/impressos/cardapio.pdf", AccessManager, handlerOf(c, menuPDF, r.Core().StoreErrors()));
  r.Route("GET", "/admin/impressos/cardapio-ampliado.pdf", AccessManager,
          handlerOf(c, menuPDF, r.Core().StoreErrors()));
  r.Route("GET", "/admin/impressos/tabela-de-precos.pdf", AccessManager, handlerOf(c, menuPDF, r.Core().StoreErrors()));
}

}  // namespace corvanel::web::printables
