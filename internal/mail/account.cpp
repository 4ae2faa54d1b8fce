#include "mail/account.h"

namespace corvanel::mail {

namespace {

std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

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
