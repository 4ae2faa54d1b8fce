#pragma once
// The record every page template receives, and the page language.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/records_store.h"

namespace corvanel::web::views {

// One language a guest page offers.
struct LangOption {
  std::string Code;  // "pt-BR", "en" or "es"
  std::string Name;  // the language's name in that language
  std::string URL;   // this page in that language
  bool Current = false;
};

// The language of a page and the languages it offers.
struct PageLang {
  std::string Code;  // "pt-BR", "en" or "es"; empty means Portuguese
  std::vector<LangOption> Options;
  bool Selector = false;  // show the language switch

  // Code, or "pt-BR" when it is empty.
  std::string Lang() const { return Code.empty() ? "pt-BR" : Code; }
  // More than one language offered.
  bool Multilingual() const { return Options.size() > 1; }
};

// Who sees an entry of the staff side menu, by the signed-in user's role.
enum class MenuRoles {
  Couriers,        // "courier" only
  Managers,        // "admin" and "manager"
  AllButCouriers,  // every role but "courier"
  Admins,          // "admin" only
};

// A section of the staff side menu: a group of entries that opens when the
// path falls under one of them.
struct MenuSection {
  std::string Key;    // what entries name it by
  std::string Label;
  std::string ID;     // the group's element id
  std::string Icon;   // octicon name
  std::string Hint;
  int Order = 0;      // its place among the menu's top lines
};

// An entry of the staff side menu, registered by the module that owns its
// page.
struct MenuEntry {
  std::string Section;  // a section's key; empty: a top line of its own
  std::string Label;
  std::string Path;
  std::string Icon;  // octicon name
  std::string Hint;
  int Order = 0;     // its place among the top lines, or within its section
  MenuRoles Roles = MenuRoles::AllButCouriers;
  bool Prefix = false;    // active below Path too, not only on Path itself
  std::string AltPrefix;  // a second prefix that also makes the entry active
  // Shows the entry only when this holds of the establishment's settings
  // document (null when it does not parse); unset: always.
  std::function<bool(const nlohmann::json& settings)> When;
  // Shows the entry only when this holds of the signed-in user's
  // establishment id; unset: always.
  std::function<bool(std::int64_t establishmentID)> ForEstablishment;
};

// The staff side menu: its sections and entries, each list in menu order.
struct SideMenu {
  std::vector<MenuSection> Sections;
  std::vector<MenuEntry> Entries;
};

// What the guest layout does on the pages under a path (or on the path
// alone, when Exact): the rules of every match apply.
struct GuestPages {
  std::string Prefix;
  bool Exact = false;
  bool ClientAssets = false;   // the guest scripts in place of the staff ones
  bool Footer = false;         // the public footer
  bool ChargeNotices = false;  // the charge notices' place
  bool OrderBar = false;       // room for the order bar
};

// A body class of a layout in place of "corvanel-light": on a staff page by
// its path, on a guest page by its title.
struct BodyClass {
  std::string Key;
  std::string Class;
};

// What the modules tell the layouts about their pages.
struct LayoutRules {
  SideMenu Menu;
  std::vector<BodyClass> StaffBodies;  // by exact path
  std::vector<BodyClass> GuestBodies;  // by page title
  std::vector<GuestPages> Guest;
  // The "Minha senha" link of admins and managers, and of the other roles.
  std::string ManagerPasswordURL, PasswordURL;
};

// The establishment's content translations for the page's language.
class ContentLocale {
 public:
  virtual ~ContentLocale() = default;
  // True when the establishment text under `key` (see ContentKey) has no
  // translation in this language.
  virtual bool Untranslated(std::string_view key) const = 0;
};

using FormValues = std::map<std::string, std::vector<std::string>>;

// What a page is rendered with: the layout's fields, filled by the page
// rendering of the web server, and the handler's own page data.
struct Data {
  FormValues RecoveryForm;     // posted values without secrets, after a failed POST
  std::string RecoveryField;   // the field the error concerns
  std::string RecoveryAction;  // the request's URL path
  std::optional<store::Branding> Brand;
  std::string EstablishmentName;
  std::string Path;   // the request's URL path
  std::string Title;  // the page title given by the handler
  std::optional<store::User> User;  // the signed-in user
  std::string CSRFToken;
  bool Dev = false;
  bool SidebarCollapsed = false;
  std::string NetworkPublicURL;  // only for admins and managers
  std::string NetworkStaffURL;
  // NetworkStaffURL, the secure address guests are sent to, is certified
  // only by the installation's own authority (config::URLs).
  bool NetworkStaffLocalAuthority = false;
  // The server's layout rules (they outlive every page) and the settings
  // document of the signed-in user's establishment (null when it does not
  // parse), for the side menu's conditions.
  const LayoutRules* Rules = nullptr;
  std::shared_ptr<const nlohmann::json> Settings;
  PageLang Lang;
  // The handler's page data: as a rule a JSON object (templates read it as
  // Data.<key>); a text for the error pages; null for none.
  std::shared_ptr<nlohmann::json> Data;
  // The content translations of a guest page; none outside guest pages.
  std::shared_ptr<const ContentLocale> Locale;
};

}  // namespace corvanel::web::views
