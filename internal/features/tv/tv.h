#pragma once
// Screens opened by a link instead of a staff login: the TV call board and,
// through the same gate, the kitchen display and the boards other modules
// show on the TV link (the shell below). The
// link carries a random token; the establishment decides whether the link
// alone opens the board or whether the device must also log in with a PIN
// (the room PIN or one waiter's), which gives it a 30-day device session
// bound to that link. A logged-in TV may acknowledge and complete calls; in
// passive mode calls move on by themselves as they age.
//
// Kitchen-display paths ("/kds/", "/api/kds/") always need HTTPS and a
// device session, and check the device's CSRF token even in development
// mode.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "httpd/http.h"
#include "store/records_store.h"
#include "web/streams.h"

namespace corvanel::web {
struct tokenKind;
class Core;
class ErrorTable;
class Registrar;
}  // namespace corvanel::web

namespace corvanel::web::tv {

// The kind of a TV link's token: the routes of every board behind the link
// (the call monitor, the waitlist board) name it; the TV module resolves it.
extern const tokenKind tvLinkToken;


// Published on the server's bus when the TV board link of an establishment
// was generated anew or disabled: the TV module publishes "tv_gone", which
// ends every open board of the old link.
struct TVLinkChanged {
  std::int64_t establishmentID = 0;
};

// The path is a kitchen-display path.
bool kitchenPath(std::string_view path);

struct tvContext;

// A board's payload for the link's establishment, given the request.
using tvBoardPayload = std::function<nlohmann::ordered_json(const httpd::Request&, const store::Establishment&)>;

// The gate as the other modules use it (the kitchen display, printing's
// kitchen tickets, the boards on the TV link), provided by the TV module as
// TVGate (Core::Service<TVGate>()).
class TVGate {
 public:
  explicit TVGate(const tvContext& c) : c_(c) {}

  // The establishment of the request's link token (path value "token"):
  // the kitchen-display link on kitchen paths, the TV link otherwise.
  // Nothing when the answer has been written: 404 "Monitor indisponível."
  // (the error page in page mode, JSON otherwise) for a token that is not
  // of token form or names no establishment, the internal error for any
  // other failure.
  std::optional<store::Establishment> Establishment(httpd::ResponseWriter& w, httpd::Request& r, bool page) const;

  // Whether the request may go on to the board: always when the PIN is not
  // required (TV paths only); otherwise only over HTTPS (GET/HEAD
  // redirected, else 403 https_required) with a valid device session.
  // Without one it answers the PIN page (page mode) or 403 {"error":
  // "Informe o PIN no monitor TV."} and returns false.
  bool Gate(httpd::ResponseWriter& w, httpd::Request& r, const store::Establishment& e, bool page) const;

  // The device session of the request on its link: nothing without a valid
  // one; else the waiter whose PIN opened it, absent for a room session.
  // The device cookie counts only in development mode or over HTTPS.
  std::optional<std::optional<std::int64_t>> Identity(const httpd::Request& r) const;

  // The login nonce for the PIN form's hidden field "tv_nonce": the valid
  // nonce cookie's value, or a new one set as the cookie (600 seconds).
  // Empty in development mode, and when no nonce can be drawn.
  std::string LoginNonce(httpd::ResponseWriter& w, const httpd::Request& r) const;

  // The device's CSRF token: lower-case hex HMAC-SHA256 keyed with the
  // device cookie over a fixed label; empty without the cookie, or over
  // plain HTTP outside development mode.
  std::string CSRF(const httpd::Request& r) const;
  // The header X-CSRF-Token carries the device's CSRF token (any value on
  // TV paths in development mode).
  bool ValidCSRF(const httpd::Request& r) const;

  // The value of the request's device cookie; nothing without one.
  std::optional<std::string> DeviceToken(const httpd::Request& r) const;
  // Sets the header that makes the browser drop the device cookie (the same
  // attributes as when issued, a negative max-age).
  void ClearDevice(httpd::ResponseWriter& w) const;

  // POST /tv/{token}/pin (and the kitchen display's): checks the PIN and
  // issues the device session and its cookie, then 303 to the board.
  void PIN(httpd::ResponseWriter& w, httpd::Request& r) const;

  // The establishment of a board's JSON request once the gate let it
  // through (Establishment and Gate in JSON mode); nothing after answering.
  std::optional<store::Establishment> BoardGate(httpd::ResponseWriter& w, httpd::Request& r) const;

  // The board's stream for the gated establishment `e`: every TV stream of
  // the server, and of one link, counts against the same 20 (1500 streams
  // in all). Its snapshot checks the link and the device session again (a
  // rotated link or an ended session answer 404) and is `payload` of the
  // request and the link's establishment. It follows the hub events
  // `filter` passes, shown by `transform`, and ends with "gone" {} on
  // "tv_gone".
  void BoardStream(httpd::ResponseWriter& w, httpd::Request& r, const store::Establishment& e, realtime::Filter filter,
                   tvBoardPayload payload, streamTransform transform) const;

 private:
  const tvContext& c_;
};

// The extension point of the kitchen display's part of the gate, filled by
// the kitchen-display module: its PIN page. None: the TV PIN page is shown
// with the kitchen form address. The kitchen link's establishment comes from
// the store.
struct tvKitchenPINPage {
  using Value = std::function<void(httpd::ResponseWriter&, httpd::Request&)>;
};

// ---- The shell of the boards behind the TV link ----
//
// A module's board at /tv/{token}/<path> (the waitlist's, the pickup
// numbers'): a full-screen page titled "Painel de senhas" that opens with the
// establishment's TV link behind the gate above, its own PIN form and login,
// a JSON snapshot at /api/tv/{token}/<path> and a stream at
// /api/tv/{token}/<path>/events that ends with "gone" when the link changes.
// The page template is the shell's (public/tv_board): the PIN form, or the
// board's island mounted with the page's properties.

struct tvBoard {
  // The board's address below the link ("fila").
  std::string path;
  // The Vue island of the page and its class on the board's section.
  std::string island;
  std::string boardClass;
  // The heading of the board's PIN form.
  std::string pinHeading;
  // The text of the 404 page while the payload throws store::NotFound.
  std::string unavailable;
  // The board's payload for the link's establishment: the page carries it
  // as "initial". Throws store::NotFound while the board is off.
  tvBoardPayload payload;
};

// Registers the board's page (GET /tv/{token}/<path>) and PIN login (POST
// /tv/{token}/<path>/pin), their failures answered by the module's error
// table. `board` and `errors` live as long as the server (the module keeps
// them in its context).
//
// The page answers no-store. Over HTTPS (or in development mode) a device
// without a session, where the PIN is required, gets the board's PIN form
// (titled "PIN do painel de senhas"), posting the login nonce to the board's
// login; otherwise the gate decides. Then the board: {"establishmentName",
// "brand", "snapshotUrl", "eventsUrl", "initial"} as the island's
// properties, or, while the payload throws store::NotFound, 404 "Painel
// indisponível" with `unavailable`. The login is the gate's PIN, whose
// redirect to the call monitor lands on the board instead.
void registerTVBoard(Registrar& r, const tvBoard& board, const ErrorTable& errors);

// Registers the gate's PIN route and TV action, the board's page, snapshot
// and stream, the TV link administration, the passive step before the call
// expiry, the TV token owner, the shell's page template and the path rules
// of /tv/ and /api/tv/.
void registerTV(Registrar& r);

}  // namespace corvanel::web::tv
