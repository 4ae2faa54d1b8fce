#pragma once
// The values of a form dialog of the administration pages (the partials
// crud_modal_open and crud_modal_close).

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace corvanel::web::views {

struct CrudModal {
  std::string ID;      // the dialog's id is "modal-" + ID; "excluir" and "token" make it small
  std::string Title;
  std::string Action;  // the form's target
  std::string Submit;  // the submit button's text
  bool Negative = false;  // a red submit button
};

// ID, Title, ActionURL, Submit, Negative, Small, FormProps (the page data's
// FormValues as JSON, or its Form when there are none), ErrorField,
// FormAction, Open (the page data's OpenModal is "#modal-" + ID) and Error,
// for a section that places the two partials.
nlohmann::json CrudModalModel(const CrudModal& modal, const nlohmann::json& pageData);

}  // namespace corvanel::web::views
