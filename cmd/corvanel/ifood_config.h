#pragma once
// The marketplace (iFood) start-up settings: whether `serve` links one
// establishment and one production station to a store on iFood, and with
// which credentials. Read once at start from CORVANEL_IFOOD_ variables, taken
// as they are (no ZEV_ fallback) and trimmed of white space.

#include <cstdint>
#include <functional>
#include <string>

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

// The link's start-up step of `serve`, from the process environment: wrong
// settings stop the start with their message; with the link off it does
// nothing. The link itself is not in this version yet, so an enabled link
// with valid settings stops the start with
// "integração com o iFood ainda não disponível nesta versão".
void ConfigureIFood();

}  // namespace corvanel::app
