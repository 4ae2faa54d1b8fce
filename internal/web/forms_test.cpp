// Form echo without secrets, the field an error concerns, the sector filter,
// the size-limited forms and the dialog state of registration pages.

#include "features/settings/admin_settings.h"
#include "features/staff/staff_admin.h"
#include "web/forms.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "features/shared/tables.h"

namespace corvanel::web {
namespace {

httpd::Request Post(const std::string& target, std::string body) {
  httpd::Request r;
  r.method = "POST";
  r.target = target;
  httpd::SplitTarget(target, r.path, r.raw_path, r.raw_query);
  r.header.Set("Content-Type", "application/x-www-form-urlencoded");
  r.body = httpd::Body::FromString(std::move(body));
  return r;
}

TEST(Forms, EchoLeavesSecretsOut) {
  auto r = Post("/admin/equipe?q=1",
                "name=Ana&name=Bia&password=x&csrf_token=t&current_password=y&senha_nova=z&PIN=1&confirmation=c&"
                "setup_nonce=n");
  EXPECT_EQ(safeForm(r), (std::map<std::string, std::string>{{"name", "Ana"}, {"setup_nonce", "n"}}));
  EXPECT_EQ(safeFormValues(r), (views::FormValues{{"name", {"Ana", "Bia"}}, {"setup_nonce", {"n"}}}));  // no query
  for (const char* secret : {"csrf_token", "Password", "nova_senha", "pin_code", "confirmation"}) {
    EXPECT_TRUE(secretField(secret)) << secret;
  }
  EXPECT_FALSE(secretField("csrf"));
}

// The form rules the modules register.
FormRules ModuleRules() {
  return FormRules{{{"/equipe", staff::staffFormField}, {"/botoes", settings::buttonFormField}},
                   {{"/equipe/convidar", false, "#modal-convite"},
                    {.pathWord = "/lote", .modal = "#modal-lote", .suffix = true},
                    {.pathWord = "/senha", .modal = "#modal-senha", .suffix = true},
                    {.pathWord = "/pin", .modal = "#modal-pin", .suffix = true},
                    {.pathWord = "/excluir", .modal = "#modal-excluir", .suffix = true, .deleteAction = true}}};
}

TEST(Forms, ErrorFieldRules) {
  struct Case {
    std::string target, body, message, field;
  };
  const std::vector<Case> cases = {
      {"/x", "password=a&confirmation=b", "As senhas não conferem.", "confirmation"},
      {"/x", "password=a", "As senhas não conferem.", "confirm_password"},
      {"/login", "email=a&password=b", "E-mail ou senha inválidos.", "email"},  // "e-mail" before "senha"
      {"/admin/equipe/3", "name=Ana&email=Ana+%3Cana%40casa.br%3E&role=waiter", "Não foi possível salvar.", "email"},
      {"/admin/equipe", "name=+&email=a%40b.br", "x", "name"},
      {"/admin/equipe", "name=Ana&role=chef", "x", "role"},
      {"/admin/equipe", "name=Ana&email=ana%40b.br&password=curta", "x", "password"},
      {"/admin/botoes", "label=" + std::string(41, 'a'), "x", "label"},
      {"/admin/botoes", "label=Oi&icon=rocket", "x", "icon"},
      {"/admin/botoes", "label=Oi&icon=bell&color=%2312345g", "x", "color"},
      {"/admin/botoes/2", "label=Oi&subtitle=" + std::string(81, 'b'), "x", "subtitle"},
      {"/setup", "slug=A&establishment=x", "Identificador inválido.", "slug"},
      {"/setup", "slug=a&name=x", "Informe o nome do estabelecimento.", "name"},  // no establishment posted
      {"/x", "text=oi&other=1", "Algo deu errado.", "text"},
      {"/x", "other=1", "Algo deu errado.", ""},
  };
  for (const auto& c : cases) {
    auto r = Post(c.target, c.body);
    EXPECT_EQ(errorField(r, c.message, ModuleRules()), c.field) << c.target << " " << c.body;
  }
}

TEST(Forms, QuerySector) {
  auto sector = [](const std::string& target) {
    httpd::Request r;
    r.method = "GET";
    httpd::SplitTarget(target, r.path, r.raw_path, r.raw_query);
    return querySector(r);
  };
  EXPECT_EQ(sector("/p"), std::nullopt);
  EXPECT_EQ(sector("/p?setor="), std::nullopt);
  EXPECT_EQ(sector("/p?setor=abc"), -1);
  EXPECT_EQ(sector("/p?setor=0"), -1);
  EXPECT_EQ(sector("/p?setor=-4"), -1);
  EXPECT_EQ(sector("/p?setor=99999999999999999999"), -1);
  EXPECT_EQ(sector("/p?setor=7"), 7);
}

TEST(Forms, LimitedFormRefusesOversizeBodies) {
  auto at = Post("/login", "email=" + std::string(kSmallForm - 6, 'a'));
  EXPECT_TRUE(parseLimitedForm(at, kSmallForm));
  auto over = Post("/login", "email=" + std::string(kSmallForm - 5, 'a'));
  EXPECT_FALSE(parseLimitedForm(over, kSmallForm));
  auto bad = Post("/login", "email=%zz");
  EXPECT_FALSE(parseLimitedForm(bad, kSmallForm));
}

TEST(Forms, CadastroStateReopensTheDialog) {
  auto modal = [](const std::string& target, const std::string& body) {
    auto r = Post(target, body);
    nlohmann::json data = nlohmann::json::object();
    cadastroState(r, data, "Falhou.", ModuleRules());
    return data;
  };
  EXPECT_EQ(modal("/admin/mesas/lote", "n=3")["OpenModal"], "#modal-lote");
  EXPECT_EQ(modal("/admin/setores/4", "action=delete")["OpenModal"], "#modal-excluir");
  EXPECT_EQ(modal("/admin/setores", "name=x")["OpenModal"], "#modal-novo");
  auto d = modal("/admin/equipe/convidar", "name=Ana&password=x&pin=1234");
  EXPECT_EQ(d["OpenModal"], "#modal-convite");
  EXPECT_EQ(d["Form"], (nlohmann::json{{"name", "Ana"}}));
  EXPECT_EQ(d["FormAction"], "/admin/equipe/convidar");

  auto r = Post("/admin/setores", "name=x");
  nlohmann::json untouched = nlohmann::json::object();
  cadastroState(r, untouched, "");
  EXPECT_TRUE(untouched.empty());
}

TEST(Tables, PatternsAndLabels) {
  EXPECT_TRUE(shared::matches(shared::menuPricePattern(), "12,50"));
  EXPECT_FALSE(shared::matches(shared::menuPricePattern(), "12,505"));
  EXPECT_TRUE(shared::matches(shared::billAmountGroupedPattern(), "1.234,56"));
  EXPECT_FALSE(shared::matches(shared::billAmountPattern(), "1234567890"));
  EXPECT_TRUE(shared::matches(shared::merchantIDPattern(), "0a1b2c3d-0000-1111-2222-333344445555"));
  EXPECT_TRUE(shared::matches(shared::pinPattern(), "123456"));
  EXPECT_FALSE(shared::matches(shared::pinPattern(), "123"));
  EXPECT_FALSE(shared::matches(shared::slugPattern(), "a"));
  EXPECT_TRUE(shared::matches(shared::manualTableSeparatorPattern(), "| --- | :---: |"));
  EXPECT_EQ(shared::paymentMethodLabels().at("voucher"), "Vale-refeição");
  EXPECT_EQ(shared::waitlistGuestActions().at("desistir"), "client_cancel");
  EXPECT_EQ(shared::billTicketTitles().at("expired"), "CONTA EXPIRADA");
}

}  // namespace
}  // namespace corvanel::web
