// The two-step section of the account page through the whole server:
// enrolment from the password to the recovery codes, the setup blob's
// limits, new codes, disabling, and who may do what.

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <openssl/evp.h>

#include <atomic>
#include <filesystem>

#include "auth/totp.h"
#include "realtime/hub.h"
#include "testing/web/live_testing.h"
#include "features/twostep/totp_account.h"
#include "features/signin/twostep.h"

namespace corvanel::web::twostep {
namespace {

using namespace std::chrono_literals;

// Ends in CR LF because Post places it between kHTTPS and the cookie line in one header string.
// Without that ending the cookie line would run into this one.
constexpr const char* kForm = "Content-Type: application/x-www-form-urlencoded\r\n";
// Shared by the refusals of a wrong app code and of a void recovery code, so the tests also hold
// the page to the same wording for both.
const std::string kWrongCode = "Código inválido ou já utilizado. Confira a hora do aparelho e use o código atual.";

// Form value escaping for the sealed blob (base64 holds + and /).
std::string Escape(std::string_view s) {
  std::string out;
  // The bytes are taken as unsigned because std::isalnum is undefined for negative values, which
  // UTF-8 bytes would be where char is signed.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      // Two digits always, so a byte below 16 stays a valid escape. "+" becomes "%2B"; left bare
      // in a form it would arrive as a blank and spoil the base64. "@" becomes "%40", which is why
      // the key URI check can use this function as well.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The text between `before` and the next `after` in `body`, or "".
std::string Between(const std::string& body, const std::string& before, const std::string& after,
                    std::size_t from = 0) {
  auto at = body.find(before, from);
  if (at == std::string::npos) return "";
  at += before.size();
  // If `after` is missing, find gives npos and the length becomes larger than the rest of the
  // text, so substr returns everything to the end of `body`. An empty result therefore means a
  // missing `before` or nothing between the two.
  return body.substr(at, body.find(after, at) - at);
}

// Collects the codes in page order. The position found is handed to Between as its start, so each
// call reads the item at that place, and the search goes on one character later. A page without a
// code list gives an empty vector.
std::vector<std::string> ShownCodes(const std::string& body) {
  std::vector<std::string> out;
  for (auto at = body.find("<li><code>"); at != std::string::npos; at = body.find("<li><code>", at + 1)) {
    out.push_back(Between(body, "<li><code>", "</code>", at));
  }
  return out;
}

// Fixture that drives a live server over HTTP and checks the result in the stores behind it. Call
// StartServer first in a test; Person then gives a login to pass to Get and Post, while Enrolled,
// Live, Trail and Revoked look past the page at what really changed.
class TOTPAccountTest : public testing::liveServerTest {
 protected:
  // The two-step clock, moved by the tests: 2025-03-09 12:00:00 UTC.
  std::atomic<std::int64_t> nowSeconds{1741521600};
  // Read anew at each call, so a test moves the server's time just by assigning nowSeconds. The
  // starting value divides by 30 without remainder, so the tests begin exactly at the start of a
  // code step.
  store::Time Now() const { return store::Time{} + std::chrono::seconds(nowSeconds.load()); }

  void StartServer() {
    Start();
    // Must follow Start, like the next line, which reaches through srv. The lambda holds `this`,
    // so it follows later changes of nowSeconds without being set again.
    envClock.Set([this] { return Now(); });
    // The same low cost that Enrol passes for its own hashes; each enrolment or renewal hashes ten
    // codes, and a higher cost would slow the tests.
    srv->Service<signin::twoStep>().state().recoveryCost = 4;
  }

  // A person whose password is "senha-atual", signed in once.
  Login Person(const std::string& role) {
    static int n = 0;
    store::User u{.EstablishmentID = casa.ID, .Name = "Pessoa", .Email = role + std::to_string(++n) + "@casa.br",
                  .PasswordHash = accounts.Hash("senha-atual"), .Role = role};
    st.users.CreateUser(u);
    return Again(u);
  }
  // Opens a further session for the same user directly, without the sign-in page. Tests use it as
  // a second device, to see which sessions a change ends and which it keeps.
  Login Again(const store::User& u) {
    auto [token, session] = accounts.Create(u);
    return {u, token, session};
  }
  // Asks the account service instead of requesting a page, so a redirect by the policy is not
  // mistaken for an ended session. Only NotFound counts as ended; another exception passes through
  // and fails the test.
  bool Live(const Login& l) {
    try {
      accounts.Lookup(l.token);
      return true;
    } catch (const store::NotFound&) {
      return false;
    }
  }
  std::string Page(const Login& l, const std::string& path) { return Get(l, path).body; }
  httpd::testing::Response Get(const Login& l, const std::string& path) {
    return Do("GET", path, std::string(kHTTPS) + l.Cookie());
  }
  // Puts the CSRF token of the same session before the fields, so a refusal seen by a test comes
  // from the action itself. `body` must already be form-encoded: sealed blobs go through Escape
  // first.
  httpd::testing::Response Post(const Login& l, const std::string& body,
                                const std::string& path = "/admin/minha-senha") {
    return Do("POST", path, std::string(kHTTPS) + kForm + l.Cookie(), "csrf_token=" + l.session.CSRFToken + "&" + body);
  }

  // Enrols the person as a confirmed enrolment would, with three recovery codes.
  struct Enrolment {
    std::string secret;
    std::vector<std::string> codes;
  };
  // Writes the enrolment straight to the store, so it leaves no audit entry, spends no code step
  // and works for roles the page would refuse. The plain secret and codes are returned because the
  // store receives just the sealed secret and the hashes.
  Enrolment Enrol(const Login& l) {
    Enrolment e{auth::NewTOTPSecret(), auth::NewRecoveryCodes(3)};
    // The server's own key file, so the running server can open the secret sealed here. The label
    // carries the user's ID, and the secret must be sealed under the ID of the person who will use
    // it.
    const auth::TOTPCipher cipher = auth::LoadTOTPCipher(dir / "totp.key", true);
    std::vector<std::string> hashes;
    // Hashes the normalized form, not the shown one with its dash. The dereference relies on
    // freshly generated codes always normalizing.
    for (const auto& c : e.codes) hashes.push_back(auth::HashRecoveryCode(*auth::NormalizeRecoveryCode(c), 4));
    st.totp.EnableTOTP(casa.ID, l.user.ID, cipher.Seal(e.secret, auth::TOTPSecretLabel(l.user.ID)), 0, hashes,
                       l.session.TokenHash, Now());
    return e;
  }
  // The counter is the number of 30-second steps since the epoch: 1741521600 / 30 = 58050720 at
  // the start, and `steps` of 5 gives 58050725, the code of 150 seconds later. Tests use 4 or 5 to
  // get a well-formed code that must be refused.
  std::string Code(const std::string& secret, int steps = 0) const {
    return auth::hotp(secret, static_cast<std::uint64_t>(nowSeconds.load() / 30 + steps), 6);
  }
  bool Enrolled(const store::User& u) { return st.totp.TOTPUsers(casa.ID).contains(u.ID); }

  // Each entry becomes "action target detail". An empty detail still leaves the blank before it,
  // hence the trailing space in the expected strings. The order is that of ListAudit, newest
  // first.
  std::vector<std::string> Trail(const store::User& u) {
    std::vector<std::string> out;
    for (const auto& e : st.audit.ListAudit(casa.ID, audit::Filter{.UserID = u.ID}).Entries) {
      out.push_back(e.Action + " " + e.Target + " " + e.Detail);
    }
    return out;
  }
  // The session_revoked events the subscription holds: user and spared session.
  static std::vector<std::pair<std::int64_t, std::string>> Revoked(realtime::Subscription& sub) {
    std::vector<std::pair<std::int64_t, std::string>> out;
    std::shared_ptr<const realtime::Event> ev;
    // TryReceive does not wait, so this takes what is queued at the moment and drops other kinds
    // of event. Subscribe before the request under test and call this after its response; a second
    // call would not return the same events again.
    while (sub.TryReceive(ev) == realtime::Subscription::Status::Event) {
      if (ev->Kind == "session_revoked") out.emplace_back(ev->UserID, ev->ExceptSessionHash);
    }
    return out;
  }
};

TEST_F(TOTPAccountTest, EnrolmentFromPasswordToRecoveryCodes) {
  StartServer();
  auto laptop = Person("manager");
  // Two sessions of one user: the confirmation made on the laptop must end the phone's and keep
  // its own.
  auto phone = Again(laptop.user);
  auto sub = srv->Hub()->Subscribe(casa.ID);

  auto page = Page(laptop, "/admin/minha-senha");
  EXPECT_NE(page.find("id=\"duas-etapas\""), std::string::npos);
  EXPECT_NE(page.find("value=\"totp_start\""), std::string::npos);
  EXPECT_EQ(page.find("Ativa</strong>"), std::string::npos);

  auto wrong = Post(laptop, "action=totp_start&current_password=outra");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_NE(wrong.body.find("Senha atual inválida."), std::string::npos);

  // The setup step: QR code, key and URI; nothing stored yet, but the key
  // file now exists.
  auto setup = Post(laptop, "action=totp_start&current_password=senha-atual");
  ASSERT_EQ(setup.status, 200);
  EXPECT_EQ(setup.header.Get("Cache-Control"), "no-store");
  EXPECT_NE(setup.body.find("<h1>Ativar a verificação em duas etapas</h1>"), std::string::npos);
  // The test clock stands at 12:00 UTC, shown as 09:00 because São Paulo is three hours behind.
  EXPECT_NE(setup.body.find("09/03/2025 09:00:00 (America/Sao_Paulo)"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir / "totp.key"));
  EXPECT_FALSE(Enrolled(laptop.user));
  const std::string qr = Between(setup.body, "src=\"data:image/svg+xml;base64,", "\"");
  std::string svg(qr.size(), '\0');
  // The buffer is as long as the base64 text, more than enough since four characters give three
  // bytes. EVP_DecodeBlock counts padding as zero bytes, so up to two may remain at the end; the
  // check looks at the beginning only. Malformed input returns -1, and the resize then throws.
  svg.resize(EVP_DecodeBlock(reinterpret_cast<unsigned char*>(svg.data()),
                             reinterpret_cast<const unsigned char*>(qr.data()), static_cast<int>(qr.size())));
  EXPECT_EQ(svg.rfind("<svg", 0), 0u) << svg.substr(0, 40);
  std::string key = Between(setup.body, "<dt>Chave</dt><dd><code>", "</code>");
  // Twenty bytes are 160 bits, or 32 base32 characters of five bits; in eight groups of four with
  // seven blanks between them that makes 39.
  EXPECT_EQ(key.size(), 39u);
  std::erase(key, ' ');
  // A key that fails to decode becomes an empty string and stops at the size assertion below,
  // instead of dereferencing an empty optional.
  const std::string secret = auth::DecodeBase32(key).value_or("");
  ASSERT_EQ(secret.size(), 20u);
  // Uses the key without its blanks, as the URI carries it. The "&amp;" is the HTML escape inside
  // the attribute; the URI itself has a plain "&".
  EXPECT_NE(setup.body.find("href=\"otpauth://totp/Corvanel%20-%20Casa:" + Escape(laptop.user.Email) + "?secret=" +
                            key + "&amp;issuer=Corvanel%20-%20Casa"),
            std::string::npos);
  const std::string blob = Between(setup.body, "name=\"setup_confirmation\" value=\"", "\"");
  EXPECT_EQ(blob.rfind("v1:", 0), 0u);

  // A wrong first code shows the setup again, with a new blob of the same life.
  auto again = Post(laptop, "action=totp_confirm&setup_confirmation=" + Escape(blob) +
                                "&one_time_password=" + Code(secret, 5));
  EXPECT_EQ(again.status, 400);
  EXPECT_NE(again.body.find("Código inválido. Confira a hora do aparelho e digite o código que o aplicativo mostra "
                            "agora."),
            std::string::npos);
  const std::string blob2 = Between(again.body, "name=\"setup_confirmation\" value=\"", "\"");
  // The tests go on with the blob of the latest page, as a browser would.
  EXPECT_NE(blob2, blob);
  EXPECT_FALSE(Enrolled(laptop.user));

  // The right code, typed with a blank: enrolled, ten codes shown once, the
  // phone's session ended and this one kept.
  const std::string code = Code(secret);
  // "+" is a blank in form encoding, so a code such as 123456 arrives as "123 456".
  auto done = Post(laptop, "action=totp_confirm&setup_confirmation=" + Escape(blob2) + "&one_time_password=" +
                               code.substr(0, 3) + "+" + code.substr(3));
  ASSERT_EQ(done.status, 200);
  EXPECT_EQ(done.header.Get("Cache-Control"), "no-store");
  EXPECT_NE(done.body.find("<h1>Códigos de recuperação</h1>"), std::string::npos);
  EXPECT_NE(done.body.find("Verificação em duas etapas ativada. Os outros acessos desta conta foram encerrados."),
            std::string::npos);
  const auto codes = ShownCodes(done.body);
  ASSERT_EQ(codes.size(), 10u);
  // Eleven characters are two groups of five and the dash.
  for (const auto& c : codes) EXPECT_TRUE(auth::NormalizeRecoveryCode(c) && c.size() == 11) << c;
  EXPECT_NE(done.body.find("href=\"data:text/plain;charset=utf-8,Corvanel%20-%20c%C3%B3digos"), std::string::npos);
  EXPECT_NE(done.body.find("download=\"corvanel-codigos-de-recuperacao.txt\""), std::string::npos);
  EXPECT_TRUE(Enrolled(laptop.user));
  EXPECT_TRUE(Live(laptop));
  EXPECT_FALSE(Live(phone));
  // Exactly one event, naming this session's hash as the one to spare.
  EXPECT_EQ(Revoked(*sub), (std::vector<std::pair<std::int64_t, std::string>>{
                               {laptop.user.ID, laptop.session.TokenHash}}));
  EXPECT_EQ(Trail(laptop.user), std::vector<std::string>{"totp.enable " + std::to_string(laptop.user.ID) + " "});
  // The confirming code's step is taken: it cannot log in afterwards.
  EXPECT_EQ(st.totp.TOTP(casa.ID, laptop.user.ID).LastStep, nowSeconds / 30);
  EXPECT_EQ(st.totp.TOTP(casa.ID, laptop.user.ID).RecoveryLeft, 10);

  // The codes are not shown again; the section reports the enrolment.
  page = Page(laptop, "/admin/minha-senha");
  EXPECT_EQ(page.find(codes[0]), std::string::npos);
  EXPECT_NE(page.find("<strong>Ativa</strong> desde 09/03/2025 09:00."), std::string::npos);
  EXPECT_NE(page.find("válidos: <strong>10</strong>"), std::string::npos);
  EXPECT_NE(page.find("value=\"totp_disable\""), std::string::npos);

  // A second tab confirming the same blob: refused, still one enrolment.
  auto twice = Post(laptop, "action=totp_confirm&setup_confirmation=" + Escape(blob2) + "&one_time_password=" + code);
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.header.Get("Cache-Control"), "no-store");
  EXPECT_NE(twice.body.find("Não foi possível ativar: a verificação já está ativa ou este acesso foi encerrado."),
            std::string::npos);
  auto start = Post(laptop, "action=totp_start&current_password=senha-atual");
  EXPECT_EQ(start.status, 400);
  EXPECT_NE(start.body.find("A verificação em duas etapas já está ativa."), std::string::npos);
}

TEST_F(TOTPAccountTest, SetupBlobOnlyForItsPersonWithinFifteenMinutes) {
  StartServer();
  auto ana = Person("admin");
  auto bia = Person("manager");
  auto setup = Post(ana, "action=totp_start&current_password=senha-atual");
  ASSERT_EQ(setup.status, 200);
  const std::string blob = Between(setup.body, "name=\"setup_confirmation\" value=\"", "\"");
  std::string key = Between(setup.body, "<dt>Chave</dt><dd><code>", "</code>");
  std::erase(key, ' ');
  const std::string secret = *auth::DecodeBase32(key);

  std::string tampered = blob;
  // Swaps in a letter that surely differs from the one there: "A" becomes "B", anything else
  // becomes "A". Writing a fixed letter could leave the blob unchanged by chance.
  tampered[tampered.size() - 2] = tampered[tampered.size() - 2] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    const Login* who;
    std::string blob;
    std::int64_t later;  // seconds after the start
  };
  const std::vector<Case> cases = {
      {"another person's", &bia, blob, 0},
      {"tampered", &ana, tampered, 0},
      {"empty", &ana, "", 0},
      {"fifteen minutes on", &ana, blob, 15 * 60},
  };
  const std::int64_t start = nowSeconds;
  for (const auto& c : cases) {
    // Set from `start`, not added to the current time, so the cases do not build on one another.
    // Code is computed after the move and is right for that moment, which leaves the blob as the
    // sole reason for refusal.
    nowSeconds = start + c.later;
    auto res = Post(*c.who, "action=totp_confirm&setup_confirmation=" + Escape(c.blob) +
                                "&one_time_password=" + Code(secret));
    EXPECT_EQ(res.status, 400) << c.name;
    EXPECT_NE(res.body.find("A ativação expirou. Comece de novo."), std::string::npos) << c.name;
  }
  // Checked for the whole establishment, so a blob accepted for the wrong person would show here
  // too.
  EXPECT_TRUE(st.totp.TOTPUsers(casa.ID).empty());
  // Just inside the fifteen minutes it still works.
  nowSeconds = start + 15 * 60 - 1;
  // 899 seconds is accepted where 900 was refused, so the limit itself is already outside. The
  // earlier refusals have not used up the blob either.
  EXPECT_EQ(Post(ana, "action=totp_confirm&setup_confirmation=" + Escape(blob) + "&one_time_password=" + Code(secret))
                .status,
            200);
  EXPECT_TRUE(Enrolled(ana.user));
}

TEST_F(TOTPAccountTest, NewCodesReplaceAllOldOnesAndDisableTakesARecoveryCode) {
  StartServer();
  auto ana = Person("admin");
  Enrolment e = Enrol(ana);

  // Refusals: wrong password, wrong code (logged), a code typed twice.
  auto badPassword = Post(ana, "action=totp_codes&current_password=x&one_time_password=" + Code(e.secret));
  EXPECT_EQ(badPassword.status, 400);
  EXPECT_NE(badPassword.body.find("Senha atual inválida."), std::string::npos);
  auto badCode =
      Post(ana, "action=totp_codes&current_password=senha-atual&one_time_password=" + Code(e.secret, 4));
  EXPECT_EQ(badCode.status, 400);
  EXPECT_NE(badCode.body.find(kWrongCode), std::string::npos);
  // One line after two refusals: the wrong code is logged here, the wrong password is not.
  EXPECT_EQ(logw.Lines("Código de duas etapas recusado na página da conta").size(), 1u);
  EXPECT_NE(logw.Lines("Código de duas etapas recusado na página da conta")[0].find("action=totp_codes"),
            std::string::npos);

  auto fresh = Post(ana, "action=totp_codes&current_password=senha-atual&one_time_password=" + Code(e.secret));
  ASSERT_EQ(fresh.status, 200);
  EXPECT_NE(fresh.body.find("Novos códigos gerados. Os anteriores deixaram de valer."), std::string::npos);
  const auto codes = ShownCodes(fresh.body);
  ASSERT_EQ(codes.size(), 10u);
  // Ten and not thirteen: the three codes from Enrol are replaced, not added to.
  EXPECT_EQ(st.totp.TOTP(casa.ID, ana.user.ID).RecoveryLeft, 10);
  // The clock has not moved, so this is the very code just spent. The app has no other code for
  // this step, and the disabling below uses recovery codes.
  EXPECT_EQ(Post(ana, "action=totp_codes&current_password=senha-atual&one_time_password=" + Code(e.secret)).status,
            400);  // the same step again

  // An old recovery code is void; a new one disables.
  auto old = Post(ana, "action=totp_disable&current_password=senha-atual&one_time_password=" + e.codes[0]);
  EXPECT_EQ(old.status, 400);
  EXPECT_NE(old.body.find(kWrongCode), std::string::npos);
  auto off = Post(ana, "action=totp_disable&current_password=senha-atual&one_time_password=" + codes[3]);
  // Disabling answers with a redirect, while new codes need a 200 page because they are shown in
  // that response alone.
  EXPECT_EQ(off.status, 303);
  EXPECT_EQ(off.header.Get("Location"), "/admin/minha-senha?ok=2fa-desativada");
  EXPECT_FALSE(Enrolled(ana.user));
  const std::string id = std::to_string(ana.user.ID);
  // Two entries, newest first: the refused attempts leave none, and Enrol bypassed the page and so
  // added no totp.enable.
  EXPECT_EQ(Trail(ana.user), (std::vector<std::string>{"totp.disable " + id + " ", "totp.recovery_codes " + id + " "}));
  auto page = Page(ana, "/admin/minha-senha?ok=2fa-desativada");
  EXPECT_NE(page.find("Verificação em duas etapas desativada."), std::string::npos);
  EXPECT_NE(page.find("value=\"totp_start\""), std::string::npos);

  auto notOn = Post(ana, "action=totp_disable&current_password=senha-atual&one_time_password=" + codes[4]);
  EXPECT_EQ(notOn.status, 400);
  EXPECT_NE(notOn.body.find("A verificação em duas etapas não está ativa."), std::string::npos);
}

TEST_F(TOTPAccountTest, DisablingUnderThePolicyClosesThePanelUntilEnrolledAgain) {
  StartServer();
  auto ana = Person("admin");
  Enrolment e = Enrol(ana);
  auto tablet = Again(ana.user);
  // Switched on after Enrol, so Ana meets the policy at first and the panel opens; the later
  // redirect is then the effect of disabling.
  st.establishments.UpdateSettings(casa.ID, [](store::Settings& s) { s.RequireTOTP = true; });
  auto sub = srv->Hub()->Subscribe(casa.ID);
  EXPECT_EQ(Get(ana, "/admin/equipe").status, 200);
  EXPECT_EQ(Page(ana, "/admin/minha-senha").find("Ativar agora"), std::string::npos);

  auto off = Post(ana, "action=totp_disable&current_password=senha-atual&one_time_password=" + Code(e.secret));
  EXPECT_EQ(off.status, 303);
  // Every stream of the person ends (no session spared); the sessions stay.
  EXPECT_EQ(Revoked(*sub), (std::vector<std::pair<std::int64_t, std::string>>{{ana.user.ID, ""}}));
  EXPECT_TRUE(Live(tablet));
  // Asked with the other session: it is still live, yet the policy applies to the person, so it is
  // sent to the account page as well.
  auto gated = Get(tablet, "/admin/equipe");
  EXPECT_EQ(gated.status, 303);
  EXPECT_EQ(gated.header.Get("Location"), "/admin/minha-senha");
  auto page = Page(ana, "/admin/minha-senha");
  EXPECT_NE(page.find("href=\"#duas-etapas\">Ativar agora</a>"), std::string::npos);
  EXPECT_NE(page.find("value=\"totp_start\""), std::string::npos);
}

TEST_F(TOTPAccountTest, WhoMayDoWhat) {
  StartServer();
  auto waiter = Person("waiter");
  auto manager = Person("manager");

  // A waiter sees no section and may not enrol.
  EXPECT_EQ(Page(waiter, "/painel/minha-senha").find("duas-etapas"), std::string::npos);
  // The confirm request carries no blob and still gets 403, not the 400 for an expired enrolment,
  // so the role is checked before the blob.
  for (const char* action : {"totp_start", "totp_confirm"}) {
    auto res = Post(waiter, std::string("action=") + action + "&current_password=senha-atual", "/painel/minha-senha");
    EXPECT_EQ(res.status, 403) << action;
    EXPECT_EQ(res.body, "Acesso negado.\n");
  }
  // …but one still enrolled from an earlier role keeps the section and may
  // renew codes.
  Enrolment e = Enrol(waiter);
  EXPECT_NE(Page(waiter, "/painel/minha-senha").find("value=\"totp_codes\""), std::string::npos);
  EXPECT_EQ(Post(waiter, "action=totp_codes&current_password=senha-atual&one_time_password=" + Code(e.secret),
                 "/painel/minha-senha")
                .status,
            200);

  auto unknown = Post(manager, "action=totp_whatever");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_NE(unknown.body.find("Ação inválida."), std::string::npos);
  auto notOn = Post(manager, "action=totp_codes&current_password=senha-atual&one_time_password=123456");
  EXPECT_EQ(notOn.status, 400);
  EXPECT_NE(notOn.body.find("A verificação em duas etapas não está ativa."), std::string::npos);

  // The password limit, shared with the password change: the sixth wrong try
  // within 15 minutes is refused before the password is checked.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Post(manager, "action=totp_start&current_password=x").status, 400);
  // Sent with the right password, so the refusal can come only from the limit.
  auto limited = Post(manager, "action=totp_start&current_password=senha-atual");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.header.Get("Retry-After"), "900");
  EXPECT_NE(limited.body.find("Muitas tentativas. Tente novamente em 15 minutos."), std::string::npos);
  // Without an action field this is the plain password change; its 429 shows that both forms draw
  // on one count.
  EXPECT_EQ(Post(manager, "current_password=senha-atual&password=nova-senha-1&confirm_password=nova-senha-1").status,
            429);
}

TEST(RecoveryCodesFile, ThreeLinesABlankAndOneLinePerCode) {
  // The "+" and "@" of the address show the path-segment escape: both stay as they are, while a
  // blank becomes "%20" and "ó" its two UTF-8 bytes, "%C3%B3". The "%0D%0A" standing alone is the
  // empty line before the codes.
  const std::string url = recoveryCodesFile("ana+1@casa.br", {"ABCDE-FGHJK", "23456-789AB"});
  EXPECT_EQ(url,
            "data:text/plain;charset=utf-8,"
            "Corvanel%20-%20c%C3%B3digos%20de%20recupera%C3%A7%C3%A3o%20da%20verifica%C3%A7%C3%A3o%20em%20duas%20"
            "etapas%0D%0A"
            "Conta:%20ana+1@casa.br%0D%0A"
            "Cada%20c%C3%B3digo%20vale%20uma%20%C3%BAnica%20vez.%20Guarde%20fora%20do%20celular.%0D%0A"
            "%0D%0A"
            "ABCDE-FGHJK%0D%0A"
            "23456-789AB%0D%0A");
}

}  // namespace
}  // namespace corvanel::web::twostep
