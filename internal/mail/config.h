#pragma once
// The SMTP sender settings: where mail goes, how the connection is secured,
// and the check that runs before any mail is sent. The password never
// appears in a printed form.

#include <fmt/core.h>

#include <iosfwd>
#include <string>
#include <string_view>

namespace corvanel::mail {

struct Config {
  std::string Host;      // empty (or white space) turns mail off
  int Port = 587;
  std::string User;
  std::string Password;  // secret
  std::string From;      // sender address, optionally with a display name
  std::string TLS = "starttls";  // "starttls", "tls" or "none"

  // True when Host is not blank.
  bool Enabled() const;

  // "SMTP{Enabled:true TLS:starttls Password:***}"; never shows the password.
  std::string String() const;

  // Throws std::runtime_error with the first problem, in this order: host
  // with a line break or port outside 1–65535 ("host ou porta SMTP
  // inválidos"), sender that is not exactly one address ("remetente SMTP
  // inválido"), unknown TLS mode ("CORVANEL_SMTP_TLS deve ser starttls, tls
  // ou none"), credentials without TLS ("autenticação SMTP exige TLS").
  // Settings with mail off are always valid.
  void Validate() const;
};

std::ostream& operator<<(std::ostream& os, const Config& c);

}  // namespace corvanel::mail

// fmt prints the same safe text as String().
template <>
struct fmt::formatter<corvanel::mail::Config> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const corvanel::mail::Config& c, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(c.String(), ctx);
  }
};
