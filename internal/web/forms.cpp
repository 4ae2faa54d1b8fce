// Form echo without secrets, the field an error message concerns, the
// sector filter and the size-limited forms of the login-like pages.

#include "web/forms.h"

#include <unicode/utf8.h>

#include <nlohmann/json.hpp>

#include "netutil/text.h"

namespace corvanel::web {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool Contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

}  // namespace

std::size_t charCount(std::string_view s) {
  std::size_t n = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t len = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < len; ++n) {
    UChar32 c = 0;
    U8_NEXT(p, i, len, c);
  }
  return n;
}

namespace {

void ParseQuietly(httpd::Request& r) {
  try {
    r.ParseForm();
  } catch (const std::exception&) {
    // What was read stays in the form.
  }
}

}  // namespace

bool formPosted(const httpd::Request& r, std::string_view name) { return r.PostForm().Has(name); }

namespace {


}  // namespace

bool secretField(std::string_view name) {
  if (name == "csrf_token") return true;
  const std::string lower = Lower(name);
  return Contains(lower, "password") || Contains(lower, "senha") || Contains(lower, "pin") ||
         Contains(lower, "confirmation");
}

std::map<std::string, std::string> safeForm(httpd::Request& r) {
  ParseQuietly(r);
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : r.PostForm().Pairs()) {
    if (!secretField(name)) out.emplace(name, value);  // the first value wins
  }
  return out;
}

views::FormValues safeFormValues(httpd::Request& r) {
  ParseQuietly(r);
  views::FormValues out;
  for (const auto& [name, value] : r.PostForm().Pairs()) {
    if (!secretField(name)) out[name].push_back(value);
  }
  return out;
}

std::string errorField(httpd::Request& r, std::string_view message, const FormRules& rules) {
  ParseQuietly(r);
  const std::string msg = Lower(message);
  if (Contains(msg, "confere") || Contains(msg, "iguais")) {
    return formPosted(r, "confirmation") ? "confirmation" : "confirm_password";
  }
  for (const FormCheck& check : rules.checks) {
    if (!Contains(r.path, check.pathWord)) continue;
    if (std::string f = check.firstInvalid(r); !f.empty()) return f;
  }
  static const std::pair<const char*, const char*> kWords[] = {
      {"e-mail", "email"},     {"identificador", "slug"},      {"estabelecimento", "establishment"},
      {"pin", "pin"},          {"senha atual", "current_password"}, {"senha", "password"},
      {"setor", "sector_id"},  {"rede inválida", "cidr"},       {"url", "url"},
      {"nome", "name"},
  };
  for (const auto& [word, field] : kWords) {
    if (Contains(msg, word) && formPosted(r, field)) return field;
  }
  for (const char* field : {"label", "name", "email", "text", "cidr", "password"}) {
    if (formPosted(r, field)) return field;
  }
  return {};
}

std::optional<std::int64_t> querySector(httpd::Request& r) {
  std::string_view v = r.Query().Get("setor");
  if (v.empty()) return std::nullopt;
  return netutil::ParseIntField(v, 1, INT64_MAX).value_or(-1);
}

bool parseLimitedForm(httpd::Request& r, std::int64_t limit) {
  r.body.Limit(limit);
  try {
    if (r.MediaType() == "multipart/form-data") {
      r.ParseMultipartForm(limit);
    } else {
      r.ParseForm();
    }
  } catch (const std::exception&) {
    return false;
  }
  // The request layer parses URL-encoded forms under its own, larger limit
  // before any handler runs; such a body is judged by its size here.
  const std::int64_t declared = r.body.ContentLength();
  if (declared > limit) return false;
  if (declared < 0 && r.MediaType() == "application/x-www-form-urlencoded") {
    httpd::Values body;
    for (const auto& [k, v] : r.PostForm().Pairs()) body.Add(k, v);
    if (static_cast<std::int64_t>(body.Encode().size()) > limit) return false;
  }
  return true;
}

void cadastroState(httpd::Request& r, nlohmann::json& data, std::string_view message, const FormRules& rules) {
  if (message.empty()) return;
  const std::string& p = r.path;
  auto first = [&rules](auto&& matches) -> std::string {
    for (const FormDialog& d : rules.dialogs) {
      if (matches(d)) return d.modal;
    }
    return {};
  };
  std::string modal = first([&p](const FormDialog& d) { return d.suffix && p.ends_with(d.pathWord); });
  if (modal.empty() && r.FormValue("action") == "delete") {
    modal = first([](const FormDialog& d) { return d.deleteAction; });
  }
  if (modal.empty()) {
    modal = first([&p](const FormDialog& d) {
      return !d.suffix && (d.exact ? p == d.pathWord : Contains(p, d.pathWord));
    });
  }
  if (modal.empty()) modal = r.PathValue("id").empty() ? "#modal-novo" : "#modal-editar";
  data["OpenModal"] = modal;
  data["Form"] = safeForm(r);
  data["FormAction"] = p;
}

}  // namespace corvanel::web
