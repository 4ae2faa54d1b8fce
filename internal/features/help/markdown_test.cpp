// The manual's markdown renderer: block and inline rendering, escaping, the
// links it accepts or drops, heading anchors and the split into topics.

#include "features/help/markdown.h"

#include <gtest/gtest.h>

namespace corvanel::web::help {
namespace {

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

// Must equal, byte for byte, what markdownHTML writes before the first header cell; a change of
// the table's wrapper there has to be made here as well.
constexpr const char* kTableOpen =
    "<div class=\"help-table\" style=\"overflow-x:auto\"><table class=\"ui celled compact table\"><thead><tr>";

TEST(MarkdownTest, Blocks) {
  // Three headings "Título" get título, título-1 and título-2, while "!!!" in between has no id
  // and takes no number. "- sub" loses its indent to the trim and becomes a sibling item. "|--|"
  // has two hyphens, one short of a separator, so its lines fall back to a paragraph.
  const std::vector<Case> cases = {
      {"escaping", "a <b> & \"c\" 'd'", "<p>a &lt;b&gt; &amp; &#34;c&#34; &#39;d&#39;</p>\n"},
      {"raw html is text", "<script>alert(1)</script>\n<img src=x onerror=alert(1)>",
       "<p>&lt;script&gt;alert(1)&lt;/script&gt; &lt;img src=x onerror=alert(1)&gt;</p>\n"},
      {"headings and ids", "# Título\n## Título\n### !!!\n#### Título",
       "<h1 id=\"título\">Título</h1>\n<h2 id=\"título-1\">Título</h2>\n<h3>!!!</h3>\n"
       "<h4 id=\"título-2\">Título</h4>\n"},
      {"heading with markup", "## Use `x<y` **já**",
       "<h2 id=\"use-xy-já\">Use <code>x&lt;y</code> <strong>já</strong></h2>\n"},
      {"not headings", "##palavra\n####### sete\n#", "<p>##palavra ####### sete #</p>\n"},
      {"paragraph lines join", "linha um\n   linha dois\n\nnovo", "<p>linha um linha dois</p>\n<p>novo</p>\n"},
      {"lists switch kind", "- a\n* b\n1. c\n22.  d\n2) e",
       "<ul>\n<li>a</li>\n<li>b</li>\n</ul>\n<ol>\n<li>c</li>\n<li>d</li>\n</ol>\n<p>2) e</p>\n"},
      {"lists do not nest", "texto\n  - item\n    - sub\n- b\n\n- novo",
       "<p>texto</p>\n<ul>\n<li>item</li>\n<li>sub</li>\n<li>b</li>\n</ul>\n<ul>\n<li>novo</li>\n</ul>\n"},
      {"no blockquote rule or emphasis", "> citação\n---\n*um* _dois_",
       "<p>&gt; citação --- *um* _dois_</p>\n"},
      {"code block left open", "```go\n# não é título\n<b>**x**</b>\n- y",
       "<pre><code># não é título\n&lt;b&gt;**x**&lt;/b&gt;\n- y\n</code></pre>\n"},
      {"code block closes list and paragraph", "texto\n- a\n```\n  x\n```\ndepois",
       "<p>texto</p>\n<ul>\n<li>a</li>\n</ul>\n<pre><code>  x\n</code></pre>\n<p>depois</p>\n"},
      {"table", "| A | B \\| C |\n|:---|---:|\n| `1` | **2** | <i> |\n| só\nfim",
       std::string(kTableOpen) +
           "<th scope=\"col\">A</th><th scope=\"col\">B | C</th></tr></thead>\n<tbody>\n"
           "<tr><td><code>1</code></td><td><strong>2</strong></td><td>&lt;i&gt;</td></tr>\n"
           "<tr><td>só</td></tr>\n</tbody></table></div>\n<p>fim</p>\n"},
      {"table at the end", "texto\n|a|\n| --- |",
       "<p>texto</p>\n" + std::string(kTableOpen) +
           "<th scope=\"col\">a</th></tr></thead>\n<tbody>\n</tbody></table></div>\n"},
      {"pipe line without separator", "| a | b |\n|--|\ntexto", "<p>| a | b | |--| texto</p>\n"},
      {"crlf", "# A\r\ntexto\r\n", "<h1 id=\"a\">A</h1>\n<p>texto</p>\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(markdownHTML(c.in), c.want) << c.name;
}

// The document links resolve against the embedded manual and guides through helpContent(), so
// cases here fail when a heading such as "No dia a dia" or a guide such as OPERACAO is renamed
// there.
TEST(MarkdownTest, Inline) {
  // Two kinds of refusal differ in the output: a target that AcceptedTarget rejects leaves the
  // source text as written, while a document link with no help page keeps its label. The target
  // with a blank before "//" goes the second way: it does not start with "//", so it counts as a
  // relative path, and helpLink finds no page for it.
  const std::vector<Case> cases = {
      {"strong and code", "**forte** e `a**b`", "<strong>forte</strong> e <code>a**b</code>"},
      {"no markup inside strong", "**`x` [a](b.md)**", "<strong>`x` [a](b.md)</strong>"},
      {"unclosed markers", "**sem fim e ` solto [x", "**sem fim e ` solto [x"},
      {"escaped strong", "**<i>&**", "<strong>&lt;i&gt;&amp;</strong>"},
      {"http link", "[site](https://exemplo.com/a?b=1&c=2)", "<a href=\"https://exemplo.com/a?b=1&amp;c=2\">site</a>"},
      {"label escaped, not marked up", "[<b>**x**</b>](#topo)", "<a href=\"#topo\">&lt;b&gt;**x**&lt;/b&gt;</a>"},
      {"absolute path kept", "[mesas](/admin/mesas)", "<a href=\"/admin/mesas\">mesas</a>"},
      {"javascript refused", "[x](javascript:alert(1))", "[x](javascript:alert(1))"},
      {"javascript any case", "[x](JavaScript:alert(1))", "[x](JavaScript:alert(1))"},
      {"data refused", "[x](data:text/html,<b>)", "[x](data:text/html,&lt;b&gt;)"},
      {"mailto refused", "[x](mailto:a@b.c)", "[x](mailto:a@b.c)"},
      {"scheme-relative refused", "[x](//evil.example/)", "[x](//evil.example/)"},
      {"backslash refused", "[x](https://a.b/c\\d)", "[x](https://a.b/c\\d)"},
      {"blank before slashes: no link", "[x]( //evil.example/)", "x"},
      {"blank before a scheme: no link", "[x]( javascript:alert(1))", "[x]( javascript:alert(1))"},
      {"quote in an http target escaped", "[x](https://e.example/?q=\"><b>)",
       "<a href=\"https://e.example/?q=&#34;&gt;&lt;b&gt;\">x</a>"},
      {"guide link", "[guia](OPERACAO.md)", "<a href=\"/admin/ajuda/OPERACAO\">guia</a>"},
      {"guide link any case, dot step, fragment", "[g](./operacao.MD?v=1#passo)",
       "<a href=\"/admin/ajuda/OPERACAO?v=1#passo\">g</a>"},
      {"guide with a hyphen", "[api](api-remota.md)", "<a href=\"/admin/ajuda/API-REMOTA\">api</a>"},
      {"folder step cleaned away", "[g](docs/../OPERACAO.md)", "<a href=\"/admin/ajuda/OPERACAO\">g</a>"},
      {"manual", "[m](MANUAL.md)", "<a href=\"/admin/ajuda\">m</a>"},
      {"manual anchor to its topic", "[m](MANUAL.md#no-dia-a-dia-1)",
       "<a href=\"/admin/ajuda/cozinha-kds#no-dia-a-dia\">m</a>"},
      {"backup alias", "[b](MANUAL.md#backup)",
       "<a href=\"/admin/ajuda/backup-preparar-antes-de-precisar#backup-preparar-antes-de-precisar\">b</a>"},
      {"non-ascii slug encoded", "[s](MANUAL.md#atendimento-no-salão)",
       "<a href=\"/admin/ajuda/atendimento-no-sal%C3%A3o#atendimento-no-sal%C3%A3o\">s</a>"},
      {"unknown manual anchor", "[m](MANUAL.md#nada)", "<a href=\"/admin/ajuda#nada\">m</a>"},
      {"unknown document: label only", "ver [<x>](NAOEXISTE.md) já", "ver &lt;x&gt; já"},
      {"guide as the manual names it", "[g](guias/OPERACAO.md#passo)", "<a href=\"/admin/ajuda/OPERACAO#passo\">g</a>"},
      {"manual as a guide names it", "[m](../MANUAL.md#no-dia-a-dia-1)",
       "<a href=\"/admin/ajuda/cozinha-kds#no-dia-a-dia\">m</a>"},
      {"document in a folder: label only", "[x](docs/OPERACAO.md)", "x"},
      {"document above: label only", "[x](../OPERACAO.md)", "x"},
      {"manual among the guides: label only", "[x](guias/MANUAL.md)", "x"},
      {"other file: label only", "[x](foto.png)", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(markdownInline(c.in), c.want) << c.name;
}

TEST(MarkdownTest, Anchors) {
  markdownAnchors a;
  EXPECT_EQ(a.add("Atendimento no salão"), "atendimento-no-salão");
  EXPECT_EQ(a.add("Pesquisa & fidelidade e clientes"), "pesquisa--fidelidade-e-clientes");
  EXPECT_EQ(a.add("Cozinha (KDS)"), "cozinha-kds");
  // Lower-casing covers accented letters, the tab counts as white space, and "º" counts as a
  // letter.
  EXPECT_EQ(a.add("ÁGUA_Fria 2\tº"), "água_fria-2-º");
  EXPECT_EQ(a.add("!!! ???"), "-");  // the blank stays
  EXPECT_EQ(a.add("!!!"), "");

  // Repeats count up; a candidate another heading already took is skipped.
  markdownAnchors b;
  EXPECT_EQ(b.add("x-1"), "x-1");
  EXPECT_EQ(b.add("x"), "x");
  // "x" has been counted once, so x-1 is tried, found taken by the first heading, and x-2 follows.
  EXPECT_EQ(b.add("x"), "x-2");
  // Lower-casing makes this the same anchor as "x"; its count stands at 3 by now, so x-3 is tried
  // at once.
  EXPECT_EQ(b.add("X"), "x-3");
  // The suffix is added to the whole text "x-1"; the number already in it is not raised to the
  // next free one.
  EXPECT_EQ(b.add("x-1"), "x-1-1");
}

TEST(MarkdownTest, HeadingsCellsAndHelpLinks) {
  EXPECT_EQ(markdownHeading("### Três  "), (std::pair<int, std::string>{3, "Três"}));
  EXPECT_EQ(markdownHeading("###### seis ##"), (std::pair<int, std::string>{6, "seis ##"}));
  // Rejected in turn for seven signs, no blank, no text, a tab instead of the blank, and a sign
  // that is not at the start.
  for (const char* no : {"####### sete", "#sem espaço", "#", "#\tx", "texto # x"}) {
    EXPECT_EQ(markdownHeading(no).first, 0) << no;
  }

  EXPECT_EQ(tableCells("| a \\| b | c |"), (std::vector<std::string>{"a | b", "c"}));
  EXPECT_EQ(tableCells("a|b\\|"), (std::vector<std::string>{"a", "b|"}));
  // The one bar is taken as the opening one, which leaves an empty line and so one empty cell.
  EXPECT_EQ(tableCells("|"), (std::vector<std::string>{""}));

  // One folder prefix is taken off, and a slash that remains refuses the path, as in
  // "guias/guias/BACKUP.md" and "../../MANUAL.md"; "./guias/../guias/BACKUP.md" is first cleaned
  // to "guias/BACKUP.md". ".md" leaves an empty name, which matches no guide.
  const std::vector<std::pair<const char*, std::optional<std::string>>> links = {
      {"MANUAL.MD", "/admin/ajuda"},
      {"../MANUAL.md", "/admin/ajuda"},
      {"backup.md", "/admin/ajuda/BACKUP"},
      {"guias/BACKUP.md", "/admin/ajuda/BACKUP"},
      {"./guias/../guias/BACKUP.md", "/admin/ajuda/BACKUP"},
      {"OPERACAO.txt", std::nullopt},
      {".md", std::nullopt},
      {"guias/MANUAL.md", std::nullopt},
      {"../BACKUP.md", std::nullopt},
      {"guias/guias/BACKUP.md", std::nullopt},
      {"../../MANUAL.md", std::nullopt},
      {"outra/BACKUP.md", std::nullopt},
  };
  for (const auto& [path, want] : links) EXPECT_EQ(helpLink(path), want) << path;
}

TEST(MarkdownTest, SplitManual) {
  // Combines a CR LF line, a deeper heading before the first topic, the same heading in two
  // topics, a heading line inside a code block and a level-2 heading that yields no anchor.
  const std::string manual =
      "# Manual\r\n"
      "Intro.\n"
      "### Detalhe inicial\n"
      "## Caixa\n"
      "Texto.\n"
      "### No dia a dia\n"
      "#### Fundo\n"
      "## Cozinha (KDS)\n"
      "### No dia a dia\n"
      "```\n"
      "## Não é tópico\n"
      "```\n"
      "## Backup: preparar antes de precisar\n"
      "## ???\n";
  helpManual m = splitHelpManual(manual);
  ASSERT_EQ(m.topics.size(), 4u);
  EXPECT_EQ(m.topics[0].Title, "Visão geral");
  EXPECT_EQ(m.topics[0].Slug, "visao-geral");
  // The line feed before "## Caixa" is not part of the text, as lines are joined with feeds
  // between them; the CR is gone.
  EXPECT_EQ(m.topics[0].source, "# Manual\nIntro.\n### Detalhe inicial");  // the first topic keeps its levels
  EXPECT_EQ(m.topics[1].Title, "Caixa");
  EXPECT_EQ(m.topics[1].source, "# Caixa\nTexto.\n## No dia a dia\n### Fundo");
  EXPECT_EQ(m.topics[1].Anchors, (std::vector<std::string>{"caixa", "no-dia-a-dia", "fundo"}));
  EXPECT_EQ(m.topics[2].Slug, "cozinha-kds");
  EXPECT_EQ(m.topics[2].source, "# Cozinha (KDS)\n## No dia a dia\n```\n## Não é tópico\n```");
  EXPECT_EQ(m.topics[3].Slug, "backup-preparar-antes-de-precisar");
  EXPECT_EQ(m.topics[3].source, "# Backup: preparar antes de precisar\n## ???\n");
  EXPECT_EQ(m.topics[3].Anchors, (std::vector<std::string>{"backup-preparar-antes-de-precisar", "backup"}));

  auto at = [&](const std::string& anchor) {
    auto it = m.anchors.find(anchor);
    return it == m.anchors.end() ? std::string("(none)") : it->second.Topic + "#" + it->second.Fragment;
  };
  EXPECT_EQ(at("manual"), "visao-geral#manual");
  EXPECT_EQ(at("detalhe-inicial"), "visao-geral#detalhe-inicial");
  EXPECT_EQ(at("no-dia-a-dia"), "caixa#no-dia-a-dia");
  // The second occurrence is numbered across the manual, yet it is the first on its own page, so
  // the fragment has no suffix.
  EXPECT_EQ(at("no-dia-a-dia-1"), "cozinha-kds#no-dia-a-dia");
  EXPECT_EQ(at("backup"), "backup-preparar-antes-de-precisar#backup-preparar-antes-de-precisar");
  EXPECT_EQ(at("não-é-tópico"), "(none)");
  // Two in the opening text, three in Caixa, two in Cozinha, and the backup heading with its
  // alias.
  EXPECT_EQ(m.anchors.size(), 9u);

  // The ids of a rendered topic are the fragments of the index.
  const std::string html = markdownHTML(m.topics[1].source);
  // Rendering numbers the headings anew and must come to the same ids as the split's per-topic
  // counter; otherwise links with a fragment would miss their heading.
  EXPECT_EQ(html, "<h1 id=\"caixa\">Caixa</h1>\n<p>Texto.</p>\n<h2 id=\"no-dia-a-dia\">No dia a dia</h2>\n"
                  "<h3 id=\"fundo\">Fundo</h3>\n");

  // Empty input still gives the opening topic, so the list of topics is never empty.
  EXPECT_EQ(splitHelpManual("").topics.size(), 1u);
}

}  // namespace
}  // namespace corvanel::web::help
