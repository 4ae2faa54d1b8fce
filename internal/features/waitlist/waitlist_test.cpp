// The waitlist module through the real server: the guest's join and ticket
// pages, their API and event stream, the error answers and the minute's
// housekeeping.

#include "features/waitlist/waitlist_context.h"
#include "features/waitlist/waitlist_commands.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <stop_token>
#include <utility>

#include "store/errors.h"
#include "testing/features/waitlist_testing.h"
#include "testing/web/owned.h"
#include "token/token.h"
#include "web/error_table.h"

namespace corvanel::web::waitlist {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::sseClient;
using waitlist_testing::CookiePair;
using waitlist_testing::Keys;
using waitlist_testing::kJSON;
using waitlist_testing::t0;

// The tests compare these texts whole with the `error` of the JSON answers and search for them in
// the pages, so a new wording in the server has to be repeated here, accents and full stops
// included.
constexpr const char* kQueueGone = "Fila de espera indisponível. Fale com a recepção.";
constexpr const char* kTicketGone = "Senha não encontrada ou já encerrada. Fale com a recepção.";
constexpr const char* kStateChanged = "Esta senha já foi atualizada. Confira a situação atual.";
constexpr const char* kBadJSON = "JSON inválido.";
constexpr const char* kStaffURL = "https://equipe.casa.example";

// Ends in CRLF so that header lines can be joined by plain concatenation. Tests use it to choose
// the address that the join limit, the Wi-Fi presence check and the audit rows go by.
std::string From(const std::string& ip) { return "X-Forwarded-For: " + ip + "\r\n"; }

// The properties of the page's WaitlistTicket island, or null without one.
ordered_json PageProps(const std::string& body) { return waitlist_testing::IslandProps("WaitlistTicket", body); }

// The ticket token of a join answer (the `s` of its page link).
std::string TicketOf(const ordered_json& joined) {
  // For "/fila/acompanhar?s=abc" the mark is at 16 and the token starts at 19. The answer must
  // carry a page link with "?s=", so callers check the status of the join before they come here or
  // know that it succeeds.
  const std::string page = joined["links"]["page"];
  return page.substr(page.find("?s=") + 3);
}

class WaitlistTest : public waitlist_testing::waitlistServerTest {
 protected:
  // An empty `c` stands for the fixture's own establishment link. `headers` is added after the
  // JSON content type, so each header in it must bring its own CRLF. No cookie is sent unless the
  // caller passes one, and without one each join counts as a new device.
  httpd::testing::Response Join(const std::string& body, const std::string& headers = "", const std::string& c = "") {
    return Do("POST", "/api/public/fila/entrar?c=" + (c.empty() ? link : c), kJSON + headers, body);
  }
  // `word` is the last part of the path, such as "a-caminho", "mais-tempo" or "desistir". The
  // empty object is sent because a body that is not JSON is answered with 400 even for an action
  // that needs no data.
  httpd::testing::Response Action(const std::string& s, const std::string& word, const std::string& headers = "") {
    return Do("POST", "/api/public/fila/senha/" + word + "?s=" + s, kJSON + headers, "{}");
  }
  // Unlike in Join and Action, `headers` replaces the JSON content type instead of following it. A
  // caller that adds an address or another header must therefore put kJSON in front again.
  httpd::testing::Response Contact(const std::string& s, const std::string& body, const std::string& headers = kJSON) {
    return Do("POST", "/api/public/fila/contato?s=" + s, headers, body);
  }
  // Reads the ticket as a guest with nothing but the token, without a cookie. A function that
  // returns a value cannot use ASSERT, so a wrong status is recorded and the body is parsed all
  // the same.
  ordered_json Ticket(const std::string& s) {
    auto res = Do("GET", "/api/public/fila/senha?s=" + s);
    EXPECT_EQ(res.status, 200) << res.body;
    return ordered_json::parse(res.body);
  }
  // A guest joins with a group of `party`: the answer's payload.
  ordered_json Joined(int party = 2, const std::string& headers = "") {
    // Expects 201 and not merely success: a 200 would mean that an existing ticket came back
    // instead of a new one.
    auto res = Join(R"({"partySize":)" + std::to_string(party) + "}", headers);
    EXPECT_EQ(res.status, 201) << res.body;
    return ordered_json::parse(res.body);
  }
  store::WaitlistEntry Entry(const std::string& s) { return st.waitlist.WaitlistEntryByToken(s); }
  // Goes straight to the store, past the routes. The change is therefore not announced, which the
  // tests that count Changes() depend on, and it happens at the given `at` instead of the server
  // clock's time.
  store::WaitlistEntry Change(const std::string& s, const std::string& kind, store::Time at) {
    const store::WaitlistEntry e = Entry(s);
    return st.waitlist.ChangeWaitlistEntry(e.EstablishmentID, e.ID, store::WaitlistAction{.Kind = kind}, at);
  }
  // Gives the first column of the first row, so the query should pick out one row. SQLiteCpp
  // throws when there is no row, which fails the test.
  std::string Text(const std::string& sql) { return database->Writer().Acquire()->execAndGet(sql).getString(); }
};

// ---- The join page ----

TEST_F(WaitlistTest, JoinPageCarriesTheQueueAndRemembersTheDevice) {
  Serve();
  auto page = Do("GET", "/fila?c=" + link);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.header.Get("Cache-Control"), "no-store");
  // The page itself sets the device cookie, before the guest has joined. It is sent back below by
  // hand, since Do keeps no cookies between requests.
  const std::string visitor = CookiePair(page, "corvanel_client");
  ASSERT_FALSE(visitor.empty());
  EXPECT_NE(page.body.find("<title>Fila de espera"), std::string::npos);
  const ordered_json props = PageProps(page.body);
  ASSERT_TRUE(props.is_object()) << page.body;
  EXPECT_EQ(props["mode"], "join");
  EXPECT_EQ(props["establishmentName"], "Casa");
  // Null means that the establishment asks for no presence at all. When it does ask, the page gets
  // an object with `ok`, as the plain HTTP test further down shows.
  EXPECT_TRUE(props["presence"].is_null());
  EXPECT_EQ(props["queueUrl"], "/api/public/fila?c=" + link);
  EXPECT_EQ(props["joinUrl"], "/api/public/fila/entrar?c=" + link);
  EXPECT_EQ(props["secureUrl"], "");
  // With no text of the establishment's own, the default is built from its name and its erase
  // time, here "Casa" and 30 minutes.
  EXPECT_EQ(props["consentText"],
            "Autorizo Casa a usar meu nome e telefone somente para me avisar sobre a fila de espera. Os dados são "
            "apagados em até 30 minutos depois que eu sair da fila.");
  const ordered_json& initial = props["initial"];
  EXPECT_TRUE(initial["ticket"].is_null());
  EXPECT_EQ(initial["queue"]["open"], true);
  EXPECT_EQ(initial["queue"]["reason"], "");
  EXPECT_EQ(initial["queue"]["waiting"], 0);
  EXPECT_TRUE(initial["queue"]["estimate"].is_null());
  EXPECT_EQ(initial["queue"]["maxPartySize"], 12);
  EXPECT_EQ(initial["serverTime"], "2027-06-15T15:00:00Z");

  // The device that joined finds its ticket on the page, the newer of two.
  const std::string device = "Cookie: " + visitor + "\r\n";
  ASSERT_EQ(Join(R"({"partySize":2})", device).status, 201);
  // Without `another` the second join would return the first ticket with 200, and the device would
  // never have two tickets to choose between.
  ASSERT_EQ(Join(R"({"partySize":3,"another":true})", device).status, 201);
  const ordered_json again = PageProps(Do("GET", "/fila?c=" + link, device).body);
  ASSERT_TRUE(again.is_object());
  const ordered_json& mine = again["initial"]["ticket"];
  EXPECT_EQ(mine["number"], 2);
  EXPECT_EQ(mine["status"], "waiting");
  const std::string s = Text("SELECT public_token FROM waitlist_entries WHERE number = 2");
  EXPECT_EQ(mine["links"]["page"], "/fila/acompanhar?s=" + s);
  EXPECT_EQ(again["initial"]["queue"]["waiting"], 2);

  // The ticket page of that ticket.
  auto ticketPage = Do("GET", "/fila/acompanhar?s=" + s, device);
  ASSERT_EQ(ticketPage.status, 200) << ticketPage.body;
  EXPECT_EQ(ticketPage.header.Get("Cache-Control"), "no-store");
  EXPECT_NE(ticketPage.body.find("<title>Senha 2"), std::string::npos);
  const ordered_json ticketProps = PageProps(ticketPage.body);
  ASSERT_TRUE(ticketProps.is_object());
  EXPECT_EQ(ticketProps["mode"], "ticket");
  EXPECT_EQ(ticketProps["links"]["status"], "/api/public/fila/senha?s=" + s);
  EXPECT_EQ(ticketProps["initial"]["ticket"]["number"], 2);
  // The device's own first ticket is still waiting and counts as a group ahead, so number 2 is at
  // position 2.
  EXPECT_EQ(ticketProps["initial"]["ticket"]["position"], 2);

  // The establishment's own consent text reaches the page as written, escaped.
  const std::string own = R"(Autorizo "Casa" & <equipe> a me chamar.)";
  // The server is already running: the next page has to show the new text without a restart.
  Settings([&](store::Settings& edit) { edit.WaitlistConsentText = own; });
  auto custom = Do("GET", "/fila?c=" + link);
  // Two halves of one rule. The raw "<equipe>" must not occur in the HTML, where a browser would
  // read it as a tag, yet parsing the island's JSON must give back the exact text, with its quotes
  // and its ampersand.
  EXPECT_EQ(custom.body.find("<equipe>"), std::string::npos);
  EXPECT_EQ(PageProps(custom.body)["consentText"], own);
}

TEST_F(WaitlistTest, JoinPageIsUnavailableWhenOffOrOfAnotherEstablishment) {
  const std::string otherLink = token::New();
  const store::Establishment other = Other(otherLink);
  Serve();
  const Login ana = SignIn("waiter");  // a waiter of Casa

  // The other establishment's link opens for a guest, not for Casa's staff.
  EXPECT_EQ(Do("GET", "/fila?c=" + otherLink).status, 200);
  // The same link with a staff session of Casa. Only the cookie differs from the request above, so
  // the 404 comes from who is asking and not from the link.
  auto foreign = Do("GET", "/fila?c=" + otherLink, ana.Cookie());
  EXPECT_EQ(foreign.status, 404);
  EXPECT_NE(foreign.body.find(kQueueGone), std::string::npos) << foreign.body;
  EXPECT_NE(foreign.body.find("<title>Fila indisponível"), std::string::npos) << foreign.body;
  // The unavailable page carries no island, so PageProps gives null. The guest gets a plain
  // message and no form.
  EXPECT_EQ(PageProps(foreign.body), nullptr);
  // Its tickets too.
  const ordered_json joined = ordered_json::parse(Join(R"({"partySize":2})", "", otherLink).body);
  auto foreignTicket = Do("GET", "/api/public/fila/senha?s=" + TicketOf(joined), ana.Cookie());
  EXPECT_EQ(foreignTicket.status, 404);
  EXPECT_EQ(json::parse(foreignTicket.body)["error"], kTicketGone);
  // Read again without the staff cookie, the ticket is there. This shows that the 404 above was
  // not caused by a bad token or a failed join.
  EXPECT_EQ(Do("GET", "/api/public/fila/senha?s=" + TicketOf(joined)).status, 200);

  Settings([](store::Settings& s) { s.WaitlistEnabled = false; });
  // A link of a queue that is off, a token nobody has and no token at all must look alike to the
  // guest. The last item is spelled as std::string because the braced list needs one single type.
  for (const std::string& target : {"/fila?c=" + link, "/fila?c=" + std::string(26, 'a'), std::string("/fila")}) {
    auto off = Do("GET", target);
    EXPECT_EQ(off.status, 404) << target;
    EXPECT_NE(off.body.find(kQueueGone), std::string::npos) << target << ": " << off.body;
  }
  auto api = Do("GET", "/api/public/fila?c=" + link);
  EXPECT_EQ(api.status, 404);
  EXPECT_EQ(json::parse(api.body)["error"], kQueueGone);
  auto join = Join(R"({"partySize":2})");
  EXPECT_EQ(join.status, 404);
  EXPECT_EQ(json::parse(join.body)["error"], kQueueGone);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM waitlist_entries WHERE establishment_id = " + std::to_string(casa.ID)), 0);
  // Changes() lists the establishments announced since the start of the test and is not emptied by
  // reading. The one entry is the join in the other establishment; the refused join in Casa added
  // nothing.
  EXPECT_EQ(Changes(), std::vector<std::int64_t>{other.ID});
}

// ---- Joining ----

TEST_F(WaitlistTest, JoinGivesATicketOnceAndAnotherOnRequest) {
  Serve();
  const Login ana = SignIn("waiter");
  // The staff stream is opened and its snapshot read before anyone joins, so that the next event
  // taken from it can only come from what the test does afterwards.
  sseClient staff(addr, "/api/events", std::string(kHTTPS) + ana.Cookie());
  ASSERT_EQ(staff.status, 200);
  ASSERT_EQ(staff.NextEvent()->name, "snapshot");

  auto first = Join(R"({"partySize":2})");
  ASSERT_EQ(first.status, 201) << first.body;
  const ordered_json body = ordered_json::parse(first.body);
  // The expected keys are in the order of the payload, not sorted: ordered_json keeps the order of
  // the text. Adding, renaming or moving a field therefore has to be done here too.
  EXPECT_EQ(Keys(body),
            (std::vector<std::string>{"ticket", "queue", "serverTime", "watermark", "hasContact", "links"}));
  const ordered_json& ticket = body["ticket"];
  EXPECT_EQ(Keys(ticket), (std::vector<std::string>{"number", "status", "partySize", "sectorName", "priority",
                                                    "priorityRequested", "position", "ahead", "estimate", "createdAt",
                                                    "calledAt", "callCount", "deadlineAt", "canExtend", "extended",
                                                    "comingAt", "tableLabel", "closeReason", "changeSeq"}));
  EXPECT_EQ(ticket["number"], 1);
  EXPECT_EQ(ticket["status"], "waiting");
  EXPECT_EQ(ticket["partySize"], 2);
  EXPECT_EQ(ticket["position"], 1);
  EXPECT_EQ(ticket["ahead"], 0);
  EXPECT_EQ(ticket["createdAt"], "2027-06-15T15:00:00Z");
  EXPECT_TRUE(ticket["calledAt"].is_null());
  EXPECT_EQ(ticket["canExtend"], false);
  EXPECT_EQ(ticket["closeReason"], "");
  EXPECT_EQ(body["queue"],
            (ordered_json{{"waiting", 1}, {"paused", false}, {"toleranceMinutes", 10}, {"extraMinutes", 5}}));
  EXPECT_EQ(body["serverTime"], "2027-06-15T15:00:00Z");
  // The watermark is the sequence number of the latest change in the queue. Right after the join
  // that change is the ticket's own creation, so both numbers agree.
  EXPECT_EQ(body["watermark"], ticket["changeSeq"]);
  EXPECT_EQ(body["hasContact"], false);
  const std::string s = TicketOf(body);
  // The page link must carry a token in the valid form, and the store must find the entry by it.
  // The token is what the guest's later requests are recognized by.
  EXPECT_TRUE(token::Valid(s)) << s;
  EXPECT_EQ(Entry(s).Number, 1);
  EXPECT_EQ(Entry(s).Source, "qr");
  EXPECT_EQ(body["links"], (ordered_json{{"page", "/fila/acompanhar?s=" + s},
                                         {"status", "/api/public/fila/senha?s=" + s},
                                         {"events", "/api/public/fila/eventos?s=" + s},
                                         {"coming", "/api/public/fila/senha/a-caminho?s=" + s},
                                         {"moreTime", "/api/public/fila/senha/mais-tempo?s=" + s},
                                         {"cancel", "/api/public/fila/senha/desistir?s=" + s},
                                         {"contact", "/api/public/fila/contato?s=" + s},
                                         {"secure", ""}}));
  // The event carries an empty object. It tells the staff page that the queue changed, and the
  // page has to fetch the new state itself.
  auto ev = staff.NextEvent();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->name, "waitlist");
  EXPECT_EQ(ev->data, "{}");
  EXPECT_EQ(Changes(), std::vector<std::int64_t>{casa.ID});

  // The same device again: its ticket comes back and nothing is announced.
  const std::string device = "Cookie: " + CookiePair(first, "corvanel_client") + "\r\n";
  // The device asks for 4 places but already holds a ticket. The answer is 200 with that ticket,
  // still for 2 people and with the same token: a repeated form neither edits the group nor makes
  // a second entry.
  auto again = Join(R"({"partySize":4})", device);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(ordered_json::parse(again.body)["ticket"]["number"], 1);
  EXPECT_EQ(ordered_json::parse(again.body)["ticket"]["partySize"], 2);
  EXPECT_EQ(TicketOf(ordered_json::parse(again.body)), s);
  EXPECT_EQ(Changes().size(), 1u);

  // `another` is the explicit wish for a second ticket. It gets the next number, a 201 and an
  // announcement of its own.
  auto another = Join(R"({"partySize":4,"another":true})", device);
  ASSERT_EQ(another.status, 201) << another.body;
  EXPECT_EQ(ordered_json::parse(another.body)["ticket"]["number"], 2);
  EXPECT_EQ(ordered_json::parse(another.body)["ticket"]["position"], 2);
  EXPECT_EQ(Changes().size(), 2u);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM waitlist_entries"), 2);

  // The queue read by the device shows its newer ticket; without the cookie none.
  const json queue = json::parse(Do("GET", "/api/public/fila?c=" + link, device).body);
  EXPECT_EQ(queue["ticket"]["number"], 2);
  EXPECT_EQ(queue["queue"]["waiting"], 2);
  EXPECT_TRUE(json::parse(Do("GET", "/api/public/fila?c=" + link).body)["ticket"].is_null());
}

TEST_F(WaitlistTest, PriorityRequestIsKeptOnlyWhilePriorityIsOn) {
  Serve();
  // Off comes first on purpose. Group 1 joins without a stored request and group 2 with one, and
  // the second half of the test needs the requesting group to be the later one.
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "priority on" : "priority off");
    Settings([on](store::Settings& s) { s.WaitlistPriorityEnabled = on; });
    auto res = Join(R"({"partySize":2,"priorityRequested":true})");
    ASSERT_EQ(res.status, 201) << res.body;
    const ordered_json body = ordered_json::parse(res.body);
    EXPECT_EQ(body["ticket"]["priorityRequested"], on);
    // Asking gives nothing by itself: the guest's request is kept, but the level stays unset until
    // staff assign it.
    EXPECT_EQ(body["ticket"]["priority"], false);
    EXPECT_EQ(Entry(TicketOf(body)).PriorityRequested, on);
  }

  // A level given by staff shows only while priority service is on.
  const std::string s = Text("SELECT public_token FROM waitlist_entries WHERE priority_requested = 1");
  const store::WaitlistEntry e = Entry(s);
  st.waitlist.ChangeWaitlistEntry(casa.ID, e.ID, store::WaitlistAction{.Kind = "priority", .Priority = 2}, t0);
  EXPECT_EQ(Ticket(s)["ticket"]["priority"], true);
  // Once a level is given, the request counts as settled and is no longer shown, although the
  // guest did make it.
  EXPECT_EQ(Ticket(s)["ticket"]["priorityRequested"], false);
  EXPECT_EQ(Ticket(s)["ticket"]["position"], 1);  // ahead of the group that joined before it
  // Switching the service off hides the level and puts the queue back in order of arrival, so the
  // ticket goes from position 1 to 2. The stored level stays 2, so nothing is lost from the row.
  Settings([](store::Settings& edit) { edit.WaitlistPriorityEnabled = false; });
  EXPECT_EQ(Ticket(s)["ticket"]["priority"], false);
  EXPECT_EQ(Ticket(s)["ticket"]["position"], 2);
  EXPECT_EQ(Entry(s).Priority, 2);
}

TEST_F(WaitlistTest, OnlyAWaitingTicketHasAPlaceAndAnEstimate) {
  Settings([](store::Settings& s) { s.WaitlistMinutesPerGroup = 5; });
  Serve();
  const std::string first = TicketOf(Joined());
  const std::string second = TicketOf(Joined(4));
  const ordered_json waiting = Ticket(second)["ticket"];
  EXPECT_EQ(waiting["position"], 2);
  EXPECT_EQ(waiting["ahead"], 1);
  ASSERT_TRUE(waiting["estimate"].is_object()) << waiting;
  // The test fixes only the shape of the estimate, a range whose lower end does not pass the upper
  // one, and leaves the figures to the code that computes them.
  EXPECT_LE(waiting["estimate"]["minMinutes"].get<int>(), waiting["estimate"]["maxMinutes"].get<int>());
  EXPECT_TRUE(json::parse(Do("GET", "/api/public/fila?c=" + link).body)["queue"]["estimate"].is_object());

  // Called at 15:01 with the tolerance of 10 minutes, the ticket has its deadline at 15:11. Both
  // times come from the moment passed to the store.
  const store::Table table = st.Areas().tables.CreateTable(casa.ID, "Mesa 4");
  st.waitlist.ChangeWaitlistEntry(casa.ID, Entry(first).ID, store::WaitlistAction{.Kind = "call", .TableID = table.ID},
                                  t0 + 1min);
  const ordered_json called = Ticket(first)["ticket"];
  EXPECT_EQ(called["status"], "called");
  // Position 0 means "no place in the line", not "first". The first waiting group has position 1,
  // so a reader must look at the status before showing the place.
  EXPECT_EQ(called["position"], 0);
  EXPECT_EQ(called["ahead"], 0);
  EXPECT_TRUE(called["estimate"].is_null());
  EXPECT_EQ(called["calledAt"], "2027-06-15T15:01:00Z");
  EXPECT_EQ(called["deadlineAt"], "2027-06-15T15:11:00Z");
  EXPECT_EQ(called["callCount"], 1);
  EXPECT_EQ(called["tableLabel"], "Mesa 4");
  // A called group no longer counts as being ahead, so the second ticket moves from 2 to 1 as soon
  // as the first is called, before anyone is seated.
  EXPECT_EQ(Ticket(second)["ticket"]["position"], 1);

  // Seating ends the deadline but keeps the table's name, so the guest can still see where to go.
  // Of the two groups one remains waiting, and the seated ticket's view counts just that one.
  st.waitlist.ChangeWaitlistEntry(casa.ID, Entry(first).ID, store::WaitlistAction{.Kind = "seat", .TableID = table.ID},
                                  t0 + 2min);
  const ordered_json seated = Ticket(first);
  EXPECT_EQ(seated["ticket"]["status"], "seated");
  EXPECT_EQ(seated["ticket"]["position"], 0);
  EXPECT_TRUE(seated["ticket"]["estimate"].is_null());
  EXPECT_TRUE(seated["ticket"]["deadlineAt"].is_null());
  EXPECT_EQ(seated["ticket"]["tableLabel"], "Mesa 4");
  EXPECT_EQ(seated["queue"]["waiting"], 1);
}

// The obstacles are set up one after the other, each left in place or lifted so that a known one
// decides. The code, the HTTP status and the message differ by cause: 403 for closed and presence,
// 409 for paused and full.
TEST_F(WaitlistTest, JoinsAreRefusedByTheQueueStateAndWriteNothing) {
  Serve();
  const auto refused = [&](const std::string& headers, int status, const std::string& code, const std::string& error) {
    auto res = Join(R"({"partySize":2})", headers);
    EXPECT_EQ(res.status, status) << res.body;
    const json body = json::parse(res.body);
    EXPECT_EQ(body["code"], code);
    EXPECT_EQ(body["error"], error);
  };
  // Gives the whole `queue` object of the public read, so that `open` as well as `reason` can be
  // checked. The page should learn the cause before the guest tries to join.
  const auto reason = [&] { return json::parse(Do("GET", "/api/public/fila?c=" + link).body)["queue"]; };

  // Closed with calls blocked: closed wins over the pause.
  database->Writer().Acquire()->exec("UPDATE opening_hours SET closed = 1");
  Settings([](store::Settings& s) { s.BlockCallsWhenClosed = true; });
  // Paused as well while closed. The answer below is still "closed", which fixes the order in
  // which the two are checked.
  st.waitlist.SetWaitlistPaused(casa.ID, true);
  refused("", 403, "closed", "Estamos fechados. Tente novamente no horário de funcionamento.");
  EXPECT_EQ(reason()["reason"], "closed");
  EXPECT_EQ(reason()["open"], false);
  Settings([](store::Settings& s) { s.ClosedMessage = "Abrimos às 18h."; });
  // The establishment's own message replaces the standard text, while the code stays "closed", so
  // that a page can go by the code whatever the wording.
  refused("", 403, "closed", "Abrimos às 18h.");

  // Closed without blocking calls: only the pause.
  Settings([](store::Settings& s) { s.BlockCallsWhenClosed = false; });
  // The opening hours are still closed here. With the blocking switched off they no longer matter,
  // and the pause set earlier comes to light.
  refused("", 409, "paused", "A entrada pela fila está pausada no momento. Fale com a recepção.");
  EXPECT_EQ(reason()["reason"], "paused");
  st.waitlist.SetWaitlistPaused(casa.ID, false);

  // Presence by the establishment's Wi-Fi, from elsewhere and from inside.
  Settings([](store::Settings& s) {
    s.WaitlistRequirePresence = true;
    s.PresenceMode = "wifi";
  });
  st.establishments.AddNetwork(casa.ID, "Salão", "192.168.0.0/24");
  refused(From("8.8.8.8"), 403, "presence", "Conecte-se ao Wi-Fi do estabelecimento para entrar na fila.");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM waitlist_entries"), 0);
  // Not even a counter row exists yet. A refused join must not use up a number, or the first guest
  // would not get ticket 1.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM waitlist_counters"), 0);
  EXPECT_TRUE(Changes().empty());
  auto inside = Join(R"({"partySize":2})", From("192.168.0.7"));
  ASSERT_EQ(inside.status, 201) << inside.body;

  // Full: the open entries (waiting and called) reach the limit; staff still add.
  Settings([](store::Settings& s) { s.WaitlistRequirePresence = false; });
  // The guest from inside is one open entry and the staff group is the second, which reaches the
  // limit of 2. The staff group is called as well, to show that a called entry still takes up
  // room.
  st.waitlist.SetWaitlistMaxSize(casa.ID, 2);
  const store::WaitlistJoin staffGroup =
      st.waitlist.CreateWaitlistEntry(casa.ID, store::WaitlistInput{.Source = "staff", .PartySize = 3}, t0);
  st.waitlist.ChangeWaitlistEntry(casa.ID, staffGroup.Entry.ID, store::WaitlistAction{.Kind = "call"}, t0);
  refused("", 409, "full", "A fila está cheia no momento. Fale com a recepção.");
  EXPECT_EQ(reason()["reason"], "full");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM waitlist_entries"), 2);
  // The highest number given is still 2: the join refused for a full queue took none.
  EXPECT_EQ(Scalar("SELECT MAX(value) FROM waitlist_counters"), 2);
  // One announcement, for the guest who joined through the server. The staff group was made
  // directly in the store and is not counted.
  EXPECT_EQ(Changes().size(), 1u);
}

TEST_F(WaitlistTest, BadInputIsRefusedAndChangesNothing) {
  Serve();
  const store::Establishment other = Other(token::New());
  const std::int64_t foreignSector = st.Areas().sectors.CreateSector(other.ID, "Varanda").ID;
  // The one valid ticket. Its token is the base for the damaged ones, and its watermark is
  // compared at the end to show that no refused request touched the queue.
  const ordered_json joined = Joined();
  const std::string s = TicketOf(joined);
  const std::int64_t watermark = joined["watermark"];
  // Makes seven wrong forms of a good token: cut to 25 characters, one character longer, one with
  // a capital letter, and four with one of the digits 0, 1, 8 and 9. The capital matters because a
  // lookup that ignored case would accept it.
  const auto variants = [](const std::string& good) {
    std::vector<std::string> out{good.substr(0, 25), good + "a"};
    std::string upper = good;
    upper[3] = 'Q';
    out.push_back(upper);
    for (const char digit : {'0', '1', '8', '9'}) {
      std::string d = good;
      d[5] = digit;
      out.push_back(d);
    }
    return out;
  };

  // An empty `code` stands for an answer without that key: the check reads it with value("code",
  // ""), which gives the empty string when the key is missing.
  struct Case {
    std::string name, method, target, headers, body;
    int status;
    std::string code, error;
  };
  std::vector<Case> cases;
  // Each of the seven forms is tried on the join link, and below on reading a ticket and on an
  // action, which makes 21 cases. They get the same 404 as a well-formed but unknown token, so the
  // answer does not tell the two apart.
  for (const std::string& c : variants(link)) {
    cases.push_back({"join token " + c, "POST", "/api/public/fila/entrar?c=" + c, kJSON, R"({"partySize":2})", 404, "",
                     kQueueGone});
  }
  for (const std::string& bad : variants(s)) {
    cases.push_back({"ticket token " + bad, "GET", "/api/public/fila/senha?s=" + bad, "", "", 404, "", kTicketGone});
    cases.push_back(
        {"action token " + bad, "POST", "/api/public/fila/senha/desistir?s=" + bad, kJSON, "{}", 404, "", kTicketGone});
  }
  const std::string join = "/api/public/fila/entrar?c=" + link;
  // A join of exactly `size` bytes.
  const auto sized = [](std::size_t size) {
    // The head is 20 bytes and the closing quote and brace are 2, so 4096 needs 4074 fillers: 20 +
    // 4074 + 2. `size` must be at least 22, or the unsigned subtraction wraps. The extra key "x"
    // is not part of a join and has to be ignored.
    const std::string head = R"({"partySize":2,"x":")";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  // Three kinds of refusal. Wrong tokens or action words give 404; a body that cannot be read as
  // the expected JSON gives 400 without a code; a readable body with a value that is not allowed
  // gives 400 with the code of the field. A sector of another establishment is answered like
  // sector 0, which does not reveal that it exists.
  cases.insert(
      cases.end(),
      {
          {"unknown join token", "POST", "/api/public/fila/entrar?c=" + std::string(26, 'a'), kJSON,
           R"({"partySize":2})", 404, "", kQueueGone},
          {"unknown ticket token", "GET", "/api/public/fila/senha?s=" + std::string(26, 'a'), "", "", 404, "",
           kTicketGone},
          {"unknown action word", "POST", "/api/public/fila/senha/sentar?s=" + s, kJSON, "{}", 404, "", kTicketGone},
          {"text/plain", "POST", join, "Content-Type: text/plain\r\n", R"({"partySize":2})", 400, "",
           "Envie os dados como application/json."},
          {"4097 bytes", "POST", join, kJSON, sized(4097), 400, "", kBadJSON},
          {"two objects", "POST", join, kJSON, R"({"partySize":2}{"partySize":2})", 400, "", kBadJSON},
          {"party size as text", "POST", join, kJSON, R"({"partySize":"3"})", 400, "", kBadJSON},
          {"fractional party size", "POST", join, kJSON, R"({"partySize":1.5})", 400, "", kBadJSON},
          {"an array", "POST", join, kJSON, R"([{"partySize":2}])", 400, "", kBadJSON},
          {"another as text", "POST", join, kJSON, R"({"partySize":2,"another":"sim"})", 400, "", kBadJSON},
          {"no party size", "POST", join, kJSON, R"({"partySize":null})", 400, "party_size",
           "Tamanho do grupo fora do limite. Para grupos maiores, fale com a recepção."},
          {"party over the limit", "POST", join, kJSON, R"({"partySize":13})", 400, "party_size",
           "Tamanho do grupo fora do limite. Para grupos maiores, fale com a recepção."},
          {"sector zero", "POST", join, kJSON, R"({"partySize":2,"sectorId":0})", 400, "sector", "Área indisponível."},
          {"sector of another establishment", "POST", join, kJSON,
           R"({"partySize":2,"sectorId":)" + std::to_string(foreignSector) + "}", 400, "sector", "Área indisponível."},
          {"action body not JSON", "POST", "/api/public/fila/senha/desistir?s=" + s, kJSON, "desistir", 400, "",
           kBadJSON},
          {"contact as text/plain", "POST", "/api/public/fila/contato?s=" + s, "Content-Type: text/plain\r\n",
           R"({"name":"Ana","phone":"11987654321","consent":true})", 400, "", "Envie os dados como application/json."},
      });
  int n = 0;
  for (const Case& c : cases) {
    // Each from its own address, so that no limit takes part.
    auto res = Do(c.method, c.target, c.headers + From("10.9.0." + std::to_string(++n)), c.body);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    // Parsing without exceptions turns a body that is not JSON into a discarded value. The next
    // check then fails with the name of the case instead of ending the test with a bare parse
    // error.
    const json body = json::parse(res.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << c.name << ": " << res.body;
    EXPECT_EQ(body.value("code", ""), c.code) << c.name;
    EXPECT_EQ(body.value("error", ""), c.error) << c.name;
  }
  // After the 37 refused requests the entries, the last number and the change sequence are as the
  // one good join left them. The sequence is the strictest of the three, as it would also show an
  // update that left the row count alone.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM waitlist_entries"), 1);
  EXPECT_EQ(Scalar("SELECT value FROM waitlist_counters"), 1);
  EXPECT_EQ(Scalar("SELECT value FROM waitlist_sequences WHERE establishment_id = " + std::to_string(casa.ID)),
            watermark);
  EXPECT_EQ(Entry(s).Status, store::WaitlistStatus::Waiting);
  EXPECT_EQ(Changes().size(), 1u);

  // At the limit exactly, and with a charset, the body is read.
  auto fits = Do("POST", join, "Content-Type: application/json; charset=utf-8\r\n" + From("10.9.1.1"), sized(4096));
  EXPECT_EQ(fits.status, 201) << fits.body;
}

// Serve(false) runs the server outside development mode. The same body is refused over plain HTTP
// and accepted with the HTTPS header, so the transport decides and not the coordinates.
TEST_F(WaitlistTest, CoordinatesNeedHTTPSOutsideDevelopmentMode) {
  Serve(false);
  auto plain = Join(R"({"partySize":2,"lat":-23.5,"lng":-46.6,"accuracy":10})");
  EXPECT_EQ(plain.status, 403);
  EXPECT_EQ(json::parse(plain.body),
            (json{{"code", "https_required"}, {"error", "Abra o endereço HTTPS para usar sua localização."}}));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM waitlist_entries"), 0);
  // The accuracy alone, without latitude and longitude, already counts as sending a location.
  EXPECT_EQ(Join(R"({"partySize":2,"accuracy":10})").status, 403);
  // Plain HTTP by itself is no obstacle: a join without any part of a location goes through.
  EXPECT_EQ(Join(R"({"partySize":2})").status, 201);
  EXPECT_EQ(Join(R"({"partySize":2,"lat":-23.5,"lng":-46.6,"accuracy":10})", kHTTPS).status, 201);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM waitlist_entries"), 2);
}

TEST_F(WaitlistTest, JoinsPerAddressAndRequestsPerTicketAreLimited) {
  Serve();
  // Twelve joins from one address fit in a minute and the thirteenth is refused. No cookie is
  // sent, so each one is a new device and the address is what they share.
  for (int i = 0; i < 12; ++i) ASSERT_EQ(Join(R"({"partySize":2})", From("10.1.1.1")).status, 201) << i;
  auto refused = Join(R"({"partySize":2})", From("10.1.1.1"));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.header.Get("Retry-After"), "60");
  EXPECT_EQ(json::parse(refused.body)["error"], "Muitas solicitações. Aguarde um minuto e tente novamente.");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM waitlist_entries"), 12);
  EXPECT_EQ(Changes().size(), 12u);
  // Another address still gets in at the same moment, so the limit belongs to the address and not
  // to the queue.
  EXPECT_EQ(Join(R"({"partySize":2})", From("10.1.1.2")).status, 201);

  // One ticket takes twelve actions and contact changes a minute, together,
  // from any address.
  const std::string s = Text("SELECT public_token FROM waitlist_entries WHERE number = 1");
  for (int i = 0; i < 12; ++i) {
    // The answers are 409 because nobody has called the ticket yet, but refused actions use up the
    // allowance like accepted ones. Each comes from another address, so no address limit can
    // explain the 429 that follows.
    ASSERT_EQ(Action(s, "a-caminho", From("10.2.0." + std::to_string(i + 1))).status, 409) << i;  // still waiting
  }
  auto contact =
      Contact(s, R"({"name":"Ana","phone":"11987654321","consent":true})", std::string(kJSON) + From("10.2.1.1"));
  EXPECT_EQ(contact.status, 429);
  EXPECT_EQ(contact.header.Get("Retry-After"), "60");
  // The contact was valid in itself. The name is still empty, which shows that the limit stopped
  // it before it was stored.
  EXPECT_EQ(Entry(s).Name, "");
  EXPECT_EQ(Action(s, "desistir").status, 429);
  EXPECT_EQ(Entry(s).Status, store::WaitlistStatus::Waiting);
  const std::string other = Text("SELECT public_token FROM waitlist_entries WHERE number = 2");
  // A different ticket has its own allowance and can still give up its place.
  EXPECT_EQ(Action(other, "desistir").status, 200);
}

TEST_F(WaitlistTest, CrossSitePostsAreRefusedBeforeAnything) {
  Serve();
  const std::string s = TicketOf(Joined());
  // Remembered before the loop so that the end can show that neither the ticket nor the table of
  // devices was touched. A refused request must not even create a device session.
  const std::int64_t before = Entry(s).ChangeSeq;
  const std::int64_t clients = Scalar("SELECT COUNT(*) FROM client_presence_sessions");
  // Either header is enough for a refusal: the browser's own statement about the site, or an
  // origin that is not the server's. Two headers times three paths make six requests.
  for (const char* origin : {"Sec-Fetch-Site: cross-site\r\n", "Origin: http://evil.example\r\n"}) {
    for (const std::string& path : {"/api/public/fila/entrar?c=" + link, "/api/public/fila/senha/desistir?s=" + s,
                                    "/api/public/fila/contato?s=" + s}) {
      // The contact route gets a complete and valid contact, so that its 403 cannot be put down to
      // a bad body.
      const std::string body = path.find("contato") != std::string::npos
                                   ? R"({"name":"Ana","phone":"11987654321","consent":true})"
                                   : R"({"partySize":2})";
      auto res = Do("POST", path, std::string(kJSON) + origin, body);
      EXPECT_EQ(res.status, 403) << path << " " << origin;
      // The answer is plain text with a line break, not the JSON of the waitlist's own errors.
      EXPECT_EQ(res.body, "Origem da requisição não permitida.\n");
    }
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM waitlist_entries"), 1);
  EXPECT_EQ(Entry(s).ChangeSeq, before);
  EXPECT_EQ(Entry(s).Name, "");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM client_presence_sessions"), clients);
  EXPECT_EQ(Changes().size(), 1u);
}

// ---- The ticket ----

TEST_F(WaitlistTest, GuestActionsFollowTheCall) {
  Serve();
  const std::string s = TicketOf(Joined());
  // A waiting ticket cannot be "on the way". The refusal is not announced, so the count stays at
  // the one join.
  auto early = Action(s, "a-caminho");
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(json::parse(early.body), (json{{"code", "state"}, {"error", kStateChanged}}));
  EXPECT_EQ(Changes().size(), 1u);

  Change(s, "call", t0 + 1min);  // deadline 15:11
  envClock.Set(t0 + 2min);
  auto coming = Action(s, "a-caminho");
  ASSERT_EQ(coming.status, 200) << coming.body;
  EXPECT_EQ(ordered_json::parse(coming.body)["ticket"]["comingAt"], "2027-06-15T15:02:00Z");
  EXPECT_EQ(ordered_json::parse(coming.body)["ticket"]["status"], "called");
  EXPECT_EQ(ordered_json::parse(coming.body)["ticket"]["position"], 0);
  EXPECT_EQ(ordered_json::parse(coming.body)["ticket"]["canExtend"], true);
  envClock.Set(t0 + 3min);
  // Saying it a second time is accepted but keeps the first time: the clock is at 15:03 and the
  // ticket still shows 15:02.
  auto again = Action(s, "a-caminho");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(ordered_json::parse(again.body)["ticket"]["comingAt"], "2027-06-15T15:02:00Z");

  // The extra time is added to the deadline and not to the present moment: 15:11 plus 5 minutes is
  // 15:16, though the request came at 15:03.
  auto more = Action(s, "mais-tempo");
  ASSERT_EQ(more.status, 200) << more.body;
  const ordered_json extended = ordered_json::parse(more.body)["ticket"];
  EXPECT_EQ(extended["deadlineAt"], "2027-06-15T15:16:00Z");
  EXPECT_EQ(extended["extended"], true);
  EXPECT_EQ(extended["canExtend"], false);
  // One extension per call. The code "extended" sets this apart from "state", which would mean
  // that the ticket itself had moved on.
  auto twice = Action(s, "mais-tempo");
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(json::parse(twice.body),
            (json{{"code", "extended"}, {"error", "O prazo extra já foi usado ou não está disponível."}}));
  EXPECT_EQ(Entry(s).DeadlineAt, t0 + 16min);

  // A new call gives the extra time again.
  Change(s, "recall", t0 + 4min);
  EXPECT_EQ(Ticket(s)["ticket"]["canExtend"], true);
  EXPECT_EQ(Action(s, "mais-tempo").status, 200);
  // The four are the two "a-caminho", the repeated one included, and the two accepted
  // "mais-tempo". The refused requests do not count, nor do the call and the recall made in the
  // store.
  EXPECT_EQ(Changes().size(), 5u);  // the join and four accepted actions

  // A known address, so that the audit row below can be checked for it.
  auto gaveUp = Action(s, "desistir", From("10.4.4.4"));
  ASSERT_EQ(gaveUp.status, 200) << gaveUp.body;
  const ordered_json closed = ordered_json::parse(gaveUp.body)["ticket"];
  EXPECT_EQ(closed["status"], "cancelled");
  EXPECT_EQ(closed["closeReason"], "client");
  EXPECT_EQ(closed["position"], 0);
  EXPECT_EQ(closed["canExtend"], false);
  EXPECT_EQ(Changes().size(), 6u);
  {
    // The row names the establishment and the guest's address, and no user.
    SQLite::Statement audit(*database->Writer().Acquire(),
                            "SELECT establishment_id, user_id IS NULL, target, detail, ip FROM audit_log "
                            "WHERE action = 'waitlist.cancel'");
    // The first step must find a row and the second must not, so there is exactly one. The target
    // is the entry's ID, while the detail names the ticket number and the size of the group.
    ASSERT_TRUE(audit.executeStep());
    EXPECT_EQ(audit.getColumn(0).getInt64(), casa.ID);
    EXPECT_EQ(audit.getColumn(1).getInt(), 1);
    EXPECT_EQ(audit.getColumn(2).getString(), std::to_string(Entry(s).ID));
    EXPECT_EQ(audit.getColumn(3).getString(), "cliente senha=1 grupo=2");
    EXPECT_EQ(audit.getColumn(4).getString(), "10.4.4.4");
    EXPECT_FALSE(audit.executeStep());
  }

  // A closed ticket still shows its outcome, and takes no action.
  EXPECT_EQ(Ticket(s)["ticket"]["status"], "cancelled");
  // The answer for a closed ticket is 409 "state" for each of the three words, giving up a second
  // time included. A repeated tap therefore adds neither an announcement nor a second audit row.
  for (const char* word : {"desistir", "a-caminho", "mais-tempo"}) {
    auto late = Action(s, word);
    EXPECT_EQ(late.status, 409) << word;
    EXPECT_EQ(json::parse(late.body)["code"], "state") << word;
  }
  EXPECT_EQ(Changes().size(), 6u);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'waitlist.cancel'"), 1);
}

// With zero extra minutes the guest gets the same "extended" answer as after using up the extra
// time, and the deadline stays at 15:10, ten minutes after the call at t0.
TEST_F(WaitlistTest, WithoutExtraMinutesOrAfterStaffClosedTheActionsAreRefused) {
  Settings([](store::Settings& s) { s.WaitlistExtraMinutes = 0; });
  Serve();
  const std::string called = TicketOf(Joined());
  Change(called, "call", t0);
  const ordered_json view = Ticket(called);
  EXPECT_EQ(view["ticket"]["canExtend"], false);
  EXPECT_EQ(view["queue"]["extraMinutes"], 0);
  auto more = Action(called, "mais-tempo");
  EXPECT_EQ(more.status, 409);
  EXPECT_EQ(json::parse(more.body)["code"], "extended");
  EXPECT_EQ(Entry(called).DeadlineAt, t0 + 10min);

  // A second ticket, closed by staff before the guest gives up. The late action must not replace
  // the close reason "staff" with "client".
  const std::string cancelled = TicketOf(Joined(3));
  Change(cancelled, "cancel", t0 + 1min);
  auto late = Action(cancelled, "desistir");
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(json::parse(late.body), (json{{"code", "state"}, {"error", kStateChanged}}));
  EXPECT_EQ(Entry(cancelled).CloseReason, "staff");
  EXPECT_EQ(Changes().size(), 2u);  // the two joins
  // Changes made directly in the store leave no audit row, and neither do refused guest actions.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM audit_log WHERE action LIKE 'waitlist.%'"), 0);
}

TEST_F(WaitlistTest, ContactNeedsConsentAndAClosedEntryOnlyErases) {
  Serve();
  const std::string s = TicketOf(Joined());
  // A fixed address for each contact request, so that the audit rows can be checked for it below.
  const auto contact = [&](const std::string& body) { return Contact(s, body, std::string(kJSON) + From("10.5.5.5")); };

  // A name or phone without consent is refused before anything is stored.
  auto noConsent = contact(R"({"name":"Ana","phone":"(11) 98765-4321","consent":false})");
  EXPECT_EQ(noConsent.status, 400);
  EXPECT_EQ(json::parse(noConsent.body),
            (json{{"code", "consent"}, {"error", "Marque o consentimento para guardar nome ou telefone."}}));
  // After the area code 11 there are 8 digits, 10 in total. A mobile number needs 9 after the area
  // code, so 11 in total.
  auto badPhone = contact(R"({"name":"Ana","phone":"11 8765-4321","consent":true})");
  EXPECT_EQ(badPhone.status, 400);
  EXPECT_EQ(json::parse(badPhone.body),
            (json{{"code", "contact"}, {"error", "Revise o nome e o telefone (DDD e celular com 9 dígitos)."}}));
  EXPECT_EQ(Entry(s).Name, "");
  EXPECT_EQ(Changes().size(), 1u);

  // The name loses its surrounding spaces and the phone is reduced to its digits, so "(11)
  // 98765-4321" is stored as 11987654321. The moment of the consent is kept with them.
  auto given = contact(R"({"name":"  Ana  ","phone":"(11) 98765-4321","consent":true})");
  ASSERT_EQ(given.status, 200) << given.body;
  EXPECT_EQ(ordered_json::parse(given.body)["hasContact"], true);
  EXPECT_EQ(ordered_json::parse(given.body)["ticket"]["number"], 1);
  EXPECT_EQ(given.body.find("98765"), std::string::npos);  // the guest's payload carries no phone
  EXPECT_EQ(Entry(s).Name, "Ana");
  EXPECT_EQ(Entry(s).Phone, "11987654321");
  EXPECT_TRUE(Entry(s).ConsentAt);
  EXPECT_EQ(Ticket(s)["hasContact"], true);

  Change(s, "cancel", t0 + 1min);
  // Once the ticket is closed no contact can be added or changed, even with consent, and the
  // stored name stays as it was.
  auto renamed = contact(R"({"name":"Bia","phone":"","consent":true})");
  EXPECT_EQ(renamed.status, 409);
  EXPECT_EQ(json::parse(renamed.body)["code"], "state");
  EXPECT_EQ(Entry(s).Name, "Ana");

  // Both fields empty means erase. It needs no consent and works on a closed ticket too, since a
  // guest must be able to withdraw the data after leaving the queue. The time of consent goes with
  // it.
  auto erased = contact(R"({"name":"","phone":"","consent":false})");
  ASSERT_EQ(erased.status, 200) << erased.body;
  EXPECT_EQ(ordered_json::parse(erased.body)["hasContact"], false);
  EXPECT_EQ(ordered_json::parse(erased.body)["ticket"]["status"], "cancelled");
  EXPECT_EQ(Entry(s).Name, "");
  EXPECT_EQ(Entry(s).Phone, "");
  EXPECT_FALSE(Entry(s).ConsentAt);
  EXPECT_EQ(Changes().size(), 3u);  // the join, the contact and its erasure

  const std::string target = std::to_string(Entry(s).ID);
  std::vector<std::string> details;
  {
    SQLite::Statement audit(*database->Writer().Acquire(),
                            "SELECT detail, user_id IS NULL, ip, target FROM audit_log "
                            "WHERE action = 'waitlist.contact' ORDER BY id");
    // Two rows in the order they were written, one for the contact given and one for its erasure.
    // The three refused requests left none, and the details describe what happened without the
    // name or the phone.
    while (audit.executeStep()) {
      details.push_back(audit.getColumn(0).getString());
      EXPECT_EQ(audit.getColumn(1).getInt(), 1);
      EXPECT_EQ(audit.getColumn(2).getString(), "10.5.5.5");
      EXPECT_EQ(audit.getColumn(3).getString(), target);
    }
  }
  EXPECT_EQ(details,
            (std::vector<std::string>{"cliente informou contato com consentimento", "cliente apagou o contato"}));
  // The phone must not reach the log either, whether its request was accepted or refused. The
  // searched digits occur in the formatted and in the bare form.
  EXPECT_EQ(logw.Text().find("98765"), std::string::npos);
}

TEST_F(WaitlistTest, PlainHTTPOutsideDevelopmentModeOffersTheSecureAddress) {
  // Set before Serve, so that the server starts with the address it has to offer. The network
  // below lets the same test compare a guest inside with one outside.
  cfg.StaffURL = kStaffURL;
  Settings([](store::Settings& s) {
    s.WaitlistRequirePresence = true;
    s.PresenceMode = "wifi";
  });
  st.establishments.AddNetwork(casa.ID, "Salão", "192.168.0.0/24");
  Serve(false);

  const auto guestIn = From("192.168.0.7");
  auto joined = Join(R"({"partySize":2})", guestIn);
  ASSERT_EQ(joined.status, 201) << joined.body;
  const ordered_json body = ordered_json::parse(joined.body);
  const std::string s = TicketOf(body);
  // Over plain HTTP the key is missing altogether instead of false, and the contact link is empty,
  // so a page has nothing to build the form from. The `secure` link leads to the same ticket under
  // the HTTPS address.
  EXPECT_FALSE(body.contains("hasContact"));
  EXPECT_EQ(body["links"]["contact"], "");
  EXPECT_EQ(body["links"]["secure"], std::string(kStaffURL) + "/fila/acompanhar?s=" + s);
  EXPECT_EQ(body["links"]["page"], "/fila/acompanhar?s=" + s);
  EXPECT_FALSE(Ticket(s).contains("hasContact"));
  // The same ticket over HTTPS does carry `hasContact`. What the guest sees of the contact depends
  // on each request's transport and not on how the ticket was made.
  const ordered_json secure = ordered_json::parse(Do("GET", "/api/public/fila/senha?s=" + s, kHTTPS).body);
  EXPECT_EQ(secure["hasContact"], false);

  // The contact form over plain HTTP is refused before its body is read.
  for (const std::string& sent :
       {std::string(R"({"name":"Ana","phone":"11987654321","consent":true})"), std::string("não é JSON")}) {
    auto refused = Contact(s, sent);
    EXPECT_EQ(refused.status, 403) << refused.body;
    EXPECT_EQ(json::parse(refused.body)["code"], "https_required");
  }
  EXPECT_EQ(Entry(s).Name, "");
  auto overHTTPS = Contact(s, R"({"name":"Ana","phone":"11987654321","consent":true})", std::string(kJSON) + kHTTPS);
  ASSERT_EQ(overHTTPS.status, 200) << overHTTPS.body;
  EXPECT_EQ(ordered_json::parse(overHTTPS.body)["hasContact"], true);

  // Off the networks the join page points to its HTTPS address.
  auto page = Do("GET", "/fila?c=" + link, From("8.8.8.8"));
  ASSERT_EQ(page.status, 200) << page.body;
  // Here the device cookie goes by another name than under Serve() in the first test, so a test
  // that passes it on must ask for the right one.
  EXPECT_FALSE(CookiePair(page, "corvanel_visitor").empty());
  const ordered_json props = PageProps(page.body);
  ASSERT_TRUE(props.is_object()) << page.body;
  EXPECT_EQ(props["presence"],
            (ordered_json{{"ok", false},
                          {"code", "presence"},
                          {"message", "Conecte-se ao Wi-Fi do estabelecimento para entrar na fila."}}));
  EXPECT_EQ(props["secureUrl"], std::string(kStaffURL) + "/fila?c=" + link);
  // Inside the network presence is confirmed, so the page has no need to send the guest to HTTPS
  // and the address is empty, although the connection is still plain HTTP.
  const ordered_json inside = PageProps(Do("GET", "/fila?c=" + link, guestIn).body);
  EXPECT_EQ(inside["presence"]["ok"], true);
  EXPECT_EQ(inside["secureUrl"], "");
}

TEST_F(WaitlistTest, TicketStreamOpensWithTheTicketThenFollowsTheQueue) {
  Serve();
  auto first = Join(R"({"partySize":2})");
  ASSERT_EQ(first.status, 201);
  const std::string s = TicketOf(ordered_json::parse(first.body));
  // The streams below are counted per device, so the cookie of the join is needed to make several
  // of them belong to the same one.
  const std::string device = "Cookie: " + CookiePair(first, "corvanel_client") + "\r\n";
  const std::string path = "/api/public/fila/eventos?s=" + s;

  sseClient guest(addr, path, device);
  ASSERT_EQ(guest.status, 200);
  EXPECT_EQ(guest.header.Get("Cache-Control"), "no-store");
  // The stream begins with the line that tells the browser to wait 3000 ms before reconnecting.
  // Next() reads that line; NextEvent() then gives the snapshot.
  auto retry = guest.Next();
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->line, "retry: 3000");
  auto snap = guest.NextEvent();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->name, "snapshot");
  const ordered_json payload = ordered_json::parse(snap->data);
  EXPECT_EQ(payload["ticket"]["number"], 1);
  EXPECT_EQ(payload["ticket"]["position"], 1);
  EXPECT_EQ(payload["queue"]["waiting"], 1);
  EXPECT_EQ(payload["hasContact"], false);

  // Another group joins: the ticket's stream hears of it, as an empty event.
  ASSERT_EQ(Join(R"({"partySize":5})").status, 201);
  auto ev = guest.NextEvent();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->name, "waitlist");
  EXPECT_EQ(ev->data, "{}");
  Change(s, "call", t0);  // a staff change is announced by the staff routes, not the store
  // This request goes through the server, so it is announced. The call just before it was not, and
  // without it the action would have been refused with 409.
  ASSERT_EQ(Action(s, "a-caminho").status, 200);
  ev = guest.NextEvent();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->name, "waitlist");

  // Three streams per device, four per ticket.
  std::vector<std::unique_ptr<sseClient>> more;
  for (int i = 0; i < 2; ++i) {
    more.push_back(std::make_unique<sseClient>(addr, path, device));
    ASSERT_EQ(more.back()->status, 200) << i;
  }
  // `guest` and the two new ones are the three streams of this device, so the fourth with the same
  // cookie is refused, although the ticket itself has room for one more.
  EXPECT_EQ(sseClient(addr, path, device).status, 429);
  more.push_back(std::make_unique<sseClient>(addr, path));
  ASSERT_EQ(more.back()->status, 200);
  // Sent without the cookie, so the limit per device does not apply. The ticket already has four
  // open streams, three with the cookie and one without, and that refuses the fifth.
  sseClient fifth(addr, path);
  EXPECT_EQ(fifth.status, 429);
  EXPECT_EQ(json::parse(fifth.Body())["error"], "Muitas conexões. Tente novamente mais tarde.");
}

TEST_F(WaitlistTest, ATicketLinkStopsTwelveHoursAfterClosing) {
  Serve();
  const std::string s = TicketOf(Joined());
  Change(s, "cancel", t0);
  // One minute before the twelve hours are over, the housekeeping must still leave the outcome
  // readable.
  Minute(t0 + 12h - 1min);
  EXPECT_EQ(Ticket(s)["ticket"]["status"], "cancelled");
  Minute(t0 + 12h);
  envClock.Set(t0 + 12h);
  for (const std::string& path : {"/api/public/fila/senha?s=" + s, "/api/public/fila/eventos?s=" + s}) {
    auto gone = Do("GET", path);
    EXPECT_EQ(gone.status, 404) << path;
    EXPECT_EQ(json::parse(gone.body)["error"], kTicketGone) << path;
  }
  auto page = Do("GET", "/fila/acompanhar?s=" + s);
  EXPECT_EQ(page.status, 404);
  EXPECT_NE(page.body.find(kTicketGone), std::string::npos);
  EXPECT_NE(page.body.find("<title>Senha indisponível"), std::string::npos) << page.body;
  // 404 and not the 409 that a closed ticket gives: after twelve hours the token no longer leads
  // to any ticket.
  EXPECT_EQ(Action(s, "desistir").status, 404);
}

// A ticket's stream hears only of its own establishment's queue, and the
// guests' table streams never of any queue: what each stream received is
// counted once the server has closed them all.
TEST_F(WaitlistTest, StreamsHearOnlyWhatIsTheirs) {
  const std::string otherLink = token::New();
  Other(otherLink);
  Serve();
  const store::Table table = st.Areas().tables.CreateTable(casa.ID, "Mesa 1");
  const std::string s = TicketOf(Joined());
  sseClient ticket(addr, "/api/public/fila/eventos?s=" + s);
  sseClient tableStream(addr, "/api/public/m/" + table.PublicToken + "/events");
  ASSERT_EQ(ticket.status, 200);
  ASSERT_EQ(tableStream.status, 200);
  // The snapshots are taken off both streams first, so that what follows was caused by the
  // requests below.
  ASSERT_EQ(ticket.NextEvent()->name, "snapshot");
  ASSERT_EQ(tableStream.NextEvent()->name, "snapshot");

  // The foreign join comes first on purpose. If it did reach the ticket's stream there would be
  // two "waitlist" events: one would be read below and the other found among the rest after the
  // stop.
  ASSERT_EQ(Join(R"({"partySize":2})", "", otherLink).status, 201);  // another establishment's queue
  ASSERT_EQ(Do("POST", "/api/public/m/" + table.PublicToken + "/calls", kJSON, R"({"type":"waiter"})").status, 201);
  ASSERT_EQ(Join(R"({"partySize":3})").status, 201);  // the ticket's own queue
  auto call = tableStream.NextEvent();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->name, "call");
  auto own = ticket.NextEvent();
  ASSERT_TRUE(own);
  EXPECT_EQ(own->name, "waitlist");

  // Closing the server ends the streams, which lets the reading loops finish. It also makes the
  // check complete: a late event cannot arrive after the rest has been counted.
  Stop();
  const auto rest = [](sseClient& c) {
    std::vector<std::string> names;
    while (auto b = c.NextEvent()) names.push_back(b->name);
    return names;
  };
  for (const std::string& name : rest(ticket)) EXPECT_NE(name, "waitlist");
  for (const std::string& name : rest(tableStream)) EXPECT_NE(name, "waitlist");
}

// ---- The error answers ----

TEST_F(WaitlistTest, ErrorsAnswerByTheirKindAndUnexpectedOnesAreLogged) {
  Serve(true, [](Registrar& r) {
    // A route that exists only in this test, guarded by the waitlist's own rules. The last part of
    // the path chooses what the handler throws, so each rule can be reached without bringing about
    // the real failure.
    const ErrorTable& errors = r.Own(std::make_unique<ErrorTable>(r.Core(), waitlistErrorRules(r.Core())));
    r.Route("GET", "/api/teste-fila/{kind}", AccessPublic,
            errors.Guard([](httpd::ResponseWriter&, httpd::Request& req) {
              const std::string kind = req.PathValue("kind");
              if (kind == "ausente") throw store::NotFound();
              if (kind == "conflito") throw store::Conflict();
              if (kind == "disco") throw std::runtime_error("disco cheio");
              // Whatever else stands in the path becomes the code of a WaitlistError. "xyz" is a
              // code without a text of its own and has to fall back to 400 with the general
              // message.
              throw store::WaitlistError(kind);
            }));
  });
  struct Case {
    std::string kind;
    int status;
    json body;
  } cases[] = {
      {"xyz", 400, {{"code", "xyz"}, {"error", "Revise os campos informados."}}},
      {"table", 409, {{"code", "table"}, {"error", "Mesa indisponível. Escolha uma mesa ativa."}}},
      {"disabled", 409, {{"code", "disabled"}, {"error", "A fila de espera está desligada."}}},
      {"priority", 400, {{"code", "priority"}, {"error", "Atendimento prioritário indisponível nesta fila."}}},
      {"ausente", 404, {{"error", "Senha não encontrada."}}},
      {"conflito", 409, {{"code", "state"}, {"error", kStateChanged}}},
      {"disco", 500, {{"error", "Não foi possível concluir a solicitação."}}},
  };
  for (const Case& c : cases) {
    auto res = Do("GET", "/api/teste-fila/" + c.kind, From("10.7.7.7"));
    EXPECT_EQ(res.status, c.status) << c.kind;
    EXPECT_EQ(json::parse(res.body, nullptr, false), c.body) << c.kind << ": " << res.body;
  }
  const Login ana = SignIn("waiter");
  // The same failure with a signed-in user and another address, so that the log lines can be told
  // apart by user_id and ip.
  EXPECT_EQ(Do("GET", "/api/teste-fila/disco", ana.Cookie() + From("10.7.7.8")).status, 500);
  const auto lines = logw.Lines("Falha na fila de espera");
  // Nine requests, two lines: just the two "disco" failures are logged. The guest sees a general
  // text with 500, while the cause "disco cheio" is written in the log.
  ASSERT_EQ(lines.size(), 2u) << logw.Text();
  EXPECT_NE(lines[0].find("error=\"disco cheio\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("ip=10.7.7.7"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("user_id=0"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("ip=10.7.7.8"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("user_id=" + std::to_string(ana.user.ID)), std::string::npos) << lines[1];
}

TEST(WaitlistTexts, ConsentTextAndAuditDetail) {
  store::Settings settings;
  settings.WaitlistEraseMinutes = 45;
  EXPECT_EQ(waitlistConsentText("Bar do Zé", settings),
            "Autorizo Bar do Zé a usar meu nome e telefone somente para me avisar sobre a fila de espera. Os dados "
            "são apagados em até 45 minutos depois que eu sair da fila.");
  // Zero minutes gets a sentence of its own, "assim que eu sair da fila", instead of "em até 0
  // minutos".
  settings.WaitlistEraseMinutes = 0;
  EXPECT_EQ(waitlistConsentText("Bar do Zé", settings),
            "Autorizo Bar do Zé a usar meu nome e telefone somente para me avisar sobre a fila de espera. Os dados "
            "são apagados assim que eu sair da fila.");
  // The establishment's own text is used as it is: neither the name nor the erase time is put into
  // it.
  settings.WaitlistConsentText = "Usamos seu telefone só para chamar você.";
  EXPECT_EQ(waitlistConsentText("Bar do Zé", settings), "Usamos seu telefone só para chamar você.");

  // The entry has a name and a phone, yet the detail shows neither, so contact data does not enter
  // the audit log this way. The table is added only when the entry has one.
  store::WaitlistEntry e{.Number = 12, .PartySize = 4, .Name = "Ana", .Phone = "11987654321"};
  EXPECT_EQ(waitlistAuditDetail(e), "senha=12 grupo=4");
  e.TableLabel = "Mesa 7";
  EXPECT_EQ(waitlistAuditDetail(e), "senha=12 grupo=4 mesa=Mesa 7");
}

// ---- The minute's housekeeping ----

TEST_F(WaitlistTest, HousekeepingAnnouncesEachChangedEstablishmentOnce) {
  const store::Establishment other = Other(token::New());
  Serve();
  std::vector<std::string> called;
  // Two groups in Casa and one in the other establishment, called at t0 and therefore due at
  // 15:10. The run at 15:09 finds nothing and the one at 15:11 finds all three.
  for (const std::int64_t est : {casa.ID, other.ID, casa.ID}) {
    const store::WaitlistJoin j =
        st.waitlist.CreateWaitlistEntry(est, store::WaitlistInput{.Source = "staff", .PartySize = 2}, t0);
    st.waitlist.ChangeWaitlistEntry(est, j.Entry.ID, store::WaitlistAction{.Kind = "call"}, t0);
    called.push_back(j.Entry.PublicToken);
  }
  Minute(t0 + 9min);  // nothing due yet
  EXPECT_TRUE(Changes().empty());
  Minute(t0 + 11min);
  // Three entries were closed but there are two announcements: one per establishment, however many
  // of its tickets ran out.
  EXPECT_EQ(Changes(), (std::vector<std::int64_t>{casa.ID, other.ID}));
  for (const std::string& s : called) {
    EXPECT_EQ(Entry(s).Status, store::WaitlistStatus::NoShow);
    EXPECT_EQ(Entry(s).CloseReason, "timeout");
  }
  EXPECT_TRUE(logw.Lines("Falha na rotina da fila de espera").empty());
}

TEST_F(WaitlistTest, AFailedHousekeepingTargetIsLoggedOnceAndNotAnnounced) {
  const store::Establishment other = Other(token::New());
  Serve();
  // Makes an entry that is due ten minutes after t0. The call is an update of the row, so entries
  // have to be made before a trigger that blocks updates covers them.
  const auto calledAt = [&](std::int64_t est) {
    const store::WaitlistJoin j =
        st.waitlist.CreateWaitlistEntry(est, store::WaitlistInput{.Source = "staff", .PartySize = 2}, t0);
    return st.waitlist.ChangeWaitlistEntry(est, j.Entry.ID, store::WaitlistAction{.Kind = "call"}, t0);
  };
  const store::WaitlistEntry stuck = calledAt(casa.ID);
  const store::WaitlistEntry fine = calledAt(other.ID);
  // The trigger makes any update of this one row fail and leaves the others alone. Being
  // temporary, it exists only on the writer's connection, which is the one the housekeeping's
  // updates go through.
  database->Writer().Acquire()->exec(
      "CREATE TEMP TRIGGER waitlist_stuck BEFORE UPDATE ON main.waitlist_entries WHEN OLD.id = " +
      std::to_string(stuck.ID) + " BEGIN SELECT RAISE(ABORT, 'falha injetada'); END");

  Minute(t0 + 11min);
  // One failed entry does not stop the run: the other establishment's ticket is closed and
  // announced, while Casa, where nothing changed, is not.
  EXPECT_EQ(Changes(), std::vector<std::int64_t>{other.ID});
  EXPECT_EQ(st.waitlist.WaitlistEntry(casa.ID, stuck.ID).Status, store::WaitlistStatus::Called);
  EXPECT_EQ(st.waitlist.WaitlistEntry(other.ID, fine.ID).Status, store::WaitlistStatus::NoShow);
  auto lines = logw.Lines("Falha na rotina da fila de espera");
  ASSERT_EQ(lines.size(), 1u) << logw.Text();
  EXPECT_NE(lines[0].find("establishment_id=" + std::to_string(casa.ID)), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("entry_id=" + std::to_string(stuck.ID)), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("falha injetada"), std::string::npos) << lines[0];

  // It fails again each minute, and is not logged again.
  Minute(t0 + 12min);
  Minute(t0 + 13min);
  EXPECT_EQ(logw.Lines("Falha na rotina da fila de espera").size(), 1u);
  EXPECT_EQ(Changes().size(), 1u);

  // While the loop stops, a new failed target is not logged.
  const store::WaitlistEntry late = calledAt(other.ID);
  database->Writer().Acquire()->exec(
      "CREATE TEMP TRIGGER waitlist_stuck_too BEFORE UPDATE ON main.waitlist_entries WHEN OLD.establishment_id = " +
      std::to_string(other.ID) + " BEGIN SELECT RAISE(ABORT, 'falha injetada'); END");
  std::stop_source stopping;
  stopping.request_stop();
  Minute(t0 + 21min, stopping.get_token());
  EXPECT_EQ(st.waitlist.WaitlistEntry(other.ID, late.ID).Status, store::WaitlistStatus::Called);
  EXPECT_EQ(logw.Lines("Falha na rotina da fila de espera").size(), 1u);
  EXPECT_EQ(Changes().size(), 1u);
}

TEST_F(WaitlistTest, AFailedHousekeepingRunIsLoggedUnlessTheLoopStops) {
  Serve();
  const store::WaitlistJoin j =
      st.waitlist.CreateWaitlistEntry(casa.ID, store::WaitlistInput{.Source = "staff", .PartySize = 2}, t0);
  st.waitlist.ChangeWaitlistEntry(casa.ID, j.Entry.ID, store::WaitlistAction{.Kind = "call"}, t0);
  // On the writer's connection the queue's table is shadowed by one that
  // lacks its columns: the whole run fails.
  database->Writer().Acquire()->exec("CREATE TEMP TABLE waitlist_entries (id INTEGER PRIMARY KEY)");

  std::stop_source stopping;
  stopping.request_stop();
  // The stopped run comes first, while the log is still empty. The same minute is then run without
  // a stop and does log, which shows that the failure was there both times.
  Minute(t0 + 11min, stopping.get_token());
  EXPECT_TRUE(logw.Lines("Falha na rotina da fila de espera").empty());
  Minute(t0 + 11min);
  const auto lines = logw.Lines("Falha na rotina da fila de espera");
  ASSERT_EQ(lines.size(), 1u) << logw.Text();
  EXPECT_NE(lines[0].find("error="), std::string::npos) << lines[0];
  EXPECT_TRUE(Changes().empty());
  // This read works because other connections do not see the temporary table. The entry is still
  // called, so the failed run left no half-done work.
  EXPECT_EQ(st.waitlist.WaitlistEntry(casa.ID, j.Entry.ID).Status, store::WaitlistStatus::Called);

  // The "temp." prefix matters: it names the shadow, so that the real table cannot be dropped. The
  // next run then closes the overdue entry and announces it, without a restart.
  database->Writer().Acquire()->exec("DROP TABLE temp.waitlist_entries");
  Minute(t0 + 12min);
  EXPECT_EQ(Changes(), std::vector<std::int64_t>{casa.ID});
}

TEST_F(WaitlistTest, CommandsAnnounceOnlyWhatTheirUnitOfWorkCommits) {
  Serve();
  // The context that the running server owns, so that the commands announce through the same place
  // that Changes() looks at.
  const waitlistContext& c = testing::Owned<waitlistContext>(*srv);
  store::UnitOfWork& work = st.Areas().work;
  const auto rolledBack = [&](const std::function<void()>& command) {
    return testing::ranInRolledBackUnit(work, command);
  };
  // Made through the store, so Changes() is still empty when the commands begin.
  const store::WaitlistEntry e =
      st.waitlist.CreateWaitlistEntry(casa.ID, store::WaitlistInput{.Source = "staff", .PartySize = 2}, t0).Entry;

  // Each command is run in a unit of work that is rolled back, so they do not build on one
  // another: the edit to 5 people, for example, is gone before the call runs.
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"create",
       [&] { waitlistCreateEntry(c, casa.ID, store::WaitlistInput{.Source = "staff", .PartySize = 3}, t0); }},
      {"edit", [&] { waitlistEdit(c, casa.ID, e.ID, store::WaitlistInput{.PartySize = 5}, t0); }},
      {"call", [&] { waitlistAct(c, casa.ID, e.ID, store::WaitlistAction{.Kind = "call"}, t0); }},
      {"contact", [&] { waitlistContact(c, casa.ID, e.ID, "Ana", "11987654321", true, t0); }},
      {"pause", [&] { waitlistSetState(c, casa.ID, true, std::nullopt, [] {}, [] {}); }},
  };
  for (const auto& [name, change] : changes) {
    EXPECT_TRUE(rolledBack(change)) << name;
    const store::WaitlistEntry after = st.waitlist.WaitlistEntry(casa.ID, e.ID);
    // The same checks after each command: still waiting, still 2 people, no contact, one row. The
    // empty Changes() is the point of the test, as an announcement would send pages to fetch
    // something that never happened.
    EXPECT_EQ(after.Status, store::WaitlistStatus::Waiting) << name;
    EXPECT_EQ(after.PartySize, 2) << name;
    EXPECT_FALSE(after.HasContact()) << name;
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM waitlist_entries"), 1) << name;
    EXPECT_TRUE(Changes().empty()) << name;
  }

  // Inside a unit that commits, the announcement waits for the commit.
  work.Run([&] {
    // The call has already been made here, but the list is still empty; it is filled once Run has
    // returned. Pages told earlier could read the state from before the commit.
    waitlistAct(c, casa.ID, e.ID, store::WaitlistAction{.Kind = "call"}, t0);
    EXPECT_TRUE(Changes().empty());
  });
  EXPECT_EQ(Changes(), std::vector<std::int64_t>{casa.ID});
}

}  // namespace
}  // namespace corvanel::web::waitlist
