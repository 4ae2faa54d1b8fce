#pragma once
// The iFood event inbox over the store's context (ifood_inbox.cpp): the
// events a poll cycle stores before acknowledging them, and the attempts of
// the runtime worker at each. Writes and reads both go through the writer,
// where the worker's own steps follow one another.

#include <string>
#include <string_view>
#include <vector>

#include "sqlitestore/context.h"
#include "store/ifood_inbox_store.h"

namespace corvanel::store::sqlite {

class IFoodInboxArea : public store::IFoodInboxStore {
 public:
  explicit IFoodInboxArea(Context& ctx) : ctx_(ctx) {}

  std::vector<std::string> StoreEvents(const std::vector<store::IFoodInboxEvent>& events) override;
  std::vector<store::IFoodPendingEvent> DueEvents(std::string_view merchantID, const ifood::Instant& now) override;
  void FinishEvent(std::string_view id, bool done, const ifood::Instant& next) override;

  // Creates both tables when absent, with the columns and checks of the
  // migrations but without their indexes. For tests: the program's schema
  // comes from the migrations. Failure: "iFood inbox: preparar esquema: …".
  void InitSchema();

 private:
  Context& ctx_;
};

// Inserts one canonical event inside the transaction open on `conn`: a new
// id is inserted; a repeat changes nothing; an event stored without metadata
// and now given some gets it and loses its processing row. Returns false when
// the id is held by a different event (nothing changed).
bool insertInboxEvent(db::Conn& conn, const store::IFoodInboxEvent& e);

}  // namespace corvanel::store::sqlite
