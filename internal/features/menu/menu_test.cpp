// The menu administration through the real server on a loopback port: the
// page and its access, categories, the item save with its media, the
// multipart guard and the media lock, tags, featuring, duplication,
// pairings, presentation and notices.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>

#include "medialock/medialock.h"
#include "store/menu_extras_store.h"
#include "uploads/uploads.h"
#include "testing/web/live_testing.h"

namespace corvanel::web::menu {
namespace {

namespace fs = std::filesystem;
using httpd::testing::Response;

// Writes the highest byte first, the order PNG uses: 13 becomes 00 00 00 0D.
void Put32(std::string& s, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A PNG signature and header chunk for a w × h image: what the uploads
// service reads to accept a picture.
std::string Png(std::uint32_t w, std::uint32_t h) {
  // The chunk string starts with its type because the PNG checksum covers type and data, but not
  // the length written before them.
  std::string chunk = "IHDR";
  Put32(chunk, w);
  Put32(chunk, h);
  // The length is given because the zero bytes would end the string early if it were built from
  // the literal alone.
  chunk += std::string("\x08\x02\x00\x00\x00", 5);
  std::string out = "\x89PNG\r\n\x1a\n";
  // The length counts the data without the four letters of the type: 4 bytes of width, 4 of height
  // and the 5 above make 13.
  Put32(out, 13);
  out += chunk;
  Put32(out, static_cast<std::uint32_t>(
                 crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(chunk.size()))));
  return out;
}

// Thirteen bytes, with the length given because of the zeros among them. The test sends it under a
// .png name, so that only the content can give it away.
const std::string kGif = std::string("GIF89a\x0a\x00\x0a\x00\x00\x00\x00", 13);

// One form field; an empty filename makes it a plain value, otherwise it is sent as a file.
struct part {
  std::string name, value, filename;
};
// PostParts names this boundary in the request header and Multipart writes it in the body, so both
// must use the same string.
const std::string kBoundary = "menuBoundary7";

// Each part is a boundary line, its headers, an empty line and the value. The boundary with two
// more dashes at the end closes the form; the "broken" request further down is built by hand to
// lack exactly that.
std::string Multipart(const std::vector<part>& parts) {
  std::string out;
  for (const part& p : parts) {
    out += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) out += "; filename=\"" + p.filename + "\"\r\nContent-Type: application/octet-stream";
    out += "\r\n\r\n" + p.value + "\r\n";
  }
  return out + "--" + kBoundary + "--\r\n";
}

bool Has(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }

// Post, PostParts and Get go through the server with a session, whereas Category, Item and Scalar
// go straight to the store or database. Use the latter for set-up and checks, since they pass no
// route, access check or multipart guard.
class MenuTest : public testing::liveServerTest {
 protected:
  void SetUp() override {
    // The base fixture comes first because `dir` is needed for the temporary folder, and TMPDIR is
    // set before Start so that the server runs with it from the beginning.
    liveServerTest::SetUp();
    // The multipart guard's temporary files land here, so that the tests
    // can see that none stays behind.
    // The cases share their process with others, so TearDown puts back what
    // TMPDIR was.
    fs::create_directories(dir / "tmp");
    // The value is copied into a string because the setenv below may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv("TMPDIR")) savedTmpdir = old;
    setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    Start();
    manager = SignIn("manager");
  }
  void TearDown() override {
    // The base fixture is taken down while TMPDIR still points into its folder; the old value
    // comes back afterwards.
    liveServerTest::TearDown();
    // A variable that was not set before is removed again rather than left as an empty string,
    // which would be a different state for the cases that follow in this process.
    if (savedTmpdir) setenv("TMPDIR", savedTmpdir->c_str(), 1);
    else unsetenv("TMPDIR");
  }
  // Empty when TMPDIR was not set before the test.
  std::optional<std::string> savedTmpdir;

  // Sends a URL-encoded form with the session's token in front. The body must already be encoded
  // and start without "&", since the separator is added here.
  Response Post(const Login& l, const std::string& path, const std::string& body = "") {
    return Do("POST", path, std::string(kHTTPS) + kForm + l.Cookie(),
              "csrf_token=" + l.session.CSRFToken + (body.empty() ? "" : "&" + body));
  }
  // The parts are taken by value, so putting the token in front does not change the caller's list.
  Response PostParts(const Login& l, const std::string& path, std::vector<part> parts) {
    parts.insert(parts.begin(), part{"csrf_token", l.session.CSRFToken, ""});
    return Do("POST", path,
              std::string(kHTTPS) + "Content-Type: multipart/form-data; boundary=" + kBoundary + "\r\n" + l.Cookie(),
              Multipart(parts));
  }
  Response Get(const Login& l, const std::string& path) { return Do("GET", path, std::string(kHTTPS) + l.Cookie()); }

  std::int64_t Category(const std::string& name) { return st.Areas().menu.CreateCategory(casa.ID, name).ID; }
  // Creates the item directly in the store. CreateItem fills in the ID on the object passed to it,
  // which is why `it` is a named variable and is read again after the call.
  std::int64_t Item(std::int64_t category, const std::string& name, std::int64_t price = 1200) {
    store::MenuItem it;
    it.CategoryID = category;
    it.Name = name;
    it.PriceCents = price;
    st.Areas().menu.CreateItem(casa.ID, it);
    return it.ID;
  }
  // Gives the first column of the first row as text. "-" stands both for no row and for NULL, so a
  // std::stoll around a query that finds nothing throws and fails the test there.
  std::string Scalar(const std::string& sql) {
    auto db = database->Writer().Acquire();
    SQLite::Statement q(*db, sql);
    if (!q.executeStep() || q.getColumn(0).isNull()) return "-";
    return q.getColumn(0).getString();
  }
  // The files of the uploads folder, as upload names.
  std::set<std::string> Uploads() {
    std::set<std::string> out;
    const fs::path root = srv->Uploads().Dir();
    // The iterator would throw on a missing folder, so a folder that does not exist yet counts as
    // having no files.
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      // Names are relative to the root and folders are left out, so an entry has the same form as
      // image_path in the database and two sets can be compared directly.
      if (e.is_regular_file()) out.insert(fs::relative(e.path(), root).string());
    }
    return out;
  }
  std::size_t TempFiles() {
    std::size_t n = 0;
    // Any entry counts, whatever its name or kind, so a test can ask for exactly zero after a
    // refused upload.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "tmp")) ++n;
    return n;
  }
  // The suffix may be a further route piece such as "/estoque" or a query with an anchor; it is
  // appended as it stands.
  std::string Path(std::int64_t item, const std::string& suffix = "") {
    return "/admin/cardapio/itens/" + std::to_string(item) + suffix;
  }

  Login manager;
};

TEST_F(MenuTest, MenuPageIsForManagers) {
  const auto page = Get(manager, "/admin/cardapio");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_TRUE(Has(page.body, "<h1>Cardápio</h1>"));
  for (const char* link : {"/admin/cardapio/importar", "/admin/traducoes", "/admin/cardapio/exportar.xlsx",
                           "/admin/cardapio/exportar.csv"}) {
    EXPECT_TRUE(Has(page.body, std::string("href=\"") + link + "\"")) << link;
  }
  const Login waiter = SignIn("waiter");
  const auto refused = Get(waiter, "/admin/cardapio");
  EXPECT_EQ(refused.status, 403);
  EXPECT_TRUE(Has(refused.body, "Acesso negado."));
  // The page being refused is not enough: the post behind it must be refused too, and the count
  // below shows that nothing was written.
  EXPECT_EQ(Post(waiter, "/admin/cardapio/categorias", "name=Bebidas").status, 403);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM menu_categories"), "0");
}

TEST_F(MenuTest, Categories) {
  auto created = Post(manager, "/admin/cardapio/categorias", "name=Bebidas");
  ASSERT_EQ(created.status, 303) << created.body;
  // The redirect carries only a short code, and the page turns "ok=cat" into the message checked
  // on the next line.
  EXPECT_EQ(created.header.Get("Location"), "/admin/cardapio?ok=cat");
  EXPECT_TRUE(Has(Get(manager, "/admin/cardapio?ok=cat").body, "Categoria salva."));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'menu.category.create' AND target = "
                   "'/admin/cardapio/categorias'"),
            "1");
  const std::int64_t bebidas = std::stoll(Scalar("SELECT id FROM menu_categories WHERE name = 'Bebidas'"));
  const std::string path = "/admin/cardapio/categorias/" + std::to_string(bebidas);
  // The category needs an item so that the deletion in the table below is refused.
  Item(bebidas, "Suco");

  store::Station off{.Name = "Bar", .Active = false};
  st.Areas().stations.CreateStation(casa.ID, off);
  // An empty message means that only the status is checked. In "name=+++" each plus decodes to a
  // space, so the name is blank once trimmed. An inactive station is answered like a missing one,
  // with 404.
  struct Case {
    std::string name, path, body;
    int status;
    std::string message;
  } cases[] = {
      {"81 characters", "/admin/cardapio/categorias", "name=" + std::string(81, 'a'), 400,
       "Informe um nome de 1 a 80 caracteres."},
      {"blanks", "/admin/cardapio/categorias", "name=+++", 400, "Informe um nome de 1 a 80 caracteres."},
      {"taken", "/admin/cardapio/categorias", "name=Bebidas", 400,
       "Já existe um registro com esse nome na categoria ou no cardápio."},
      {"sideways", path, "move=sideways", 400, "Movimento inválido."},
      {"delete with items", path + "/excluir", "", 400,
       "A categoria possui itens. Exclua ou mova os itens antes de excluir a categoria."},
      {"inactive station", "/admin/cardapio/categorias", "name=Drinks&station_id=" + std::to_string(off.ID), 404, ""},
      {"foreign category", "/admin/cardapio/categorias/999", "name=Outra", 404, ""},
      {"id not a number", "/admin/cardapio/categorias/abc", "name=Outra", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = Post(manager, c.path, c.body);
    EXPECT_EQ(res.status, c.status);
    if (!c.message.empty()) {
      EXPECT_TRUE(Has(res.body, c.message)) << res.body;
    }
  }
  // Still one category: no refused creation added a row and the refused deletion removed none.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM menu_categories"), "1");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM audit_log WHERE action LIKE 'menu.category.%'"),
            "1");  // failures are not audited

  const Login admin = SignIn("admin");
  // With guia=1 the same route answers to the first-steps page instead of the menu. The second
  // post takes the same name again, so it shows that the error, too, is drawn inside the guide.
  auto guided = Post(admin, "/admin/cardapio/categorias?guia=1", "name=Pratos");
  EXPECT_EQ(guided.status, 303);
  EXPECT_EQ(guided.header.Get("Location"), "/admin/primeiros-passos?etapa=cardapio&ok=cat");
  auto guideRefused = Post(admin, "/admin/cardapio/categorias?guia=1", "name=Pratos");
  EXPECT_EQ(guideRefused.status, 400);
  EXPECT_TRUE(Has(guideRefused.body, "Primeiros passos"));
}

TEST_F(MenuTest, ItemSaveStoresAndReplacesPhotos) {
  const std::int64_t cat = Category("Bebidas");
  auto created = PostParts(manager, "/admin/cardapio/itens",
                           {{"category_id", std::to_string(cat)},
                            {"name", "Suco"},
                            {"price", "12,50"},
                            {"available", "on"},
                            {"image", Png(100, 100), "suco.png"}});
  ASSERT_EQ(created.status, 303) << created.body;
  EXPECT_EQ(created.header.Get("Location"), "/admin/cardapio?ok=item");
  const std::int64_t suco = std::stoll(Scalar("SELECT id FROM menu_items WHERE name = 'Suco'"));
  EXPECT_EQ(Scalar("SELECT price_cents FROM menu_items WHERE id = " + std::to_string(suco)), "1250");
  const std::string photo = Scalar("SELECT image_path FROM menu_items WHERE id = " + std::to_string(suco));
  // The folder is the establishment's id and the name is 26 generated characters, so nothing of
  // the uploaded name "suco.png" remains in the path.
  EXPECT_TRUE(std::regex_match(photo, std::regex(std::to_string(casa.ID) + "/[a-z2-7]{26}\\.png"))) << photo;
  EXPECT_TRUE(fs::exists(fs::path(srv->Uploads().Dir()) / photo));
  const auto served = Get(manager, "/uploads/" + photo);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.header.Get("Content-Type"), "image/png");
  // 31536000 seconds are 365 days. Such long caching suits the generated names, since the address
  // does not depend on what the user called the file.
  EXPECT_EQ(served.header.Get("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'menu.item.create'"), "1");

  // Snapshot of the stored files; both failed saves below must leave exactly this set.
  const auto files = Uploads();
  auto gif = PostParts(
      manager, Path(suco),
      {{"category_id", std::to_string(cat)}, {"name", "Suco"}, {"price", "12,50"}, {"image", kGif, "foto.png"}});
  EXPECT_EQ(gif.status, 400);
  EXPECT_TRUE(Has(gif.body, "Use uma imagem JPEG ou PNG."));
  EXPECT_EQ(Uploads(), files);

  // A save that fails keeps the old photo and drops the new one.
  Item(cat, "Chá");
  auto dup = PostParts(
      manager, Path(suco),
      {{"category_id", std::to_string(cat)}, {"name", "Chá"}, {"price", "12,50"}, {"image", Png(50, 50), "novo.png"}});
  EXPECT_EQ(dup.status, 400);
  EXPECT_TRUE(Has(dup.body, "Já existe um registro com esse nome na categoria ou no cardápio."));
  // The form drawn again after the failure still shows the stored photo, not the one that was just
  // dropped.
  EXPECT_TRUE(Has(dup.body, "/uploads/" + photo));
  EXPECT_EQ(Uploads(), files);
  EXPECT_EQ(Scalar("SELECT image_path FROM menu_items WHERE id = " + std::to_string(suco)), photo);

  // Saving without touching the photo keeps it; remove_image drops it and
  // its file after the save.
  ASSERT_EQ(
      PostParts(manager, Path(suco), {{"category_id", std::to_string(cat)}, {"name", "Suco"}, {"price", "13"}}).status,
      303);
  EXPECT_EQ(Scalar("SELECT image_path FROM menu_items WHERE id = " + std::to_string(suco)), photo);
  // A browser leaves an unticked checkbox out of the form, so a save without "available" turns the
  // item off.
  EXPECT_EQ(Scalar("SELECT available FROM menu_items WHERE id = " + std::to_string(suco)), "0");
  ASSERT_EQ(PostParts(manager, Path(suco),
                      {{"category_id", std::to_string(cat)}, {"name", "Suco"}, {"price", "13"}, {"remove_image", "on"}})
                .status,
            303);
  EXPECT_EQ(Scalar("SELECT image_path FROM menu_items WHERE id = " + std::to_string(suco)), "-");
  EXPECT_FALSE(fs::exists(fs::path(srv->Uploads().Dir()) / photo));

  // Form errors re-render with 400; a foreign item is 404.
  struct Case {
    std::string name;
    std::vector<part> parts;
    std::string message;
  } cases[] = {
      {"price",
       {{"category_id", std::to_string(cat)}, {"name", "Suco"}, {"price", "12,345"}},
       "Informe categoria, nome de 1 a 80 caracteres, descrição de até 300 caracteres e preço válido."},
      {"price above the cap",
       {{"category_id", std::to_string(cat)}, {"name", "Suco"}, {"price", "90071992547409,92"}},
       "Informe categoria, nome de 1 a 80 caracteres, descrição de até 300 caracteres e preço válido."},
      {"41 options",
       [&] {
         std::vector<part> p{{"category_id", std::to_string(cat)}, {"name", "Suco"}, {"price", "1"}};
         // One option is sent as three fields repeated side by side, so 41 rounds give one option
         // more than the limit of 40 per kind.
         for (int i = 0; i < 41; ++i) {
           p.push_back({"addon_name", "x"});
           p.push_back({"addon_group", "g"});
           p.push_back({"addon_price", "1"});
         }
         return p;
       }(),
       "Lista de opções inválida (máximo 40 por tipo)."},
      {"video of another kind",
       {{"category_id", std::to_string(cat)}, {"name", "Suco"}, {"price", "1"}, {"video", "plain text", "clip.mp4"}},
       "Use um vídeo MP4 ou WebM válido."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = PostParts(manager, Path(suco), c.parts);
    EXPECT_EQ(res.status, 400);
    EXPECT_TRUE(Has(res.body, c.message)) << res.body;
  }
  // The new-item dialog posts a plain form: no menu data, no extras; its
  // failure reopens the dialog with what was typed.
  const auto plain = Post(manager, "/admin/cardapio/itens",
                          "category_id=" + std::to_string(cat) + "&name=%C3%81gua&price=5&available=on");
  ASSERT_EQ(plain.status, 303) << plain.body;
  const store::MenuItem agua =
      st.Areas().menu.Item(casa.ID, std::stoll(Scalar("SELECT id FROM menu_items WHERE name = 'Água'")));
  EXPECT_EQ(agua.PriceCents, 500);
  EXPECT_TRUE(agua.Available);
  // Fields that the short form does not send end up empty, not refused.
  EXPECT_TRUE(agua.Options.empty() && agua.Allergens.empty() && agua.Tags.empty() && !agua.StockQty && !agua.PromoFrom);
  // The price is missing, which is what makes this post fail.
  const auto reopened = Post(manager, "/admin/cardapio/itens", "category_id=" + std::to_string(cat) + "&name=Mate");
  EXPECT_EQ(reopened.status, 400);
  EXPECT_TRUE(Has(reopened.body, "id=\"modal-item\"")) << reopened.body;
  EXPECT_TRUE(Has(reopened.body, "data-form-action=\"/admin/cardapio/itens\" data-open"));

  // The count the form showed is left alone when orders changed it since.
  {
    auto db = database->Writer().Acquire();
    db->exec("UPDATE menu_items SET stock_qty = 3 WHERE id = " + std::to_string(suco));
  }
  // stock equals stock_before, so the manager did not touch the field and the 3 in the database
  // must survive the save.
  const auto kept = PostParts(manager, Path(suco),
                              {{"category_id", std::to_string(cat)},
                               {"name", "Suco"},
                               {"price", "13"},
                               {"menu_data", "1"},
                               {"stock", "5"},
                               {"stock_before", "5"}});
  ASSERT_EQ(kept.status, 303) << kept.body;
  EXPECT_EQ(Scalar("SELECT stock_qty FROM menu_items WHERE id = " + std::to_string(suco)), "3");
  // Now 4 differs from the 5 the form showed, so it is a deliberate change and replaces the stored
  // 3.
  ASSERT_EQ(PostParts(manager, Path(suco),
                      {{"category_id", std::to_string(cat)},
                       {"name", "Suco"},
                       {"price", "13"},
                       {"menu_data", "1"},
                       {"stock", "4"},
                       {"stock_before", "5"}})
                .status,
            303);
  EXPECT_EQ(Scalar("SELECT stock_qty FROM menu_items WHERE id = " + std::to_string(suco)), "4");

  EXPECT_EQ(Get(manager, Path(999)).status, 404);
  EXPECT_EQ(Get(manager, Path(suco)).status, 200);
  // An unknown item is refused on saving as well as on opening, and the form is otherwise valid,
  // so the 404 comes from the id.
  EXPECT_EQ(PostParts(manager, Path(999), {{"category_id", std::to_string(cat)}, {"name", "X"}, {"price", "1"}}).status,
            404);
}

TEST_F(MenuTest, PhotoRefusedInTheBrowserIsNamedWhereTheSaveAnswers) {
  const std::int64_t cat = Category("Carnes");
  const std::int64_t costela = Item(cat, "Costela");
  const std::string id = std::to_string(costela);
  const std::string notice = "A foto «costela no bafo.png» não foi enviada: Imagem muito grande (máximo 1 MB).";
  // Builds a save that is valid apart from the two arguments. image_refused carries the name of a
  // photo that the browser held back, with no image part beside it.
  auto form = [&](std::string price, std::string refused) {
    return std::vector<part>{{"category_id", std::to_string(cat)},
                             {"name", "Costela"},
                             {"price", std::move(price)},
                             {"available", "on"},
                             {"image_refused", std::move(refused)}};
  };

  // The item is saved without the photo, and the menu page that says so names
  // the photo and why it stayed out.
  const auto saved = PostParts(manager, Path(costela), form("59,90", "  costela no bafo.png "));
  ASSERT_EQ(saved.status, 303) << saved.body;
  const std::string to(saved.header.Get("Location"));
  EXPECT_EQ(to, "/admin/cardapio?ok=item&foto_recusada=costela+no+bafo.png");
  EXPECT_EQ(Scalar("SELECT price_cents FROM menu_items WHERE id = " + id), "5990");
  EXPECT_EQ(Scalar("SELECT image_path FROM menu_items WHERE id = " + id), "-");
  // Follows the redirect exactly as sent, so the encoded name has to survive the trip back into
  // the page.
  const auto menu = Get(manager, to);
  ASSERT_EQ(menu.status, 200);
  EXPECT_TRUE(Has(menu.body, "Item salvo."));
  EXPECT_TRUE(Has(menu.body, notice)) << menu.body;

  // A form refused for another reason keeps the name next to the photo field.
  const auto refused = PostParts(manager, Path(costela), form("abc", "costela no bafo.png"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(Has(refused.body, "name=\"image_refused\" value=\"costela no bafo.png\""));
  EXPECT_TRUE(Has(refused.body, "data-image-error>" + notice + "</small>")) << refused.body;

  // No refusal, or a photo that did arrive: the plain answer.
  struct Case {
    std::string name;
    std::vector<part> parts;
  } cases[] = {
      {"nothing refused", form("60", "")},
      {"blank name", form("60", "   ")},
      {"photo sent",
       [&] {
         // A photo that arrives outweighs the refused name sent along with it. This case runs
         // last, so the item has an image_path when it is checked after the loop.
         auto p = form("60", "costela no bafo.png");
         p.push_back({"image", Png(40, 40), "menor.png"});
         return p;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = PostParts(manager, Path(costela), c.parts);
    ASSERT_EQ(res.status, 303) << res.body;
    EXPECT_EQ(res.header.Get("Location"), "/admin/cardapio?ok=item");
  }
  EXPECT_NE(Scalar("SELECT image_path FROM menu_items WHERE id = " + id), "-");
  EXPECT_FALSE(Has(Get(manager, "/admin/cardapio?ok=item").body, "não foi enviada"));
}

TEST_F(MenuTest, MultipartGuardRefusesBeforeTheHandler) {
  const std::int64_t cat = Category("Bebidas");
  // 28312576 bytes, 1 KiB above 27 MiB, so the upload is refused on its size before its content
  // matters.
  const std::string big(27 * 1024 * 1024 + 1024, 'x');
  auto tooBig =
      PostParts(manager, "/admin/cardapio/itens",
                {{"category_id", std::to_string(cat)}, {"name", "Suco"}, {"price", "1"}, {"image", big, "foto.png"}});
  EXPECT_EQ(tooBig.status, 400);
  EXPECT_TRUE(Has(tooBig.body, "Imagem muito grande (máximo 1 MB)."));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM menu_items"), "0");
  // A refusal must also clear away whatever the guard had already written to its temporary folder.
  EXPECT_EQ(TempFiles(), 0u);

  // Without a session the sign-in check answers before any body byte is read.
  auto anonymous = Do("POST", "/admin/cardapio/itens",
                      std::string(kHTTPS) + "Content-Type: multipart/form-data; boundary=" + kBoundary + "\r\n",
                      Multipart({{"name", "Suco"}, {"image", std::string(2 << 20, 'x'), "foto.png"}}));
  EXPECT_NE(anonymous.status, 400);
  EXPECT_NE(anonymous.header.Get("Location"), "/admin/cardapio?ok=item");
  EXPECT_EQ(TempFiles(), 0u);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM menu_items"), "0");

  // The identity form of the settings has its own cap and page.
  const Login admin = SignIn("admin");
  // 3 MiB and 10 bytes is far below the size used for the item form above, so a refusal here shows
  // that this route has a smaller limit.
  auto identity = PostParts(admin, "/admin/configuracoes/identidade",
                            {{"name", "Casa"}, {"logo", std::string(3 * 1024 * 1024 + 10, 'x'), "logo.png"}});
  EXPECT_EQ(identity.status, 400);
  EXPECT_TRUE(Has(identity.body, "Imagem muito grande (máximo 1 MB).")) << identity.body;
  EXPECT_EQ(TempFiles(), 0u);
  // Past the guard, a logo that is no image is the identity form's own refusal.
  auto notImage = PostParts(admin, "/admin/configuracoes/identidade", {{"name", "Casa"}, {"logo", "plain text", "logo.png"}});
  EXPECT_EQ(notImage.status, 400);
  // The whole body is compared: this refusal is one line of plain text, not a page with the
  // message inside.
  EXPECT_EQ(notImage.body, "Imagem inválida. Use JPEG ou PNG de até 1 MB.\n");

  auto broken =
      Do("POST", "/admin/cardapio/itens",
         std::string(kHTTPS) + "Content-Type: multipart/form-data; boundary=" + kBoundary + "\r\n" + manager.Cookie(),
         "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nSuco");
  EXPECT_EQ(broken.status, 400);
  EXPECT_TRUE(Has(broken.body, "Formulário inválido.")) << broken.body;
}

TEST_F(MenuTest, HeldMediaLockAnswers503) {
  // A short wait keeps the test quick, because the request below has to run out of time.
  srv->SetMediaLockWait(std::chrono::milliseconds(100));
  // The test itself takes the lock on the uploads folder and keeps it while the request runs.
  // Adding a category touches no media, yet it has to wait for the lock like other changes to the
  // menu.
  filelock::Release held = medialock::Acquire({}, srv->Uploads().Dir());
  auto res = Post(manager, "/admin/cardapio/categorias", "name=Bebidas");
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.header.Get("Retry-After"), "5");
  EXPECT_TRUE(Has(res.body, "{\"error\":\"Mídia em manutenção. Aguarde e tente novamente.\"}")) << res.body;
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM menu_categories"), "0");
}

TEST_F(MenuTest, TagsFeaturingAndDuplication) {
  const std::string tagMessage = "Informe nome, cor e posição válidos para a etiqueta.";
  // One fault each: a name of 41 letters, an unknown colour, a position below 0, one above 9999
  // and an empty one. The save after the loop uses 40 letters and 9999, the largest values that
  // pass.
  for (const std::string& body :
       {"name=" + std::string(41, 't') + "&color=grey&position=1", std::string("name=Vegano&color=pink&position=1"),
        std::string("name=Vegano&color=grey&position=-1"), std::string("name=Vegano&color=grey&position=10000"),
        std::string("name=Vegano&color=grey&position=")}) {
    SCOPED_TRACE(body);
    const auto res = Post(manager, "/admin/cardapio/etiquetas", body);
    EXPECT_EQ(res.status, 400);
    EXPECT_TRUE(Has(res.body, tagMessage));
    EXPECT_TRUE(Has(res.body, "data-form-action=\"/admin/cardapio/etiquetas\" data-open")) << res.body;
  }
  ASSERT_EQ(
      Post(manager, "/admin/cardapio/etiquetas", "name=" + std::string(40, 't') + "&color=grey&position=9999").status,
      303);
  const auto taken = Post(manager, "/admin/cardapio/etiquetas", "name=" + std::string(40, 't') + "&color=red&position=1");
  EXPECT_EQ(taken.status, 400);
  EXPECT_TRUE(Has(taken.body, "Já existe um registro com esse nome na categoria ou no cardápio.")) << taken.body;
  const auto other = st.establishments.CreateEstablishment("Outra", "outra");
  // The tag exists but belongs to another establishment, and it is answered with 404 as if it did
  // not. It is saved through the store, so it adds nothing to the audit count checked below.
  store::MenuTag foreign{.Name = "Picante"};
  st.Areas().menuExtras.SaveMenuTag(other.ID, foreign);
  EXPECT_EQ(
      Post(manager, "/admin/cardapio/etiquetas/" + std::to_string(foreign.ID), "name=X&color=red&position=1").status,
      404);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'menu.tag.save'"), "1");

  // Featuring twice returns the item to its first state with its options.
  const std::int64_t cat = Category("Pratos");
  store::MenuItem dish;
  dish.CategoryID = cat;
  // Eighty letters fill the name completely, so the copy made later has no room for its ending
  // unless the name is cut.
  dish.Name = std::string(80, 'P');
  dish.PriceCents = 3000;
  dish.StockQty = 4;
  dish.Options.push_back({.GroupName = "Tamanho", .Name = "Grande", .Kind = "variation", .PriceDeltaCents = 500});
  // Stored through the uploads service so that the path points to a real file, which the
  // duplication can then copy.
  dish.ImagePath = srv->Uploads().Store({}, casa.ID, uploads::ReaderFrom(Png(20, 20)));
  st.Areas().menu.CreateItem(casa.ID, dish);
  // The option's ID is kept to show that featuring leaves the options in place; had they been
  // deleted and written anew, the ID could differ.
  const auto optionID = st.Areas().menu.Item(casa.ID, dish.ID).Options.at(0).ID;
  ASSERT_EQ(Post(manager, Path(dish.ID, "/destaque")).status, 303);
  EXPECT_TRUE(st.Areas().menu.Item(casa.ID, dish.ID).Featured);
  ASSERT_EQ(Post(manager, Path(dish.ID, "/destaque")).status, 303);
  const store::MenuItem after = st.Areas().menu.Item(casa.ID, dish.ID);
  EXPECT_FALSE(after.Featured);
  EXPECT_EQ(after.Options.at(0).ID, optionID);
  // Each toggle leaves two entries that differ in their target: the item's id here, the request
  // path in the next check.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'menu.item.featured' AND target = '" +
                   std::to_string(dish.ID) + "'"),
            "2");
  // The route adapter records the mutation as well.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'menu.item.update' AND target = '" +
                   Path(dish.ID, "/destaque") + "'"),
            "2");

  // A copy: " (cópia)" within 80 characters, no stock, its own photo file.
  const auto files = Uploads();
  const auto copied = Post(manager, Path(dish.ID, "/duplicar"));
  ASSERT_EQ(copied.status, 303) << copied.body;
  const std::int64_t copyID = std::stoll(Scalar("SELECT MAX(id) FROM menu_items"));
  EXPECT_EQ(copied.header.Get("Location"), Path(copyID));
  const store::MenuItem copy = st.Areas().menu.Item(casa.ID, copyID);
  // The ending has 8 characters, so 72 letters remain of the 80. In UTF-8 the "ó" takes two bytes
  // and the whole name is 81 bytes long, so the limit counts characters, not bytes.
  EXPECT_EQ(copy.Name, std::string(72, 'P') + " (cópia)");
  EXPECT_FALSE(copy.StockQty);
  ASSERT_TRUE(copy.ImagePath);
  // The copy needs a file of its own, because removing the photo of one item deletes its file and
  // would otherwise take the other's picture away.
  EXPECT_NE(copy.ImagePath, dish.ImagePath);
  EXPECT_EQ(Uploads().size(), files.size() + 1);
  EXPECT_EQ(Scalar("SELECT detail FROM audit_log WHERE action = 'menu.item.duplicate'"),
            "Origem: " + std::to_string(dish.ID));
  // The cut gives the same name as the first copy, so the second one is refused. The file count
  // below shows that no photo is left behind by it.
  const auto twice = Post(manager, Path(dish.ID, "/duplicar"));
  EXPECT_EQ(twice.status, 400);
  EXPECT_TRUE(Has(twice.body, "Já existe um registro com esse nome na categoria ou no cardápio."));
  EXPECT_EQ(Uploads().size(), files.size() + 1);
}

TEST_F(MenuTest, StockAndCategoryHours) {
  const std::int64_t cat = Category("Pizzas");
  const std::int64_t pizza = Item(cat, "Calabresa");
  const auto counted = Post(manager, Path(pizza, "/estoque"), "stock=0");
  ASSERT_EQ(counted.status, 303) << counted.body;
  EXPECT_EQ(counted.header.Get("Location"), "/admin/cardapio?ok=estoque#item-" + std::to_string(pizza));
  // Zero means sold out, whereas the blank value posted further down removes the count, so that
  // stock is no longer tracked.
  EXPECT_TRUE(st.Areas().menu.Item(casa.ID, pizza).SoldOut());
  const auto page = Get(manager, "/admin/cardapio?ok=estoque");
  EXPECT_TRUE(Has(page.body, "Estoque atualizado."));
  EXPECT_TRUE(Has(page.body, "Esgotado"));
  ASSERT_EQ(Post(manager, Path(pizza, "/estoque"), "stock=").status, 303);
  EXPECT_FALSE(st.Areas().menu.Item(casa.ID, pizza).StockQty);
  // One above the highest value, one below the lowest, and no number at all.
  for (const char* bad : {"100000", "-1", "abc"}) {
    SCOPED_TRACE(bad);
    const auto res = Post(manager, Path(pizza, "/estoque"), std::string("stock=") + bad);
    EXPECT_EQ(res.status, 400);
    EXPECT_TRUE(Has(res.body,
                    "Informe o estoque com um número inteiro de 0 a 99999, ou deixe em branco para não "
                    "controlar."));
  }
  EXPECT_EQ(Post(manager, Path(999, "/estoque"), "stock=1").status, 404);

  const std::string hours = "/admin/cardapio/categorias/" + std::to_string(cat) + "/horario";
  // "9:00" is refused for its missing leading zero and "24:00" because the last hour is 23. Equal
  // times are refused because a whole day is written by leaving both blank.
  struct Case {
    std::string body, message;
  } cases[] = {
      {"opens=18:00&closes=02:00", "Marque pelo menos um dia da semana."},
      {"day_5=on&opens=18:00&closes=", "Informe o início e o término, ou deixe os dois em branco para o dia inteiro."},
      {"day_5=on&opens=9:00&closes=18:00", "Horário inválido. Use o formato 11:00."},
      {"day_5=on&opens=24:00&closes=18:00", "Horário inválido. Use o formato 11:00."},
      {"day_5=on&opens=18:00&closes=18:00", "Início e término iguais. Deixe os dois em branco para o dia inteiro."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto res = Post(manager, hours, c.body);
    EXPECT_EQ(res.status, 400);
    EXPECT_TRUE(Has(res.body, c.message));
    EXPECT_TRUE(Has(res.body, "data-form-action=\"" + hours + "\" data-open")) << "the hours dialog reopens";
  }
  // None of the refused forms left a schedule on the category.
  EXPECT_FALSE(st.Areas().menu.Menu(casa.ID).at(0).Category.Schedule);
  // The end lies before the start, which is allowed and means past midnight. The page below shows
  // day_5 as "sexta", Friday.
  const auto friday = Post(manager, hours, "day_5=on&opens=18:00&closes=02:00");
  ASSERT_EQ(friday.status, 303) << friday.body;
  EXPECT_EQ(friday.header.Get("Location"), "/admin/cardapio?ok=horario");
  const auto after = Get(manager, "/admin/cardapio?ok=horario");
  EXPECT_TRUE(Has(after.body, "Horário da categoria salvo."));
  EXPECT_TRUE(Has(after.body, "Disponível em: sexta, das 18:00 às 02:00")) << after.body;
  // One entry, although the same address was posted to six times: the five refused forms are not
  // recorded.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'menu.category.update' AND target = '" + hours + "'"),
            "1");
}

TEST_F(MenuTest, PairingsAndPresentation) {
  const std::int64_t cat = Category("Pratos");
  const std::int64_t main = Item(cat, "Prato");
  std::vector<std::int64_t> others;
  for (int i = 0; i < 7; ++i) others.push_back(Item(cat, "Acompanhamento " + std::to_string(i)));
  // Joins the first n items into a form body. n must be from 1 to 7: with 0 the substr(1) on an
  // empty string throws, and above 7 the index runs past `others`.
  auto pairs = [&](std::size_t n) {
    std::string body;
    for (std::size_t i = 0; i < n; ++i) body += "&pairs=" + std::to_string(others[i]);
    return body.substr(1);
  };
  const auto seven = Post(manager, Path(main, "/combina"), pairs(7));
  EXPECT_EQ(seven.status, 400);
  EXPECT_TRUE(Has(seven.body, "Escolha até 6 pratos para sugerir."));
  // One valid and one unreadable value: the whole list is refused, but the form drawn again keeps
  // the valid choice ticked.
  const auto bad = Post(manager, Path(main, "/combina"), "pairs=" + std::to_string(others[0]) + "&pairs=abc");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(Has(bad.body, "Prato inválido na lista de sugestões."));
  EXPECT_TRUE(Has(bad.body, "value=\"" + std::to_string(others[0]) + "\" checked")) << "the ticked box stays";
  const auto six = Post(manager, Path(main, "/combina"), pairs(6));
  EXPECT_EQ(six.status, 303);
  EXPECT_EQ(six.header.Get("Location"), Path(main, "?ok=combina#combina"));
  // Counted in the store, so it shows that six pairings were really saved and not just accepted.
  EXPECT_EQ(st.Areas().menuPairings.MenuPairings(casa.ID)[main].size(), 6u);
  EXPECT_TRUE(Has(Get(manager, Path(main, "?ok=combina")).body, "Sugestões do prato salvas."));

  // The style is matched with its case, so "App" is refused although "app" is saved below.
  for (const char* style : {"App", ""}) {
    const auto res = Post(manager, "/admin/cardapio/apresentacao", std::string("menu_style=") + style);
    EXPECT_EQ(res.status, 400);
    EXPECT_TRUE(Has(res.body, "Escolha uma das apresentações do cardápio."));
  }
  const auto app = Post(manager, "/admin/cardapio/apresentacao", "menu_style=app");
  EXPECT_EQ(app.status, 303);
  EXPECT_EQ(app.header.Get("Location"), "/admin/cardapio?ok=apresentacao");
  EXPECT_EQ(st.establishments.Settings(casa.ID).MenuStyle, "app");
  EXPECT_TRUE(Has(Get(manager, "/admin/cardapio?ok=apresentacao").body, "Apresentação do cardápio salva."));

  const auto longNotice = Post(manager, "/admin/cardapio/avisos", "allergen_notice=" + std::string(301, 'a'));
  EXPECT_EQ(longNotice.status, 400);
  EXPECT_TRUE(Has(longNotice.body, "O aviso pode ter até 300 caracteres."));
  // Exactly 300 characters pass, one fewer than the refused notice above.
  EXPECT_EQ(Post(manager, "/admin/cardapio/avisos", "allergen_notice=" + std::string(300, 'a')).status, 303);
  EXPECT_EQ(st.establishments.Settings(casa.ID).AllergenNotice, std::string(300, 'a'));
  // The form did not send the preparation-time box, and the setting is off after the save.
  EXPECT_FALSE(st.establishments.Settings(casa.ID).MenuShowPrepTime);
}

}  // namespace
}  // namespace corvanel::web::menu
