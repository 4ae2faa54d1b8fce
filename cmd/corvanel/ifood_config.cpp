#include "ifood_config.h"

#include <algorithm>
#include <stdexcept>

#include "config/env.h"
#include "config/values.h"
#include "netutil/text.h"

namespace corvanel::app {

IFoodConfig ReadIFoodConfig(const EnvGetter& env) {
  auto get = [&](const char* name) { return std::string(netutil::TrimSpace(env(name))); };

  std::string enabled = get("CORVANEL_IFOOD_ENABLED");
  if (enabled.empty()) return {};
  std::optional<bool> on = config::ParseBool(enabled);
  if (!on) throw std::runtime_error("CORVANEL_IFOOD_ENABLED deve indicar true ou false");
  if (!*on) return {};

  IFoodConfig c;
  c.Enabled = true;
  c.Environment = get("CORVANEL_IFOOD_ENVIRONMENT");
  if (c.Environment != "homologacao" && c.Environment != "producao") {
    throw std::runtime_error("CORVANEL_IFOOD_ENVIRONMENT deve indicar homologacao ou producao");
  }
  std::string mode = get("CORVANEL_IFOOD_AUTH_MODE");
  if (!mode.empty() && mode != "centralizado" && mode != "distribuido") {
    throw std::runtime_error("CORVANEL_IFOOD_AUTH_MODE deve indicar centralizado ou distribuido");
  }
  c.Distributed = mode == "distribuido";
  std::optional<std::int64_t> station = config::ParseInt64(get("CORVANEL_IFOOD_STATION_ID"));
  if (!station || *station <= 0) throw std::runtime_error("configure uma estação ativa para o iFood");
  c.StationID = *station;
  c.EstablishmentSlug = get("CORVANEL_IFOOD_ESTABLISHMENT");
  c.MerchantID = get("CORVANEL_IFOOD_MERCHANT_ID");
  if (c.EstablishmentSlug.empty() || c.MerchantID.empty()) {
    throw std::runtime_error("configure o estabelecimento local e o identificador da loja no iFood");
  }
  std::transform(c.MerchantID.begin(), c.MerchantID.end(), c.MerchantID.begin(),
                 [](unsigned char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : static_cast<char>(ch); });
  c.ClientID = get("CORVANEL_IFOOD_CLIENT_ID");
  c.ClientSecret = get("CORVANEL_IFOOD_CLIENT_SECRET");
  if (c.ClientID.empty() || c.ClientSecret.empty()) throw std::runtime_error("iFood: credenciais da aplicação ausentes");
  return c;
}

void ConfigureIFood() {
  IFoodConfig c = ReadIFoodConfig([](const std::string& name) { return config::GetEnv(name).value_or(""); });
  if (!c.Enabled) return;
  throw std::runtime_error("integração com o iFood ainda não disponível nesta versão");
}

}  // namespace corvanel::app
