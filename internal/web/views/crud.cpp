#include "web/views/crud.h"

#include <nlohmann/json.hpp>

#include "web/views/format.h"

namespace corvanel::web::views {

nlohmann::json CrudModalModel(const CrudModal& modal, const nlohmann::json& page) {
  auto text = [&](const char* key) -> std::string {
    if (page.is_object() && page.contains(key) && page[key].is_string()) return page[key].get<std::string>();
    return "";
  };
  nlohmann::json form;
  if (page.is_object() && page.contains("FormValues") && !page["FormValues"].is_null()) {
    form = page["FormValues"];
  } else if (page.is_object() && page.contains("Form")) {
    form = page["Form"];
  }
  return nlohmann::json{{"ID", modal.ID},
                        {"Title", modal.Title},
                        {"ActionURL", modal.Action},
                        {"Submit", modal.Submit},
                        {"Negative", modal.Negative},
                        {"Small", modal.ID == "excluir" || modal.ID == "token"},
                        {"FormProps", VueProps(form)},
                        {"ErrorField", text("ErrorField")},
                        {"FormAction", text("FormAction")},
                        {"Open", text("OpenModal") == "#modal-" + modal.ID},
                        {"Error", text("Error")}};
}

}  // namespace corvanel::web::views
