#pragma once
// The handlers of the calls module, shared by its sources.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>

#include "calls/service.h"
#include "features/guest/presence.h"
#include "httpd/http.h"
#include "store/areas.h"
#include "web/core.h"

namespace corvanel::web {
class Registrar;
}  // namespace corvanel::web

namespace corvanel::web::calls {

// What the calls module's handlers use.
struct callsContext {
  Core& core;                // answers, transport facts, the guest gate
  corvanel::calls::Service& service;   // the server's call service (the module's own)
  const guest::GuestGate& guest;    // the guest module's gate
  store::CallStore& calls;
  store::ButtonStore& buttons;
  store::SectorStore& sectors;
  store::ClientCallCanceller& clientCalls;
  store::TranslationStore& translations;
  store::EstablishmentStore& establishments;
};

// CallReads::PublicCallDTO and CallReads::QueueSnapshot (calls.h).
nlohmann::ordered_json publicCallDTO(const callsContext& c, const store::Call& call);
nlohmann::ordered_json queueSnapshot(const callsContext& c, std::int64_t establishmentID, bool forTV,
                                     std::optional<std::int64_t> sector);

// GET /m/{token}: the guest's table page (table_page.cpp).
void publicTable(const callsContext& c, httpd::ResponseWriter& w, httpd::Request& r);
// Its answers: the unavailable page for a token of no open table, 500 for
// anything else.
ErrorTable::Rules tablePageErrorRules(const callsContext& c);

// Guest routes and page (guest_api.cpp).
void registerGuestCalls(Registrar& r, const callsContext& c);
// Staff routes and pages (staff_api.cpp).
void registerStaffCalls(Registrar& r, const callsContext& c);

}  // namespace corvanel::web::calls
