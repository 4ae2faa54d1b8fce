#pragma once
// First-run setup pages. While the database has no user, the server PC's own
// browser (a local setup request: loopback peer, loopback or "localhost"
// Host, no proxy header) creates the establishment and its first
// administrator at /setup; every other client is told that setup must be
// finished on the server computer. A per-process token, carried by a
// cookie and a hidden field, ties the form to the page.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "config/config.h"
#include "httpd/http.h"
#include "web/module.h"

namespace corvanel::web {
class Core;
}  // namespace corvanel::web

namespace corvanel::web::network {
struct serverNetworkState;
}  // namespace corvanel::web::network

namespace corvanel::web::signin {

struct setupContext;


// The gate of both /setup handlers: true to go on. Otherwise it has
// answered: 404 for a request that is not local (in development mode too)
// or once a user exists; the internal error page when the store cannot tell.
bool setupAvailable(const setupContext& c, httpd::ResponseWriter& w, httpd::Request& r);


// Sets the setup cookie anew and returns the setup token for the page.
std::string setupNonce(const setupContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// The setup cookie and the posted "setup_nonce" (body only) both equal the
// setup token (constant time); always true in development mode.
bool validSetupNonce(const setupContext& c, httpd::Request& r);

// What first-run setup offers the login's pages (and the tests): provided
// by registerSetupPages.
class firstRunSetup {
 public:
  explicit firstRunSetup(const setupContext& c) : c_(c) {}

  // The first-run setup cookie's value: 64 lower-case hex characters drawn
  // when the server is built.
  const std::string& token() const;

  // True when it has answered because no user exists yet: a local request
  // is redirected (303) to /setup (to the loopback HTTPS panel when the
  // loopback authority is in use and the request came over plain HTTP); any
  // other gets 503 "A configuração inicial deve ser concluída no computador
  // servidor.". False when users exist and the caller goes on.
  bool redirectSetup(httpd::ResponseWriter& w, httpd::Request& r) const;

  // The address of `path` on the staff panel as the server PC's browser
  // should open it: the loopback HTTPS listener when the loopback authority
  // serves it on an all-interfaces or loopback address, else
  // secureURL(path).
  std::string localPanelURL(std::string_view path) const;

 private:
  const setupContext& c_;
};

// The provided firstRunSetup's token and localPanelURL, for the tests.
const std::string& setupToken(Core& core);
std::string localPanelURL(const Core& core, std::string_view path);

// The setup page's view of the server address state (Server::networkState):
// its fields, Reachable (a public URL that is not local-only) and HealthURL
// (that URL's "/healthz").
nlohmann::json setupNetwork(const network::serverNetworkState& n);

// GET /setup, POST /setup and GET /abrir-corvanel.
void setupPage(const setupContext& c, httpd::ResponseWriter& w, httpd::Request& r);
void setupCreate(const setupContext& c, httpd::ResponseWriter& w, httpd::Request& r);
void localLaunch(const setupContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// Appends the first-run setup routes to the built-in table and its page
// (setup_pages.cpp).
void registerSetupPages(Registrar& r);

}  // namespace corvanel::web::signin
