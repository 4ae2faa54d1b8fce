#pragma once
// The bills module's handlers that live in files of their own.

#include <optional>
#include <string>
#include <string_view>

#include "httpd/http.h"
#include "store/bills.h"
#include "store/settings.h"
#include "store/store.h"
#include "store/tables.h"
#include "web/core.h"

namespace corvanel::web {

class Registrar;
struct billReads;

// What the bills module's handlers use.
// The guest's answer when the table of a bill link is not there.
inline constexpr std::string_view kGuestTableUnavailable = "Mesa indisponível.";

struct billsContext {
  Core& core;
  store::BillStore& bills;
  store::EstablishmentStore& est;
  store::TableStore& tables;  // the guest's table by its token
  // The answers to what the routes' handlers let through: a BillError by
  // its code, a missing record by what the route looked for (the bill, the
  // table, the payment, the guest's table), anything else as a store
  // failure.
  ErrorTable billErrors, tableErrors, paymentErrors, guestTableErrors;
};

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

}  // namespace corvanel::web
