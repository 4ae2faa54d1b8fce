#pragma once
// Static Pix BR Codes: the text a guest's banking app reads from a QR code, or
// pastes as "copia e cola", to pay a fixed receiver, optionally a fixed amount.
//
// A static code is a run of fields, each a two-digit identifier, a two-digit
// byte length and the value: the format version, the merchant account (the
// Pix domain "br.gov.bcb.pix", the receiver's key and an optional
// description), the category and currency (986, the real), the optional
// amount, the country, the receiver's name and city, the transaction id (or
// "***") and last a CRC-16/CCITT-FALSE over everything before it. It carries
// no point-of-initiation field, so the code may be paid any number of times.
//
// Building a code takes two steps: the caller normalises its settings with
// ParseKey and Text, then Payload checks every field and writes the code.
// Nothing here does I/O or keeps state; every function may run on any number
// of threads at once.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvanel::pix {

// Key kinds returned by ParseKey. "cpf", "phone" and "email" are personal
// keys: a guest's bill view never shows a code built on one.
inline constexpr std::string_view KindCPF = "cpf";        // 11 digits
inline constexpr std::string_view KindCNPJ = "cnpj";      // 14 characters, letters allowed
inline constexpr std::string_view KindEmail = "email";
inline constexpr std::string_view KindPhone = "phone";    // "+55" and 10 or 11 digits
inline constexpr std::string_view KindRandom = "random";  // the directory's 36-character key

// Every refusal of ParseKey. It never says which rule failed.
class ErrInvalidKey : public std::runtime_error {
 public:
  static constexpr std::string_view kText = "pix: chave inválida";
  ErrInvalidKey();
};

// Every refusal of Payload: what() is "pix: dados inválidos para o BR Code: "
// and the field word ("chave", "nome do recebedor", "cidade", "valor",
// "identificador" or "descrição"), which Field() returns alone.
class ErrInvalidBRCode : public std::runtime_error {
 public:
  static constexpr std::string_view kText = "pix: dados inválidos para o BR Code";
  explicit ErrInvalidBRCode(std::string_view field);
  const std::string& Field() const { return field_; }

 private:
  std::string field_;  // the field word of the refused field
};

// A Pix key in its normal form and its kind (one of the Kind… texts).
struct Key {
  std::string Value;
  std::string Kind;
};

// Checks a Pix key typed by a person and returns it normalised: trimmed, an
// e-mail or random key in lower case, a phone as "+" and its digits, a CPF or
// CNPJ without punctuation. Throws ErrInvalidKey for anything else.
Key ParseKey(std::string_view text);

// The upper-case ASCII a code allows for a name, city or other free text:
// accented letters transliterated, other characters dropped, white space runs
// made one space and trimmed; then cut to at most `n` bytes without trailing
// space. A negative `n` means no limit. Invalid UTF-8 bytes are dropped.
std::string Text(std::string_view text, int n);

// Cents written as reais, a point and two digits ("0.01", "12.34"). Meant for
// amounts of zero and more.
std::string Amount(std::int64_t cents);

// The complete code for a receiver: key from ParseKey; name (up to 25 bytes),
// city (up to 15) and description from Text; amountCents 0 for a code whose
// payer types the amount; txid empty or up to 25 letters and digits. Nothing
// is normalised, truncated or repaired here: the first field that does not
// fit the format throws ErrInvalidBRCode with that field's word.
std::string Payload(std::string_view key, std::string_view name, std::string_view city,
                    std::int64_t amountCents, std::string_view txid, std::string_view description);

// CRC-16/CCITT-FALSE of `data` (polynomial 0x1021, initial value 0xFFFF, no
// reflection, no final XOR): the checksum that closes every code.
std::uint16_t CRC16(std::string_view data);

}  // namespace corvanel::pix
