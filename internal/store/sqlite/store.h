#pragma once
// The SQLite store: every store area (store/sqlite/areas.h) over one shared
// Context, as one value. Its methods are the areas' own, inherited, so a
// caller may use the value as any area's interface or call any operation on
// it directly; Areas() hands out the area objects one by one. The store keeps
// no state between calls and is shared by all threads.

#include <cstdint>
#include <string_view>

#include "store/areas.h"
#include "store/sqlite/areas.h"
#include "store/sqlite/bills.h"
#include "store/sqlite/cash.h"
#include "store/sqlite/context.h"
#include "store/sqlite/kitchen.h"
#include "store/sqlite/menu.h"
#include "store/sqlite/menu_data.h"
#include "store/sqlite/orders.h"
#include "store/sqlite/printers.h"
#include "store/sqlite/stations.h"
#include "store/sqlite/translations.h"

namespace corvanel::store::sqlite {

namespace detail {
// Holds the context so that it is built before the areas that refer to it.
struct ContextHolder {
  ContextHolder(db::Writer& writer, db::Reader& reader, Clock now) : context(writer, reader, std::move(now)) {}
  Context context;
};
}  // namespace detail

class Store final : private detail::ContextHolder,
                    public EstablishmentArea,
                    public UserArea,
                    public SessionArea,
                    public AuditArea,
                    public HealthArea,
                    public RetentionArea,
                    public IdempotencyArea,
                    public PushArea,
                    public WebhookArea,
                    public StaffUsers,
                    public AccountLinkArea,
                    public TOTPArea,
                    public CallArea,
                    public TableArea,
                    public OnboardingArea,
                    public PresenceArea,
                    public TVDeviceArea,
                    public FloorArea,
                    public MenuExtrasArea,
                    public StationArea,
                    public SetupArea,
                    public MenuArea,
                    public CashArea,
                    public OrderArea,
                    public MenuDataArea,
                    public BillArea,
                    public TranslationArea,
                    public PrinterArea,
                    public KitchenArea {
 public:
  // `writer` and `reader` (the pools of one opened database) must outlive the
  // store. `now` is the clock of every decision that depends on the current
  // time: the program's environment clock (the system clock when empty).
  Store(db::Writer& writer, db::Reader& reader, Clock now = {});

  // The context every area of this store shares.
  sqlite::Context& SharedContext() { return context; }

  // The order hooks of this store; registerOrderHooks (order_hooks.h) fills
  // and seals them before the server serves.
  OrderHookRegistry& OrderHooks() { return context.OrderHooks(); }

  // First-run setup's store operations.
  store::SetupStore& SetupDB() { return *this; }

  // Every area of this store, for the modules and services that use them.
  store::Areas Areas();
};

}  // namespace corvanel::store::sqlite
