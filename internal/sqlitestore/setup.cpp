// First-run setup and the maintenance commands' account changes. Each
// operation works on the writer so that setup's checks see what the same unit
// of work wrote and no other writer comes between them. Setup's failures
// carry the step words "create administrator", a taken e-mail or slug as
// Duplicate.

#include <SQLiteCpp/SQLiteCpp.h>

#include "db/db.h"
#include "sqlitestore/areas.h"
#include "sqlitestore/foundation.h"
#include "store/errors.h"

namespace corvanel::store::sqlite {

namespace {
// Gives a new installation its first establishment and administrator, and resets the password of
// an existing account. An establishment has to come first, since the administrator's row carries
// its id; the two queries let a caller find out what already exists. Each method is complete by
// itself, so a caller who wants all steps to stand or fall together must wrap them in one unit of
// work.
constexpr std::string_view kSetupStep = "create administrator";
}  // namespace

bool SetupArea::HasUsers() {
  return withStep(kSetupStep, [&] {
    StoreConn conn = ctx_.Write();
    auto stmt = conn.Prepare("SELECT EXISTS(SELECT 1 FROM users)");
    stmt->executeStep();
    return stmt->getColumn(0).getInt() != 0;
  });
}

std::optional<std::int64_t> SetupArea::EstablishmentIDBySlug(std::string_view slug) {
  return withStep(kSetupStep, [&]() -> std::optional<std::int64_t> {
    StoreConn conn = ctx_.Write();
    auto find = conn.Prepare("SELECT id FROM establishments WHERE slug=?");
    find->bind(1, std::string(slug));
    if (!find->executeStep()) return std::nullopt;
    return find->getColumn(0).getInt64();
  });
}

std::int64_t SetupArea::CreateSetupEstablishment(std::string_view name, std::string_view slug) {
  return withStep(kSetupStep, [&] {
    return ctx_.Transaction([&](db::Conn& conn) {
      {
        auto ins = conn.Prepare("INSERT INTO establishments(name, slug) VALUES(?, ?)");
        ins->bind(1, std::string(name));
        ins->bind(2, std::string(slug));
        ins->exec();
      }
      // Must be read before the buttons are inserted, because that insert changes the last row id.
      // Both buttons refer to this id.
      const std::int64_t id = conn->getLastInsertRowid();
      auto buttons = conn.Prepare(
          "INSERT INTO call_buttons(establishment_id, kind, label, subtitle, icon, sort_order) VALUES"
          "(?, 'waiter', 'Chamar garçom', 'Um atendente vem até você', 'bell', 0),"
          "(?, 'bill', 'Pedir a conta', 'Pagamento na mesa', 'credit-card', 1)");
      buttons->bind(1, id);
      buttons->bind(2, id);
      buttons->exec();
      return id;
    });
  });
}

void SetupArea::CreateSetupAdmin(store::User& admin) {
  withStep(kSetupStep, [&] {
    StoreConn conn = ctx_.Write();
    auto ins = conn.Prepare(
        "INSERT INTO users(establishment_id, name, email, password_hash, role, active) VALUES(?, ?, ?, ?, 'admin', 1)");
    ins->bind(1, admin.EstablishmentID);
    ins->bind(2, admin.Name);
    ins->bind(3, admin.Email);
    ins->bind(4, admin.PasswordHash);
    ins->exec();
    // The caller's record gets its id only after the insert has succeeded; on a failure it is left
    // as it was.
    admin.ID = conn->getLastInsertRowid();
  });
}

void SetupArea::ResetPassword(std::int64_t establishmentID, std::int64_t userID, std::string_view passwordHash) {
  ctx_.Transaction([&](db::Conn& conn) {
    auto upd = conn.Prepare("UPDATE users SET password_hash=? WHERE establishment_id=? AND id=?");
    upd->bind(1, std::string(passwordHash));
    upd->bind(2, establishmentID);
    upd->bind(3, userID);
    // A user id that belongs to another establishment matches no row and fails just like an
    // unknown one, before any session is deleted.
    if (upd->exec() == 0) throw store::NotFound();
    // Logins made with the old password must not outlive it, so they go in the same transaction as
    // the new hash.
    auto del = conn.Prepare("DELETE FROM sessions WHERE user_id=?");
    del->bind(1, userID);
    del->exec();
  });
}

}  // namespace corvanel::store::sqlite
