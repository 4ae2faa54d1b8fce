#include <SQLiteCpp/SQLiteCpp.h>

#include "db/db.h"

#include "store/sqlite/foundation.h"
#include "store/sqlite/store.h"

namespace corvanel::store::sqlite {

bool Store::ResetTOTP(std::int64_t establishmentID, std::int64_t userID) {
  try {
    return writer_->Transaction([&](db::Conn& conn) {
      withStep("find user", [&] {
        auto find = conn.Prepare("SELECT 1 FROM users WHERE establishment_id = ? AND id = ? AND deleted_at IS NULL");
        find->bind(1, establishmentID);
        find->bind(2, userID);
        if (!find->executeStep()) throw NotFound();
      });
      auto enrolment = conn.Prepare("DELETE FROM user_totp WHERE establishment_id = ? AND user_id = ?");
      enrolment->bind(1, establishmentID);
      enrolment->bind(2, userID);
      if (enrolment->exec() == 0) return false;
      for (const char* sql : {"DELETE FROM user_recovery_codes WHERE user_id = ?",
                              "DELETE FROM login_challenges WHERE user_id = ?", "DELETE FROM sessions WHERE user_id = ?",
                              "DELETE FROM tv_device_sessions WHERE user_id = ?"}) {
        auto st = conn.Prepare(sql);
        st->bind(1, userID);
        st->exec();
      }
      return true;
    });
  } catch (...) {
    passError();
  }
}

}  // namespace corvanel::store::sqlite
