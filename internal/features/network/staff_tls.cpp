// Staff HTTPS links and the download of the local authority's certificate.

#include "features/network/staff_tls.h"

#include "auth/middleware.h"
#include "localtls/localtls.h"
#include "netutil/hostport.h"
#include "netutil/url.h"
#include "qr/qr.h"
#include "web/server.h"

namespace corvanel::web {

std::pair<std::string, std::string> localTLSLinks(const Server& s, const httpd::Request& r, std::string_view slug) {
  const std::string base = s.staffHTTPSBase(r);
  if (base.empty()) return {};
  // The certificate is fetched over plain HTTP on the public address: the
  // phone does not trust the HTTPS listener yet.
  return {s.publicBaseURL(r) + "/corvanel-certificado.crt", base + "/login/pin/" + std::string(slug)};
}

void localCertificate(Server& s, httpd::ResponseWriter& w, httpd::Request& r) {
  if (!s.localTLS) return httpd::NotFound(w, r);
  std::string pem;
  try {
    pem = s.localTLS->CertificatePEM();
  } catch (const std::exception& e) {
    s.logAt(logging::Level::Error, "Falha ao exportar certificado local", {{"error", e.what()}, {"ip", s.clientIP(r)}});
    s.internalError(w, r);
    return;
  }
  w.Headers().Set("Content-Type", "application/x-x509-ca-cert");
  w.Headers().Set("Cache-Control", "no-store");
  w.Headers().Set("Content-Disposition", "attachment; filename=\"corvanel-certificado.crt\"");
  w.WriteHeader(200);
  w.Write(pem);
}

void localTLSQR(Server& s, httpd::ResponseWriter& w, httpd::Request& r) {
  store::Establishment est;
  try {
    est = s.est->Establishment(auth::User(r)->EstablishmentID);
  } catch (const std::exception& e) {
    s.storeError(w, r, e);
    return;
  }
  auto [certificate, app] = localTLSLinks(s, r, est.Slug);
  const std::string_view target = r.Query().Get("alvo");
  std::string chosen;
  if (target == "certificado") {
    chosen = certificate;
  } else if (target == "app") {
    chosen = app;
  }
  if (chosen.empty()) return httpd::NotFound(w, r);
  std::string svg;
  try {
    svg = qr::SVG(chosen, 6);
  } catch (const std::exception& e) {
    s.logAt(logging::Level::Error, "Falha ao gerar QR Code",
            {{"error", e.what()}, {"ip", s.clientIP(r)}, {"user_id", requestUserID(r)}});
    s.internalError(w, r);
    return;
  }
  w.Headers().Set("Content-Type", "image/svg+xml");
  w.Headers().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(svg);
}

void registerStaffTLS(Registrar& r) {
  r.Route("GET", "/corvanel-certificado.crt", AccessPublic, localCertificate);
  r.Route("GET", "/admin/configuracoes/celulares/qr.svg", AccessAdmin, localTLSQR);
}

}  // namespace corvanel::web
