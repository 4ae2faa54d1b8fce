#include "ifood_config.h"

#include <map>

#include <gtest/gtest.h>

namespace corvanel::app {
namespace {

using Vars = std::map<std::string, std::string>;

const Vars kValid = {
    {"CORVANEL_IFOOD_ENABLED", "true"},
    {"CORVANEL_IFOOD_ENVIRONMENT", "producao"},
    {"CORVANEL_IFOOD_AUTH_MODE", ""},
    {"CORVANEL_IFOOD_STATION_ID", "7"},
    {"CORVANEL_IFOOD_ESTABLISHMENT", "casa"},
    {"CORVANEL_IFOOD_MERCHANT_ID", "ABC-def-1"},
    {"CORVANEL_IFOOD_CLIENT_ID", "client"},
    {"CORVANEL_IFOOD_CLIENT_SECRET", "s3cret"},
};

Vars With(Vars v, const Vars& changes) {
  for (const auto& [k, val] : changes) v[k] = val;
  return v;
}

std::string ErrorOf(const Vars& vars, IFoodConfig* out = nullptr) {
  try {
    IFoodConfig c = ReadIFoodConfig([&](const std::string& name) {
      auto it = vars.find(name);
      return it == vars.end() ? std::string() : it->second;
    });
    if (out) *out = c;
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(ReadIFoodConfig, RulesInOrder) {
  const std::string kEnabled = "CORVANEL_IFOOD_ENABLED deve indicar true ou false";
  const std::string kEnvironment = "CORVANEL_IFOOD_ENVIRONMENT deve indicar homologacao ou producao";
  const std::string kMode = "CORVANEL_IFOOD_AUTH_MODE deve indicar centralizado ou distribuido";
  const std::string kStation = "configure uma estação ativa para o iFood";
  const std::string kStore = "configure o estabelecimento local e o identificador da loja no iFood";
  const std::string kCredentials = "iFood: credenciais da aplicação ausentes";
  struct Case {
    Vars vars;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, ""},  // unset: off, nothing else read
      {{{"CORVANEL_IFOOD_ENABLED", "false"}, {"CORVANEL_IFOOD_ENVIRONMENT", "x"}}, ""},
      {{{"CORVANEL_IFOOD_ENABLED", " 0 "}}, ""},
      {{{"CORVANEL_IFOOD_ENABLED", "yes"}}, kEnabled},
      {{{"CORVANEL_IFOOD_ENABLED", "TRUE"}}, kEnvironment},
      {With(kValid, {{"CORVANEL_IFOOD_ENVIRONMENT", "Producao"}}), kEnvironment},
      // the first problem wins: a wrong environment before missing credentials
      {With(kValid, {{"CORVANEL_IFOOD_ENVIRONMENT", ""}, {"CORVANEL_IFOOD_CLIENT_ID", ""}}), kEnvironment},
      {With(kValid, {{"CORVANEL_IFOOD_AUTH_MODE", "misto"}}), kMode},
      {With(kValid, {{"CORVANEL_IFOOD_STATION_ID", "0"}}), kStation},
      {With(kValid, {{"CORVANEL_IFOOD_STATION_ID", "-3"}}), kStation},
      {With(kValid, {{"CORVANEL_IFOOD_STATION_ID", "abc"}}), kStation},
      {With(kValid, {{"CORVANEL_IFOOD_STATION_ID", "99999999999999999999"}}), kStation},
      {With(kValid, {{"CORVANEL_IFOOD_ESTABLISHMENT", "  "}}), kStore},
      {With(kValid, {{"CORVANEL_IFOOD_MERCHANT_ID", ""}}), kStore},
      {With(kValid, {{"CORVANEL_IFOOD_CLIENT_ID", ""}}), kCredentials},
      {With(kValid, {{"CORVANEL_IFOOD_CLIENT_SECRET", ""}}), kCredentials},
      {kValid, ""},
  };
  for (const auto& c : cases) {
    std::string vars;
    for (const auto& [k, v] : c.vars) vars += k + "=" + v + " ";
    EXPECT_EQ(ErrorOf(c.vars), c.error) << vars;
  }
}

TEST(ReadIFoodConfig, FillsTheRecord) {
  IFoodConfig c;
  ASSERT_EQ(ErrorOf(With(kValid, {{"CORVANEL_IFOOD_STATION_ID", " 42 "}}), &c), "");
  EXPECT_TRUE(c.Enabled);
  EXPECT_EQ(c.Environment, "producao");
  EXPECT_FALSE(c.Distributed);  // empty mode is centralised
  EXPECT_EQ(c.StationID, 42);
  EXPECT_EQ(c.EstablishmentSlug, "casa");
  EXPECT_EQ(c.MerchantID, "abc-def-1");
  EXPECT_EQ(c.ClientID, "client");
  EXPECT_EQ(c.ClientSecret, "s3cret");

  ASSERT_EQ(ErrorOf(With(kValid, {{"CORVANEL_IFOOD_AUTH_MODE", "distribuido"}}), &c), "");
  EXPECT_TRUE(c.Distributed);

  c = IFoodConfig{};
  c.StationID = 99;
  ASSERT_EQ(ErrorOf({{"CORVANEL_IFOOD_ENABLED", "f"}}, &c), "");
  EXPECT_FALSE(c.Enabled);
  EXPECT_EQ(c.StationID, 0);
}

}  // namespace
}  // namespace corvanel::app
