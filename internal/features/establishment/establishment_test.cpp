// The establishment page through the whole server (name, time zone and day
// start, with their refusals saving nothing, and the access level), the
// invitation form's sectors, and the shared endings of the settings forms.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "httpd/recorder.h"
#include "httpd/values.h"
#include "features/shared/admin_shared.h"
#include "testing/web/live_testing.h"

namespace corvanel::web::establishment {
namespace {

using testing::liveServerTest;

// Posts real forms to a running test server and then reads the store directly, so each refusal is
// checked both by its answer and by what stayed unsaved. The tests sign in through the live server
// fixture, whose login supplies the cookie and the CSRF token that Post sends. The last two tests
// leave the forms aside and call the shared settings helpers themselves, with a response recorder
// or plain values.
constexpr const char* kForm = "Content-Type: application/x-www-form-urlencoded\r\n";

// Adds form posting and direct reads of the saved settings to the live server fixture; `casa` is
// the establishment under test.
class EstablishmentTest : public liveServerTest {
 protected:
  // Adds the session's CSRF token before the caller's fields, so a refusal seen through Post is
  // not due to a missing token. Redirects are not followed: the tests see the 303 itself.
  httpd::testing::Response Post(const Login& l, const std::string& path,
                                std::vector<std::pair<std::string, std::string>> fields) {
    httpd::Values v;
    v.Add("csrf_token", l.session.CSRFToken);
    for (auto& [k, val] : fields) v.Add(k, val);
    return Do("POST", path, std::string(kHTTPS) + kForm + l.Cookie(), v.Encode());
  }
  store::Settings Settings() { return st.establishments.Settings(casa.ID); }
  static bool Has(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }
};

// Start comes before SignIn in these tests, and the store checks after the loop cover all the
// refused posts at once.
TEST_F(EstablishmentTest, AccessLevels) {
  Start();
  auto admin = SignIn("admin");
  auto manager = SignIn("manager");
  for (const char* path : {"/admin/estabelecimento", "/admin/estabelecimento/fuso", "/admin/configuracoes/fuso"}) {
    // The same body goes to all three routes and holds a valid name and a valid zone, so a post
    // that slipped past the access check would change the store.
    EXPECT_EQ(Post(manager, path, {{"name", "Outro"}, {"timezone", "America/Manaus"}}).status, 403) << path;
    auto anonymous = Do("POST", path, std::string(kHTTPS) + kForm, "name=Outro");
    // The prefix "/login?next=" is 12 characters long; what follows it is not checked.
    EXPECT_EQ(anonymous.header.Get("Location").substr(0, 12), "/login?next=") << path;
    // An administrator without the CSRF token is refused as well.
    EXPECT_EQ(Do("POST", path, std::string(kHTTPS) + kForm + admin.Cookie(), "name=Outro").status, 403) << path;
  }
  EXPECT_EQ(Do("GET", "/admin/estabelecimento", std::string(kHTTPS) + manager.Cookie()).status, 403);
  EXPECT_EQ(st.establishments.Establishment(casa.ID).Name, "Casa");
  EXPECT_EQ(Settings().Timezone, "America/Sao_Paulo");

  // This is the address that a saved name redirects to, so the test covers the second hop as well.
  auto page = Do("GET", "/admin/estabelecimento?ok=salvo", std::string(kHTTPS) + admin.Cookie());
  EXPECT_EQ(page.status, 301);
  EXPECT_EQ(page.header.Get("Location"), "/admin/configuracoes?aba=identidade");
}

TEST_F(EstablishmentTest, Name) {
  Start();
  auto admin = SignIn("admin");
  std::string eighty;
  // Each "é" takes two bytes in UTF-8, so this name has 80 characters in 160 bytes and would fail
  // a limit counted in bytes.
  for (int i = 0; i < 80; ++i) eighty += "é";
  // The lengths after trimming are 1, 1, 81 and 0, on both sides of the allowed 2 to 80.
  for (const std::string& bad : {std::string("A"), std::string("   B   "), eighty + "e", std::string()}) {
    auto res = Post(admin, "/admin/estabelecimento", {{"name", bad}});
    EXPECT_EQ(res.status, 400) << bad;
    EXPECT_TRUE(Has(res.body, "Informe um nome de 2 a 80 caracteres.")) << bad;
    EXPECT_TRUE(Has(res.body, "<h1>Estabelecimento</h1>"));
  }
  EXPECT_EQ(st.establishments.Establishment(casa.ID).Name, "Casa");
  // The refused page shows what was typed, and the TV link when there is one.
  database->Writer().Acquire().Exec("UPDATE establishments SET tv_token = 'abcdefghijklmnopqrstuvwxyz'");
  auto refused = Post(admin, "/admin/estabelecimento", {{"name", "Z"}});
  EXPECT_TRUE(Has(refused.body, "name=\"name\" value=\"Z\""));
  // The link is the public base URL, then "/tv/", then the token written above.
  EXPECT_TRUE(Has(refused.body, "http://192.168.0.10:8080/tv/abcdefghijklmnopqrstuvwxyz"));

  // Only the outer spaces go; those between the words are kept.
  auto ok = Post(admin, "/admin/estabelecimento", {{"name", "  Bar do Zé  "}});
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(ok.header.Get("Location"), "/admin/estabelecimento?ok=salvo");
  EXPECT_EQ(st.establishments.Establishment(casa.ID).Name, "Bar do Zé");
  // Exactly 80 characters is the longest name accepted.
  EXPECT_EQ(Post(admin, "/admin/estabelecimento", {{"name", eighty}}).status, 303);
  EXPECT_EQ(st.establishments.Establishment(casa.ID).Name, eighty);
}

TEST_F(EstablishmentTest, TimezoneAndDayStart) {
  Start();
  auto admin = SignIn("admin");
  // 4 differs from the hours posted in the refused forms below, so a save that should not happen
  // would show.
  st.establishments.UpdateSettings(casa.ID, [](store::Settings& s) { s.DayStartHour = 4; });

  // Zones outside the list are refused on the establishment page, whichever
  // form posted them.
  for (const char* path : {"/admin/estabelecimento/fuso", "/admin/configuracoes/fuso"}) {
    // The hour sent along is valid, so only the zone can cause the refusal. The first entry
    // differs from a listed zone just by letter case.
    for (const char* zone : {"america/sao_paulo", "UTC", "", "Europe/Lisbon"}) {
      auto res = Post(admin, path, {{"timezone", zone}, {"day_start_hour", "5"}});
      EXPECT_EQ(res.status, 400) << zone;
      EXPECT_TRUE(Has(res.body, "Selecione um fuso horário válido.")) << zone;
      EXPECT_TRUE(Has(res.body, "<h1>Estabelecimento</h1>")) << zone;
    }
  }
  // One above the range, one below it, trailing text and a leading space. The zone is valid here,
  // so the request gets past the zone check and stops at the hour.
  for (const char* hour : {"24", "-1", "5a", " 5"}) {
    auto res = Post(admin, "/admin/estabelecimento/fuso", {{"timezone", "America/Manaus"}, {"day_start_hour", hour}});
    EXPECT_EQ(res.status, 400) << hour;
    // The newline is not part of kBadHour; httpd::Error adds it.
    EXPECT_EQ(res.body, "Hora do dia operacional inválida (0 a 23).\n") << hour;
  }
  // The stored zone is unchanged although America/Manaus was acceptable: a bad hour discards the
  // whole form.
  EXPECT_EQ(Settings().Timezone, "America/Sao_Paulo");
  EXPECT_EQ(Settings().DayStartHour, 4);

  // The order matters: the empty hour expects 23 because the row before it saved 23. "0" shows
  // that midnight is stored and not taken for a missing value.
  const std::pair<const char*, std::int64_t> accepted[] = {{"0", 0}, {"23", 23}, {"", 23}};
  for (const auto& [hour, want] : accepted) {
    auto res = Post(admin, "/admin/estabelecimento/fuso", {{"timezone", "America/Noronha"}, {"day_start_hour", hour}});
    EXPECT_EQ(res.status, 303) << hour;
    EXPECT_EQ(res.header.Get("Location"), "/admin/configuracoes?aba=fuso&ok=salvo");
    EXPECT_EQ(Settings().DayStartHour, want) << hour;
  }
  EXPECT_EQ(Settings().Timezone, "America/Noronha");
  // Here day_start_hour is left out altogether, which works like an empty one: the 23 from the
  // loop stays.
  EXPECT_EQ(Post(admin, "/admin/configuracoes/fuso", {{"timezone", "America/Boa_Vista"}}).status, 303);
  EXPECT_EQ(Settings().Timezone, "America/Boa_Vista");
  EXPECT_EQ(Settings().DayStartHour, 23);

  // A refused form shows the page with the stored zone selected.
  auto res = Post(admin, "/admin/estabelecimento/fuso", {{"timezone", "UTC"}});
  // The zone comes from the store, not from the refused "UTC", unlike the name form, which echoes
  // its input.
  EXPECT_TRUE(Has(res.body, "<option value=\"America/Boa_Vista\" selected>")) << res.body;
}

TEST_F(EstablishmentTest, InvitationFormOffersTheSectors) {
  Start();
  auto admin = SignIn("admin");
  st.establishments.CreateSector(casa.ID, "Varanda");
  auto page = Do("GET", "/admin/equipe", std::string(kHTTPS) + admin.Cookie());
  EXPECT_TRUE(Has(page.body, ">Varanda</option>")) << page.body;

  // The sector id "0" is refused even though the establishment now has a sector.
  auto res = Post(admin, "/admin/equipe/convidar",
                  {{"name", "Ana"}, {"email", "ana@casa.br"}, {"role", "waiter"}, {"sector_id", "0"}});
  EXPECT_EQ(res.status, 400);
  EXPECT_TRUE(Has(res.body, "Setor inválido."));
}

TEST_F(EstablishmentTest, SettingsResultEndings) {
  Start();
  // Builds a request by hand; SplitTarget fills the path fields and the query from the target.
  auto request = [](const std::string& path) {
    httpd::Request r;
    r.method = "POST";
    r.target = path;
    httpd::SplitTarget(path, r.path, r.raw_path, r.raw_query);
    return r;
  };
  // Runs the ending of a successful save without the server, so only its redirect is under test.
  auto call = [&](const std::string& path, const std::string& section) {
    httpd::ResponseRecorder w;
    httpd::Request r = request(path);
    shared::settingsResult(w, r, section);
    return w;
  };
  // A failed save, answered by the table of the form's route.
  auto failed = [&](const std::string& path, const std::string& section, const std::exception& e) {
    httpd::ResponseRecorder w;
    httpd::Request r = request(path);
    // The exception arrives by reference and keeps its real type, which lets the table tell a
    // store error from an unknown one.
    ErrorTable(*srv, shared::settingsSaveRules(*srv, section)).Answer(w, r, e);
    return w;
  };
  // A path under /admin/configuracoes/ ends on the tab named by the section, while /admin/setores
  // returns to its own page.
  EXPECT_EQ(call("/admin/configuracoes/horarios", "horarios").header.Get("Location"),
            "/admin/configuracoes?aba=horarios&ok=salvo");
  auto sectors = call("/admin/setores", "setores");
  EXPECT_EQ(sectors.status, 303);
  EXPECT_EQ(sectors.header.Get("Location"), "/admin/setores?ok=salvo");

  httpd::ResponseRecorder missing;
  // Thrown and caught so that the error carries a step, as a failing store call's would. The
  // answer is still a 404, and "write menu" does not appear in its body.
  try {
    store::NotFound().ThrowWithStep("write menu");
  } catch (const std::exception& e) {
    missing = failed("/admin/setores/9", "setores", e);
  }
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  // Without a settings page installed a duplicate answers as plain text.
  auto duplicate = failed("/admin/configuracoes/mensagem", "mensagem", store::Duplicate());
  EXPECT_EQ(duplicate.status, 400);
  EXPECT_EQ(duplicate.body, "Já existe um registro com esses dados.\n");
  // An error that is neither of the two store errors above ends as a 500.
  EXPECT_EQ(failed("/admin/redes", "redes", std::runtime_error("disk")).status, 500);
}

TEST(AdminShared, SectorParamAndBrandProps) {
  // Empty text means no sector and is not an error, unlike the values below.
  EXPECT_EQ(shared::sectorParam(""), std::nullopt);
  EXPECT_EQ(shared::sectorParam("12"), 12);
  // The 20-digit number does not fit in 64 bits and must be refused, not wrapped or cut. " 1"
  // shows that spaces are not trimmed.
  for (const char* bad : {"0", "-3", "abc", "1.5", "99999999999999999999", " 1"}) {
    EXPECT_THROW(shared::sectorParam(bad), shared::sectorParamError) << bad;
  }
  EXPECT_STREQ(shared::sectorParamError().what(), "Setor inválido.");

  store::Establishment e{.Branding = {.Color = "red", .CoverPath = "c.png", .CoverPreset = "mar"}, .Name = "Casa"};
  // "red" is not in the #RRGGBB form, so the color comes out empty. The cover URL is built from
  // CoverPath even though a preset is set too.
  EXPECT_EQ(shared::brandProps(e), (std::map<std::string, std::string>{
                               {"color", ""}, {"logoUrl", ""}, {"coverUrl", "/uploads/c.png"}, {"name", "Casa"}}));
  // Replaces the whole branding, so the earlier cover path is gone and coverUrl is empty below.
  // The color keeps its mixed letter case.
  e.Branding = {.Color = "#A1b2C3", .LogoPath = "l.png"};
  EXPECT_EQ(shared::brandProps(e).at("color"), "#A1b2C3");
  EXPECT_EQ(shared::brandProps(e).at("logoUrl"), "/uploads/l.png");
  EXPECT_EQ(shared::brandProps(e).at("coverUrl"), "");
}

}  // namespace
}  // namespace corvanel::web::establishment
