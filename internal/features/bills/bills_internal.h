#pragma once
// The bills module's handlers that live in files of their own.

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "httpd/http.h"
#include "features/bills/bills_commands.h"
#include "store/bills.h"
#include "store/settings.h"
#include "store/store_store.h"
#include "store/tables_store.h"
#include "web/core.h"

namespace corvanel::web {
class Registrar;
}  // namespace corvanel::web

namespace corvanel::web::bills {

struct billReads;

// What the bills module's handlers use.
// The guest's answer when the table of a bill link is not there.
inline constexpr std::string_view kGuestTableUnavailable = "Mesa indisponível.";

struct billsContext {
  Core& core;
  store::BillStore& bills;  // reads; every change goes through `commands`
  const billCommands& commands;
  billReads& reads;  // the guest bill's read limiters (the module's own)
  store::EstablishmentStore& est;
  store::TableStore& tables;  // the guest's table by its token
  // The answers to what the routes' handlers let through: a BillError by
  // its code, a missing record by what the route looked for (the bill, the
  // table, the payment, the guest's table), anything else as a store
  // failure.
  ErrorTable billErrors, tableErrors, paymentErrors, guestTableErrors;
};

// The per-minute bill expiry: expires the bills idle past their
// establishment's bill_expire_hours at `tick` and announces each as
// "expired". A store failure is logged ("Falha ao expirar contas") unless
// `stop` has fired.
void billExpire(const billsContext& c, std::stop_token stop, std::chrono::system_clock::time_point tick);

// ---- The guest's bill (bills_public.cpp) ----

// Whether a guest bill read may go on: the address limiter first (its
// refusal refuses); then, only with a visitor cookie of the token shape,
// the visitor limiter, whose refusal refuses only when the cookie has an
// entry in its table (without one the table was merely full).
bool billReadAllowed(const billsContext& c, const httpd::Request& r);

// The guest's bill: the lines (name, quantity, prices, option names,
// status), the totals, the cover only when it is above zero, the guest's
// preferences and the Pix code of the whole balance when the establishment
// shows Pix to guests on a CNPJ or random key (never a CPF, phone or e-mail
// key). A Pix code that cannot be built is logged and left out.
nlohmann::ordered_json billPublicView(const billsContext& c, const store::BillView& bill,
                                      const store::BillSettings& settings);

// The per-minute sweep of both read limiters: removes the keys whose newest
// read is a window old, one limiter's lock at a time.
void billReadSweep(billReads& reads);

// GET /api/public/m/{token}/bill and POST …/bill/preferences.
void registerBillPublic(Registrar& r, const billsContext& c);

// GET /api/bills/{id}/pix: the Pix code of an open bill's balance, or of the
// query's amountCents of it (bills_pix.cpp).
void billPix(const billsContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// ---- The printable bill (bills_pages.cpp) ----

// The printed bill's line count: 20, per item its options, its name's
// characters divided by 20 and 2, and 1 per live payment.
int billPrintLines(const store::BillView& bill);

// The page height in millimetres: 5 per line and 30, or 90 with a Pix code.
int billPrintHeight(int lines, bool pix);

// The printable bill and the bill settings page, with their templates.
void registerBillPages(Registrar& r, const billsContext& c);

}  // namespace corvanel::web::bills
