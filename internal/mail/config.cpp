#include "mail/config.h"

#include <ostream>
#include <stdexcept>

#include "mail/address.h"
#include "netutil/text.h"

namespace corvanel::mail {

namespace {

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

bool Config::Enabled() const { return !netutil::TrimSpace(Host).empty(); }

std::string Config::String() const {
  return std::string("SMTP{Enabled:") + (Enabled() ? "true" : "false") + " TLS:" + TLS + " Password:***}";
}

void Config::Validate() const {
  if (!Enabled()) return;
  if (HasLineBreak(Host) || Port < 1 || Port > 65535) {
    throw std::runtime_error("host ou porta SMTP inválidos");
  }
  bool fromOK = !HasLineBreak(From);
  if (fromOK) {
    try {
      ParseAddress(From);
    } catch (const AddressError&) {
      fromOK = false;
    }
  }
  if (!fromOK) throw std::runtime_error("remetente SMTP inválido");
  if (TLS != "starttls" && TLS != "tls" && TLS != "none") {
    throw std::runtime_error("CORVANEL_SMTP_TLS deve ser starttls, tls ou none");
  }
  if (TLS == "none" && (!User.empty() || !Password.empty())) {
    throw std::runtime_error("autenticação SMTP exige TLS");
  }
}

std::ostream& operator<<(std::ostream& os, const Config& c) { return os << c.String(); }

}  // namespace corvanel::mail
