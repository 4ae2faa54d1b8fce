#include "store/sqlite/store.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include "db/db.h"
#include "store/sqlite/foundation.h"

namespace corvanel::store::sqlite {

Store::Store(db::Writer& writer, db::Reader& reader, Clock now)
    : ContextHolder(writer, reader, std::move(now)),
      EstablishmentArea(context),
      UserArea(context),
      SessionArea(context, static_cast<UserArea&>(*this)),
      AuditArea(context),
      HealthArea(context),
      RetentionArea(context, static_cast<EstablishmentArea&>(*this)),
      IdempotencyArea(context),
      PushArea(context),
      WebhookArea(context),
      StaffUsers(context),
      AccountLinkArea(context),
      TOTPArea(context),
      CallArea(context),
      TableArea(context, static_cast<CallArea&>(*this), static_cast<EstablishmentArea&>(*this)),
      OnboardingArea(context),
      PresenceArea(context),
      TVDeviceArea(context),
      FloorArea(context),
      MenuExtrasArea(context),
      StationArea(context, static_cast<EstablishmentArea&>(*this)),
      SetupArea(context),
      MenuArea(context),
      CashArea(context),
      OrderArea(context),
      MenuDataArea(context),
      BillArea(context, static_cast<CallArea&>(*this)),
      TranslationArea(context, static_cast<EstablishmentArea&>(*this)),
      PrinterArea(context),
      KitchenArea(context) {}

store::Areas Store::Areas() {
  EstablishmentArea& establishments = *this;
  CallArea& calls = *this;
  TableArea& tables = *this;
  PushArea& push = *this;
  OnboardingArea& onboarding = *this;
  MenuExtrasArea& menuExtras = *this;
  return store::Areas{establishments,
                      static_cast<UserArea&>(*this),
                      static_cast<SessionArea&>(*this),
                      static_cast<AuditArea&>(*this),
                      static_cast<HealthArea&>(*this),
                      static_cast<RetentionArea&>(*this),
                      static_cast<IdempotencyArea&>(*this),
                      push,
                      push,
                      static_cast<WebhookArea&>(*this),
                      static_cast<StaffUsers&>(*this),
                      static_cast<AccountLinkArea&>(*this),
                      static_cast<TOTPArea&>(*this),
                      establishments,
                      establishments,
                      establishments,
                      tables,
                      tables,
                      tables,
                      calls,
                      calls,
                      calls,
                      onboarding,
                      onboarding,
                      static_cast<PresenceArea&>(*this),
                      static_cast<TVDeviceArea&>(*this),
                      static_cast<FloorArea&>(*this),
                      menuExtras,
                      menuExtras,
                      static_cast<StationArea&>(*this),
                      static_cast<StationArea&>(*this),
                      static_cast<SetupArea&>(*this),
                      context.Work(),
                      static_cast<MenuArea&>(*this),
                      static_cast<CashArea&>(*this),
                      static_cast<OrderArea&>(*this),
                      static_cast<MenuDataArea&>(*this),
                      static_cast<BillArea&>(*this),
                      static_cast<TranslationArea&>(*this),
                      static_cast<OrderArea&>(*this),
                      static_cast<PrinterArea&>(*this),
                      tables,
                      static_cast<OrderArea&>(*this),
                      static_cast<KitchenArea&>(*this)};
}

void HealthArea::CheckHealth() {
  try {
    db::Conn conn = ctx_.reader.Acquire();
    auto st = conn.Prepare("SELECT 1");
    st->executeStep();
    (void)st->getColumn(0).getInt();
  } catch (...) {
    passError();
  }
}

}  // namespace corvanel::store::sqlite
