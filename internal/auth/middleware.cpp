#include "auth/middleware.h"

#include <openssl/crypto.h>

#include <chrono>
#include <memory>

#include "auth/auth.h"
#include "httpd/values.h"
#include "logging/logging.h"
#include "netutil/url.h"

namespace corvanel::auth {
namespace {

// The cookie namespace a request carries (WithCookieNamespace).
struct CookieNamespace {
  std::string value;
};

constexpr std::int64_t kCSRFBodyLimit = 1 << 20;
constexpr auto kTouchAfter = std::chrono::minutes(5);

bool ValidSlug(std::string_view s) {
  if (s.size() < 2 || s.size() > 60) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

void Unauthenticated(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.path.starts_with("/api/")) {
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(401);
    w.Write("{\"error\":\"Autenticação necessária.\"}\n");
    return;
  }
  if (std::string pin = PinLoginPath(r); !pin.empty() && r.path.starts_with("/painel")) {
    httpd::Redirect(w, r, pin, 303);
    return;
  }
  httpd::Redirect(w, r, "/login?next=" + httpd::QueryEscape(SafeNext(RequestURI(r))), 303);
}

}  // namespace

const store::User* User(const httpd::Request& r) {
  const Identity* id = r.Value<Identity>();
  return id ? &id->user : nullptr;
}

const store::Session* Session(const httpd::Request& r) {
  const Identity* id = r.Value<Identity>();
  return id ? &id->session : nullptr;
}

void SetIdentity(httpd::Request& r, store::User user, store::Session session) {
  r.SetValue(std::make_shared<Identity>(Identity{std::move(user), std::move(session)}));
}

httpd::Handler WithCookieNamespace(std::string ns, httpd::Handler next) {
  return [ns = std::move(ns), next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
    if (!ns.empty()) r.SetValue(std::make_shared<CookieNamespace>(CookieNamespace{ns}));
    next(w, r);
  };
}

std::string requestCookieName(const httpd::Request& r, std::string_view base) {
  const CookieNamespace* ns = r.Value<CookieNamespace>();
  if (ns && !ns->value.empty()) return std::string(base) + "_" + ns->value;
  return std::string(base);
}

std::optional<Cookie> SessionCookie(const httpd::Request& r) {
  return ReadCookie(r, requestCookieName(r, "corvanel_session"));
}

Cookie NewSessionCookie(const httpd::Request& r, std::string token, store::Time expires, store::Time now,
                        bool secure) {
  Cookie c;
  c.Name = requestCookieName(r, "corvanel_session");
  c.Value = std::move(token);
  c.Path = "/";
  c.HttpOnly = true;
  c.SameSite = SameSite::Lax;
  c.Secure = secure;
  auto left = std::chrono::duration_cast<std::chrono::seconds>(expires - now).count();
  // A cookie whose session has already ended is deleted rather than kept
  // for the browser's session.
  c.MaxAge = left > 0 ? left : -1;
  c.Expires = expires;
  return c;
}

std::string RequestURI(const httpd::Request& r) {
  std::string uri = r.raw_path.empty() ? r.path : r.raw_path;
  if (uri.empty()) uri = "/";
  if (!r.raw_query.empty()) uri += "?" + r.raw_query;
  return uri;
}

httpd::Handler Service::LoadSession(httpd::Handler next) const {
  return [this, next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
    auto cookie = SessionCookie(r);
    if (!cookie) return next(w, r);
    std::optional<std::pair<store::Session, store::User>> found;
    try {
      found = Lookup(cookie->Value);
    } catch (const std::exception&) {
      // Unknown, expired, idle or revoked session, an inactive user or a
      // store failure: the request goes on without a login.
      return next(w, r);
    }
    const store::Time now = Now();
    if (now - found->first.LastSeenAt >= kTouchAfter) {
      try {
        sessions_.TouchSession(found->first.TokenHash, now);
      } catch (const std::exception& e) {
        logging::Debug("Falha ao renovar atividade da sessão", {{"error", e.what()}});
      }
    }
    SetIdentity(r, std::move(found->second), std::move(found->first));
    next(w, r);
  };
}

httpd::Handler RequireUser(httpd::Handler next) {
  return [next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
    if (User(r)) return next(w, r);
    Unauthenticated(w, r);
  };
}

std::function<httpd::Handler(httpd::Handler)> RequireAnyRole(std::vector<std::string> roles) {
  return [roles = std::move(roles)](httpd::Handler next) {
    return RequireUser([roles, next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
      const store::User* u = User(r);
      for (const auto& role : roles) {
        if (u && u->Role == role) return next(w, r);
      }
      httpd::Error(w, "Acesso negado.", 403);
    });
  };
}

httpd::Handler CSRF(httpd::Handler next) {
  return [next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
    if (r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS") return next(w, r);
    std::string token(r.header.Get("X-CSRF-Token"));
    if (token.empty()) {
      r.body.Limit(kCSRFBodyLimit);
      token = r.FormValue("csrf_token");
    }
    const store::Session* s = Session(r);
    if (!s || !ConstantTimeEqual(token, s->CSRFToken)) {
      httpd::Error(w, "Requisição inválida.", 403);
      return;
    }
    next(w, r);
  };
}

std::string SafeNext(std::string_view target) {
  if (target.empty() || target.front() != '/' || target.starts_with("//")) return {};
  if (target.find_first_of("\\\r\n") != std::string_view::npos) return {};
  try {
    netutil::URL u = netutil::ParseURL(target);
    if (!u.Scheme.empty() || !u.Host.empty()) return {};
  } catch (const std::exception&) {
    return {};
  }
  return std::string(target);
}

std::string PinLoginPath(const httpd::Request& r) {
  auto c = ReadCookie(r, requestCookieName(r, "corvanel-pin"));
  if (!c || !ValidSlug(c->Value)) return {};
  return "/login/pin/" + c->Value;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace corvanel::auth
