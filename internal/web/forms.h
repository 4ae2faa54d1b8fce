#pragma once
// Form echo and field errors: when a form fails, its page is rendered again
// with what the person typed, never secrets, and with the field the message
// concerns marked. Also the small request functions many handlers share:
// the size-limited form of the login-like pages and the sector filter.

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpd/http.h"
#include "web/views/data.h"

namespace corvanel::web {

// Whether a field is never echoed: "csrf_token", or a name that holds
// "password", "senha", "pin" or "confirmation" in any letter case.
bool secretField(std::string_view name);

// The fields posted in the body (the form is parsed first; a parse failure
// keeps what was read), without secret ones: the first value of each…
std::map<std::string, std::string> safeForm(httpd::Request& r);
// …and all values of each, in their order.
views::FormValues safeFormValues(httpd::Request& r);

// The modules' knowledge of their forms: a check of one kind of form (on
// paths that contain `pathWord`, the first invalid field, or "")…
struct FormCheck {
  std::string pathWord;
  std::function<std::string(httpd::Request&)> firstInvalid;
};
// …and the dialog a failed form of a path reopens (a path that contains
// `pathWord`, or equals it when `exact`, or ends with it when `suffix`; with
// `deleteAction`, also a form whose action is "delete").
struct FormDialog {
  std::string pathWord;
  bool exact = false;
  std::string modal;
  bool suffix = false;
  bool deleteAction = false;
};
struct FormRules {
  std::vector<FormCheck> checks;    // in registration order
  std::vector<FormDialog> dialogs;  // in registration order
};

// The field that an error message concerns, or "": a confirmation mismatch
// ("confere", "iguais"); then the first invalid field by the first check of
// `rules` that covers the path and finds one; then the first field named by
// a word of the message ("e-mail" → email, "identificador" → slug, …) that
// was posted; then the first posted fallback field.
std::string errorField(httpd::Request& r, std::string_view message, const FormRules& rules = {});

// Characters (code points) of a UTF-8 text; a malformed byte counts as one.
std::size_t charCount(std::string_view s);
// The field is in the body (only body fields are judged).
bool formPosted(const httpd::Request& r, std::string_view name);

// The optional sector filter of the query value "setor": nothing when absent
// or empty; -1 (matches no sector) when it is not a positive base-10 64-bit
// integer; else its value.
std::optional<std::int64_t> querySector(httpd::Request& r);

// Parses the request's form (URL-encoded or multipart) with the body limited
// to `limit` bytes. False when the body is larger or the form malformed; the
// caller answers. A form the middleware already parsed counts by its declared
// length (by its encoded size when the body came chunked).
bool parseLimitedForm(httpd::Request& r, std::int64_t limit);

// The form size of the login, setup and languages forms.
inline constexpr std::int64_t kSmallForm = 16384;

// Re-opening a registration dialog after a failed form: with a non-empty
// message sets "OpenModal" (the dialog, by the request's path and form: the
// first of `rules`' dialogs whose ending the path has; else the first that
// also answers the form's action=delete, when that is the action; else the
// first other dialog that matches; else "#modal-editar" with an {id},
// "#modal-novo" without),
// "Form" (safeForm) and "FormAction" (the request's path) in `data`.
void cadastroState(httpd::Request& r, nlohmann::json& data, std::string_view message, const FormRules& rules = {});

}  // namespace corvanel::web
