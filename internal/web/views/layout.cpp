/*
 * Turns a page's Data into the JSON record its layout template reads. PageContext copies the plain
 * fields, then fills "Layout" in one of two ways: the staff branch adds the shell and side menu
 * and returns early, while the guest branch combines the path rules that match and translates the
 * title and message. The menu helpers filter entries by role, establishment and settings, then
 * merge them with their sections. Without rules the menu is empty and the body class is the
 * default. Nothing is kept between calls except one constant null value.
 */
#include "web/views/layout.h"

#include <cctype>
#include <nlohmann/json.hpp>

#include "web/views/format.h"
#include "web/views/labels.h"

namespace corvanel::web::views::detail {
namespace {

using nlohmann::json;

// An admin also passes the manager rule, but a manager does not pass the admin one. An unknown
// role passes only AllButCouriers.
bool Sees(MenuRoles roles, std::string_view role) {
  bool staff = role == "admin" || role == "manager";
  switch (roles) {
    case MenuRoles::Couriers: return role == "courier";
    case MenuRoles::Managers: return staff;
    case MenuRoles::AllButCouriers: return role != "courier";
    case MenuRoles::Admins: return role == "admin";
  }
  return false;
}

// A prefix is compared as text, not by path segment: "/a" also covers "/ab", while "/a/" does not.
bool OnPath(const MenuEntry& e, std::string_view path) {
  return e.Prefix ? path.starts_with(e.Path) : path == e.Path;
}

bool Active(const MenuEntry& e, std::string_view path) {
  if (OnPath(e, path)) return true;
  // The emptiness check is needed because every path starts with an empty prefix, which would mark
  // the entry active everywhere.
  return !e.AltPrefix.empty() && path.starts_with(e.AltPrefix);
}

// Requires a signed-in user, since d.User is read unchecked; PageContext builds the menu only when
// there is one. An entry must pass all three filters, and an unset callback restricts nothing.
bool Visible(const MenuEntry& e, const Data& d) {
  if (!Sees(e.Roles, d.User->Role)) return false;
  if (e.ForEstablishment && !e.ForEstablishment(d.User->EstablishmentID)) return false;
  if (!e.When) return true;
  // Without settings the callback receives a JSON null, so it must cope with a value that has no
  // keys.
  static const json none;
  return e.When(d.Settings ? *d.Settings : none);
}

json EntryModel(const MenuEntry& e, std::string_view path, const LayoutTools& tools) {
  return json{{"IsGroup", false},
              {"Label", e.Label},
              {"URL", e.Path},
              {"Icon", tools.octicon(e.Icon, 16)},
              {"Hint", e.Hint},
              {"Active", Active(e, path)}};
}

// Needs d.Rules to be set, which MenuModel checks first.
json SectionModel(const MenuSection& g, const Data& d, const LayoutTools& tools) {
  json entries = json::array();
  bool open = false;
  for (const MenuEntry& e : d.Rules->Menu.Entries) {
    if (e.Section != g.Key) continue;
    // A section opens on the pages of every entry it holds, seen or not.
    open = open || OnPath(e, d.Path);
    if (Visible(e, d)) entries.push_back(EntryModel(e, d.Path, tools));
  }
  // Null tells MenuModel to leave out a section in which this user may see nothing.
  if (entries.empty()) return nullptr;
  // Expanded is a text so that both values can be printed, whereas the booleans serve as
  // conditions. With the sidebar collapsed an open section still has HasActive, but its entries
  // are hidden and Expanded is "false".
  return json{{"IsGroup", true},
              {"Label", g.Label},
              {"GroupID", g.ID},
              {"Icon", tools.octicon(g.Icon, 16)},
              {"Hint", g.Hint},
              {"Open", open},
              {"HasActive", open},
              {"Expanded", open && !d.SidebarCollapsed ? "true" : "false"},
              {"Hidden", !open || d.SidebarCollapsed},
              {"Active", false},
              {"Entries", std::move(entries)}};
}

// The menu's top lines in order: the entries outside sections and the
// sections, merged by their order (entries first on a tie).
json MenuModel(const Data& d, const LayoutTools& tools) {
  json lines = json::array();
  if (!d.Rules) return lines;
  const auto& entries = d.Rules->Menu.Entries;
  const auto& sections = d.Rules->Menu.Sections;
  // Both lists must already be sorted by Order, as the merge only compares their heads. Entries at
  // 10 and 30 with sections at 10 and 20 come out as entry 10, section 10, section 20, entry 30.
  std::size_t e = 0, g = 0;
  // Moves e to the next entry outside any section. It must run before the loop and after each
  // step, or a section's entry would also appear as a top line.
  auto nextEntry = [&] {
    while (e < entries.size() && !entries[e].Section.empty()) ++e;
  };
  nextEntry();
  while (e < entries.size() || g < sections.size()) {
    // Testing for the end of the sections first keeps sections[g] from being read past the end.
    if (e < entries.size() && (g == sections.size() || entries[e].Order <= sections[g].Order)) {
      if (Visible(entries[e], d)) lines.push_back(EntryModel(entries[e], d.Path, tools));
      ++e;
      nextEntry();
      continue;
    }
    // The index advances even when the section turns out empty; otherwise the loop would never
    // end.
    json section = SectionModel(sections[g++], d, tools);
    if (!section.is_null()) lines.push_back(std::move(section));
  }
  return lines;
}

// The body class a rule gives `key`, or "corvanel-light".
std::string Body(const std::vector<BodyClass>& rules, std::string_view key) {
  // The first rule with exactly this key wins. The key is the path on staff pages and the title on
  // guest pages.
  for (const BodyClass& b : rules) {
    if (b.Key == key) return b.Class;
  }
  return "corvanel-light";
}

bool Under(const GuestPages& g, std::string_view path) {
  return g.Exact ? path == g.Prefix : path.starts_with(g.Prefix);
}

// Any role not named here, an unknown one included, reads as "Garçom".
std::string RoleLabel(std::string_view role) {
  if (role == "admin") return "Administrador";
  if (role == "manager") return "Gerente";
  if (role == "courier") return "Entregador";
  return "Garçom";
}

// Accepts "#" and exactly six hex digits, so "#abc" fails on length. PageContext writes the colour
// unescaped into a style element, so this check is what keeps other text out of it.
bool ValidColor(std::string_view c) {
  if (c.size() != 7 || c[0] != '#') return false;
  for (char ch : c.substr(1)) {
    // The cast matters where char is signed: isxdigit is undefined for negative values, which
    // bytes above 127 would give.
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
  }
  return true;
}

}  // namespace

// Either condition is enough: "public/error" is Public without the flag, while "error" is Base
// unless it is set.
Layout LayoutOf(std::string_view page, bool publicLayout) {
  return publicLayout || page.starts_with("public/") ? Layout::Public : Layout::Base;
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
  ctx["NetworkStaffLocalAuthority"] = d.NetworkStaffLocalAuthority;
  ctx["RecoveryField"] = d.RecoveryField;
  ctx["RecoveryAction"] = d.RecoveryAction;
  // Fields are listed one by one, so a field added to the user reaches the templates only when it
  // is added here too. With nobody signed in the key is absent.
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
  json options = json::array();
  for (const auto& o : d.Lang.Options) {
    options.push_back(json{{"Code", o.Code}, {"Name", o.Name}, {"URL", o.URL}, {"Current", o.Current}});
  }
  ctx["Lang"] = json{{"Code", d.Lang.Lang()},
                     {"Options", std::move(options)},
                     {"Selector", d.Lang.Selector},
                     {"Multilingual", d.Lang.Multilingual()}};

  json l = json::object();
  // An invalid colour simply leaves BrandStyle out.
  if (d.Brand && ValidColor(d.Brand->Color)) {
    l["BrandStyle"] = "<style>:root{--brand:" + d.Brand->Color + ";--brand-dark:" + d.Brand->Color + "}</style>";
  }
  if (layout == Layout::Base) {
    l["Assets"] = tools.vite("src/main.ts");
    l["BodyClass"] = d.Rules ? Body(d.Rules->StaffBodies, d.Path) : "corvanel-light";
    l["Manifest"] = d.User && d.User->Role != "courier";
    if (!d.RecoveryField.empty()) {
      json form = json::object();
      for (const auto& [k, v] : d.RecoveryForm) form[k] = v;
      l["Recovery"] = true;
      l["RecoveryForm"] = VueProps(form);
    }
    // Without a user the shell keys stay absent, so the staff layout can also serve a signed-out
    // page.
    if (d.User) {
      const std::string& role = d.User->Role;
      bool staff = role == "admin" || role == "manager";
      l["Shell"] = true;
      l["ShellClass"] = d.SidebarCollapsed ? "app-shell is-collapsed" : "app-shell";
      l["CollapseLabel"] = d.SidebarCollapsed ? "Expandir menu" : "Recolher menu";
      l["Initial"] = Initial(d.User->Name);
      l["RoleLabel"] = RoleLabel(role);
      if (d.Rules) l["PasswordURL"] = staff ? d.Rules->ManagerPasswordURL : d.Rules->PasswordURL;
      l["Menu"] = MenuModel(d, tools);
      l["NetworkBar"] = staff && !d.NetworkPublicURL.empty();
      l["Icons"] = json{{"ThreeBars", tools.octicon("three-bars", 16)},
                        {"SidebarExpand", tools.octicon("sidebar-expand", 16)},
                        {"Globe", tools.octicon("globe", 16)},
                        {"Sync", tools.octicon("sync", 16)},
                        {"ChevronDown", tools.octicon("chevron-down", 16)}};
    }
    ctx["Layout"] = std::move(l);
    // The staff layout ends here; everything below is for guest pages only.
    return ctx;
  }

  // Collects the flags of every rule that covers the path. They are joined with "or", so a page
  // under one rule with a footer and another with an order bar gets both, and no rule can switch
  // off what another grants.
  GuestPages here;
  if (d.Rules) {
    for (const GuestPages& g : d.Rules->Guest) {
      if (!Under(g, d.Path)) continue;
      here.ClientAssets = here.ClientAssets || g.ClientAssets;
      here.Footer = here.Footer || g.Footer;
      here.ChargeNotices = here.ChargeNotices || g.ChargeNotices;
      here.OrderBar = here.OrderBar || g.OrderBar;
    }
  }
  l["Assets"] = tools.vite(here.ClientAssets ? "src/client.ts" : "src/main.ts");
  l["HtmlLang"] = PageLangCode(d);
  l["Title"] = KnownText(d, d.Title);
  l["I18n"] = I18nData(d);
  // Looks up the untranslated title, so the class is the same in every language.
  l["BodyClass"] = d.Rules ? Body(d.Rules->GuestBodies, d.Title) : "corvanel-light";
  l["LangSwitch"] = d.Lang.Selector && d.Lang.Multilingual();
  l["PublicFooter"] = here.Footer;
  l["ChargeNotices"] = here.ChargeNotices;
  l["OrderBarRoom"] = here.OrderBar;
  // The message of the guest error page: a known Portuguese text in the
  // page's language, or the unavailable-table message without page data.
  if (!d.Data || d.Data->is_null()) {
    l["Message"] = T(d, "error.table_unavailable");
  } else if (d.Data->is_string()) {
    // Only a text counts as a message. An object or list is the page's own data and leaves Message
    // unset.
    l["Message"] = KnownText(d, d.Data->get<std::string>());
  }
  ctx["Layout"] = std::move(l);
  return ctx;
}

}  // namespace corvanel::web::views::detail
