#pragma once
// The failure of sending mail; its text is the message shown to the person
// or written by the caller ("SMTP não configurado", "falha ao enviar e-mail
// por SMTP", …). The package itself never logs.

#include <stdexcept>

namespace corvanel::mail {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace corvanel::mail
