#pragma once
// The store areas of one opened database, as the program hands them to the
// web modules and services. Every member is a reference: a store that lacks
// an area does not compile, so a module never finds a missing area at run
// time. The areas share one database; work that must change several areas
// atomically runs inside one UnitOfWork (store/unit_of_work.h).

#include "audit/audit.h"
#include "push/push_store.h"
#include "store/account_links.h"
#include "store/bills.h"
#include "store/calls_store.h"
#include "store/cash.h"
#include "store/customer_accounts_store.h"
#include "store/floor.h"
#include "store/idempotency_store.h"
#include "store/ifood_commands_store.h"
#include "store/ifood_couriers_store.h"
#include "store/ifood_environment_store.h"
#include "store/ifood_inbox_store.h"
#include "store/ifood_negotiations_store.h"
#include "store/ifood_oauth_store.h"
#include "store/ifood_revisions_store.h"
#include "store/ifood_tickets_store.h"
#include "store/kitchen_store.h"
#include "store/menu_store.h"
#include "store/menu_data_store.h"
#include "store/menu_extras_store.h"
#include "store/menu_page_versions_store.h"
#include "store/menu_views_store.h"
#include "store/onboarding_store.h"
#include "store/orders.h"
#include "store/presence_store.h"
#include "store/printers_store.h"
#include "store/push_store.h"
#include "store/registries.h"
#include "store/reports_store.h"
#include "store/retention_store.h"
#include "store/setup_store.h"
#include "store/staff_users_store.h"
#include "store/stations.h"
#include "store/store_store.h"
#include "store/survey.h"
#include "store/tables_store.h"
#include "store/totp_store.h"
#include "store/translations.h"
#include "store/tv.h"
#include "store/unit_of_work.h"
#include "store/waitlist.h"
#include "store/webhooks_store.h"
#include "store/weborders.h"

namespace corvanel::store {

struct Areas {
  EstablishmentStore& establishments;  // establishments, settings, branding
  UserStore& users;
  SessionStore& sessions;
  AuditStore& audit;
  HealthStore& health;
  HistoryRetention& retention;
  IdempotencyStore& idempotency;
  push::Store& push;
  LatePushCallStore& latePushCalls;
  WebhookStore& webhooks;
  StaffUserStore& staff;
  AccountLinkStore& accountLinks;
  TOTPStore& totp;
  SectorStore& sectors;
  ButtonStore& buttons;
  NetworkStore& networks;
  TableStore& tables;
  TableDeleter& tableDeleter;
  TVLinkStore& tvLinks;
  CallStore& calls;
  CallReopener& callReopener;
  ClientCallCanceller& clientCalls;
  TVOpenedRecorder& tvOpened;
  OnboardingStatusStore& onboarding;
  PresenceStore& presence;
  TVDeviceStore& tvDevices;  // device sessions of link-opened screens, TV call transitions
  FloorStore& floor;
  MenuExtrasStore& menuExtras;      // the establishment's menu tags
  MenuPairingStore& menuPairings;  // suggested pairings of items
  StationStore& stations;  // production stations and category bindings
  KDSStore& kds;           // the kitchen-display link
  SetupStore& setup;  // first-run setup and the maintenance commands
  UnitOfWork& work;   // joins the writes of every area above into one transaction
  MenuStore& menu;    // categories and items, their order and extras
  CashStore& cash;    // cash register shifts, movements, closings and reports (joins the unit of work too)
  OrderStore& orders;        // order creation, loading and snapshots
  MenuDataStore& menuData;   // item stock counts and category hours
  BillStore& bills;          // table bills: opening, payments, closing, expiry (joins the unit of work too)
  TranslationStore& translations;  // translations of the establishment's own texts
  OrderPriorityStore& orderPriority;  // the staff's priority mark of orders
  PrinterStore& printers;          // printers, station routes, the print queue and the order print marks
  TableOverviewStore& tableOverview;        // the waiters' overview of the tables
  StaffOrderReportStore& staffOrderReport;  // the orders-by-staff report
  ReportStore& callReports;                 // the call reports: summary, tables, staff, hours, history
  FinanceReportStore& financeReports;       // the finance report and the staff orders' revenue
  OrderReportStore& orderReports;           // the order reports: summary, top items, stations
  SalesReportStore& salesReports;           // sales by hour, weekday, day and visit; the sold items
  KitchenStore& kitchen;           // the kitchen display's line actions, menu and shift reads
  WaitlistStore& waitlist;         // the waitlist: entries, queue state, snapshot, housekeeping
  WebOrderStore& webOrders;        // web orders: creation, acceptance into the kitchen, lifecycle, housekeeping
  WebOrderLinkStore& webOrderLinks;  // the web order holding a kitchen order
  SurveyStore& survey;               // the satisfaction survey: settings, questions, prizes, vouchers, customers
  BirthdayGifts& birthdays;          // the hourly birthday vouchers of survey customers
  CustomerAccountStore& customerAccounts;  // customer accounts, their sessions and table check-ins
  IFoodInboxStore& ifoodInbox;             // the iFood event inbox and the attempts at each event
  IFoodOAuthStore& ifoodOAuth;             // the iFood refresh-token vault of each linked scope
  IFoodTicketStore& ifoodTickets;          // iFood tickets and their kitchen orders
  IFoodCommandStore& ifoodCommands;        // the queue of commands sent back to iFood
  IFoodRevisionStore& ifoodRevisions;      // iFood order revisions applied to tickets and kitchen orders
  IFoodEnvironmentStore& ifoodEnvironment;  // the database's iFood environment binding
  IFoodCourierStore& ifoodCouriers;         // own-fleet iFood deliveries and their couriers
  IFoodNegotiationStore& ifoodNegotiations;  // iFood disputes, their outcomes and the staff's answers
  MenuViewStore& menuViews;                 // anonymous hourly menu-view counts
  ComplianceStore& compliance;              // the compliance retention and the sole establishment
  MenuPageVersionStore& menuPageVersions;   // the change counters of the guest menu page
};

}  // namespace corvanel::store
