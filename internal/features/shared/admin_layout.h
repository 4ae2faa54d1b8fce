#pragma once
// What the administration pages of several modules share in the staff
// layout: the side menu's sections (each module with an entry in a section
// registers the section too; the first registration is the one kept) and
// the delete dialog of their registration forms.

#include "web/module.h"

namespace corvanel::web::shared {

// The registrations of the store: tables, sectors, stations, buttons,
// staff, networks and the menu.
inline constexpr const char* kRecordsSection = "records";
inline views::MenuSection recordsSection() {
  return {.Key = kRecordsSection,
          .Label = "Cadastros",
          .ID = "menu-cadastros",
          .Icon = "database",
          .Hint = "Abra os cadastros da loja",
          .Order = 100};
}

// The settings of the optional modules: payment, printing, integrations.
inline constexpr const char* kModulesSection = "modules";
inline views::MenuSection modulesSection() {
  return {.Key = kModulesSection,
          .Label = "Módulos",
          .ID = "menu-modulos",
          .Icon = "plug",
          .Hint = "Abra as configurações dos módulos",
          .Order = 110};
}

// A failed post to a path ending in "/excluir", or of a form whose action is
// "delete", reopens the delete dialog.
inline void deleteDialog(Registrar& r) {
  r.Dialog({.pathWord = "/excluir", .modal = "#modal-excluir", .suffix = true, .deleteAction = true});
}

}  // namespace corvanel::web::shared
