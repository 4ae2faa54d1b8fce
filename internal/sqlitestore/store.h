#pragma once
// The SQLite store: every store area (sqlitestore/areas.h) over one shared
// Context, each a named member (`st.tables.CreateTable(…)`); Areas() hands
// them out as the store interfaces. The store keeps no state between calls
// and is shared by all threads.

#include <cstdint>
#include <string_view>

#include "sqlitestore/areas.h"
#include "sqlitestore/bills.h"
#include "sqlitestore/cash.h"
#include "sqlitestore/context.h"
#include "sqlitestore/customer_accounts.h"
#include "sqlitestore/ifood_commands.h"
#include "sqlitestore/ifood_couriers.h"
#include "sqlitestore/ifood_environment.h"
#include "sqlitestore/ifood_inbox.h"
#include "sqlitestore/ifood_negotiations.h"
#include "sqlitestore/ifood_oauth.h"
#include "sqlitestore/ifood_revisions.h"
#include "sqlitestore/ifood_tickets.h"
#include "sqlitestore/kitchen.h"
#include "sqlitestore/menu.h"
#include "sqlitestore/menu_data.h"
#include "sqlitestore/menu_page_versions.h"
#include "sqlitestore/menu_views.h"
#include "sqlitestore/orders.h"
#include "sqlitestore/printers.h"
#include "sqlitestore/report_queries.h"
#include "sqlitestore/stations.h"
#include "sqlitestore/survey.h"
#include "sqlitestore/translations.h"
#include "sqlitestore/waitlist.h"
#include "sqlitestore/weborders.h"
#include "env/clock.h"
#include "store/areas.h"

namespace corvanel::store::sqlite {

// Every area of one opened database over one shared context, each a member
// of its own, named as in store::Areas. An area that uses another takes it
// at construction, so the members are declared in that order.
class Store final {
 public:
  // `writer` and `reader` (the pools of one opened database) must outlive the
  // store. `now` is the clock of every decision that depends on the current
  // time: the program's environment clock, also the survey metrics' day.
  // `random` is the source of the survey's draws and voucher codes.
  Store(db::Writer& writer, db::Reader& reader, Clock now, env::RandomSource random);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The context every area of this store shares.
  sqlite::Context& SharedContext() { return context_; }

  // The order hooks of this store (order_hooks.h): the areas join them as
  // their modules register, and the server seals them before it serves.
  OrderHookRegistry& OrderHooks() { return context_.OrderHooks(); }

  // First-run setup's store operations.
  store::SetupStore& SetupDB() { return setup; }

  // Every area of this store, for the modules and services that use them.
  store::Areas Areas();

 private:
  Context context_;
  env::RandomSource random_;  // the survey's draws and codes

 public:
  EstablishmentArea establishments{context_};
  UserArea users{context_};
  SessionArea sessions{context_, users};
  AuditArea audit{context_};
  HealthArea health{context_};
  RetentionArea retention{context_, establishments};
  IdempotencyArea idempotency{context_};
  PushArea push{context_};
  WebhookArea webhooks{context_};
  StaffUsers staff{context_};
  AccountLinkArea accountLinks{context_};
  TOTPArea totp{context_};
  CallArea calls{context_};
  TableArea tables{context_, calls, establishments};
  OnboardingArea onboarding{context_};
  PresenceArea presence{context_};
  TVDeviceArea tvDevices{context_};
  FloorArea floor{context_};
  MenuExtrasArea menuExtras{context_};
  StationArea stations{context_, establishments};
  SetupArea setup{context_};
  MenuArea menu{context_};
  CashArea cash{context_};
  OrderArea orders{context_};
  ReportArea reports{context_, orders};
  MenuDataArea menuData{context_};
  BillArea bills{context_, calls};
  TranslationArea translations{context_, establishments};
  PrinterArea printers{context_};
  KitchenArea kitchen{context_};
  WaitlistArea waitlist{context_, establishments};
  WebOrderArea webOrders{context_, orders};
  SurveyArea survey{context_, establishments, random_, [this] { return context_.Now(); }};
  CustomerAccountArea customerAccounts{context_};
  IFoodInboxArea ifoodInbox{context_};
  IFoodOAuthArea ifoodOAuth{context_};
  IFoodTicketArea ifoodTickets{context_};
  IFoodCommandArea ifoodCommands{context_};
  IFoodRevisionArea ifoodRevisions{context_};
  IFoodEnvironmentArea ifoodEnvironment{context_};
  IFoodCourierArea ifoodCouriers{context_};
  IFoodNegotiationArea ifoodNegotiations{context_};
  MenuViewArea menuViews{context_, establishments};
  MenuPageVersionArea menuPageVersions{context_};
};

}  // namespace corvanel::store::sqlite
