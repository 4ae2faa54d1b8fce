#pragma once
// The store's one-statement menu writes, shared by the menu areas and the
// establishment registries. Used by the package's .cpp files only.

#include <SQLiteCpp/SQLiteCpp.h>

#include <optional>

#include "db/db.h"
#include "sqlitestore/context.h"
#include "sqlitestore/foundation.h"
#include "store/errors.h"

namespace corvanel::store::sqlite {

// One statement in a write transaction of its own: a failing statement is
// "write menu" (so a unique key is Duplicate), no changed row NotFound, a
// failing commit "commit menu"; rolled back on every way out.
template <class Bind>
void menuWrite(Context& ctx, const char* sql, Bind bind) {
  StoreConn conn = ctx.Write();
  std::optional<WriteTx> tx;
  withStep("write menu", [&] { tx.emplace(conn); });
  const int changed = withStep("write menu", [&] {
    db::Stmt st = conn.Prepare(sql);
    bind(*st);
    return st->exec();
  });
  if (changed == 0) throw NotFound();
  withStep("commit menu", [&] { tx->Commit(); });
}

// One statement inside the caller's transaction on `conn`: a failing
// statement is "write menu", no changed row NotFound.
template <class Bind>
void menuExec(db::Conn& conn, const char* sql, Bind bind) {
  const int changed = withStep("write menu", [&] {
    db::Stmt st = conn.Prepare(sql);
    bind(*st);
    return st->exec();
  });
  if (changed == 0) throw NotFound();
}

}  // namespace corvanel::store::sqlite
