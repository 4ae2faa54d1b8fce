/*
 * Builds the SQLite store from one writer, one reader pool, a clock and a random source, and hands
 * its areas out as store interfaces. The constructor fills the shared context and the random
 * source first; the area members then construct themselves on that context through their
 * initializers in the class. Areas() pairs each interface name with the member that serves it, so
 * a caller works with interfaces while the calls land in objects owned by the store. The health
 * check goes through the same shared context to the reader side.
 */
#include "sqlitestore/store.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include "db/db.h"
#include "sqlitestore/foundation.h"

namespace corvanel::store::sqlite {

// Only the context and the random source are set here. Both are declared ahead of the areas, so
// they are complete when the areas' own initializers take them; moving either below an area would
// hand that area an unbuilt object.
Store::Store(db::Writer& writer, db::Reader& reader, Clock now, env::RandomSource random)
    : context_(writer, reader, std::move(now)), random_(std::move(random)) {}

// Designated initializers must follow the order in which store::Areas declares its fields, so a
// new interface goes at the matching place in this list and not simply at the end.
store::Areas Store::Areas() {
  // Each interface by name from the area that implements it; one area may
  // implement several (the establishment area keeps the sectors, buttons and
  // networks, the table area the TV links).
  return store::Areas{.establishments = establishments,
                      .users = users,
                      .sessions = sessions,
                      .audit = audit,
                      .health = health,
                      .retention = retention,
                      .idempotency = idempotency,
                      .push = push,
                      .latePushCalls = push,
                      .webhooks = webhooks,
                      .staff = staff,
                      .accountLinks = accountLinks,
                      .totp = totp,
                      .sectors = establishments,
                      .buttons = establishments,
                      .networks = establishments,
                      .tables = tables,
                      .tableDeleter = tables,
                      .tvLinks = tables,
                      .calls = calls,
                      .callReopener = calls,
                      .clientCalls = calls,
                      .tvOpened = onboarding,
                      .onboarding = onboarding,
                      .presence = presence,
                      .tvDevices = tvDevices,
                      .floor = floor,
                      .menuExtras = menuExtras,
                      .menuPairings = menuExtras,
                      .stations = stations,
                      .kds = stations,
                      .setup = setup,
                      .work = context_.Work(),
                      .menu = menu,
                      .cash = cash,
                      .orders = orders,
                      .menuData = menuData,
                      .bills = bills,
                      .translations = translations,
                      .orderPriority = orders,
                      .printers = printers,
                      .tableOverview = tables,
                      .staffOrderReport = orders,
                      .callReports = reports,
                      .financeReports = reports,
                      .orderReports = reports,
                      .salesReports = reports,
                      .kitchen = kitchen,
                      .waitlist = waitlist,
                      .webOrders = webOrders,
                      .webOrderLinks = webOrders,
                      .survey = survey,
                      .birthdays = survey,
                      .customerAccounts = customerAccounts,
                      .ifoodInbox = ifoodInbox,
                      .ifoodOAuth = ifoodOAuth,
                      .ifoodTickets = ifoodTickets,
                      .ifoodCommands = ifoodCommands,
                      .ifoodRevisions = ifoodRevisions,
                      .ifoodEnvironment = ifoodEnvironment,
                      .ifoodCouriers = ifoodCouriers,
                      .ifoodNegotiations = ifoodNegotiations,
                      .menuViews = menuViews,
                      .compliance = menuViews,
                      .menuPageVersions = menuPageVersions};
}

// Proves that a reader connection can be obtained and that SQLite can prepare and run a statement
// on it. It reads no table and does not try the writer.
void HealthArea::CheckHealth() {
  try {
    db::Conn conn = ctx_.reader.Acquire();
    auto st = conn.Prepare("SELECT 1");
    // Preparing alone would not run the query; the step does, and reading the column confirms that
    // a row came back.
    st->executeStep();
    (void)st->getColumn(0).getInt();
  } catch (...) {
    passError();
  }
}

}  // namespace corvanel::store::sqlite
