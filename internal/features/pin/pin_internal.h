#pragma once
// The PIN module's handlers and its cookie of the remembered PIN page
// (pin.cpp).

#include <string_view>

#include "httpd/http.h"

namespace corvanel::web {
class Core;
}  // namespace corvanel::web

namespace corvanel::web::pin {

struct pinContext;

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

}  // namespace corvanel::web::pin
