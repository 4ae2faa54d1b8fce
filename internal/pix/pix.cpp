/*
 * Normalises a typed Pix key, reduces free text to upper-case ASCII and assembles the BR Code
 * payload. ParseKey picks the kind from the shape of the text and returns the canonical key, or
 * throws. Payload calls neither ParseKey nor Text: it only checks sizes and characters, so
 * accented names must go through Text first. It then nests id-length-value fields in a string and
 * closes it with a checksum over everything before. Nothing is shared between calls but a constant
 * table.
 */
#include "pix/pix.h"

#include <algorithm>
#include <array>
#include <utility>

#include "codec/hex.h"
#include "netutil/text.h"

namespace corvanel::pix {
namespace {

// ---- Characters ----

bool Printable(char c) { return c >= 32 && c <= 126; }
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool Upper(char c) { return c >= 'A' && c <= 'Z'; }
bool LowerHex(char c) { return Digit(c) || (c >= 'a' && c <= 'f'); }

// True for an empty string, as is AllDigits, so callers that need content test for it themselves.
bool AllPrintable(std::string_view s) { return std::all_of(s.begin(), s.end(), Printable); }
bool AllDigits(std::string_view s) { return std::all_of(s.begin(), s.end(), Digit); }

// Changes ASCII letters only; other bytes are copied as they are.
std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (Upper(c)) c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (Lower(c)) c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// `s` without any of the characters in `set`.
std::string StripAny(std::string_view s, std::string_view set) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (set.find(c) == std::string_view::npos) out.push_back(c);
  }
  return out;
}

// Repeated digits need their own test because they can satisfy the check digits: for
// 111.111.111-11 the sums are 54 and 65, both 10 mod 11, which gives 1 twice.
bool AllEqualFirst(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [&](char c) { return c == s.front(); });
}

// The check digit for a weighted sum: "0" when sum mod 11 is below 2, else
// the digit 11 − (sum mod 11).
char CheckDigit(int sum) {
  const int r = sum % 11;
  // Remainders 2 to 10 give 9 down to 1, so the result is a single digit.
  return r < 2 ? '0' : static_cast<char>('0' + 11 - r);
}

// ---- Key rules ----

// 11 digits whose last two are the taxpayer number's check digits (weights 10
// down to 2, then 11 down to 2).
bool ValidCPF(std::string_view d) {
  // Indexes up to d[10] without a size test; ParseKey passes exactly 11 digits.
  if (AllEqualFirst(d)) return false;
  // The second round also weighs the first check digit, which the first round has already
  // confirmed.
  for (int j = 9; j <= 10; ++j) {
    int sum = 0;
    for (int k = 0; k < j; ++k) sum += (d[k] - '0') * (j + 1 - k);
    if (d[j] != CheckDigit(sum)) return false;
  }
  return true;
}

// 14 characters of the alphanumeric company number: twelve digits or
// upper-case letters (value: ASCII code − 48) and two check digits whose
// weights run 2…9 repeatedly from the right.
bool ValidCNPJ(std::string_view s) {
  if (AllEqualFirst(s)) return false;
  // Letters are allowed in the first twelve places only. ParseKey guarantees the 14 characters
  // indexed here.
  if (!Digit(s[12]) || !Digit(s[13])) return false;
  for (int k = 0; k < 12; ++k) {
    if (!Digit(s[k]) && !Upper(s[k])) return false;
  }
  for (int j = 12; j <= 13; ++j) {
    int sum = 0;
    // For j = 12 the weights from k = 0 are 5 4 3 2 9 8 7 6 5 4 3 2: the remainder by 8 restarts
    // the run after 9. A letter counts by its code, so 'A' is 17.
    for (int k = 0; k < j; ++k) sum += (s[k] - 48) * ((j - k - 1) % 8 + 2);
    if (s[j] != CheckDigit(sum)) return false;
  }
  return true;
}

bool LocalChar(char c) {
  constexpr std::string_view kSpecial = ".!#$%&'*+/=?^_`{|}~-";
  return Lower(c) || Digit(c) || kSpecial.find(c) != std::string_view::npos;
}

// An e-mail address in lower case, as the Pix directory accepts it.
bool ValidEmail(std::string_view s) {
  // The same 77 bytes that Payload accepts for a key.
  if (s.size() > 77) return false;
  const auto at = s.find('@');
  if (at == std::string_view::npos || s.find('@', at + 1) != std::string_view::npos) return false;
  // Both sides of the @ are non-empty from here on, which front() and back() below rely on.
  if (at == 0 || at == s.size() - 1) return false;

  const std::string_view local = s.substr(0, at);
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) return false;
  if (!std::all_of(local.begin(), local.end(), LocalChar)) return false;

  std::string_view domain = s.substr(at + 1);
  int labels = 0;
  // Takes one label per pass. A leading, doubled or trailing dot shows up as an empty label and
  // fails.
  while (true) {
    const auto dot = domain.find('.');
    const std::string_view label = domain.substr(0, dot);
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), [](char c) { return Lower(c) || Digit(c) || c == '-'; })) {
      return false;
    }
    ++labels;
    if (dot == std::string_view::npos) break;
    domain.remove_prefix(dot + 1);
  }
  // At least one dot is required: "a@localhost" has one label and is refused.
  return labels >= 2;
}

// The lower-cased text is a random key: 8-4-4-4-12 lower-case hex digits.
bool RandomKey(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? s[i] != '-' : !LowerHex(s[i])) return false;
  }
  return true;
}

// ---- Transliteration ----

// The characters Text writes as an ASCII letter or sign, sorted by code point.
constexpr auto kTranslit = [] {
  std::array<std::pair<char32_t, char>, 60> t = {{
      {0xE1, 'A'}, {0xE0, 'A'}, {0xE2, 'A'}, {0xE3, 'A'}, {0xE4, 'A'}, {0xE5, 'A'},
      {0xC1, 'A'}, {0xC0, 'A'}, {0xC2, 'A'}, {0xC3, 'A'}, {0xC4, 'A'}, {0xC5, 'A'}, {0xAA, 'A'},
      {0xE9, 'E'}, {0xE8, 'E'}, {0xEA, 'E'}, {0xEB, 'E'}, {0xC9, 'E'}, {0xC8, 'E'}, {0xCA, 'E'}, {0xCB, 'E'},
      {0xED, 'I'}, {0xEC, 'I'}, {0xEE, 'I'}, {0xEF, 'I'}, {0xCD, 'I'}, {0xCC, 'I'}, {0xCE, 'I'}, {0xCF, 'I'},
      {0xF3, 'O'}, {0xF2, 'O'}, {0xF4, 'O'}, {0xF5, 'O'}, {0xF6, 'O'},
      {0xD3, 'O'}, {0xD2, 'O'}, {0xD4, 'O'}, {0xD5, 'O'}, {0xD6, 'O'}, {0xBA, 'O'}, {0xB0, 'O'},
      {0xFA, 'U'}, {0xF9, 'U'}, {0xFB, 'U'}, {0xFC, 'U'}, {0xDA, 'U'}, {0xD9, 'U'}, {0xDB, 'U'}, {0xDC, 'U'},
      {0xE7, 'C'}, {0xC7, 'C'},
      {0xF1, 'N'}, {0xD1, 'N'},
      {0xFD, 'Y'}, {0xFF, 'Y'}, {0xDD, 'Y'},
      {0x2013, '-'}, {0x2014, '-'},
      {0x2019, '\''}, {0x2018, '\''},
  }};
  // The list above is grouped by letter, while the binary search in Transliterate needs code point
  // order; sorting happens at compile time.
  std::sort(t.begin(), t.end());
  return t;
}();

// Returns '\0' for a character without an entry, which Text takes as "not in the table".
char Transliterate(char32_t r) {
  const auto it = std::lower_bound(kTranslit.begin(), kTranslit.end(), r,
                                   [](const auto& e, char32_t v) { return e.first < v; });
  return it != kTranslit.end() && it->first == r ? it->second : '\0';
}

// ---- Fields ----

void AppendField(std::string& out, std::string_view id, std::string_view value) {
  out.append(id);
  // The length is exactly two decimal digits, so a value may have at most 99 bytes; Payload's
  // limits keep to that. A 14-byte value gets "14", a 2-byte one "02".
  out.push_back(static_cast<char>('0' + value.size() / 10));
  out.push_back(static_cast<char>('0' + value.size() % 10));
  out.append(value);
}

std::string Field(std::string_view id, std::string_view value) {
  std::string out;
  AppendField(out, id, value);
  return out;
}

// The limit counts bytes, which equal characters here because only printable ASCII passes.
bool Framed(std::string_view s, std::size_t max) {
  return !s.empty() && s.size() <= max && AllPrintable(s) && s.front() != ' ' && s.back() != ' ';
}

bool Alnum(char c) { return Digit(c) || Upper(c) || Lower(c); }

}  // namespace

ErrInvalidKey::ErrInvalidKey() : std::runtime_error(std::string(kText)) {}

ErrInvalidBRCode::ErrInvalidBRCode(std::string_view field)
    : std::runtime_error(std::string(kText) + ": " + std::string(field)), field_(field) {}

Key ParseKey(std::string_view text) {
  const std::string_view s = netutil::TrimSpace(text);
  // The limit applies to the text as typed, punctuation included, before any kind is tried.
  if (s.empty() || s.size() > 120 || !AllPrintable(s)) throw ErrInvalidKey();

  // Tested before '+', since an e-mail address may itself begin with a plus sign.
  if (s.find('@') != std::string_view::npos) {
    std::string email = ToLower(s);
    if (!ValidEmail(email)) throw ErrInvalidKey();
    return {std::move(email), std::string(KindEmail)};
  }

  if (s.front() == '+') {
    const std::string digits = StripAny(s.substr(1), " ()-.");
    // Accepts 55, a two-digit area code not starting with 0, and 8 or 9 more digits: "+55 (11)
    // 98765-4321" becomes "+5511987654321". The size test must precede digits[2].
    if (digits.empty() || !AllDigits(digits) || digits.compare(0, 2, "55") != 0 ||
        (digits.size() != 12 && digits.size() != 13) || digits[2] == '0') {
      throw ErrInvalidKey();
    }
    return {"+" + digits, std::string(KindPhone)};
  }

  std::string lower = ToLower(s);
  if (RandomKey(lower)) return {std::move(lower), std::string(KindRandom)};

  // Upper-casing lets a company number be typed with small letters. Eleven bare digits are only
  // tried as a CPF; a phone number needs its '+'.
  const std::string number = ToUpper(StripAny(s, " .-/"));
  if (number.size() == 11 && AllDigits(number) && ValidCPF(number)) return {number, std::string(KindCPF)};
  if (number.size() == 14 && ValidCNPJ(number)) return {number, std::string(KindCNPJ)};
  throw ErrInvalidKey();
}

std::string Text(std::string_view text, int n) {
  std::string out;
  out.reserve(text.size());
  bool separator = false;  // a run of separators since the last written character
  while (!text.empty()) {
    std::size_t size = 0;
    const char32_t r = netutil::DecodeRune(text, size);
    text.remove_prefix(size);

    char c = Transliterate(r);
    // The range test must come before the narrowing cast: U+0141 would otherwise be cut to 0x41
    // and pass as 'A'.
    if (c == '\0' && r < 0x80) {
      const char a = static_cast<char>(r);
      if (Lower(a)) {
        c = static_cast<char>(a - 'a' + 'A');
      } else if (Upper(a) || Digit(a) || std::string_view(".,&'/()-").find(a) != std::string_view::npos) {
        c = a;
      }
    }
    if (c == '\0') {
      if (r == '\t' || r == '\n' || r == '\r' || r == ' ' || r == 0xA0) separator = true;
      continue;  // anything else writes nothing and keeps a separator run open
    }
    // A separator is written only ahead of a following character, so runs shrink to one space and
    // none stands at either end: " a ! b " gives "A B", while "a!b" gives "AB".
    if (separator && !out.empty()) out.push_back(' ');
    separator = false;
    out.push_back(c);
  }
  // A negative n means no limit. The output is ASCII, so the cut cannot split a character, but it
  // may expose a space: "São João" with n = 4 is cut to "SAO " and returned as "SAO".
  if (n >= 0 && static_cast<std::size_t>(n) < out.size()) {
    out.resize(static_cast<std::size_t>(n));
    while (!out.empty() && out.back() == ' ') out.pop_back();
  }
  return out;
}

// Integer arithmetic keeps the cents exact: 1234 gives "12.34" and 5 gives "0.05". Negative values
// must be kept out, as Payload does.
std::string Amount(std::int64_t cents) {
  const std::int64_t mod = cents % 100;
  std::string out = std::to_string(cents / 100);
  out.push_back('.');
  out.push_back(static_cast<char>('0' + mod / 10));
  out.push_back(static_cast<char>('0' + mod % 10));
  return out;
}

std::string Payload(std::string_view key, std::string_view name, std::string_view city,
                    std::int64_t amountCents, std::string_view txid, std::string_view description) {
  // Without a description, a 77-byte key fills the account field exactly: 18 + 4 + 77 = 99.
  if (key.empty() || key.size() > 77 || !AllPrintable(key)) throw ErrInvalidBRCode("chave");
  if (!Framed(name, 25)) throw ErrInvalidBRCode("nome do recebedor");
  if (!Framed(city, 15)) throw ErrInvalidBRCode("cidade");
  if (amountCents < 0 || amountCents > 999'999'999'999) throw ErrInvalidBRCode("valor");
  if (txid.size() > 25 || !std::all_of(txid.begin(), txid.end(), Alnum)) throw ErrInvalidBRCode("identificador");
  // The key size is compared first because 73 - key.size() is unsigned and would wrap for longer
  // keys. A 60-byte key leaves 13 bytes for the description.
  if (!description.empty()) {
    // The merchant account field holds at most 99 bytes: 18 for the domain,
    // 4 + key for the key and 4 + description for the description.
    if (key.size() >= 73 || description.size() > 73 - key.size() || !AllPrintable(description)) {
      throw ErrInvalidBRCode("descrição");
    }
  }

  std::string account = Field("00", "br.gov.bcb.pix");
  AppendField(account, "01", key);
  if (!description.empty()) AppendField(account, "02", description);

  std::string out;
  out.reserve(200);
  AppendField(out, "00", "01");
  AppendField(out, "26", account);
  AppendField(out, "52", "0000");
  AppendField(out, "53", "986");
  // An amount of zero is valid and leaves the field out.
  if (amountCents > 0) AppendField(out, "54", Amount(amountCents));
  AppendField(out, "58", "BR");
  AppendField(out, "59", name);
  AppendField(out, "60", city);
  // An empty identifier is written as "***", so this field is always present.
  AppendField(out, "62", Field("05", txid.empty() ? std::string_view("***") : txid));
  // The checksum's own id and length go in before it is computed, because it covers them too; only
  // its four hex digits follow.
  out.append("6304");

  const std::uint16_t crc = CRC16(out);
  codec::AppendHexByte(out, static_cast<unsigned char>(crc >> 8), codec::HexCase::Upper);
  codec::AppendHexByte(out, static_cast<unsigned char>(crc & 0xFF), codec::HexCase::Upper);
  return out;
}

// Processes the high bit first with polynomial 0x1021 and start value 0xFFFF, without a final
// inversion. Empty input returns 0xFFFF.
std::uint16_t CRC16(std::string_view data) {
  std::uint16_t crc = 0xFFFF;
  for (char ch : data) {
    crc ^= static_cast<std::uint16_t>(static_cast<unsigned char>(ch) << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

}  // namespace corvanel::pix
