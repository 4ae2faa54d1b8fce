// The staff bill API, the bill expiry job and the registration of the bill's
// web side. Every handler works on the signed-in user's establishment with
// the server clock: it reads its body, calls one store operation (a failure
// is answered by the route's error table, billErrorRules) through the
// module's commands (bills_commands.h), which announce the change once the
// store committed, and then writes its audit entry.
// Audit details are made of what the store returned (labels, amounts,
// ids), never of request text.
//
// First in the module list: the bill expiry and the guest bill's read sweep
// are the first two minute jobs. registerBills also adds the two pages
// (bills_pages.cpp) and the guest's bill (bills_public.cpp), shown in the
// browser by the islands TableBill (table page) and BillPanel (table hub).

#include <algorithm>
#include <climits>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>

#include "auth/middleware.h"
#include "calls/service.h"
#include "env/env.h"
#include "events/bus.h"
#include "features/bills/bills_web.h"
#include "features/bills/bills_internal.h"
#include "features/calls/calls.h"
#include "features/guest/presence.h"
#include "features/orders/orders.h"
#include "httpd/values.h"
#include "netutil/text.h"
#include "realtime/hub.h"
#include "store/areas.h"
#include "store/cash.h"
#include "store/settings.h"
#include "web/core.h"
#include "web/hooks.h"
#include "web/hub_relay.h"
#include "web/idempotency.h"
#include "web/module.h"
#include "web/responses.h"
#include "web/streams.h"

namespace corvanel::web::bills {

namespace {

using nlohmann::ordered_json;

constexpr std::string_view kBillNotFound = "Conta não encontrada.";
constexpr std::string_view kTableNotFound = "Mesa não encontrada.";
constexpr std::string_view kPaymentNotFound = "Conta ou pagamento não encontrado.";

std::string format(const char* fmt, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

// A path value as a base-10 integer; 0 (no record) when it is not one.
std::int64_t pathInt(const httpd::Request& r, std::string_view name) {
  return netutil::ParseIntField(r.PathValue(name), INT64_MIN, INT64_MAX).value_or(0);
}

// A body count as the store's int: values past its range stay out of range.
int clampInt(std::int64_t v) { return static_cast<int>(std::clamp<std::int64_t>(v, INT_MIN, INT_MAX)); }

void answerBill(httpd::ResponseWriter& w, const store::BillView& bill) {
  jsonResponse(w, 200, ordered_json{{"bill", billView(bill)}});
}

// The audit entry of a bill that OpenBill created (one that existed gets
// none).
void auditOpened(Core& core, httpd::Request& r, const store::OpenedBill& opened) {
  const store::BillView& bill = opened.Bill;
  if (opened.Created) {
    core.audit(r, "bill.open", std::to_string(bill.ID), format("mesa=%s pessoas=%d", bill.TableLabel.c_str(), bill.People));
  }
}

// GET /api/bills/config
void billConfig(const billsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  store::Settings st = c.est.Settings(auth::User(r)->EstablishmentID);
  ordered_json methods = ordered_json::array();
  for (std::string_view m : store::CashMethods) methods.push_back(std::string(m));
  jsonResponse(w, 200,
               ordered_json{{"enabled", st.BillsEnabled},
                            {"servicePercentBp", st.ServicePercentBP},
                            {"couvertUnitCents", st.CouvertCents},
                            {"couvertLabel", st.CouvertLabel},
                            {"pixEnabled", st.PixEnabled && billPixConfigured(st).usable},
                            {"methods", std::move(methods)}});
}

// GET /api/bills?status=…: the store checks the status against its four
// words; the text goes nowhere else.
void billList(const billsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  std::string status(r.Query().Get("status"));
  if (status.empty()) status = store::BillOpen;
  std::vector<store::BillSummary> bills = c.bills.Bills(auth::User(r)->EstablishmentID, status, store::BillListMax);
  ordered_json list = ordered_json::array();
  for (const store::BillSummary& b : bills) list.push_back(billSummaryJSON(b));
  jsonResponse(w, 200, ordered_json{{"bills", std::move(list)}, {"serverTime", secondsUTC(c.core.Env().now())}});
}

// GET /api/tables/{id}/bill
void billOfTable(const billsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  std::optional<store::BillView> bill = c.bills.TableBill(auth::User(r)->EstablishmentID, pathID(r));
  jsonResponse(w, 200, ordered_json{{"bill", bill ? billView(*bill) : ordered_json(nullptr)}});
}

// POST /api/tables/{id}/bill {"people"}: opens the table's bill, or returns
// the open one. An open bill that adopted unbilled orders changed its total,
// so it is announced as "updated" (without an audit entry).
void billOpen(const billsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  std::optional<std::int64_t> people;
  if (!billBody(w, r, {{"people", &people}}, true)) return;
  const store::User* u = auth::User(r);
  store::OpenedBill opened =
      c.commands.Open(u->EstablishmentID, pathID(r), people ? clampInt(*people) : 1, u->ID, c.core.Env().now());
  auditOpened(c.core, r, opened);
  answerBill(w, opened.Bill);
}

// GET /api/bills/{id}
void billGet(const billsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  store::BillView bill = c.bills.Bill(auth::User(r)->EstablishmentID, pathID(r));
  answerBill(w, bill);
}

// POST /api/bills/{id} {"people", "serviceEnabled", "couvertEnabled"}
void billUpdate(const billsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  std::optional<std::int64_t> people;
  std::optional<bool> service, couvert;
  if (!billBody(w, r, {{"people", &people}, {"serviceEnabled", &service}, {"couvertEnabled", &couvert}}, false)) {
    return;
  }
  store::BillPatch patch{.ServiceEnabled = service, .CouvertEnabled = couvert};
  if (people) patch.People = clampInt(*people);
  store::BillView bill = c.commands.Update(auth::User(r)->EstablishmentID, pathID(r), patch, c.core.Env().now());
  if (people || service || couvert) {
    std::vector<std::string> changes;
    if (people) changes.push_back(format("pessoas=%d", bill.People));
    if (service) changes.push_back(bill.ServiceEnabled ? "taxa=aplicado" : "taxa=retirado");
    if (couvert) changes.push_back(bill.CouvertEnabled ? "couvert=aplicado" : "couvert=retirado");
    std::string detail;
    for (const std::string& change : changes) detail += (detail.empty() ? "" : " ") + change;
    c.core.audit(r, "bill.update", std::to_string(bill.ID), detail);
  }
  answerBill(w, bill);
}

// POST /api/bills/{id}/discount {"discountCents", "reason"}
void billDiscount(const billsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  std::optional<std::int64_t> discount;
  std::optional<std::string> reason;
  if (!billBody(w, r, {{"discountCents", &discount}, {"reason", &reason}}, false)) return;
  if (!discount) return billErrorCode(w, store::billcode::Invalid, "discountCents");
  const store::User* u = auth::User(r);
  store::BillView bill =
      c.commands.Discount(u->EstablishmentID, pathID(r), *discount, reason.value_or(""), u->ID, c.core.Env().now());
  c.core.audit(r, "bill.discount", std::to_string(bill.ID),
               "desconto=" + billMoney(bill.DiscountCents) + " aplicado=" + billMoney(bill.Totals.DiscountCents));
  answerBill(w, bill);
}

// POST /api/bills/{id}/payments {"method", "amountCents", "tipCents",
// "tenderedCents", "payer", "txid"}
void billPayment(const billsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  std::optional<std::string> method, payer, txid;
  std::optional<std::int64_t> amount, tip, tendered;
  if (!billBody(w, r,
                {{"method", &method},
                 {"amountCents", &amount},
                 {"tipCents", &tip},
                 {"tenderedCents", &tendered},
                 {"payer", &payer},
                 {"txid", &txid}},
                false)) {
    return;
  }
  const store::BillPaymentInput input{.Method = method.value_or(""),
                                      .AmountCents = amount.value_or(0),
                                      .TipCents = tip.value_or(0),
                                      .TenderedCents = tendered,
                                      .Payer = payer.value_or(""),
                                      .TxID = txid.value_or("")};
  const store::User* u = auth::User(r);
  store::BillView bill;
  store::BillPayment payment;
  std::tie(bill, payment) = c.commands.AddPayment(u->EstablishmentID, pathID(r), input, u->ID, c.core.Env().now());
  c.core.audit(r, "bill.payment", std::to_string(bill.ID),
               format("pagamento=%lld forma=%s valor=%s gorjeta=%s", static_cast<long long>(payment.ID),
                      payment.Method.c_str(), billMoney(payment.AmountCents).c_str(), billMoney(payment.TipCents).c_str()));
  jsonResponse(w, 200,
               ordered_json{{"bill", billView(bill)},
                            {"payment", billPaymentJSON(payment)},
                            {"changeCents", payment.ChangeCents}});
}

// POST /api/bills/{id}/payments/{paymentId}/void {"reason"}
void billPaymentVoid(const billsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  std::optional<std::string> reason;
  if (!billBody(w, r, {{"reason", &reason}}, false)) return;
  const store::User* u = auth::User(r);
  const std::int64_t paymentID = pathInt(r, "paymentId");
  store::BillView bill =
      c.commands.VoidPayment(u->EstablishmentID, pathID(r), paymentID, reason.value_or(""), u->ID, c.core.Env().now());
  std::string detail = format("pagamento=%lld", static_cast<long long>(paymentID));
  for (const store::BillPayment& p : bill.Payments) {
    if (p.ID != paymentID) continue;
    detail += " forma=" + p.Method + " valor=" + billMoney(p.AmountCents);
    break;
  }
  c.core.audit(r, "bill.payment_void", std::to_string(bill.ID), detail);
  answerBill(w, bill);
}

// POST /api/bills/{id}/close: the bill first, then the orders the close
// delivered (in the store's order), then the bill calls it completed.
void billClose(const billsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  if (!billBody(w, r, {}, true)) return;
  const store::User* u = auth::User(r);
  store::BillClosure closure = c.commands.Close(u->EstablishmentID, pathID(r), u->ID, c.core.Env().now());
  const store::BillView& bill = closure.Bill;
  c.core.audit(r, "bill.close", std::to_string(bill.ID),
               format("total=%s pago=%s gorjeta=%s pedidos_entregues=%zu chamados_concluidos=%zu",
                      billMoney(bill.Totals.TotalCents).c_str(), billMoney(bill.Totals.PaidCents).c_str(),
                      billMoney(bill.Totals.TipCents).c_str(), closure.Orders.size(), closure.Calls.size()));
  answerBill(w, bill);
}

// POST /api/bills/{id}/cancel {"reason"}
void billCancel(const billsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  std::optional<std::string> reason;
  if (!billBody(w, r, {{"reason", &reason}}, false)) return;
  const store::User* u = auth::User(r);
  store::BillView bill =
      c.commands.Cancel(u->EstablishmentID, pathID(r), reason.value_or(""), u->ID, c.core.Env().now());
  c.core.audit(r, "bill.cancel", std::to_string(bill.ID), "total=" + billMoney(bill.Totals.TotalCents));
  answerBill(w, bill);
}

// ---- Streams ----


std::optional<streamEvent> billStaffEvent(const httpd::Request& r, const realtime::Event& ev) {
  const auto* data = std::any_cast<BillEventData>(&ev.Data);
  if (!data) return std::nullopt;
  if (const std::optional<std::int64_t> sector = streamSector(r)) {
    if (!data->sectorId || *data->sectorId != *sector) return std::nullopt;
  }
  return sharedStreamEvent(ev, "staff.bill", "bill", [data] {
    return ordered_json{{"billId", data->billId},
                        {"tableId", data->tableId},
                        {"status", data->status},
                        {"totalCents", data->totalCents},
                        {"balanceCents", data->balanceCents}};
  });
}

std::optional<streamEvent> billPublicEvent(const realtime::Event& ev) {
  return sharedStreamEvent(ev, "public.bill", "bill", [] { return ordered_json::object(); });
}

hubEvent billHubEvent(const store::BillSummary& bill) {
  realtime::Event ev;
  ev.Kind = "bill";
  ev.TableID = bill.TableID;
  ev.SectorID = bill.SectorID;
  ev.Data = BillEventData{.billId = bill.ID,
                          .tableId = bill.TableID,
                          .status = bill.Status,
                          .totalCents = bill.Totals.TotalCents,
                          .balanceCents = bill.Totals.BalanceCents,
                          .sectorId = bill.SectorID};
  return hubEvent{.establishmentID = bill.EstablishmentID, .event = std::move(ev)};
}

}  // namespace

void BillSeats::SeatParty(httpd::Request& r, std::int64_t establishmentID, std::int64_t tableID, int people,
                          std::int64_t userID) const {
  Core& core = c_.core;
  const store::Time now = core.Env().now();
  store::OpenedBill opened;
  try {
    opened = c_.commands.Open(establishmentID, tableID, people, userID, now);
  } catch (const store::BillError& e) {
    if (e.Code == store::billcode::BillsDisabled) return;  // the table keeps no bill
    throw;
  }
  auditOpened(core, r, opened);
  if (opened.Created || opened.Bill.People != 1 || people <= 1) return;
  // A bill opened before the group was seated (by its first order) still
  // counts the one person every bill starts with: the group's size replaces it.
  const store::BillView bill = c_.commands.Update(establishmentID, opened.Bill.ID, {.People = people}, now);
  core.audit(r, "bill.update", std::to_string(bill.ID), format("pessoas=%d", bill.People));
}

void billExpire(const billsContext& c, std::stop_token stop, std::chrono::system_clock::time_point tick) {
  try {
    c.commands.Expire(tick);
  } catch (const std::exception& e) {
    if (stop.stop_requested()) return;  // the server is stopping
    c.core.logAt(logging::Level::Error, "Falha ao expirar contas", {{"error", e.what()}});
  }
}

void registerBills(Registrar& r) {
  // A new order opens the table's bill or joins it, inside the order's
  // transaction (the order events' phases are listed in the module list).
  r.Stores().bills.JoinOrderEvents(10);
  Core& core = r.Core();
  r.Needs<corvanel::orders::Service>("orders");
  r.Needs<corvanel::calls::Service>("calls");
  r.Needs<guest::GuestGate>("guest gate");
  billReads& reads = r.Own(std::make_unique<billReads>());
  r.Provide<billReads>(reads);
  const billCommands& commands =
      r.Own(std::make_unique<billCommands>(core, r.Stores().bills, r.Stores().work));
  r.Provide<BillChanges>(r.Own(std::make_unique<BillChanges>(commands)));
  const billsContext& c = r.Own(std::make_unique<billsContext>(
      billsContext{.core = core,
                   .bills = r.Stores().bills,
                   .commands = commands,
                   .reads = reads,
                   .est = r.Stores().establishments,
                   .tables = r.Stores().tables,
                   .billErrors = ErrorTable(core, billErrorRules(kBillNotFound)),
                   .tableErrors = ErrorTable(core, billErrorRules(kTableNotFound)),
                   .paymentErrors = ErrorTable(core, billErrorRules(kPaymentNotFound)),
                   .guestTableErrors = ErrorTable(core, billErrorRules(kGuestTableUnavailable))}));
  r.Provide<BillSeats>(r.Own(std::make_unique<BillSeats>(c)));

  // A bill change reaches the streams first, then the bill hooks.
  relayToHub<BillChanged>(r, "bills.realtime", [](const BillChanged& e) { return billHubEvent(e.bill); });
  core.Bus().Subscribe<BillChanged>("bills.hooks", [&core](const BillChanged& e) {
    queueLater(core, "bill", events::Later<BillChanged>{.name = e.event, .event = e});
  });
  relayToHub<BillLeftTable>(r, "bills.realtime", [](const BillLeftTable& e) {
    realtime::Event ev;
    ev.Kind = "bill";
    ev.TableID = e.tableID;
    ev.SectorID = e.sectorID;
    ev.Data = BillEventData{.billId = e.billID,
                            .tableId = e.tableID,
                            .status = "moved",
                            .totalCents = 0,
                            .balanceCents = 0,
                            .sectorId = e.sectorID};
    return hubEvent{.establishmentID = e.establishmentID, .event = std::move(ev)};
  });
  r.EventKind("bill", eventExtension{[](const httpd::Request& req, const realtime::Event& ev) {
                                       return billStaffEvent(req, ev);
                                     },
                                     [](const realtime::Event& ev) { return billPublicEvent(ev); }});

  // "/api/tables" covers the tables' other staff routes too.
  r.Path({.prefix = "/api/bills", .httpsOnly = true});
  r.Path({.prefix = "/api/tables", .httpsOnly = true});
  r.MinuteJob(10, [&c](std::stop_token stop, std::chrono::system_clock::time_point tick) {
    billExpire(c, stop, tick);
  });
  // the second minute job
  r.MinuteJob(20, [&c](std::stop_token, std::chrono::system_clock::time_point) { billReadSweep(c.reads); });

  // The bill routes in their fixed order; none is audited by the core (the
  // handlers write their own entries) and none is open to couriers.
  r.Route("GET", "/api/bills/config", AccessUser, handlerOf(c, billConfig, c.core.StoreErrors()));
  r.Route("GET", "/api/bills", AccessUser, handlerOf(c, billList, c.billErrors));
  r.Route("GET", "/api/tables/{id}/bill", AccessUser, handlerOf(c, billOfTable, c.tableErrors));
  r.Route("POST", "/api/tables/{id}/bill", AccessUser, handlerOf(c, billOpen, c.tableErrors));
  r.Route("GET", "/api/bills/{id}", AccessUser, handlerOf(c, billGet, c.billErrors));
  r.Route("POST", "/api/bills/{id}", AccessUser, handlerOf(c, billUpdate, c.billErrors));
  r.Route("POST", "/api/bills/{id}/discount", AccessManager, handlerOf(c, billDiscount, c.billErrors));
  r.Route("POST", "/api/bills/{id}/payments", AccessUser,
          idempotent(r.Core(), idempotencyScope{.name = "bill_payment", .establishment = idempotencySession},
                     handlerOf(c, billPayment, c.billErrors)));
  r.Route("POST", "/api/bills/{id}/payments/{paymentId}/void", AccessManager, handlerOf(c, billPaymentVoid, c.paymentErrors));
  r.Route("POST", "/api/bills/{id}/close", AccessUser, handlerOf(c, billClose, c.billErrors));
  r.Route("POST", "/api/bills/{id}/cancel", AccessManager, handlerOf(c, billCancel, c.billErrors));
  r.Route("GET", "/api/bills/{id}/pix", AccessUser, handlerOf(c, billPix, c.billErrors));
  registerBillPages(r, c);
}

}  // namespace corvanel::web::bills
