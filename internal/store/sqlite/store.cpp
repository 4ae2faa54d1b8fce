#include "store/sqlite/store.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include "db/db.h"
#include "store/sqlite/foundation.h"

namespace corvanel::store::sqlite {

Store::Store(db::Writer& writer, db::Reader& reader, Clock now)
    : writer_(&writer), reader_(&reader), now_(std::move(now)), staff_(writer, reader, now_) {}

Time Store::now() const { return now_ ? now_() : std::chrono::system_clock::now(); }

void Store::CheckHealth() {
  try {
    db::Conn conn = reader_->Acquire();
    auto st = conn.Prepare("SELECT 1");
    st->executeStep();
    (void)st->getColumn(0).getInt();
  } catch (...) {
    passError();
  }
}

}  // namespace corvanel::store::sqlite
