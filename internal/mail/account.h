#pragma once
// The account e-mails sent to staff (invitations and password resets): a
// greeting, one sentence and a link, as plain text and as HTML.

#include <string>
#include <string_view>

namespace corvanel::mail {

struct AccountMail {
  std::string Subject;
  std::string Text;
  std::string HTML;
};

// Builds the e-mail: the subject unchanged; the text "Olá, <name>!", the
// sentence and the link on lines of their own separated by empty lines; the
// HTML page with the same three pieces, HTML-escaped, the link as a
// "Continuar no Corvanel" anchor. The plain text is not escaped.
AccountMail CopyMail(std::string_view subject, std::string_view name, std::string_view sentence,
                     std::string_view link);

}  // namespace corvanel::mail
