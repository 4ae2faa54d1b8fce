// The settings page, the registry pages and their forms, and the first-steps
// guide, through the whole server.

#include <gtest/gtest.h>

#include <regex>

#include "store/onboarding_store.h"
#include "testing/web/live_testing.h"

namespace corvanel::web::settings {
namespace {

// The trailing CRLF matters: Post joins this line between kHTTPS and the cookie as raw header
// text, so each piece has to end its own line.
constexpr const char* kForm = "Content-Type: application/x-www-form-urlencoded\r\n";

// Signs in an administrator before each test and sends requests with a login's cookie, so the
// tests check both the answer and what the store holds afterwards.
class AdminSettingsTest : public testing::liveServerTest {
 protected:
  // The order matters: the base fixture first, then the running server, then the sign-in, whose
  // session every Post and Get by `admin` needs.
  void SetUp() override {
    liveServerTest::SetUp();
    Start();
    admin = SignIn("admin");
  }
  // Puts the CSRF token of the login's own session ahead of the form fields. A body "name=X" goes
  // out as "csrf_token=<token>&name=X", and an empty body as the token alone, with no trailing
  // "&".
  httpd::testing::Response Post(const Login& l, const std::string& path, const std::string& body = "") {
    return Do("POST", path, std::string(kHTTPS) + kForm + l.Cookie(),
              "csrf_token=" + l.session.CSRFToken + (body.empty() ? "" : "&" + body));
  }
  // Sends only the cookie: a read carries neither a form type nor a CSRF token.
  httpd::testing::Response Get(const Login& l, const std::string& path) {
    return Do("GET", path, std::string(kHTTPS) + l.Cookie());
  }
  Login admin;
};

// One accepted value for each numeric field of the TV form. It names no checkbox and no PIN, so a
// test can append those behind it.
const std::string kTV = "tv_sound_repeat_seconds=30&auto_close_minutes=0&late_minutes=3&critical_minutes=6&history_months=0";

TEST_F(AdminSettingsTest, SoundFormSavesOrRefusesWithNothingSaved) {
  // The interval is sent twice on purpose, once inside kTV and once after it. No field is sent for
  // the panel sound, which is why PanelSound is expected off below.
  auto ok = Post(admin, "/admin/configuracoes/tv", kTV + "&tv_sound_repeat_seconds=3600&tv_show_actions=on&tv_room_pin=1234");
  // The first value wins: 30.
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(ok.header.Get("Location"), "/admin/configuracoes?aba=tv&ok=salvo");
  // The local `st` hides the fixture's member of the same name from here on, so the stores are
  // reached through `this->st` in the rest of the test.
  store::Settings st = this->st.establishments.Settings(casa.ID);
  EXPECT_EQ(st.TVSoundRepeatSeconds, 30);
  EXPECT_TRUE(st.TVShowActions);
  EXPECT_FALSE(st.PanelSound);
  EXPECT_EQ(st.AutoCloseMinutes, 0);
  ASSERT_FALSE(st.TVRoomPIN.empty());
  // The PIN must not be stored as typed; the stored text is kept to compare with after the later
  // save.
  EXPECT_NE(st.TVRoomPIN, "1234");
  const std::string pinHash = st.TVRoomPIN;

  struct Case {
    std::string body, message;
  };
  // The fields the interval and PIN cases leave valid. A case that breaks one of these must spell
  // out its whole body, because a second value for the same field would be ignored.
  const std::string rest = "&auto_close_minutes=0&late_minutes=3&critical_minutes=6&history_months=0";
  // Each body breaks a single rule: an interval of 3601 or of no number, a late limit of 0, 1441
  // minutes (one more than a day), 121 months, and PINs with a letter, with 3 digits and with 7.
  for (const Case& c : {Case{"tv_sound_repeat_seconds=3601" + rest, "Intervalo inválido."},
                        Case{"tv_sound_repeat_seconds=x" + rest, "Intervalo inválido."},
                        Case{"tv_sound_repeat_seconds=5&auto_close_minutes=0&late_minutes=0&critical_minutes=6&history_months=0",
                             "Configuração inválida."},
                        Case{"tv_sound_repeat_seconds=5&auto_close_minutes=1441&late_minutes=3&critical_minutes=6&history_months=0",
                             "Configuração inválida."},
                        Case{"tv_sound_repeat_seconds=5&auto_close_minutes=0&late_minutes=3&critical_minutes=6&history_months=121",
                             "Configuração inválida."},
                        Case{"tv_sound_repeat_seconds=5" + rest + "&tv_room_pin=12a4", "Informe um PIN de 4 a 6 dígitos."},
                        Case{"tv_sound_repeat_seconds=5" + rest + "&tv_room_pin=123", "Informe um PIN de 4 a 6 dígitos."},
                        Case{"tv_sound_repeat_seconds=5" + rest + "&tv_room_pin=1234567", "Informe um PIN de 4 a 6 dígitos."}}) {
    auto res = Post(admin, "/admin/configuracoes/tv", c.body);
    EXPECT_EQ(res.status, 400) << c.body;
    // The whole body is compared, so the refusal has to be plain text: the message and one
    // newline, with no page around it.
    EXPECT_EQ(res.body, c.message + "\n") << c.body;
  }
  // Six of the refused bodies carried a valid interval of 5. Still finding 30 shows that one bad
  // field keeps the good ones from being saved too.
  EXPECT_EQ(this->st.establishments.Settings(casa.ID).TVSoundRepeatSeconds, 30);
  // An empty PIN keeps the stored one.
  ASSERT_EQ(Post(admin, "/admin/configuracoes/tv", "tv_sound_repeat_seconds=5" + rest).status, 303);
  // The last post left the PIN field out altogether and changed the interval to 5; the stored text
  // must be the very same as before.
  EXPECT_EQ(this->st.establishments.Settings(casa.ID).TVRoomPIN, pinHash);
}

TEST_F(AdminSettingsTest, MessageAndIdentityForms) {
  // In a form body "+" is a space and "%C3%A1" is "á", so the title arrives as " Olá " and is
  // expected without its outer spaces.
  EXPECT_EQ(Post(admin, "/admin/configuracoes/mensagem", "welcome_title=+Ol%C3%A1+&welcome_subtitle=Bem-vindo").status, 303);
  EXPECT_EQ(st.establishments.Establishment(casa.ID).Branding.WelcomeTitle, "Olá");
  // 61 letters are too many for the title; the check after it shows that the earlier title
  // survives the refusal.
  auto longTitle = Post(admin, "/admin/configuracoes/mensagem", "welcome_title=" + std::string(61, 'a'));
  EXPECT_EQ(longTitle.status, 400);
  EXPECT_EQ(longTitle.body, "Mensagem muito longa.\n");
  EXPECT_EQ(st.establishments.Establishment(casa.ID).Branding.WelcomeTitle, "Olá");

  // "%23" decodes to "#", so the colour is "#aa00FF": mixed-case hex digits are accepted.
  auto ok = Post(admin, "/admin/configuracoes/identidade", "name=Bar+Novo&brand_color=%23aa00FF&cover_preset=mar");
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(ok.header.Get("Location"), "/admin/configuracoes?aba=identidade&ok=salvo");
  auto e = st.establishments.Establishment(casa.ID);
  EXPECT_EQ(e.Name, "Bar Novo");
  EXPECT_EQ(e.Branding.CoverPreset, "mar");
  struct Case {
    std::string body, message;
  };
  // A one-letter name is refused, as is a colour word in place of a hex value. "mar" was accepted
  // as a cover above but is refused as a logo, so the two preset lists are separate.
  for (const Case& c : {Case{"name=X", "Nome ou cor inválidos."}, Case{"name=Casa&brand_color=red", "Nome ou cor inválidos."},
                        Case{"name=Casa&cover_preset=praia", "Preset inválido."},
                        Case{"name=Casa&logo_preset=mar", "Preset inválido."}}) {
    auto res = Post(admin, "/admin/configuracoes/identidade", c.body);
    EXPECT_EQ(res.status, 400) << c.body;
    EXPECT_EQ(res.body, c.message + "\n") << c.body;
  }
  // Three of the four refused bodies carried the acceptable name "Casa", and none of them may have
  // replaced the stored one.
  EXPECT_EQ(st.establishments.Establishment(casa.ID).Name, "Bar Novo");
  // "upload" clears the preset.
  ASSERT_EQ(Post(admin, "/admin/configuracoes/identidade", "name=Bar+Novo&cover_preset=upload").status, 303);
  // The preset was "mar" until this save, so the empty text comes from the form and is not just a
  // default.
  EXPECT_EQ(st.establishments.Establishment(casa.ID).Branding.CoverPreset, "");
}

TEST_F(AdminSettingsTest, SectorDialogsAndDuplicate) {
  // The spaces around the name are cut before saving, which is also what makes the plain "Varanda"
  // below a duplicate.
  auto created = Post(admin, "/admin/setores", "name=+Varanda+");
  EXPECT_EQ(created.status, 303);
  EXPECT_EQ(created.header.Get("Location"), "/admin/setores?ok=salvo");
  // A size of one also shows that the establishment starts without sectors; the [0] lookups below
  // rely on it.
  ASSERT_EQ(st.establishments.Sectors(casa.ID).size(), 1u);
  EXPECT_EQ(st.establishments.Sectors(casa.ID)[0].Name, "Varanda");

  // Unlike the TV and identity forms, a registry form answers a refusal with its page, so the
  // message is searched for in the body and not compared with all of it.
  auto dup = Post(admin, "/admin/setores", "name=Varanda");
  EXPECT_EQ(dup.status, 400);
  EXPECT_NE(dup.body.find("Já existe um registro com esses dados."), std::string::npos);
  EXPECT_NE(dup.body.find("value=\"Varanda\""), std::string::npos);  // posted value echoed
  // The name is a single space, which trims to nothing.
  auto empty = Post(admin, "/admin/setores", "name=+");
  EXPECT_EQ(empty.status, 400);
  EXPECT_NE(empty.body.find("Nome inválido."), std::string::npos);

  const std::string id = std::to_string(st.establishments.Sectors(casa.ID)[0].ID);
  // An unknown `move` word is refused with 400, while an id that names no sector, as in the next
  // post, is 404.
  EXPECT_EQ(Post(admin, "/admin/setores/" + id, "move=sideways").status, 400);
  EXPECT_EQ(Post(admin, "/admin/setores/999", "name=X").status, 404);
  EXPECT_EQ(Post(admin, "/admin/setores/" + id, "name=Terra%C3%A7o").status, 303);
  EXPECT_EQ(st.establishments.Sectors(casa.ID)[0].Name, "Terraço");
  // The edit went to /admin/setores and the delete goes to /admin/configuracoes/setores: both
  // addresses work on the same records.
  EXPECT_EQ(Post(admin, "/admin/configuracoes/setores/" + id, "action=delete").status, 303);
  EXPECT_TRUE(st.establishments.Sectors(casa.ID).empty());
}

TEST_F(AdminSettingsTest, ButtonDialogs) {
  // The icon is sent empty, so that the default "bell" can be checked below.
  auto ok = Post(admin, "/admin/botoes", "kind=custom&label=Guardanapo&icon=");
  EXPECT_EQ(ok.status, 303);
  // The redirect does not tell the new button's id, so the button is found again by its label.
  std::optional<store::CallButton> custom;
  for (const auto& b : st.establishments.Buttons(casa.ID)) {
    if (b.Label == "Guardanapo") custom = b;
  }
  // Has to be an ASSERT: the lines below dereference the optional.
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->Icon, "bell");
  const std::string id = std::to_string(custom->ID);

  // A label of 41 letters is refused. The page has to bring back the edit dialog with the rejected
  // label in it, so that the user can shorten it.
  auto tooLong = Post(admin, "/admin/botoes/" + id, "label=" + std::string(41, 'a'));
  EXPECT_EQ(tooLong.status, 400);
  EXPECT_NE(tooLong.body.find("Botão inválido."), std::string::npos);
  EXPECT_NE(tooLong.body.find("#modal-editar"), std::string::npos);
  EXPECT_NE(tooLong.body.find(std::string(41, 'a')), std::string::npos);
  auto badLink = Post(admin, "/admin/botoes", "kind=link&label=Site&url=ftp%3A%2F%2Fx");
  EXPECT_EQ(badLink.status, 400);
  EXPECT_NE(badLink.body.find("URL ou tipo de botão inválido."), std::string::npos);

  // A second waiter button is the store's duplicate.
  Post(admin, "/admin/botoes", "kind=waiter&label=Gar%C3%A7om&active=on");
  // The label differs from the first waiter button's, so it is the kind that collides. The answer
  // to the post before is left unchecked because only this second one matters.
  auto dup = Post(admin, "/admin/botoes", "kind=waiter&label=Outro&active=on");
  EXPECT_EQ(dup.status, 400);
  EXPECT_NE(dup.body.find("Já existe um registro com esses dados."), std::string::npos);

  EXPECT_EQ(Post(admin, "/admin/botoes/" + id, "action=delete").status, 303);
  // The custom button must be gone from the list, while the waiter button is still there to be
  // deleted and is then found inactive by its id.
  for (const auto& b : st.establishments.Buttons(casa.ID)) {
    EXPECT_NE(b.ID, custom->ID);
    if (b.Kind == "waiter") {
      // Deleting a built-in button only switches it off.
      ASSERT_EQ(Post(admin, "/admin/botoes/" + std::to_string(b.ID), "action=delete").status, 303);
      EXPECT_FALSE(st.establishments.Button(casa.ID, b.ID).Active);
    }
  }
}

// Every button is edited from its row: the row opens the edit dialog with the
// button's values and its address, and saving the dialog with "Ativo" switches
// the built-in survey button on. Built-in buttons are switched off, not
// deleted, and their rows say so.
TEST_F(AdminSettingsTest, ButtonRowsOpenTheEditDialog) {
  std::optional<store::CallButton> survey;
  for (const auto& b : st.establishments.Buttons(casa.ID)) {
    if (b.Kind == "survey") survey = b;
  }
  ASSERT_TRUE(survey);
  // The button has to start switched off, or the save further down would not prove that the form
  // switches it on.
  ASSERT_FALSE(survey->Active);
  const std::string id = std::to_string(survey->ID);
  const std::string page = Get(admin, "/admin/botoes").body;
  EXPECT_NE(page.find("id=\"modal-editar\""), std::string::npos);
  // The icon dialogs show words, and send the icon's name.
  for (const char* option : {"<option value=\"sparkle-fill\">Brilho</option>", "<option value=\"thumbsup\">Joinha</option>",
                             "<option value=\"credit-card\">Cartão</option>"}) {
    EXPECT_NE(page.find(option), std::string::npos) << option;
  }
  // Seen between tags, the icon's name would be text shown to the user; it may stand only in the
  // option's value.
  EXPECT_EQ(page.find(">sparkle-fill<"), std::string::npos);
  // The closing quote after the id keeps button 1 from matching the row of button 12.
  const std::string trigger = "data-modal-open=\"#modal-editar\" data-modal-action=\"/admin/botoes/" + id + "\"";
  const auto at = page.find(trigger);
  ASSERT_NE(at, std::string::npos) << page;
  // Cuts out the rest of this one opening tag, up to its ">", so that a value from another
  // button's row cannot satisfy the checks.
  const std::string values = page.substr(at, page.find('>', at) - at);
  // The values are JSON inside an HTML attribute, hence the escaped quotes. An empty "active"
  // stands for an unticked box.
  for (const char* field : {"&quot;kind&quot;:&quot;survey&quot;", "&quot;label&quot;:&quot;Avalie e ganhe&quot;",
                            "&quot;icon&quot;:&quot;gift&quot;", "&quot;active&quot;:&quot;&quot;"}) {
    EXPECT_NE(values.find(field), std::string::npos) << field << " in " << values;
  }
  EXPECT_EQ(page.find(">Excluir</button>"), std::string::npos);  // no custom button yet
  EXPECT_NE(page.find(">Desativar</button>"), std::string::npos);

  auto saved = Post(admin, "/admin/botoes/" + id,
                    "kind=survey&label=Avalie+e+ganhe&subtitle=Sua+opini%C3%A3o+ajuda+a+melhorar&icon=gift&active=on");
  EXPECT_EQ(saved.status, 303);
  EXPECT_EQ(saved.header.Get("Location"), "/admin/botoes?ok=salvo");
  const store::CallButton on = st.establishments.Button(casa.ID, survey->ID);
  EXPECT_TRUE(on.Active);
  EXPECT_EQ(on.Label, "Avalie e ganhe");
  EXPECT_EQ(on.Icon, "gift");

  // A failed edit reopens the edit dialog, not the new-button form.
  auto bad = Post(admin, "/admin/botoes/" + id, "kind=survey&label=&icon=gift&active=on");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("id=\"modal-editar\" data-form="), std::string::npos);
  EXPECT_NE(bad.body.find("data-form-action=\"/admin/botoes/" + id + "\" data-open"), std::string::npos);
  // The new-button dialog must keep its own heading even though the failed post filled the edit
  // dialog.
  EXPECT_NE(bad.body.find("<h2>Novo botão</h2>"), std::string::npos);
}

TEST_F(AdminSettingsTest, NetworkDialogs) {
  // Built by hand because Post has no place for another header. X-Forwarded-For supplies the
  // address that is registered as the current network.
  auto current = Do("POST", "/admin/redes/registrar",
                    std::string(kHTTPS) + kForm + admin.Cookie() + "X-Forwarded-For: 192.168.0.23\r\n",
                    "csrf_token=" + admin.session.CSRFToken);
  EXPECT_EQ(current.status, 303);
  EXPECT_EQ(current.header.Get("Location"), "/admin/redes?ok=salvo");
  auto nets = st.establishments.Networks(casa.ID);
  ASSERT_EQ(nets.size(), 1u);
  // A single IPv4 address is stored as a network of 32 fixed bits, so it covers just itself.
  EXPECT_EQ(nets[0].CIDR, "192.168.0.23/32");
  EXPECT_EQ(nets[0].Label, "Rede atual");

  // "%2F" is "/", and a prefix of 99 is impossible for an IPv4 address, which has 32 bits.
  auto bad = Post(admin, "/admin/redes", "label=Loja&cidr=10.0.0.0%2F99");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("Rede inválida."), std::string::npos);
  // The network itself is valid here, so the message has to be the one about the missing name.
  auto noName = Post(admin, "/admin/redes", "label=&cidr=10.0.0.0%2F8");
  EXPECT_NE(noName.body.find("Informe um nome de rede."), std::string::npos);
  auto dup = Post(admin, "/admin/configuracoes/redes", "label=Outra&cidr=192.168.0.23");
  EXPECT_EQ(dup.status, 400);
  EXPECT_NE(dup.body.find("Já existe um registro com esses dados."), std::string::npos);
  EXPECT_EQ(st.establishments.Networks(casa.ID).size(), 1u);

  const std::string id = std::to_string(nets[0].ID);
  // The post carries nothing but the token; without an "active" field the network is switched off
  // and stays in the list.
  EXPECT_EQ(Post(admin, "/admin/redes/" + id).status, 303);
  EXPECT_FALSE(st.establishments.Networks(casa.ID)[0].Active);
  EXPECT_EQ(Post(admin, "/admin/redes/" + id, "action=delete").status, 303);
  EXPECT_TRUE(st.establishments.Networks(casa.ID).empty());
}

TEST_F(AdminSettingsTest, PagesTabsAndAccess) {
  // Buttons have a page of their own, so this tab name leads there and shows no settings tab.
  auto redirect = Get(admin, "/admin/configuracoes?aba=botoes");
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.header.Get("Location"), "/admin/botoes");
  EXPECT_NE(Get(admin, "/admin/configuracoes?aba=nada").body.find("Aba desconhecida."), std::string::npos);
  for (const char* page : {"/admin/configuracoes", "/admin/configuracoes?aba=tv", "/admin/configuracoes?aba=seguranca",
                           "/admin/setores", "/admin/botoes", "/admin/redes"}) {
    EXPECT_EQ(Get(admin, page).status, 200) << page;
  }
  // A manager may open sectors and buttons, but neither the networks nor the settings.
  auto manager = SignIn("manager");
  EXPECT_EQ(Get(manager, "/admin/setores").status, 200);
  EXPECT_EQ(Get(manager, "/admin/botoes").status, 200);
  EXPECT_EQ(Get(manager, "/admin/redes").status, 403);
  EXPECT_EQ(Get(manager, "/admin/configuracoes").status, 403);
  // The same sector form is refused at the settings address and accepted at the registry one:
  // access goes by the route, not by the record.
  EXPECT_EQ(Post(manager, "/admin/configuracoes/setores", "name=X").status, 403);
  EXPECT_EQ(Post(manager, "/admin/setores", "name=X").status, 303);
  auto waiter = SignIn("waiter");
  EXPECT_EQ(Get(waiter, "/admin/setores").status, 403);
  // The access-policy form shows its refusal on the security tab.
  auto policy = Post(admin, "/admin/configuracoes/acesso", "audit_retention_months=500&orders_retention_months=0");
  EXPECT_EQ(policy.status, 400);
  EXPECT_NE(policy.body.find("Informe a retenção em meses"), std::string::npos);
  // This field belongs to the security tab, so finding it shows which tab was rendered around the
  // message.
  EXPECT_NE(policy.body.find("name=\"require_totp\""), std::string::npos);
}

// The text of the form posting to `action`, from its opening tag to its end.
std::string FormOf(const std::string& page, const std::string& action) {
  // The search takes in both quotes, so an action that merely begins with the same path is not
  // mistaken for this one.
  const auto start = page.find("action=\"" + action + "\"");
  if (start == std::string::npos) return "";
  // Without a closing tag the length runs past the end, and substr then returns everything up to
  // the end of the page.
  return page.substr(start, page.find("</form>", start) - start);
}

TEST_F(AdminSettingsTest, OpeningHoursNameTheDaysAndLabelEveryField) {
  this->st.establishments.UpdateSettings(casa.ID, [](store::Settings& s) {
    // An ASSERT inside the lambda leaves only the lambda, but that is enough to protect the index
    // on the next line.
    ASSERT_EQ(s.OpeningHours.size(), 7u);
    // Day 1 is Monday, since the week is counted from Sunday as 0. It is the one day whose box
    // must come out ticked.
    s.OpeningHours[1].Closed = true;
  });

  const auto page = Get(admin, "/admin/configuracoes?aba=horarios");
  ASSERT_EQ(page.status, 200);
  const std::string form = FormOf(page.body, "/admin/configuracoes/horarios");
  ASSERT_FALSE(form.empty()) << page.body;
  EXPECT_EQ(form.find("Dia "), std::string::npos) << form;
  // The days in order, Sunday first, each heading its own group.
  std::size_t at = 0;
  for (const char* day :
       {"Domingo", "Segunda-feira", "Terça-feira", "Quarta-feira", "Quinta-feira", "Sexta-feira", "Sábado"}) {
    // Each search starts at the heading found before, which is what checks the order. Once a day
    // is missing, `at` is npos and the later days fail as well.
    at = form.find("<legend>" + std::string(day) + "</legend>", at);
    EXPECT_NE(at, std::string::npos) << day;
  }
  // Every visible field, the seven "closed" boxes among them, has its label.
  int boxes = 0;
  // The first pattern captures an input's attributes, the second its id, and the third the day's
  // digit from a "closed" checkbox.
  const std::regex input("<input ([^>]*)>"), id("id=\"([^\"]+)\""), box("type=\"checkbox\" name=\"closed_(\\d)\"");
  for (std::sregex_iterator i(form.begin(), form.end(), input), end; i != end; ++i) {
    // A named copy is needed, because the match results in `m` point into this string.
    const std::string attrs = (*i)[1];
    if (attrs.find("type=\"hidden\"") != std::string::npos) continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(attrs, m, id)) << attrs;
    EXPECT_NE(form.find("<label for=\"" + m[1].str() + "\">"), std::string::npos) << attrs;
    if (std::regex_search(attrs, m, box)) {
      ++boxes;
      // Only "closed_1" may be ticked, which matches the one day closed in the store above; for
      // every other digit the attribute must be absent.
      EXPECT_EQ(attrs.find("checked") != std::string::npos, m[1] == "1") << attrs;
    }
  }
  // Guards the loop itself: if the patterns stopped matching the markup, the checks inside would
  // be skipped without a failure.
  EXPECT_EQ(boxes, 7);
  EXPECT_NE(form.find("<label for=\"hours-closed-1\">Fechado</label>"), std::string::npos) << form;
}

TEST_F(AdminSettingsTest, PresetsShowTheirNames) {
  ASSERT_EQ(
      Post(admin, "/admin/configuracoes/identidade", "name=Casa&logo_preset=hexagono&cover_preset=terracota").status,
      303);
  // FormOf returns its own copy of the text, so the response may be a temporary.
  const std::string form =
      FormOf(Get(admin, "/admin/configuracoes?aba=identidade").body, "/admin/configuracoes/identidade");
  struct Case {
    const char *value, *label;
    bool selected;
  };
  for (const Case& c :
       {Case{"circulo", "Círculo", false}, Case{"hexagono", "Hexágono", true}, Case{"losango", "Losango", false},
        Case{"terracota", "Terracota", true}, Case{"mar", "Mar", false}, Case{"creme", "Creme", false}}) {
    // The tag is compared up to its ">", so a preset wrongly marked as selected fails just like
    // one that lacks the mark.
    const std::string option = "<option value=\"" + std::string(c.value) + "\"" + (c.selected ? " selected" : "") +
                               ">" + c.label + "</option>";
    EXPECT_NE(form.find(option), std::string::npos) << option << "\n" << form;
  }
}

TEST_F(AdminSettingsTest, BatchTables) {
  // 1 to 200 is exactly 200 tables, the largest batch accepted.
  EXPECT_EQ(Post(admin, "/admin/mesas/lote", "from=1&to=200&prefix=").status, 303);
  // Refusals show on the tables page, with the batch dialog reopened.
  const std::string batch = "Informe um lote de até 200 mesas.";
  const std::string label = "Informe um nome de mesa com 1 a 40 caracteres.";
  const std::string prefix30 = "012345678901234567890123456789";
  // The batch refusals are a start at 0, an end before the start, a start that is no number, a
  // sector id of 0 and a prefix of 31 characters.
  const std::pair<std::string, std::string> cases[] = {
      {"from=0&to=200", batch},
      {"from=5&to=4", batch},
      {"from=a&to=3", batch},
      {"from=1&to=2&sector_id=0", batch},
      {"from=1&to=2&prefix=" + prefix30 + "0", batch},
      // "<prefix> 1000000000" would be 41 characters: a table never editable.
      {"from=999999999&to=1000000000&prefix=" + prefix30, label},
  };
  for (const auto& [body, message] : cases) {
    auto res = Post(admin, "/admin/mesas/lote", body);
    EXPECT_EQ(res.status, 400) << body;
    EXPECT_NE(res.body.find(message), std::string::npos) << body;
    EXPECT_NE(res.body.find("data-form-action=\"/admin/mesas/lote\" data-open"), std::string::npos) << body;
  }
  // The longest names that still fit: 30 characters of prefix, a space and 9 digits make 40.
  EXPECT_EQ(Post(admin, "/admin/mesas/lote", "from=999999990&to=999999999&prefix=" + prefix30).status, 303);
  // 200 tables from the first batch and 10 from the last. No refused batch added any, not even the
  // one whose first name, ending in 999999999, would have fitted.
  EXPECT_EQ(st.Areas().tables.Tables(casa.ID).size(), 210u);
}

TEST_F(AdminSettingsTest, FirstStepsGuideAndChecklist) {
  // An unknown step is 404, while an empty one opens the guide.
  EXPECT_EQ(Get(admin, "/admin/primeiros-passos?etapa=Mesas").status, 404);
  auto net = Get(admin, "/admin/primeiros-passos?etapa=");
  EXPECT_EQ(net.status, 200);
  EXPECT_EQ(net.header.Get("Cache-Control"), "no-store");
  EXPECT_NE(net.body.find("Celulares na rede da loja"), std::string::npos);  // 192.168.0.10 is shareable

  auto before = Get(admin, "/admin/primeiros-passos?etapa=concluir");
  EXPECT_NE(before.body.find("○ Monitor TV aberto"), std::string::npos);
  // A fixed time, 1700000000 seconds after the start of 1970, which is the 2023-11-14T22:13:20Z
  // expected below.
  const auto first = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  st.onboarding.RecordTVOpened(casa.ID, first);
  // The second opening comes an hour later and must not move the recorded time: the store keeps
  // the first.
  st.onboarding.RecordTVOpened(casa.ID, first + std::chrono::hours(1));
  EXPECT_TRUE(st.onboarding.OnboardingStatus(casa.ID).TVOpened);
  EXPECT_FALSE(st.onboarding.OnboardingStatus(casa.ID).AnyCall);
  EXPECT_EQ(st.establishments.Settings(casa.ID).TVOpenedAt, "2023-11-14T22:13:20.000Z");
  auto after = Get(admin, "/admin/primeiros-passos?etapa=concluir");
  EXPECT_NE(after.body.find("✓ Monitor TV aberto"), std::string::npos);
  // An id that belongs to no establishment must throw, and not pass for one that has done none of
  // the steps.
  EXPECT_THROW(st.onboarding.OnboardingStatus(casa.ID + 100), store::NotFound);

  EXPECT_EQ(Get(SignIn("manager"), "/admin/primeiros-passos").status, 403);
}

}  // namespace
}  // namespace corvanel::web::settings
