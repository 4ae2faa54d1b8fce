#include "mail/message.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "codec/base64.h"
#include "codec/hex.h"
#include "netutil/text.h"

namespace corvanel::mail {

namespace {

// An encoded word is at most 75 characters; "=?utf-8?q?" and "?=" take 12.
constexpr std::size_t kMaxEncodedWord = 75;
constexpr std::size_t kMaxContent = kMaxEncodedWord - 12;
// Bytes of text that fit in the base64 content of one word.
constexpr std::size_t kMaxBase64Bytes = kMaxContent / 4 * 3;

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool IsVchar(char32_t r) { return (r >= '!' && r <= '~') || r >= 0x80; }
bool IsWSP(char32_t r) { return r == ' ' || r == '\t'; }
bool IsQtext(char32_t r) { return r != '\\' && r != '"' && IsVchar(r); }

bool IsAtext(char32_t r) {
  switch (r) {
    case '(': case ')': case '<': case '>': case '[': case ']': case ':': case ';':
    case '@': case '\\': case ',': case '"': case '.':
      return false;
    default:
      return IsVchar(r);
  }
}

// Length of the UTF-8 sequence at the start of `s` (1 for an invalid byte).
std::size_t RuneLen(std::string_view s) {
  std::size_t size = 0;
  netutil::DecodeRune(s, size);
  return size == 0 ? 1 : size;
}

std::string QuoteString(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    std::size_t size = 0;
    const char32_t r = netutil::DecodeRune(s.substr(i), size);
    if (IsQtext(r) || IsWSP(r)) {
      out.append(s.substr(i, size));
    } else if (IsVchar(r)) {
      out.push_back('\\');
      out.append(s.substr(i, size));
    }
    i += size;
  }
  out.push_back('"');
  return out;
}

bool NeedsEncoding(std::string_view s) {
  for (unsigned char b : s) {
    if ((b < ' ' || b > '~') && b != '\t') return true;
  }
  return false;
}

bool QLiteral(unsigned char b) { return b >= '!' && b <= '~' && b != '=' && b != '?' && b != '_'; }

void WriteQ(std::string& out, std::string_view s) {
  for (unsigned char b : s) {
    if (b == ' ') {
      out.push_back('_');
    } else if (QLiteral(b)) {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back('=');
      codec::AppendHexByte(out, b, codec::HexCase::Upper);
    }
  }
}

std::string QEncode(std::string_view s) {
  std::string out = "=?utf-8?q?";
  std::size_t current = 0;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    std::size_t runeLen = 1, encLen = 1;
    if (!(b >= ' ' && b <= '~' && b != '=' && b != '?' && b != '_')) {
      runeLen = RuneLen(s.substr(i));
      encLen = 3 * runeLen;
    }
    if (current + encLen > kMaxContent) {
      out += "?= =?utf-8?q?";
      current = 0;
    }
    WriteQ(out, s.substr(i, runeLen));
    current += encLen;
    i += runeLen;
  }
  out += "?=";
  return out;
}

std::string Base64(std::string_view s) {
  return codec::EncodeBase64(s, codec::Base64Alphabet::Standard, codec::Base64Padding::With);
}

// B-encoded words, split between characters when one word would be too long.
std::string BEncode(std::string_view s) {
  std::string out = "=?utf-8?b?";
  if ((s.size() + 2) / 3 * 4 <= kMaxContent) return out + Base64(s) + "?=";
  std::size_t current = 0, last = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t runeLen = RuneLen(s.substr(i));
    if (current + runeLen <= kMaxBase64Bytes) {
      current += runeLen;
    } else {
      out += Base64(s.substr(last, i - last));
      out += "?= =?utf-8?b?";
      last = i;
      current = runeLen;
    }
    i += runeLen;
  }
  out += Base64(s.substr(last));
  out += "?=";
  return out;
}

std::string RandomBoundary(const env::RandomSource& random) {
  std::array<std::uint8_t, 30> raw{};
  try {
    random(raw);
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), "mail boundary");
  }
  return codec::EncodeHex(raw.data(), raw.size());
}

Address ParseOrThrow(std::string_view text, const char* message) {
  try {
    return ParseAddress(text);
  } catch (const AddressError&) {
    throw Error(message);
  }
}

void AppendPart(std::string& out, std::string_view boundary, bool first, std::string_view type,
                std::string_view body) {
  if (!first) out += "\r\n";
  out += "--";
  out += boundary;
  out += "\r\nContent-Transfer-Encoding: 8bit\r\nContent-Type: ";
  out += type;
  out += "; charset=utf-8\r\n\r\n";
  out += body;
}

}  // namespace

std::string EncodeSubject(std::string_view subject) {
  if (!NeedsEncoding(subject)) return std::string(subject);
  return QEncode(subject);
}

std::string FormatAddress(const Address& a) {
  const std::string_view addr = a.Address;
  const std::size_t at = addr.rfind('@');
  std::string_view local = at == std::string_view::npos ? addr : addr.substr(0, at);
  const std::string_view domain = at == std::string_view::npos ? std::string_view() : addr.substr(at + 1);

  // The local part is quoted unless it is a dot-atom.
  bool quote = false;
  for (std::size_t i = 0; i < local.size();) {
    std::size_t size = 0;
    const char32_t r = netutil::DecodeRune(local.substr(i), size);
    if (size == 0) size = 1;
    if (!IsAtext(r)) {
      if (!(r == '.' && i > 0 && local[i - 1] != '.' && i < local.size() - 1)) {
        quote = true;
        break;
      }
    }
    i += size;
  }
  std::string out = "<";
  out += quote ? QuoteString(local) : std::string(local);
  out += "@";
  out += domain;
  out += ">";
  if (a.Name.empty()) return out;

  bool printable = true;
  for (unsigned char b : a.Name) {
    if (!(b >= '!' && b <= '~') && b != ' ' && b != '\t') {
      printable = false;
      break;
    }
  }
  if (printable) return QuoteString(a.Name) + " " + out;
  // Characters such as quotes and parentheses may not stand in a Q-encoded
  // word of a display name; such names are base64-encoded instead.
  if (a.Name.find_first_of("\"#$%&'(),.:;<>@[]^`{|}~") != std::string::npos) return BEncode(a.Name) + " " + out;
  return QEncode(a.Name) + " " + out;
}

Message BuildMessage(std::string_view from, std::string_view to, std::string_view subject,
                     std::string_view text, std::string_view html, const env::RandomSource& random) {
  if (HasLineBreak(from) || HasLineBreak(to) || HasLineBreak(subject)) {
    throw Error("cabeçalho de e-mail inválido");
  }
  ParseOrThrow(from, "remetente inválido");
  ParseOrThrow(to, "destinatário inválido");
  return BuildMessage(from, to, subject, text, html, RandomBoundary(random));
}

Message BuildMessage(std::string_view from, std::string_view to, std::string_view subject,
                     std::string_view text, std::string_view html, std::string_view boundary) {
  if (HasLineBreak(from) || HasLineBreak(to) || HasLineBreak(subject)) {
    throw Error("cabeçalho de e-mail inválido");
  }
  const Address sender = ParseOrThrow(from, "remetente inválido");
  const Address recipient = ParseOrThrow(to, "destinatário inválido");

  Message m;
  m.EnvelopeFrom = sender.Address;
  m.EnvelopeTo = recipient.Address;
  std::string& d = m.Data;
  d.reserve(text.size() + html.size() + 512);
  d += "From: " + FormatAddress(sender) + "\r\n";
  d += "To: " + FormatAddress(recipient) + "\r\n";
  d += "Subject: " + EncodeSubject(subject) + "\r\n";
  d += "MIME-Version: 1.0\r\n";
  d += "Content-Type: multipart/alternative; boundary=\"";
  d += boundary;
  d += "\"\r\n\r\n";
  AppendPart(d, boundary, true, "text/plain", text);
  AppendPart(d, boundary, false, "text/html", html);
  d += "\r\n--";
  d += boundary;
  d += "--\r\n";
  return m;
}

std::string WireData(std::string_view data) {
  std::string out;
  out.reserve(data.size() + data.size() / 32);
  for (std::size_t i = 0; i < data.size(); ++i) {
    const char c = data[i];
    if (c == '\n' && (i == 0 || data[i - 1] != '\r')) out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

}  // namespace corvanel::mail
