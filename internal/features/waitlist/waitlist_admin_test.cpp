// The waitlist's admin page through the real server: who sees what, the
// period's indicators with and without entries, the pace line, the option
// save and its refusals, the join link's lifecycle, the QR code and the
// poster, and the side menu's links of the "Módulos" group.

#include "features/waitlist/waitlist_admin.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "env/system.h"
#include "netutil/ip.h"
#include "testing/features/waitlist_testing.h"
#include "testing/web/html_check_testing.h"
#include "token/token.h"

// A namespace of their own: the module's test files compile as one unit.
namespace corvanel::web::waitlist::waitlist_admin_tests {
namespace {

using namespace std::chrono_literals;
using Fields = std::vector<std::pair<std::string, std::string>>;
using waitlist_testing::t0;
using waitlist_testing::UnescapeHTML;

// Sends real requests to the admin page and checks the answers together with what they leave
// behind: stored settings, the queue's token, audit lines and announced changes. A test prepares
// its data through the store `st`, calls Run to start the server and sign in an administrator,
// then uses Get and Post, which add the session cookie and, for posts, the CSRF token. The
// configuration and random source that the server should start with are set before Run. Group
// times count back from t0, and the token encoder and pace labels are tested without a server.
bool Has(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }

// Escapes every byte except letters, digits, '-', '_' and '.', so an '&' or '=' inside a value
// cannot split the form body; a space becomes %20. The loop variable is unsigned because
// std::isalnum is undefined for negative values, which the bytes of an accented letter can be as
// plain char.
std::string Encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      // Holds three characters and the closing null, as in "%20".
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// The text of the page's error message, unescaped; "" without one.
std::string Alert(const std::string& page) {
  // Has to match the template's markup to the letter. If the classes or attributes change, no
  // message is found and the refusal tests fail on an empty text.
  const std::string mark = "<div class=\"ui negative message\" role=\"alert\">";
  const auto at = page.find(mark);
  if (at == std::string::npos) return "";
  const auto start = at + mark.size();
  // Reads up to the first closing div, so it expects a message without nested divs.
  return UnescapeHTML(page.substr(start, page.find("</div>", start) - start));
}

// A valid option form: the waitlist on, presence and priority off.
const Fields kOptions = {{"waitlist_enabled", "on"},  {"consent_text", "  Autorizo o aviso.  "},
                         {"tolerance_minutes", "15"}, {"extra_minutes", "0"},
                         {"max_party_size", "8"},     {"max_size", "120"},
                         {"erase_minutes", "60"},     {"minutes_per_group", "4"}};

// Works on a copy, so kOptions stays the same for every test. A name that is not in the form yet
// is added at the end: With(kOptions, "action", "disable") has nine fields instead of eight.
Fields With(Fields fields, const std::string& name, const std::string& value) {
  bool found = false;
  for (auto& [k, v] : fields) {
    if (k == name) v = value, found = true;
  }
  if (!found) fields.emplace_back(name, value);
  return fields;
}

// Fixed byte patterns pin the encoding itself, since random bytes could only show the length and
// the alphabet.
TEST(WaitlistAdminTexts, PaceLabelsAndTokens) {
  EXPECT_EQ(waitlistPaceLabel("recent"), "acomodações das últimas 2 horas");
  EXPECT_EQ(waitlistPaceLabel("history"), "média dos últimos 30 dias");
  EXPECT_EQ(waitlistPaceLabel("default"), "minutos por grupo das opções");
  EXPECT_EQ(waitlistPaceLabel("none"), "ainda sem dados");

  // 16 bytes in lower-case base32: the shape every public token has.
  const std::string zeros = waitlistTokenFrom([](std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), 0); });
  // 128 zero bits are 26 times index 0, the letter 'a'.
  EXPECT_EQ(zeros, std::string(26, 'a'));
  const std::string ones = waitlistTokenFrom([](std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), 0xff); });
  // Each group 11111 is index 31, the '7'. The last character has only three bits of its own,
  // which is why it differs from the others.
  EXPECT_EQ(ones, std::string(25, '7') + "4");
  EXPECT_TRUE(token::Valid(waitlistTokenFrom(env::SystemRandom)));
}

// Adds a table, an administrator's login and form helpers to the module's server fixture.
class WaitlistAdminTest : public waitlist_testing::waitlistServerTest {
 protected:
  // The base set-up comes first because the table belongs to its establishment `casa`.
  void SetUp() override {
    waitlistServerTest::SetUp();
    table = st.tables.CreateTable(casa.ID, "5").ID;
  }
  // Kept apart from SetUp so that a test can still change the configuration, the random source or
  // the stored token before the server starts.
  void Run() {
    Serve();
    admin = SignIn("admin");
  }
  httpd::testing::Response Get(const Login& who, const std::string& path) {
    return Do("GET", path, std::string(kHTTPS) + who.Cookie());
  }
  // With `csrf` false, x=1 takes the token's place, so the body is still a well-formed form and
  // only the token is missing.
  httpd::testing::Response Post(const Login& who, const std::string& path, const Fields& fields, bool csrf = true) {
    std::string body = csrf ? "csrf_token=" + Encode(who.session.CSRFToken) : "x=1";
    for (const auto& [k, v] : fields) body += "&" + Encode(k) + "=" + Encode(v);
    return Do("POST", path, std::string(kHTTPS) + who.Cookie() + kForm, body);
  }
  // Reads the raw column instead of the parsed settings, so a refused save is compared character
  // by character.
  std::string StoredSettings() {
    return database->Writer()
        .Acquire()
        ->execAndGet("SELECT settings_json FROM establishments WHERE id = " + std::to_string(casa.ID))
        .getString();
  }
  // Gives each audit row as "action|target" in the order of writing, so a test can compare the
  // whole log at once.
  std::vector<std::string> Audit() {
    std::vector<std::string> rows;
    auto conn = database->Writer().Acquire();
    SQLite::Statement q(*conn, "SELECT action || '|' || target FROM audit_log ORDER BY id");
    while (q.executeStep()) rows.push_back(q.getColumn(0).getString());
    return rows;
  }
  store::WaitlistQueue Queue() { return st.waitlist.WaitlistSnapshot(casa.ID, t0, false).Queue; }
  // A group that joined at `at`, called and seated at `seated` when given.
  void Group(store::Time at, std::optional<store::Time> seated = std::nullopt) {
    const store::WaitlistEntry e =
        st.waitlist.CreateWaitlistEntry(casa.ID, {.Source = "staff", .PartySize = 3}, at).Entry;
    if (!seated) return;
    // Seating takes two steps, a call and then the seat one minute later. Group(t0 - 60min, t0 -
    // 40min) joins, is called at t0 - 41min and seated at t0 - 40min, a wait of 20 minutes. The
    // wait must be longer than a minute, or the call would not come after the joining.
    st.waitlist.ChangeWaitlistEntry(casa.ID, e.ID, {.Kind = "call", .TableID = table}, *seated - 1min);
    st.waitlist.ChangeWaitlistEntry(casa.ID, e.ID, {.Kind = "seat", .TableID = table}, *seated);
  }

  Login admin;
  std::int64_t table = 0;
};

// Checks each role on two levels: what the page shows and what the routes let through.
TEST_F(WaitlistAdminTest, ManagersReadThePageAndOnlyAdministratorsGetTheForms) {
  Run();
  auto page = Get(admin, "/admin/fila");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(testing::HTMLProblems(page.body), std::vector<std::string>{});
  EXPECT_TRUE(Has(page.body, "<title>Fila de espera"));
  EXPECT_TRUE(Has(page.body, "name=\"tolerance_minutes\""));
  EXPECT_TRUE(Has(page.body, "action=\"/admin/fila/token\""));

  const Login manager = SignIn("manager");
  auto managers = Get(manager, "/admin/fila");
  ASSERT_EQ(managers.status, 200);
  EXPECT_TRUE(Has(managers.body, "<title>Fila de espera"));
  EXPECT_FALSE(Has(managers.body, "name=\"tolerance_minutes\""));
  EXPECT_FALSE(Has(managers.body, "action=\"/admin/fila/token\""));
  EXPECT_TRUE(Has(managers.body, "href=\"/admin/fila/cartaz\""));
  // Answers 200 only because the fixture starts with a join link; without one, both the QR code
  // and the poster are 404.
  EXPECT_EQ(Get(manager, "/admin/fila/qr.svg").status, 200);
  EXPECT_EQ(Get(manager, "/admin/fila/cartaz").status, 200);
  // Posted although the manager's page shows no form, and with a valid CSRF token, so the 403
  // comes from the role.
  EXPECT_EQ(Post(manager, "/admin/fila", kOptions).status, 403);
  EXPECT_EQ(Post(manager, "/admin/fila/token", {{"action", "disable"}}).status, 403);
  const Login waiter = SignIn("waiter");
  for (const char* path : {"/admin/fila", "/admin/fila/qr.svg", "/admin/fila/cartaz"}) {
    EXPECT_EQ(Get(waiter, path).status, 403) << path;
  }
}

TEST_F(WaitlistAdminTest, TheModulesMenuLinksAnswerForTheRolesThatSeeThem) {
  Run();
  struct Case {
    std::string role;
    std::vector<std::pair<std::string, bool>> links;  // path, listed
  };
  // Each role lists both paths, so a link that should be hidden is checked as well as one that
  // should show.
  const Case cases[] = {
      {"admin", {{"/admin/fila", true}, {"/admin/pedidos-web", true}}},
      {"manager", {{"/admin/fila", true}, {"/admin/pedidos-web", false}}},
      {"waiter", {{"/admin/fila", false}, {"/admin/pedidos-web", false}}},
  };
  for (const Case& c : cases) {
    const Login who = SignIn(c.role);
    const std::string menu = Get(who, "/painel").body;
    for (const auto& [path, listed] : c.links) {
      EXPECT_EQ(Has(menu, "href=\"" + path + "\""), listed) << c.role << " " << path;
      // Ties two separate declarations together: the roles of the menu entry and the access of the
      // route. A link shown to a role that the route refuses fails here.
      if (listed) {
        EXPECT_EQ(Get(who, path).status, 200) << c.role << " " << path;
      }
    }
  }
  // No link of the "Módulos" group answers 404 for an administrator.
  const std::string menu = Get(admin, "/painel").body;
  // From here on the links of other modules in the same group are checked too, whatever they are.
  const auto start = menu.find("id=\"menu-modulos\"");
  ASSERT_NE(start, std::string::npos);
  static const std::regex href("href=\"(/admin/[^\"]*)\"");
  // Takes a stretch of 4000 characters from the group's start instead of finding its end. An
  // address cut off at the edge does not match, since the pattern needs the closing quote. The
  // text stays in a variable because the regex iterators point into it.
  const std::string rest = menu.substr(start, 4000);
  int links = 0;
  for (auto it = std::sregex_iterator(rest.begin(), rest.end(), href); it != std::sregex_iterator(); ++it, ++links) {
    EXPECT_NE(Get(admin, (*it)[1].str()).status, 404) << (*it)[1].str();
  }
  // If the markup changed and no link matched, the loop would pass without having checked
  // anything.
  EXPECT_GT(links, 0);
}

// Goes from an empty queue to three groups on one server, so the same page is seen with and
// without figures.
TEST_F(WaitlistAdminTest, ThePeriodsFiguresAndThePace) {
  Run();
  // No entries: every counter 0, no bar, no hours table, no pace.
  auto empty = Get(admin, "/admin/fila?periodo=xyz");
  ASSERT_EQ(empty.status, 200);
  // The unknown period xyz is shown as today.
  EXPECT_TRUE(Has(empty.body, "Indicadores · Hoje"));
  EXPECT_TRUE(Has(empty.body, "<dt>Entradas</dt><dd>0</dd>"));
  EXPECT_TRUE(Has(empty.body, "<dt>Espera média</dt><dd>—</dd>"));
  EXPECT_FALSE(Has(empty.body, "fila-barra"));
  EXPECT_FALSE(Has(empty.body, "fila-horas"));
  EXPECT_TRUE(Has(empty.body, "Ainda não há dados suficientes para estimar a espera."));
  EXPECT_TRUE(Has(Get(admin, "/admin/fila?periodo=7d").body, "Indicadores · Últimos 7 dias"));
  EXPECT_TRUE(Has(Get(admin, "/admin/fila?periodo=30d").body, "Indicadores · Últimos 30 dias"));

  // Two groups seated after 20 and 40 minutes, one still waiting.
  Group(t0 - 60min, t0 - 40min);
  Group(t0 - 50min, t0 - 10min);
  Group(t0 - 5min);
  auto page = Get(admin, "/admin/fila");
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(Has(page.body, "<dt>Entradas</dt><dd>3</dd>")) << page.body;
  EXPECT_TRUE(Has(page.body, "<dt>Acomodados</dt><dd>2</dd>"));
  // (20 + 40) / 2 = 30 minutes. The group still waiting counts among the 3 entries but adds
  // nothing to the waits.
  EXPECT_TRUE(Has(page.body, "<dt>Espera média</dt><dd>30 min 0 s</dd>"));
  EXPECT_TRUE(Has(page.body, "<dt>Maior espera</dt><dd>40 min 0 s</dd>"));
  // The highest count of any hour sets the scale, so an hour whose entries reach that maximum is
  // drawn at 100.
  EXPECT_TRUE(Has(page.body, "fila-barra-entradas\" min=\"0\" max=\"100\" value=\"100\""));
  EXPECT_TRUE(Has(page.body, "<table class=\"ui table fila-horas\">"));
  // Without enough seatings the pace is the options' minutes per group,
  // with one decimal.
  EXPECT_TRUE(Has(page.body, "Ainda não há dados suficientes")) << page.body;
  // Minutes per group is the last source of the pace, used when there are too few seatings. Five
  // minutes are 300 seconds, and 300 / 60 prints as "5,0" with a decimal comma.
  Settings([](store::Settings& s) { s.WaitlistMinutesPerGroup = 5; });
  page = Get(admin, "/admin/fila");
  EXPECT_TRUE(Has(page.body, "<p>5,0 minutos por grupo · minutos por grupo das opções</p>")) << page.body;
  EXPECT_EQ(testing::HTMLProblems(page.body), std::vector<std::string>{});
}

// Reads the result back from the store and not from the page, then checks the audit line, the
// announcement and the flash text.
TEST_F(WaitlistAdminTest, ASaveStoresTheOptionsAnnouncesAndIsAudited) {
  Run();
  // Another form's setting changed after the page was loaded stays.
  Settings([](store::Settings& s) { s.WebOrdersMinimumCents = 4500; });
  auto res = Post(admin, "/admin/fila", kOptions);
  ASSERT_EQ(res.status, 303) << res.body;
  EXPECT_EQ(res.header.Get("Location"), "/admin/fila?ok=fila");
  const store::Settings s = st.establishments.Settings(casa.ID);
  EXPECT_TRUE(s.WaitlistEnabled);
  EXPECT_FALSE(s.WaitlistRequirePresence);  // unchecked boxes are off
  EXPECT_FALSE(s.WaitlistPriorityEnabled);
  // The form sends this text with two spaces on either side.
  EXPECT_EQ(s.WaitlistConsentText, "Autorizo o aviso.");
  EXPECT_EQ(s.WaitlistToleranceMinutes, 15);
  EXPECT_EQ(s.WaitlistExtraMinutes, 0);
  EXPECT_EQ(s.WaitlistMaxPartySize, 8);
  EXPECT_EQ(s.WaitlistMaxSize, 120);
  EXPECT_EQ(s.WaitlistEraseMinutes, 60);
  EXPECT_EQ(s.WaitlistMinutesPerGroup, 4);
  EXPECT_EQ(s.WebOrdersMinimumCents, 4500);
  // One save gives one audit line and one announcement. Both lists are compared whole, so they
  // have to be read before the second post below adds to them.
  EXPECT_EQ(Audit(), std::vector<std::string>{"settings.update|/admin/fila"});
  EXPECT_EQ(Changes(), std::vector<std::int64_t>{casa.ID});
  EXPECT_TRUE(Has(Get(admin, "/admin/fila?ok=fila").body, "Opções da fila salvas."));

  // 500 characters of consent, counted after trimming, pass.
  const std::string consent(500, 'c');
  // Sends 502 characters, of which 500 are left after trimming: the longest text accepted. The
  // next test has 501 refused.
  ASSERT_EQ(Post(admin, "/admin/fila", With(kOptions, "consent_text", " " + consent + " ")).status, 303);
  EXPECT_EQ(st.establishments.Settings(casa.ID).WaitlistConsentText, consent);
}

TEST_F(WaitlistAdminTest, ARefusedSaveNamesTheFirstProblemAndSavesNothing) {
  Run();
  // Taken once before the first post, so every case is compared with the same untouched state.
  const std::string before = StoredSettings();
  struct Case {
    Fields fields;
    std::string message;
  };
  // The cases with two bad fields pin the order of the checks: extra_minutes comes before
  // max_party_size, and a bad number before a consent text that is too long, although the handler
  // reads the text first.
  const Case cases[] = {
      {With(kOptions, "tolerance_minutes", "0"), "Tolerância: informe um número de 1 a 120."},
      {With(kOptions, "tolerance_minutes", ""), "Tolerância: informe um número de 1 a 120."},
      {With(With(kOptions, "extra_minutes", "61"), "max_party_size", "0"),
       "Minutos extras: informe um número de 0 a 60."},
      {With(kOptions, "max_party_size", "dez"), "Tamanho máximo do grupo: informe um número de 1 a 50."},
      {With(kOptions, "max_size", "501"), "Limite da fila: informe um número de 0 a 500."},
      {With(kOptions, "erase_minutes", "1441"), "Prazo para apagar os dados: informe um número de 0 a 1440."},
      {With(kOptions, "minutes_per_group", "-1"), "Minutos por grupo: informe um número de 0 a 120."},
      {With(kOptions, "consent_text", std::string(501, 'c')), "O texto de consentimento pode ter até 500 caracteres."},
      {With(With(kOptions, "consent_text", std::string(501, 'c')), "max_size", "x"),
       "Limite da fila: informe um número de 0 a 500."},
  };
  for (const Case& c : cases) {
    auto res = Post(admin, "/admin/fila", c.fields);
    EXPECT_EQ(res.status, 400) << c.message;
    EXPECT_EQ(Alert(res.body), c.message);
    EXPECT_EQ(StoredSettings(), before) << c.message;
  }
  // The form keeps what was typed in the other fields.
  auto kept = Post(admin, "/admin/fila", With(kOptions, "tolerance_minutes", "0"));
  EXPECT_TRUE(Has(kept.body, "name=\"max_size\" min=\"0\" max=\"500\" required value=\"120\"")) << kept.body;

  // Without the CSRF token: 403 and nothing saved, on both forms.
  for (const char* path : {"/admin/fila", "/admin/fila/token"}) {
    // The added action lets the same body serve both addresses: the options form ignores it, and
    // the token form would disable the link if the request got through.
    auto forged = Post(admin, path, With(kOptions, "action", "disable"), false);
    EXPECT_EQ(forged.status, 403) << path;
    EXPECT_EQ(forged.body, "Requisição inválida.\n") << path;
  }
  EXPECT_EQ(StoredSettings(), before);
  // The forged post asked to disable the link, so the token must still be there.
  EXPECT_TRUE(Queue().Token.has_value());
  EXPECT_TRUE(Audit().empty());
  // A refused form must not make open boards and pages read the queue again.
  EXPECT_TRUE(Changes().empty());
}

TEST_F(WaitlistAdminTest, SavingWithTheWaitlistOnLeavesAJoinLinkAndOffNeverMakesOne) {
  // Removes the link the fixture starts with, so that a token found later can only come from a
  // save.
  st.waitlist.SetWaitlistToken(casa.ID, std::nullopt, t0);
  Run();
  Fields off = kOptions;
  // Leaves the field out, as a browser does for an unchecked box; sending an empty value would be
  // a different request.
  std::erase_if(off, [](const auto& f) { return f.first == "waitlist_enabled"; });
  // The watermark shows whether the queue was touched: it must stay the same after a save that
  // makes no link and rise after one that does.
  const std::int64_t mark = Queue().Watermark;
  ASSERT_EQ(Post(admin, "/admin/fila", off).status, 303);
  EXPECT_FALSE(Queue().Token);
  EXPECT_EQ(Queue().Watermark, mark);
  ASSERT_EQ(Post(admin, "/admin/fila", kOptions).status, 303);
  ASSERT_TRUE(Queue().Token);
  EXPECT_TRUE(token::Valid(*Queue().Token));
  EXPECT_GT(Queue().Watermark, mark);
  // Saving again keeps the link.
  const std::string link = *Queue().Token;
  ASSERT_EQ(Post(admin, "/admin/fila", kOptions).status, 303);
  // A save that replaced the token would make the QR code already on the door stop working.
  EXPECT_EQ(Queue().Token, link);
}

// Runs the steps on one server, each starting from what the one before left, so their order
// matters: "generated again" needs no confirmation only because "disabled" comes right before it.
TEST_F(WaitlistAdminTest, TheJoinLinkLifecycle) {
  st.waitlist.SetWaitlistToken(casa.ID, std::nullopt, t0);
  Run();
  // The token after the last step, empty when there is none. Each step compares the new state with
  // it.
  std::string current;
  struct Step {
    std::string what;
    Fields form;
    int status;
    std::string location;  // with 303
    std::string message;   // with 400
    // What the step does to the token: leaves it, puts a different one in its place, or clears it.
    enum { kept, fresh, none } token;
  };
  const Step steps[] = {
      {"first link, no confirmation needed",
       {{"action", "generate"}},
       303,
       "/admin/fila?ok=fila-link",
       "",
       Step::fresh},
      {"a new link needs confirmation",
       {{"action", "generate"}},
       400,
       "",
       "Confirme a substituição do QR Code atual.",
       Step::kept},
      {"confirmed", {{"action", "generate"}, {"confirm", "on"}}, 303, "/admin/fila?ok=fila-link", "", Step::fresh},
      {"an unknown action", {{"action", "rotate"}}, 400, "", "Ação inválida.", Step::kept},
      {"disabled", {{"action", "disable"}}, 303, "/admin/fila?ok=fila-off", "", Step::none},
      {"generated again", {{"action", "generate"}}, 303, "/admin/fila?ok=fila-link", "", Step::fresh},
  };
  for (const Step& s : steps) {
    const std::string before = current;
    auto res = Post(admin, "/admin/fila/token", s.form);
    ASSERT_EQ(res.status, s.status) << s.what << ": " << res.body;
    if (s.status == 303) {
      EXPECT_EQ(res.header.Get("Location"), s.location) << s.what;
    } else {
      EXPECT_EQ(Alert(res.body), s.message) << s.what;
    }
    const std::optional<std::string> token = Queue().Token;
    switch (s.token) {
      case Step::kept:
        EXPECT_EQ(token.value_or(""), before) << s.what;
        break;
      case Step::fresh:
        ASSERT_TRUE(token) << s.what;
        EXPECT_NE(*token, before) << s.what;
        // Requested without a login, as a guest would, so the new link is shown to work and not
        // only to be stored.
        EXPECT_EQ(Do("GET", "/fila?c=" + *token).status, 200) << s.what;
        break;
      case Step::none:
        EXPECT_FALSE(token) << s.what;
        break;
    }
    // The replaced or cleared link stops answering at once.
    if (!before.empty() && token.value_or("") != before) {
      // Both kinds of change are covered: a replaced token and a cleared one. The first step is
      // left out, since no link came before it.
      EXPECT_EQ(Do("GET", "/fila?c=" + before).status, 404) << s.what;
    }
    if (s.token == Step::none) {
      auto qr = Get(admin, "/admin/fila/qr.svg");
      EXPECT_EQ(qr.status, 404);
      EXPECT_EQ(qr.body, "404 page not found\n");
    }
    // Updated after refused steps as well, where it simply keeps its value.
    current = token.value_or("");
  }
  // The four changes are audited, the two refusals are not.
  EXPECT_EQ(Audit().size(), 4u);

  // Switching the waitlist off keeps the link; QR and poster still work.
  Fields off = kOptions;
  std::erase_if(off, [](const auto& f) { return f.first == "waitlist_enabled"; });
  ASSERT_EQ(Post(admin, "/admin/fila", off).status, 303);
  EXPECT_EQ(Queue().Token, current);
  // The guest page is closed while the waitlist is off, yet the token stays, so the printed code
  // still fits when the queue is switched on again.
  EXPECT_EQ(Do("GET", "/fila?c=" + current).status, 404);
  EXPECT_EQ(Get(admin, "/admin/fila/qr.svg").status, 200);
  EXPECT_EQ(Get(admin, "/admin/fila/cartaz").status, 200);
}

// Forces the one failure that real random bytes would practically never produce.
TEST_F(WaitlistAdminTest, TwoTakenTokensInARowAreAStoreFailure) {
  // The random source always gives the bytes of a token another
  // establishment already holds.
  const std::string taken = waitlistTokenFrom([](std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), 7); });
  Other(taken);
  // Every draw gives the same bytes, so the first try and its one repeat both meet the taken
  // token; the second Duplicate is thrown and ends as a 500.
  environment.random = [](std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), 7); };
  Run();
  const std::optional<std::string> before = Queue().Token;
  // The fixture already has a link, so without the confirmation the answer would be a 400 before
  // any token is drawn.
  auto res = Post(admin, "/admin/fila/token", {{"action", "generate"}, {"confirm", "on"}});
  EXPECT_EQ(res.status, 500) << res.body;
  // Neither attempt was stored, so the old link stays in force.
  EXPECT_EQ(Queue().Token, before);
}

TEST_F(WaitlistAdminTest, TheQRCodeAndThePoster) {
  Settings([](store::Settings& s) {
    s.WaitlistMaxPartySize = 9;
    s.WaitlistToleranceMinutes = 12;
  });
  cfg.PublicURL = "https://casa.example";
  Run();
  auto qr = Get(admin, "/admin/fila/qr.svg?download=1");
  ASSERT_EQ(qr.status, 200);
  EXPECT_EQ(qr.header.Get("Content-Type"), "image/svg+xml");
  EXPECT_EQ(qr.header.Get("Content-Disposition"), "attachment; filename=\"fila-de-espera.svg\"");
  // Values that look like a yes or a no are both treated as no download; only 1 counts.
  for (const char* other : {"/admin/fila/qr.svg", "/admin/fila/qr.svg?download=yes", "/admin/fila/qr.svg?download=0"}) {
    auto plain = Get(admin, other);
    EXPECT_EQ(plain.status, 200) << other;
    EXPECT_FALSE(plain.header.Has("Content-Disposition")) << other;
  }
  // The page shows the join address on the public URL, never the Host.
  EXPECT_TRUE(Has(Get(admin, "/admin/fila").body, "value=\"https://casa.example/fila?c=" + link + "\""));

  auto poster = Get(admin, "/admin/fila/cartaz");
  ASSERT_EQ(poster.status, 200) << poster.body;
  EXPECT_TRUE(Has(poster.body, "<title>Cartaz da fila de espera"));
  // This 9 and the 12 below are the values stored at the start of the test, which shows that the
  // poster follows the options.
  EXPECT_TRUE(Has(poster.body, "até 9 pelo celular"));
  EXPECT_TRUE(Has(poster.body, "em até 12 minutos"));
  EXPECT_TRUE(Has(poster.body, "@page{size:A4"));
  EXPECT_TRUE(Has(poster.body, "data-print"));
  // With a fixed public address the warning must be absent; the "auto" case below is its
  // counterpart.
  EXPECT_FALSE(Has(poster.body, "endereço de rede atual"));

  // An address that follows the network: the poster warns, and the QR
  // code carries the current address.
  srv->EditConfig().PublicURL = "auto";
  // Replaces the address lookup, so the result does not depend on the network of the machine that
  // runs the test.
  srv->EditConfig().ResolveLocalIPv4 = [] { return netutil::IP::V4(192, 168, 0, 20); };
  auto automatic = Get(admin, "/admin/fila/cartaz");
  EXPECT_TRUE(Has(automatic.body, "O QR Code usa o endereço de rede atual do servidor.")) << automatic.body;

  // Removes the link while the server runs; the very next request must already see that it is
  // gone.
  st.waitlist.SetWaitlistToken(casa.ID, std::nullopt, t0);
  auto none = Get(admin, "/admin/fila/cartaz");
  EXPECT_EQ(none.status, 404);
  EXPECT_TRUE(Has(none.body, "<title>Cartaz indisponível"));
  EXPECT_TRUE(Has(none.body, "Gere o QR Code da fila em Fila de espera antes de imprimir o cartaz."));
}

}  // namespace
}  // namespace corvanel::web::waitlist::waitlist_admin_tests
