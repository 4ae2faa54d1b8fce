#pragma once
// The waiters' PIN login and the PIN an administrator assigns. An
// establishment's PIN page lists the first names of its active waiters; the
// waiter picks a name, types the PIN and may keep the device signed in for
// 30 days. The page's establishment is remembered in a long-lived cookie, so
// that a waiter whose session ended is sent back to the same page.
//
// Two limiters guard the login: per client address (pinLimits::ip) and
// per account (pinLimits::accounts, key "pin:<establishment>:<user>" for a waiter the
// slug and name designate, else "pin:unknown:" and a hash of both). Every
// attempt that passes the address limit costs one bcrypt comparison, and
// every failure looks the same to the client.

#include <string>
#include <string_view>

#include "httpd/http.h"
#include "web/limiter.h"
#include "web/module.h"

namespace corvanel::web {

class Core;
struct pinContext;

// The PIN login's limiters (the PIN module's).
struct pinLimits {
  explicit pinLimits(bool dev);
  limiter accounts;  // 5 per 15 minutes: PIN logins per account
  limiter ip;        // 300 (10 in development) per 5 minutes: PIN logins per address
};
pinLimits& pinLimitsOf(Core& core);

// GET /login/pin/{slug}: the establishment's PIN page with its waiters' first
// names (a slug that names no establishment: 404); remembers the slug.
void pinPage(const pinContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// POST /login/pin (public; form fields slug, name, pin, device). Refused by
// the address limiter: audited "login_failed"/"pin", 429 plain text with
// Retry-After 900. Success: a staff session of 1 day, or 30 days when device
// is "1", its cookie, the remembered slug, audit "login"/"pin" and 303 to
// /painel. Failure: audited "login_failed"/"pin", the page again with "Nome
// ou PIN inválidos." and status 200, or 429 with Retry-After 900 when the
// account limiter refused.
void pinLogin(const pinContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// POST /admin/equipe/{id}/pin (administrators): sets (4 to 6 digits, bcrypt
// cost 10) or, with an empty "pin", clears a waiter's PIN; the waiter's
// sessions and TV device sessions end and every stream of the waiter gets
// session_revoked. An absent account or one that is not a waiter: 404. A
// malformed PIN re-renders the staff page with "Informe um PIN de 4 a 6
// dígitos.". Success: 303 to /admin/equipe?ok=salvo.
void staffPIN(const pinContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// Sets the remembered PIN slug cookie ("corvanel-pin", with "_<namespace>"
// when one is configured): path "/", HttpOnly, SameSite Lax, 400 days,
// Secure outside development mode and as the cookie-secure setting inside it.
void rememberPinSlug(const Core& core, httpd::ResponseWriter& w, std::string_view slug);

// Appends the PIN login and PIN assignment routes and the PIN page (pin.cpp).
void registerPIN(Registrar& r);

}  // namespace corvanel::web
