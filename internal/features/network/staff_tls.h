#pragma once
// Staff HTTPS links: what a waiter's phone needs before it can open the staff
// panel over HTTPS. It first downloads the local certificate authority's
// public certificate over plain HTTP (GET /corvanel-certificado.crt, no
// login), trusts it, and then opens the establishment's PIN login on the
// staff HTTPS address. The administrator's screen shows both addresses as QR
// images (GET /admin/configuracoes/celulares/qr.svg?alvo=certificado|app).
//
// The server's part of this lives in Server (server.h): SetLocalTLS,
// EnableLoopbackTLS and staffHTTPSBase; localTLSLinks is here. Only the authority's
// public certificate is ever served; its key never leaves localtls.

#include "httpd/http.h"
#include "web/module.h"

namespace corvanel::web {
class Core;
}  // namespace corvanel::web

namespace corvanel::web::network {

struct staffTLSContext;  // staff_tls.cpp

// GET /corvanel-certificado.crt: the LAN authority's certificate as one PEM
// block, saved by the browser as "corvanel-certificado.crt"; 404 without a
// staff HTTPS listener.
void localCertificate(const staffTLSContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// GET /admin/configuracoes/celulares/qr.svg: the certificate address
// ("alvo=certificado") or the PIN-login address ("alvo=app") of the signed-in
// user's establishment as an SVG QR code; 404 for another target or when the
// address is empty.
void localTLSQR(const staffTLSContext& c, httpd::ResponseWriter& w, httpd::Request& r);

// Appends the certificate download and the staff links' QR route
// (staff_tls.cpp).
void registerStaffTLS(Registrar& r);

// The certificate download address (public base + "/corvanel-certificado.crt")
// and the PIN-login address (staffHTTPSBase + "/login/pin/" + slug); both
// empty when staffHTTPSBase is.
std::pair<std::string, std::string> localTLSLinks(const Core& s, const httpd::Request& r, std::string_view slug);

}  // namespace corvanel::web::network
