// Server certificates: the TLS context each one holds, set up once for every
// connection that uses it.

#include "httpd/certificate.h"

#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>
#include <stdexcept>
#include <string>

#include "httpd/certificate_impl.h"

namespace corvanel::httpd {

namespace net = boost::asio;
namespace ssl = net::ssl;
using error_code = boost::system::error_code;

Certificate::Certificate(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Certificate::~Certificate() = default;

std::shared_ptr<const Certificate> Certificate::FromPEM(std::string_view chain_pem, std::string_view key_pem) {
  auto impl = std::make_unique<Impl>();
  SSL_CTX* native = impl->ctx.native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // TLS 1.2 only with forward-secret key exchange and AEAD ciphers, for ECDSA
  // and RSA certificates: no CBC suites, no static RSA key exchange. TLS 1.3
  // keeps the library's suites, which all qualify.
  if (SSL_CTX_set_cipher_list(native,
                              "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305") != 1) {
    throw std::runtime_error("tls ciphers: none available");
  }
  impl->ctx.set_options(ssl::context::default_workarounds | ssl::context::no_compression | SSL_OP_NO_RENEGOTIATION |
                        SSL_OP_CIPHER_SERVER_PREFERENCE);
  error_code ec;
  impl->ctx.use_certificate_chain(net::buffer(chain_pem.data(), chain_pem.size()), ec);
  if (ec) throw std::runtime_error("tls certificate: " + ec.message());
  impl->ctx.use_private_key(net::buffer(key_pem.data(), key_pem.size()), ssl::context::pem, ec);
  if (ec) throw std::runtime_error("tls private key: " + ec.message());
  if (SSL_CTX_check_private_key(native) != 1) throw std::runtime_error("tls certificate: private key does not match");
  return std::shared_ptr<const Certificate>(new Certificate(std::move(impl)));
}

}  // namespace corvanel::httpd
