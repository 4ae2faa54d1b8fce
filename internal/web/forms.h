#pragma once
// Form echo and field errors: when a form fails, its page is rendered again
// with what the person typed, never secrets, and with the field the message
// concerns marked. Also the small request functions many handlers share:
// the size-limited form of the login-like pages and the sector filter.

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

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

// The field that an error message concerns, or "": a confirmation mismatch
// ("confere", "iguais"); on staff forms ("/equipe") the first invalid field
// of name, email, role and password; on call-button forms ("/botoes") the
// first invalid of label, subtitle, icon and color; then the first field
// named by a word of the message ("e-mail" → email, "identificador" → slug,
// …) that was posted; then the first posted fallback field.
std::string errorField(httpd::Request& r, std::string_view message);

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
// message sets "OpenModal" (the dialog, by the request's path and form),
// "Form" (safeForm) and "FormAction" (the request's path) in `data`.
void cadastroState(httpd::Request& r, nlohmann::json& data, std::string_view message);

}  // namespace corvanel::web
