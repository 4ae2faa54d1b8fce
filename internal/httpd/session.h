#pragma once
// One connection of the server, plain or TLS, from its accept to its close.

#include <memory>

#include "httpd/certificate.h"
#include "httpd/server_core.h"

namespace corvanel::httpd {

// Serves a plain connection accepted for `srv`; the session takes over the
// connection slot taken for it (ServerCore::TakeSlot).
void StartSession(std::shared_ptr<ServerCore> srv, tcp::socket socket);
// The same for a TLS connection, with the certificate chosen for it.
void StartSession(std::shared_ptr<ServerCore> srv, tcp::socket socket, std::shared_ptr<const Certificate> cert);

}  // namespace corvanel::httpd
