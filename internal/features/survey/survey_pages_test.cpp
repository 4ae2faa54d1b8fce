// The survey pages through the real server: the guest's form and its signed
// token, the submission with its refusals, the table page's survey button,
// the admin page's tabs, forms, feed and redemption, and the customers page
// with its deletion and export.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "env/system.h"
#include "sqlitestore/foundation.h"
#include "store/instant.h"
#include "testing/features/waitlist_testing.h"
#include "testing/web/html_check_testing.h"
#include "testing/web/live_testing.h"
#include "web/views/format.h"
#include "web/views/layout.h"

// A namespace of their own: the module's test files compile as one unit.
namespace corvanel::web::survey::survey_pages_tests {
namespace {

using namespace std::chrono_literals;
using Fields = std::vector<std::pair<std::string, std::string>>;
using Response = httpd::testing::Response;

// A byte-for-byte search: accented text matches only in the same encoding, and an empty `text` is
// found in every body, so a check with "" proves nothing.
bool Has(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }

// Percent-encodes one form key or value byte by byte, so "ú" (C3 BA) becomes "%C3%BA" and a space
// "%20". The loop variable is unsigned because std::isalnum is undefined for the negative values a
// plain char can take on such bytes.
std::string Encode(std::string_view s) {
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.') {
      out += static_cast<char>(ch);
    } else {
      // Room for "%", two hex digits and the terminating zero.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", ch);
      out += buf;
    }
  }
  return out;
}

// Joins the pairs in the given order and keeps repeated keys, which a question with several ticked
// options needs: each option is a field of its own under the same "q_<id>".
std::string Body(const Fields& fields) {
  std::string body;
  for (const auto& [k, v] : fields) body += (body.empty() ? "" : "&") + Encode(k) + "=" + Encode(v);
  return body;
}

// The first capture of `pattern` in `text`, or "".
std::string Find(const std::string& text, const std::string& pattern) {
  // The match holds iterators into `text`, so the capture is copied out with str() before
  // returning. A pattern needs a group of its own, as group 1 is what is returned.
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : "";
}

// 12:00 in São Paulo, three hours behind UTC. The local times expected in the pages follow from
// this instant: a voucher good for 24 hours reads "10/03/2026 12:00".
const store::Time t0 = store::sqlite::parseTime("2026-03-09T15:00:00.000Z");

// How many buttons of `kind` the table page's call island shows.
int Buttons(const std::string& page, const std::string& kind) {
  // Each comparison gives a bool that is added as 0 or 1. `props` is const, so "buttons" must
  // exist: a const lookup of a missing key is undefined in this library.
  int n = 0;
  const nlohmann::ordered_json props = waitlist_testing::IslandProps("ClientCall", page);
  for (const auto& b : props["buttons"]) n += b["kind"] == kind;
  return n;
}

// Sets up two tables, an active prize and an active survey button, but leaves the survey off and
// the server stopped. A test calls SurveyOn and Start itself, in the order it needs. Guest plays
// one device: Open and Submit send its cookie and store the one that comes back.
class SurveyPagesTest : public testing::liveServerTest {
 protected:
  // The base fixture goes first, because the lines below use its clock, its establishment and its
  // database.
  void SetUp() override {
    liveServerTest::SetUp();
    envClock.Set(t0);
    tableA = st.tables.CreateTable(casa.ID, "Mesa 5");
    tableB = st.tables.CreateTable(casa.ID, "Mesa 6");
    // The prize at position 1 is the one the tests expect to see won, "Doce da casa". With no
    // active prize a submission ends in the plain thank-you page.
    exec("UPDATE prizes SET active = 1 WHERE position = 1");
    exec("UPDATE call_buttons SET active = 1 WHERE kind = 'survey'");
  }
  // Writes straight to the database, past the store and its checks, so a test can create states
  // that no form would produce.
  void exec(const std::string& sql) { database->Writer().Acquire()->exec(sql); }
  // Gives the first column of the first row. A query without rows throws and fails the test, so a
  // lookup also proves that the row exists.
  std::int64_t Scalar(const std::string& sql) { return database->Writer().Acquire()->execAndGet(sql).getInt64(); }
  std::string Text(const std::string& sql) { return database->Writer().Acquire()->execAndGet(sql).getString(); }
  void SurveyOn(bool on = true) { exec("UPDATE survey_settings SET survey_enabled = " + std::string(on ? "1" : "0")); }
  // The ids are given by the database, so the questions are found by position, counted from 0,
  // within the test's establishment.
  std::int64_t Question(int position) {
    return Scalar("SELECT id FROM survey_questions WHERE position = " + std::to_string(position) +
                  " AND establishment_id = " + std::to_string(casa.ID));
  }

  // The guest's device: its survey cookie, kept from the answers.
  struct Guest {
    std::string cookie;  // "name=value", empty before the first page
    // A whole header line with its line end, or nothing at all, so it can be joined to the other
    // headers without a check.
    std::string Header() const { return cookie.empty() ? "" : "Cookie: " + cookie + "\r\n"; }
  };
  std::string path(const store::Table& t) { return "/p/" + t.PublicToken + "/avaliar"; }
  Response Open(Guest& g, const store::Table& t) {
    Response r = Do("GET", path(t), std::string(kHTTPS) + g.Header());
    Keep(g, r);
    return r;
  }
  // Must see every answer to a guest: a cookie set by a refusal counts as much as one set by the
  // first page. An answer that sets none leaves the old cookie in place.
  void Keep(Guest& g, const Response& r) {
    const std::string set(r.header.Get("Set-Cookie"));
    // Drops the attributes: "name=value; Path=/" is kept as "name=value", the form in which it is
    // sent back.
    if (!set.empty()) g.cookie = set.substr(0, set.find(';'));
  }
  // A full answer to the seeded questions, with phone and consent.
  Fields Answers(const std::string& formToken) {
    // The order matters to callers: the refusal test replaces the birthday by its index, 9, and
    // removes the consent as the last field. The blanks around the phone are there to be trimmed.
    return {{"form_token", formToken},
            {"q_" + std::to_string(Question(0)), "5"},
            {"q_" + std::to_string(Question(1)), "4"},
            {"q_" + std::to_string(Question(2)), "3"},
            {"q_" + std::to_string(Question(3)), "9"},
            {"q_" + std::to_string(Question(4)), "Acolhimento"},
            {"q_" + std::to_string(Question(4)), "Agilidade"},
            {"phone", " 11987654321 "},
            {"name", "Ana"},
            {"birthday", "25/12"},
            {"consent", "on"}};
  }
  // `extra` is raw header text, so each line in it must end in "\r\n". `g` is taken by reference
  // because the answer may replace its cookie.
  Response Submit(Guest& g, const store::Table& t, const Fields& fields, const std::string& extra = "") {
    Response r = Do("POST", path(t), std::string(kHTTPS) + kForm + g.Header() + extra, Body(fields));
    Keep(g, r);
    return r;
  }
  // Gives "" when the page has no form, which the tests use to tell whether one was rendered. The
  // backslash before the last quote is needed: a bare `)"` would end the raw string there.
  static std::string Token(const Response& r) { return Find(r.body, R"(name="form_token" value="([^"]+)\")"); }
  std::int64_t AuditRows(const std::string& action) {
    return Scalar("SELECT COUNT(*) FROM audit_log WHERE action = '" + action + "'");
  }

  store::Table tableA, tableB;
};

// The setting is switched while the server runs, so the pages have to follow it without a restart.
// The table page must drop its button along with the form, or guests would be led to a 404.
TEST_F(SurveyPagesTest, FormAndTableButtonFollowTheSetting) {
  Start();
  Guest g;
  Response off = Open(g, tableA);
  EXPECT_EQ(off.status, 404);
  EXPECT_EQ(off.body, "404 page not found\n");
  Response table = Do("GET", "/m/" + tableA.PublicToken, kHTTPS);
  ASSERT_EQ(table.status, 200);
  EXPECT_EQ(Buttons(table.body, "survey"), 0) << "a survey button while the survey is off";

  SurveyOn();
  table = Do("GET", "/m/" + tableA.PublicToken, kHTTPS);
  EXPECT_EQ(Buttons(table.body, "survey"), 1);
  EXPECT_TRUE(Has(table.body, "href=\"/p/" + tableA.PublicToken + "/avaliar\"")) << "the no-script link";

  Response page = Open(g, tableA);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.header.Get("Cache-Control"), "no-store");
  // Browsers accept a cookie with the "__Host-" prefix only when it is Secure, has the path "/"
  // and names no domain.
  EXPECT_TRUE(g.cookie.starts_with("__Host-corvanel_survey=")) << g.cookie;
  // regex_match covers the whole token, so extra characters at either end fail: issue time, 48 hex
  // digits of nonce, 64 of MAC.
  EXPECT_TRUE(std::regex_match(Token(page), std::regex(R"(\d+\.[0-9a-f]{48}\.[0-9a-f]{64})"))) << Token(page);
  for (const char* text : {"Conte como foi sua visita", "Mesa 5 · Sua experiência orienta nossas próximas melhorias.",
                           "1 de 5", "5 de 5", "0: dificilmente indicaria · 10: indicaria com certeza",
                           "Ganhe um prêmio", "Enviar minha avaliação", "Escolha um ou mais destaques."}) {
    EXPECT_TRUE(Has(page.body, text)) << text;
  }
  EXPECT_EQ(testing::HTMLProblems(page.body), std::vector<std::string>{});
  // A token of the wrong length and one of 26 characters that belongs to no table get the same
  // status.
  EXPECT_EQ(Do("GET", "/p/short/avaliar", kHTTPS).status, 404);
  EXPECT_EQ(Do("GET", "/p/" + std::string(26, 'z') + "/avaliar", kHTTPS).status, 404);
}

// Follows one submission from the form to the page, the stored rows and the audit log, then posts
// the same form again. The second post has the same nonce, and that is what keeps both the result
// and the audit count unchanged.
TEST_F(SurveyPagesTest, SubmissionWinsOnceAndIsAudited) {
  SurveyOn();
  exec("UPDATE survey_settings SET game_mode = 'wheel'");
  Start();
  Guest g;
  const std::string token = Token(Open(g, tableA));
  const Fields answers = Answers(token);
  Response first = Submit(g, tableA, answers);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header.Get("Cache-Control"), "no-store");
  for (const char* text : {"Obrigado por compartilhar!", "Mostre ao garçom:", "Doce da casa",
                           "Válido por 24 horas, até 10/03/2026 12:00"}) {
    EXPECT_TRUE(Has(first.body, text)) << text;
  }
  // Kept for the repeat below, which must show this very code and not a newly drawn one.
  const std::string code = Find(first.body, R"((RES-\d{6}))");
  ASSERT_FALSE(code.empty());
  EXPECT_EQ(waitlist_testing::IslandProps("SurveyReveal", first.body),
            (nlohmann::ordered_json{{"mode", "wheel"}, {"prize", "Doce da casa"}}));
  const std::string response = Find(first.body, R"(data-response="(\d+)\")");

  // What reached the store.
  EXPECT_EQ(Text("SELECT birthday FROM customers"), "12-25");
  EXPECT_EQ(Text("SELECT phone FROM customers"), "11987654321");
  // The two fields with the same name become one list, in the order they were posted.
  EXPECT_EQ(Text("SELECT value FROM survey_answers WHERE question_id = " + std::to_string(Question(4))),
            R"(["Acolhimento","Agilidade"])");

  // One audit row: the response and the address, no user, nothing personal.
  EXPECT_EQ(AuditRows("survey.response"), 1);
  // `response` was read from the page, so this ties the audit row to the result the guest was
  // shown.
  EXPECT_EQ(Text("SELECT target FROM audit_log WHERE action = 'survey.response'"), response);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'survey.response' AND user_id IS NULL AND "
                   "establishment_id = " +
                   std::to_string(casa.ID) + " AND ip = '127.0.0.1'"),
            1);
  // Searches for a part of the phone number, so that it would be found within a longer text too.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM audit_log WHERE detail LIKE '%1198765%' OR target LIKE '%1198765%'"), 0);

  // The same form again: the first result, nothing new.
  Response again = Submit(g, tableA, answers);
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(Find(again.body, R"(data-response="(\d+)\")"), response);
  EXPECT_TRUE(Has(again.body, code));
  EXPECT_EQ(AuditRows("survey.response"), 1);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM survey_responses"), 1);

  // Without a prize: no game and the thank-you line.
  exec("UPDATE prizes SET active = 0");
  Guest other;
  // Open runs while the arguments are built and fills the cookie of `other`; Submit reads it
  // afterwards through the reference, so the token and the cookie belong together. No phone is
  // posted, so no consent is needed.
  Response plain = Submit(other, tableB,
                          {{"form_token", Token(Open(other, tableB))},
                           {"q_" + std::to_string(Question(0)), "5"},
                           {"q_" + std::to_string(Question(1)), "5"},
                           {"q_" + std::to_string(Question(2)), "5"},
                           {"q_" + std::to_string(Question(3)), "10"}});
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_TRUE(Has(plain.body, "Seu retorno faz diferença. Esperamos você na próxima visita!"));
  EXPECT_FALSE(Has(plain.body, "SurveyReveal"));
}

// Takes the token's bonds one at a time: its age, its table, its device and the key of the running
// server. In each part the rest of the request is kept good, so that a refusal can be put down to
// the one thing changed.
TEST_F(SurveyPagesTest, FormTokenRules) {
  SurveyOn();
  Start();
  const std::string expired = "O formulário expirou. Abra a pesquisa novamente.";
  struct Case {
    const char* name;
    std::chrono::seconds renderedAt;  // from t0
    std::chrono::seconds postedAt;
    bool accepted;
  };
  // The window reaches 3600 s back and 30 s ahead. A form issued at t0 passes at t0 + 3599 s and
  // fails at t0 + 3601 s; one issued at t0 + 30 s and posted at t0 passes, one issued at t0 + 31 s
  // fails.
  const Case cases[] = {{"3599 s later", 0s, 3599s, true},
                        {"3601 s later", 0s, 3601s, false},
                        {"issued 30 s ahead", 30s, 0s, true},
                        {"issued 31 s ahead", 31s, 0s, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Guest g;
    // The page takes its issue time from this clock, so the clock is moved before the form is
    // opened and again before it is posted.
    envClock.Set(t0 + c.renderedAt);
    const std::string token = Token(Open(g, tableA));
    envClock.Set(t0 + c.postedAt);
    Response r = Submit(g, tableA, Answers(token));
    EXPECT_EQ(r.status, c.accepted ? 200 : 422);
    EXPECT_EQ(Has(r.body, expired), !c.accepted);
  }
  // The forms below are opened and posted at the same instant, so their age cannot be the cause of
  // a refusal.
  envClock.Set(t0);

  // Bound to its table and its device.
  Guest g;
  const std::string token = Token(Open(g, tableA));
  // The same device and a token still in its hour; only the table differs, and the table token is
  // part of what the MAC covers.
  Response foreignTable = Submit(g, tableB, Answers(token));
  EXPECT_EQ(foreignTable.status, 422);
  EXPECT_TRUE(Has(foreignTable.body, expired));
  Guest stranger;
  // Opening the page gives this guest a cookie of its own. Without it the refusal below could come
  // from the missing cookie and not from the foreign client id.
  Open(stranger, tableA);
  Response foreignDevice = Submit(stranger, tableA, Answers(token));
  EXPECT_EQ(foreignDevice.status, 422);
  // The re-rendered form keeps the answers and carries a fresh token.
  EXPECT_TRUE(Has(foreignDevice.body, "value=\"Ana\""));
  EXPECT_NE(Token(foreignDevice), token);

  // Without the cookie: refused, and the form shown again sets one whose
  // token passes.
  Guest fresh;
  // The refusal does two things at once: its Set-Cookie is kept in `fresh`, and its form is signed
  // for that new client id. That is why the next submission can use the token from this page.
  Response noCookie = Submit(fresh, tableB, Answers(token));
  EXPECT_EQ(noCookie.status, 422);
  EXPECT_TRUE(Has(noCookie.body, expired));
  ASSERT_FALSE(fresh.cookie.empty());
  EXPECT_EQ(Submit(fresh, tableB, Answers(Token(noCookie))).status, 200);

  // A new process has a new key: every earlier form is refused.
  Guest before;
  const std::string old = Token(Open(before, tableB));
  // The guest's cookie, the table and the clock stay as they are; the signing key is all that
  // should separate the old token from a good one.
  Stop();
  Start();
  Response restarted = Submit(before, tableB, Answers(old));
  EXPECT_EQ(restarted.status, 422);
  EXPECT_TRUE(Has(restarted.body, expired));
}

// One token serves all the cases, since a refused form can be posted again. The seven posts here
// stay under the twelve a minute that a table is allowed; cases beyond that would meet 429 instead
// of their own refusal.
TEST_F(SurveyPagesTest, RefusalsShowTheFormAgain) {
  SurveyOn();
  Start();
  Guest g;
  const std::string token = Token(Open(g, tableA));
  struct Case {
    const char* name;
    Fields fields;
    std::string headers;
    int status;
    std::string text;
  };
  Fields badBirthday = Answers(token);
  // Index 9 is the birthday in Answers. "1/12" splits into parts of one and two bytes, and both
  // must have two.
  badBirthday[9] = {"birthday", "1/12"};
  Fields badQuestion = Answers(token);
  badQuestion.emplace_back("q_0", "1");
  Fields noConsent = Answers(token);
  // The consent is the last field of Answers, which leaves the phone without it.
  noConsent.pop_back();
  // The case with the foreign port claims "same-origin" in Sec-Fetch-Site and so gets as far as
  // the page, which compares the Origin itself and answers 403 with the form. The cross-site post
  // at the end of the test gets a bare line of text instead.
  const Case cases[] = {
      {"oversized body", {{"form_token", token}, {"name", std::string(33000, 'a')}}, "", 422, "Formulário inválido."},
      {"birthday of one digit", badBirthday, "", 422, "Aniversário inválido. Use dia/mês."},
      {"question id 0", badQuestion, "", 422, "Pergunta inválida."},
      {"origin on another port", Answers(token), "Sec-Fetch-Site: same-origin\r\nOrigin: https://test:8443\r\n", 403,
       "Origem inválida."},
      {"phone without consent", noConsent, "", 422,
       "Revise as respostas, o WhatsApp e o consentimento para guardar o contato."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = Submit(g, tableA, c.fields, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(Has(r.body, c.text)) << r.body.substr(0, 300);
    EXPECT_FALSE(Token(r).empty()) << "a fresh form";
  }
  // The store's refusal keeps every posted answer.
  Response refused = Submit(g, tableA, noConsent);
  // The first element is spelled out as a pair because the list takes its type from it. In the
  // pattern, `[^>]*` cannot leave the tag, so "checked" must stand on that very input.
  for (const auto& [id, value] : {std::pair{Question(0), "5"}, {Question(3), "9"}, {Question(4), "Agilidade"}}) {
    EXPECT_TRUE(std::regex_search(
        refused.body, std::regex("name=\"q_" + std::to_string(id) + "\" value=\"" + value + "\"[^>]*checked")))
        << id;
  }
  // The chain refuses a cross-site post before the page sees it.
  Response crossSite = Submit(g, tableA, Answers(token), "Sec-Fetch-Site: cross-site\r\n");
  EXPECT_EQ(crossSite.status, 403);
  EXPECT_EQ(crossSite.body, "Origem da requisição não permitida.\n");
  // Counts over the whole test: none of the refusals above may have left a response behind.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM survey_responses"), 0);
}

// Posts that carry only the token, without any answer, use up the allowance as well. The
// thirteenth is a complete form, so its 429 comes from the count and not from its content.
TEST_F(SurveyPagesTest, ATableGetsTwelveSubmissionsAMinute) {
  SurveyOn();
  Start();
  Guest g;
  const std::string token = Token(Open(g, tableA));
  for (int i = 0; i < 12; ++i) ASSERT_NE(Submit(g, tableA, {{"form_token", token}}).status, 429) << i;
  Response limited = Submit(g, tableA, Answers(token));
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.header.Get("Retry-After"), "60");
  EXPECT_TRUE(Has(limited.body, "Aguarde um minuto para enviar novamente."));
  // The token was made for table A and is not good here; the check is only that the answer is
  // something other than 429.
  EXPECT_NE(Submit(g, tableB, {{"form_token", token}}).status, 429) << "another table has its own count";
}

// Leaves out the header that marks a request as HTTPS, for the page and for the post.
TEST_F(SurveyPagesTest, PlainHTTPIsSentToHTTPSAndTheTokenStaysOutOfTheLog) {
  SurveyOn();
  Start();
  Response r = Do("GET", path(tableA));
  EXPECT_EQ(r.status, 403);
  EXPECT_TRUE(Has(r.body, "https_required"));
  Response post = Do("POST", path(tableA), kForm, "form_token=x");
  EXPECT_EQ(post.status, 403);
  // Both requests carried the table's token in their path, so a log that wrote the path in full
  // would contain it.
  EXPECT_FALSE(Has(logw.Text(), tableA.PublicToken));
}

// ---- Admin pages ----

class SurveyAdminTest : public SurveyPagesTest {
 protected:
  // Goes first in each admin test: Get and Post send the cookie and the form token of the `admin`
  // it signs in.
  void Run() {
    Start();
    admin = SignIn("admin");
  }
  Response Get(const std::string& p) { return Do("GET", p, std::string(kHTTPS) + admin.Cookie()); }
  Response Post(const std::string& p, const Fields& fields) {
    // The session's form token is put in front, so the tests list only the fields they are about.
    Fields all{{"csrf_token", admin.session.CSRFToken}};
    all.insert(all.end(), fields.begin(), fields.end());
    return Do("POST", p, std::string(kHTTPS) + admin.Cookie() + kForm, Body(all));
  }
  // A voucher of a response at table A, created at `created`.
  void Voucher(const std::string& code, const std::string& created, const std::string& expires,
               const std::string& redeemed = "NULL") {
    // The voucher finds its response through last_insert_rowid(), which SQLite keeps per
    // connection, so no other insert may come between the two statements. `redeemed` goes into the
    // SQL as it stands: NULL, or a time with its own quotes.
    exec("INSERT INTO survey_responses (establishment_id, table_id, client_id, created_at) VALUES (" +
         std::to_string(casa.ID) + ", " + std::to_string(tableA.ID) + ", 'c', '" + created + "')");
    exec(
        "INSERT INTO vouchers (establishment_id, response_id, prize_id, code, created_at, expires_at, redeemed_at) "
        "VALUES (" +
        std::to_string(casa.ID) + ", last_insert_rowid(), (SELECT id FROM prizes WHERE position = 1), '" + code +
        "', '" + created + "', '" + expires + "', " + redeemed + ")");
  }
  // The day of the last visit is the number of customers so far plus one: the first gets
  // 2026-03-01, the second 2026-03-02. With one digit for the day this works for nine customers at
  // most. The values are pasted into the SQL, so a name must not contain an apostrophe.
  void Customer(const std::string& phone, const std::string& name, int lastNPS) {
    exec("INSERT INTO customers (establishment_id, phone, name, consent_at, last_seen_at, last_nps) VALUES (" +
         std::to_string(casa.ID) + ", '" + phone + "', '" + name + "', 'x', '2026-03-0" +
         std::to_string(Scalar("SELECT COUNT(*) FROM customers") + 1) + "T00:00:00.000Z', " + std::to_string(lastNPS) +
         ")");
  }
  Login admin;
};

// Keeps the menu's order, which the check that one entry directly follows another relies on.
std::vector<std::string> MenuLabels(const nlohmann::json& menu) {
  std::vector<std::string> out;
  for (const auto& line : menu) out.push_back(line["Label"]);
  return out;
}

TEST_F(SurveyAdminTest, AdministratorsOnlyAndTheirMenu) {
  Run();
  for (const char* role : {"manager", "waiter"}) {
    const Login who = SignIn(role);
    for (const char* p : {"/admin/pesquisa", "/admin/clientes", "/admin/pesquisa/feed"}) {
      Response r = Do("GET", p, std::string(kHTTPS) + who.Cookie());
      EXPECT_EQ(r.status, 403) << role << " " << p;
      EXPECT_TRUE(Has(r.body, "Acesso negado.")) << role << " " << p;
    }
  }
  EXPECT_EQ(Get("/admin/clientes").status, 200);

  // Builds the menu from the running server's layout rules without rendering a page, so a role is
  // tested by changing one field. `d.User` has to hold a user before `labels` writes the role into
  // it.
  views::Data d;
  d.Rules = &srv->Registered().layouts;
  d.Path = "/admin/pesquisa";
  d.User = store::User{};
  // Both tools return empty text, as only the menu's labels are read.
  const views::detail::LayoutTools tools{[](std::string_view, int) { return std::string(); },
                                         [](std::string_view) { return std::string(); }};
  auto labels = [&](const char* role) {
    d.User->Role = role;
    return MenuLabels(views::detail::PageContext(d, views::detail::Layout::Base, tools)["Layout"]["Menu"]);
  };
  const std::vector<std::string> forAdmin = labels("admin");
  const auto at = std::find(forAdmin.begin(), forAdmin.end(), "Pesquisa & fidelidade");
  // Both assertions come before `at + 1` is read: the entry must exist and must not be the last.
  ASSERT_NE(at, forAdmin.end());
  ASSERT_NE(at + 1, forAdmin.end());
  EXPECT_EQ(*(at + 1), "Clientes");
  for (const char* role : {"manager", "waiter"}) {
    const std::vector<std::string> menu = labels(role);
    EXPECT_EQ(std::count(menu.begin(), menu.end(), "Pesquisa & fidelidade"), 0) << role;
    EXPECT_EQ(std::count(menu.begin(), menu.end(), "Clientes"), 0) << role;
  }
}

// Checks the same figures twice, as JSON from the feed and as text in the page, after looking at
// the page without any responses.
TEST_F(SurveyAdminTest, MetricsTabAndFeed) {
  Run();
  Response page = Get("/admin/pesquisa");
  ASSERT_EQ(page.status, 200) << page.body;
  for (const char* text :
       {"Hoje", "7 dias", "30 dias", "<h2>NPS</h2>", "<h2>CSAT</h2>", "<h2>Avaliações</h2>", "<h2>Vouchers</h2>",
        "Ainda não há avaliações neste período.", "data-vue=\"SurveyMetrics\""}) {
    EXPECT_TRUE(Has(page.body, text)) << text;
  }
  EXPECT_EQ(testing::HTMLProblems(page.body), std::vector<std::string>{});
  // 14 is not an offered period, so the page falls back to one day, while 30 is passed on to the
  // feed's address.
  EXPECT_TRUE(Has(Get("/admin/pesquisa?dias=14").body, "/admin/pesquisa/feed?dias=1"));
  EXPECT_TRUE(Has(Get("/admin/pesquisa?dias=30").body, "/admin/pesquisa/feed?dias=30"));
  // An unknown tab is no error: the page comes with its tab links but without a panel.
  Response unknown = Get("/admin/pesquisa?aba=outra");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_TRUE(Has(unknown.body, "?aba=resgate"));
  EXPECT_FALSE(Has(unknown.body, "survey-panel"));

  // The store counts the metrics' days by the system clock.
  const auto now = std::chrono::floor<std::chrono::milliseconds>(env::SystemNow());
  const std::string older = store::FormatTime(now - 2s), newer = store::FormatTime(now - 1s);
  exec("INSERT INTO survey_responses (establishment_id, table_id, client_id, created_at, nps, csat) VALUES (" +
       std::to_string(casa.ID) + ", " + std::to_string(tableA.ID) + ", 'c', '" + older + "', 9, 4.5)");
  exec("INSERT INTO survey_responses (establishment_id, table_id, client_id, created_at) VALUES (" +
       std::to_string(casa.ID) + ", " + std::to_string(tableA.ID) + ", 'c', '" + newer + "')");
  Response feed = Get("/admin/pesquisa/feed?dias=7");
  ASSERT_EQ(feed.status, 200);
  EXPECT_EQ(feed.header.Get("Cache-Control"), "no-store");
  // The ordered type keeps the keys as they were sent; the plain json type would sort them and the
  // comparison below would say nothing about the order.
  const nlohmann::ordered_json j = nlohmann::ordered_json::parse(feed.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Count", "Leads", "Emitted", "Redeemed", "NPS", "CSAT", "RedemptionRate",
                                            "Feed"}));
  EXPECT_EQ(j["Count"], 2);
  ASSERT_EQ(j["Feed"].size(), 2u);
  // The newest response comes first. It has no scores, and they must arrive as null, not as 0,
  // which would be a real and very low NPS.
  EXPECT_EQ(j["Feed"][0],
            (nlohmann::ordered_json{{"Table", "Mesa 5"}, {"CreatedAt", newer}, {"NPS", nullptr}, {"CSAT", nullptr}}));
  EXPECT_EQ(j["Feed"][1]["NPS"], 9);
  EXPECT_EQ(j["Feed"][1]["CSAT"], 4.5);
  // The page writes the same figures: comma decimals, local time, a dash.
  Response filled = Get("/admin/pesquisa");
  for (const std::string& text :
       {"<td>" + views::SurveyTime(older, "America/Sao_Paulo") + "</td><td>9</td><td>4,50</td>",
        "<td>" + views::SurveyTime(newer, "America/Sao_Paulo") + "</td><td>—</td><td>—</td>", std::string("100,0")}) {
    EXPECT_TRUE(Has(filled.body, text)) << text;
  }
}

// Two kinds of refusal are told apart: data the store rejects brings the page back with the dialog
// open, while a number the handler cannot read ends in one line of plain text.
TEST_F(SurveyAdminTest, EditingForms) {
  Run();
  // Options: one per line, trimmed, blank lines dropped.
  Response saved =
      Post("/admin/pesquisa/perguntas",
           {{"text", "Destaques"}, {"kind", "tags"}, {"active", "on"}, {"options", "Rápido\n\n Simpático \r"}});
  EXPECT_EQ(saved.status, 303);
  EXPECT_EQ(saved.header.Get("Location"), "/admin/pesquisa?aba=perguntas&ok=salvo");
  // The posted text splits into "Rápido", "" and " Simpático \r"; the empty line goes, and
  // trimming takes the blanks and the carriage return.
  EXPECT_EQ(Text("SELECT options FROM survey_questions ORDER BY id DESC LIMIT 1"), R"(["Rápido","Simpático"])");
  EXPECT_TRUE(Has(Get("/admin/pesquisa?aba=perguntas&ok=salvo").body, "Alterações salvas."));
  EXPECT_EQ(Text("SELECT action FROM audit_log ORDER BY id DESC LIMIT 1"), "survey.question.save");

  // A refused question reopens its dialog.
  Response badQuestion = Post("/admin/pesquisa/perguntas", {{"text", ""}, {"kind", "nps"}});
  EXPECT_EQ(badQuestion.status, 400);
  EXPECT_TRUE(Has(badQuestion.body, "Revise os campos informados."));
  // `[^>]*` stays within the tag, so the attribute must belong to this dialog.
  EXPECT_TRUE(std::regex_search(badQuestion.body, std::regex(R"(id="modal-pergunta"[^>]*data-open)")));

  // Toggle wins over delete and is audited as a save.
  const std::string prize = std::to_string(Scalar("SELECT id FROM prizes WHERE position = 1"));
  // Sends both commands at once. The prize was active, so a toggle leaves it at 0; had it been
  // deleted, the query below would find no row and throw.
  EXPECT_EQ(Post("/admin/pesquisa/premios/" + prize,
                 {{"name", "Doce da casa"}, {"weight", "30"}, {"operation", "toggle"}, {"action", "delete"}})
                .status,
            303);
  EXPECT_EQ(Scalar("SELECT active FROM prizes WHERE id = " + prize), 0);
  EXPECT_EQ(Text("SELECT action || '|' || target FROM audit_log ORDER BY id DESC LIMIT 1"), "prize.save|" + prize);

  // A weight that is no number reaches the store as 0, which refuses it.
  Response badWeight = Post("/admin/pesquisa/premios", {{"name", "Brinde"}, {"weight", "abc"}});
  EXPECT_EQ(badWeight.status, 400);
  EXPECT_TRUE(Has(badWeight.body, "Revise os campos informados."));
  EXPECT_TRUE(Has(badWeight.body, "aria-label=\"Prêmios e regras\""));
  EXPECT_TRUE(std::regex_search(badWeight.body, std::regex(R"(id="modal-premio"[^>]*data-open)")));

  struct Plain {
    const char* path;
    Fields fields;
    const char* text;
  };
  // "0" is refused like "x": a birthday prize must be a usable id, not just a number.
  const Plain plain[] = {
      {"/admin/pesquisa/premios",
       {{"name", "Brinde"}, {"weight", "5"}, {"daily_limit", "abc"}},
       "Limite diário inválido.\n"},
      {"/admin/pesquisa/regras",
       {{"game_mode", "wheel"}, {"birthday_prize_id", "x"}},
       "Prêmio de aniversário inválido.\n"},
      {"/admin/pesquisa/regras",
       {{"game_mode", "wheel"}, {"birthday_prize_id", "0"}},
       "Prêmio de aniversário inválido.\n"},
  };
  // Taken before the refused forms, so the same count afterwards shows that none of them added a
  // prize.
  const std::int64_t prizes = Scalar("SELECT COUNT(*) FROM prizes");
  for (const Plain& p : plain) {
    Response r = Post(p.path, p.fields);
    EXPECT_EQ(r.status, 400) << p.text;
    EXPECT_EQ(r.body, p.text);
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM prizes"), prizes);
  // An empty limit is not an unreadable one: it means no daily limit and is stored as NULL.
  EXPECT_EQ(Post("/admin/pesquisa/premios", {{"name", "Brinde"}, {"weight", "5"}, {"daily_limit", ""}}).status, 303);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM prizes WHERE name = 'Brinde' AND daily_limit IS NULL"), 1);
  EXPECT_EQ(Post("/admin/pesquisa/regras",
                 {{"enabled", "on"}, {"game_mode", "boxes"}, {"participation_rule", "free"}, {"reeval_hours", "12"}})
                .status,
            303);
  // Three columns run together: "boxes", then 12 hours, then 1 for the survey switched on.
  EXPECT_EQ(Text("SELECT game_mode || reeval_hours || survey_enabled FROM survey_settings"), "boxes121");
}

// At t0, 15:00 UTC on 9 March, the first voucher has 23 hours left, the second ran out the day
// before, and the third is still within its time but already redeemed, so its refusal cannot be
// about the expiry.
TEST_F(SurveyAdminTest, Redemption) {
  Run();
  Voucher("RES-000042", "2026-03-09T14:00:00.000Z", "2026-03-10T14:00:00.000Z");
  Voucher("RES-000043", "2026-03-07T14:00:00.000Z", "2026-03-08T14:00:00.000Z");
  Voucher("RES-000044", "2026-03-09T13:00:00.000Z", "2026-03-10T13:00:00.000Z", "'2026-03-09T13:30:00.000Z'");
  struct Case {
    const char* code;
    int status;
    const char* text;
  };
  const Case cases[] = {{"RES-000043", 400, "Voucher expirado."},
                        {"RES-000044", 400, "Voucher já resgatado."},
                        {"RES-999999", 400, "Código inválido."}};
  for (const Case& c : cases) {
    Response r = Post("/admin/pesquisa/resgate", {{"code", c.code}, {"confirm", "yes"}});
    EXPECT_EQ(r.status, c.status) << c.code;
    EXPECT_TRUE(Has(r.body, c.text)) << c.code;
    EXPECT_TRUE(Has(r.body, "aria-label=\"Resgate\"")) << c.code;
  }
  // Without "confirm" the code is only looked up, and the check for zero audit rows below shows
  // that nothing was redeemed. Blanks and lower case in the typed code are accepted.
  Response looked = Post("/admin/pesquisa/resgate", {{"code", " res-000042 "}});
  EXPECT_EQ(looked.status, 200);
  for (const char* text :
       {"Doce da casa", "Mesa 5 · Emitido em 09/03/2026 11:00", "Validade: 10/03/2026 11:00", "Confirmar resgate"}) {
    EXPECT_TRUE(Has(looked.body, text)) << text;
  }
  EXPECT_EQ(AuditRows("voucher.redeem"), 0);
  Response redeemed = Post("/admin/pesquisa/resgate", {{"code", "res-000042"}, {"confirm", "yes"}});
  EXPECT_EQ(redeemed.status, 200);
  EXPECT_TRUE(Has(redeemed.body, "Resgatado em 09/03/2026 12:00"));
  // Typed in lower case, audited in the form in which it is stored.
  EXPECT_EQ(Text("SELECT target FROM audit_log WHERE action = 'voucher.redeem'"), "RES-000042");

  // A database failure is not an invalid code.
  exec("DROP TABLE vouchers");
  Response broken = Post("/admin/pesquisa/resgate", {{"code", "RES-000042"}, {"confirm", "yes"}});
  EXPECT_EQ(broken.status, 500);
  EXPECT_TRUE(Has(logw.Text(), "Falha na persistência"));
}

TEST_F(SurveyAdminTest, CustomersPageDeletionAndExport) {
  Run();
  // The names are chosen for the export: one begins like a formula, one hides its "@" behind a
  // blank, and one contains the field separator.
  Customer("11987654321", "=SOMA(A1)", 10);
  Customer("11912345678", " @x", 7);
  Customer("11900000000", "Bar; Cia", 3);
  Response page = Get("/admin/clientes");
  ASSERT_EQ(page.status, 200);
  for (const char* text : {"(11) 9xxxx-4321", "title=\"11987654321\"", "Promotores 9–10", "Aniversariantes do mês",
                           "https://wa.me/5511987654321", "Exportar CSV", "Excluir contato"}) {
    EXPECT_TRUE(Has(page.body, text)) << text;
  }
  EXPECT_EQ(testing::HTMLProblems(page.body), std::vector<std::string>{});
  // None of the customers above was given a consent to promotions, so this filter finds nobody;
  // the export with the same filter further down is the title line alone.
  EXPECT_TRUE(Has(Get("/admin/clientes?filtro=promo").body, "Nenhum contato neste filtro."));

  for (const char* p : {"/admin/clientes?filtro=xyz", "/admin/clientes/export?filtro=xyz"}) {
    Response r = Get(p);
    EXPECT_EQ(r.status, 400) << p;
    EXPECT_EQ(r.body, "Filtro inválido.\n") << p;
  }
  // A wrong filter is the request's fault and must not show up in the log as a database failure.
  EXPECT_FALSE(Has(logw.Text(), "Falha na persistência"));
  Response pdf = Get("/admin/clientes/export?format=pdf");
  EXPECT_EQ(pdf.status, 400);
  EXPECT_EQ(pdf.body, "Formato inválido.\n");

  // The escapes are the byte-order mark. A hex escape takes in every hex digit that follows, so
  // the title may directly follow it only because "N" is not one.
  const std::string title =
      "\xEF\xBB\xBFNome;WhatsApp;Link WhatsApp;Visitas;Último NPS;Aniversário;Aceita promoções;Voucher;Prêmio\n";
  Response csv = Get("/admin/clientes/export");
  ASSERT_EQ(csv.status, 200);
  EXPECT_EQ(csv.header.Get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.header.Get("Content-Disposition"), "attachment; filename=\"clientes.csv\"");
  EXPECT_TRUE(csv.body.starts_with(title));
  EXPECT_TRUE(Has(csv.body, "\n'=SOMA(A1);11987654321;"));
  // Trimming only decides whether the apostrophe is needed; the cell keeps its leading blank
  // behind it.
  EXPECT_TRUE(Has(csv.body, "\n' @x;11912345678;"));
  // The separator inside the name puts the cell in quotes, or the columns after it would shift.
  EXPECT_TRUE(Has(csv.body, "\n\"Bar; Cia\";11900000000;"));
  EXPECT_EQ(Get("/admin/clientes/export?format=xlsx").body, csv.body);
  // The oldest export row is the unfiltered one with three customers, so the exports refused
  // earlier were not audited.
  EXPECT_EQ(Text("SELECT target || '|' || detail FROM audit_log WHERE action = 'customers.export' ORDER BY id LIMIT 1"),
            "clientes.csv|Filtro: all · 3 clientes");
  EXPECT_EQ(Get("/admin/clientes/export?filtro=promo&format=csv").body, title);

  const std::string id = std::to_string(Scalar("SELECT id FROM customers WHERE phone = '11912345678'"));
  // The deletion that follows with the same id succeeds, which shows that this attempt left the
  // customer in place.
  Response unconfirmed = Post("/admin/clientes/" + id + "/excluir", {});
  EXPECT_EQ(unconfirmed.status, 400);
  EXPECT_EQ(unconfirmed.body, "Confirme a exclusão.\n");
  Response deleted = Post("/admin/clientes/" + id + "/excluir", {{"confirm", "yes"}});
  EXPECT_EQ(deleted.status, 303);
  EXPECT_EQ(deleted.header.Get("Location"), "/admin/clientes?ok=excluido");
  EXPECT_TRUE(Has(Get("/admin/clientes?ok=excluido").body, "Registro excluído."));
  EXPECT_EQ(Text("SELECT target FROM audit_log WHERE action = 'survey.customer.delete'"), id);
  // The row is gone by now, so deleting it again finds nothing.
  EXPECT_EQ(Post("/admin/clientes/" + id + "/excluir", {{"confirm", "yes"}}).status, 404);
}

// Guests reach the survey only through an active survey button: switched on
// without one, the page says so and links to Botões.
TEST_F(SurveyAdminTest, WarnsWhileTheSurveyIsOnWithoutAnActiveButton) {
  Run();
  const std::string warning = "nenhum botão de pesquisa está ativo";
  exec("UPDATE call_buttons SET active = 0 WHERE kind = 'survey'");
  // With the survey off a missing button is no problem, so there is nothing to warn about.
  EXPECT_FALSE(Has(Get("/admin/pesquisa").body, warning)) << "survey off";
  SurveyOn();
  // Asks for another tab than the first, as the warning belongs to the page and not to one panel.
  const std::string page = Get("/admin/pesquisa?aba=premios").body;
  EXPECT_TRUE(Has(page, warning));
  EXPECT_TRUE(Has(page, "<a href=\"/admin/botoes\">Ativar o botão em Botões</a>"));
  exec("UPDATE call_buttons SET active = 1 WHERE kind = 'survey'");
  EXPECT_FALSE(Has(Get("/admin/pesquisa").body, warning)) << "button on";
}

// The list shows a birthday day first, as the guest typed it; the export
// keeps it as stored.
TEST_F(SurveyAdminTest, CustomersListShowsBirthdaysDayFirst) {
  Run();
  Customer("11987654321", "Ana", 10);
  Customer("11912345678", "Bia", 7);
  // The two stored shapes, with and without a year, are written directly to the table: "03-15" is
  // shown as "15/03" and "1990-12-01" as "01/12/1990".
  exec("UPDATE customers SET birthday = '03-15' WHERE phone = '11987654321'");
  exec("UPDATE customers SET birthday = '1990-12-01' WHERE phone = '11912345678'");
  const std::string page = Get("/admin/clientes").body;
  for (const char* shown : {"<td>15/03</td>", "<td>01/12/1990</td>"}) EXPECT_TRUE(Has(page, shown)) << shown;
  // Searches the whole page, so the stored form may not appear in an attribute either.
  for (const char* stored : {"03-15", "1990-12-01"}) EXPECT_FALSE(Has(page, stored)) << stored;
  const std::string csv = Get("/admin/clientes/export").body;
  for (const char* stored : {";03-15;", ";1990-12-01;"}) EXPECT_TRUE(Has(csv, stored)) << stored;
}

}  // namespace
}  // namespace corvanel::web::survey::survey_pages_tests
