// The staff side menu as the program's modules register it: the lines each
// role sees, the active entry and open section by path, and a walk over a
// real server that follows every link each role is shown.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/web/live_testing.h"
#include "web/views/layout.h"

namespace corvanel::web::testing {
namespace {

std::vector<std::string> MenuLabels(const nlohmann::json& menu) {
  std::vector<std::string> out;
  for (const auto& line : menu) {
    out.push_back(line["Label"]);
    if (line["IsGroup"]) {
      for (const auto& e : line["Entries"]) out.push_back("  " + e["Label"].get<std::string>());
    }
  }
  return out;
}

views::detail::LayoutTools NoTools() {
  return {[](std::string_view, int) { return std::string("i"); }, [](std::string_view) { return std::string(); }};
}

// The links of the side menu of a staff page, in order.
std::vector<std::string> MenuLinks(const std::string& html) {
  std::vector<std::string> out;
  const auto begin = html.find("<ul class=\"app-nav\">");
  const auto end = html.find("<div class=\"app-user\">", begin);
  if (begin == std::string::npos || end == std::string::npos) return out;
  const std::string nav = html.substr(begin, end - begin);
  const std::string href = "href=\"";
  for (auto at = nav.find(href); at != std::string::npos; at = nav.find(href, at)) {
    at += href.size();
    out.push_back(nav.substr(at, nav.find('"', at) - at));
  }
  return out;
}

using SideMenuTest = liveServerTest;

TEST_F(SideMenuTest, LinesByRole) {
  Build();
  views::Data d;
  d.Rules = &srv->Registered().layouts;
  d.Path = "/painel";
  d.User = store::User{};
  d.User->Role = "waiter";
  auto ctx = views::detail::PageContext(d, views::detail::Layout::Base, NoTools());
  EXPECT_EQ(MenuLabels(ctx["Layout"]["Menu"]), (std::vector<std::string>{"Painel", "Atendimento", "Salão"}));
  EXPECT_EQ(ctx["Layout"]["BodyClass"], "corvanel-dark");
  EXPECT_EQ(ctx["Layout"]["NetworkBar"], false);
  EXPECT_EQ(ctx["User"].contains("PasswordHash"), false);

  d.User->Role = "courier";
  d.Path = "/painel/mesas";
  ctx = views::detail::PageContext(d, views::detail::Layout::Base, NoTools());
  EXPECT_EQ(MenuLabels(ctx["Layout"]["Menu"]), std::vector<std::string>{"Minhas entregas"});
  EXPECT_EQ(ctx["Layout"]["BodyClass"], "corvanel-light");
  EXPECT_EQ(ctx["Layout"]["Manifest"], false);

  d.User->Role = "manager";
  d.Settings = nullptr;
  d.NetworkPublicURL = "http://192.168.0.10:8080";
  ctx = views::detail::PageContext(d, views::detail::Layout::Base, NoTools());
  EXPECT_EQ(MenuLabels(ctx["Layout"]["Menu"]),
            (std::vector<std::string>{"Início", "Painel", "Atendimento", "Salão", "Caixa", "Relatórios", "Cadastros",
                                      "  Mesas", "  Setores", "  Estações", "  Botões", "  Cardápio", "Módulos",
                                      "  Impressos", "  Fila de espera", "  Impressoras", "Ajuda"}));
  EXPECT_EQ(ctx["Layout"]["NetworkBar"], true);
  EXPECT_EQ(ctx["Layout"]["RoleLabel"], "Gerente");
  EXPECT_EQ(ctx["Layout"]["PasswordURL"], "/admin/minha-senha");

  // An entry shown by a setting takes its place by its order once it shows.
  views::LayoutRules rules = srv->Registered().layouts;
  rules.Menu.Entries.push_back(
      {.Label = "Extra", .Path = "/painel/extra", .Order = 35, .When = [](const nlohmann::json& s) {
         return s.is_object() && s.value("extra_enabled", false);
       }});
  sortSideMenu(rules.Menu);
  d.Rules = &rules;
  d.User->Role = "waiter";
  EXPECT_EQ(MenuLabels(views::detail::PageContext(d, views::detail::Layout::Base, NoTools())["Layout"]["Menu"]),
            (std::vector<std::string>{"Painel", "Atendimento", "Salão"}));
  d.Settings = std::make_shared<const nlohmann::json>(nlohmann::json{{"extra_enabled", true}});
  EXPECT_EQ(MenuLabels(views::detail::PageContext(d, views::detail::Layout::Base, NoTools())["Layout"]["Menu"]),
            (std::vector<std::string>{"Painel", "Extra", "Atendimento", "Salão"}));
}

TEST_F(SideMenuTest, ActiveEntriesAndOpenGroups) {
  Build();
  views::Data d;
  d.Rules = &srv->Registered().layouts;
  d.User = store::User{};
  d.User->Role = "admin";
  auto find = [](const nlohmann::json& menu, const std::string& label) {
    for (const auto& line : menu) {
      if (line["Label"] == label) return line;
      if (line["IsGroup"]) {
        for (const auto& e : line["Entries"]) {
          if (e["Label"] == label) return e;
        }
      }
    }
    return nlohmann::json();
  };
  auto menuAt = [&] { return views::detail::PageContext(d, views::detail::Layout::Base, NoTools())["Layout"]["Menu"]; };

  d.Path = "/admin/mesas/3";
  auto menu = menuAt();
  EXPECT_EQ(find(menu, "Mesas")["Active"], true);
  EXPECT_EQ(find(menu, "Cadastros")["Open"], true);
  EXPECT_EQ(find(menu, "Cadastros")["Expanded"], "true");
  EXPECT_EQ(find(menu, "Módulos")["Hidden"], true);

  d.SidebarCollapsed = true;
  menu = menuAt();
  EXPECT_EQ(find(menu, "Cadastros")["Expanded"], "false");
  EXPECT_EQ(find(menu, "Cadastros")["Hidden"], true);

  d.SidebarCollapsed = false;
  d.Path = "/admin/impressos/x";
  menu = menuAt();
  EXPECT_EQ(find(menu, "Impressos")["Active"], false);
  EXPECT_EQ(find(menu, "Módulos")["Open"], false);

  d.Path = "/admin/salao";
  menu = menuAt();
  EXPECT_EQ(find(menu, "Salão")["Active"], true);
}

// Every link of the side menu answers 200 for the role it is shown to.
TEST_F(SideMenuTest, EveryLinkAnswersForItsRole) {
  Start();
  struct Case {
    const char* role;
    const char* page;  // a page of the role with the menu
    std::size_t links;
  };
  const Case cases[] = {{"admin", "/admin/ajuda", 24},
                        {"manager", "/admin/ajuda", 15},
                        {"waiter", "/painel", 3},
                        {"courier", "/painel/minha-senha", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    const std::string cookie = SignIn(c.role).Cookie() + kHTTPS;
    auto page = Do("GET", c.page, cookie);
    ASSERT_EQ(page.status, 200) << page.body;
    ASSERT_NE(page.body.find("<ul class=\"app-nav\">"), std::string::npos);
    const auto links = MenuLinks(page.body);
    EXPECT_EQ(links.size(), c.links);
    for (const auto& link : links) EXPECT_EQ(Do("GET", link, cookie).status, 200) << link;
  }
}

}  // namespace
}  // namespace corvanel::web::testing
