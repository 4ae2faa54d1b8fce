// The guest-side cookies the web core reads, with the fallback to the cookie
// names of older versions ("zev_"), the survey client cookie, and the expiry
// of cookies that older versions left behind.

#include <chrono>

#include "token/token.h"
#include "web/server.h"

namespace corvanel::web {
namespace {

constexpr std::int64_t kClientCookieSeconds = 43200;  // 12 hours

auth::Cookie Expired(std::string name, bool secure) {
  auth::Cookie c;
  c.Name = std::move(name);
  c.Path = "/";
  c.HttpOnly = true;
  c.MaxAge = -1;
  c.Secure = secure;
  return c;
}

auth::Cookie ClientCookie(std::string name, std::string value, bool secure, env::Time now) {
  auth::Cookie c;
  c.Name = std::move(name);
  c.Value = std::move(value);
  c.Path = "/";
  c.HttpOnly = true;
  c.SameSite = auth::SameSite::Lax;
  c.Secure = secure;
  c.MaxAge = kClientCookieSeconds;
  c.Expires = now + std::chrono::seconds(kClientCookieSeconds);
  return c;
}

}  // namespace

std::optional<auth::Cookie> legacyCookie(const httpd::Request& r, std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (auto c = auth::ReadCookie(r, name)) return c;
  std::string legacy(name);
  if (auto at = legacy.find("corvanel_"); at != std::string::npos) {
    legacy.replace(at, 9, "zev_");
    return auth::ReadCookie(r, legacy);
  }
  return std::nullopt;
}

std::string Server::cookieSuffix() const { return config.CookieNamespace.empty() ? "" : "_" + config.CookieNamespace; }

void Server::expireLegacyCookies(httpd::ResponseWriter& w, const httpd::Request& r) const {
  if (config.Dev || !config.CookieNamespace.empty()) return;
  const bool secure = secureRequest(r);
  for (const char* name : {"zev_session", "zev_tv"}) {
    if (auth::ReadCookie(r, name)) auth::SetCookie(w, Expired(name, secure));
  }
  if (!secure) return;
  for (const char* name : {"corvanel_client", "zev_client"}) {
    if (auth::ReadCookie(r, name)) auth::SetCookie(w, Expired(name, true));
  }
}

std::optional<auth::Cookie> Server::visitorCookie(const httpd::Request& r) const {
  if (config.Dev) return legacyCookie(r, "corvanel_client" + cookieSuffix());
  return auth::ReadCookie(r, "corvanel_visitor" + cookieSuffix());
}

std::string Server::surveyClient(httpd::ResponseWriter& w, const httpd::Request& r) const {
  if (config.Dev) return publicClient(w, r, env.now());
  const std::string name = "__Host-corvanel_survey" + cookieSuffix();
  if (auto c = auth::ReadCookie(r, name); c && token::Valid(c->Value)) return c->Value;
  std::string id = token::New();
  auth::SetCookie(w, ClientCookie(name, id, true, env.now()));
  return id;
}

std::optional<auth::Cookie> Server::surveyCookie(const httpd::Request& r) const {
  if (config.Dev) return legacyCookie(r, "corvanel_client");
  return auth::ReadCookie(r, "__Host-corvanel_survey" + cookieSuffix());
}

std::string publicClient(httpd::ResponseWriter& w, const httpd::Request& r, env::Time now) {
  if (auto c = legacyCookie(r, "corvanel_client"); c && token::Valid(c->Value)) return c->Value;
  std::string id = token::New();
  auth::SetCookie(w, ClientCookie("corvanel_client", id, r.tls, now));
  return id;
}

}  // namespace corvanel::web
