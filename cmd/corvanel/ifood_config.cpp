#include "ifood_config.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>

#include "config/env.h"
#include "config/values.h"
#include "features/ifood/runtime.h"
#include "features/ifood/worker.h"
#include "ifood/distributed.h"
#include "ifood/environment.h"
#include "netutil/text.h"
#include "platform/key_wrapper.h"
#include "store/ifood_oauth_store.h"
#include "web/server.h"

namespace corvanel::app {

namespace {

// The refresh-token vault of the linked store together with the key wrapper
// it opens its key with, so that both live as long as the client holding
// them (the wrapper is destroyed last).
class linkedVault final : public store::RefreshTokenStore {
 public:
  linkedVault(std::unique_ptr<platform::KeyWrapper> wrapper, store::IFoodOAuthStore& vaults,
              std::int64_t establishment, const IFoodConfig& c, const std::string& databasePath)
      : wrapper_(std::move(wrapper)),
        vault_(vaults.IFoodRefreshTokens(establishment, c.MerchantID, c.Environment, c.ClientID, databasePath,
                                         wrapper_.get())) {}
  std::string LoadRefreshToken() override { return vault_->LoadRefreshToken(); }
  void SaveRefreshToken(const std::string& token) override { vault_->SaveRefreshToken(token); }

 private:
  std::unique_ptr<platform::KeyWrapper> wrapper_;
  std::unique_ptr<store::RefreshTokenStore> vault_;
};

}  // namespace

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

void ConfigureIFood(web::Server& srv, const std::string& databasePath, const IFoodEndpoints& endpoints) {
  IFoodConfig c = ReadIFoodConfig([](const std::string& name) { return config::GetEnv(name).value_or(""); });
  if (!c.Enabled) return;

  std::int64_t establishment = 0;
  try {
    establishment = srv.Stores().establishments.EstablishmentBySlug(c.EstablishmentSlug).ID;
  } catch (const std::exception&) {
    throw std::runtime_error("estabelecimento configurado para o iFood não encontrado");
  }

  std::shared_ptr<ifood::Client> client;
  if (c.Distributed) {
    auto vault = std::make_shared<linkedVault>(std::make_unique<platform::KeyWrapper>(platform::DefaultKeyFolder()),
                                               srv.Stores().ifoodOAuth, establishment, c, databasePath);
    client = ifood::newDistributedClient(endpoints.origin, c.ClientID, c.ClientSecret, std::move(vault),
                                         endpoints.portalHost, endpoints.transport, srv.Env().now);
  } else {
    client = std::make_shared<ifood::Client>(endpoints.origin, c.ClientID, c.ClientSecret, endpoints.transport,
                                             srv.Env().now);
  }

  web::ifood::EnableIFood(srv, establishment, c.StationID, c.MerchantID, std::make_unique<web::ifood::ifoodClientGateway>(client),
                   &srv.Stores().ifoodInbox, ifood::Environment(c.Environment));
}

}  // namespace corvanel::app
