// The audit trail's writing side.

#include <SQLiteCpp/SQLiteCpp.h>

#include "db/db.h"
#include "store/sqlite/foundation.h"
#include "store/sqlite/store.h"

namespace corvanel::store::sqlite {

void Store::InsertAudit(const audit::Entry& entry) {
  withStep("insert audit", [&] {
    writer_->Transaction([&](db::Conn& conn) {
      auto st = conn.Prepare(
          "INSERT INTO audit_log (establishment_id, user_id, user_name, action, target, detail, ip, created_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
      st->bind(1, entry.EstablishmentID);
      if (entry.UserID) {
        st->bind(2, *entry.UserID);
      } else {
        st->bind(2);  // NULL: an entry made by the system
      }
      st->bind(3, entry.UserName);
      st->bind(4, entry.Action);
      st->bind(5, entry.Target);
      st->bind(6, entry.Detail);
      st->bind(7, entry.IP);
      st->bind(8, stamp(entry.CreatedAt));
      st->exec();
    });
  });
}

}  // namespace corvanel::store::sqlite
