#pragma once
// The printables page (`/admin/impressos`) and the printed menu it offers in
// three styles: the document is filled from the menu catalogue and the
// settings, always in Portuguese (content translations do not apply), dated
// by the menu clock, and written by pdf::WriteMenu into memory before a
// byte is sent.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pdf/menu.h"
#include "store/records_store.h"
#include "timezone/timezone.h"

namespace corvanel::store {
struct MenuItem;
struct MenuOption;
struct Settings;
}  // namespace corvanel::store

namespace corvanel::web {
class Core;
class Registrar;
}  // namespace corvanel::web

namespace corvanel::web::printables {

// What went into the printed menu.
struct menuPrintSummary {
  int Categories = 0;   // sections with at least one item
  int Items = 0;        // items printed
  int Unavailable = 0;  // items left out because they are marked unavailable
};

// Lines of notes under one item, and lines of notices at the end of the
// document. The module's lists are filled once while it registers and only
// read afterwards.
using menuPrintItemNoteProvider = std::function<std::vector<std::string>(const store::MenuItem&)>;
using menuPrintNoticeProvider =
    std::function<std::vector<std::string>(std::int64_t establishmentID, const store::Settings&)>;

struct menuPrintRegistries {
  std::vector<menuPrintItemNoteProvider> itemNotes;  // holds menuPrintAllergens
  std::vector<menuPrintNoticeProvider> notices;      // holds menuPrintModuleNotices
};

// "R$", a no-break space, "-" when negative, the reais with a point every
// three digits, a comma and two cent digits: 123456 → "R$ 1.234,56".
std::string menuPrintMoney(std::int64_t cents);

// The promotion line of an item at `now` in `zone`: "Promoção de <start> a
// <end>: <price>" before the start, "Promoção até <end>: <price>" while it
// runs; empty without a complete promotion, with a bound that is not an
// RFC 3339 time, or once it has ended. Times as dd/mm/yyyy hh:mm.
std::string menuPrintPromotion(store::Time now, const timezone::Zone& zone, const store::MenuItem& item);

// A variation's full price (item price plus its difference); an add-on's
// "+ R$ …" or "- R$ …" difference (no-break spaces), empty at zero.
std::string menuPrintOptionPrice(const store::MenuItem& item, const store::MenuOption& option);

// The item's contains line and "Atenção: " with its may-contain line, each
// when not empty.
std::vector<std::string> menuPrintAllergens(const store::MenuItem& item);

// The allergen notice (trimmed), the charge notices (service and cover when
// bills are on) and "Formas de pagamento: " with the payment notice.
std::vector<std::string> menuPrintModuleNotices(Core& core, std::int64_t establishmentID, const store::Settings& st);

// The printed menu of the establishment and what went into it. Throws the
// store's failure.
struct menuPrint {
  menuPrintSummary summary;
  pdf::MenuDocument document;
};

struct printablesContext;  // printables.cpp

// What the printables module offers the tests (registerPrintables provides
// it): the printed menu as the page builds it, and the sink seam.
class menuPrints {
 public:
  explicit menuPrints(const printablesContext& c) : c_(c) {}

  // The printed menu of the establishment and what went into it. Throws the
  // store's failure.
  menuPrint menuPrintDocument(std::int64_t establishmentID) const;

  // `hook` sees every chunk of a PDF download before it is kept; a throw
  // stands for a failing sink.
  void setSinkHook(std::function<void(std::string_view)> hook) const;

 private:
  const printablesContext& c_;
};

// The routes, the page and the two lists.
void registerPrintables(Registrar& r);

}  // namespace corvanel::web::printables
