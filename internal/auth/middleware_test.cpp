#include "auth/middleware.h"

#include <gtest/gtest.h>

#include "auth/auth.h"
#include "db/db.h"
#include "db/migrate.h"
#include "db/testing.h"
#include "env/system.h"
#include "httpd/recorder.h"
#include "sqlitestore/store.h"

namespace corvanel::auth {
namespace {

using namespace std::chrono;

httpd::Request Req(std::string method, std::string target, std::string cookies = "") {
  httpd::Request r;
  r.method = std::move(method);
  r.target = target;
  httpd::SplitTarget(target, r.path, r.raw_path, r.raw_query);
  if (!cookies.empty()) r.header.Add("Cookie", cookies);
  return r;
}

// Runs `h` and reports whether the inner handler was reached.
struct Probe {
  bool reached = false;
  httpd::Handler Inner() {
    return [this](httpd::ResponseWriter& w, httpd::Request&) {
      reached = true;
      w.WriteHeader(204);
    };
  }
};

TEST(SafeNext, KeepsOnlyLocalPaths) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/admin/mesas?x=1", "/admin/mesas?x=1"},
      {"/painel", "/painel"},
      {"", ""},
      {"admin", ""},
      {"//evil.example/x", ""},
      {"/a\\b", ""},
      {"https://evil.example/x", ""},
      {"/x\r\nLocation: y", ""},
      {"/x\n", ""},
      {"/%zz", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SafeNext(in), want) << in;
}

TEST(PinLoginPath, OnlyValidSlugsUnderTheNamespace) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"corvanel-pin=casa-1", "/login/pin/casa-1"},
      {"corvanel-pin=Casa", ""},
      {"corvanel-pin=ca.sa", ""},
      {"corvanel-pin=c", ""},
      {"corvanel-pin=" + std::string(61, 'a'), ""},
      {"corvanel-pin=" + std::string(60, 'a'), "/login/pin/" + std::string(60, 'a')},
  };
  for (const auto& [cookie, want] : cases) {
    auto r = Req("GET", "/painel", cookie);
    EXPECT_EQ(PinLoginPath(r), want) << cookie;
  }
  // With a namespace only the namespaced cookie counts.
  Probe p;
  std::string got;
  auto h = WithCookieNamespace("loja", [&](httpd::ResponseWriter&, httpd::Request& r) { got = PinLoginPath(r); });
  httpd::ResponseRecorder w;
  auto r = Req("GET", "/painel", "corvanel-pin=casa; corvanel-pin_loja=loja-2");
  h(w, r);
  EXPECT_EQ(got, "/login/pin/loja-2");
}

TEST(Cookies, ReadSkipsMalformedPartsAndWriteFollowsTheAttributes) {
  httpd::Request r;
  r.header.Add("Cookie", "a=1; bad name=2; ;=3; q=\"quoted\"; ctl=x\x01y; a=second");
  r.header.Add("Cookie", "b=2");
  auto all = ReadCookies(r);
  std::vector<std::string> names;
  for (const auto& c : all) names.push_back(c.Name + "=" + c.Value);
  EXPECT_EQ(names, (std::vector<std::string>{"a=1", "q=quoted", "a=second", "b=2"}));
  EXPECT_EQ(ReadCookie(r, "a")->Value, "1");
  EXPECT_FALSE(ReadCookie(r, "zz"));

  Cookie c;
  c.Name = "corvanel_session";
  c.Value = "tok";
  c.Path = "/";
  c.MaxAge = 60;
  c.Expires = system_clock::from_time_t(1700000000);
  c.HttpOnly = true;
  c.Secure = true;
  c.SameSite = SameSite::Lax;
  EXPECT_EQ(c.String(),
            "corvanel_session=tok; Path=/; Expires=Tue, 14 Nov 2023 22:13:20 GMT; Max-Age=60; HttpOnly; Secure; "
            "SameSite=Lax");
  Cookie del{.Name = "zev_session", .Path = "/", .MaxAge = -1, .HttpOnly = true};
  EXPECT_EQ(del.String(), "zev_session=; Path=/; Max-Age=0; HttpOnly");
  Cookie bad{.Name = "a b", .Value = "x"};
  EXPECT_EQ(bad.String(), "");
  Cookie odd{.Name = "x", .Value = "a;b c\"d"};
  EXPECT_EQ(odd.String(), "x=\"ab cd\"");
}

TEST(RequireUser, AnswersByPath) {
  Probe p;
  auto h = RequireUser(p.Inner());
  struct Case {
    std::string target, cookies;
    int status;
    std::string location, body;
  };
  const std::vector<Case> cases = {
      {"/api/calls", "", 401, "", "{\"error\":\"Autenticação necessária.\"}\n"},
      {"/painel/x", "corvanel-pin=casa", 303, "/login/pin/casa", ""},
      {"/painel", "", 303, "/login?next=%2Fpainel", ""},
      {"/admin?x=1&y=2", "corvanel-pin=casa", 303, "/login?next=%2Fadmin%3Fx%3D1%26y%3D2", ""},
  };
  for (const auto& c : cases) {
    httpd::ResponseRecorder w;
    auto r = Req("GET", c.target, c.cookies);
    h(w, r);
    EXPECT_EQ(w.status, c.status) << c.target;
    EXPECT_EQ(w.header.Get("Location"), c.location) << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(w.body, c.body);
      EXPECT_EQ(w.header.Get("Content-Type"), "application/json");
    }
  }
  EXPECT_FALSE(p.reached);

  httpd::ResponseRecorder w;
  auto r = Req("GET", "/painel");
  SetIdentity(r, store::User{.ID = 3, .Role = "waiter"}, store::Session{});
  h(w, r);
  EXPECT_TRUE(p.reached);
}

TEST(RequireAnyRole, OnlyListedRolesPass) {
  for (const auto& [role, pass] : std::vector<std::pair<std::string, bool>>{
           {"admin", true}, {"manager", true}, {"waiter", false}, {"courier", false}}) {
    Probe p;
    auto h = RequireAnyRole({"admin", "manager"})(p.Inner());
    httpd::ResponseRecorder w;
    auto r = Req("GET", "/admin/mesas");
    SetIdentity(r, store::User{.ID = 3, .Role = role}, store::Session{});
    h(w, r);
    EXPECT_EQ(p.reached, pass) << role;
    if (!pass) {
      EXPECT_EQ(w.status, 403);
      EXPECT_EQ(w.body, "Acesso negado.\n");
    }
  }
  Probe p;
  httpd::ResponseRecorder w;
  auto r = Req("GET", "/api/x");
  RequireAnyRole({"admin"})(p.Inner())(w, r);
  EXPECT_EQ(w.status, 401);
}

TEST(CSRF, HeaderOrFormFieldMustMatchTheSession) {
  const std::string tok(43, 'k');
  struct Case {
    std::string name, method, header, body;
    bool session;
    bool pass;
  };
  const std::vector<Case> cases = {
      {"get passes", "GET", "", "", false, true},
      {"header", "POST", tok, "", true, true},
      {"form field", "POST", "", "csrf_token=" + tok, true, true},
      {"wrong header beats right field", "POST", std::string(43, 'x'), "csrf_token=" + tok, true, false},
      {"no session", "POST", tok, "", false, false},
      {"short token", "POST", "k", "", true, false},
      {"long token", "POST", tok + "k", "", true, false},
      {"nothing", "POST", "", "", true, false},
  };
  for (const auto& c : cases) {
    Probe p;
    auto h = CSRF(p.Inner());
    httpd::ResponseRecorder w;
    auto r = Req(c.method, "/admin/x");
    if (!c.header.empty()) r.header.Set("X-CSRF-Token", c.header);
    if (!c.body.empty()) {
      r.header.Set("Content-Type", "application/x-www-form-urlencoded");
      r.body = httpd::Body::FromString(c.body);
    }
    if (c.session) SetIdentity(r, store::User{.ID = 1}, store::Session{.CSRFToken = tok});
    h(w, r);
    EXPECT_EQ(p.reached, c.pass) << c.name;
    if (!c.pass) {
      EXPECT_EQ(w.body, "Requisição inválida.\n") << c.name;
    }
  }
}

class LoadSessionTest : public ::testing::Test {
 protected:
  db::TempDir dir;
  std::unique_ptr<db::DB> database = db::OpenMigrated(dir / "auth.db");
  store::Time now = store::Time{} + hours(24 * 365 * 56);
  store::sqlite::Store st{database->Writer(), database->Reader(), [this] { return now; }, env::SystemRandom};
  Service svc{st.users, st.sessions, {WithCredentials(st.staff), WithCost(4), WithClock([this] { return now; })}};

  store::User AddUser(std::string role, bool active = true) {
    static int n = 0;
    auto e = st.establishments.CreateEstablishment("Casa", "casa-" + std::to_string(++n));
    store::User u{.EstablishmentID = e.ID, .Name = "Pessoa", .Email = "p" + std::to_string(n) + "@casa.br",
                  .PasswordHash = svc.Hash("senha-forte-1"), .Role = std::move(role), .Active = active};
    st.users.CreateUser(u);
    return u;
  }
};

TEST_F(LoadSessionTest, LiveSessionsOnlyAndTheNamespacedCookie) {
  auto u = AddUser("waiter");
  auto [token, session] = svc.Create(u);
  std::int64_t seen = -1;
  auto chain = [&](std::string ns) {
    return WithCookieNamespace(ns, svc.LoadSession([&](httpd::ResponseWriter&, httpd::Request& r) {
      seen = User(r) ? User(r)->ID : 0;
      if (User(r)) {
        EXPECT_EQ(Session(r)->TokenHash, session.TokenHash);
      }
    }));
  };
  auto run = [&](const httpd::Handler& h, const std::string& cookies) {
    seen = -1;
    httpd::ResponseRecorder w;
    auto r = Req("GET", "/painel", cookies);
    h(w, r);
    return seen;
  };
  EXPECT_EQ(run(chain(""), "corvanel_session=" + token), u.ID);
  EXPECT_EQ(run(chain(""), "corvanel_session=not-a-token"), 0);
  EXPECT_EQ(run(chain(""), ""), 0);
  EXPECT_EQ(run(chain("loja"), "corvanel_session=" + token), 0);
  EXPECT_EQ(run(chain("loja"), "corvanel_session_loja=" + token), u.ID);

  // Activity is recorded once five minutes have passed.
  now += minutes(6);
  EXPECT_EQ(run(chain(""), "corvanel_session=" + token), u.ID);
  EXPECT_EQ(svc.Lookup(token).first.LastSeenAt, now);

  // A waiter's session idle for a day no longer counts.
  now += hours(24);
  EXPECT_EQ(run(chain(""), "corvanel_session=" + token), 0);
}

TEST_F(LoadSessionTest, SessionCookieCarriesTheSessionLifetime) {
  auto r = Req("GET", "/login");
  auto c = NewSessionCookie(r, "tok", now + hours(24), now, true);
  EXPECT_EQ(c.Name, "corvanel_session");
  EXPECT_EQ(c.MaxAge, 86400);
  EXPECT_EQ(c.Path, "/");
  EXPECT_TRUE(c.HttpOnly && c.Secure);
  EXPECT_EQ(c.SameSite, SameSite::Lax);
}

}  // namespace
}  // namespace corvanel::auth
