// The privacy and accessibility pages: each in a generic form and one per
// establishment, assembled on every request from the providers' entries and
// the establishment's compliance texts.

#include <algorithm>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "features/backup/backup_state.h"
#include "features/shared/tables.h"
#include "httpd/values.h"
#include "netutil/text.h"
#include "netutil/url.h"
#include "store/errors.h"
#include "store/registries.h"
#include "store/store_store.h"
#include "store/survey.h"
#include "store/tables_store.h"
#include "store/totp_store.h"
#include "store/waitlist.h"
#include "features/privacy/privacy.h"
#include "token/token.h"
#include "web/lang.h"
#include "web/render.h"

namespace corvanel::web::privacy {

namespace {

using json = nlohmann::json;

// The longest Referer that is looked at.
constexpr std::size_t kRefererLimit = 2048;


// Changes ASCII letters only and does not depend on the locale; other bytes pass through. It is
// used to compare host names, so "TEST" and "test" count as the same host.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// The path split at "/" after trimming "/" from both ends.
std::vector<std::string_view> segments(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // The pieces are views into the given path, so its owner must outlive them. "/m/abc/" gives "m"
  // and "abc"; a double slash in the middle gives an empty piece between its neighbours.
  std::vector<std::string_view> out;
  // Without this, "/" would come out as one empty segment instead of none.
  if (path.empty()) return out;
  std::size_t at = 0;
  while (true) {
    const std::size_t slash = path.find('/', at);
    out.push_back(path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return out;
}

// The slug of a waitlist page: the join page's "c" or the ticket's "s".
std::string waitlistRefererSlug(const privacyModule& c, const netutil::URL& u,
                                const std::vector<std::string_view>& parts) {
  // Exceptions from the look-ups below are not handled here; refererSlug catches them and treats
  // them as no slug.
  const httpd::Values query = httpd::ParseQuery(u.RawQuery);
  // When a parameter is repeated the first value counts, and a missing one reads as empty.
  auto first = [&query](std::string_view name) {
    const auto all = query.All(name);
    return all.empty() ? std::string() : std::string(all.front());
  };
  // The join page carries the establishment's own waitlist token, so one look-up is enough.
  if (parts.size() == 1) {
    const std::string tok = first("c");
    // The token's form is checked first, so malformed text from the header never reaches the
    // store.
    if (!token::Valid(tok)) return {};
    return c.waitlist.EstablishmentByWaitlistToken(tok).Slug;
  }
  // The ticket page carries the token of one entry, so the way to the slug takes two steps: from
  // the entry to its establishment, then to the slug.
  if (parts.size() == 2 && parts[1] == "acompanhar") {
    const std::string tok = first("s");
    if (!token::Valid(tok)) return {};
    return c.establishments.Establishment(c.waitlist.WaitlistEntryByToken(tok).EstablishmentID).Slug;
  }
  // Other pages below "fila", such as "/fila/outra", name no establishment even with a valid "c".
  return {};
}

}  // namespace

// Works out which establishment the visitor was looking at, from the address of the page they came
// from. The host is checked first, then the first path segment decides what the second one means:
// a token or a slug. An empty result means "not known", and the caller goes on to the generic
// page.
std::string refererSlug(const privacyModule& c, const httpd::Request& r) {
  const std::string_view referer = r.header.Get("Referer");
  // A header of exactly 2048 bytes is still read; 2049 is refused before any parsing.
  if (referer.empty() || referer.size() > kRefererLimit) return {};
  try {
    const netutil::URL u = netutil::ParseURL(referer);
    // Only pages of the host being asked count. An address on another site may have the same path
    // shape, but its tokens and slugs say nothing about this server.
    if (u.Host.empty() || lower(u.Host) != lower(r.host)) return {};
    const std::vector<std::string_view> parts = segments(u.Path);
    // Taken before the length check below, because the join page has a single segment and keeps
    // its token in the query.
    if (!parts.empty() && parts[0] == "fila") return waitlistRefererSlug(c, u, parts);
    if (parts.size() < 2) return {};
    const std::string second(parts[1]);
    // Both prefixes are followed by a table's public token.
    if (parts[0] == "m" || parts[0] == "p") {
      if (!token::Valid(second)) return {};
      const store::Table t = c.tables.TableByToken(second);
      // A table that was switched off no longer leads to its establishment.
      if (!t.Active) return {};
      return c.establishments.Establishment(t.EstablishmentID).Slug;
    }
    if (parts[0] == "cardapio" || parts[0] == "privacidade" || parts[0] == "acessibilidade") {
      // The pattern is checked before the look-up, as with tokens above.
      if (!shared::matches(shared::slugPattern(), second)) return {};
      // The look-up also proves that the slug exists, so the redirect built from it does not lead
      // to an unknown page. The stored spelling is returned, not the header's text.
      return c.establishments.EstablishmentBySlug(second).Slug;
    }
  } catch (const std::exception&) {
    // An unreadable Referer or a failed look-up: the generic page.
  }
  return {};
}

// Decides whom the page speaks for, in a fixed order: the slug in the path, then the only
// establishment, then the Referer, then nobody. Callers must look at proceed first. When it is
// false a response has already been written and nothing more may be sent; when it is true without
// an establishment, the generic page is meant.
complianceChoice complianceEstablishment(const privacyModule& c, httpd::ResponseWriter& w, httpd::Request& r,
                                         std::string_view base) {
  if (const std::string slug = r.PathValue("slug"); !slug.empty()) {
    if (!shared::matches(shared::slugPattern(), slug)) {
      privacyUnavailable(c, w, r);
      return {};
    }
    // An unknown slug leaves as store::NotFound: the route's table answers it.
    return {true, c.establishments.EstablishmentBySlug(slug)};
  }
  // The sole establishment is tried before the Referer, so a server with just one never redirects
  // and ignores where the visitor came from.
  try {
    return {true, c.compliance.SoleEstablishment()};
  } catch (const store::NotFound&) {
    // None or several: the Referer may name one.
  }
  if (const std::string slug = refererSlug(c, r); !slug.empty()) {
    // The answer depends on a request header, so a stored copy could send the next visitor to the
    // wrong establishment. Vary is added, not set, which keeps values already there, such as
    // Accept-Encoding.
    w.Headers().Set("Cache-Control", "no-store");
    w.Headers().Add("Vary", "Referer");
    // The new address holds the slug, for example "/privacidade/bar-b". That request is settled by
    // the first branch above, so the redirect cannot loop and a reload no longer needs the
    // Referer.
    httpd::Redirect(w, r, std::string(base) + "/" + slug, 303);
    return {};
  }
  return {true, std::nullopt};
}

// Gathers everything the providers and the wording depend on, so that they need not ask whether
// they write for one establishment or for all.
privacyContext privacyContextFor(const privacyModule& c, const std::optional<store::Establishment>& e) {
  privacyContext ctx;
  if (!e) {
    // With no establishment the page has to cover whatever an establishment may have switched on.
    // The session is 720 minutes, worded as 12 hours. Customer accounts are not set here: the
    // Generic flag stands in for them in the wording below.
    ctx.Settings = store::DefaultSettings();
    ctx.Settings.ClientSessionMinutes = 720;
    ctx.Settings.HistoryMonths = 24;
    ctx.Settings.OrdersEnabled = true;
    ctx.Settings.PresenceMode = "wifi_or_gps";
    ctx.Settings.WaitlistEnabled = true;
    ctx.Survey = ctx.ExternalLinks = ctx.Generic = ctx.TwoFactor = true;
    return ctx;
  }
  ctx.Establishment = e;
  ctx.Settings = c.establishments.Settings(e->ID);
  // Two-step login counts as in use when it is required or when at least one user has it. The list
  // of users is read only if the requirement is off.
  ctx.TwoFactor = ctx.Settings.RequireTOTP || !c.totp.TOTPUsers(e->ID).empty();
  ctx.Survey = c.survey.SurveySettings(e->ID).Enabled;
  for (const store::CallButton& b : c.buttons.Buttons(e->ID)) {
    // One active button of this kind is enough; inactive ones cannot be pressed by a guest and do
    // not count.
    if (b.Active && b.Kind == "link") ctx.ExternalLinks = true;
  }
  return ctx;
}

// Gives two to four paragraphs: the first two are fixed, then come the backup and the external
// links when they apply. Each backup clause depends on the configuration, so the page does not
// mention copies that are not set up.
std::vector<std::string> privacyPlaces(const privacyModule& c, const privacyContext& ctx) {
  std::vector<std::string> out = {
      "Os dados ficam no computador do próprio estabelecimento, que atende estas páginas pela rede local. A equipe "
      "autorizada os consulta com login e senha, por conexão segura.",
      "O sistema não envia dados a redes de publicidade, redes sociais ou empresas de medição de audiência, e estas "
      "páginas não carregam arquivos de outros sites."};
  // Without a runner no backup is made, so the whole paragraph is left out, whatever the rest of
  // the configuration says.
  if (c.core.Service<backup::backups>().runner()) {
    const config::Config& cfg = c.core.Config();
    // The sentence is left open here, as the clauses below are appended to it; the full stop comes
    // only with the closing part.
    std::string backup =
        "É feita uma cópia de segurança diária do banco de dados e das imagens, guardada no mesmo computador";
    // A count below 1 drops the parenthesis and leaves the sentence without a number.
    if (cfg.BackupKeep >= 1) {
      backup += " (ficam as " + std::to_string(cfg.BackupKeep) +
                (cfg.BackupKeep == 1 ? " cópia mais recente" : " cópias mais recentes") + ")";
    }
    if (!cfg.BackupExternalDir.empty()) backup += ", com uma cópia em outra unidade de armazenamento do estabelecimento";
    // Both the address and the token are needed. An address made only of spaces counts as none.
    if (!netutil::TrimSpace(cfg.RemoteURL).empty() && !cfg.RemoteToken.empty()) {
      backup += ", e enviada a um servidor remoto configurado pelo estabelecimento";
      // Nested on purpose: the passphrase is mentioned only for the remote copy, so without a
      // remote server it adds nothing to the text.
      if (!cfg.BackupPassphrase.empty()) backup += ", cifrada com senha";
    }
    backup += ". Um dado apagado pode continuar nessas cópias até que elas sejam substituídas.";
    out.push_back(std::move(backup));
  }
  if (ctx.ExternalLinks) {
    out.push_back(
        "Alguns botões da página da mesa abrem sites de terceiros escolhidos pelo estabelecimento. Esses sites têm "
        "regras de privacidade próprias, que este sistema não controla.");
  }
  return out;
}

// Builds the rights text used when the establishment wrote none. The facts should already be in
// page order, because their own sentences are appended in the order given.
std::string privacyRightsDefault(const std::vector<privacyFact>& facts, const privacyContext& ctx) {
  const store::Settings& s = ctx.Settings;
  std::string channel;
  // The order of the cases matters. With accounts, orders are tied to a registration, so the broad
  // promise of the last case would be untrue; with web orders it holds only for orders made at the
  // table or by staff.
  if (ctx.Generic || s.CustomerAccountsEnabled) {
    channel =
        "Chamados e pedidos anotados pela equipe não levam nome nem telefone. Os pedidos feitos na conta do cliente "
        "ficam vinculados ao cadastro.";
  } else if (s.WebOrdersEnabled) {
    channel = "Chamados e pedidos feitos pela mesa ou anotados pela equipe não levam nome nem telefone.";
  } else {
    channel = "Chamados e pedidos não levam nome nem telefone.";
  }
  std::string list =
      "O cadastro feito na pesquisa de satisfação (telefone, nome, aniversário e comentários escritos) pode ser "
      "excluído pela equipe quando você pedir. " +
      channel;
  for (const privacyFact& f : facts) {
    if (!f.Rights.empty()) list += " " + f.Rights;
  }
  // The blank line becomes a paragraph break when privacyView splits the text, giving two
  // paragraphs on the page.
  return "Para tirar dúvidas, saber se há dados seus, pedir uma cópia, corrigir ou excluir, fale com a equipe ou use o "
         "contato desta página.\n\n" +
         list;
}

// Turns the context into everything the page shows. The providers run first, then the facts are
// sorted, and only then are the rights and the summary written, since both take sentences from the
// facts in their order. The summary goes from what a guest need not tell, through cookies and the
// active features, to where the data is and whom to ask.
privacyPageView privacyView(const privacyModule& c, const privacyContext& ctx) {
  const store::Settings& s = ctx.Settings;
  privacyPageView v;
  v.Generic = ctx.Generic;
  v.Places = privacyPlaces(c, ctx);
  // Cookies and device entries keep the order in which the providers are registered; only the
  // facts are sorted afterwards.
  for (const PrivacyStorageProvider& p : c.providers.storage) {
    privacyStorage got = p(c.core, ctx);
    std::move(got.Cookies.begin(), got.Cookies.end(), std::back_inserter(v.Cookies));
    std::move(got.Device.begin(), got.Device.end(), std::back_inserter(v.Device));
  }
  for (const PrivacyFactProvider& p : c.providers.facts) {
    std::vector<privacyFact> got = p(c.core, ctx);
    std::move(got.begin(), got.end(), std::back_inserter(v.Facts));
  }
  // The sort has to be stable: facts with an equal Order stay in provider order, so the page does
  // not shift between requests.
  std::stable_sort(v.Facts.begin(), v.Facts.end(),
                   [](const privacyFact& a, const privacyFact& b) { return a.Order < b.Order; });
  v.DefaultRights = privacyRightsDefault(v.Facts, ctx);

  // A separate copy, so that DefaultRights still holds the built-in text when the establishment
  // has its own.
  std::string rights = v.DefaultRights;
  if (ctx.Establishment) {
    v.Name = ctx.Establishment->Name;
    v.Slug = ctx.Establishment->Slug;
    // Someone must be named as responsible, so the establishment's name stands in when no
    // controller was entered.
    v.Controller = s.PrivacyController.empty() ? ctx.Establishment->Name : s.PrivacyController;
    v.Contact = s.PrivacyContact;
    v.Extra = complianceParagraphs(s.PrivacyExtra);
    // The establishment's text replaces the default as a whole; the sentences from the facts are
    // then not shown.
    if (!s.PrivacyRights.empty()) rights = s.PrivacyRights;
  }
  v.Rights = complianceParagraphs(rights);

  // The generic page has to allow for accounts even though its settings may not have them on.
  const bool accounts = ctx.Generic || s.CustomerAccountsEnabled;
  v.Summary.push_back(accounts ? "Você pode ver o cardápio e chamar o atendimento sem informar nome, telefone ou "
                                 "e-mail. Quando o estabelecimento usa conta de cliente, ela é exigida para pedir pelo "
                                 "QR da mesa."
                               : "Para ver o cardápio, chamar o atendimento ou fazer um pedido pela mesa, você não "
                                 "precisa informar nome, telefone nem e-mail.");
  v.Summary.push_back(
      "Estas páginas usam somente cookies essenciais ao funcionamento. Não há cookies de publicidade, de redes sociais "
      "ou de medição por terceiros.");
  // Bills kept only for the staff do not appear on the table's page, so both switches are needed.
  if (s.BillsEnabled && s.BillPublic) {
    v.Summary.push_back(
        "A conta que aparece na página da mesa mostra o consumo e os valores. Ela não mostra nomes nem dados de "
        "pagamento.");
  }
  for (const privacyFact& f : v.Facts) {
    if (!f.Summary.empty()) v.Summary.push_back(f.Summary);
  }
  // The three wordings differ in how much they can promise. With accounts or web orders, contact
  // details are also asked for outside the optional forms, so the flat statement in the last case
  // would no longer be true.
  if (ctx.Survey || s.WaitlistEnabled) {
    if (accounts) {
      v.Summary.push_back("Os formulários opcionais de fila e pesquisa podem pedir dados de contato por HTTPS, com a "
                          "sua autorização.");
    } else if (s.WebOrdersEnabled) {
      v.Summary.push_back(
          "Fora do pedido pela web, dados de contato só são pedidos em formulários opcionais, por conexão segura "
          "(HTTPS), e só ficam guardados com a sua autorização.");
    } else {
      v.Summary.push_back(
          "Dados de contato só são pedidos em formulários opcionais, por conexão segura (HTTPS), e só ficam guardados "
          "com a sua autorização.");
    }
  }
  // An empty mode is treated like "basic": neither gets the line about the device's location.
  if (!s.PresenceMode.empty() && s.PresenceMode != "basic") {
    v.Summary.push_back(
        "A localização do aparelho só é usada se você permitir, para confirmar que você está no estabelecimento, e não "
        "fica guardada.");
  }
  v.Summary.push_back("Os dados ficam no computador do próprio estabelecimento.");
  v.Summary.push_back(
      "Para tirar dúvidas ou pedir a exclusão dos seus dados, fale com a equipe ou use o contato indicado nesta página.");
  return v;
}

// The blank line between the two parts matters: complianceParagraphs splits there, so the page
// shows two paragraphs. It is used whole or not at all.
const char* const defaultAccessibilityHelp =
    "Se alguma parte destas páginas não funcionar para você, fale com qualquer pessoa da equipe: ela pode ler o "
    "cardápio, anotar o seu pedido ou trazer o cardápio impresso em letras ampliadas.\n\n"
    "Se você encontrar uma barreira, conte à equipe ou use o contato desta página. Isso nos ajuda a corrigi-la.";

// Marks each line after the first with Break, so the template can put the line break before it. A
// paragraph of "um" and "dois" gives Lines with "um", false and "dois", true, and no break is left
// over at the end.
json paragraphsJSON(const std::vector<complianceParagraph>& paragraphs) {
  json out = json::array();
  for (const complianceParagraph& p : paragraphs) {
    json lines = json::array();
    for (std::size_t i = 0; i < p.size(); ++i) lines.push_back({{"Text", p[i]}, {"Break", i > 0}});
    out.push_back({{"Lines", std::move(lines)}});
  }
  return out;
}

namespace {

// Also used for the device entries, which have the same fields.
json cookiesJSON(const std::vector<privacyCookie>& list) {
  json out = json::array();
  for (const privacyCookie& k : list) {
    out.push_back({{"Name", k.Name}, {"Purpose", k.Purpose}, {"Duration", k.Duration}, {"When", k.When}});
  }
  return out;
}

// The other page's address: the base, and "/" and the slug when there is one.
std::string pagePath(const std::string& base, const std::string& slug) {
  return slug.empty() ? base : base + "/" + slug;
}

json textsJSON(const std::vector<std::string>& list) { return json(list); }

// The guest's page language is not Portuguese: the establishment's offer
// decides, and without an establishment only the "lang" query value.
bool foreignVisitor(httpd::Request& r, const std::optional<store::Establishment>& e, const store::Settings* s) {
  // Both are needed here, because publicLang weighs the request against what this establishment
  // offers.
  if (e && s) return publicLang(r, *s) != "pt-BR";
  // Without a "lang" value the guest is not taken for a foreign reader, so the notice stays away.
  const std::optional<std::string> asked = requestedLang(r);
  return asked && *asked != "pt-BR";
}

}  // namespace

// Answers a malformed slug directly. The template gets a plain JSON string as its data, not an
// object.
void privacyUnavailable(const privacyModule& c, httpd::ResponseWriter& w, httpd::Request& r) {
  c.core.render(w, r, 404, "public/error", "Página indisponível", nlohmann::json("Página indisponível."));
}

// Chooses the establishment, collects the context, builds the view and hands it over as JSON under
// the key names the template reads.
void privacyPage(const privacyModule& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const complianceChoice choice = complianceEstablishment(c, w, r, "/privacidade");
  // The redirect or the error page has already been written at this point.
  if (!choice.proceed) return;
  const privacyContext ctx = privacyContextFor(c, choice.establishment);
  const privacyPageView v = privacyView(c, ctx);
  json facts = json::array();
  for (const privacyFact& f : v.Facts) {
    // Order, Summary and Rights are not passed on: privacyView has already used them for the
    // sorting, the summary and the rights text.
    facts.push_back({{"ID", f.ID}, {"Title", f.Title}, {"What", f.What}, {"Why", f.Why}, {"Keep", f.Keep}});
  }
  json data{{"View",
             {{"Name", v.Name},
              {"Slug", v.Slug},
              {"Controller", v.Controller},
              {"Contact", v.Contact},
              {"Generic", v.Generic},
              {"Summary", textsJSON(v.Summary)},
              {"Cookies", cookiesJSON(v.Cookies)},
              {"Device", cookiesJSON(v.Device)},
              {"Facts", std::move(facts)},
              {"Places", textsJSON(v.Places)},
              {"Rights", paragraphsJSON(v.Rights)},
              {"Extra", paragraphsJSON(v.Extra)},
              {"HasExtra", !v.Extra.empty()},
              {"OtherURL", pagePath("/acessibilidade", v.Slug)},
              {"MenuURL", v.Slug.empty() ? "" : "/cardapio/" + v.Slug}}},
            {"PortugueseOnly", foreignVisitor(r, choice.establishment, &ctx.Settings)}};
  // On the generic page the key is missing altogether, not empty.
  if (choice.establishment) data["Establishment"] = establishmentData(*choice.establishment);
  // Set before render, which sends the response. The texts follow the current settings, so a
  // change has to show on the next request.
  w.Headers().Set("Cache-Control", "no-store");
  c.core.render(w, r, 200, "public/privacidade", "Privacidade e cookies", std::move(data));
}

void accessibilityPage(const privacyModule& c, httpd::ResponseWriter& w, httpd::Request& r) {
  const complianceChoice choice = complianceEstablishment(c, w, r, "/acessibilidade");
  if (!choice.proceed) return;
  // Built once and shared by all requests, so these lists must stay constant. Their order is the
  // order on the page, and a test checks it.
  static const std::vector<std::string> cared = {
      "Leitor de tela: as páginas declaram o idioma, usam títulos, botões e links com nome e anunciam as mudanças "
      "(chamado enviado, andamento do pedido) sem tirar o foco de onde você está.",
      "Teclado: o que funciona pelo toque também funciona pelo teclado, o foco fica visível e as janelas de pedido "
      "devolvem o foco ao fechar.",
      "Toque: os botões principais têm pelo menos 44 pixels de altura.",
      "Zoom: o zoom do navegador não é bloqueado e o conteúdo se reorganiza em telas estreitas.",
      "Movimento: quem pede menos movimento nas configurações do aparelho não vê as animações.",
      "Cor: estados e avisos sempre trazem texto, nunca só uma cor.",
      "Sem JavaScript: a página da mesa oferece um formulário simples para chamar o garçom ou pedir a conta.",
      "Papel: o cardápio pode ser impresso em letras ampliadas, com corpo de 18 pontos ou mais. Peça à equipe."};
  static const std::vector<std::string> limits = {
      "A cor da marca é escolhida pelo estabelecimento. O sistema avisa quando o contraste com o texto fica abaixo do "
      "recomendado (4,5:1), mas não impede a escolha.",
      "As fotos dos pratos têm como descrição apenas o nome do prato, e os vídeos não têm legenda nem audiodescrição.",
      "O cardápio em PDF é feito para impressão e não é marcado para leitores de tela: no celular, prefira o cardápio "
      "destas páginas.",
      "O sistema não gera versão em Libras nem em Braille.",
      "As páginas existem somente em português.",
      "Ainda não houve avaliação externa de acessibilidade nem teste com pessoas que usam tecnologia assistiva."};

  // Starts with the values of the generic page, so that the template finds these keys with or
  // without an establishment.
  json view{{"Generic", !choice.establishment}, {"Cared", cared}, {"Limits", limits}, {"Name", ""}, {"Slug", ""},
            {"Contact", ""}};
  std::string help = defaultAccessibilityHelp;
  std::vector<complianceParagraph> extra;
  // Kept outside the block because a pointer to it is passed to foreignVisitor further down.
  std::optional<store::Settings> settings;
  json data = json::object();
  if (choice.establishment) {
    settings = c.establishments.Settings(choice.establishment->ID);
    view["Name"] = choice.establishment->Name;
    view["Slug"] = choice.establishment->Slug;
    view["Contact"] = settings->AccessibilityContact;
    extra = complianceParagraphs(settings->AccessibilityExtra);
    // An empty setting keeps the default; any other text replaces it entirely.
    if (!settings->AccessibilityHelp.empty()) help = settings->AccessibilityHelp;
    data["Establishment"] = establishmentData(*choice.establishment);
  }
  view["Help"] = paragraphsJSON(complianceParagraphs(help));
  view["Extra"] = paragraphsJSON(extra);
  view["HasExtra"] = !extra.empty();
  const std::string slug = choice.establishment ? choice.establishment->Slug : "";
  view["OtherURL"] = pagePath("/privacidade", slug);
  // Without a slug there is no single menu to link to, so the address is left empty.
  view["MenuURL"] = slug.empty() ? "" : "/cardapio/" + slug;
  data["View"] = std::move(view);
  // A null pointer stands for the generic page and makes the "lang" query value decide alone.
  data["PortugueseOnly"] = foreignVisitor(r, choice.establishment, settings ? &*settings : nullptr);
  w.Headers().Set("Cache-Control", "no-store");
  c.core.render(w, r, 200, "public/acessibilidade", "Acessibilidade", std::move(data));
}

}  // namespace corvanel::web::privacy
