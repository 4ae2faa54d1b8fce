// The iFood staff panel on the live server, the runtime on the API client
// pointed at the fake merchant API: what each ticket shows to whom, the
// buttons by command state and pending revision, the cancellation form with
// iFood's live reasons, the actions with their bad inputs, the connection
// texts, the link to the store link, the access refusals and the side-menu
// line.

#include "features/ifood/panel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "features/ifood/runtime.h"
#include "ifood/client.h"
#include "ifood/distributed.h"
#include "platform/key_wrapper.h"
#include "store/ifood_inbox_store.h"
#include "store/ifood_revisions_store.h"
#include "testing/features/ifood_testing.h"
#include "web/core.h"
#include "web/views/data.h"
#include "web/views/layout.h"

namespace corvanel::web::ifood {
namespace {

using testing::ifoodEvent;
using testing::ifoodOrder;
using testing::ifoodOrderJSON;
using testing::kIFoodMerchant;
using testing::kIFoodOtherMerchant;
using Response = httpd::testing::Response;

constexpr const char* kIFoodPanel = "/painel/ifood";

bool PanelHas(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }

// The card of ticket `id` on the panel, or "".
std::string PanelCard(const std::string& body, std::int64_t id) {
  // The closing quote in the search keeps ticket 1 from matching the card of ticket 12. The result
  // starts at the id attribute, so whatever the tag holds before it is cut off.
  const auto b = body.find("id=\"pedido-ifood-" + std::to_string(id) + "\"");
  if (b == std::string::npos) return "";
  // Without a closing tag `find` gives npos, the length becomes huge and `substr` stops at the end
  // of the page, so the "card" would then run into everything after it.
  return body.substr(b, body.find("</article>", b) - b);
}

// The form of `html` that posts to `action`, or "".
std::string PanelForm(const std::string& html, const std::string& action) {
  // The whole attribute is matched with its closing quote, so the action ".../cancel" cannot be
  // taken for ".../cancelar". Tests use the empty result to tell that a form is not offered.
  const auto b = html.find("action=\"" + action + "\"");
  if (b == std::string::npos) return "";
  return html.substr(b, html.find("</form>", b) - b);
}

// Runs the panel behind a real HTTP server. A test normally turns iFood on with Configure, puts
// tickets straight into the store, then reads the page as a signed-in user or posts a form and
// checks the redirect, the command queue and the audit log. Get and Post do not follow redirects
// for the test; it fetches the Location itself to see the notice.
class IFoodPanelTest : public testing::ifoodRuntimeTest {
 protected:
  void SetUp() override {
    ifoodRuntimeTest::SetUp();
    // The base SetUp has to run first, because it provides `srv`. Port 0 lets the system choose a
    // free port, and `addr` keeps the one in use.
    http = std::make_unique<httpd::Server>(srv->Handler(), srv->TransportOptions());
    addr = http->Listen("127.0.0.1:0");
  }

  std::int64_t Seed(const store::IFoodTicket& t) { return st.ifoodTickets.UpsertIFoodTicket(t, envClock()).Ticket.ID; }

  // An own-fleet delivery of order `n` ready for pickup, its kitchen order
  // ready too.
  std::int64_t ReadyDelivery(int n) {
    // Dispatching is tested on this ticket, so both sides are made ready: the iFood status here
    // and the kitchen order by SQL below. The upsert must have created that order, since its
    // OrderID is dereferenced without a check.
    store::IFoodTicket t = Ticket(n, "READY_TO_PICKUP");
    t.Type = "DELIVERY";
    t.Fleet = "MERCHANT";
    t.Address = "Rua das Flores, 10";
    const store::IFoodUpsert up = st.ifoodTickets.UpsertIFoodTicket(t, envClock());
    Exec("UPDATE orders SET status = 'ready' WHERE id = " + std::to_string(*up.Ticket.OrderID));
    return up.Ticket.ID;
  }

  Login Courier() { return SignIn("courier"); }

  Response Get(const Login& who, const std::string& path) { return Do("GET", path, kHTTPS + who.Cookie()); }
  Response Post(const Login& who, const std::string& path, const std::string& form = "") {
    // The session's own CSRF token goes first, so a refusal in these tests comes from the access
    // rules or the input and not from the token. `form` must already be URL-encoded: "value=+501+"
    // arrives as " 501 ". An empty `form` sends the token alone, with no trailing "&".
    return Do("POST", path, kHTTPS + who.Cookie() + kForm,
              "csrf_token=" + who.session.CSRFToken + (form.empty() ? "" : "&" + form));
  }
  static std::string Location(const Response& res) { return std::string(res.header.Get("Location")); }

  // Exec, Text and Count go to the database directly and bypass the stores, so tests can force a
  // state or check a row without relying on the code under test. Text and Count read the first
  // column of a single result.
  void Exec(const std::string& sql) { database->Writer().Acquire()->exec(sql); }
  std::string Text(const std::string& sql) { return database->Writer().Acquire()->execAndGet(sql).getString(); }
  std::int64_t Count(const std::string& sql) { return database->Writer().Acquire()->execAndGet(sql).getInt64(); }
  // Counts the ticket's commands of every action and state, so 0 means that nothing was ever
  // queued for it.
  std::int64_t Commands(std::int64_t ticket) {
    return Count("SELECT count(*) FROM ifood_commands WHERE ticket_id = " + std::to_string(ticket));
  }

  // A user of another establishment.
  Login Stranger() {
    // The role is manager, which the panel admits in the bound establishment, so a refusal can
    // only come from the establishment.
    const store::Establishment other = st.establishments.CreateEstablishment("Outra", "outra");
    store::User u{.EstablishmentID = other.ID,
                  .Name = "Estranho",
                  .Email = "estranho@outra.br",
                  .PasswordHash = "x",
                  .Role = "manager"};
    st.users.CreateUser(u);
    // The session is created directly, without the login form, which is why the placeholder
    // password hash above does no harm.
    auto [token, session] = accounts.Create(u);
    return {u, token, session};
  }

  // A revision event for order `n`, stored and tried `failures` times.
  void RevisionEvent(int event, int n, int failures) {
    // `event` and `n` are turned into ids by the shared helpers, so a test must pass the same `n`
    // here and to Ticket for the event to belong to that ticket's order.
    store::IFoodInboxEvent e{.ID = ifoodEvent(event),
                             .MerchantID = kIFoodMerchant,
                             .OrderID = ifoodOrder(n),
                             .Code = "OPA",
                             .FullCode = "ORDER_PATCHED",
                             .CreatedAt = *corvanel::ifood::ParseRFC3339("2026-12-16T05:10:00Z")};
    // A failed ASSERT leaves only this helper, not the calling test, which would carry on without
    // the event.
    ASSERT_TRUE(st.ifoodInbox.StoreEvents({e}).empty());
    for (int i = 0; i < failures; ++i) {
      // `false` records the attempt as failed and leaves the event waiting; enough such attempts
      // turn a pending revision into a stalled one.
      st.ifoodInbox.FinishEvent(e.ID, false, *corvanel::ifood::ParseRFC3339("2026-12-16T06:00:00Z"));
    }
  }
};

// Seeds one ticket for each display rule, then reads the same panel as waiter, manager and admin.
// The ids p, i, o, s, f and x pick out the cards, so a text is checked on the ticket it belongs to
// and not just somewhere on the page.
TEST_F(IFoodPanelTest, EachTicketShowsWhatTheViewerMaySee) {
  ifoodRuntime& rt = Configure();
  (void)rt;
  store::IFoodTicket placed = Ticket(1);
  // Markup in a customer's note must come out as text; the checks below look for the escaped form
  // and for the absence of the raw one.
  placed.Note = "<b>sem cebola</b>";
  // For the cash payment the change is 5000 - 3200 = 1800 cents, shown as R$ 18,00. The card
  // payment asks for change for 500 cents on a value of 1000, which would be negative, so its line
  // must show no change at all.
  placed.Payments = {{.Method = "cash", .ValueCents = 3200, .ChangeForCents = 5000},
                     {.Method = "CREDIT", .Brand = "VISA", .ValueCents = 1000, .ChangeForCents = 500, .Prepaid = true}};
  placed.Sponsorships = {{.Name = "IFOOD", .ValueCents = 300}};
  const std::int64_t p = Seed(placed);

  store::IFoodTicket byIFood = Ticket(2, "CONFIRMED");
  byIFood.Type = "DELIVERY";
  // This ticket and the next differ in the fleet: both carry an address and a localizer, but only
  // the one with the fleet MERCHANT may show them.
  byIFood.Fleet = "IFOOD";
  byIFood.Address = "Rua Escondida, 99";
  byIFood.Localizer = "55443322";
  const std::int64_t i = Seed(byIFood);

  store::IFoodTicket own = Ticket(3, "CONFIRMED");
  own.Type = "DELIVERY";
  own.Fleet = "MERCHANT";
  own.Address = "Rua Aberta, 7";
  own.Localizer = "11223344";
  const std::int64_t o = Seed(own);

  store::IFoodTicket scheduled = Ticket(4, "CONFIRMED");
  // The panel shows local time, three hours behind UTC: 15:30Z appears as 12:30 on 02/01.
  scheduled.ScheduledFor = *corvanel::ifood::ParseRFC3339("2030-01-02T15:30:00Z");
  const std::int64_t s = Seed(scheduled);
  store::IFoodTicket farAway = Ticket(5, "CONFIRMED");
  // A date at the far end of the four-digit years must still be formatted: 23:00Z less three hours
  // is 20:00, still on 31/12.
  farAway.ScheduledFor = *corvanel::ifood::ParseRFC3339("9999-12-31T23:00:00Z");
  const std::int64_t f = Seed(farAway);

  store::IFoodTicket other = Ticket(6);
  // Only the merchant is changed, so the missing card below shows that the panel filters by the
  // configured iFood store.
  other.MerchantID = kIFoodOtherMerchant;
  const std::int64_t x = Seed(other);

  const Response page = Get(SignIn("waiter"), kIFoodPanel);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.header.Get("Cache-Control"), "private, no-store");
  EXPECT_TRUE(PanelHas(page.body, "Acompanhe o recebimento, a cozinha e a saída dos pedidos do iFood."));

  const std::string placedCard = PanelCard(page.body, p);
  EXPECT_TRUE(PanelHas(placedCard, "Pedido iFood #771")) << placedCard;
  EXPECT_TRUE(PanelHas(placedCard, "Retirada no balcão"));
  EXPECT_TRUE(PanelHas(placedCard, "iFood: <strong>Aguardando aceite</strong>"));
  EXPECT_TRUE(PanelHas(placedCard, "Cozinha: <strong>Aguardando envio à cozinha</strong>"));
  EXPECT_TRUE(PanelHas(placedCard, "Aceitar pedido"));
  EXPECT_TRUE(PanelHas(placedCard, "&lt;b&gt;sem cebola&lt;/b&gt;")) << "outside text is escaped";
  EXPECT_FALSE(PanelHas(placedCard, "<b>sem cebola"));
  EXPECT_TRUE(PanelHas(placedCard, "Dinheiro · R$ 32,00 · Troco: R$ 18,00 (para R$ 50,00)")) << placedCard;
  // The closing tag is part of the expected text: it proves that nothing, such as a change amount,
  // follows "pagos".
  EXPECT_TRUE(PanelHas(placedCard, "Cartão de crédito · VISA · R$ 10,00 pagos</li>")) << "no change below the value";
  EXPECT_TRUE(PanelHas(placedCard, "<dt>Pago pelo iFood</dt><dd>R$ 3,00</dd>"));
  EXPECT_TRUE(PanelHas(placedCard, "<dt>A cobrar</dt>"));
  EXPECT_FALSE(PanelHas(placedCard, "Dados fiscais")) << "a waiter sees no fiscal link";

  const std::string ifoodCard = PanelCard(page.body, i);
  EXPECT_TRUE(PanelHas(ifoodCard, "Entrega pelo iFood"));
  // The hidden address and localizer are searched for in the whole page and not only in the card,
  // so a leak in any other place fails too.
  EXPECT_FALSE(PanelHas(page.body, "Rua Escondida")) << "only own-fleet deliveries show the address";
  EXPECT_FALSE(PanelHas(page.body, "55443322"));
  const std::string ownCard = PanelCard(page.body, o);
  EXPECT_TRUE(PanelHas(ownCard, "Entrega própria"));
  EXPECT_TRUE(PanelHas(ownCard, "Rua Aberta, 7"));
  EXPECT_TRUE(PanelHas(ownCard, "11223344"));

  const std::string scheduledCard = PanelCard(page.body, s);
  EXPECT_TRUE(PanelHas(scheduledCard, "Aguardando horário de preparo")) << scheduledCard;
  EXPECT_TRUE(PanelHas(scheduledCard, "Preparo programado para 02/01 às 12:30"));
  EXPECT_TRUE(PanelHas(PanelCard(page.body, f), "Preparo programado para 31/12 às 20:00"));
  EXPECT_EQ(PanelCard(page.body, x), "") << "a ticket of another iFood store is left out";
  EXPECT_FALSE(PanelHas(page.body, "/painel/ifood/vinculo"));
  EXPECT_FALSE(PanelHas(page.body, "Nenhum pedido iFood recebido ainda."));

  const Response managers = Get(SignIn("manager"), kIFoodPanel);
  // The same ticket that hid its fiscal link from the waiter shows it to a manager.
  EXPECT_TRUE(PanelHas(PanelCard(managers.body, p), "href=\"/painel/ifood/" + std::to_string(p) + "/fiscal\""));
  EXPECT_FALSE(PanelHas(managers.body, "/painel/ifood/vinculo")) << "client credentials: no link page";
  const Response admins = Get(SignIn("admin"), kIFoodPanel);
  EXPECT_FALSE(PanelHas(admins.body, "/painel/ifood/vinculo")) << "client credentials: no link page";
}

// Has two phases: before Configure even a waiter gets a plain 404, afterwards the answer depends
// on the viewer. A stranger is told 404, as if the page did not exist, while a courier of the
// house gets 403.
TEST_F(IFoodPanelTest, OnlyTheBoundEstablishmentsStaffGetIn) {
  const Login waiter = SignIn("waiter");
  // No ticket exists yet, so ticket 1 in the second path is just a well-formed id; the answer must
  // be the same for both paths while iFood is off.
  for (const char* path : {"/painel/ifood", "/painel/ifood/1/cancelar"}) {
    const Response res = Get(waiter, path);
    EXPECT_EQ(res.status, 404) << path << ": iFood off";
    EXPECT_EQ(res.body, "404 page not found\n") << path;
  }
  Configure();
  const std::int64_t id = Seed(Ticket(1));
  const std::string ticket = kIFoodPanel + std::string("/") + std::to_string(id);
  const Login stranger = Stranger();
  const Login courier = Courier();
  for (const std::string& path : {std::string(kIFoodPanel), ticket + "/cancelar"}) {
    Response res = Get(stranger, path);
    EXPECT_EQ(res.status, 404) << path;
    EXPECT_EQ(res.header.Get("Cache-Control"), "private, no-store") << path;
    res = Get(courier, path);
    EXPECT_EQ(res.status, 403) << path;
    EXPECT_EQ(res.body, "Acesso negado.\n") << path;
  }
  // Reading was refused above; the same two users must also be refused when they post, and the
  // count below proves that neither attempt queued a command.
  EXPECT_EQ(Post(stranger, ticket + "/confirm").status, 404);
  EXPECT_EQ(Post(courier, ticket + "/confirm").status, 403);
  EXPECT_EQ(Commands(id), 0);
  // The same waiter and path gave 404 at the start, so this shows that Configure made the
  // difference.
  EXPECT_EQ(Get(waiter, kIFoodPanel).status, 200);
}

// Builds the layout's menu data directly for each role, without rendering a page, and checks one
// rendered page at the end. The rules are taken from the server on every call, so the checks
// before and after Configure see its current state.
TEST_F(IFoodPanelTest, TheSideMenuShowsThePanelToTheBoundEstablishmentsStaff) {
  // The menu's links for a user of `establishment` with `role`.
  auto links = [this](const std::string& role, std::int64_t establishment) {
    views::Data d;
    d.Rules = &srv->Registered().layouts;
    d.Path = "/painel";
    d.User = store::User{.EstablishmentID = establishment, .Role = role};
    const views::detail::LayoutTools tools{[](std::string_view, int) { return std::string(); },
                                           [](std::string_view) { return std::string(); }};
    std::vector<std::string> out;
    const nlohmann::json page = views::detail::PageContext(d, views::detail::Layout::Base, tools);
    for (const auto& line : page["Layout"]["Menu"]) {
      // A menu line without a URL is recorded as an empty string, which can never equal the
      // panel's path.
      out.push_back(line.value("URL", ""));
    }
    return out;
  };
  auto shows = [&](const std::string& role, std::int64_t establishment) {
    const std::vector<std::string> l = links(role, establishment);
    return std::find(l.begin(), l.end(), "/painel/ifood") != l.end();
  };
  for (const char* role : {"waiter", "manager", "admin", "courier"}) EXPECT_FALSE(shows(role, casa.ID)) << "iFood off";
  Configure();
  for (const char* role : {"waiter", "manager", "admin"}) EXPECT_TRUE(shows(role, casa.ID)) << role;
  EXPECT_FALSE(shows("courier", casa.ID));
  // The user exists only in memory, so the next id serves as another establishment without
  // creating one.
  EXPECT_FALSE(shows("manager", casa.ID + 1)) << "another establishment";
  const std::string page = Get(SignIn("waiter"), "/painel/mesas").body;
  EXPECT_TRUE(PanelHas(page, "href=\"/painel/ifood\"")) << "on a real page";
  EXPECT_TRUE(PanelHas(page, "Pedidos iFood"));
}

// Puts both commands of a ticket in each state and checks what the card offers. Queued and sent
// commands block a second request; failed and obsolete ones open it again, and an obsolete one
// leaves no text behind.
TEST_F(IFoodPanelTest, ButtonsFollowTheCommandStates) {
  Configure();
  struct Case {
    const char* state;
    const char* text;
    bool disabled;
  };
  const std::vector<Case> cases = {
      {"queued", "Na fila de envio", true},
      {"sent", "Aguardando confirmação do iFood", true},
      {"failed", "Falhou. Você pode tentar de novo.", false},
      {"obsolete", "", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets a ticket of its own, so the commands of one state cannot affect the card of
    // the next.
    const std::int64_t id = Seed(Ticket(++n));
    for (const char* action : {"confirm", "cancel"}) {
      // Comparing with a std::string compares the letters; two `const char*` would compare
      // addresses. Only the cancel command carries a reason code.
      st.ifoodCommands.QueueIFoodCommand(casa.ID, id, action, action == std::string("cancel") ? "501" : "", envClock());
      // The state is written by SQL, so no worker or fake iFood answer is needed to reach it. The
      // update covers every command of the ticket, so after the second round confirm and cancel
      // share the same state.
      Exec(std::string("UPDATE ifood_commands SET state = '") + c.state + "' WHERE ticket_id = " + std::to_string(id));
    }
    const std::string card = PanelCard(Get(SignIn(), kIFoodPanel).body, id);
    const std::string confirm = PanelForm(card, "/painel/ifood/" + std::to_string(id) + "/confirm");
    ASSERT_FALSE(confirm.empty()) << c.state << card;
    EXPECT_EQ(PanelHas(confirm, "disabled"), c.disabled) << c.state;
    // An empty text is skipped, since every string contains the empty string and the check would
    // prove nothing.
    if (*c.text) EXPECT_TRUE(PanelHas(confirm, c.text)) << c.state;
    if (*c.text) EXPECT_TRUE(PanelHas(card, std::string("<p class=\"ifood-command-state\">") + c.text)) << c.state;
    const std::string cancelLink = "href=\"/painel/ifood/" + std::to_string(id) + "/cancelar\"";
    // The cancel link follows the same rule as the confirm button, but it is left out instead of
    // being disabled.
    EXPECT_EQ(PanelHas(card, cancelLink), !c.disabled) << c.state << ": the cancel link";
  }
}

// Follows one accepted action all the way: the redirect, the queued command, the audit entry and
// the notice on the next page. The ticket's own status is not expected to change yet; the notice
// says that it waits for iFood.
TEST_F(IFoodPanelTest, ConfirmIsQueuedAndAudited) {
  Configure();
  const std::int64_t id = Seed(Ticket(1));
  const Login waiter = SignIn();
  const Response res = Post(waiter, kIFoodPanel + std::string("/") + std::to_string(id) + "/confirm");
  ASSERT_EQ(res.status, 303) << res.body;
  EXPECT_EQ(Location(res), "/painel/ifood?ok=ifood-acao");
  EXPECT_EQ(Text("SELECT state FROM ifood_commands WHERE action = 'confirm' AND ticket_id = " + std::to_string(id)),
            "queued");
  // The entry names the ticket as its target and has an empty detail; exactly one must exist for
  // the single post.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_log WHERE action = 'ifood.confirm' AND detail = '' AND target = '" +
                  std::to_string(id) + "'"),
            1);
  const Response page = Get(waiter, Location(res));
  EXPECT_TRUE(PanelHas(page.body, "Solicitação registrada. A situação do pedido muda quando o iFood confirmar."));
  EXPECT_TRUE(PanelHas(PanelCard(page.body, id), "Na fila de envio"));
}

// Posts wrong input against four tickets and checks at the end that no command and no audit entry
// was written. An unexpected field gives 400, an unknown action or ticket gives 404, and a value
// or status that does not fit redirects with the "not available" notice.
TEST_F(IFoodPanelTest, BadInputNeverReachesTheQueue) {
  Configure();
  const std::int64_t placed = Seed(Ticket(1));
  store::IFoodTicket away = Ticket(2, "DISPATCHED");
  away.Type = "DELIVERY";
  away.Fleet = "MERCHANT";
  const std::int64_t dispatched = Seed(away);
  // This delivery has the status and kitchen order that dispatching needs, so its cases below test
  // the courier id and the extra field, not the state of the ticket.
  const std::int64_t ready = ReadyDelivery(3);
  store::IFoodTicket byIFood = Ticket(4, "READY_TO_PICKUP");
  byIFood.Type = "DELIVERY";
  byIFood.Fleet = "IFOOD";
  const std::int64_t notOwn = Seed(byIFood);
  auto path = [](std::int64_t id, const std::string& action) {
    return "/painel/ifood/" + std::to_string(id) + "/" + action;
  };
  struct Case {
    std::string path, form;
    int status;
    std::string answer;  // the Location of a 303, else the body
  };
  const std::string unavailable = "/painel/ifood?ok=ifood-nao-disponivel";
  // The values sit just outside what is accepted: "123" and "123456789" have 3 and 9 digits where
  // the verify form asks for 4 to 8, "12a4" has a letter, and "+++" decodes to three spaces, which
  // leave no reason once trimmed. The last case has a courier id but a delivery made by iFood,
  // which the store does not dispatch.
  const std::vector<Case> cases = {
      {path(placed, "confirm"), "value=x", 400, "Formulário inválido.\n"},
      {path(placed, "confirm"), "value=" + std::string(5000, '1'), 400, "Formulário inválido.\n"},
      {path(placed, "start"), "", 303, unavailable},
      {path(placed, "aceitar"), "", 404, "404 page not found\n"},
      {"/painel/ifood/abc/confirm", "", 404, "404 page not found\n"},
      {"/painel/ifood/0/confirm", "", 404, "404 page not found\n"},
      {"/painel/ifood/999/confirm", "", 404, "404 page not found\n"},
      {path(placed, "cancel"), "value=" + std::string(129, 'a'), 303, unavailable},
      {path(placed, "cancel"), "value=+++", 303, unavailable},
      {path(dispatched, "verify"), "value=123", 303, unavailable},
      {path(dispatched, "verify"), "value=12a4", 303, unavailable},
      {path(dispatched, "verify"), "value=123456789", 303, unavailable},
      {path(ready, "dispatch"), "", 303, unavailable},
      {path(ready, "dispatch"), "courier_id=abc", 303, unavailable},
      {path(ready, "dispatch"), "courier_id=0", 303, unavailable},
      {path(ready, "dispatch"), "courier_id=5&value=1", 400, "Formulário inválido.\n"},
      {path(notOwn, "dispatch"), "courier_id=5", 303, unavailable},
  };
  const Login waiter = SignIn();
  for (const Case& c : cases) {
    const Response res = Post(waiter, c.path, c.form);
    // The form is cut to 40 characters so that the 5000-digit case does not flood the failure
    // message.
    EXPECT_EQ(res.status, c.status) << c.path << " " << c.form.substr(0, 40);
    EXPECT_EQ(c.status == 303 ? Location(res) : res.body, c.answer) << c.path << " " << c.form.substr(0, 40);
  }
  // Counted once over the whole table, after all cases, so a single command written by any of them
  // fails the test.
  EXPECT_EQ(Count("SELECT count(*) FROM ifood_commands"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM audit_log WHERE action LIKE 'ifood.%'"), 0);
}

// Goes through the cancellation in order: iFood cannot give its reasons, then gives them, one is
// chosen and queued, and a second try is turned away. The last part uses another ticket, because
// the first already has its cancel command.
TEST_F(IFoodPanelTest, CancelWithOneOfIFoodsReasons) {
  Configure();
  const std::int64_t id = Seed(Ticket(1));
  fake.SetOrder(ifoodOrder(1), ifoodOrderJSON(ifoodOrder(1), false));
  const Login waiter = SignIn();
  const std::string form = kIFoodPanel + std::string("/") + std::to_string(id) + "/cancelar";

  // A 503 from iFood must not break the page: it still answers 200, with a message in place of the
  // submit button, and the cause goes to the log.
  fake.Script("cancellationReasons", {503, {}, "{}"});
  Response page = Get(waiter, form);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_TRUE(PanelHas(page.body, "Não foi possível buscar os motivos de cancelamento no iFood. Tente novamente."));
  EXPECT_FALSE(PanelHas(page.body, "Confirmar cancelamento"));
  EXPECT_NE(logw.Text().find("iFood: falha ao buscar os motivos de cancelamento"), std::string::npos);

  // The second reason has markup in its code and its description, since these texts come from
  // outside and must be escaped like a customer's note.
  fake.Script("cancellationReasons", {200,
                                      {},
                                      R"({"reasons":[{"code":"501","description":"PROBLEMAS DE SISTEMA"},)"
                                      R"({"code":"<x>","description":"<i>Loja fechada</i>"}]})"});
  page = Get(waiter, form);
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(PanelHas(page.body, "Cancelar pedido iFood #771"));
  const std::string cancel = PanelForm(page.body, "/painel/ifood/" + std::to_string(id) + "/cancel");
  EXPECT_TRUE(PanelHas(cancel, "<option value=\"501\">PROBLEMAS DE SISTEMA</option>")) << cancel;
  EXPECT_TRUE(PanelHas(cancel, "&lt;i&gt;Loja fechada&lt;/i&gt;"));
  // The way back points to the ticket's card by the same id that PanelCard looks for.
  EXPECT_TRUE(PanelHas(page.body, "href=\"/painel/ifood#pedido-ifood-" + std::to_string(id) + "\""));

  // The plus signs are spaces in a form, so " 501 " is sent; the stored value below must be "501"
  // without them.
  const Response res = Post(waiter, kIFoodPanel + std::string("/") + std::to_string(id) + "/cancel", "value=+501+");
  ASSERT_EQ(res.status, 303);
  EXPECT_EQ(Location(res), "/painel/ifood?ok=ifood-acao");
  EXPECT_EQ(Text("SELECT value FROM ifood_commands WHERE action = 'cancel' AND ticket_id = " + std::to_string(id)),
            "501");
  EXPECT_EQ(Count("SELECT count(*) FROM audit_log WHERE action = 'ifood.cancel'"), 1);

  const Response again = Get(waiter, form);
  EXPECT_EQ(again.status, 303) << "a cancel already queued";
  EXPECT_EQ(Location(again), "/painel/ifood?ok=ifood-nao-disponivel");
  EXPECT_TRUE(PanelHas(Get(waiter, Location(again)).body,
                       "A ação não está disponível para este pedido. Confira a situação e atualize a página."));

  // A reason iFood does not offer is refused by the queueing.
  const std::int64_t other = Seed(Ticket(2));
  fake.SetOrder(ifoodOrder(2), ifoodOrderJSON(ifoodOrder(2), false));
  const Response refused =
      Post(waiter, kIFoodPanel + std::string("/") + std::to_string(other) + "/cancel", "value=999");
  // The notice differs from the one for an unavailable action: the ticket could be cancelled, but
  // registering the command failed, which is also logged.
  EXPECT_EQ(Location(refused), "/painel/ifood?ok=ifood-falha");
  EXPECT_EQ(Commands(other), 0);
  EXPECT_NE(logw.Text().find("iFood: ação do painel não registrada"), std::string::npos);
}

// Takes one delivery through the conditions of its dispatch button: no courier, a courier, a
// pending revision, a stalled revision and finally the post. Each step builds on the state left by
// the one before, so their order matters.
TEST_F(IFoodPanelTest, DispatchNeedsACourierAndNoPendingRevision) {
  Configure();
  const std::int64_t id = ReadyDelivery(1);
  const Login waiter = SignIn();
  const std::string dispatch = "/painel/ifood/" + std::to_string(id) + "/dispatch";
  // Fetches the page anew on every call, so each check sees the state just written.
  auto dispatchForm = [&] { return PanelForm(PanelCard(Get(waiter, kIFoodPanel).body, id), dispatch); };

  std::string form = dispatchForm();
  ASSERT_FALSE(form.empty());
  EXPECT_TRUE(PanelHas(form, "Cadastre um entregador ativo para registrar a saída."));
  EXPECT_TRUE(PanelHas(form, "disabled"));

  // Signing in creates the courier's user, and that alone must enable the button and add the
  // option.
  const Login courier = Courier();
  form = dispatchForm();
  EXPECT_FALSE(PanelHas(form, "disabled")) << form;
  EXPECT_TRUE(PanelHas(form, "<option value=\"" + std::to_string(courier.user.ID) + "\">Pessoa courier</option>"));

  // Event 1 belongs to order 1, the order of the delivery above; with no failed attempts yet it
  // counts as pending and blocks the dispatch again.
  RevisionEvent(1, 1, 0);
  form = dispatchForm();
  EXPECT_TRUE(PanelHas(form, "Aguarde a atualização da alteração antes de despachar.")) << form;
  EXPECT_TRUE(PanelHas(form, "disabled"));
  EXPECT_TRUE(PanelHas(PanelCard(Get(waiter, kIFoodPanel).body, id), "Aguardando os detalhes da alteração pelo iFood"));

  // A revision iFood never confirmed releases the dispatch with a warning.
  for (int i = 0; i < store::IFoodRevisionHoldAttempts; ++i) {
    st.ifoodInbox.FinishEvent(ifoodEvent(1), false, *corvanel::ifood::ParseRFC3339("2026-12-16T06:00:00Z"));
  }
  const std::string card = PanelCard(Get(waiter, kIFoodPanel).body, id);
  EXPECT_TRUE(PanelHas(card, "O iFood não confirmou a alteração deste pedido.")) << card;
  EXPECT_FALSE(PanelHas(card, "Aguardando os detalhes da alteração pelo iFood"));
  form = PanelForm(card, dispatch);
  EXPECT_FALSE(PanelHas(form, "disabled")) << form;

  const Response res = Post(waiter, dispatch, "courier_id=" + std::to_string(courier.user.ID));
  ASSERT_EQ(res.status, 303) << res.body;
  EXPECT_EQ(Location(res), "/painel/ifood?ok=ifood-acao");
  EXPECT_EQ(Text("SELECT state FROM ifood_commands WHERE action = 'dispatch' AND ticket_id = " + std::to_string(id)),
            "queued");
  EXPECT_EQ(
      Count("SELECT count(*) FROM audit_log WHERE action = 'ifood.dispatch' AND target = '" + std::to_string(id) + "'"),
      1);
  EXPECT_TRUE(PanelHas(dispatchForm(), "selected>Pessoa courier</option>")) << "the current courier is preselected";
}

// The code is checked with iFood during the request and not through the command queue, so the
// redirect already carries the result. The same code is sent twice, first refused and then
// accepted.
TEST_F(IFoodPanelTest, StaffValidateTheDeliveryCodeAtOnce) {
  Configure();
  store::IFoodTicket away = Ticket(1, "DISPATCHED");
  away.Type = "DELIVERY";
  away.Fleet = "MERCHANT";
  const std::int64_t id = Seed(away);
  fake.SetOrder(ifoodOrder(1), ifoodOrderJSON(ifoodOrder(1), false));
  const Login waiter = SignIn();
  const std::string verify = "/painel/ifood/" + std::to_string(id) + "/verify";

  const std::string form = PanelForm(PanelCard(Get(waiter, kIFoodPanel).body, id), verify);
  EXPECT_TRUE(PanelHas(form, R"(name="value" inputmode="numeric" pattern="[0-9]{4,8}")")) << form;
  EXPECT_TRUE(PanelHas(form, "Código de entrega"));
  EXPECT_TRUE(PanelHas(form, "Validar código"));

  // The scripted refusal serves one request; the second post gets the fake's usual answer, which
  // accepts the code.
  fake.Script("verifyDeliveryCode", {200, {}, R"({"valid":false})"});
  Response res = Post(waiter, verify, "value=80417");
  EXPECT_EQ(Location(res), "/painel/ifood?ok=ifood-falha") << "refused by iFood";

  res = Post(waiter, verify, "value=+80417+");
  ASSERT_EQ(res.status, 303) << res.body;
  EXPECT_EQ(Location(res), "/painel/ifood?ok=ifood-verificado");
  // Both posts must have reached iFood: a refusal does not stop staff from trying again.
  ASSERT_EQ(Requests("verifyDeliveryCode"), 2u);
  EXPECT_TRUE(PanelHas(fake.Requests("verifyDeliveryCode").back().body, "80417"));
  // One entry for two posts: the refused attempt is not audited, and the empty detail keeps the
  // code out of the audit log.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_log WHERE action = 'ifood.verify' AND detail = '' AND target = '" +
                  std::to_string(id) + "'"),
            1);
  EXPECT_EQ(Commands(id), 0) << "verify queues nothing";
  const Response page = Get(waiter, Location(res));
  EXPECT_TRUE(PanelHas(page.body, "Código validado. Aguarde a conclusão do pedido pelo iFood."));
  const std::string card = PanelCard(page.body, id);
  EXPECT_TRUE(PanelHas(card, "<p class=\"ifood-courier\">Código validado</p>")) << card;
  EXPECT_EQ(PanelForm(card, verify), "") << "validated once";
  EXPECT_EQ(logw.Text().find("80417"), std::string::npos) << "the code is never logged";
}

// Sets the runtime's poll state directly, without polling, and expects the text to follow on the
// next request. No ticket is seeded, so the empty-list text must appear with every state.
TEST_F(IFoodPanelTest, TheConnectionLineFollowsThePollState) {
  ifoodRuntime& rt = Configure("homologacao");
  const Login waiter = SignIn();
  struct Case {
    ifoodPollState state;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{
           {ifoodPollNone, "Aguardando a primeira consulta ao iFood."},
           {ifoodPollOK, "Última consulta de eventos concluída."},
           {ifoodPollFailed, "A última consulta de eventos falhou. O sistema tentará de novo."},
           {ifoodPollLinkWait, "Aguardando o vínculo da loja no Portal do Parceiro."},
           {ifoodPollRefused, "O iFood recusou as credenciais ou o acesso à loja configurada."},
       }) {
    rt.pollState.store(c.state);
    const Response page = Get(waiter, kIFoodPanel);
    EXPECT_TRUE(PanelHas(page.body, c.text)) << c.state;
    EXPECT_TRUE(PanelHas(page.body, "Homologação"));
    EXPECT_TRUE(PanelHas(page.body, "Nenhum pedido iFood recebido ainda. Atualize a lista após o próximo pedido."));
  }
  const std::string outside =
      "Chegou um evento de pedido de outro ambiente. Confira a loja e as credenciais configuradas.";
  EXPECT_FALSE(PanelHas(Get(waiter, kIFoodPanel).body, outside));
  // The warning is checked as absent first, so its appearance here can only come from this flag.
  rt.outsideEnvironment.store(true);
  EXPECT_TRUE(PanelHas(Get(waiter, kIFoodPanel).body, outside));
}

// Configure gives client credentials, which have no link page, so this test builds a distributed
// client by hand and binds it with configureIFood. Of the three roles only the admin may then see
// the link.
TEST_F(IFoodPanelTest, OnlyAnAdministratorInTheDistributedModeSeesTheLinkPage) {
  db::TempDir keys;
  platform::KeyWrapper wrapper{keys / "corvanel-keys"};
  std::shared_ptr<store::RefreshTokenStore> vault =
      st.ifoodOAuth.IFoodRefreshTokens(casa.ID, kIFoodMerchant, "producao", "app-id", dir / "corvanel.db", &wrapper);
  // The client talks to the fake's origin and is given the fake's CA file, so TLS verification
  // works against the test server.
  std::shared_ptr<corvanel::ifood::Client> client(
      corvanel::ifood::newDistributedClient(fake.Origin(), "app-id", "app-secret", vault, corvanel::ifood::kPortalHost,
                                  corvanel::ifood::TransportOptions{::corvanel::testing::FakeIFood::CAFile()}, environment.now));
  configureIFood(*srv, casa.ID, station, kIFoodMerchant, std::make_unique<ifoodClientGateway>(client), &st.ifoodInbox);
  EXPECT_TRUE(PanelHas(Get(SignIn("admin"), kIFoodPanel).body, "href=\"/painel/ifood/vinculo\""));
  EXPECT_FALSE(PanelHas(Get(SignIn("manager"), kIFoodPanel).body, "/painel/ifood/vinculo"));
  EXPECT_FALSE(PanelHas(Get(SignIn("waiter"), kIFoodPanel).body, "/painel/ifood/vinculo"));
}

// Letter case does not matter for known methods, and several names share a label. An unknown
// method is shown exactly as received, so a new one from iFood stays readable, and an empty one
// gets a general label.
TEST(IFoodPanelPaymentLabel, MethodsAndTheirLabels) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"PIX", "Pix"},
      {"cash", "Dinheiro"},
      {"DEBIT", "Cartão de débito"},
      {"debit_card", "Cartão de débito"},
      {"CREDIT", "Cartão de crédito"},
      {"CREDIT_CARD", "Cartão de crédito"},
      {"VOUCHER", "Vale"},
      {"Food_Voucher", "Vale"},
      {"MEAL_VOUCHER", "Vale"},
      {"DIGITAL_WALLET", "Carteira digital"},
      {"Boleto Mágico", "Boleto Mágico"},
      {"", "Pagamento do pedido"},
  };
  for (const auto& [method, label] : cases) EXPECT_EQ(ifoodPanelPaymentLabel(method), label) << method;
}

}  // namespace
}  // namespace corvanel::web::ifood
