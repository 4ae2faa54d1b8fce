#pragma once
// What the waitlist module's handlers share (waitlist.cpp): the module's context,
// the loaded view of one establishment's queue with its estimate and the two
// JSON forms of an entry, the join state, the error table, the body reader,
// the public rate limit, the consent text, the guest's ticket links, the
// audit detail and the tenancy check of public lookups.

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "httpd/http.h"
#include "store/areas.h"
#include "store/settings.h"
#include "store/unit_of_work.h"
#include "store/waitlist.h"
#include "waitlist/estimate.h"
#include "waitlist/policy.h"
#include "waitlist/queue.h"
#include "web/core.h"
#include "web/json_body.h"
#include "web/maintenance.h"

namespace corvanel::web {
class Registrar;
}  // namespace corvanel::web

namespace corvanel::web::waitlist {

// What the waitlist's handlers and jobs use; built while the module
// registers and kept for the server's life.
struct waitlistContext {
  Core& core;
  store::WaitlistStore& waitlist;  // the changes the boards show go through the commands (waitlist_commands.h)
  store::UnitOfWork& work;          // the commands' unit of work
  store::EstablishmentStore& establishments;
  store::SectorStore& sectors;
  store::Clock now;  // the environment's clock, copied while registering
  jobFailureLog failures;  // the housekeeping's failures
};

// The estimate of a wait as the pages show it: {minMinutes, maxMinutes}.
using waitlistEstimate = nlohmann::ordered_json;

// One establishment's waitlist as every page, answer and stream snapshot
// starts from; rebuilt for every request, never cached.
struct waitlistView {
  store::WaitlistSnapshot snapshot;
  store::Settings settings;  // as the establishment store reads them, opening hours included
  corvanel::waitlist::Policy policy;
  corvanel::waitlist::Pace pace;
  std::vector<corvanel::waitlist::Ranked> waiting;     // in queue order
  std::vector<store::WaitlistEntry> called;  // in call order

  // The wait of a group with `ahead` groups before it; null without a pace.
  nlohmann::ordered_json estimate(std::int64_t ahead) const;
  // The staff form of an entry; `position` is its place when waiting, else 0.
  nlohmann::ordered_json staffEntry(int position, std::string_view publicBase, const store::WaitlistEntry& e) const;
  // The guest's form of an entry: no name, phone, note or client id.
  nlohmann::ordered_json publicTicket(int position, const store::WaitlistEntry& e) const;
};

// Loads the view of the establishment at `now` (the staff board alone asks
// for the history). Store failures are thrown.
waitlistView waitlistLoad(const waitlistContext& c, std::int64_t establishmentID, bool withHistory, store::Time now);

// What the waitlist module offers the other modules (the webhook feeds),
// provided as WaitlistViews: the view of an establishment's waitlist.
class WaitlistViews {
 public:
  explicit WaitlistViews(const waitlistContext& c) : c_(c) {}
  // waitlistLoad without the history.
  waitlistView Load(std::int64_t establishmentID, store::Time now) const {
    return waitlistLoad(c_, establishmentID, false, now);
  }

 private:
  const waitlistContext& c_;
};

// Whether guests can join now, and why not: "closed" (with the closed
// message), "paused" or "full". The waitlist's own switch is not part of it.
struct waitlistJoin {
  bool open = true;
  std::string reason;
  std::string message;
};
waitlistJoin waitlistJoinState(const waitlistView& v, store::Time now);

// The answers of the waitlist's failures: WaitlistError by its code, a
// missing record 404 "Senha não encontrada.", a state that changed 409
// "state", anything else logged ("Falha na fila de espera") and 500.
ErrorTable::Rules waitlistErrorRules(Core& core);
// The same with a missing record answered by `missing` (a route whose
// missing record is not a ticket).
ErrorTable::Rules waitlistErrorRules(Core& core, std::function<void(httpd::ResponseWriter&, httpd::Request&)> missing);

// The waitlist's JSON bodies: application/json, at most 4096 bytes, one
// value.
extern const JSONBodyRules waitlistBody;

// Typed members of a decoded body: an integer only as a JSON integer within
// 64 bits, a boolean only true or false, a number only a JSON number, a text
// only a string; an absent or null member leaves the field as it is. Each
// returns false for a member of another type.
bool waitlistInteger(const nlohmann::json& body, const char* key, std::optional<std::int64_t>& out);
bool waitlistBoolean(const nlohmann::json& body, const char* key, bool& out);
bool waitlistNumber(const nlohmann::json& body, const char* key, std::optional<double>& out);
bool waitlistText(const nlohmann::json& body, const char* key, std::string& out);

// The public per-address limit, then, when `key` is not empty and the
// address passed, the per-key limit; when either refuses it has answered 429
// and returns false.
bool waitlistRate(const waitlistContext& c, httpd::ResponseWriter& w, const httpd::Request& r, std::string_view key);

// The consent text the guest agrees to: the establishment's own, or the
// default naming the establishment and when the data goes.
std::string waitlistConsentText(std::string_view establishmentName, const store::Settings& settings);

// The guest's ticket links of `token` for this request.
nlohmann::ordered_json waitlistLinks(const waitlistContext& c, const httpd::Request& r, std::string_view token);

// The guest's join link of the join token `token`: the public base URL of
// the request, "/fila?c=" and the token.
std::string waitlistJoinURL(std::string_view publicBase, std::string_view token);
// The guest's ticket page of the ticket token `token` on the public base URL.
std::string waitlistTicketURL(std::string_view publicBase, std::string_view token);

// "senha=<n> grupo=<n>[ mesa=<label>]": what the audit trail says of an entry.
std::string waitlistAuditDetail(const store::WaitlistEntry& e);

// False when a staff user of another establishment is signed in on the
// request: a public lookup then answers as if the token did not exist.
bool waitlistTenant(const httpd::Request& r, std::int64_t establishmentID);

// Answers a QR code of `text` as an SVG image that is not cached; with a
// file name, offered as that download.
void waitlistWriteQR(const waitlistContext& c, httpd::ResponseWriter& w, httpd::Request& r, std::string_view text,
                 std::string_view fileName = {});

// The guest's routes and page (waitlist_public.cpp).
void registerWaitlistPublic(Registrar& r, const waitlistContext& c, const ErrorTable& errors);
// The staff board's routes and page (waitlist_staff.cpp).
void registerWaitlistStaff(Registrar& r, const waitlistContext& c, const ErrorTable& errors);
// The TV board on the TV module's shell, its snapshot, stream and QR code
// (waitlist_tv.cpp).
void registerWaitlistTV(Registrar& r, const waitlistContext& c, const ErrorTable& errors);

// Registers the waitlist module (waitlist.cpp).
void registerWaitlist(Registrar& r);

}  // namespace corvanel::web::waitlist
