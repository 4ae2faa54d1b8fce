// Table administration through the real server: the forms, what closing a
// table publishes, the QR image and the print sheets.

#include "features/tables/tables.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "calls/service.h"
#include "features/calls/calls.h"
#include "features/tables/tables_internal.h"
#include "platform/wireless.h"
#include "qr/qr.h"
#include "realtime/hub.h"
#include "realtime/record.h"
#include "store/errors.h"
#include "testing/web/live_testing.h"
#include "testing/web/owned.h"

namespace corvanel::web::tables {
namespace {

// Drives the table administration pages through the running test server and checks the answers
// together with their effects: store rows, hub events, audit entries, images. SetUp starts the
// server and signs in the manager whose session most requests use; Post and Get add the login's
// cookie, and Post the CSRF token too. Tests about events follow one order: prepare the data,
// subscribe to the hub, act, then Drain and compare. One test calls the commands directly instead,
// to place them inside a unit of work that fails.
class TablesTest : public testing::liveServerTest {
 protected:
  void SetUp() override {
    liveServerTest::SetUp();
    Start();
    manager = SignIn("manager");
  }
  // The token goes first and the caller's fields follow it, so body must already be form-encoded:
  // "label=X" is sent as "csrf_token=...&label=X". An empty body sends the token alone, as the
  // delete and token routes need no fields.
  httpd::testing::Response Post(const Login& l, const std::string& path, const std::string& body = "") {
    return Do("POST", path, std::string(kHTTPS) + kForm + l.Cookie(),
              "csrf_token=" + l.session.CSRFToken + (body.empty() ? "" : "&" + body));
  }
  httpd::testing::Response Get(const Login& l, const std::string& path) {
    return Do("GET", path, std::string(kHTTPS) + l.Cookie());
  }
  static bool Has(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }

  // Every event the hub delivered to `sub` so far, oldest first.
  static std::vector<std::shared_ptr<const realtime::Event>> Drain(realtime::Subscription& sub) {
    // Reading stops at the first status that isn't Event, and what was read is gone from the
    // subscription. A test that acts several times can therefore drain after each step and see
    // that step's events alone.
    std::vector<std::shared_ptr<const realtime::Event>> out;
    std::shared_ptr<const realtime::Event> ev;
    while (sub.TryReceive(ev) == realtime::Subscription::Status::Event) out.push_back(ev);
    return out;
  }

  Login manager;
};

// "Ç" is one code point of two bytes: 5 + 35 = 40 code points, 75 bytes;
// kFortyField is the same label as a form field value.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}
const std::string kForty = "Mesa " + Repeat("\xC3\x87", 35);
const std::string kFortyField = "Mesa+" + Repeat("%C3%87", 35);

TEST_F(TablesTest, CreatingATableAndItsRefusals) {
  // A plus sign is a space in a form field, so the label arrives as " Mesa 1 " and must be stored
  // trimmed, as "Mesa 1".
  auto ok = Post(manager, "/admin/mesas", "label=+Mesa+1+");
  ASSERT_EQ(ok.status, 303) << ok.body;
  EXPECT_EQ(ok.header.Get("Location"), "/admin/mesas?ok=criada");
  ASSERT_EQ(st.Areas().tables.Tables(casa.ID).size(), 1u);
  EXPECT_EQ(st.Areas().tables.Tables(casa.ID)[0].Label, "Mesa 1");
  // The longest label accepted. It passes only because the limit counts code points: counted in
  // bytes, its 75 would be over 40.
  EXPECT_EQ(Post(manager, "/admin/mesas", "label=" + kFortyField).status, 303);

  struct Case {
    std::string name, label, message;
  } cases[] = {
      {"41 code points", kFortyField + "%C3%87", "Informe um nome de mesa com 1 a 40 caracteres."},
      {"blanks", "+++", "Informe um nome de mesa com 1 a 40 caracteres."},
      {"taken", "Mesa+1", "Já existe uma mesa com esse nome."},
  };
  // Each refusal must answer 400 with its own message. The blanks case shows that the length is
  // judged after trimming, since three spaces would otherwise be a valid label.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Post(manager, "/admin/mesas", "label=" + c.label);
    EXPECT_EQ(res.status, 400);
    EXPECT_TRUE(Has(res.body, c.message));
    EXPECT_TRUE(Has(res.body, "data-form-action=\"/admin/mesas\" data-open"));  // the create dialog reopens
  }
  // The typed label stays in the reopened form.
  auto longer = Post(manager, "/admin/mesas", "label=" + kFortyField + "%C3%87");
  // The field was sent percent-encoded and comes back decoded in the value attribute, all 41 code
  // points of it, so the user can shorten it instead of typing it again.
  EXPECT_TRUE(Has(longer.body, "value=\"" + kForty + "\xC3\x87\"")) << longer.body;
  // The two accepted posts made these rows; the refused ones in between added none.
  EXPECT_EQ(st.Areas().tables.Tables(casa.ID).size(), 2u);
  // Token and label are valid here, so the 403 comes from the waiter's role.
  EXPECT_EQ(Post(SignIn("waiter"), "/admin/mesas", "label=Mesa+9").status, 403);

  const auto page = Get(manager, "/admin/mesas?ok=criada");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(Has(page.body, "Cadastro criado com sucesso."));
  EXPECT_TRUE(Has(page.body, "http://192.168.0.10:8080/m/" + st.Areas().tables.Tables(casa.ID)[0].PublicToken));
}

TEST_F(TablesTest, TheFirstStepsGuideCountsTablesAndMenuItems) {
  const Login admin = SignIn("admin");
  // With guia=1 the same create route returns to the guide's tables step instead of the table
  // list.
  auto created = Post(admin, "/admin/mesas?guia=1", "label=Varanda+1");
  ASSERT_EQ(created.status, 303);
  EXPECT_EQ(created.header.Get("Location"), "/admin/primeiros-passos?etapa=mesas&ok=criada");
  // The repeated label is refused, and the error page is again the guide, not the table list.
  auto refused = Post(admin, "/admin/mesas?guia=1", "label=Varanda+1");
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(Has(refused.body, "Primeiros passos"));
  EXPECT_TRUE(Has(refused.body, "Já existe uma mesa com esse nome."));
  Post(manager, "/admin/mesas", "label=Varanda+2");

  const store::Table first = st.Areas().tables.Tables(casa.ID)[0];
  auto step = Get(admin, "/admin/primeiros-passos?etapa=mesas");
  EXPECT_TRUE(Has(step.body, "Mesas cadastradas: 2")) << step.body;
  EXPECT_TRUE(Has(step.body, "http://192.168.0.10:8080/m/" + first.PublicToken));

  {
    // The inner block ends db's lifetime before the store is used again by the update below.
    auto db = database->Writer().Acquire();
    // The category gets the fixed id 1 because the two items inserted next refer to it by that
    // number.
    db->exec("INSERT INTO menu_categories (id, establishment_id, name) VALUES (1, " + std::to_string(casa.ID) +
           ", 'Bebidas')");
  // One item is available (1) and one is not (0), which gives the "1 disponíveis de 2" expected
  // from the checklist.
  db->exec("INSERT INTO menu_items (establishment_id, category_id, name, price_cents, available) VALUES (" +
           std::to_string(casa.ID) + ", 1, 'Suco', 900, 1), (" + std::to_string(casa.ID) + ", 1, 'Chá', 700, 0)");
  }
  // Switching off one of the two tables makes the active count differ from the total, so the
  // checklist can't pass by showing the same number twice.
  st.Areas().tables.UpdateTable(casa.ID, first.ID, first.Label, false);
  auto checklist = Get(admin, "/admin/primeiros-passos?etapa=concluir");
  EXPECT_TRUE(Has(checklist.body, "✓ Mesas: 1 ativas de 2")) << checklist.body;
  EXPECT_TRUE(Has(checklist.body, "✓ Cardápio: 1 disponíveis de 2"));
}

TEST_F(TablesTest, DeletingATableClosesItsCallsThenEndsIt) {
  const store::Table table = st.Areas().tables.CreateTable(casa.ID, "Mesa 1");
  corvanel::calls::Service& svc = srv->Service<corvanel::calls::Service>();
  // Two calls of different kinds are opened at one table and only the first is acknowledged. The
  // deletion then has to close a call in either state.
  const std::int64_t acked = svc.Request(table.PublicToken, "waiter", nullptr).first.ID;
  const std::int64_t pending = svc.Request(table.PublicToken, "bill", nullptr).first.ID;
  svc.Acknowledge(casa.ID, acked, manager.user.ID);
  // Subscribing after the calls were opened and acknowledged keeps those events out, so the three
  // counted below all come from the deletion.
  auto sub = srv->Hub()->Subscribe(casa.ID);

  auto res = Post(manager, "/admin/mesas/" + std::to_string(table.ID) + "/excluir");
  ASSERT_EQ(res.status, 303) << res.body;
  EXPECT_EQ(res.header.Get("Location"), "/admin/mesas?ok=mesa-excluida");
  const auto events = Drain(*sub);
  ASSERT_EQ(events.size(), 3u);
  // The ids are collected in a set because the test doesn't fix which call closes first. Comparing
  // with both ids also proves that neither was announced twice in place of the other.
  std::set<std::int64_t> closed;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(events[i]->Kind, "call");
    EXPECT_EQ(realtime::RecordOf<store::CallView>(*events[i])->Status, store::CallDone);
    EXPECT_EQ(realtime::RecordOf<store::CallView>(*events[i])->CloseReason, std::string(store::CloseTableDisabled));
    closed.insert(realtime::RecordOf<store::CallView>(*events[i])->ID);
  }
  EXPECT_EQ(closed, (std::set<std::int64_t>{acked, pending}));
  // The table's end comes after its calls have been closed, so a listener hears of each closed
  // call before the table is gone.
  EXPECT_EQ(events[2]->Kind, "table_gone");
  EXPECT_EQ(events[2]->TableID, table.ID);
  EXPECT_TRUE(Has(Get(manager, "/admin/mesas?ok=mesa-excluida").body,
                  "Mesa excluída. Os chamados e pedidos em aberto dela foram encerrados."));
  const auto audit = st.audit.ListAudit(casa.ID, {}).Entries;
  ASSERT_FALSE(audit.empty());
  EXPECT_EQ(audit[0].Action, "table.delete");
  // The audit target is the request path, which still carries the table's id after the table
  // itself can no longer be read.
  EXPECT_EQ(audit[0].Target, "/admin/mesas/" + std::to_string(table.ID) + "/excluir");
  // Deleting again finds no such table and answers 404 instead of repeating the success redirect.
  EXPECT_EQ(Post(manager, "/admin/mesas/" + std::to_string(table.ID) + "/excluir").status, 404);
}

TEST_F(TablesTest, EditingDisablingAndReKeying) {
  const store::Table table = st.Areas().tables.CreateTable(casa.ID, "Mesa 1");
  const store::Sector sector = st.Areas().sectors.CreateSector(casa.ID, "Varanda");
  const std::string path = "/admin/mesas/" + std::to_string(table.ID);
  const std::string sectorField = "&sector_id=" + std::to_string(sector.ID);
  // The active field stands for a ticked box. A form without it means unticked, which is how the
  // later posts in this test switch the table off.
  ASSERT_EQ(Post(manager, path, "label=Mesa+1A&active=on" + sectorField).header.Get("Location"),
            "/admin/mesas?ok=salvo");
  EXPECT_EQ(st.Areas().tables.Table(casa.ID, table.ID).SectorID, sector.ID);

  // The token read before the edit still opens a call: saving the label and the sector didn't
  // change it.
  const std::int64_t call = srv->Service<corvanel::calls::Service>().Request(table.PublicToken, "waiter", nullptr).first.ID;
  auto sub = srv->Hub()->Subscribe(casa.ID);
  // Unticked: the open call closes and the table ends; "Sem setor" removes the sector.
  EXPECT_EQ(Post(manager, path, "label=Mesa+1A&sector_id=").status, 303);
  auto events = Drain(*sub);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(realtime::RecordOf<store::CallView>(*events[0])->ID, call);
  EXPECT_EQ(realtime::RecordOf<store::CallView>(*events[0])->CloseReason, std::string(store::CloseTableDisabled));
  EXPECT_EQ(events[1]->Kind, "table_gone");
  // The row is read again because table is a copy from before the edits.
  const store::Table saved = st.Areas().tables.Table(casa.ID, table.ID);
  EXPECT_FALSE(saved.Active);
  EXPECT_FALSE(saved.SectorID);
  // Unticked again: nothing left to close, the table is gone again.
  EXPECT_EQ(Post(manager, path, "label=Mesa+1A").status, 303);
  events = Drain(*sub);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->Kind, "table_gone");

  // Refusals reopen the edit dialog with their reason.
  st.Areas().tables.CreateTable(casa.ID, "Mesa 2");
  // Sector id 0 is refused as invalid, unlike the empty sector_id above, which removes the sector.
  // The second form takes the label of the table created just before.
  for (const auto& [form, message] : {std::pair{"label=Mesa+1A&sector_id=0", "Setor inválido."},
                                      std::pair{"label=Mesa+2", "Já existe uma mesa com esse nome."}}) {
    SCOPED_TRACE(form);
    auto bad = Post(manager, path, form);
    EXPECT_EQ(bad.status, 400);
    EXPECT_TRUE(Has(bad.body, message));
    EXPECT_TRUE(Has(bad.body, "data-form-action=\"" + path + "\" data-open"));
  }
  EXPECT_EQ(Post(manager, "/admin/mesas/999999", "label=X").status, 404);

  auto rekey = Post(manager, path + "/token");
  EXPECT_EQ(rekey.header.Get("Location"), "/admin/mesas?ok=token");
  // The copy in table still holds the first token, which makes this comparison possible.
  EXPECT_NE(st.Areas().tables.Table(casa.ID, table.ID).PublicToken, table.PublicToken);
  // The last drain was before the two refusals and the 404. A single event here therefore belongs
  // to the new token and shows that the refused posts published nothing.
  events = Drain(*sub);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->Kind, "table_gone");
  EXPECT_EQ(events[0]->TableID, table.ID);
}

// Each command announces the table's end once its write committed, and
// nothing when a unit around it rolls the write back.
TEST_F(TablesTest, CommandsAnnounceOnlyCommittedChanges) {
  // The commands are called without a request, with the context the server itself owns, so their
  // events reach the same hub the test subscribes to.
  const tablesContext& c = testing::Owned<tablesContext>(*srv);
  store::TableStore& tables = st.Areas().tables;
  // run carries out one command on a table id. changed compares the store with the copy taken
  // before it, so one loop can check that the write is absent after a rollback and present after a
  // commit.
  struct commandCase {
    const char* name;
    std::function<void(std::int64_t id)> run;
    std::function<bool(const store::Table& before)> changed;
  };
  const std::vector<commandCase> cases = {
      {"disabling", [&](std::int64_t id) { tableUpdate(c, casa.ID, id, "Mesa X", false, std::nullopt); },
       [&](const store::Table& t) { return !tables.Table(casa.ID, t.ID).Active; }},
      {"re-keying", [&](std::int64_t id) { tableRegenerateToken(c, casa.ID, id); },
       [&](const store::Table& t) { return tables.Table(casa.ID, t.ID).PublicToken != t.PublicToken; }},
      {"deleting", [&](std::int64_t id) { tableDelete(c, casa.ID, id); },
       [&](const store::Table& t) {
         // Table throws NotFound for a missing row, so the exception is the sign that the deletion
         // took effect.
         try {
           tables.Table(casa.ID, t.ID);
           return false;
         } catch (const store::NotFound&) {
           return true;
         }
       }},
  };
  for (const commandCase& k : cases) {
    SCOPED_TRACE(k.name);
    // Every case gets a table and a subscription of its own, so a table disabled or deleted by one
    // case can't affect the next.
    const store::Table table = tables.CreateTable(casa.ID, std::string("Mesa ") + k.name);
    auto sub = srv->Hub()->Subscribe(casa.ID);

    // The command succeeds inside an outer unit, which then fails. The write must be undone with
    // that unit, and an event sent as soon as the command returned would show up in the drain
    // below.
    EXPECT_THROW(st.Areas().work.Run([&] {
                   k.run(table.ID);
                   throw std::runtime_error("a later step failed");
                 }),
                 std::runtime_error);
    EXPECT_FALSE(k.changed(table));
    EXPECT_TRUE(Drain(*sub).empty());

    // The same command on the same table, now without an outer unit, so its own commit is final
    // and the event must follow.
    k.run(table.ID);
    EXPECT_TRUE(k.changed(table));
    const auto events = Drain(*sub);
    // The table has no open calls, so its end is the only event.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->Kind, "table_gone");
    EXPECT_EQ(events[0]->TableID, table.ID);
  }
}

// What zbarimg reads from the SVG of qr::SVG: its modules ("M<x> <y>h1v1…"
// in a view box of n units) painted 4 pixels each as a PGM file.
std::string Decoded(const std::string& svg) {
  // box captures the side of the symbol in modules; module captures the column and row at which
  // each painted square starts.
  const std::regex box(R"(viewBox="0 0 (\d+) )"), module(R"(M(\d+) (\d+)h)");
  std::smatch m;
  // Without a view box the result is empty, which can't equal the link the caller compares it
  // with.
  if (!std::regex_search(svg, m, box)) return "";
  const int n = std::stoi(m[1]), px = 4, w = n * px;
  // The image starts all white (255) and only the modules found in the path are painted black.
  // With n = 29 the side w is 116 pixels, so there are 116 rows of 116 bytes.
  std::vector<std::string> rows(static_cast<std::size_t>(w), std::string(static_cast<std::size_t>(w), '\xff'));
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), module); it != std::sregex_iterator(); ++it) {
    const int x = std::stoi((*it)[1]), y = std::stoi((*it)[2]);
    // Each module fills a square of px by px bytes. For x = 2 and y = 3 these are columns 8 to 11
    // of rows 12 to 15.
    for (int dy = 0; dy < px; ++dy) rows[y * px + dy].replace(x * px, px, px, '\0');
  }
  // mkdtemp writes the generated name over the X characters, so the template has to be a writable
  // array and not a string literal.
  char tmpl[] = "/tmp/mesa-qr-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  {
    // The inner block closes the file, and so flushes it, before zbarimg opens it.
    std::ofstream img(dir + "/qr.pgm", std::ios::binary);
    // The header of a binary grey-scale PGM: width, height and the largest value. One byte per
    // pixel follows, without separators between rows.
    img << "P5\n" << w << " " << w << "\n255\n";
    for (const std::string& row : rows) img << row;
  }
  // With --raw only the decoded data is printed, without the name of the symbol type, so the
  // output can be compared with the link directly.
  const std::string out = platform::RunCommand("zbarimg", {"--raw", "-q", dir + "/qr.pgm"},
                                               std::chrono::steady_clock::now() + std::chrono::seconds(20));
  std::filesystem::remove_all(dir);
  return out;
}

// Characters such as the slash, quote, semicolon and backslash become hyphens, so a label can't
// end the quoted file name in the Content-Disposition header or add a directory to it. An empty
// label still gives a usable name.
TEST_F(TablesTest, QRFileNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"Mesa 1/A", "mesa-Mesa-1-A.svg"},
      {"Terraço-2", "mesa-Terra-o-2.svg"},  // one hyphen for the two-byte ç
      {"a\"b;c\\d", "mesa-a-b-c-d.svg"},
      {"", "mesa-.svg"},
  };
  for (const auto& [label, want] : cases) EXPECT_EQ(tableQRFileName(label), want) << label;
}

TEST_F(TablesTest, TheQRImageCarriesThePublicLink) {
  const store::Table table = st.Areas().tables.CreateTable(casa.ID, "Mesa 1/A");
  const std::string path = "/admin/mesas/" + std::to_string(table.ID) + "/qr.svg";
  // The download parameter only switches the disposition from inline to attachment; the file name
  // is the same in both.
  auto res = Get(manager, path + "?download=1");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header.Get("Content-Type"), "image/svg+xml");
  EXPECT_EQ(res.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(res.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res.header.Get("Content-Disposition"), "attachment; filename=\"mesa-Mesa-1-A.svg\"");
  const std::string link = "http://192.168.0.10:8080/m/" + table.PublicToken;
  EXPECT_EQ(res.body, qr::SVG(link, 8));
  EXPECT_EQ(Get(manager, path).header.Get("Content-Disposition"), "inline; filename=\"mesa-Mesa-1-A.svg\"");

  // The symbol itself reads back as the link, where a QR reader is installed
  // (it reads no SVG: the modules are painted as a grey-scale image first).
  if (::access("/usr/bin/zbarimg", X_OK) == 0) {
    EXPECT_EQ(Decoded(res.body), link + "\n");
  }
}

TEST_F(TablesTest, PrintSheets) {
  st.Areas().tables.CreateTable(casa.ID, "Mesa Ativa");
  // The second table is switched off through the store, so the sheet must leave it out while it
  // still exists.
  const store::Table off = st.Areas().tables.CreateTable(casa.ID, "Mesa Desligada");
  st.Areas().tables.UpdateTable(casa.ID, off.ID, off.Label, false);

  auto thermal = Get(manager, "/admin/mesas/imprimir?formato=termica80");
  ASSERT_EQ(thermal.status, 200);
  EXPECT_TRUE(Has(thermal.body, "print-termica80"));
  EXPECT_TRUE(Has(thermal.body, "size: 80mm 140mm"));
  EXPECT_TRUE(Has(thermal.body, "Mesa Ativa"));
  EXPECT_FALSE(Has(thermal.body, "Mesa Desligada"));
  // Without formato the sheet is A4; an unknown format is refused below instead of falling back to
  // it.
  EXPECT_TRUE(Has(Get(manager, "/admin/mesas/imprimir").body, "print-a4"));

  auto bad = Get(manager, "/admin/mesas/imprimir?formato=a5");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Formato de impressão inválido.\n");
}

TEST_F(TablesTest, ABlockedManagedNetworkStopsCreatingAndSharing) {
  srv->EnableLoopbackTLS();
  // A loopback address reaches only the computer it is used on, so a QR code carrying it would
  // lead a guest's phone nowhere. The server must refuse to hand out such links.
  srv->EditConfig().PublicURL = "http://127.0.0.1:8080";
  // Creating the table through the store goes around the form's network check, which gives the
  // image and sheet routes an existing table to refuse.
  const store::Table table = st.Areas().tables.CreateTable(casa.ID, "Mesa 1");
  const std::string message =
      "Conecte o computador à rede da loja e clique em Atualizar IP antes de criar mesas ou imprimir os QR Codes.";
  auto created = Post(manager, "/admin/mesas", "label=Mesa+2");
  // The create form answers 400 with the message on its page, while the image and the print sheet
  // answer 409.
  EXPECT_EQ(created.status, 400);
  EXPECT_TRUE(Has(created.body, message));
  auto image = Get(manager, "/admin/mesas/" + std::to_string(table.ID) + "/qr.svg");
  EXPECT_EQ(image.status, 409);
  EXPECT_EQ(image.body, message + "\n");
  auto sheet = Get(manager, "/admin/mesas/imprimir");
  EXPECT_EQ(sheet.status, 409);
  EXPECT_TRUE(Has(sheet.body, "Conecte a rede local"));
  auto page = Get(manager, "/admin/mesas");
  EXPECT_TRUE(Has(page.body, "Conferir a rede"));
  // The list still opens so that the network can be checked from it, but it leaves out the link.
  EXPECT_FALSE(Has(page.body, "/m/" + table.PublicToken));
}

}  // namespace
}  // namespace corvanel::web::tables
