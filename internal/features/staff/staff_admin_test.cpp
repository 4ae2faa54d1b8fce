// Staff administration, invitations and password resets through the whole
// server: access levels, the self and PIN rules, sessions ended with their
// session_revoked events, single-use invitation and reset links, and the
// reset mail queue with a fake mail sender.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <regex>

#include "auth/credentials.h"
#include "mail/error.h"
#include "mail/mail_sender.h"
#include "realtime/hub.h"
#include "store/account_links.h"
#include "features/invitations/invitations.h"
#include "testing/web/live_testing.h"
#include "features/signin/login.h"

namespace corvanel::web::staff {
namespace {

using namespace std::chrono_literals;
using testing::liveServerTest;

// Drives the staff, invitation and password reset pages over HTTP against a running server, then
// checks the answers against the store, the sessions and the event hub. Each test starts the
// server with Start or StartWithMail, creates people directly in the store with Person, and sends
// forms with Post (session cookie and CSRF token) or Public (neither). Mail passes through
// forwardSender into the fixture's FakeMail, where the test waits for it and cuts the link token
// out of the text. Later steps use accounts, addresses and tokens left by earlier ones, so their
// order matters.
constexpr const char* kForm = "Content-Type: application/x-www-form-urlencoded\r\n";

// A mail sender that records what it sends; it can fail, or hold every
// sending until released (to fill the reset queue).
struct FakeMail {
  struct Sent {
    std::string to, subject, text;
  };
  std::mutex mu;
  // The _any variant is needed because Send waits with a stop token, an overload
  // std::condition_variable does not have. One condition serves every change: a sending begun, a
  // mail recorded and the release.
  std::condition_variable_any cv;
  std::vector<Sent> sent;
  bool enabled = true;
  bool fail = false;
  bool hold = false;
  // Counted before a sending is held or fails, so it can run ahead of sent.size().
  int entered = 0;  // sendings begun

  // Waits up to 10 seconds for `n` mails.
  bool WaitSent(std::size_t n) {
    std::unique_lock lock(mu);
    // True as soon as at least `n` mails are recorded, false after the timeout. Extra mails pass
    // too, so a test that needs an exact number checks sent.size() as well.
    return cv.wait_for(lock, 10s, [&] { return sent.size() >= n; });
  }
  bool WaitEntered(int n) {
    std::unique_lock lock(mu);
    // Sees a sending that is still held, which WaitSent cannot, because its mail is not recorded
    // yet.
    return cv.wait_for(lock, 10s, [&] { return entered >= n; });
  }
  void Release() {
    std::lock_guard lock(mu);
    // Stays false afterwards, so the held sending and all those queued behind it run through
    // without another release.
    hold = false;
    cv.notify_all();
  }
  Sent Last() {
    std::lock_guard lock(mu);
    // Needs at least one recorded mail, since back() on an empty vector is undefined; call it
    // after WaitSent has succeeded.
    return sent.back();
  }
};

// The server's sender, forwarding to the test's FakeMail.
class forwardSender : public mail::Sender {
 public:
  // Keeps only a reference: the server owns this sender, while the test keeps the FakeMail, which
  // must outlive it.
  explicit forwardSender(FakeMail& f) : f_(f) {}
  bool Enabled() const override { return f_.enabled; }
  void Send(const mail::Context& ctx, std::string_view to, std::string_view subject, std::string_view text,
            std::string_view) override {
    std::unique_lock lock(f_.mu);
    // Announced before the wait below, so that WaitEntered can tell that a sending has started
    // while it is being held.
    ++f_.entered;
    f_.cv.notify_all();
    // The wait gives up the lock, which lets Release and the Wait methods take it meanwhile. A
    // stop request ends the wait as well, so a held sending does not block a server that is
    // shutting down.
    f_.cv.wait(lock, ctx.stop, [&] { return !f_.hold; });
    // Thrown before anything is recorded: a failed sending raises `entered` but never appears in
    // `sent`.
    if (f_.fail) throw mail::Error("falha ao enviar e-mail por SMTP");
    // The arguments are views that need not live past this call, so the record takes its own
    // copies.
    f_.sent.push_back({std::string(to), std::string(subject), std::string(text)});
    f_.cv.notify_all();
  }

 private:
  FakeMail& f_;
};

class StaffAdminTest : public liveServerTest {
 protected:
  FakeMail mail;

  // Starts the server with the fake sender in place of SMTP.
  void StartWithMail() {
    st.orders.EndOrderEvents();  // the modules join them again
    srv = New(accounts, st, log, cfg, testing::withTestModules, environment);
    // Set before the handler is built and the port opened, so no request can meet the server
    // without the fake sender. A test that wants mail switched off sets mail.enabled before
    // calling StartWithMail.
    srv->SetMailSender(std::make_unique<forwardSender>(mail));
    http = std::make_unique<httpd::Server>(srv->Handler(), srv->TransportOptions());
    // Port 0 lets the system pick a free port; the address actually bound is kept in addr.
    addr = http->Listen("127.0.0.1:0");
  }

  // Creates a person of the given role in `casa` and opens a session for them directly, without
  // going through the login page. The e-mail must be new within the test. Tests build paths and
  // expected events from the ID in the returned user.
  Login Person(const std::string& role, const std::string& email, const std::string& password = "senha-antiga") {
    store::User u{.EstablishmentID = casa.ID, .Name = "Pessoa " + role, .Email = email,
                  .PasswordHash = accounts.Hash(password), .Role = role};
    st.users.CreateUser(u);
    auto [token, session] = accounts.Create(u);
    return {u, token, session};
  }
  // Looks the token up as the server's account service sees it now. Only NotFound counts as an
  // ended session; any other exception passes through and fails the test instead of looking like a
  // logout.
  bool Live(const Login& l) {
    try {
      accounts.Lookup(l.token);
      return true;
    } catch (const store::NotFound&) {
      return false;
    }
  }
  // Puts the session's own CSRF token in front of the fields, so a 403 to a Post comes from the
  // person's role and not from a missing token. `body` must already be form-encoded, e.g. %40 for
  // @.
  httpd::testing::Response Post(const Login& l, const std::string& path, const std::string& body) {
    return Do("POST", path, std::string(kHTTPS) + kForm + l.Cookie(), "csrf_token=" + l.session.CSRFToken + "&" + body);
  }
  // Sends neither cookie nor CSRF token, as a visitor who is not signed in would.
  httpd::testing::Response Public(const std::string& method, const std::string& path, const std::string& body = "") {
    return Do(method, path, std::string(kHTTPS) + kForm, body);
  }
  // The session_revoked events of a subscription, by user id.
  static std::vector<std::int64_t> Revoked(realtime::Subscription& sub) {
    std::vector<std::int64_t> out;
    std::shared_ptr<const realtime::Event> ev;
    // Takes what is queued without waiting, so an event must already have been delivered when the
    // response arrives. Reading consumes: each call reports only the events since the previous
    // one, which lets tests also use it to clear the queue. Events of other kinds are dropped.
    while (sub.TryReceive(ev) == realtime::Subscription::Status::Event) {
      if (ev->Kind == "session_revoked") out.push_back(ev->UserID);
    }
    return out;
  }
  static std::string LinkToken(const std::string& text, const std::string& path) {
    std::smatch m;
    // `path` becomes part of the pattern, so a dot in a base URL matches any character. The token
    // is the 43 letters, digits, - or _ that follow; without a match the result is "", which
    // callers check before using it in a link.
    if (!std::regex_search(text, m, std::regex(path + "([A-Za-z0-9_-]{43})"))) return "";
    return m[1];
  }
  // Raw SQL on the writer connection, for states the tests do not reach through the pages, such as
  // another establishment's sector or an invitation that has already expired.
  void Exec(const std::string& sql) { database->Writer().Acquire().Exec(sql.c_str()); }
  static bool Has(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }
};

TEST_F(StaffAdminTest, AccessLevelsOfTheRoutes) {
  Start();
  auto admin = Person("admin", "admin@casa.br");
  auto manager = Person("manager", "gerente@casa.br");
  const std::string id = std::to_string(manager.user.ID);
  // The routes that change something. The manager's row supplies a real ID, so the refusals below
  // cannot be mistaken for a missing person.
  for (const std::string& path : std::vector<std::string>{"/admin/equipe", "/admin/equipe/" + id, "/admin/equipe/" + id + "/senha",
                                  "/admin/equipe/" + id + "/excluir", "/admin/equipe/convidar",
                                  "/admin/equipe/" + id + "/convite"}) {
    EXPECT_EQ(Post(manager, path, "").status, 403) << path;
    // The first 12 characters are exactly "/login?next="; what follows is the return path, which
    // is not compared.
    EXPECT_EQ(Public("POST", path).header.Get("Location").substr(0, 12), "/login?next=") << path;
    // Without the CSRF token an administrator is refused as well.
    EXPECT_EQ(Do("POST", path, std::string(kHTTPS) + kForm + admin.Cookie(), "name=x").status, 403) << path;
  }
  EXPECT_EQ(Do("GET", "/admin/equipe", std::string(kHTTPS) + manager.Cookie()).status, 403);
  EXPECT_EQ(Do("GET", "/admin/equipe", std::string(kHTTPS) + admin.Cookie()).status, 200);

  // The link pages are public; a key of any other length is refused before
  // any lookup.
  EXPECT_EQ(Public("GET", "/esqueci-senha").status, 200);
  for (std::size_t n : {42u, 43u, 44u}) {
    for (const char* prefix : {"/convite/", "/redefinir-senha/"}) {
      // A key of 43 characters has the right length but belongs to no link. It gets the same
      // status and text as 42 and 44, so the answer does not tell a malformed key from an unknown
      // one.
      auto res = Public("GET", prefix + std::string(n, 'a'));
      EXPECT_EQ(res.status, 400) << prefix << n;
      EXPECT_EQ(res.body, "Link inválido ou expirado.\n");
      EXPECT_EQ(res.header.Get("Cache-Control"), "no-store");
    }
  }
}

TEST_F(StaffAdminTest, CreateEditPasswordAndDeleteWithTheirRules) {
  Start();
  auto admin = Person("admin", "admin@casa.br");
  // Subscribed before the first change, so that every later event of the establishment lands in
  // this queue.
  auto sub = srv->Hub()->Subscribe(casa.ID);

  // Create: a waiter with a PIN; the combined message for a bad form, the
  // PIN rule's for a manager's PIN, and a taken e-mail.
  auto made = Post(admin, "/admin/equipe", "name=Caio&email=caio%40casa.br&role=waiter&password=segredo-1&pin=1234");
  EXPECT_EQ(made.status, 303);
  EXPECT_EQ(made.header.Get("Location"), "/admin/equipe?ok=criada");
  store::User caio = st.users.UserByEmail("caio@casa.br");
  EXPECT_TRUE(caio.Active);
  ASSERT_TRUE(caio.PINHash);
  EXPECT_TRUE(auth::CheckPassword(*caio.PINHash, "1234"));
  struct Refusal {
    std::string body, message;
  };
  // Each body breaks one rule. In order: a password equal to the e-mail (its 11 characters are
  // long enough), an address with a display name, a name of 81 characters where 80 is the limit, a
  // PIN for a manager, a PIN of 3 digits, and Caio's address in other capitals, which still counts
  // as taken.
  for (const Refusal& c : {
           Refusal{"name=Bia&email=bia%40casa.br&role=manager&password=bia%40casa.br",
                   "Informe nome, e-mail válido, perfil e senha de 8 a 72 caracteres (até 72 bytes)."},
           Refusal{"name=Bia&email=Bia+%3Cbia%40casa.br%3E&role=manager&password=segredo-1",
                   "Informe nome, e-mail válido, perfil e senha de 8 a 72 caracteres (até 72 bytes)."},
           Refusal{"name=" + std::string(81, 'b') + "&email=bia%40casa.br&role=manager&password=segredo-1",
                   "Informe nome, e-mail válido, perfil e senha de 8 a 72 caracteres (até 72 bytes)."},
           Refusal{"name=Bia&email=bia%40casa.br&role=manager&password=segredo-1&pin=1234",
                   "PIN disponível apenas para garçons; use de 4 a 6 dígitos."},
           Refusal{"name=Bia&email=bia%40casa.br&role=waiter&password=segredo-1&pin=123",
                   "PIN disponível apenas para garçons; use de 4 a 6 dígitos."},
           Refusal{"name=Bia&email=CAIO%40casa.br&role=waiter&password=segredo-1", "Já existe uma pessoa com esse e-mail."},
       }) {
    auto res = Post(admin, "/admin/equipe", c.body);
    EXPECT_EQ(res.status, 400) << c.body;
    EXPECT_TRUE(Has(res.body, c.message)) << c.body;
    EXPECT_TRUE(Has(res.body, "data-open")) << "the dialog reopens";
    EXPECT_FALSE(Has(res.body, "segredo-1")) << "no secret is echoed";
  }
  // None of the refused forms may leave a row behind.
  EXPECT_THROW(st.users.UserByEmail("bia@casa.br"), store::NotFound);

  // Edit the own row: deactivating or demoting oneself is refused; a new
  // name and e-mail are fine and audited.
  const std::string self = "/admin/equipe/" + std::to_string(admin.user.ID);
  // active=on is sent here, so only the role change can cause the refusal. The next request keeps
  // the role and omits `active`, which the form reads as deactivation.
  auto demote = Post(admin, self, "name=Ana&email=admin%40casa.br&role=manager&active=on");
  EXPECT_EQ(demote.status, 400);
  EXPECT_TRUE(Has(demote.body, "Você não pode desativar a si mesmo ou deixar de ser administrador."));
  EXPECT_EQ(Post(admin, self, "name=Ana&email=admin%40casa.br&role=admin").status, 400);
  EXPECT_EQ(Post(admin, self, "name=Ana&email=ana%40casa.br&role=admin&active=on").status, 303);
  auto audit = st.audit.ListAudit(casa.ID, {});
  ASSERT_FALSE(audit.Entries.empty());
  // The entry of the edit just made is expected first in the list. Its detail names the old and
  // new e-mail but not the changed name.
  EXPECT_EQ(audit.Entries[0].Action, "staff.update");
  EXPECT_EQ(audit.Entries[0].Detail, "email alterado: admin@casa.br → ana@casa.br");
  EXPECT_TRUE(Live(admin));

  // Edit another person: waiter to manager keeps the sessions and publishes
  // nothing; into courier, a password or deactivation end them.
  Revoked(*sub);
  // Opens a fresh session for Caio each time, since the edits below end the earlier ones. The user
  // in the result is the copy read at creation and may be outdated; Live only uses the token.
  auto caioLogin = [&] {
    auto [token, session] = accounts.Create(st.users.UserByEmail("caio@casa.br"));
    return Login{caio, token, session};
  };
  const std::string other = "/admin/equipe/" + std::to_string(caio.ID);
  for (const Refusal& c : {
           Refusal{"name=Caio&email=ana%40casa.br&role=waiter&active=on", "Já existe uma pessoa com esse e-mail."},
           Refusal{"name=Caio&email=caio%40casa.br&role=manager&active=on&pin=1234",
                   "PIN disponível apenas para garçons; use de 4 a 6 dígitos."},
       }) {
    auto res = Post(admin, other, c.body);
    EXPECT_EQ(res.status, 400) << c.body;
    EXPECT_TRUE(Has(res.body, c.message)) << c.body;
  }
  auto l1 = caioLogin();
  EXPECT_EQ(Post(admin, other, "name=Caio&email=caio%40casa.br&role=manager&active=on").status, 303);
  EXPECT_TRUE(Live(l1));
  EXPECT_TRUE(Revoked(*sub).empty());
  EXPECT_EQ(Post(admin, other, "name=Caio&email=caio%40casa.br&role=courier&active=on").status, 303);
  EXPECT_FALSE(Live(l1));
  // Comparing with a one-element list demands exactly one event for the change, not merely at
  // least one.
  EXPECT_EQ(Revoked(*sub), std::vector<std::int64_t>{caio.ID});
  auto l2 = caioLogin();
  auto edited = Post(admin, other, "name=Caio&email=caio%40casa.br&role=courier&active=on&password=caio%40casa.br");
  EXPECT_EQ(edited.status, 400);
  EXPECT_TRUE(Has(edited.body, "senha inválida: a senha não pode ser igual ao e-mail"));
  EXPECT_EQ(Post(admin, other, "name=Caio&email=caio%40casa.br&role=courier&active=on&password=nova-senha-1").status,
            303);
  EXPECT_FALSE(Live(l2));
  EXPECT_TRUE(auth::CheckPassword(st.users.UserByEmail("caio@casa.br").PasswordHash, "nova-senha-1"));
  // The queue was last emptied before the refused edit, so a single event here also shows that the
  // refusal published nothing.
  EXPECT_EQ(Revoked(*sub), std::vector<std::int64_t>{caio.ID});
  auto l3 = caioLogin();
  EXPECT_EQ(Post(admin, other, "name=Caio&email=caio%40casa.br&role=courier").status, 303);
  EXPECT_FALSE(Live(l3));
  EXPECT_FALSE(st.users.UserByEmail("caio@casa.br").Active);
  EXPECT_EQ(Revoked(*sub), std::vector<std::int64_t>{caio.ID});

  // Change password: the policy's own message is replaced by the dialog's.
  auto shortPw = Post(admin, other + "/senha", "password=curta");
  EXPECT_EQ(shortPw.status, 400);
  EXPECT_TRUE(Has(shortPw.body, "A senha deve ter de 8 a 72 caracteres (até 72 bytes)."));
  EXPECT_EQ(Post(admin, other + "/senha", "password=outra-senha").header.Get("Location"), "/admin/equipe?ok=senha");
  // Caio is inactive and his sessions have already ended, yet the event is still published: it
  // follows from the change and does not depend on a session being open.
  EXPECT_EQ(Revoked(*sub), std::vector<std::int64_t>{caio.ID});

  // Delete: not oneself; another person goes with a flash; a missing one is 404.
  auto selfDelete = Post(admin, self + "/excluir", "confirm_name=Ana");
  EXPECT_EQ(selfDelete.status, 400);
  EXPECT_TRUE(Has(selfDelete.body, "Você não pode excluir a si mesmo."));
  auto deleted = Post(admin, other + "/excluir", "confirm_name=Caio");
  EXPECT_EQ(deleted.header.Get("Location"), "/admin/equipe?ok=pessoa-excluida");
  EXPECT_EQ(Revoked(*sub), std::vector<std::int64_t>{caio.ID});
  EXPECT_THROW(st.users.UserByEmail("caio@casa.br"), store::NotFound);
  // Sent without confirm_name: a person who no longer exists is answered with 404, not with a
  // complaint about the form.
  EXPECT_EQ(Post(admin, other + "/excluir", "").status, 404);
  EXPECT_EQ(Post(admin, other, "name=X&email=x%40casa.br&role=waiter").status, 404);
  auto page = Do("GET", "/admin/equipe?ok=pessoa-excluida", std::string(kHTTPS) + admin.Cookie());
  EXPECT_TRUE(Has(page.body, "Pessoa excluída. Os acessos dela foram encerrados."));
  EXPECT_TRUE(Has(Do("GET", "/admin/equipe?ok=excluida", std::string(kHTTPS) + admin.Cookie()).body,
                  "Registro excluído."));
}

TEST_F(StaffAdminTest, InvitationIsAcceptedOnceAndExpires) {
  mail.enabled = false;
  StartWithMail();
  auto admin = Person("admin", "admin@casa.br");
  auto far = st.establishments.CreateEstablishment("Longe", "longe");
  // Sector 9 belongs to the other establishment; the invitation form must refuse it further down
  // although the row exists.
  Exec("INSERT INTO sectors (id, establishment_id, name) VALUES (9, " + std::to_string(far.ID) + ", 'Deles')");

  // Without mail the administrator is shown the link.
  auto issued = Post(admin, "/admin/equipe/convidar", "name=Caio&email=caio%40casa.br&role=waiter&sector_id=");
  ASSERT_EQ(issued.status, 200);
  EXPECT_EQ(issued.header.Get("Cache-Control"), "no-store");
  const std::string token = LinkToken(issued.body, "/convite/");
  ASSERT_FALSE(token.empty());
  store::User caio = st.users.UserByEmail("caio@casa.br");
  // The invitation creates the person at once, but inactive until it is accepted.
  EXPECT_FALSE(caio.Active);
  EXPECT_TRUE(Has(Do("GET", "/admin/equipe", std::string(kHTTPS) + admin.Cookie()).body, "Convite pendente"));

  // Refusals of the invitation form; the pending invitee cannot be activated.
  for (const char* body : {"name=Ana&email=ADMIN%40casa.br&role=manager", "name=Ana&email=x%40casa.br&role=manager&sector_id=9"}) {
    auto res = Post(admin, "/admin/equipe/convidar", body);
    EXPECT_EQ(res.status, 400) << body;
    EXPECT_TRUE(Has(res.body, "Não foi possível convidar. Confira o e-mail e o setor.")) << body;
  }
  EXPECT_TRUE(Has(Post(admin, "/admin/equipe/convidar", "name=Ana&email=x%40casa.br&role=chefe").body,
                  "Informe nome, e-mail válido e perfil."));
  EXPECT_TRUE(Has(Post(admin, "/admin/equipe/convidar", "name=Ana&email=x%40casa.br&role=waiter&sector_id=abc").body,
                  "Setor inválido."));
  const std::string row = "/admin/equipe/" + std::to_string(caio.ID);
  auto activate = Post(admin, row, "name=Caio&email=caio%40casa.br&role=waiter&active=on");
  EXPECT_EQ(activate.status, 400);
  EXPECT_TRUE(Has(activate.body, "A pessoa precisa aceitar o convite antes de ser ativada."));
  // Without `active` the same edit goes through: a pending invitee can be changed, just not
  // activated.
  EXPECT_EQ(Post(admin, row, "name=Caio&email=caio%40casa.br&role=waiter").status, 303);

  // The link page: a waiter must choose a PIN; the passwords must match.
  const std::string link = "/convite/" + token;
  auto page = Public("GET", link);
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(Has(page.body, "Aceitar convite"));
  EXPECT_EQ(page.header.Get("Referrer-Policy"), "no-referrer");
  EXPECT_TRUE(Has(Public("POST", link, "password=nova-senha&confirm_password=nova-senha&pin=123").body,
                  "Defina um PIN de 4 a 6 dígitos."));
  // This password is both too short and different from its confirmation. The mismatch message is
  // expected, so that comparison comes before the length rule.
  EXPECT_TRUE(Has(Public("POST", link, "password=curta&confirm_password=outra&pin=1234").body,
                  "As senhas precisam ser iguais."));
  // The same link still works after the two refused attempts; only a successful acceptance uses it
  // up. The answer sets the session cookie and leads to /painel, so the person is signed in
  // without visiting the login page.
  auto accepted = Public("POST", link, "password=nova-senha&confirm_password=nova-senha&pin=1234");
  EXPECT_EQ(accepted.status, 303);
  EXPECT_EQ(accepted.header.Get("Location"), "/painel");
  EXPECT_TRUE(Has(std::string(accepted.header.Get("Set-Cookie")), "corvanel_session="));
  caio = st.users.UserByEmail("caio@casa.br");
  EXPECT_TRUE(caio.Active);
  EXPECT_TRUE(auth::CheckPassword(caio.PasswordHash, "nova-senha"));
  ASSERT_TRUE(caio.PINHash);
  EXPECT_TRUE(auth::CheckPassword(*caio.PINHash, "1234"));
  auto again = Public("POST", link, "password=outra-senha&confirm_password=outra-senha&pin=4321");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, "Link inválido ou expirado.\n");

  // A manager's invitation: re-issued (the first link dies), expired, cancelled.
  auto second = Post(admin, "/admin/equipe/convidar", "name=Bia&email=bia%40casa.br&role=manager");
  const std::string first = LinkToken(second.body, "/convite/");
  const std::string bia = "/admin/equipe/" + std::to_string(st.users.UserByEmail("bia@casa.br").ID) + "/convite";
  const std::string renewed = LinkToken(Post(admin, bia, "action=resend").body, "/convite/");
  ASSERT_FALSE(renewed.empty());
  EXPECT_EQ(Public("GET", "/convite/" + first).status, 400);
  EXPECT_EQ(Public("GET", "/convite/" + renewed).status, 200);
  // Moves the expiry into the past instead of waiting for it. Used and cancelled invitations are
  // left alone.
  Exec("UPDATE invites SET expires_at = '2000-01-01T00:00:00.000Z' WHERE used_at IS NULL AND cancelled_at IS NULL");
  EXPECT_EQ(Public("GET", "/convite/" + renewed).status, 400);
  // Caio has accepted by now, so the label can only come from Bia: an expired invitation is still
  // listed as pending and can be sent again.
  EXPECT_TRUE(Has(Do("GET", "/admin/equipe", std::string(kHTTPS) + admin.Cookie()).body, "Convite pendente"));
  const std::string third = LinkToken(Post(admin, bia, "action=resend").body, "/convite/");
  EXPECT_EQ(Post(admin, bia, "action=cancel").header.Get("Location"), "/admin/equipe?ok=salvo");
  EXPECT_EQ(Public("GET", "/convite/" + third).status, 400);
  // Nothing is left to cancel the second time, hence 404 instead of another redirect.
  EXPECT_EQ(Post(admin, bia, "action=cancel").status, 404);
}

TEST_F(StaffAdminTest, ResetLinkFlowEndToEnd) {
  StartWithMail();
  auto ana = Person("admin", "ana@casa.br");

  // With mail configured the login page links the reset, also after a
  // failed login.
  for (const auto& [method, body] : {std::pair{"GET", ""}, std::pair{"POST", "email=x%40y.br&password=nada"}}) {
    EXPECT_NE(Public(method, "/login", body).body.find("href=\"/esqueci-senha\""), std::string::npos) << method;
  }

  // An unknown address and a known one get the same answer; only the known
  // one gets a mail.
  for (const char* email : {"ninguem%40casa.br", "ANA%40casa.br"}) {
    auto res = Public("POST", "/esqueci-senha", std::string("email=") + email);
    EXPECT_EQ(res.status, 200);
    EXPECT_TRUE(Has(res.body, "Se o e-mail existir, enviamos um link."));
    EXPECT_EQ(res.header.Get("Cache-Control"), "no-store");
  }
  // The mail may be sent after the response has been answered, so the test has to wait for it.
  ASSERT_TRUE(mail.WaitSent(1));
  auto first = mail.Last();
  EXPECT_EQ(first.to, "ana@casa.br");
  EXPECT_EQ(first.subject, "Redefinição de senha Corvanel");
  const std::string base = cfg.CurrentURLs().Staff + "/redefinir-senha/";
  const std::string oldToken = LinkToken(first.text, base);
  ASSERT_FALSE(oldToken.empty());

  // A second request: only its link works.
  Public("POST", "/esqueci-senha", "email=ana%40casa.br");
  ASSERT_TRUE(mail.WaitSent(2));
  const std::string token = LinkToken(mail.Last().text, base);
  // Exactly two for three requests, so the unknown address got no mail.
  EXPECT_EQ(mail.sent.size(), 2u);
  EXPECT_EQ(Public("GET", "/redefinir-senha/" + oldToken).status, 400);
  auto page = Public("GET", "/redefinir-senha/" + token);
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(Has(page.body, "Redefinir senha"));
  EXPECT_FALSE(Has(page.body, "name=\"pin\""));

  // Subscribed only now, so the queue holds nothing but the events of the reset itself.
  auto sub = srv->Hub()->Subscribe(casa.ID);
  auto done = Public("POST", "/redefinir-senha/" + token, "password=senha-nova&confirm_password=senha-nova");
  EXPECT_EQ(done.status, 303);
  // Unlike an accepted invitation, a reset leads to the login page, and the sessions open before
  // it are ended.
  EXPECT_EQ(done.header.Get("Location"), "/login?ok=senha");
  EXPECT_FALSE(Live(ana));
  EXPECT_EQ(Revoked(*sub), std::vector<std::int64_t>{ana.user.ID});
  EXPECT_EQ(Public("POST", "/redefinir-senha/" + token, "password=senha-outra&confirm_password=senha-outra").status,
            400);
  auto login = Public("POST", "/login", "email=ana%40casa.br&password=senha-nova");
  EXPECT_EQ(login.status, 303);
  EXPECT_EQ(login.header.Get("Location"), "/admin");
  auto audit = st.audit.ListAudit(casa.ID, {.Action = "password.reset"});
  // One entry only: the second use of the link, refused above, adds none. The entry carries Ana's
  // ID although the request had no session.
  ASSERT_EQ(audit.Entries.size(), 1u);
  EXPECT_EQ(audit.Entries[0].Detail, "aceito");
  EXPECT_EQ(audit.Entries[0].UserID, ana.user.ID);

  // With mail on, an invitation is mailed and the administrator redirected;
  // when sending fails the link is shown instead.
  auto invited = Post(Person("admin", "chefe@casa.br"), "/admin/equipe/convidar", "name=Caio&email=caio%40casa.br&role=courier");
  EXPECT_EQ(invited.header.Get("Location"), "/admin/equipe?ok=salvo");
  ASSERT_TRUE(mail.WaitSent(3));
  EXPECT_EQ(mail.Last().subject, "Convite para a equipe Corvanel");
  EXPECT_FALSE(LinkToken(mail.Last().text, cfg.CurrentURLs().Staff + "/convite/").empty());
  mail.fail = true;
  auto shown = Post(Person("admin", "chefe2@casa.br"), "/admin/equipe/convidar", "name=Bia&email=bia%40casa.br&role=waiter");
  EXPECT_EQ(shown.status, 200);
  // A failed sending does not undo the invitation; its link reaches the administrator on the page.
  EXPECT_FALSE(LinkToken(shown.body, "/convite/").empty());
}

TEST_F(StaffAdminTest, FullResetQueueDropsSilently) {
  StartWithMail();
  Person("waiter", "ana@casa.br");
  Person("waiter", "bia@casa.br");
  // Set before the first request, so that the worker stops in its very first sending.
  mail.hold = true;
  auto ask = [&](const char* email) {
    auto res = Public("POST", "/esqueci-senha", std::string("email=") + email);
    EXPECT_EQ(res.status, 200);
    EXPECT_TRUE(Has(res.body, "Se o e-mail existir, enviamos um link."));
  };
  // One job held by the worker, 32 waiting, the 34th dropped.
  ask("ana%40casa.br");
  // The first job must have left the queue before it is filled. Were it still waiting, it would
  // take one of the 32 places and only 32 mails would go out instead of 33.
  ASSERT_TRUE(mail.WaitEntered(1));
  // 32 of these fill the queue and the last finds it full. `ask` expects the usual answer each
  // time, so the dropped request looks like the others.
  for (int i = 0; i < 33; ++i) ask("ana%40casa.br");
  mail.Release();
  ASSERT_TRUE(mail.WaitSent(33));
  // A last request behind them: once it is sent every earlier job is done.
  ask("bia%40casa.br");
  ASSERT_TRUE(mail.WaitSent(34));
  EXPECT_EQ(mail.Last().to, "bia@casa.br");
  // 1 held + 32 queued + 1 for Bia = 34; had the extra request been queued as well, there would be
  // 35.
  EXPECT_EQ(mail.sent.size(), 34u);
}

TEST_F(StaffAdminTest, ResetPageWithoutMailAndItsLimit) {
  mail.enabled = false;
  StartWithMail();
  Person("admin", "ana@casa.br");
  auto res = Public("POST", "/esqueci-senha", "email=ana%40casa.br");
  EXPECT_EQ(res.status, 200);
  // Without mail the page says so openly instead of giving the neutral answer, which would promise
  // a link that cannot come.
  EXPECT_TRUE(Has(res.body, "O envio de e-mail não está configurado"));
  EXPECT_FALSE(Has(res.body, "Se o e-mail existir"));
  // The page's own key of this address, used up.
  while (signin::signInLimitsOf(*srv).loginIP.allow("reset-page:127.0.0.1")) {
  }
  auto get = Public("GET", "/esqueci-senha");
  EXPECT_EQ(get.status, 429);
  EXPECT_EQ(get.header.Get("Retry-After"), "300");
  EXPECT_EQ(get.body, "Muitas tentativas. Tente novamente mais tarde.\n");
  EXPECT_EQ(Public("POST", "/esqueci-senha", "email=ana%40casa.br").status, 200);  // a POST is never refused
  // Zero begun, not just zero recorded: the sender was never called for either POST.
  EXPECT_EQ(mail.entered, 0);
}

}  // namespace
}  // namespace corvanel::web::staff
