#pragma once
// Server certificates for the TLS listener, and the choice of one for each
// connection (Server::ListenTLS).

#include <functional>
#include <memory>
#include <string_view>

namespace corvanel::httpd {

// A server certificate with its private key, ready for handshakes. Build it
// once and hand out the same value to many connections.
class Certificate {
 public:
  // Takes the leaf certificate followed by any intermediates, and the private
  // key, all in PEM. Throws std::runtime_error when they do not load or do
  // not match.
  static std::shared_ptr<const Certificate> FromPEM(std::string_view chain_pem, std::string_view key_pem);
  ~Certificate();

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  explicit Certificate(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Chooses the certificate for one TLS connection from the local address it
// was accepted on ("ip:port", IPv6 in brackets, IPv4-mapped addresses shown
// as IPv4). May block (it runs on a handler thread). Throwing or returning
// nullptr drops the connection.
using CertificateSelector = std::function<std::shared_ptr<const Certificate>(std::string_view local_addr)>;

}  // namespace corvanel::httpd
