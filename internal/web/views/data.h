#pragma once
// The record every page template receives, and the page language.

#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.h"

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

// Optional modules of the staff side menu.
struct ModuleMenu {
  bool Waitlist = false;
  bool WebOrders = false;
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
  ModuleMenu Modules;
  PageLang Lang;
  // The handler's page data: as a rule a JSON object (templates read it as
  // Data.<key>); a text for the error pages; null for none.
  std::shared_ptr<nlohmann::json> Data;
  // The content translations of a guest page; none outside guest pages.
  std::shared_ptr<const ContentLocale> Locale;
};

}  // namespace corvanel::web::views
