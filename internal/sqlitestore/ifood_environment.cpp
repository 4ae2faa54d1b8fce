/*
 * Ties the database to one establishment, merchant and environment, and remembers per merchant and
 * order whether that order is a test one. Both meet in the binding statement, where remembered
 * orders of the bound environment count as data that blocks a move. The binding sits in one row
 * under a fixed key, so a second binding always runs into the first.
 */
#include "sqlitestore/ifood_environment.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <string>

#include "sqlitestore/foundation.h"
#include "store/errors.h"

namespace corvanel::store::sqlite {

void IFoodEnvironmentArea::BindIFoodEnvironment(std::int64_t establishmentID, std::string_view merchantID,
                                                std::string_view environment) {
  // The upsert changes one row when it inserts or when its WHERE holds, and none when the WHERE
  // rejects the conflict. False therefore means the old binding was kept, and the Conflict is
  // thrown only after the transaction has ended.
  const bool bound = withStep("bind iFood environment", [&] {
    return ctx_.Transaction([&](db::Conn& conn) {
      // The binding moves only to the same values, or while the database
      // holds no iFood data of the environment bound so far; orders met of
      // the other environment never stand in the way.
      db::Stmt st = conn.Prepare(
          "INSERT INTO ifood_environment (singleton, establishment_id, merchant_id, environment) "
          "VALUES (1, ?1, ?2, ?3) ON CONFLICT (singleton) DO UPDATE SET "
          "establishment_id = excluded.establishment_id, merchant_id = excluded.merchant_id, "
          "environment = excluded.environment "
          "WHERE (ifood_environment.establishment_id = excluded.establishment_id "
          "AND ifood_environment.merchant_id = excluded.merchant_id "
          "AND ifood_environment.environment = excluded.environment) "
          "OR (NOT EXISTS (SELECT 1 FROM ifood_event_inbox) AND NOT EXISTS (SELECT 1 FROM ifood_tickets) "
          "AND NOT EXISTS (SELECT 1 FROM ifood_negotiations) "
          "AND NOT EXISTS (SELECT 1 FROM ifood_order_environment WHERE test_order = "
          "(CASE ifood_environment.environment WHEN 'homologacao' THEN 1 ELSE 0 END)))");
      st->bind(1, establishmentID);
      st->bind(2, std::string(merchantID));
      st->bind(3, std::string(environment));
      return st->exec() == 1;
    });
  });
  if (!bound) store::Conflict().ThrowWithStep("iFood: esta base está vinculada a outro ambiente ou loja");
}

// An order that was never recorded throws NotFound, so a caller can tell "unknown" from "not a
// test order".
bool IFoodEnvironmentArea::IFoodTestOrder(std::string_view merchantID, std::string_view orderID) {
  return withStep("read iFood order environment", [&] {
    StoreConn conn = ctx_.Read();
    db::Stmt st = conn.Prepare("SELECT test_order FROM ifood_order_environment WHERE merchant_id = ? AND order_id = ?");
    st->bind(1, std::string(merchantID));
    st->bind(2, std::string(orderID));
    if (!st->executeStep()) throw NotFound();
    return st->getColumn(0).getInt() != 0;
  });
}

void IFoodEnvironmentArea::RememberIFoodTestOrder(std::string_view merchantID, std::string_view orderID, bool test) {
  withStep("record iFood order environment", [&] {
    ctx_.Transaction([&](db::Conn& conn) {
      // The first flag recorded for an order stays: after true, a later call with false changes
      // nothing and raises no error.
      db::Stmt st = conn.Prepare(
          "INSERT INTO ifood_order_environment (merchant_id, order_id, test_order) VALUES (?, ?, ?) "
          "ON CONFLICT (merchant_id, order_id) DO NOTHING");
      st->bind(1, std::string(merchantID));
      st->bind(2, std::string(orderID));
      st->bind(3, test ? 1 : 0);
      st->exec();
    });
  });
}

}  // namespace corvanel::store::sqlite
