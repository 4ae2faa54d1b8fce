// Staff HTTPS links and the download of the local authority's certificate.

#include "features/network/staff_tls.h"

#include "auth/middleware.h"
#include "localtls/localtls.h"
#include "netutil/hostport.h"
#include "netutil/url.h"
#include "qr/qr.h"
#include "store/areas.h"
#include "store/store_store.h"
#include "web/core.h"
#include "web/request_facts.h"

namespace corvanel::web::network {

// What the certificate download and the QR route use.
struct staffTLSContext {
  Core& core;                                            // answers, addresses, log
  store::EstablishmentStore& est;                        // the establishment's slug
  const std::shared_ptr<localtls::Manager>& localTLS;   // the server's LAN authority, set after construction
};

std::pair<std::string, std::string> localTLSLinks(const Core& s, const httpd::Request& r, std::string_view slug) {
  const std::string base = s.staffHTTPSBase(r);
  if (base.empty()) return {};
  // The certificate is fetched over plain HTTP on the public address: the
  // phone does not trust the HTTPS listener yet.
  return {s.publicBaseURL(r) + "/corvanel-certificado.crt", base + "/login/pin/" + std::string(slug)};
}

void localCertificate(const staffTLSContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  if (!c.localTLS) return httpd::NotFound(w, r);
  std::string pem;
  try {
    pem = c.localTLS->CertificatePEM();
  } catch (const std::exception& e) {
    throw InternalError(e, "Falha ao exportar certificado local", {{"error", e.what()}, {"ip", c.core.clientIP(r)}});
  }
  w.Headers().Set("Content-Type", "application/x-x509-ca-cert");
  w.Headers().Set("Cache-Control", "no-store");
  w.Headers().Set("Content-Disposition", "attachment; filename=\"corvanel-certificado.crt\"");
  w.WriteHeader(200);
  w.Write(pem);
}

void localTLSQR(const staffTLSContext& c, httpd::ResponseWriter& w, httpd::Request& r) {
  store::Establishment est = c.est.Establishment(auth::User(r)->EstablishmentID);
  auto [certificate, app] = localTLSLinks(c.core, r, est.Slug);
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
    throw InternalError(e, "Falha ao gerar QR Code",
                        {{"error", e.what()}, {"ip", c.core.clientIP(r)}, {"user_id", requestUserID(r)}});
  }
  w.Headers().Set("Content-Type", "image/svg+xml");
  w.Headers().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(svg);
}

void registerStaffTLS(Registrar& r) {
  Core& s = r.Core();
  auto& c = r.Own(std::make_unique<staffTLSContext>(staffTLSContext{s, r.Stores().establishments, r.StaffListener().authority}));
  r.Route("GET", "/corvanel-certificado.crt", AccessPublic, handlerOf(c, localCertificate, r.Core().StoreErrors()));
  r.Route("GET", "/admin/configuracoes/celulares/qr.svg", AccessAdmin,
          handlerOf(c, localTLSQR, r.Core().StoreErrors()));
}

}  // namespace corvanel::web::network
