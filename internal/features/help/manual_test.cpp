// The operator manual: the embedded documents and the help pages through the
// whole server.

#include "features/help/manual.h"

#include <gtest/gtest.h>

#include <regex>

#include "codec/hex.h"
#include "config/paths.h"
#include "embed/embed.h"
#include "testing/web/live_testing.h"

namespace corvanel::web::help {
namespace {

// Counts matches that may overlap, as the search resumes one byte after the last hit: "aa" occurs
// twice in "aaa".
std::size_t Count(const std::string& s, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
  return n;
}

// Runs on the real embedded documents, so adding, renaming or reordering a level-2 section of the
// manual means changing the list of titles here.
TEST(ManualContentTest, TopicsGuidesAndCrossReferences) {
  const helpData& h = helpContent();
  std::vector<std::string> titles, slugs;
  for (const helpTopic& t : h.topics) {
    titles.push_back(t.Title);
    slugs.push_back(t.Slug);
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"Visão geral",
                                              "O que o sistema faz e o que não faz",
                                              "Primeiro dia",
                                              "Atendimento no salão",
                                              "Conta da mesa e pagamento",
                                              "Caixa",
                                              "Cozinha (KDS)",
                                              "Cardápio",
                                              "Fila de espera",
                                              "Pedidos pela web (retirada e entrega)",
                                              "Impressoras térmicas",
                                              "Integrações (webhooks)",
                                              "Relatórios e exportações",
                                              "Pesquisa & fidelidade e clientes",
                                              "Equipe e acessos",
                                              "Segurança, privacidade e acessibilidade",
                                              "TV, relógio e horários",
                                              "Backup: preparar antes de precisar",
                                              "Perguntas frequentes"}));
  // The indexes are positions in the list above. Accents stay in a slug, brackets go, and a
  // dropped "&" leaves the blanks on both sides of it, hence the two hyphens at index 13.
  EXPECT_EQ(slugs[3], "atendimento-no-salão");
  EXPECT_EQ(slugs[6], "cozinha-kds");
  EXPECT_EQ(slugs[13], "pesquisa--fidelidade-e-clientes");
  // rfind with position 0 can match at the start alone, so this is a prefix test; the opening
  // topic keeps the manual's own level-1 heading.
  EXPECT_EQ(h.topics[0].source.rfind("# Manual do restaurante — Corvanel\n", 0), 0u);

  // Every guide of the list is embedded, under the same name.
  ASSERT_EQ(h.guides.size(), 8u);
  for (const helpTopic& g : h.guides) {
    EXPECT_TRUE(h.guideSet.count(g.Slug)) << g.Slug;
    EXPECT_TRUE(embed::Find(std::string(kGuideFolder) + g.Slug + ".md")) << g.Slug;
  }

  // Links between the documents (every embedded guide, listed or not) name
  // the files where they lie in the repository (so they also work on its
  // pages), each one leads to a help page, and each fragment lands on a
  // heading that exists.
  struct Doc {
    std::string name, path;
  };
  // The manual is added by hand because guideSet holds the files of the guide folder, and the
  // manual lies outside it.
  std::vector<Doc> docs = {{"MANUAL", kManualFile}};
  for (const std::string& g : h.guideSet) docs.push_back({g, kGuideFolder + g + ".md"});
  // This guide is missing from the fixed list, which shows that guideSet comes from the folder and
  // not from the list.
  EXPECT_TRUE(h.guideSet.count("ENDERECO-SEGURO"));
  // Group 1 is the file and group 2 the fragment: "](OPERACAO.md#passo)" gives "OPERACAO.md" and
  // "passo". The lookahead drops root-relative targets, and the ban on ":" drops those with a
  // scheme.
  const std::regex link(R"(\]\((?!/)([^)#:]*)(?:#([^)]*))?\))");
  for (const Doc& doc : docs) {
    const std::string text(*embed::Find(doc.path));
    const std::string folder = doc.path.substr(0, doc.path.rfind('/') + 1);
    for (std::sregex_iterator it(text.begin(), text.end(), link), end; it != end; ++it) {
      const std::string target = (*it)[1], fragment = (*it)[2];
      const std::string where = doc.name + " → " + (*it)[0].str();
      // A guide's "../MANUAL.md" becomes "manual/guias/../MANUAL.md" and then "manual/MANUAL.md";
      // a target that is a fragment alone stays in the same document.
      const std::string path = target.empty() ? doc.path : config::CleanPath(folder + target);
      if (!target.empty()) {
        EXPECT_TRUE(helpLink(target)) << where;
      }
      const auto linked = embed::Find(path);
      if (!linked) {
        ADD_FAILURE() << where << ": no file " << path;
        continue;
      }
      if (fragment.empty()) continue;
      // Rendering the linked document whole gives the ids that links are written with. For the
      // manual the index must know them too, or LinkHref would leave the link on the index page.
      EXPECT_NE(markdownHTML(*linked).find("id=\"" + fragment + "\""), std::string::npos) << where;
      if (path == kManualFile) {
        EXPECT_TRUE(h.anchors.count(fragment)) << where;
      }
    }
  }
}

class ManualPagesTest : public testing::liveServerTest {};

TEST_F(ManualPagesTest, IndexForManagersOnly) {
  Start();
  const std::string manager = std::string(kHTTPS) + SignIn("manager").Cookie();

  auto index = Do("GET", "/admin/ajuda", manager);
  ASSERT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("<title>Ajuda — Corvanel</title>"), std::string::npos);
  EXPECT_NE(index.body.find("Abra um tópico para consultar as instruções."), std::string::npos);
  EXPECT_NE(index.body.find("<a href=\"/admin/ajuda/caixa\">Caixa</a>"), std::string::npos);
  // The alias reaches the index page as a hidden target, so an address ending in "#backup" finds a
  // place there.
  EXPECT_NE(index.body.find("<span id=\"backup\" hidden></span>"), std::string::npos);
  EXPECT_NE(index.body.find("<a href=\"/admin/ajuda/API-REMOTA\">API de backup remoto</a>"), std::string::npos);
  EXPECT_EQ(Count(index.body, "<h1"), 1u);

  EXPECT_EQ(Do("GET", "/admin/ajuda", std::string(kHTTPS) + SignIn("admin").Cookie()).status, 200);
  EXPECT_EQ(Do("GET", "/admin/ajuda", std::string(kHTTPS) + SignIn("waiter").Cookie()).status, 403);
  EXPECT_EQ(Do("GET", "/admin/ajuda/caixa", std::string(kHTTPS) + SignIn("courier").Cookie()).status, 403);
  // Without a session the answer is a redirect to the login, not the 403 of a signed-in role that
  // lacks access; 12 is the length of "/login?next=".
  auto anonymous = Do("GET", "/admin/ajuda/caixa", kHTTPS);
  EXPECT_EQ(anonymous.status, 303);
  EXPECT_EQ(anonymous.header.Get("Location").substr(0, 12), "/login?next=");
}

TEST_F(ManualPagesTest, TopicAndGuidePages) {
  Start();
  const std::string manager = std::string(kHTTPS) + SignIn("manager").Cookie();

  auto caixa = Do("GET", "/admin/ajuda/caixa", manager);
  ASSERT_EQ(caixa.status, 200);
  EXPECT_NE(caixa.body.find("<title>Caixa — Corvanel</title>"), std::string::npos);
  EXPECT_NE(caixa.body.find("<a class=\"ui basic button\" href=\"/admin/ajuda\">Todos os tópicos</a>"),
            std::string::npos);
  EXPECT_NE(caixa.body.find("<h1 id=\"caixa\">Caixa</h1>"), std::string::npos);
  // The split lifted this heading by one: it is level 3 in the manual, as a level-2 heading would
  // have started its own topic.
  EXPECT_NE(caixa.body.find("<h2 id=\"abrir-o-caixa\">Abrir o caixa</h2>"), std::string::npos);

  auto first = Do("GET", "/admin/ajuda/visao-geral", manager);
  ASSERT_EQ(first.status, 200);
  EXPECT_NE(first.body.find("<h1 id=\"manual-do-restaurante--corvanel\">Manual do restaurante — Corvanel</h1>"),
            std::string::npos);
  EXPECT_NE(first.body.find("<a href=\"/admin/ajuda/INSTALAR\">"), std::string::npos);

  auto guide = Do("GET", "/admin/ajuda/OPERACAO", manager);
  ASSERT_EQ(guide.status, 200);
  EXPECT_NE(guide.body.find("<title>Ajuda — Corvanel</title>"), std::string::npos);
  EXPECT_NE(guide.body.find("<table class=\"ui celled compact table\">"), std::string::npos);

  // In turn: the wrong letter case, the manual itself, which is not a guide, an unknown word, and
  // a path that decodes to "../guias/OPERACAO".
  for (const char* missing : {"/admin/ajuda/operacao", "/admin/ajuda/MANUAL", "/admin/ajuda/nada",
                              "/admin/ajuda/%2E%2E%2Fguias%2FOPERACAO"}) {
    auto r = Do("GET", missing, manager);
    EXPECT_EQ(r.status, 404) << missing;
    EXPECT_EQ(r.body, "404 page not found\n") << missing;
  }

  // Every topic and guide renders as a page with exactly one main heading;
  // slugs with accents go percent-encoded, as browsers send them.
  auto encoded = [](const std::string& path) {
    std::string out;
    for (char c : path) {
      // char may be signed, and then the bytes of "ã" would be negative and pass the test below;
      // as unsigned values they are C3 and A3 and give "%C3%A3".
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x80) {
        out.push_back(c);
      } else {
        out += '%';
        codec::AppendHexByte(out, b, codec::HexCase::Upper);
      }
    }
    return out;
  };
  std::vector<std::string> paths;
  for (const helpTopic& t : helpContent().topics) paths.push_back(encoded("/admin/ajuda/" + t.Slug));
  for (const std::string& g : helpContent().guideSet) paths.push_back("/admin/ajuda/" + g);
  EXPECT_EQ(paths[3], "/admin/ajuda/atendimento-no-sal%C3%A3o");
  for (const std::string& path : paths) {
    auto r = Do("GET", path, manager);
    EXPECT_EQ(r.status, 200) << path;
    // For a topic this follows from the split, which rewrites "## x" as "# x"; a guide must bring
    // exactly one level-1 heading itself.
    EXPECT_EQ(Count(r.body, "<h1"), 1u) << path;
  }
}

}  // namespace
}  // namespace corvanel::web::help
