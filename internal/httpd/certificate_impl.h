#pragma once
// The TLS context behind a Certificate, for the transport's own files (the
// connections' TLS streams are made from it).

#include <boost/asio/ssl.hpp>

#include "httpd/certificate.h"

namespace corvanel::httpd {

struct Certificate::Impl {
  boost::asio::ssl::context ctx{boost::asio::ssl::context::tls_server};
};

}  // namespace corvanel::httpd
