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
  // Each interface by name from the area object that implements it; one
  // object may implement several (the establishment area keeps the sectors,
  // buttons and networks, the table area the TV links).
  EstablishmentArea& establishments = *this;
  CallArea& calls = *this;
  TableArea& tables = *this;
  PushArea& push = *this;
  OnboardingArea& onboarding = *this;
  MenuExtrasArea& menuExtras = *this;
  StationArea& stations = *this;
  OrderArea& orders = *this;
  return store::Areas{.establishments = establishments,
                      .users = static_cast<UserArea&>(*this),
                      .sessions = static_cast<SessionArea&>(*this),
                      .audit = static_cast<AuditArea&>(*this),
                      .health = static_cast<HealthArea&>(*this),
                      .retention = static_cast<RetentionArea&>(*this),
                      .idempotency = static_cast<IdempotencyArea&>(*this),
                      .push = push,
                      .latePushCalls = push,
                      .webhooks = static_cast<WebhookArea&>(*this),
                      .staff = static_cast<StaffUsers&>(*this),
                      .accountLinks = static_cast<AccountLinkArea&>(*this),
                      .totp = static_cast<TOTPArea&>(*this),
                      .sectors = establishments,
                      .buttons = establishments,
                      .networks = establishments,
                      .tables = tables,
                      .tableDeleter = tables,
                      .tvLinks = tables,
                      .calls = calls,
                      .callReopener = calls,
                      .clientCalls = calls,
                      .tvOpened = onboarding,
                      .onboarding = onboarding,
                      .presence = static_cast<PresenceArea&>(*this),
                      .tvDevices = static_cast<TVDeviceArea&>(*this),
                      .floor = static_cast<FloorArea&>(*this),
                      .menuExtras = menuExtras,
                      .menuPairings = menuExtras,
                      .stations = stations,
                      .kds = stations,
                      .setup = static_cast<SetupArea&>(*this),
                      .work = context.Work(),
                      .menu = static_cast<MenuArea&>(*this),
                      .cash = static_cast<CashArea&>(*this),
                      .orders = orders,
                      .menuData = static_cast<MenuDataArea&>(*this),
                      .bills = static_cast<BillArea&>(*this),
                      .translations = static_cast<TranslationArea&>(*this),
                      .orderPriority = orders,
                      .printers = static_cast<PrinterArea&>(*this),
                      .tableOverview = tables,
                      .staffOrderReport = orders,
                      .kitchen = static_cast<KitchenArea&>(*this)};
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
