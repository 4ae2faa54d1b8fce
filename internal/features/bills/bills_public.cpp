// The guest's bill on the phone: the read of the table's open bill in the
// guest's reduced form, the guest's payment preferences, and the minute's
// sweep of the two read limiters.
//
// Both routes are public: the table token names the table, limits stand in
// for a login, and the middleware's cross-origin check is what keeps another
// site's page from posting the preferences (they carry no CSRF token).

#include <algorithm>
#include <climits>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "auth/cookies.h"
#include "env/env.h"
#include "features/bills/bills_web.h"
#include "features/bills/bills_internal.h"
#include "features/calls/calls.h"
#include "features/guest/presence.h"
#include "features/shared/tables.h"
#include "store/errors.h"
#include "store/settings.h"
#include "store/tables_store.h"
#include "web/core.h"
#include "web/module.h"
#include "web/request_facts.h"
#include "web/responses.h"
#include "web/streams.h"

namespace corvanel::web::bills {

namespace {

using nlohmann::ordered_json;

constexpr std::string_view kTableUnavailable = kGuestTableUnavailable;
constexpr std::string_view kWait = "Aguarde um minuto e tente novamente.";
// The largest amount a Pix code carries.
constexpr std::int64_t kPixMaxCents = 999'999'999'999;

void tooMany(httpd::ResponseWriter& w) {
  w.Headers().Set("Retry-After", "60");
  jsonError(w, 429, kWait);
}

// The active table of the path's token, or nothing with the answer written:
// 404 for a token of the wrong shape (no look-up), an unknown token or an
// inactive table; the internal error page for any other failure.
std::optional<store::Table> billPublicTable(const billsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string token = r.PathValue("token");
  if (!calls::validTableToken(token)) {
    jsonError(w, 404, kTableUnavailable);
    return std::nullopt;
  }
  try {
    store::Table table = c.tables.TableByToken(token);
    if (table.Active) return table;
  } catch (const store::NotFound&) {
  } catch (const std::exception& e) {
    throw InternalError(e);
  }
  jsonError(w, 404, kTableUnavailable);
  return std::nullopt;
}

// The guest bill's notices: the defaults, or the establishment's when the
// phone bill is on (the cover label only with a cover charge).
ordered_json billNotices(const store::BillSettings* st) {
  ordered_json n{{"serviceOptional", true}, {"servicePercentBp", 0}, {"couvertUnitCents", 0}, {"couvertLabel", ""}};
  if (st) {
    n["servicePercentBp"] = st->ServicePercentBP;
    n["couvertUnitCents"] = st->CouvertCents;
    if (st->CouvertCents > 0) n["couvertLabel"] = st->CouvertLabel;
  }
  return n;
}

bool phoneBillOn(const store::BillSettings& st) { return st.BillsEnabled && st.BillPublic; }

// GET /api/public/m/{token}/bill
void billPublic(const billsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  if (!billReadAllowed(c, r)) return tooMany(w);
  const std::optional<store::Table> table = billPublicTable(c, w, r);
  if (!table) return;
  try {
    const store::Settings st = c.est.Settings(table->EstablishmentID);
    const bool on = phoneBillOn(st);
    ordered_json bill = nullptr;
    if (on) {
      if (std::optional<store::BillView> open = c.bills.TableBill(table->EstablishmentID, table->ID)) {
        bill = billPublicView(c, *open, st);
      }
    }
    jsonResponse(w, 200,
                 ordered_json{{"bill", std::move(bill)},
                              {"enabled", on},
                              {"notices", billNotices(on ? &st : nullptr)},
                              {"serverTime", secondsUTC(c.core.Env().now())}});
  } catch (const std::exception& e) {
    throw InternalError(e);
  }
}

// POST /api/public/m/{token}/bill/preferences {"method", "split"}
void billPreferences(const billsContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string token = r.PathValue("token");
  if (!calls::validTableToken(token)) return jsonError(w, 404, kTableUnavailable);
  guest::guestLimits& limits = c.core.Service<guest::GuestGate>().Limits();
  if (!limits.ip.allow(c.core.clientIP(r)) || !limits.token.allow(token)) return tooMany(w);
  std::optional<std::string> method;
  std::optional<std::int64_t> split;
  if (!billBody(w, r, {{"method", &method}, {"split", &split}}, false)) return;
  const std::optional<store::Table> table = billPublicTable(c, w, r);
  if (!table) return;
  const std::int64_t est = table->EstablishmentID;
  std::string client;
  try {
    const store::Settings st = c.est.Settings(est);
    if (!phoneBillOn(st)) {
      return jsonResponse(w, 403,
                          ordered_json{{"code", store::billcode::BillsDisabled},
                                       {"error", "A conta no celular está desativada."}});
    }
    client = c.core.Service<guest::GuestGate>().IssuePublicClient(w, r, st.ClientSessionMinutes);
  } catch (const std::exception& e) {
    throw InternalError(e);
  }
  if (!c.core.Service<guest::GuestGate>().AllowPublicIdentity(w, est, client)) return;

  // A split past the store's int stays out of its range, so the store refuses it.
  const int parts = static_cast<int>(std::clamp<std::int64_t>(split.value_or(0), INT_MIN, INT_MAX));
  store::BillView bill = c.commands.SetPreferences(est, table->ID, method.value_or(""), parts, c.core.Env().now());
  char detail[96];
  std::snprintf(detail, sizeof detail, "cliente forma=%s partes=%d", bill.RequestedMethod.c_str(), bill.RequestedSplit);
  // In the establishment's name: no staff member acted.
  c.core.audit(loginAuditRequest(r, store::User{.EstablishmentID = est}), "bill.update", std::to_string(bill.ID), detail);
  w.WriteHeader(204);
}

}  // namespace

billReads::billReads() : address(&shared::billReadLimiter()), visitor(&shared::billReadBurstLimiter()) {}

bool billReadAllowed(const billsContext& c, const httpd::Request& r) {
  billReads& reads = c.reads;
  if (!reads.address->allow(c.core.clientIP(r))) return false;
  const std::optional<auth::Cookie> cookie = c.core.visitorCookie(r);
  // The visitor's key is the cookie as sent, checked only for its shape.
  if (!cookie || !calls::validTableToken(cookie->Value)) return true;
  if (reads.visitor->allow(cookie->Value)) return true;
  // Refused: by the visitor's own reads only when it has an entry; else the
  // table of visitors was full and the address limit is enough.
  return !reads.visitor->has(cookie->Value);
}

ordered_json billPublicView(const billsContext& c, const store::BillView& bill, const store::BillSettings& settings) {
  ordered_json items = ordered_json::array();
  for (const store::BillItem& it : bill.Items) {
    ordered_json options = ordered_json::array();
    for (const store::OrderItemOption& o : it.Options) options.push_back(ordered_json{{"name", o.Name}});
    items.push_back(ordered_json{{"name", it.Name},
                                 {"quantity", it.Quantity},
                                 {"unitPriceCents", it.UnitPriceCents},
                                 {"totalCents", it.TotalCents},
                                 {"options", std::move(options)},
                                 {"status", it.Status}});
  }
  const store::BillTotals& t = bill.Totals;
  const bool couvert = t.CouvertCents > 0;
  ordered_json j{{"items", std::move(items)},
                 {"subtotalCents", t.SubtotalCents},
                 {"discountCents", t.DiscountCents},
                 {"serviceEnabled", bill.ServiceEnabled},
                 {"servicePercentBp", bill.ServiceBP},
                 {"serviceCents", t.ServiceCents},
                 {"couvertLabel", couvert ? bill.CouvertLabel : std::string()},
                 {"couvertCents", couvert ? t.CouvertCents : 0},
                 {"people", bill.People},
                 {"requestedMethod", bill.RequestedMethod},
                 {"requestedSplit", bill.RequestedSplit},
                 {"totalCents", t.TotalCents},
                 {"paidCents", t.PaidCents},
                 {"balanceCents", t.BalanceCents},
                 {"pix", nullptr}};

  const billPixConfig pix = billPixConfigured(settings);
  // Guests see codes on the establishment's CNPJ or random key only: never
  // on a key that is a person's CPF, phone or e-mail.
  const bool publicKey = pix.kind != "cpf" && pix.kind != "phone" && pix.kind != "email";
  if (pix.usable && settings.PixEnabled && settings.PixPublic && publicKey && t.BalanceCents >= 1 &&
      t.BalanceCents <= kPixMaxCents) {
    try {
      const billPixCode code = billPixBuild(pix, bill, t.BalanceCents);
      j["pix"] = ordered_json{{"payload", code.payload}, {"qrSvg", code.svg}, {"amountCents", code.amountCents}};
    } catch (const std::exception& e) {
      c.core.logAt(logging::Level::Error, "Falha ao gerar o código Pix da mesa", {{"error", e.what()}});
    }
  }
  return j;
}

void billReadSweep(billReads& reads) {
  reads.address->sweep();
  reads.visitor->sweep();
}

void registerBillPublic(Registrar& r, const billsContext& c) {
  const RoutePolicy table{.token = &guest::tableToken};
  r.Route("GET", "/api/public/m/{token}/bill", AccessPublic, handlerOf(c, billPublic, r.Core().StoreErrors()), table);
  r.Route("POST", "/api/public/m/{token}/bill/preferences", AccessPublic,
          handlerOf(c, billPreferences, c.guestTableErrors), table);
}

}  // namespace corvanel::web::bills
