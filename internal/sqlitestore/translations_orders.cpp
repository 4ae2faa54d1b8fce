// The guest's page language on a new order, written inside the order's own
// creating transaction.

#include <SQLiteCpp/SQLiteCpp.h>

#include "sqlitestore/foundation.h"
#include "sqlitestore/order_hooks.h"
#include "sqlitestore/order_rows.h"
#include "sqlitestore/translations.h"
#include "store/settings.h"

namespace corvanel::store::sqlite {

namespace {

// "pt-BR" or a guest language; anything else counts as none.
std::string acceptedLang(std::string_view code) {
  // The match is exact, so any code outside this set comes back as an empty string, which
  // orderClientLang treats as nothing to write.
  if (code == "pt-BR" || ValidExtraLanguage(code)) return std::string(code);
  return {};
}

}  // namespace

void orderClientLang(db::Conn& conn, std::int64_t establishmentID, std::int64_t orderID, std::string_view pageLang,
                     std::optional<std::int64_t> acceptedWebOrderID) {
  std::string lang = acceptedLang(pageLang);
  // An accepted web order replaces the page language completely. A page in "es" accepting a web
  // order stored with "en" gives "en"; one stored with "xx" gives an empty result, without falling
  // back to "es".
  if (acceptedWebOrderID) {
    lang = withStep("web order language", [&] {
      db::Stmt st = conn.Prepare("SELECT client_lang FROM web_orders WHERE establishment_id = ? AND id = ?");
      st->bind(1, establishmentID);
      st->bind(2, *acceptedWebOrderID);
      // The establishment is part of the match, so another establishment's web order counts as
      // missing too.
      if (!st->executeStep()) throw NotFound();
      return acceptedLang(st->getColumn(0).getString());
    });
  }
  if (lang.empty()) return;
  withStep("order language", [&] { orderrows::setClientLang(conn, establishmentID, orderID, lang); });
}

void registerTranslationOrderHooks(OrderHookSubscription& hooks) {
  hooks.AddOrderCreated([](db::Conn& conn, OrderDraft& draft) {
    std::optional<std::int64_t> accepted;
    // The id stays unset for orders that accept no web order, which makes orderClientLang skip the
    // lookup and use the page language.
    if (draft.Context->WebAccept) accepted = draft.Context->WebAccept->WebOrderID;
    orderClientLang(conn, draft.Establishment, draft.Order, draft.Context->ClientLang, accepted);
  });
}

void TranslationArea::JoinOrderEvents(int phase) {
  OrderHookSubscription hooks = ctx_.OrderHooks().Subscribe("translations", phase);
  registerTranslationOrderHooks(hooks);
}

}  // namespace corvanel::store::sqlite
