#pragma once
// Parsing of one e-mail address in message-header form (RFC 5322 mailbox): a
// bare address, or a display name followed by the address in angle brackets.

#include <stdexcept>
#include <string>
#include <string_view>

namespace corvanel::mail {

struct Address {
  std::string Name;     // display name, unquoted; empty when none was given
  std::string Address;  // bare "local@domain"
};

// A text that is not exactly one mailbox; messages read like
// "mail: missing @ in addr-spec".
class AddressError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses exactly one mailbox: "local@domain" or "Name <local@domain>", where
// the name is a sequence of atoms and quoted strings and the local part a
// dot-atom or a quoted string; the domain is a dot-atom or an IP literal in
// square brackets. White space around the mailbox is allowed; groups,
// comments and encoded words are not. Throws AddressError.
Address ParseAddress(std::string_view text);

}  // namespace corvanel::mail
