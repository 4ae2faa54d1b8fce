// Staff HTTPS links, the certificate download and the links' QR images.

#include "features/network/staff_tls.h"

#include <gtest/gtest.h>

#include "env/system.h"
#include "localtls/localtls.h"
#include "qr/qr.h"
#include "testing/web/staff_network_testing.h"

namespace corvanel::web::network {
namespace {

// Checks the staff HTTPS links at two levels: localTLSLinks is called directly over a table of
// configurations, and the certificate and QR routes are fetched from the running test server. Each
// test calls Start() before it uses srv. Handing the fixture's authority to SetLocalTLS stands for
// having a staff HTTPS listener, so the route tests make a request before that call, expecting
// 404, and again after it.
class StaffTLSTest : public testing::staffNetworkTest {
 protected:
  std::shared_ptr<localtls::Manager> authority = localtls::OpenAuthority(dir / "tls", "caixa", false, env::SystemNow);
};

TEST_F(StaffTLSTest, LinksFollowTheStaffAddress) {
  Start();
  struct Case {
    std::string name;
    std::string publicURL, staffURL, tlsSetting;  // configuration
    bool listener;                                // SetLocalTLS(authority, ":8443")
    std::string host;                             // the request's Host
    std::string certificate, app;
    bool dev = false;                             // development mode
  };
  const std::string cert = "http://192.168.0.10:8080/corvanel-certificado.crt";
  const Case cases[] = {
      {"automatic address, configured listener", "auto", "", ":8443", true, "x", cert,
       "https://192.168.0.10:8443/login/pin/casa"},
      {"automatic address, listener given by start-up only", "auto", "", "", true, "x", cert,
       "https://192.168.0.10:8443/login/pin/casa"},
      {"staff URL configured", "auto", "https://equipe.casa.example/", ":8443", true, "x", cert,
       "https://equipe.casa.example/login/pin/casa"},
      {"staff URL without a listener", "auto", "https://equipe.casa.example", "", false, "x", cert,
       "https://equipe.casa.example/login/pin/casa"},
      {"IPv6 public host", "http://[fd00::5]:8080", "", "", true, "x",
       "http://[fd00::5]:8080/corvanel-certificado.crt", "https://[fd00::5]:8443/login/pin/casa"},
      {"no public URL in development mode: the request's host", "", "", "", true, "caixa.lan:8080",
       "http://caixa.lan:8080/corvanel-certificado.crt", "https://caixa.lan:8443/login/pin/casa", true},
      {"no public URL outside development mode: never the request's host", "", "", "", true, "caixa.lan:8080",
       "", ""},
      {"no listener and no staff URL", "auto", "", "", false, "x", "", ""},
  };
  for (const Case& c : cases) {
    // All rows share one server, so each writes every setting again; a value left by the row
    // before could otherwise decide the result.
    srv->EditConfig().PublicURL = c.publicURL;
    srv->EditConfig().StaffURL = c.staffURL;
    srv->EditConfig().LocalTLSAddr = c.tlsSetting;
    srv->EditConfig().Dev = c.dev;  // the development flag alone: its page files are not needed here
    // Drops the listener of the row before. Without this, "no listener and no staff URL" would
    // still have the authority and produce links.
    srv->SetLocalTLS(nullptr, "");
    if (c.listener) srv->SetLocalTLS(authority, ":8443");
    httpd::Request r;
    r.host = c.host;
    auto [certificate, app] = localTLSLinks(*srv, r, "casa");
    EXPECT_EQ(certificate, c.certificate) << c.name;
    EXPECT_EQ(app, c.app) << c.name;
  }
}

TEST_F(StaffTLSTest, CertificateDownload) {
  Start();
  // Without a staff HTTPS listener there is nothing to download.
  auto none = Get("/corvanel-certificado.crt");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "404 page not found\n");

  // Over plain HTTP and without a login: the phone does not trust HTTPS yet.
  srv->SetLocalTLS(authority, ":8443");
  // The same server now answers 200, so the route must look for the listener at each request and
  // not once at registration.
  auto got = Get("/corvanel-certificado.crt");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.header.Get("Content-Type"), "application/x-x509-ca-cert");
  EXPECT_EQ(got.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(got.header.Get("Content-Disposition"), "attachment; filename=\"corvanel-certificado.crt\"");
  EXPECT_EQ(got.body, authority->CertificatePEM());
  // rfind with position 0 can match only at the start, which makes this a "starts with" check.
  EXPECT_EQ(got.body.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);  // PEM, not DER
  // Checked on its own because the comparison with CertificatePEM() would still pass if that text
  // carried a key.
  EXPECT_EQ(got.body.find("PRIVATE KEY"), std::string::npos);
}

TEST_F(StaffTLSTest, QRImages) {
  Start();
  const std::string admin = SignIn("admin");
  const std::string secure = std::string(kHTTPS) + admin;
  const std::string qr = "/admin/configuracoes/celulares/qr.svg";

  // No staff HTTPS listener and no staff URL: no address to draw.
  EXPECT_EQ(Get(qr + "?alvo=app", secure).status, 404);

  srv->SetLocalTLS(authority, ":8443");
  struct Case {
    std::string query;
    int status;
    std::string text;  // the encoded address
  };
  // The target is matched exactly: "APP" in capitals, an empty value and a missing parameter get
  // the same 404.
  for (const Case& c : {Case{"?alvo=app", 200, "https://192.168.0.10:8443/login/pin/casa"},
                        Case{"?alvo=certificado", 200, "http://192.168.0.10:8080/corvanel-certificado.crt"},
                        Case{"?alvo=APP", 404, ""}, Case{"?alvo=", 404, ""}, Case{"", 404, ""}}) {
    auto got = Get(qr + c.query, secure);
    EXPECT_EQ(got.status, c.status) << c.query;
    if (c.status != 200) {
      EXPECT_EQ(got.body, "404 page not found\n") << c.query;
      continue;
    }
    EXPECT_EQ(got.header.Get("Content-Type"), "image/svg+xml");
    EXPECT_EQ(got.header.Get("Cache-Control"), "no-store");
    // Compares the drawing byte for byte with one made from the expected address, so a wrong
    // address or a changed second argument fails.
    EXPECT_EQ(got.body, qr::SVG(c.text, 6)) << c.query;
  }

  // Administrators only, and only over HTTPS.
  EXPECT_EQ(Get(qr + "?alvo=app", std::string(kHTTPS) + SignIn("manager")).status, 403);
  // The session is a valid administrator's and the address exists, so this 403 comes from plain
  // HTTP alone.
  EXPECT_EQ(Get(qr + "?alvo=app", admin).status, 403);
}

}  // namespace
}  // namespace corvanel::web::network
