#pragma once
// The gate every guest action passes: the opening-hours clock, the presence
// check (authorised network, GPS area or a recent presence session) and the
// guest's presence session cookie; and the admin forms of the menu display,
// opening hours and presence tabs of the settings page.
//
// Nothing here keeps state apart from the store; every function reads the
// settings record its caller loaded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "httpd/http.h"
#include "web/limiter.h"
#include "store/records_store.h"

namespace corvanel::store {
struct Settings;
class PresenceStore;
}  // namespace corvanel::store

namespace corvanel::web {
class Core;
class Registrar;
struct tokenKind;
}  // namespace corvanel::web

namespace corvanel::web::guest {

// The kind of a table's guest token: the routes of a table's guest pages
// and APIs name it; the calls module resolves it.
extern const tokenKind tableToken;

// The most attempts per minute of each guest limiter; the defaults are the
// program's.
struct guestMaxima {
  int ip = 6000;
  int token = 12;
  int client = 6;
  int establishment = 3600;
};

// The guest actions' limiters (the guest module's).
struct guestLimits {
  explicit guestLimits(const guestMaxima& maxima = {});
  limiter ip;             // 6000 per minute: guest actions per address
  limiter token;          // 12 per minute: guest actions per table or link token
  limiter client;         // 6 per minute: guest actions per guest identity
  limiter establishment;  // 3600 per minute: per establishment
};

// The outcome of the presence gate; code and message matter only when not
// allowed ("presence" or "gps_denied").
struct presenceDecision {
  bool allowed = false;
  std::string code;
  std::string message;
};

struct guestContext;

// The guest gate as the other modules use it, provided by the guest module
// as GuestGate (Core::Service<GuestGate>()).
class GuestGate {
 public:
  explicit GuestGate(const guestContext& c) : c_(c) {}

  // The guest actions' limiters.
  guestLimits& Limits() const;

  // The guest limiter with the client id, then (only when it allows) the
  // establishment limiter with the establishment id; when either refuses,
  // answers 429 with Retry-After "60" {"error": "Muitas solicitações.
  // Aguarde um minuto e tente novamente."} and returns false.
  bool AllowPublicIdentity(httpd::ResponseWriter& w, std::int64_t establishmentID, std::string_view client) const;

  // The presence-session view of the server's store.
  store::PresenceStore* PresenceStore() const;

  // True when the request's client address lies in an active authorised
  // network of the establishment. Store failures are thrown.
  bool PresenceOK(const httpd::Request& r, std::int64_t establishmentID) const;

  // Whether the guest may act from where they are, by the settings'
  // presence mode: basic always; wifi on an authorised network; strict on
  // an authorised network with a presence session issued within
  // ClientSessionMinutes; wifi_or_gps on an authorised network or within
  // the GPS radius (without coordinates set, as wifi). The position is
  // passed only when the guest's browser sent it. Store failures are thrown
  // (never allowed).
  presenceDecision PresenceAllowed(const httpd::Request& r, std::int64_t establishmentID,
                                   const store::Settings& settings, std::optional<double> lat,
                                   std::optional<double> lng, std::optional<double> accuracy) const;

  // The guest's presence token: the request's presence cookie when its
  // session was issued within `minutes` (0 or less: 720), unchanged and not
  // extended; otherwise a new token, recorded and set as the presence
  // cookie ("corvanel_visitor", "corvanel_client" in development mode, with
  // the cookie namespace appended), which also replaces the old one in the
  // request's own Cookie header for the code that runs later in the
  // request. Failures of the token source or the store are thrown.
  std::string IssuePublicClient(httpd::ResponseWriter& w, httpd::Request& r, std::int64_t minutes) const;

  // POST /admin/configuracoes/cardapio, /horarios and /seguranca (the
  // settings page's forms of the guest gate): validates the section's fields
  // (any invalid one: plain text 400 "Configuração inválida.", nothing
  // saved) and saves them, then hands over to settingsResult; a failure of
  // the save leaves as an exception for the route's error table
  // (settingsSaveRules).
  void SaveSettings(httpd::ResponseWriter& w, httpd::Request& r) const;

 private:
  const guestContext& c_;
};

// Registers them with other maxima (the load benchmark raises them).
void registerGuestWith(Registrar& r, const guestMaxima& maxima);

// Minutes since midnight of a time of day written "HH:MM" (00:00 to 23:59,
// two digits each); nothing for any other text ("9:30", "24:00", "12:30:00").
std::optional<int> clockMinutes(std::string_view text);

// Whether the establishment is open at `now`, read on the wall clock of the
// settings' time zone (UTC when the zone does not load), with the guest's
// label: "Aberto"; when closed, "Abre às " and the next opening row's Opens
// text, or "Fechado" when no day of the coming week opens. A range whose
// closing time is before its opening time runs past midnight; the closing
// minute still counts as open. Closed rows and unreadable times are skipped.
std::pair<bool, std::string> openingState(store::Time now, const store::Settings& settings);

// The great-circle distance in metres between two positions in degrees.
double haversine(double lat1, double lng1, double lat2, double lng2);

// A coordinate of the settings form: 0 for text that is blank after
// trimming, else the decimal number exactly as sent; throws
// std::invalid_argument for anything else.
double optionalCoordinate(std::string_view text);

}  // namespace corvanel::web::guest
