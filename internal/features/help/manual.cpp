// The operator manual's pages: the index of topics and guides, and one page
// per topic or guide rendered from markdown on each request.

#include "features/help/manual.h"

#include <memory>
#include <nlohmann/json.hpp>

#include "embed/embed.h"
#include "web/core.h"
#include "web/module.h"
#include "web/views/renderer.h"

namespace corvanel::web::help {
namespace {

using nlohmann::json;

// Nothing in here may render markdown: rendering a document link calls helpContent(), which is
// still waiting for this function to return its first value.
helpData BuildHelp() {
  helpData h;
  helpManual manual = splitHelpManual(embed::Find(kManualFile).value_or(std::string_view()));
  h.topics = std::move(manual.topics);
  h.anchors = std::move(manual.anchors);
  const std::string_view folder = kGuideFolder;
  for (const embed::File& f : embed::List(folder)) {
    std::string_view name = f.path.substr(folder.size());
    // Skips files in subfolders and names without a stem: "OPERACAO.md" passes, while ".md" is
    // just 3 bytes long and does not. The suffix test is case-sensitive.
    if (name.find('/') != std::string_view::npos || name.size() <= 3 || name.substr(name.size() - 3) != ".md") continue;
    name.remove_suffix(3);
    // The set also takes in guides that the fixed list below leaves out, so those have a page
    // although the index does not name them.
    h.guideSet.emplace(name);
  }
  h.guides = {
      {"Instalação no Windows", "INSTALAR", {}, {}},
      {"Operação, rede local e HTTPS", "OPERACAO", {}, {}},
      {"Backup e restauração", "BACKUP", {}, {}},
      {"Segurança e privacidade", "SEGURANCA", {}, {}},
      {"Manutenção do serviço", "MANUTENCAO", {}, {}},
      {"Implantação", "PRODUCAO", {}, {}},
      {"Webhooks e integrações", "WEBHOOKS", {}, {}},
      {"API de backup remoto", "API-REMOTA", {}, {}},
  };
  return h;
}

// The topic's markdown is left out. The anchors go along so that the index page can hold a target
// for a manual-wide fragment.
json Entries(const std::vector<helpTopic>& list) {
  json out = json::array();
  for (const helpTopic& t : list) out.push_back(json{{"Title", t.Title}, {"Slug", t.Slug}, {"Anchors", t.Anchors}});
  return out;
}

}  // namespace

const helpData& helpContent() {
  // A local static is built once even when several threads arrive together.
  static const helpData data = BuildHelp();
  return data;
}

void helpPage(const helpContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const helpData& h = helpContent();
  c.core.render(w, r, 200, "help", "Ajuda", json{{"Topics", Entries(h.topics)}, {"Guides", Entries(h.guides)}});
}

void helpDocument(const helpContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string doc = r.PathValue("doc");
  const helpData& h = helpContent();
  // Topics are tried before guides, so a topic wins should a guide have the same name.
  for (const helpTopic& t : h.topics) {
    if (t.Slug == doc) {
      c.core.render(w, r, 200, "help", t.Title, json{{"Content", markdownHTML(t.source)}});
      return;
    }
  }
  // The request's word goes into a file path after it has matched a known guide name;
  // "../guias/OPERACAO" is not in the set and ends in the 404.
  if (h.guideSet.count(doc)) {
    if (auto text = embed::Find(kGuideFolder + doc + ".md")) {
      c.core.render(w, r, 200, "help", "Ajuda", json{{"Content", markdownHTML(*text)}});
      return;
    }
  }
  httpd::NotFound(w, r);
}

void registerHelp(Registrar& r) {
  r.MenuEntry({.Label = "Ajuda",
               .Path = "/admin/ajuda",
               .Icon = "question",
               .Hint = "Consulte o manual e os guias por assunto",
               .Order = 150,
               .Roles = views::MenuRoles::Managers,
               .Prefix = true});
  // Built before any request; read without locks afterwards.
  helpContent();
  // For administrators and managers.
  auto& c = r.Own(std::make_unique<helpContext>(helpContext{r.Core()}));
  r.Route("GET", "/admin/ajuda", AccessManager, handlerOf(c, helpPage, r.Core().StoreErrors()));
  r.Route("GET", "/admin/ajuda/{doc}", AccessManager, handlerOf(c, helpDocument, r.Core().StoreErrors()));
  r.Page("help");
}

}  // namespace corvanel::web::help
