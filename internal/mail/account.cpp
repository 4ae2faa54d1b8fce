#include "mail/account.h"

#include "netutil/text.h"

namespace corvanel::mail {

namespace {

using netutil::EscapeHTML;

}  // namespace

AccountMail CopyMail(std::string_view subject, std::string_view name, std::string_view sentence,
                     std::string_view link) {
  AccountMail m;
  m.Subject = std::string(subject);
  m.Text = "Olá, " + std::string(name) + "!\n\n" + std::string(sentence) + "\n\n" + std::string(link) + "\n";
  m.HTML = "<!doctype html><html lang=\"pt-BR\"><body><p>Olá, " + EscapeHTML(name) + "!</p><p>" +
           EscapeHTML(sentence) + "</p><p><a href=\"" + EscapeHTML(link) +
           "\">Continuar no Corvanel</a></p></body></html>";
  return m;
}

}  // namespace corvanel::mail
