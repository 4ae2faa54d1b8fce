#pragma once
// What the TV module's sources share.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "calls/service.h"
#include "features/tv/tv.h"
#include "httpd/http.h"
#include "store/areas.h"
#include "web/core.h"

namespace corvanel::web::tv {

inline constexpr std::string_view kMonitorUnavailable = "Monitor indisponível.";

// What the TV module's handlers use.
struct tvContext {
  Core& core;                    // answers, transport facts, cookies
  corvanel::calls::Service& callService;   // the calls module's service
  store::EstablishmentStore& establishments;
  store::SectorStore& sectors;
  store::TVOpenedRecorder& tvOpened;
  store::TVLinkStore& tvLinks;
  store::KDSStore& kds;
  store::TVDeviceStore& tvDevices;
  store::StaffUserStore& staff;
  store::UserStore& users;
  store::CallStore& calls;
  store::UnitOfWork& work;       // commits a command's writes before it announces them
};

// The module's context over the server's stores.
tvContext makeTVContext(Core& core, corvanel::calls::Service& callService, const store::Areas& stores);

// The TV module's commands (tv_commands.cpp), the one place that publishes
// TVLinkChanged: the admin's new TV link, or none (SetTVToken), announced
// once the write committed; a write that rolls back announces nothing.
void tvSetLink(const tvContext& c, std::int64_t establishmentID, const std::optional<std::string>& link);

// The gate's functions (TVGate of tv.h), given the module's context
// (gate.cpp).
std::optional<store::Establishment> tvEstablishment(const tvContext& c, httpd::ResponseWriter& w, httpd::Request& r,
                                                    bool page);
bool tvGate(const tvContext& c, httpd::ResponseWriter& w, httpd::Request& r, const store::Establishment& e, bool page);
std::optional<std::optional<std::int64_t>> tvIdentity(const tvContext& c, const httpd::Request& r);
std::string tvLoginNonce(const tvContext& c, httpd::ResponseWriter& w, const httpd::Request& r);
bool validTVLoginNonce(const tvContext& c, httpd::Request& r);
std::string tvCSRF(const tvContext& c, const httpd::Request& r);
bool validTVCSRF(const tvContext& c, const httpd::Request& r);
std::optional<std::string> tvDeviceToken(const tvContext& c, const httpd::Request& r);
void clearTVDevice(const tvContext& c, httpd::ResponseWriter& w);
void tvPIN(const tvContext& c, httpd::ResponseWriter& w, httpd::Request& r);
// One pass of passive mode over every establishment that has it on. Logs
// its failures; never throws.
void passiveTV(const tvContext& c, store::Time now);

// POST /api/tv/{token}/calls/{id}/{action} (gate.cpp).
void tvAction(const tvContext& c, httpd::ResponseWriter& w, httpd::Request& r);
// The person the TV's PIN signed in can no longer be read: the action is
// refused (403).
struct TVSessionGone : std::runtime_error {
  TVSessionGone() : std::runtime_error("tv: session unavailable") {}
};
// The action's answers: 409 for a call another device moved on first
// (store::Conflict), 403 for TVSessionGone; the rest as the store's.
ErrorTable::Rules tvActionErrorRules();

// The writer that sends the gate's PIN login (tvPIN) back to the board the
// form was posted from instead of the call monitor (boards.cpp). It wraps a
// response writer: a 303 whose Location header is exactly `from` gets `to`
// in its place; any other status, and a 303 to any other place, passes
// unchanged. Header access and body writes are the wrapped writer's, and
// Unwrap returns it, so that flushing and streaming reach the connection.
// Belongs to one request.
class tvPINRedirect final : public httpd::ResponseWriter {
 public:
  tvPINRedirect(httpd::ResponseWriter& inner, std::string from, std::string to)
      : inner_(inner), from_(std::move(from)), to_(std::move(to)) {}

  httpd::Header& Headers() override { return inner_.Headers(); }
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override { return inner_.Write(data); }
  httpd::ResponseWriter* Unwrap() override { return &inner_; }

 private:
  httpd::ResponseWriter& inner_;
  std::string from_;
  std::string to_;
};

}  // namespace corvanel::web::tv
