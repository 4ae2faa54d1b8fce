#include "pix/pix.h"

#include <cstdio>
#include <map>
#include <optional>

#include <gtest/gtest.h>

namespace corvanel::pix {
namespace {

// The top-level fields of a payload, read as a bank app reads them: each a
// two-digit id, a two-digit length and that many bytes, nothing left over.
std::map<std::string, std::string> Fields(std::string_view payload) {
  std::map<std::string, std::string> out;
  while (!payload.empty()) {
    if (payload.size() < 4) {
      ADD_FAILURE() << "truncated field header: " << payload;
      break;
    }
    const std::string id(payload.substr(0, 2));
    const std::size_t len = std::stoul(std::string(payload.substr(2, 2)));
    if (payload.size() < 4 + len) {
      ADD_FAILURE() << "field " << id << " runs past the end";
      break;
    }
    EXPECT_EQ(out.count(id), 0u) << "field " << id << " twice";
    out[id] = std::string(payload.substr(4, len));
    payload.remove_prefix(4 + len);
  }
  return out;
}

std::string CRCText(std::string_view s) {
  char buf[5];
  std::snprintf(buf, sizeof buf, "%04X", CRC16(s));
  return buf;
}

// What every payload must satisfy whatever its values: the fields in order,
// the fixed ones with their values, and the CRC over everything up to
// "6304" in the last four characters.
void CheckShape(const std::string& p) {
  SCOPED_TRACE(p);
  ASSERT_GT(p.size(), 8u);
  EXPECT_EQ(p.substr(p.size() - 8, 4), "6304");
  EXPECT_EQ(p.substr(p.size() - 4), CRCText(std::string_view(p).substr(0, p.size() - 4)));
  EXPECT_EQ(p.rfind("000201", 0), 0u) << "starts with field 00";
  EXPECT_EQ(p.substr(6, 2), "26");
  EXPECT_EQ(p.substr(10, 18), "0014br.gov.bcb.pix");
  EXPECT_EQ(p.substr(28, 2), "01");

  const auto f = Fields(p);
  std::string ids;
  for (const auto& [id, v] : f) ids += id + " ";
  EXPECT_TRUE(ids == "00 26 52 53 54 58 59 60 62 63 " || ids == "00 26 52 53 58 59 60 62 63 ") << ids;
  EXPECT_EQ(f.at("52"), "0000");
  EXPECT_EQ(f.at("53"), "986");
  EXPECT_EQ(f.at("58"), "BR");
  EXPECT_EQ(f.count("01"), 0u) << "a static code has no point of initiation";
  const auto account = Fields(f.at("26"));
  EXPECT_EQ(account.at("00"), "br.gov.bcb.pix");
  EXPECT_LE(f.at("26").size(), 99u);
  const auto extra = Fields(f.at("62"));
  EXPECT_EQ(extra.size(), 1u);
  EXPECT_EQ(extra.count("05"), 1u);
}

TEST(CRC16, CCITTFalseCheckValue) {
  EXPECT_EQ(CRC16("123456789"), 0x29B1);
  EXPECT_EQ(CRC16(""), 0xFFFF);
}

TEST(Payload, WritesTheFieldsWithTheirLengthsAndCRC) {
  struct Case {
    std::string key, name, city;
    std::int64_t cents;
    std::string txid, description;
    std::string want;  // exact text, when known from a bank-read sample
    std::string wantAmount;
  };
  const Case cases[] = {
      {"+5511987654321", "RESTAURANTE EXEMPLO", "SAO PAULO", 1234, "C12N3", "MESA 4",
       "00020126460014br.gov.bcb.pix0114+55119876543210206MESA 4520400005303986540512.345802BR5919RESTAURANTE "
       "EXEMPLO6009SAO PAULO62090505C12N36304F434",
       "12.34"},
      {"12ABC34501DE35", "BAR DO ZE", "RECIFE", 0, "", "",
       "00020126360014br.gov.bcb.pix011412ABC34501DE355204000053039865802BR5909BAR DO ZE6006RECIFE62070503***630421DA",
       ""},
      {"fulano@exemplo.com", "FULANO", "SP", 1, "", "", "", "0.01"},
      {"123e4567-e89b-12d3-a456-426614174000", std::string(25, 'N'), std::string(15, 'C'), 999'999'999'999,
       std::string(25, 'x'), std::string(37, 'D'), "", "9999999999.99"},
      {std::string(77, 'k'), "N", "C", 100, "T", "", "", "1.00"},
      {std::string(72, 'k'), "N", "C", 0, "", "D", "", ""},
  };
  for (const Case& c : cases) {
    const std::string p = Payload(c.key, c.name, c.city, c.cents, c.txid, c.description);
    if (!c.want.empty()) {
      EXPECT_EQ(p, c.want);
    }
    CheckShape(p);
    const auto f = Fields(p);
    EXPECT_EQ(f.count("54") ? f.at("54") : "", c.wantAmount);
    EXPECT_EQ(f.at("59"), c.name);
    EXPECT_EQ(f.at("60"), c.city);
    const auto account = Fields(f.at("26"));
    EXPECT_EQ(account.at("01"), c.key);
    EXPECT_EQ(account.count("02") ? account.at("02") : "", c.description);
    EXPECT_EQ(Fields(f.at("62")).at("05"), c.txid.empty() ? "***" : c.txid);
  }
}

TEST(Payload, AnySingleByteChangeChangesTheCRC) {
  const std::string p = Payload("+5511987654321", "RESTAURANTE EXEMPLO", "SAO PAULO", 1234, "C12N3", "MESA 4");
  const std::string_view body = std::string_view(p).substr(0, p.size() - 4);
  for (std::size_t i = 0; i < body.size(); ++i) {
    for (int delta : {1, 0x20, 0x80}) {
      std::string changed(body);
      changed[i] = static_cast<char>(changed[i] ^ delta);
      EXPECT_NE(CRCText(changed), p.substr(p.size() - 4)) << i << " " << delta;
    }
  }
}

TEST(Payload, RefusesTheFirstBadFieldByItsWord) {
  const std::string k = "+5511987654321";
  struct Case {
    std::string key, name, city;
    std::int64_t cents;
    std::string txid, description, word;
  };
  const Case cases[] = {
      {"", "N", "C", 0, "", "", "chave"},
      {std::string(78, 'k'), "N", "C", 0, "", "", "chave"},
      {"chave\t1", "N", "C", 0, "", "", "chave"},
      {"chave\xC3\xA1", "N", "C", 0, "", "", "chave"},
      {k, "", "C", 0, "", "", "nome do recebedor"},
      {k, std::string(26, 'N'), "C", 0, "", "", "nome do recebedor"},
      {k, " N", "C", 0, "", "", "nome do recebedor"},
      {k, "N ", "C", 0, "", "", "nome do recebedor"},
      {k, "N\x7F", "C", 0, "", "", "nome do recebedor"},
      {k, "N", "", 0, "", "", "cidade"},
      {k, "N", "SAO PAULO ", 0, "", "", "cidade"},
      {k, "N", std::string(16, 'C'), 0, "", "", "cidade"},
      {k, "N", "C", -1, "", "", "valor"},
      {k, "N", "C", 1'000'000'000'000, "", "", "valor"},
      {k, "N", "C", INT64_MIN, "", "", "valor"},
      {k, "N", "C", 0, "C12-N3", "", "identificador"},
      {k, "N", "C", 0, std::string(26, 'T'), "", "identificador"},
      {k, "N", "C", 0, "***", "", "identificador"},
      {k, "N", "C", 0, "", std::string(60, 'D'), "descrição"},  // 14 + 60 > 73
      {k, "N", "C", 0, "", "MESA\n4", "descrição"},
      {std::string(73, 'k'), "N", "C", 0, "", "D", "descrição"},
      {std::string(72, 'k'), "N", "C", 0, "", "DD", "descrição"},
      // The first failure wins.
      {"", "", "", -1, "-", "\t", "chave"},
      {k, "N", " C", -1, "-", "\t", "cidade"},
  };
  for (const Case& c : cases) {
    try {
      Payload(c.key, c.name, c.city, c.cents, c.txid, c.description);
      ADD_FAILURE() << "accepted, want " << c.word;
    } catch (const ErrInvalidBRCode& e) {
      EXPECT_EQ(e.Field(), c.word);
      EXPECT_EQ(std::string(e.what()), "pix: dados inválidos para o BR Code: " + c.word);
    }
  }
}

TEST(Amount, ReaisPointAndTwoDigits) {
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {0, "0.00"}, {1, "0.01"}, {10, "0.10"}, {1234, "12.34"}, {100000, "1000.00"}, {999'999'999'999, "9999999999.99"},
  };
  for (const auto& [cents, want] : cases) EXPECT_EQ(Amount(cents), want) << cents;
}

TEST(ParseKey, NormalisesEachKind) {
  struct Case {
    std::string in, key, kind;
  };
  const Case cases[] = {
      {" Fulano@Exemplo.COM ", "fulano@exemplo.com", "email"},
      {"a.b+c!#$%&'*/=?^_`{|}~-x@sub-1.exemplo.com.br", "a.b+c!#$%&'*/=?^_`{|}~-x@sub-1.exemplo.com.br", "email"},
      {std::string(65, 'a') + "@exemplo.com", std::string(65, 'a') + "@exemplo.com", "email"},  // 77 bytes
      {"+55 (11) 98765-4321", "+5511987654321", "phone"},
      {"+55 11 8765.4321", "+551187654321", "phone"},
      {"\t123E4567-E89B-12D3-A456-426614174000\n", "123e4567-e89b-12d3-a456-426614174000", "random"},
      {"12.ABC.345/01DE-35", "12ABC34501DE35", "cnpj"},
      {"12.abc.345/01de-35", "12ABC34501DE35", "cnpj"},
      {"11.222.333/0001-81", "11222333000181", "cnpj"},
      {"529.982.247-25", "52998224725", "cpf"},
      {"52998224725", "52998224725", "cpf"},
      {"\xC2\xA0" "529 982 247 25", "52998224725", "cpf"},  // Unicode white space is trimmed
  };
  for (const Case& c : cases) {
    try {
      const Key k = ParseKey(c.in);
      EXPECT_EQ(k.Value, c.key) << c.in;
      EXPECT_EQ(k.Kind, c.kind) << c.in;
      const Key again = ParseKey(k.Value);  // the normal form is a fixed point
      EXPECT_EQ(again.Value, k.Value);
      EXPECT_EQ(again.Kind, k.Kind);
    } catch (const ErrInvalidKey&) {
      ADD_FAILURE() << "refused " << c.in;
    }
  }
}

TEST(ParseKey, RefusesWithOneError) {
  const std::string_view cases[] = {
      "",
      "   ",
      // e-mail
      "fulano..silva@exemplo.com",
      ".fulano@exemplo.com",
      "fulano.@exemplo.com",
      "fulano@exemplo",
      "fulano@-exemplo.com",
      "fulano@exemplo-.com",
      "fulano@exemplo..com",
      "fulano@@exemplo.com",
      "fulano@a@exemplo.com",
      "@exemplo.com",
      "fulano@",
      "ful(ano)@exemplo.com",
      "fulano@exem_plo.com",
      // phone
      "+55 (01) 98765-4321",
      "+54 11 98765-4321",
      "+55",
      "+",
      "+55 11 98765-43210",
      "+55 11 765-4321",
      "+55 11 98765/4321",
      // random: a hyphen out of place, 35 and 37 characters
      "123e4567e-89b-12d3-a456-426614174000",
      "123e4567-e89b-12d3-a456-42661417400",
      "123e4567-e89b-12d3-a456-4266141740000",
      "123g4567-e89b-12d3-a456-426614174000",
      // numbers
      "12.ABC.345/01DE-36",
      "12.ABC.345/01DE-45",
      "11111111111",
      "11111111111111",
      "52998224724",
      "5299822472",
      "529982247250",
      "12.ABC.345/01DE-3A",
      // outside printable ASCII, too long
      "529\t98224725",
      "Jos\xC3\xA9@exemplo.com",
      "5299822472\xFF",
  };
  for (std::string_view in : cases) {
    try {
      const Key k = ParseKey(in);
      ADD_FAILURE() << "accepted " << in << " as " << k.Kind;
    } catch (const ErrInvalidKey& e) {
      EXPECT_STREQ(e.what(), "pix: chave inválida");
    }
  }
  EXPECT_THROW(ParseKey(std::string(66, 'a') + "@exemplo.com"), ErrInvalidKey);  // 78 bytes
  EXPECT_THROW(ParseKey(std::string(121, '1')), ErrInvalidKey);
  EXPECT_THROW(ParseKey(" " + std::string(121, 'a') + "@b.co "), ErrInvalidKey);
}

TEST(Text, UpperCaseASCIIWithSingleSpaces) {
  struct Case {
    std::string_view in;
    int n;
    std::string_view want;
  };
  const Case cases[] = {
      {"  Restaurante \t  São\u00A0João\u2013Centro  ", -1, "RESTAURANTE SAO JOAO-CENTRO"},
      {"Pão & Cia. (Filial 2)/Sul, d'Ávila", -1, "PAO & CIA. (FILIAL 2)/SUL, D'AVILA"},
      {"ÁÀÂÃÄÅáàâãäåª ÉÈÊËéèêë ÍÌÎÏíìîï ÓÒÔÕÖóòôõöº° ÚÙÛÜúùûü Çç Ññ Ýýÿ —–’‘", -1,
       "AAAAAAAAAAAAA EEEEEEEE IIIIIIII OOOOOOOOOOOO UUUUUUUU CC NN YYY --''"},
      {"ŸÆØßœ", -1, ""},                                 // nothing outside the table
      {"™★", -1, ""},
      {"abc def", 4, "ABC"},                             // the cut loses its trailing space
      {"abc def", 5, "ABC D"},
      {"abc def", 0, ""},
      {"abc def", 100, "ABC DEF"},
      {"a ★ b", -1, "A B"},                              // a dropped character keeps the separator run
      {"a★b", -1, "AB"},
      {"bar\xFF\xFE do\xC3 z\xC3\xA9", -1, "BAR DO ZE"},  // invalid bytes are dropped
      {"a\x01\x1B" "b\r\nc", -1, "AB C"},
      {"1234567890!@#$%*+=", -1, "1234567890"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(c.in, c.n), c.want) << c.in << " " << c.n;
}

}  // namespace
}  // namespace corvanel::pix
