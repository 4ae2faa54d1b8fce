// The guest menu page's change counters: one statement reads both.

#include "sqlitestore/menu_page_versions.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include "db/db.h"
#include "sqlitestore/foundation.h"

namespace corvanel::store::sqlite {

store::MenuPageVersions MenuPageVersionArea::PageVersions(std::int64_t establishmentID) {
  return withStep("read menu page versions", [&] {
    StoreConn conn = ctx_.Read();
    // Both subqueries share ?1, so one bind serves them. A missing row reads as 0, which makes an
    // unknown establishment give 0 and 0, not an error.
    db::Stmt st = conn.Prepare(
        "SELECT coalesce((SELECT version FROM menu_page_versions WHERE establishment_id = ?1), 0), "
        "coalesce((SELECT version FROM content_translation_versions WHERE establishment_id = ?1), 0)");
    st->bind(1, establishmentID);
    // The outer SELECT has no FROM and so yields exactly one row, which is why the step's result
    // needs no test.
    st->executeStep();
    return store::MenuPageVersions{.Page = st->getColumn(0).getInt64(), .Translations = st->getColumn(1).getInt64()};
  });
}

std::uint64_t MenuPageVersionArea::LocalCommits() const { return ctx_.writer.Commits(); }

}  // namespace corvanel::store::sqlite
