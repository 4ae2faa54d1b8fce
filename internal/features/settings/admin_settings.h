#pragma once
// The administrator's settings page (one page with tabs) and the three
// registry pages for sectors, call buttons and authorised networks, with the
// forms behind them: identity and branding, welcome message, call buttons,
// networks, sectors, TV and call timings, and numbered tables in a batch.
// Every handler works on the signed-in user's establishment.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "httpd/http.h"
#include "web/module.h"

namespace corvanel::web {

class Core;
struct settingsContext;  // admin_settings.cpp

// The icons the button dialogs offer, in their order (19 names, each a valid
// button icon).
const std::vector<std::string>& buttonIconList();
// The first invalid field of a call-button form (label, subtitle, icon,
// color), or "".
std::string buttonFormField(httpd::Request& r);

// Renders the page that matches the request path: the registry page for
// paths under /admin/setores, /admin/botoes, /admin/redes (or the same under
// /admin/configuracoes/), else the settings page on the tab of "aba"; status
// 400 with a message (the failed dialog re-opened), 200 without. A GET of
// /admin/configuracoes with aba redes, botoes or setores is redirected (302)
// to that registry page. Store failures take the store-error answer.
void renderSettings(Core& s, httpd::ResponseWriter& w, httpd::Request& r, std::string_view message);

// The settings page on `tab`, whatever the request's path and query, with
// `message` as renderSettings shows it (a form posted elsewhere re-renders
// its tab).
void renderSettingsTab(Core& s, httpd::ResponseWriter& w, httpd::Request& r, std::string_view tab,
                       std::string_view message);

// GET /admin/configuracoes, /admin/setores, /admin/botoes, /admin/redes.
void settingsPage(const settingsContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// POST /admin/configuracoes/identidade (multipart: name, brand_color,
// logo_preset, cover_preset, files logo and cover, remove_logo,
// remove_cover). Refusals are plain-text 400; images stored by a request
// whose save fails are removed again, images replaced by a successful save
// are deleted.
void settingsIdentity(const settingsContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// POST /admin/configuracoes/mensagem (welcome_title up to 60 characters,
// welcome_subtitle up to 180, both trimmed): else 400 "Mensagem muito longa.".
void settingsMessage(const settingsContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// POST /admin/botoes[/{id}] and /admin/configuracoes/botoes[/{id}]: creates,
// edits, moves ("move" up/down) or deletes ("action" delete; built-in kinds
// are only switched off) a call button. Refusals re-render the buttons page.
void settingsButton(const settingsContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// POST /admin/redes[/registrar|/{id}] and the same under
// /admin/configuracoes/: adds a network (registrar: the client's address,
// label "Rede atual" when empty), switches one on or off, or deletes it.
void settingsNetwork(const settingsContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// POST /admin/setores[/{id}] and the same under /admin/configuracoes/:
// creates, renames, moves or deletes a sector (names 1 to 60 characters).
void settingsSector(const settingsContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// POST /admin/configuracoes/tv: the sound repeat, call timings, TV switches
// and the room PIN (kept only as its hash; empty keeps the stored one).
void settingsSound(const settingsContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// POST /admin/mesas/lote (from, to, sector_id, prefix): creates up to 200
// numbered tables and redirects (303) to /admin/mesas?ok=criada.
void batchTables(const settingsContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// The extension point of the tables page with `message` (status 400), for
// the refusals of the batch form; filled by the tables administration. None:
// the message as plain text, 400.
struct tablesErrorPage {
  using Value = std::function<void(httpd::ResponseWriter&, httpd::Request&, std::string_view message)>;
};

// The extension point of the identity form's body guard
// (RoutePolicy::bodyGuard of POST /admin/configuracoes/identidade), filled
// by the menu with its multipart guard. None: the body is read on demand.
struct identityFormGuard {
  using Value = std::function<httpd::Handler(httpd::Handler)>;
};

// Appends the settings page, the registry pages and their forms, and the
// batch of tables; declares the points above and the settings error page,
// which it fills (admin_settings.cpp).
void registerAdminSettings(Registrar& r);

}  // namespace corvanel::web
