#include "mail/message.h"
#include "env/system.h"

#include <gtest/gtest.h>

#include <regex>

namespace corvanel::mail {
namespace {

// Decodes a header value made of RFC 2047 Q or B words separated by spaces.
std::string DecodeWords(const std::string& value) {
  static const std::regex word(R"(=\?utf-8\?([qb])\?([^?]*)\?=)");
  std::string out;
  auto it = std::sregex_iterator(value.begin(), value.end(), word);
  std::size_t last = 0;
  for (; it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    const std::string between = value.substr(last, m.position() - last);
    if (between != "" && between != " ") return "<stray text: " + between + ">";
    last = m.position() + m.length();
    const std::string body = m[2];
    if (m[1] == "q") {
      for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '_') {
          out += ' ';
        } else if (body[i] == '=') {
          out += static_cast<char>(std::stoi(body.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          out += body[i];
        }
      }
    } else {
      static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      unsigned acc = 0;
      int bits = 0;
      for (char c : body) {
        if (c == '=') break;
        acc = (acc << 6) | alphabet.find(c);
        bits += 6;
        if (bits >= 8) {
          bits -= 8;
          out += static_cast<char>((acc >> bits) & 0xff);
        }
      }
    }
  }
  if (last != value.size()) return "<trailing text>";
  return out;
}

TEST(BuildMessage, WholeMessage) {
  const Message m = BuildMessage("Casa Nova <pedidos@casa.com.br>", "ana@example.com", "Convite",
                                 "Olá!\nlinha 2", "<p>Olá!</p>", "b0undary");
  EXPECT_EQ(m.EnvelopeFrom, "pedidos@casa.com.br");
  EXPECT_EQ(m.EnvelopeTo, "ana@example.com");
  EXPECT_EQ(m.Data,
            "From: \"Casa Nova\" <pedidos@casa.com.br>\r\n"
            "To: <ana@example.com>\r\n"
            "Subject: Convite\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: multipart/alternative; boundary=\"b0undary\"\r\n"
            "\r\n"
            "--b0undary\r\n"
            "Content-Transfer-Encoding: 8bit\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "\r\n"
            "Olá!\nlinha 2\r\n"
            "--b0undary\r\n"
            "Content-Transfer-Encoding: 8bit\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "\r\n"
            "<p>Olá!</p>\r\n"
            "--b0undary--\r\n");
}

TEST(BuildMessage, RandomBoundary) {
  const std::regex header("Content-Type: multipart/alternative; boundary=\"([0-9a-f]{60})\"\r\n");
  std::smatch a, b;
  const Message m1 = BuildMessage("a@b.com", "c@d.com", "s", "t", "h", env::SystemRandom);
  const Message m2 = BuildMessage("a@b.com", "c@d.com", "s", "t", "h", env::SystemRandom);
  ASSERT_TRUE(std::regex_search(m1.Data, a, header));
  ASSERT_TRUE(std::regex_search(m2.Data, b, header));
  EXPECT_NE(a[1], b[1]);
  EXPECT_NE(m1.Data.find("\r\n--" + a[1].str() + "--\r\n"), std::string::npos);
}

TEST(BuildMessage, RefusesBadHeaders) {
  struct Case {
    const char* from;
    const char* to;
    const char* subject;
    const char* message;
  };
  const Case cases[] = {
      {"a@b.com", "c@d.com", "Oi\r\nBcc: x@y.com", "cabeçalho de e-mail inválido"},
      {"a@b.com", "c@d.com", "Oi\n", "cabeçalho de e-mail inválido"},
      {"a@b.com\r", "c@d.com", "Oi", "cabeçalho de e-mail inválido"},
      {"a@b.com", "c@d.com\nBcc: x@y.com", "Oi", "cabeçalho de e-mail inválido"},
      {"não é endereço", "c@d.com", "Oi", "remetente inválido"},
      {"a@b.com, e@f.com", "c@d.com", "Oi", "remetente inválido"},
      {"a@b.com", "", "Oi", "destinatário inválido"},
      {"a@b.com", "c@d.com, e@f.com", "Oi", "destinatário inválido"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    try {
      BuildMessage(c.from, c.to, c.subject, "t", "h", env::SystemRandom);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(EncodeSubject, Words) {
  EXPECT_EQ(EncodeSubject("Convite para o Corvanel"), "Convite para o Corvanel");
  EXPECT_EQ(EncodeSubject("com\ttab"), "com\ttab");
  EXPECT_EQ(EncodeSubject("Redefinição de senha"), "=?utf-8?q?Redefini=C3=A7=C3=A3o_de_senha?=");
  EXPECT_EQ(EncodeSubject("a=b? ção_x"), "=?utf-8?q?a=3Db=3F_=C3=A7=C3=A3o=5Fx?=");

  const std::string subjects[] = {
      "Olá, José! Seu convite para a equipe do restaurante Açaí & Cia está pronto — não perca",
      std::string(40, 'x') + "ééééééééééééééééééééééééééééééééé",
      "ação " + std::string(100, 'a'),
  };
  for (const auto& s : subjects) {
    SCOPED_TRACE(s);
    const std::string enc = EncodeSubject(s);
    EXPECT_EQ(DecodeWords(enc), s);
    std::size_t start = 0;
    while (start <= enc.size()) {
      std::size_t end = enc.find(' ', start);
      if (end == std::string::npos) end = enc.size();
      EXPECT_LE(end - start, 75u);
      start = end + 1;
    }
    EXPECT_NE(enc.find(' '), std::string::npos) << "long subjects are split";
  }
}

TEST(FormatAddress, Forms) {
  struct Case {
    Address in;
    const char* out;
  };
  const Case cases[] = {
      {{"", "a@b.com"}, "<a@b.com>"},
      {{"Casa", "a@b.com"}, "\"Casa\" <a@b.com>"},
      {{"Ana \"A\"", "a@b.com"}, "\"Ana \\\"A\\\"\" <a@b.com>"},
      {{"", "quoted local@x.io"}, "<\"quoted local\"@x.io>"},
      {{"", "first.last@x.io"}, "<first.last@x.io>"},
      {{"João", "j@x.io"}, "=?utf-8?q?Jo=C3=A3o?= <j@x.io>"},
      {{"Silva, João", "j@x.io"}, "=?utf-8?b?U2lsdmEsIEpvw6Nv?= <j@x.io>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(FormatAddress(c.in), c.out);
  }
  const std::string longName(60, 'c');
  const std::string enc = FormatAddress({longName + ", ç", "j@x.io"});
  EXPECT_EQ(DecodeWords(enc.substr(0, enc.find(" <"))), longName + ", ç");
}

TEST(WireData, LineEnds) {
  EXPECT_EQ(WireData("a\nb\r\nc\n"), "a\r\nb\r\nc\r\n");
  EXPECT_EQ(WireData("\n.x"), "\r\n.x");
  EXPECT_EQ(WireData("sem quebra"), "sem quebra");
}

}  // namespace
}  // namespace corvanel::mail
