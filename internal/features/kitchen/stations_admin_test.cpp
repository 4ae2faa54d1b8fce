// The stations page, the order settings form and the kitchen-link form,
// through the whole server.
#include <gtest/gtest.h>

#include <string>

#include "realtime/hub.h"
#include "store/errors.h"
#include "store/settings.h"
#include "store/stations.h"
#include "testing/web/live_testing.h"
#include "web/core.h"

namespace corvanel::web::kitchen {
namespace {

// Posts the admin forms to a running server as a signed-in admin and then reads the store to see
// what was kept. SetUp starts the server before it signs in; Post sends the session cookie and the
// CSRF token, Get the cookie alone. Each test is one sequence in which later steps rely on what
// earlier ones saved: a station is created, refused changes, renamed and deleted; the order
// settings are refused and then saved; the kitchen link is made, replaced and disabled.
class KitchenAdminTest : public testing::liveServerTest {
 protected:
  void SetUp() override {
    liveServerTest::SetUp();
    Start();
    admin = SignIn("admin");
  }
  httpd::testing::Response Post(const std::string& path, const std::string& body = "") {
    // The token leads the body and the & is added only if fields follow, as in
    // csrf_token=...&action=generate.
    return Do("POST", path, std::string(kHTTPS) + kForm + admin.Cookie(),
              "csrf_token=" + admin.session.CSRFToken + (body.empty() ? "" : "&" + body));
  }
  httpd::testing::Response Get(const std::string& path) { return Do("GET", path, std::string(kHTTPS) + admin.Cookie()); }
  // The live station named `name`, or an empty record.
  store::Station Named(const std::string& name) {
    for (const store::Station& s : st.stations.Stations(casa.ID))
      if (s.Name == name) return s;
    // An empty record has ID 0, which the caller tests for.
    return {};
  }
  Login admin;
};

TEST_F(KitchenAdminTest, StationsCreateRenameRefuseAndArchive) {
  // In a form + stands for a space, so this sends " Bar ", stored trimmed as Bar; the empty
  // sort_order is stored as 0.
  auto created = Post("/admin/estacoes", "name=+Bar+&sort_order=&active=on&pizza_flow=on");
  EXPECT_EQ(created.status, 303);
  EXPECT_EQ(created.header.Get("Location"), "/admin/estacoes?ok=salvo");
  const store::Station bar = Named("Bar");
  ASSERT_NE(bar.ID, 0);
  EXPECT_EQ(bar.SortOrder, 0);
  EXPECT_TRUE(bar.Active);
  EXPECT_TRUE(bar.PizzaFlow);

  const std::string edit = "/admin/estacoes/" + std::to_string(bar.ID);
  struct Case {
    std::string path, body, message;
  };
  const std::string longName(81, 'a');
  // Names fail as taken, as too long (81 characters, one over the limit) or as empty once +++ is
  // decoded to three blanks and trimmed; orders fail as x and -1.
  for (const Case& c : {Case{"/admin/estacoes", "name=Cozinha", "Já existe uma estação com esse nome."},
                        Case{edit, "name=Cozinha&active=on", "Já existe uma estação com esse nome."},
                        Case{"/admin/estacoes", "name=" + longName, "Informe um nome de 1 a 80 caracteres."},
                        Case{"/admin/estacoes", "name=+++", "Informe um nome de 1 a 80 caracteres."},
                        Case{edit, "name=Bar&sort_order=x", "Ordem inválida."},
                        Case{"/admin/estacoes", "name=Grill&sort_order=-1", "Ordem inválida."}}) {
    auto res = Post(c.path, c.body);
    EXPECT_EQ(res.status, 400) << c.body;
    EXPECT_NE(res.body.find(c.message), std::string::npos) << c.body;
  }
  EXPECT_EQ(st.stations.Stations(casa.ID).size(), 2u);  // Cozinha and Bar, unchanged
  // Compares the whole record: the refused edits sent no pizza_flow, so a stray save would have
  // shown in it.
  EXPECT_EQ(Named("Bar"), bar);

  auto renamed = Post(edit, "name=Bar+e+drinks&sort_order=3");
  EXPECT_EQ(renamed.status, 303);
  const store::Station drinks = Named("Bar e drinks");
  EXPECT_EQ(drinks.SortOrder, 3);
  EXPECT_FALSE(drinks.Active);  // an unticked box turns it off

  auto page = Get("/admin/estacoes?ok=salvo");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Bar e drinks"), std::string::npos);
  EXPECT_NE(page.body.find("Alterações salvas."), std::string::npos);

  EXPECT_EQ(Post(edit, "action=delete").status, 303);
  page = Get("/admin/estacoes");
  EXPECT_EQ(page.body.find("Bar e drinks"), std::string::npos);
  // The station's old address answers 404 to a save as well as to a second delete, and in JSON
  // rather than on the page.
  for (const std::string& body : {std::string("name=Outra"), std::string("action=delete")}) {
    auto gone = Post(edit, body);
    EXPECT_EQ(gone.status, 404) << body;
    EXPECT_EQ(gone.body, "{\"error\":\"Mesa ou prato indisponível.\"}\n") << body;
  }
}

// The five numbers the form has to send, all in range, so that a test can append just the switch
// it is about.
const std::string kNumbers =
    "kds_late_minutes=10&kds_critical_minutes=20&orders_expire_hours=6&orders_max_open_per_table=5&orders_max_items=30";

TEST_F(KitchenAdminTest, OrderSettingsSaveOrRefuseWithNothingSaved) {
  // Starts from values that differ from off, so a kept setting can be told from one that the form
  // turned off.
  st.establishments.UpdateSettings(casa.ID, [](store::Settings& s) {
    s.OrdersEnabled = true;
    s.CustomerAccountsEnabled = true;
    s.KDSSoldOut = "personal";
  });
  const store::Settings before = st.establishments.Settings(casa.ID);
  struct Case {
    std::string body, message;
  };
  const std::string bad = "Valor inválido nas configurações de pedidos.";
  // Each body has one flaw: critical 5 below late 10, 1001 items over the limit of 1000, 0 under
  // the minimum of 1, the expiry hours missing, x for a number, and an unknown kds_sold_out.
  for (const Case& c :
       {Case{"kds_late_minutes=10&kds_critical_minutes=5&orders_expire_hours=6&orders_max_open_per_table=5&orders_max_items=30",
             "O tempo crítico deve ser maior ou igual ao tempo de atraso."},
        Case{"kds_late_minutes=10&kds_critical_minutes=20&orders_expire_hours=6&orders_max_open_per_table=5&orders_max_items=1001", bad},
        Case{"kds_late_minutes=10&kds_critical_minutes=20&orders_expire_hours=6&orders_max_open_per_table=5&orders_max_items=0", bad},
        Case{"kds_late_minutes=10&kds_critical_minutes=20&orders_max_open_per_table=5&orders_max_items=30", bad},
        Case{"kds_late_minutes=x&kds_critical_minutes=20&orders_expire_hours=6&orders_max_open_per_table=5&orders_max_items=30", bad},
        Case{kNumbers + "&kds_sold_out=some", bad}}) {
    auto res = Post("/admin/configuracoes/pedidos", c.body);
    EXPECT_EQ(res.status, 400) << c.body;
    EXPECT_EQ(res.body, c.message + "\n") << c.body;
  }
  const store::Settings unchanged = st.establishments.Settings(casa.ID);
  EXPECT_EQ(unchanged.KDSCriticalMinutes, before.KDSCriticalMinutes);
  EXPECT_EQ(unchanged.OrdersMaxItems, before.OrdersMaxItems);
  // None of the refused bodies carries orders_enabled, so even a partial save would have turned
  // this off.
  EXPECT_TRUE(unchanged.OrdersEnabled);

  // Equal times are accepted; the absent switches keep their values, the
  // absent checkbox turns guest ordering off.
  auto ok = Post("/admin/configuracoes/pedidos",
                 "kds_late_minutes=15&kds_critical_minutes=15&orders_expire_hours=8&orders_max_open_per_table=2&"
                 "orders_max_items=1000&orders_require_confirmation=on");
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(ok.header.Get("Location"), "/admin/configuracoes?aba=pedidos&ok=salvo");
  store::Settings saved = st.establishments.Settings(casa.ID);
  EXPECT_FALSE(saved.OrdersEnabled);
  EXPECT_FALSE(saved.StaffOrdersEnabled);
  EXPECT_TRUE(saved.OrdersRequireConfirmation);
  EXPECT_TRUE(saved.CustomerAccountsEnabled);
  EXPECT_EQ(saved.KDSSoldOut, "personal");
  EXPECT_EQ(saved.KDSLateMinutes, 15);
  EXPECT_EQ(saved.KDSCriticalMinutes, 15);
  EXPECT_EQ(saved.OrdersExpireHours, 8);
  EXPECT_EQ(saved.OrdersMaxOpenPerTable, 2);
  // 1000 is the highest number of items accepted.
  EXPECT_EQ(saved.OrdersMaxItems, 1000);

  // The hidden "off" before the checkbox: the last value decides.
  EXPECT_EQ(Post("/admin/configuracoes/pedidos", kNumbers + "&customer_accounts_enabled=off&kds_sold_out=off").status, 303);
  saved = st.establishments.Settings(casa.ID);
  EXPECT_FALSE(saved.CustomerAccountsEnabled);
  EXPECT_EQ(saved.KDSSoldOut, "off");
  EXPECT_EQ(Post("/admin/configuracoes/pedidos",
                 kNumbers + "&customer_accounts_enabled=off&customer_accounts_enabled=on&staff_orders_enabled=on").status,
            303);
  saved = st.establishments.Settings(casa.ID);
  EXPECT_TRUE(saved.CustomerAccountsEnabled);
  EXPECT_TRUE(saved.StaffOrdersEnabled);

  auto tab = Get("/admin/configuracoes?aba=pedidos");
  EXPECT_EQ(tab.status, 200);
  EXPECT_NE(tab.body.find("name=\"kds_critical_minutes\""), std::string::npos);
  // Gerar link is the label while no link exists; the next test finds Gerar novo link once there
  // is one.
  EXPECT_NE(tab.body.find("Gerar link"), std::string::npos);
}

TEST_F(KitchenAdminTest, KitchenLinkGenerateReplaceAndDisable) {
  auto bad = Post("/admin/estabelecimento/kds", "action=foo");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Ação inválida.\n");
  EXPECT_FALSE(st.establishments.Establishment(casa.ID).KDSToken);

  // Subscribed before the link is made, so the event it causes can't be missed.
  auto sub = srv->Hub()->Subscribe(casa.ID);
  auto ok = Post("/admin/estabelecimento/kds", "action=generate");
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(ok.header.Get("Location"), "/admin/configuracoes?aba=pedidos&ok=salvo");
  const auto first = st.establishments.Establishment(casa.ID).KDSToken;
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 26u);
  std::shared_ptr<const realtime::Event> ev;
  // Asked once and right after the answer, so the event has to be in the subscription by the time
  // the 303 arrives. It is sent for a first link too, when none was replaced.
  ASSERT_EQ(sub->TryReceive(ev), realtime::Subscription::Status::Event);
  EXPECT_EQ(ev->Kind, "kds_gone");

  auto tab = Get("/admin/configuracoes?aba=pedidos");
  EXPECT_NE(tab.body.find("Gerar novo link"), std::string::npos);
  EXPECT_NE(tab.body.find("Desativar"), std::string::npos);

  EXPECT_EQ(Post("/admin/estabelecimento/kds", "action=generate").status, 303);
  const auto second = st.establishments.Establishment(casa.ID).KDSToken;
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  // The replaced link must stop resolving at once, not merely differ from the new one.
  EXPECT_THROW(st.stations.EstablishmentByKDSToken(*first), store::NotFound);

  EXPECT_EQ(Post("/admin/estabelecimento/kds", "action=disable").status, 303);
  EXPECT_FALSE(st.establishments.Establishment(casa.ID).KDSToken);
}

}  // namespace
}  // namespace corvanel::web::kitchen
