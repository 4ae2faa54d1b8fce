// The marks of the first-steps guide: the first TV opening, any call and the
// menu's item counts.

#include <SQLiteCpp/SQLiteCpp.h>

#include <optional>

#include "db/db.h"
#include "sqlitestore/areas.h"
#include "sqlitestore/foundation.h"

namespace corvanel::store::sqlite {

// Keeps the first opening only: once a mark is set, later calls change nothing and still succeed.
void OnboardingArea::RecordTVOpened(std::int64_t establishmentID, Time at) {
  StoreConn conn = ctx_.Write();
  std::optional<WriteTx> tx;
  withStep("record tv opened", [&] { tx.emplace(conn); });
  withStep("record tv opened", [&] {
    // The update alone can't tell an unknown establishment from one already marked, since both
    // change zero rows. This look-up, in the same transaction, makes the first case NotFound.
    db::Stmt exists = conn.Prepare("SELECT 1 FROM establishments WHERE id = ?");
    exists->bind(1, establishmentID);
    if (!exists->executeStep()) throw NotFound();
    // A missing key, a JSON null and an empty string all count as not yet opened; json_set leaves
    // the document's other settings as they are.
    db::Stmt st = conn.Prepare(
        "UPDATE establishments SET settings_json = json_set(settings_json, '$.tv_opened_at', ?) "
        "WHERE id = ? AND COALESCE(json_extract(settings_json, '$.tv_opened_at'), '') = ''");
    st->bind(1, stamp(at));
    st->bind(2, establishmentID);
    st->exec();
  });
  withStep("commit tv opened", [&] { tx->Commit(); });
}

OnboardingState OnboardingArea::OnboardingStatus(std::int64_t establishmentID) {
  return withStep("read onboarding status", [&] {
    StoreConn conn = ctx_.Read();
    // One statement reads the mark, the calls and both item counts, so the four answers belong to
    // the same state of the database. Without an establishment there is no outer row, hence
    // NotFound; an establishment without items gives two zeros.
    db::Stmt st = conn.Prepare(
        "SELECT COALESCE(json_extract(settings_json, '$.tv_opened_at'), '') <> '', "
        "EXISTS (SELECT 1 FROM calls WHERE establishment_id = establishments.id), "
        "(SELECT COUNT(*) FROM menu_items WHERE establishment_id = establishments.id), "
        "(SELECT COUNT(*) FROM menu_items WHERE establishment_id = establishments.id AND available <> 0) "
        "FROM establishments WHERE id = ?");
    st->bind(1, establishmentID);
    if (!st->executeStep()) throw NotFound();
    return OnboardingState{.TVOpened = st->getColumn(0).getInt64() != 0,
                           .AnyCall = st->getColumn(1).getInt64() != 0,
                           .MenuItems = st->getColumn(2).getInt(),
                           .AvailableMenuItems = st->getColumn(3).getInt()};
  });
}

}  // namespace corvanel::store::sqlite
