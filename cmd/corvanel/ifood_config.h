#pragma once
// The marketplace (iFood) start-up settings: whether `serve` links one
// establishment and one production station to a store on iFood, and with
// which credentials. Read once at start from CORVANEL_IFOOD_ variables, taken
// as they are (no ZEV_ fallback) and trimmed of white space.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ifood/client.h"

namespace corvanel::web {
class Server;
}

namespace corvanel::app {

struct IFoodConfig {
  bool Enabled = false;
  std::string Environment;  // "homologacao" (test) or "producao"
  bool Distributed = false;  // store owners link their stores (refresh token per store)
  std::int64_t StationID = 0;
  std::string EstablishmentSlug;
  std::string MerchantID;    // lower case
  std::string ClientID;
  std::string ClientSecret;  // never logged or printed
};

// Returns the value of an environment variable, empty when it is not set.
using EnvGetter = std::function<std::string(const std::string& name)>;

// Reads and checks the settings, stopping at the first problem (in order:
// enabled, environment, auth mode, station, establishment and merchant,
// credentials) with its message. With the link off (CORVANEL_IFOOD_ENABLED
// empty or false) nothing else is read and the record is empty.
IFoodConfig ReadIFoodConfig(const EnvGetter& env);

// Where the iFood client of the start-up connects: the merchant API's
// origin and the partner portal's host. The program passes the built-in
// ones; a test passes its fake's, with the fake's authority. Never read from
// the environment or a setting, so the credentials only go where the build
// says.
struct IFoodEndpoints {
  std::string origin = ifood::kAPIOrigin;
  std::string portalHost = ifood::kPortalHost;
  std::optional<ifood::TransportOptions> transport;  // the system's roots when empty
};

// The link's start-up step of `serve`, after the web server is built and
// before anything listens, from the process environment: wrong settings stop
// the start with their message; with the link off it does nothing. With the
// link on it finds the establishment by its slug ("estabelecimento
// configurado para o iFood não encontrado"), builds the client on
// `endpoints` (in the distributed mode over the refresh-token vault of the
// establishment, store, environment and application, whose key file lives
// beside `databasePath`), and enables the runtime with the inbox of the
// server's store (web::EnableIFood, whose failures stop the start as they
// come).
void ConfigureIFood(web::Server& srv, const std::string& databasePath, const IFoodEndpoints& endpoints);

}  // namespace corvanel::app
