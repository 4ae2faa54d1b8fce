#pragma once
// The receiver's answers: JSON values with a line feed on success, plain
// texts on failure.

#include <cstdint>
#include <string>
#include <string_view>

#include "httpd/http.h"
#include "logging/logging.h"

namespace corvanel::receiver {

// Answers 200 with `json` (already encoded, <, > and & escaped) and a line feed.
inline void Reply(httpd::ResponseWriter& w, std::string_view json) {
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  std::string body(json);
  body += '\n';
  w.Write(body);
}

// What a multipart body may add to the backup file it carries.
inline constexpr std::int64_t kMultipartFraming = 1 << 20;

// The body cap of an upload: the largest backup plus its framing.
inline std::int64_t UploadBodyCap(std::int64_t max_bytes) {
  constexpr std::int64_t kMost = INT64_MAX;
  if (max_bytes < 0) max_bytes = 0;
  return max_bytes > kMost - kMultipartFraming ? kMost : max_bytes + kMultipartFraming;
}

// Logs a request whose token belongs to installation `caller` but whose body
// names installation `sent`; the identifiers only, never a token.
inline void LogForeign(const std::string& caller, const std::string& sent) {
  logging::Warn("token de outra instalação", {{"instalacao_do_token", caller}, {"installation_id", sent}});
}

// The texts of the failure answers.
inline constexpr std::string_view kUnauthorized = "não autorizado";
inline constexpr std::string_view kStorageError = "erro de armazenamento";
inline constexpr std::string_view kStorageBusy = "armazenamento ocupado";
inline constexpr std::string_view kBadHeartbeat = "heartbeat inválido";
inline constexpr std::string_view kTooLarge = "limite excedido";
inline constexpr std::string_view kBadMultipart = "multipart inválido";
inline constexpr std::string_view kBadFields = "campos inválidos";
inline constexpr std::string_view kFileRequired = "arquivo obrigatório";
inline constexpr std::string_view kBadName = "nome inválido";
inline constexpr std::string_view kDigestMismatch = "sha256 divergente";
inline constexpr std::string_view kAlreadyStored = "já armazenado";
inline constexpr std::string_view kNameTaken = "nome já utilizado com outro conteúdo";
inline constexpr std::string_view kRetentionError = "erro de retenção";

}  // namespace corvanel::receiver
