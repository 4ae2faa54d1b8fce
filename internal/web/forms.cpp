// Form echo without secrets, the field an error message concerns, the
// sector filter and the size-limited forms of the login-like pages.

#include "web/forms.h"

#include <unicode/utf8.h>

#include <nlohmann/json.hpp>

#include "auth/auth.h"
#include "mail/address.h"
#include "netutil/text.h"
#include "store/checks.h"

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

// Characters (code points) of a UTF-8 text; a malformed byte counts as one.
std::size_t Chars(std::string_view s) {
  std::size_t n = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t len = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < len; ++n) {
    UChar32 c = 0;
    U8_NEXT(p, i, len, c);
  }
  return n;
}

void ParseQuietly(httpd::Request& r) {
  try {
    r.ParseForm();
  } catch (const std::exception&) {
    // What was read stays in the form.
  }
}

// The field is in the body (only body fields are judged).
bool Posted(const httpd::Request& r, std::string_view name) { return r.PostForm().Has(name); }

bool BareAddress(std::string_view email) {
  try {
    return mail::ParseAddress(email).Address == email;
  } catch (const std::exception&) {
    return false;
  }
}

const char* const kButtonIcons[] = {"bell",   "book",     "cup",        "zap",        "gift",
                                    "info",   "star",     "flame",      "heart",      "tools",
                                    "person", "smiley",   "trophy",     "package",    "question",
                                    "thumbsup", "megaphone", "credit-card", "sparkle-fill"};

bool ButtonIcon(std::string_view icon) {
  for (const char* i : kButtonIcons) {
    if (icon == i) return true;
  }
  return false;
}

// The first invalid field of a staff form, or "".
std::string StaffField(httpd::Request& r) {
  const httpd::Values& f = r.PostForm();
  if (Posted(r, "name")) {
    std::string_view name = netutil::TrimSpace(f.Get("name"));
    if (name.empty() || Chars(name) > 80) return "name";
  }
  if (Posted(r, "email") && !BareAddress(f.Get("email"))) return "email";
  if (Posted(r, "role")) {
    std::string_view role = f.Get("role");
    if (role != "admin" && role != "manager" && role != "waiter" && role != "courier") return "role";
  }
  if (Posted(r, "password") && !f.Get("password").empty()) {
    try {
      auth::ValidatePassword(f.Get("email"), f.Get("password"));
    } catch (const std::exception&) {
      return "password";
    }
  }
  return {};
}

// The first invalid field of a call-button form, or "".
std::string ButtonField(httpd::Request& r) {
  const httpd::Values& f = r.PostForm();
  if (Posted(r, "label")) {
    std::string_view label = netutil::TrimSpace(f.Get("label"));
    if (label.empty() || Chars(label) > 40) return "label";
  }
  if (Posted(r, "subtitle") && Chars(f.Get("subtitle")) > 80) return "subtitle";
  if (Posted(r, "icon") && !f.Get("icon").empty() && !ButtonIcon(f.Get("icon"))) return "icon";
  if (Posted(r, "color") && !store::ValidColor(f.Get("color"))) return "color";
  return {};
}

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

std::string errorField(httpd::Request& r, std::string_view message) {
  ParseQuietly(r);
  const std::string msg = Lower(message);
  if (Contains(msg, "confere") || Contains(msg, "iguais")) {
    return Posted(r, "confirmation") ? "confirmation" : "confirm_password";
  }
  if (Contains(r.path, "/equipe")) {
    if (std::string f = StaffField(r); !f.empty()) return f;
  }
  if (Contains(r.path, "/botoes")) {
    if (std::string f = ButtonField(r); !f.empty()) return f;
  }
  static const std::pair<const char*, const char*> kWords[] = {
      {"e-mail", "email"},     {"identificador", "slug"},      {"estabelecimento", "establishment"},
      {"pin", "pin"},          {"senha atual", "current_password"}, {"senha", "password"},
      {"setor", "sector_id"},  {"rede inválida", "cidr"},       {"url", "url"},
      {"nome", "name"},
  };
  for (const auto& [word, field] : kWords) {
    if (Contains(msg, word) && Posted(r, field)) return field;
  }
  for (const char* field : {"label", "name", "email", "text", "cidr", "password"}) {
    if (Posted(r, field)) return field;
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

void cadastroState(httpd::Request& r, nlohmann::json& data, std::string_view message) {
  if (message.empty()) return;
  const std::string& p = r.path;
  std::string modal;
  if (p.ends_with("/lote")) {
    modal = "#modal-lote";
  } else if (p.ends_with("/senha")) {
    modal = "#modal-senha";
  } else if (p.ends_with("/pin")) {
    modal = "#modal-pin";
  } else if (p.ends_with("/excluir") || r.FormValue("action") == "delete") {
    modal = "#modal-excluir";
  } else if (Contains(p, "/equipe/convidar")) {
    modal = "#modal-convite";
  } else if (Contains(p, "/pesquisa/perguntas")) {
    modal = "#modal-pergunta";
  } else if (Contains(p, "/pesquisa/premios")) {
    modal = "#modal-premio";
  } else if (p == "/admin/cardapio/itens") {
    modal = "#modal-item";
  } else if (!r.PathValue("id").empty()) {
    modal = "#modal-editar";
  } else {
    modal = "#modal-novo";
  }
  data["OpenModal"] = modal;
  data["Form"] = safeForm(r);
  data["FormAction"] = p;
}

}  // namespace corvanel::web
