/*
 * Builds renderers over the built-in files plus in-memory additions and checks the HTML, log text
 * and exceptions that come out. A test fills the fixture's file map, takes Options from the
 * fixture, constructs a Renderer and renders data made by Page, which carries the shared layout
 * rules. Outside development mode the map has to be filled before the constructor runs, because
 * templates, icons and the front-end manifest are parsed there. The options point back into the
 * fixture, so it has to outlive the renderer; the tests declare it first for that reason.
 * Development mode reads templates from a folder on disk instead.
 */
#include "web/views/renderer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "embed/embed.h"
#include "logging/logging.h"
#include "web/views/crud.h"
#include "web/views/layout.h"

namespace corvanel::web::views {
namespace {

// Collects all log output in one string, so a test can search or count messages. It reports the
// full length as written and leaves the error code alone, so the logger sees every write succeed.
struct MemoryWriter : logging::Writer {
  std::string data;
  std::size_t Write(std::string_view d, std::error_code&) override {
    data.append(d);
    return d.size();
  }
};

// The search resumes one character after each match, not after its end, so overlapping matches
// count too: "aa" occurs twice in "aaa".
std::size_t Count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// A renderer over the program's built-in files with `extra` files added on top.
struct Fixture {
  MemoryWriter log;
  // Built-in path to content. The transparent comparator lets find() take a string_view directly,
  // without building a std::string key.
  std::map<std::string, std::string, std::less<>> files;

  // Makes every name a page that is not Optional, so a name without a template file makes the
  // constructor throw. Called without arguments it leaves Pages empty, which selects the core
  // pages.
  Renderer::Options Options(std::vector<std::string> names = {}) {
    std::vector<PageOptions> pages;
    for (std::string& name : names) pages.push_back(PageOptions{.Name = std::move(name)});
    return Options(std::move(pages));
  }
  // The returned options capture this fixture's address, so the fixture must stay where it is,
  // neither moved nor destroyed, while a renderer uses them.
  Renderer::Options Options(std::vector<PageOptions> pages) {
    Renderer::Options o;
    // Debug level is needed because an unknown icon is logged only at that level, and a test looks
    // for that message.
    o.Log = logging::NewLogger(log, "text", std::make_shared<logging::LevelVar>(logging::Level::Debug));
    o.Builtin = [this](std::string_view path) -> std::optional<std::string> {
      // The map is asked first, so an entry here also replaces a built-in file of the same path;
      // the broken icon file and the manifests of the tests rely on this.
      if (auto it = files.find(path); it != files.end()) return it->second;
      if (auto f = embed::Find(path)) return std::string(*f);
      return std::nullopt;
    };
    o.Pages = std::move(pages);
    return o;
  }
};

// The environment variable wins. Otherwise the root is found from this source's path, three
// folders above internal/web/views; if the compiler was given a relative path, that only resolves
// from the matching working directory.
std::filesystem::path SourceDir() {
  const char* src = std::getenv("CORVANEL_TEST_SOURCE_DIR");
  return src ? std::filesystem::path(src) : std::filesystem::path(__FILE__).parent_path() / "../../..";
}

// Layout rules of the kind the modules register: a side-menu entry, the TV
// body by title, and guest pages with and without the guest scripts.
const LayoutRules& SampleRules() {
  // Built once and kept until the program ends, because each page's Data holds only a pointer to
  // the rules.
  static const LayoutRules rules = [] {
    LayoutRules r;
    r.Menu.Entries.push_back({.Label = "Mesas", .Path = "/admin/mesas", .Icon = "table",
                              .Roles = MenuRoles::Managers, .Prefix = true});
    // Matched by page title, not by path: a guest page titled "Monitor TV" gets these body
    // classes.
    r.GuestBodies.push_back({"Monitor TV", "corvanel-light corvanel-dark tv-page"});
    r.Guest.push_back({.Prefix = "/m/", .ClientAssets = true, .Footer = true, .ChargeNotices = true, .OrderBar = true});
    r.Guest.push_back({.Prefix = "/privacidade", .Footer = true});
    // The queue needs two rules: the exact "/fila" and the prefix "/fila/". A single prefix
    // "/fila" would also take in "/filas", which must get no footer.
    r.Guest.push_back({.Prefix = "/fila", .Exact = true, .Footer = true});
    r.Guest.push_back({.Prefix = "/fila/", .Footer = true});
    return r;
  }();
  return rules;
}

// Minimal data for one render. The path "/x" matches none of the sample rules, so a test that
// needs a menu entry or guest rule sets its own path. Passing nullptr gives a JSON null behind a
// valid pointer, which differs from having no data at all.
Data Page(std::string title, nlohmann::json page) {
  Data d;
  d.Rules = &SampleRules();
  d.Title = std::move(title);
  d.Path = "/x";
  d.Data = std::make_shared<nlohmann::json>(std::move(page));
  return d;
}

TEST(Renderer, ErrorPageRendersInsideTheStaffLayoutWithoutAManifest) {
  Fixture f;
  Renderer r(f.Options());
  std::string html = r.Render("error", Page("Erro interno", "Não foi possível concluir a solicitação."));
  // rfind with position 0 can match only at the very start, so this is a "starts with" test:
  // nothing may precede the doctype.
  EXPECT_EQ(html.rfind("<!DOCTYPE html>\n<html lang=\"pt-BR\">", 0), 0u) << html;
  EXPECT_NE(html.find("<title>Erro interno — Corvanel</title>"), std::string::npos);
  EXPECT_NE(html.find("<h1>Erro interno</h1>\n<p>Não foi possível concluir a solicitação.</p>"), std::string::npos);
  EXPECT_NE(html.find("<a class=\"ui primary button\" href=\"/\">Voltar ao início</a>"), std::string::npos);
  EXPECT_NE(html.find("<main class=\"auth-main\">"), std::string::npos);
  EXPECT_EQ(html.find("app-sidebar"), std::string::npos);  // nobody signed in
  // The web app manifest link appears only with the staff shell; the signed-in test expects the
  // opposite.
  EXPECT_EQ(html.find("manifest.webmanifest"), std::string::npos);
  EXPECT_NE(html.find("<!-- Assets Vite ainda não disponíveis. -->"), std::string::npos);

  r.Render("public/error", Page("Mesa indisponível", nullptr));
  // Counted after two renders by the same renderer: the warning is given once per renderer, not
  // once per page or entry.
  EXPECT_EQ(Count(f.log.data, "Manifesto Vite ausente; execute o build do frontend quando disponível"), 1u);
}

TEST(Renderer, GuestErrorPageTranslatesKnownMessages) {
  Fixture f;
  Renderer r(f.Options());
  // Title and message go in as Portuguese texts and must come out in English, so the known texts
  // themselves serve as the lookup for the translation.
  Data d = Page("Cardápio indisponível", "Cardápio indisponível.");
  d.Lang.Code = "en";
  std::string html = r.Render("public/error", d);
  EXPECT_NE(html.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(html.find("<title>Menu unavailable &#8212; Corvanel</title>"), std::string::npos);
  EXPECT_NE(html.find("This menu is not available."), std::string::npos);

  Data none = Page("Mesa indisponível", nullptr);
  // Here the pointer itself is empty. The page must still render and fall back to its default
  // message.
  none.Data.reset();
  EXPECT_NE(r.Render("public/error", none).find("Mesa indisponível. Chame um atendente."), std::string::npos);
}

TEST(Renderer, UnknownPageFailsWithItsName) {
  Fixture f;
  Renderer r(f.Options());
  try {
    r.Render("admin/nada", Page("X", nullptr));
    // Reached only when Render returns normally; without it a renderer that accepts the unknown
    // name would pass unnoticed.
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "unknown page \"admin/nada\"");
  }
}

TEST(Renderer, ValuesAreEscapedAndURLsFiltered) {
  Fixture f;
  // The template defines no blocks, so its whole text becomes the content of the layout. The two
  // links differ only in their values, since both keys end in URL and both are filtered.
  f.files["templates/pages/t/xss.html"] =
      "<p>{{Data.Text}}</p><a href=\"{{Data.LinkURL}}\">a</a><a href=\"{{Data.SafeURL}}\">b</a>"
      "<span data-n=\"{{Data.Count}}\">{{#Data.Zero}}z{{/Data.Zero}}{{^Data.Empty}}vazio{{/Data.Empty}}</span>";
  Renderer r(f.Options({"t/xss"}));
  std::string html = r.Render("t/xss", Page("<b>T</b>", {{"Text", "<script>alert(1)</script>"},
                                                        {"LinkURL", "javascript:alert(1)"},
                                                        {"SafeURL", "/m/abc?x=1&y=\"2\""},
                                                        {"Count", 0},
                                                        {"Zero", 0},
                                                        {"Empty", ""}}));
  EXPECT_NE(html.find("<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"), std::string::npos) << html;
  // Searches for the script tag together with the payload, so script tags that belong to the
  // layout cannot trip it.
  EXPECT_EQ(html.find("<script>alert"), std::string::npos);
  EXPECT_NE(html.find("<a href=\"\">a</a>"), std::string::npos);
  // The accepted address is kept but still HTML-escaped: & becomes &amp; and each quote &quot;, so
  // it cannot end the attribute.
  EXPECT_NE(html.find("<a href=\"/m/abc?x=1&amp;y=&quot;2&quot;\">b</a>"), std::string::npos);
  EXPECT_NE(html.find("<title>&lt;b&gt;T&lt;/b&gt; — Corvanel</title>"), std::string::npos);
  EXPECT_NE(html.find("data-n=\"0\">zvazio</span>"), std::string::npos);  // numbers are text; "" is false
  EXPECT_EQ(html.find("javascript:"), std::string::npos);
}

// Names resolve as the engine's own context resolves them: from the
// innermost section outwards, a dotted name followed whole in each value in
// turn, "." the innermost value, texts and objects usable as sections.
TEST(Renderer, NamesResolveFromTheInnermostSectionOutwards) {
  Fixture f;
  // In line A an item's own "Data" text hides the page's Data for {{Data}}, yet {{Data.Title}}
  // skips that text, which has no Title, and finds the page's. The item without "Data" reaches the
  // page's Data object, which prints as nothing. {{Title}} in the first section falls through to
  // the page title "Título", while the second section has its own. In line E a trailing dot after
  // a name changes nothing, and in line F the spaces around a key are ignored.
  f.files["templates/pages/t/names.html"] =
      "@@\n"
      "A:{{#Data.Sections}}[{{Name}}|{{Title}}|{{#Items}}({{Name}}:{{Price}}:{{Data}}:{{Data.Title}}:{{Layout.BodyClass}}"
      "{{#Tags}}<i>{{.}}</i>{{/Tags}}{{^Tags}}-{{/Tags}}){{/Items}}]{{/Data.Sections}}\n"
      "B:{{#Data.Word}}{{.}}/{{#Data.Other}}{{.}}{{/Data.Other}}/{{.}}{{/Data.Word}}\n"
      "C:{{#Data.Grid}}{{#.}}{{.}},{{/.}};{{/Data.Grid}}\n"
      "D:{{#Data.People}}{{#.}}{{Name}}{{/.}}{{#Pet}}{{Name}}~{{Kind}}{{/Pet}}{{^Pet}}none{{/Pet}} {{/Data.People}}\n"
      "E:{{#Data.Obj}}{{Inner.Deep}}{{Data.Title}}{{/Data.Obj}}|{{Data.Obj.Inner.Deep}}|{{Data.Obj.Missing.X}}|"
      "{{Data.Missing}}|{{Data.Obj.Inner.Deep.}}\n"
      "F:{{#Data.Sections}}{{#t}}{{Key}}{{/t}},{{/Data.Sections}}{{#t}} lang.label {{/t}}\n"
      "G:{{Data.Float}} {{Data.Neg}} {{Data.Null}}{{^Data.Null}}null{{/Data.Null}}"
      "{{^Data.EmptyList}}empty{{/Data.EmptyList}}{{#Data.EmptyObj}}obj{{/Data.EmptyObj}}"
      "{{#Data.Notes}}<b>{{.}}</b>{{/Data.Notes}}\n"
      "H:{{#Data.Links}}<a href=\"{{HomeURL}}\">{{Label}}</a>{{/Data.Links}}<img src=\"{{Data.Obj.PhotoURL}}\" alt=\"\">\n"
      "I:{{Data.A.B.C.D.E.F.G.H.I}}|{{#Data.A.B}}{{C.D.E.F.G.H.I}}{{/Data.A.B}}\n"
      "@@";
  Renderer r(f.Options({"t/names"}));
  // The empty lists are spelled json::array() because an empty brace list would not give an array.
  // An empty list counts as false, but an empty object counts as true and enters its section. The
  // empty text inside Notes is still one element, so the loop prints <b></b> for it.
  nlohmann::json page = {
      {"Title", "Página 'x' & \"y\""},
      {"Sections",
       {{{"Name", "S1"},
         {"Key", "lang.label"},
         {"Items",
          {{{"Name", "i1"}, {"Price", 150}, {"Data", "shadow"}, {"Tags", {"a", "b"}}},
           {{"Name", "i2"}, {"Price", 0}, {"Tags", nlohmann::json::array()}}}}},
        {{"Name", "S2"}, {"Title", "own"}, {"Key", "footer.privacy"}, {"Items", nlohmann::json::array()}}}},
      {"Word", "w"},
      {"Other", "o"},
      {"Grid", {{1, 2}, {3}}},
      {"People", {{{"Name", "Ana"}, {"Pet", {{"Name", "Rex"}, {"Kind", "dog"}}}}, {{"Name", "Bia"}, {"Pet", nullptr}}}},
      {"Obj", {{"Inner", {{"Deep", "d"}}}, {"PhotoURL", "/uploads/a b.jpg"}}},
      {"Float", 1.5},
      {"Neg", -3},
      {"Null", nullptr},
      {"EmptyList", nlohmann::json::array()},
      {"EmptyObj", nlohmann::json::object()},
      {"Notes", {"n1", "", "n3"}},
      {"Links", {{{"HomeURL", "javascript:alert(1)"}, {"Label", "x"}}, {{"HomeURL", "/ok?a=1&b=2"}, {"Label", "y"}}}},
      {"A", {{"B", {{"C", {{"D", {{"E", {{"F", {{"G", {{"H", {{"I", "deep"}}}}}}}}}}}}}}}}}};
  std::string html = r.Render("t/names", Page("Título", page));
  // The @@ lines fence off the content, so the comparison covers the page's own output exactly and
  // ignores the layout around it.
  auto from = html.find("@@\n");
  auto to = html.rfind("\n@@");
  ASSERT_NE(from, std::string::npos) << html;
  ASSERT_NE(to, std::string::npos) << html;
  const std::string title = "Página &apos;x&apos; &amp; &quot;y&quot;";
  // The 3 skips the opening marker with its line break; the end stops before the line break of the
  // closing marker.
  EXPECT_EQ(html.substr(from + 3, to - from - 3),
            "A:[S1|Título|(i1:150:shadow:" + title + ":corvanel-light<i>a</i><i>b</i>)(i2:0::" + title +
                ":corvanel-light-)][S2|own|]\n"
                "B:w/o/w\n"
                "C:1,2,;3,;\n"
                "D:AnaRex~dog Bianone \n"
                "E:d" + title + "|d|||d\n"
                "F:Idioma,Privacidade e cookies,Idioma\n"
                "G:1.5 -3 nullemptyobj<b>n1</b><b></b><b>n3</b>\n"
                "H:<a href=\"\">x</a><a href=\"/ok?a=1&amp;b=2\">y</a><img src=\"/uploads/a b.jpg\" alt=\"\">\n"
                "I:deep|deep");
}

TEST(Renderer, TemplatesThatBreakTheRulesFailAtStartUp) {
  // Four separate faults: a link address under a key that does not end in URL and so would go
  // unfiltered, a value inside a script, a section never closed, and a partial that does not
  // exist.
  for (const char* page : {"<a href=\"{{Data.Link}}\">x</a>", "<script>{{Data.X}}</script>", "{{#Data.A}}x",
                           "<p>{{> nao_existe}}</p>"}) {
    // A new fixture for each template, so every failure comes from that one page.
    Fixture f;
    f.files["templates/pages/t/bad.html"] = page;
    EXPECT_THROW(Renderer(f.Options({"t/bad"})), std::runtime_error) << page;
  }
  Fixture f;
  EXPECT_THROW(Renderer(f.Options({"t/missing"})), std::runtime_error);
  // An optional page without a file is skipped.
  EXPECT_NO_THROW(Renderer(f.Options(std::vector<PageOptions>{{.Name = "login_pin", .Optional = true}})));

  Fixture broken;
  broken.files["static/octicons.json"] = "{";
  try {
    Renderer r(broken.Options());
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("parse octicons: ", 0), 0u) << e.what();
  }
  Fixture badManifest;
  // The JSON itself is well formed; only the type of "file" is wrong. The manifest's shape must
  // therefore be checked as well as its syntax.
  badManifest.files["dist/app/.vite/manifest.json"] = R"({"src/main.ts": {"file": 3}})";
  try {
    Renderer r(badManifest.Options());
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("parse Vite manifest: ", 0), 0u) << e.what();
  }
}

TEST(Renderer, ViteEmitsEachStylesheetAndImportOnceThenOneScript) {
  Fixture f;
  // The chunks import each other in a circle and one import has no entry. Tags must still come out
  // once each, the missing chunk must be skipped, and the walk must end.
  f.files["dist/app/.vite/manifest.json"] = R"({
    "src/main.ts": {"file": "assets/main-1.js", "css": ["assets/main.css", "assets/shared.css"],
                    "imports": ["_a.js", "_b.js", "_missing.js"]},
    "src/client.ts": {"file": "assets/client-1.js", "imports": ["_b.js"]},
    "_a.js": {"file": "assets/a.js", "css": ["assets/shared.css", "/assets/a.css"], "imports": ["_b.js"]},
    "_b.js": {"file": "assets/b.js", "css": ["assets/b.css"], "imports": ["_a.js", "src/main.ts"]}
  })";
  Renderer r(f.Options());
  // Order of the walk: the entry's own stylesheets first, then _a.js, which adds only a.css
  // because shared.css is already listed, then _b.js through it. The entry is reached again from
  // _b.js but gets no preload, since its script tag loads it. The leading slash of "/assets/a.css"
  // does not double the one after /app.
  EXPECT_EQ(r.Vite("src/main.ts"),
            "<link rel=\"stylesheet\" href=\"/app/assets/main.css\">"
            "<link rel=\"stylesheet\" href=\"/app/assets/shared.css\">"
            "<link rel=\"stylesheet\" href=\"/app/assets/a.css\">"
            "<link rel=\"stylesheet\" href=\"/app/assets/b.css\">"
            "<link rel=\"modulepreload\" href=\"/app/assets/a.js\">"
            "<link rel=\"modulepreload\" href=\"/app/assets/b.js\">"
            "<script type=\"module\" src=\"/app/assets/main-1.js\"></script>");
  // The guest entry runs as soon as it arrives; an import cycle back to
  // another entry preloads that entry's chunk too, once.
  EXPECT_EQ(r.Vite("src/client.ts"),
            "<link rel=\"stylesheet\" href=\"/app/assets/b.css\">"
            "<link rel=\"stylesheet\" href=\"/app/assets/shared.css\">"
            "<link rel=\"stylesheet\" href=\"/app/assets/a.css\">"
            "<link rel=\"stylesheet\" href=\"/app/assets/main.css\">"
            "<link rel=\"modulepreload\" href=\"/app/assets/b.js\">"
            "<link rel=\"modulepreload\" href=\"/app/assets/a.js\">"
            "<link rel=\"modulepreload\" href=\"/app/assets/main-1.js\">"
            "<script type=\"module\" async src=\"/app/assets/client-1.js\"></script>");
  // A manifest exists here but lacks the entry; the result is the same comment as with no
  // manifest.
  EXPECT_EQ(r.Vite("src/other.ts"), "<!-- Assets Vite ainda não disponíveis. -->");

  Renderer::Options dev = f.Options();
  dev.Dev = true;
  // The trailing slash is deliberate input: the expected addresses have a single slash before app.
  dev.ViteURL = "http://localhost:5173/";
  dev.DevFolder = (SourceDir() / "apps/corvanel/web").string();
  EXPECT_EQ(Renderer(dev).Vite("src/tv.ts"),
            "<script type=\"module\" src=\"http://localhost:5173/app/@vite/client\"></script>"
            "<script type=\"module\" src=\"http://localhost:5173/app/src/tv.ts\"></script>");
  // Only the guest entry is async; the development client before it stays a plain module script,
  // and no manifest data is used.
  EXPECT_EQ(Renderer(dev).Vite("src/client.ts"),
            "<script type=\"module\" src=\"http://localhost:5173/app/@vite/client\"></script>"
            "<script type=\"module\" async src=\"http://localhost:5173/app/src/client.ts\"></script>");
}

TEST(Renderer, OcticonsAndSectionLambdas) {
  Fixture f;
  // Each block is defined on its own, and the icon name comes from a tag inside the section:
  // "{{Data.Icon}} 24" has to be rendered to "cup 24" before it is split into name and height.
  f.files["templates/pages/public/icons.html"] =
      "{{!define content}}[{{#octicon}}{{Data.Icon}} 24{{/octicon}}][{{#t}}lang.label{{/t}}]{{!end}}"
      "{{!define assets}}{{#vite}}src/tv.ts{{/vite}}{{!end}}"
      "{{!define footer}}<footer>TV</footer>{{!end}}";
  Renderer r(f.Options({"public/icons"}));
  std::string svg = r.Octicon("gear", 16);
  EXPECT_EQ(svg.rfind("<svg class=\"octicon octicon-gear\" width=\"16\" height=\"16\" viewBox=\"0 0 16 16\" "
                      "fill=\"currentColor\" aria-hidden=\"true\"><path",
                      0),
            0u)
      << svg;
  // A known icon at a height it lacks gives an empty text; no other size is scaled to fit.
  EXPECT_EQ(r.Octicon("gear", 20), "");
  EXPECT_EQ(r.Octicon("no-such-icon", 16), "");
  EXPECT_NE(f.log.data.find("Ícone indisponível"), std::string::npos);
  EXPECT_NE(r.Octicon("cup", 24).find("width=\"24\""), std::string::npos);

  // The title selects the TV body classes through the sample rules, while the path "/fila" would
  // bring the guest footer. The page's own footer block must win over it.
  Data d = Page("Monitor TV", {{"Icon", "cup"}});
  d.Path = "/fila";
  d.Lang.Code = "es";
  std::string html = r.Render("public/icons", d);
  EXPECT_NE(html.find("[<svg class=\"octicon octicon-cup\" width=\"24\""), std::string::npos) << html;
  EXPECT_NE(html.find("][Idioma]"), std::string::npos);
  EXPECT_NE(html.find("<footer>TV</footer>"), std::string::npos);  // the page's footer replaces the guest footer
  EXPECT_EQ(html.find("public-footer\""), std::string::npos);
  EXPECT_NE(html.find("<body class=\"corvanel-light corvanel-dark tv-page\">"), std::string::npos);
}

TEST(Renderer, LayoutByPageName) {
  using detail::Layout;
  using detail::LayoutOf;
  // Names under "public/" are guest pages even when the flag is false.
  EXPECT_EQ(LayoutOf("public/table", false), Layout::Public);
  // For names outside "public/" the flag decides: "kitchen/kds" is Public here and Base in the
  // list below, where the flag is false.
  for (const char* p : {"kitchen/kds", "admin/print", "waiter/bill_print", "login_pin"}) {
    EXPECT_EQ(LayoutOf(p, true), Layout::Public) << p;
  }
  // "publico/x" and "public" show that the prefix is matched with its slash.
  for (const char* p : {"publico/x", "public", "admin/printer", "admin/print/x", "error", "kitchen/kds"}) {
    EXPECT_EQ(LayoutOf(p, false), Layout::Base) << p;
  }
}

TEST(Renderer, GuestFooterSwitchAndBrand) {
  Fixture f;
  f.files["templates/pages/public/page.html"] = "<p>{{Data.X}}</p>";
  Renderer r(f.Options({"public/page"}));
  struct Case {
    const char* path;
    bool footer;
    bool notices;
  };
  // "/filas" and "/tv" match no guest rule, so they get neither footer nor notices.
  // "/m/tok/cardapio" falls under the "/m/" prefix, the only rule with charge notices.
  const Case cases[] = {{"/fila", true, false}, {"/fila/abc", true, false}, {"/filas", false, false},
                        {"/m/tok/cardapio", true, true}, {"/privacidade", true, false}, {"/tv", false, false}};
  // Title and data stay the same on every round, so only the path can cause a difference.
  for (const auto& c : cases) {
    Data d = Page("Fila de espera", {{"X", 1}});
    d.Path = c.path;
    std::string html = r.Render("public/page", d);
    EXPECT_EQ(html.find("<footer class=\"public-footer") != std::string::npos, c.footer) << c.path;
    EXPECT_EQ(html.find("id=\"avisos-cobranca\"") != std::string::npos, c.notices) << c.path;
    EXPECT_EQ(html.find("lang-switch\" aria-label"), std::string::npos);
    EXPECT_EQ(html.find("corvanel-i18n"), std::string::npos);  // Portuguese, one language
    EXPECT_EQ(html.find("--brand"), std::string::npos);
  }

  Data d = Page("Cardápio", {{"X", 1}});
  d.Path = "/m/tok";
  d.Brand = store::Branding{"#E8641B"};
  d.Lang.Code = "en";
  d.Lang.Selector = true;
  // The second address has a scheme that must be filtered. Its link stays in the switcher with an
  // empty href, and the true flag marks it as the current language.
  d.Lang.Options = {{"pt-BR", "Português", "/m/tok?lang=pt-BR", false},
                    {"en", "English", "javascript:x", true}};
  std::string html = r.Render("public/page", d);
  EXPECT_NE(html.find("<style>:root{--brand:#E8641B;--brand-dark:#E8641B}</style>"), std::string::npos);
  EXPECT_NE(html.find("aria-label=\"Language\" data-lang-switch"), std::string::npos) << html;
  EXPECT_NE(html.find("<a href=\"/m/tok?lang=pt-BR\" lang=\"pt-BR\" hreflang=\"pt-BR\" data-lang-choice=\"pt-BR\">"
                      "Português</a>"),
            std::string::npos);
  EXPECT_NE(html.find("<a href=\"\" lang=\"en\" hreflang=\"en\" data-lang-choice=\"en\" aria-current=\"true\">"),
            std::string::npos);
  EXPECT_NE(html.find("<script type=\"application/json\" id=\"corvanel-i18n\">{\"lang\":\"en\""), std::string::npos);
  EXPECT_NE(html.find("<title>Menu &#8212; Corvanel</title>"), std::string::npos);
  EXPECT_NE(html.find("has-order-bar"), std::string::npos);

  // A colour name instead of a hex value must drop the whole brand style, as nothing but a checked
  // colour may enter the style block.
  d.Brand->Color = "orange";
  EXPECT_EQ(r.Render("public/page", d).find("--brand"), std::string::npos);
}

TEST(Renderer, SignedInStaffPageHasTheShell) {
  Fixture f;
  Renderer r(f.Options());
  Data d = Page("Erro interno", "x");
  // The same path as the sample menu entry, so that entry must be shown to this role and marked as
  // the current page.
  d.Path = "/admin/mesas";
  d.User = store::User{};
  d.User->Name = "ana";
  d.User->Role = "admin";
  // The quote in the token checks that it cannot end the meta tag's attribute.
  d.CSRFToken = "tok\"en";
  d.RecoveryField = "nome";
  d.RecoveryForm = {{"nome", {"<b>"}}};
  d.RecoveryAction = "/admin/mesas";
  std::string html = r.Render("error", d);
  EXPECT_NE(html.find("<meta name=\"csrf-token\" content=\"tok&quot;en\">"), std::string::npos);
  EXPECT_NE(html.find("<span class=\"app-avatar\" aria-hidden=\"true\">A</span>"), std::string::npos);
  EXPECT_NE(html.find("data-form-recovery=\"{&quot;nome&quot;:[&quot;\\u003cb\\u003e&quot;]}\""), std::string::npos)
      << html;
  EXPECT_NE(html.find("href=\"/admin/mesas\" aria-current=\"page\""), std::string::npos);
  EXPECT_NE(html.find("<link rel=\"manifest\" href=\"/static/manifest.webmanifest\">"), std::string::npos);
  EXPECT_NE(html.find("octicon-three-bars"), std::string::npos);
}

TEST(Renderer, CrudModalOpensAfterAFailedPost) {
  Fixture f;
  f.files["templates/pages/t/crud.html"] =
      "{{> crud_messages}}{{#Data.Modal}}{{> crud_modal_open}}<input name=\"nome\">{{> crud_modal_close}}{{/Data.Modal}}";
  Renderer r(f.Options({"t/crud"}));
  // The state after a rejected post. OpenModal names the modal by its id with a leading #, so
  // "#modal-novo" opens the one built from "novo". The empty value of "nome" must still reach
  // data-form as a list with one empty text.
  nlohmann::json page = {{"Flash", "Item salvo."},
                         {"Error", "Nome obrigatório."},
                         {"OpenModal", "#modal-novo"},
                         {"FormValues", {{"nome", {""}}}},
                         {"ErrorField", "nome"}};
  // The model is computed from the page as filled so far, so the error, the values and OpenModal
  // have to be set before this call. Page copies the JSON afterwards, so Modal has to be added
  // before that.
  page["Modal"] = CrudModalModel({"novo", "Nova mesa", "/admin/mesas", "Salvar", false}, page);
  Data d = Page("Mesas", page);
  d.CSRFToken = "abc";
  std::string html = r.Render("t/crud", d);
  EXPECT_NE(html.find("<div class=\"ui positive message\" role=\"status\">Item salvo.</div>"), std::string::npos);
  EXPECT_NE(html.find("id=\"modal-novo\" data-form=\"{&quot;nome&quot;:[&quot;&quot;]}\" data-error-field=\"nome\""),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("data-open>"), std::string::npos);
  EXPECT_NE(html.find("<form class=\"ui form content\" method=\"post\" action=\"/admin/mesas\">"), std::string::npos);
  EXPECT_NE(html.find("<input type=\"hidden\" name=\"csrf_token\" value=\"abc\">"), std::string::npos);
  EXPECT_NE(html.find("role=\"alert\">Nome obrigatório.</div>"), std::string::npos);
  EXPECT_NE(html.find("class=\"ui primary button\">Salvar</button>"), std::string::npos);
}

TEST(Renderer, DevelopmentModeReadsTheFolderAtEachRender) {
  namespace fs = std::filesystem;
  // The process id keeps test runs at the same time from sharing a folder.
  fs::path dir = fs::temp_directory_path() / ("views_dev_" + std::to_string(::getpid()));
  fs::create_directories(dir / "templates/pages");
  fs::path web = SourceDir() / "apps/corvanel/web";
  // The development folder needs its own layouts and partials, because a page is built from them
  // together with its own template.
  fs::copy(web / "templates/layouts", dir / "templates/layouts", fs::copy_options::recursive);
  fs::copy(web / "templates/partials", dir / "templates/partials", fs::copy_options::recursive);
  fs::create_directories(dir / "static");
  std::ofstream(dir / "static/octicons.json") << "{}";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before any render reads it.
  std::ofstream(dir / "templates/pages/nova.html") << "<p>um</p>";

  Fixture f;
  Renderer::Options o = f.Options();
  o.Dev = true;
  o.ViteURL = "http://localhost:5173";
  o.DevFolder = dir.string();
  // "nova" is not among the options' pages; in development mode the file on disk is enough to
  // render it.
  Renderer r(o);
  EXPECT_NE(r.Render("nova", Page("Nova", nullptr)).find("<p>um</p>"), std::string::npos);
  // Rewritten under the same renderer, so a template cached from the first render would show the
  // old text.
  std::ofstream(dir / "templates/pages/nova.html") << "<p>dois</p>";
  std::string html = r.Render("nova", Page("Nova", nullptr));
  EXPECT_NE(html.find("<p>dois</p>"), std::string::npos);
  EXPECT_NE(html.find("http://localhost:5173/app/src/main.ts"), std::string::npos);
  // The error page is built in, yet development mode does not fall back to the built-in files for
  // a template missing on disk.
  EXPECT_THROW(r.Render("error", Page("X", nullptr)), std::runtime_error);  // not on disk
  EXPECT_THROW(r.Render("../nova", Page("X", nullptr)), std::runtime_error);
  // A failed EXPECT does not leave the test, so the folder is removed in that case too.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvanel::web::views
