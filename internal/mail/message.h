#pragma once
// The MIME message of one e-mail: a multipart/alternative body with a plain
// text part and an HTML part, headers in UTF-8 with RFC 2047 encoded words
// where they leave printable ASCII.

#include <string>
#include <string_view>

#include "env/clock.h"
#include "mail/address.h"
#include "mail/error.h"

namespace corvanel::mail {

// One message ready for the SMTP exchange.
struct Message {
  std::string EnvelopeFrom;  // bare sender address (MAIL FROM)
  std::string EnvelopeTo;    // bare recipient address (RCPT TO)
  std::string Data;          // headers and body, line ends as given (see WireData)
};

// Builds the message from the sender (with or without a display name), the
// recipient, the subject and both bodies. Throws Error "cabeçalho de e-mail
// inválido" when the sender, recipient or subject holds a line break,
// "remetente inválido" / "destinatário inválido" when it is not one address.
// A fresh boundary of 60 hexadecimal characters, drawn from `random`,
// separates the parts; the bodies are placed exactly as passed, with no
// transfer encoding.
Message BuildMessage(std::string_view from, std::string_view to, std::string_view subject,
                     std::string_view text, std::string_view html, const env::RandomSource& random);

// The same with a chosen boundary (for tests that compare whole messages).
Message BuildMessage(std::string_view from, std::string_view to, std::string_view subject,
                     std::string_view text, std::string_view html, std::string_view boundary);

// The subject header value: unchanged when every byte is printable ASCII or a
// tab, otherwise RFC 2047 Q-encoded words in UTF-8 ("=?utf-8?q?…?="), each at
// most 75 characters, separated by one space; a character is never split.
std::string EncodeSubject(std::string_view subject);

// The address in header form: "<local@domain>" alone, or preceded by the
// display name, quoted when it is printable ASCII and otherwise an RFC 2047
// word in UTF-8.
std::string FormatAddress(const Address& a);

// The text sent between DATA and the end of data: every line break becomes
// carriage return plus line feed (a bare line feed gains its carriage
// return). The SMTP transport doubles a dot that starts a line.
std::string WireData(std::string_view data);

}  // namespace corvanel::mail
