#include "web/views/layout.h"

#include <cctype>
#include <nlohmann/json.hpp>

#include "web/views/format.h"
#include "web/views/labels.h"

namespace corvanel::web::views::detail {
namespace {

using nlohmann::json;

// Who sees a menu entry.
enum class Audience { Couriers, Staff, NotCouriers, Admins };

enum class Match { Exact, Prefix };

struct Entry {
  std::string_view label, link, icon;
  Audience audience;
  Match match;
  std::string_view altPrefix;  // a second prefix that also makes the entry active
  std::string_view hint;
  int module;  // 0 none, 1 waitlist, 2 web orders
};

struct Group {
  std::string_view label, id, icon, hint;
  std::vector<Entry> entries;
  std::vector<std::string_view> openPrefixes, openExact;
};

// One line of the side menu: an entry or a group of entries.
struct Line {
  std::optional<Entry> entry;
  std::optional<Group> group;
};

const std::vector<Line>& Menu() {
  static const std::vector<Line> menu = [] {
    using A = Audience;
    using M = Match;
    std::vector<Line> m;
    auto entry = [&](Entry e) { m.push_back({e, std::nullopt}); };
    entry({"Minhas entregas", "/painel/pedidos-web/entregas", "package", A::Couriers, M::Exact, "",
           "Veja os pedidos atribuídos a você e confirme as entregas", 0});
    entry({"Início", "/admin", "home", A::Staff, M::Exact, "", "Veja um resumo da loja e retome a configuração", 0});
    entry({"Painel", "/painel", "bell", A::NotCouriers, M::Exact, "", "Acompanhe chamados e pedidos em tempo real", 0});
    entry({"Atendimento", "/painel/mesas", "cup", A::NotCouriers, M::Prefix, "", "Atenda mesas e acompanhe as contas", 0});
    entry({"Salão", "/painel/salao", "location", A::NotCouriers, M::Prefix, "/admin/salao",
           "Veja a ocupação e a posição das mesas no salão", 0});
    entry({"Fila de espera", "/painel/fila", "people", A::NotCouriers, M::Prefix, "",
           "Organize a ordem de espera dos clientes", 1});
    entry({"Pedidos pela web", "/painel/pedidos-web", "package", A::NotCouriers, M::Prefix, "",
           "Acompanhe retirada, entrega e expedição", 2});
    entry({"Caixa", "/admin/caixa", "inbox", A::Staff, M::Prefix, "", "Abra e feche o caixa e confira pagamentos", 0});
    entry({"Relatórios", "/admin/relatorios", "graph", A::Staff, M::Exact, "",
           "Consulte os resultados da operação por período", 0});
    m.push_back({std::nullopt, Group{"Cadastros", "menu-cadastros", "database", "Abra os cadastros da loja",
                                     {
                                         {"Mesas", "/admin/mesas", "table", A::Staff, M::Prefix, "",
                                          "Cadastre mesas e prepare os QR Codes", 0},
                                         {"Setores", "/admin/setores", "rows", A::Staff, M::Prefix, "",
                                          "Organize as áreas de atendimento", 0},
                                         {"Estações", "/admin/estacoes", "rows", A::Staff, M::Prefix, "",
                                          "Configure os postos de trabalho da loja", 0},
                                         {"Botões", "/admin/botoes", "apps", A::Staff, M::Prefix, "",
                                          "Escolha as ações disponíveis no QR Code", 0},
                                         {"Equipe", "/admin/equipe", "people", A::Admins, M::Prefix, "",
                                          "Cadastre a equipe e gerencie os acessos", 0},
                                         {"Redes", "/admin/redes", "globe", A::Admins, M::Prefix, "",
                                          "Configure as redes autorizadas da loja", 0},
                                         {"Cardápio", "/admin/cardapio", "book", A::Staff, M::Prefix, "",
                                          "Organize categorias, produtos e preços", 0},
                                     },
                                     {"/admin/estacoes", "/admin/mesas", "/admin/setores", "/admin/botoes",
                                      "/admin/equipe", "/admin/redes", "/admin/cardapio"},
                                     {}}});
    m.push_back({std::nullopt, Group{"Módulos", "menu-modulos", "plug", "Abra as configurações dos módulos",
                                     {
                                         {"Conta e pagamento", "/admin/conta", "credit-card", A::Admins, M::Prefix, "",
                                          "Configure a conta e as formas de pagamento", 0},
                                         {"Fila de espera", "/admin/fila", "people", A::Staff, M::Prefix, "",
                                          "Configure a fila de espera", 0},
                                         {"Pedidos pela web", "/admin/pedidos-web", "package", A::Admins, M::Prefix,
                                          "", "Configure recebimento, retirada e entrega", 0},
                                         {"Impressos", "/admin/impressos", "file", A::Staff, M::Exact, "",
                                          "Personalize comandas e outros impressos", 0},
                                         {"Impressoras", "/admin/impressoras", "log", A::Staff, M::Prefix, "",
                                          "Configure as impressoras da loja", 0},
                                         {"Integrações", "/admin/integracoes", "webhook", A::Admins, M::Exact, "",
                                          "Configure serviços conectados ao Corvanel", 0},
                                         {"Conformidade", "/admin/conformidade", "law", A::Admins, M::Exact, "",
                                          "Gerencie privacidade e retenção de dados", 0},
                                     },
                                     {"/admin/conta", "/admin/fila", "/admin/pedidos-web", "/admin/impressoras"},
                                     {"/admin/impressos", "/admin/integracoes", "/admin/conformidade"}}});
    entry({"Pesquisa & fidelidade", "/admin/pesquisa", "gift", A::Admins, M::Prefix, "",
           "Configure pesquisas e recompensas", 0});
    entry({"Clientes", "/admin/clientes", "person", A::Admins, M::Prefix, "", "Consulte os cadastros de clientes", 0});
    entry({"Configurações", "/admin/configuracoes", "gear", A::Admins, M::Exact, "", "Ajuste as preferências da loja", 0});
    entry({"Ajuda", "/admin/ajuda", "question", A::Staff, M::Prefix, "", "Consulte o manual e os guias por assunto", 0});
    return m;
  }();
  return menu;
}

bool Sees(Audience a, std::string_view role) {
  bool staff = role == "admin" || role == "manager";
  switch (a) {
    case Audience::Couriers: return role == "courier";
    case Audience::Staff: return staff;
    case Audience::NotCouriers: return role != "courier";
    case Audience::Admins: return role == "admin";
  }
  return false;
}

bool Active(const Entry& e, std::string_view path) {
  if (e.match == Match::Exact ? path == e.link : path.starts_with(e.link)) return true;
  return !e.altPrefix.empty() && path.starts_with(e.altPrefix);
}

bool Visible(const Entry& e, std::string_view role, const ModuleMenu& modules) {
  if (!Sees(e.audience, role)) return false;
  if (e.module == 1) return modules.Waitlist;
  if (e.module == 2) return modules.WebOrders;
  return true;
}

json EntryModel(const Entry& e, std::string_view path, const LayoutTools& tools) {
  return json{{"IsGroup", false},
              {"Label", e.label},
              {"URL", e.link},
              {"Icon", tools.octicon(e.icon, 16)},
              {"Hint", e.hint},
              {"Active", Active(e, path)}};
}

json MenuModel(const Data& d, const LayoutTools& tools) {
  const std::string& role = d.User->Role;
  json lines = json::array();
  for (const auto& line : Menu()) {
    if (line.entry) {
      if (Visible(*line.entry, role, d.Modules)) lines.push_back(EntryModel(*line.entry, d.Path, tools));
      continue;
    }
    const Group& g = *line.group;
    json entries = json::array();
    for (const auto& e : g.entries) {
      if (Visible(e, role, d.Modules)) entries.push_back(EntryModel(e, d.Path, tools));
    }
    if (entries.empty()) continue;
    bool open = false;
    for (auto p : g.openPrefixes) open = open || d.Path.starts_with(p);
    for (auto p : g.openExact) open = open || d.Path == p;
    lines.push_back(json{{"IsGroup", true},
                         {"Label", g.label},
                         {"GroupID", g.id},
                         {"Icon", tools.octicon(g.icon, 16)},
                         {"Hint", g.hint},
                         {"Open", open},
                         {"HasActive", open},
                         {"Expanded", open && !d.SidebarCollapsed ? "true" : "false"},
                         {"Hidden", !open || d.SidebarCollapsed},
                         {"Active", false},
                         {"Entries", std::move(entries)}});
  }
  return lines;
}

std::string RoleLabel(std::string_view role) {
  if (role == "admin") return "Administrador";
  if (role == "manager") return "Gerente";
  if (role == "courier") return "Entregador";
  return "Garçom";
}

bool ValidColor(std::string_view c) {
  if (c.size() != 7 || c[0] != '#') return false;
  for (char ch : c.substr(1)) {
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
  }
  return true;
}

}  // namespace

Layout LayoutOf(std::string_view page) {
  if (page.starts_with("public/") || page.starts_with("kitchen/")) return Layout::Public;
  if (page == "admin/print" || page == "waiter/bill_print" || page == "login_pin") return Layout::Public;
  return Layout::Base;
}

json PageContext(const Data& d, Layout layout, const LayoutTools& tools) {
  json ctx = json::object();
  ctx["Title"] = d.Title;
  ctx["Path"] = d.Path;
  ctx["CSRFToken"] = d.CSRFToken;
  ctx["EstablishmentName"] = d.EstablishmentName;
  ctx["Dev"] = d.Dev;
  ctx["SidebarCollapsed"] = d.SidebarCollapsed;
  ctx["NetworkPublicURL"] = d.NetworkPublicURL;
  ctx["NetworkStaffURL"] = d.NetworkStaffURL;
  ctx["RecoveryField"] = d.RecoveryField;
  ctx["RecoveryAction"] = d.RecoveryAction;
  if (d.User) {
    ctx["User"] = json{{"ID", d.User->ID},
                       {"EstablishmentID", d.User->EstablishmentID},
                       {"Name", d.User->Name},
                       {"Email", d.User->Email},
                       {"Role", d.User->Role}};
  }
  if (d.Brand) {
    ctx["Brand"] = json{{"Color", d.Brand->Color},
                        {"LogoPath", d.Brand->LogoPath},
                        {"CoverPath", d.Brand->CoverPath},
                        {"WelcomeTitle", d.Brand->WelcomeTitle},
                        {"WelcomeSubtitle", d.Brand->WelcomeSubtitle},
                        {"CoverPreset", d.Brand->CoverPreset},
                        {"LogoPreset", d.Brand->LogoPreset}};
  }
  ctx["Modules"] = json{{"Waitlist", d.Modules.Waitlist}, {"WebOrders", d.Modules.WebOrders}};
  json options = json::array();
  for (const auto& o : d.Lang.Options) {
    options.push_back(json{{"Code", o.Code}, {"Name", o.Name}, {"URL", o.URL}, {"Current", o.Current}});
  }
  ctx["Lang"] = json{{"Code", d.Lang.Lang()},
                     {"Options", std::move(options)},
                     {"Selector", d.Lang.Selector},
                     {"Multilingual", d.Lang.Multilingual()}};

  json l = json::object();
  if (d.Brand && ValidColor(d.Brand->Color)) {
    l["BrandStyle"] = "<style>:root{--brand:" + d.Brand->Color + ";--brand-dark:" + d.Brand->Color + "}</style>";
  }
  if (layout == Layout::Base) {
    l["Assets"] = tools.vite("src/main.ts");
    l["BodyClass"] = d.Path == "/painel" ? "corvanel-dark" : "corvanel-light";
    l["Manifest"] = d.User && d.User->Role != "courier";
    if (!d.RecoveryField.empty()) {
      json form = json::object();
      for (const auto& [k, v] : d.RecoveryForm) form[k] = v;
      l["Recovery"] = true;
      l["RecoveryForm"] = VueProps(form);
    }
    if (d.User) {
      const std::string& role = d.User->Role;
      bool staff = role == "admin" || role == "manager";
      l["Shell"] = true;
      l["ShellClass"] = d.SidebarCollapsed ? "app-shell is-collapsed" : "app-shell";
      l["CollapseLabel"] = d.SidebarCollapsed ? "Expandir menu" : "Recolher menu";
      l["Initial"] = Initial(d.User->Name);
      l["RoleLabel"] = RoleLabel(role);
      l["PasswordURL"] = staff ? "/admin/minha-senha" : "/painel/minha-senha";
      l["Menu"] = MenuModel(d, tools);
      l["NetworkBar"] = staff && !d.NetworkPublicURL.empty();
      l["Icons"] = json{{"ThreeBars", tools.octicon("three-bars", 16)},
                        {"SidebarExpand", tools.octicon("sidebar-expand", 16)},
                        {"Globe", tools.octicon("globe", 16)},
                        {"Sync", tools.octicon("sync", 16)},
                        {"ChevronDown", tools.octicon("chevron-down", 16)}};
    }
    ctx["Layout"] = std::move(l);
    return ctx;
  }

  const std::string_view path = d.Path;
  bool client = path.starts_with("/p/") || path.starts_with("/m/") || path.starts_with("/cardapio/");
  l["Assets"] = tools.vite(client ? "src/client.ts" : "src/main.ts");
  l["HtmlLang"] = PageLangCode(d);
  l["Title"] = KnownText(d, d.Title);
  l["I18n"] = I18nData(d);
  l["BodyClass"] = (d.Title == "Monitor TV" || d.Title == "KDS — Cozinha") ? "corvanel-light corvanel-dark tv-page"
                                                                           : "corvanel-light";
  l["LangSwitch"] = d.Lang.Selector && d.Lang.Multilingual();
  l["PublicFooter"] = path.starts_with("/m/") || path.starts_with("/cardapio/") || path.starts_with("/p/") ||
                      path.starts_with("/privacidade") || path.starts_with("/acessibilidade") || path == "/fila" ||
                      path.starts_with("/fila/");
  l["ChargeNotices"] = path.starts_with("/m/") || path.starts_with("/cardapio/");
  l["OrderBarRoom"] = path.starts_with("/m/");
  // The message of the guest error page: a known Portuguese text in the
  // page's language, or the unavailable-table message without page data.
  if (!d.Data || d.Data->is_null()) {
    l["Message"] = T(d, "error.table_unavailable");
  } else if (d.Data->is_string()) {
    l["Message"] = KnownText(d, d.Data->get<std::string>());
  }
  ctx["Layout"] = std::move(l);
  return ctx;
}

}  // namespace corvanel::web::views::detail
