#include "web/responses.h"

#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "jsonutil/json_text.h"

namespace corvanel::web {

namespace {


template <class J>
void Respond(httpd::ResponseWriter& w, int status, const J& value) {
  w.Headers().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  std::string body = encodeJSON(value);
  body += '\n';
  w.Write(body);
}

std::map<std::string, std::string>& FlashRegistry() {
  static std::map<std::string, std::string> messages;
  return messages;
}

}  // namespace

std::string encodeJSON(const nlohmann::json& value) {
  return jsonutil::HTMLSafe(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string encodeJSON(const nlohmann::ordered_json& value) {
  return jsonutil::HTMLSafe(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void jsonResponse(httpd::ResponseWriter& w, int status, const nlohmann::json& value) { Respond(w, status, value); }
void jsonResponse(httpd::ResponseWriter& w, int status, const nlohmann::ordered_json& value) { Respond(w, status, value); }

void jsonError(httpd::ResponseWriter& w, int status, std::string_view message) {
  jsonResponse(w, status, nlohmann::json{{"error", message}});
}

std::int64_t pathID(const httpd::Request& r) {
  std::string v = r.PathValue("id");
  std::string_view s = v;
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  std::uint64_t n = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    if (!overflow) {
      if (n > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(c - '0')) / 10) {
        overflow = true;
      } else {
        n = n * 10 + static_cast<unsigned>(c - '0');
      }
    }
  }
  if (neg) {
    if (overflow || n > static_cast<std::uint64_t>(max) + 1) return min;
    return n == static_cast<std::uint64_t>(max) + 1 ? min : -static_cast<std::int64_t>(n);
  }
  if (overflow || n > static_cast<std::uint64_t>(max)) return max;
  return static_cast<std::int64_t>(n);
}

void registerFlashMessage(std::string code, std::string message) { FlashRegistry()[std::move(code)] = std::move(message); }

std::string flash(httpd::Request& r) {
  const httpd::Values& q = r.Query();
  auto values = q.All("ok");
  std::string code = values.empty() ? "" : std::string(values.front());
  static const std::map<std::string, std::string, std::less<>> builtin = {
      {"tv", "Link do monitor atualizado."},
      {"cat", "Categoria salva."},
      {"item", "Item salvo."},
      {"token", "QR Code regenerado. O anterior deixou de funcionar."},
      {"tvoff", "Monitor desativado."},
      {"salvo", "Alterações salvas."},
      {"senha", "Senha atualizada. As sessões anteriores foram encerradas."},
      {"criada", "Cadastro criado com sucesso."},
      {"excluido", "Registro excluído."},
      {"backup-erro", "Falha no backup; consulte o diagnóstico em /api/health."},
  };
  if (code == "backup") {
    auto msg = q.All("message");
    if (!msg.empty() && !msg.front().empty()) return std::string(msg.front());
    return "Backup concluído.";
  }
  if (auto it = builtin.find(code); it != builtin.end()) return it->second;
  const auto& reg = FlashRegistry();
  if (auto it = reg.find(code); it != reg.end()) return it->second;
  return {};
}

}  // namespace corvanel::web
